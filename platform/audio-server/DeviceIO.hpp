// The IO engine of one device: a real-time thread that paces cycles by the device's own clock and
// feeds every started IO procedure of every client through its shared block (SharedIO.hpp).
//
// Control threads add and remove clients; the IO thread only reads the client table. Table
// entries are published with atomic pointers and retired only after the IO thread has been seen
// outside a cycle, so the cycle itself takes no lock and allocates nothing.
#pragma once

#include "Realtime.hpp"
#include "SharedIO.hpp"

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvalen::audio {

class Device;

// One started IO procedure as the IO thread serves it.
struct IOClient {
    uint32_t clientID = 0;
    pid_t pid = 0;
    std::string bundleID;
    SharedHeader* block = nullptr;
    SharedLayout layout{};
    size_t blockBytes = 0;
    std::vector<float> scratch;  // the cycle's input frames before they go to the block
    std::atomic<bool> silenced{false};  // no longer called (after a format change that stopped it)

    // Owned by the IO thread.
    uint32_t published = 0;
    // Output requests not mixed yet, by cycle counter modulo the lead.
    uint32_t pendingSequence[kOutputLead] = {};
    Float64 pendingOutputTime[kOutputLead] = {-1, -1};
    uint32_t pendingChannels[kOutputLead] = {};  // the output channels the request was made for

    ~IOClient();
};

class DeviceIO {
public:
    static constexpr int kMaxClients = 32;

    DeviceIO(Device& device, uint32_t bufferFrames);
    ~DeviceIO();
    DeviceIO(const DeviceIO&) = delete;
    DeviceIO& operator=(const DeviceIO&) = delete;

    uint32_t BufferFrames() const { return frames_; }

    // Control threads (serialised by the server's lock). Starts the IO thread with the first client.
    bool Add(std::unique_ptr<IOClient> client);
    // Stops feeding the client and hands it back once the IO thread can no longer touch it; the IO
    // thread ends with the last client.
    std::unique_ptr<IOClient> Remove(uint32_t clientID);
    // Device gone: every client's block is marked and all clients are handed back.
    std::vector<std::unique_ptr<IOClient>> RemoveAll();

    // The block of a client, for the control side to update its stream usage.
    SharedHeader* BlockOf(uint32_t clientID) const;

    bool Running() const { return thread_.joinable(); }
    int ClientCount() const;
    std::vector<pid_t> ClientPIDs() const;
    uint64_t Cycles() const { return cycles_.load(std::memory_order_relaxed); }
    uint64_t Overloads() const { return overloads_.load(std::memory_order_relaxed); }
    // Output requests a client answered too late to be mixed.
    uint64_t LateOutputs() const { return late_.load(std::memory_order_relaxed); }
    float Peak() const { return peak_.load(std::memory_order_relaxed); }

    // The device's next cycle comes `periods` periods late, as on a machine too busy to wake its
    // IO thread in time; the cycles missed meanwhile then run back to back.
    void Stall(uint32_t periods) { stallPeriods_.fetch_add(periods); }
    uint64_t Stalls() const { return stalls_.load(std::memory_order_relaxed); }

    // At the next format change, the clients running then are no longer called, as some devices
    // do to the procedures of a client until it stops and starts them again. Clients started
    // afterwards are called.
    void SilenceAtNextChange(bool on) { silenceAtNextChange_.store(on); }
    bool Silenced(uint32_t clientID) const;
    int SilencedCount() const;

    // The machine sleeps: no device runs a cycle until it wakes. On waking each device starts
    // afresh from its clock's present, so its time stamps jump by the time slept.
    static void SetAsleep(bool asleep);
    static bool Asleep();

private:
    void ThreadMain();
    // One cycle at wake sample time `wake`: input span [wake - N, wake), output span [wake, wake + N).
    void RunCycle(Float64 wake, Float64 zeroSample, UInt64 zeroHost, Float64 ticksPerFrame,
                  uint64_t counter) KORVALEN_NONBLOCKING;
    void WaitQuiescent();
    void StopThread();

    Device& device_;
    const uint32_t frames_;
    // The format the IO thread runs with: set while no thread runs, then owned by the thread.
    SharedShape inputShape_{};
    SharedShape outputShape_{};
    bool hasInput_ = false;
    bool hasOutput_ = false;
    std::atomic<uint32_t> stallPeriods_{0};
    std::atomic<uint64_t> stalls_{0};
    std::atomic<bool> silenceAtNextChange_{false};
    std::atomic<IOClient*> clients_[kMaxClients] = {};
    std::vector<std::unique_ptr<IOClient>> owned_;
    std::atomic<uint64_t> cycleState_{0};  // odd while the IO thread is inside a cycle
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> overloads_{0};
    std::atomic<uint64_t> late_{0};
    std::atomic<float> peak_{0};
    std::vector<float> mix_;
    std::vector<float> input_;
    std::thread thread_;
};

}  // namespace korvalen::audio
