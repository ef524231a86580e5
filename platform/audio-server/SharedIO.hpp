// The block of shared memory through which the server feeds one started IO procedure of a client.
//
// Why shared memory: the server's IO thread must never wait for a client, and the client's IO
// thread must get its buffers without a system call per byte. Each IO cycle the server writes the
// cycle's time stamps (and, on an input device, the input frames) into the next slot of a small
// ring, then publishes the slot by advancing `published` and waking the client with a futex on
// that word. The client's IO thread runs the IO procedure on the slot and advances `completed`.
// On an output device the server asks for output kOutputLead cycles ahead and mixes the output of
// every client that completed its slot for that output time; a client that is late misses that
// cycle (the server counts it).
// The server never waits for a client and never reads anything but `completed` and the output
// frames from the block, so a stuck or dead client cannot stall or crash it.
//
// Each slot says how its frames are laid out (streams and their channels), as a device's format
// may change while it runs; the block has room for the most channels the device can take.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvalen::audio {

inline constexpr uint32_t kSharedMagic = 0x4B57494FU;  // 'KWIO'
inline constexpr uint32_t kSharedSlots = 8;
// Output is asked this many cycles ahead of the cycle that mixes it: the time a client has to answer.
inline constexpr uint32_t kOutputLead = 2;
// Streams of one direction a device may have; a stream's 'suse' flag is one bit of a word.
inline constexpr uint32_t kMaxStreams = 32;

// The streams of one direction in one slot: a buffer per stream, in the device's stream order.
struct SharedShape {
    uint32_t streams;
    uint32_t channels[kMaxStreams];

    uint32_t Total() const
    {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < streams && i < kMaxStreams; ++i) {
            sum += channels[i];
        }
        return sum;
    }
};

struct SharedSlot {
    uint32_t sequence;  // the request number this slot holds
    uint32_t frames;
    SharedShape input;
    SharedShape output;
    AudioTimeStamp now;
    AudioTimeStamp inputTime;
    AudioTimeStamp outputTime;
};

struct alignas(64) SharedHeader {
    uint32_t magic;
    uint32_t frames;
    uint32_t inputChannels;   // room per frame of a slot's input area: the most the device can take
    uint32_t outputChannels;  // likewise, output
    uint32_t slotCount;
    alignas(64) std::atomic<uint32_t> published;  // futex word: requests written by the server
    alignas(64) std::atomic<uint32_t> completed;  // requests the client has finished
    std::atomic<uint32_t> inputOn;                // 'suse' of the procedure, input scope: bit i = stream i
    std::atomic<uint32_t> outputOn;               // 'suse', output scope
    std::atomic<uint32_t> deviceGone;             // the device left while running
    SharedSlot slots[kSharedSlots];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Frame areas follow the header: per slot, input frames then output frames, 32-bit float; within
// a direction stream after stream, each stream's frames interleaved, as the slot's shape says.
// The channel counts here are the room of each area, not the format of the moment.
struct SharedLayout {
    uint32_t frames;
    uint32_t inputChannels;
    uint32_t outputChannels;

    size_t SlotFloats() const { return size_t(frames) * (inputChannels + outputChannels); }
    size_t Bytes() const { return sizeof(SharedHeader) + kSharedSlots * SlotFloats() * sizeof(float); }
    static float* Data(void* block)
    {
        return reinterpret_cast<float*>(static_cast<uint8_t*>(block) + sizeof(SharedHeader));
    }
    float* Input(void* block, uint32_t slot) const { return Data(block) + slot * SlotFloats(); }
    float* Output(void* block, uint32_t slot) const
    {
        return Input(block, slot) + size_t(frames) * inputChannels;
    }
};

// Process-shared futex calls on a word of the block (never FUTEX_PRIVATE: two processes map it).
void FutexWake(std::atomic<uint32_t>& word);
// Waits while word == expected, at most timeoutMs.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int timeoutMs);

}  // namespace korvalen::audio
