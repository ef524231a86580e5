// Drives the pass-through engine the way the audio system does: buffer lists in, buffer lists out,
// no audio server.
#pragma once

#include "KorvalenMicAgent.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace harness {

// An AudioBufferList of any number of buffers, each owning interleaved float samples. Buffers can
// also be given a byte size of their own or no data at all, as devices sometimes deliver them.
class BufferList {
public:
    // A buffer of interleaved samples (channels samples per frame).
    BufferList& Add(UInt32 channels, std::vector<float> samples)
    {
        const auto bytes = static_cast<UInt32>(samples.size() * sizeof(float));
        mBuffers.push_back({channels, bytes, true, std::move(samples)});
        return *this;
    }
    // A buffer of `frames` zero frames.
    BufferList& AddSilence(UInt32 channels, UInt32 frames)
    {
        return Add(channels, std::vector<float>(std::size_t{frames} * (channels == 0 ? 1 : channels), 0.0f));
    }
    // A buffer that claims `bytes` bytes; with data, it owns enough zeroed storage for them.
    BufferList& AddRaw(UInt32 channels, UInt32 bytes, bool withData)
    {
        mBuffers.push_back({channels, bytes, withData, std::vector<float>((bytes + 3) / 4, 0.0f)});
        return *this;
    }

    // A list of the same buffers and channels holding `frames` zero frames each: what the same
    // device delivers next.
    BufferList SilentLike(UInt32 frames) const
    {
        BufferList next;
        for (const Buffer& buffer : mBuffers) {
            next.AddSilence(buffer.channels, frames);
        }
        return next;
    }

    std::vector<float>& Samples(std::size_t buffer) { return mBuffers[buffer].samples; }
    std::size_t Count() const { return mBuffers.size(); }

    // The list as the audio system hands it over. Valid until the next Add.
    AudioBufferList* Get()
    {
        const std::size_t n = mBuffers.size() == 0 ? 1 : mBuffers.size();
        const std::size_t bytes = offsetof(AudioBufferList, mBuffers) + n * sizeof(AudioBuffer);
        if (mRaw.size() * sizeof(std::uint64_t) < bytes) {
            mRaw.assign((bytes + 7) / 8, 0);
        }
        auto* list = reinterpret_cast<AudioBufferList*>(mRaw.data());
        list->mNumberBuffers = static_cast<UInt32>(mBuffers.size());
        for (std::size_t b = 0; b < mBuffers.size(); ++b) {
            Buffer& buffer = mBuffers[b];
            list->mBuffers[b].mNumberChannels = buffer.channels;
            list->mBuffers[b].mDataByteSize = buffer.bytes;
            list->mBuffers[b].mData = buffer.hasData ? buffer.samples.data() : nullptr;
        }
        return list;
    }

private:
    struct Buffer {
        UInt32 channels;
        UInt32 bytes;
        bool hasData;
        std::vector<float> samples;
    };
    std::vector<Buffer> mBuffers;
    std::vector<std::uint64_t> mRaw;  // 8-byte aligned storage of the list itself
};

inline void In(const AudioBufferList* list)
{
    EXPECT_EQ(0, pt::InIO(0, nullptr, list, nullptr, nullptr, nullptr, nullptr));
}

inline void Out(AudioBufferList* list)
{
    EXPECT_EQ(0, pt::OutIO(0, nullptr, nullptr, nullptr, list, nullptr, nullptr));
}

inline std::uint64_t Fill()
{
    return pt::gW.load() - pt::gR.load();
}

inline float RingAt(std::uint64_t position)
{
    return pt::gRing[position % pt::kRingLength].load();
}

// Normal mode at a fixed gain of 1, freshly reset for an input at `rate`; the state the agent has
// right after it set up a pass-through.
inline void StartEngine(double rate, float fixedGain = 1.0f, bool legacy = false)
{
    pt::gLegacy = legacy;
    pt::gFixedGain = fixedGain;
    pt::Reset(rate);
}

}  // namespace harness
