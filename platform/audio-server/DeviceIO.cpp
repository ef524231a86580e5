/*
 * Runs one IO thread per device that paces cycles by the device's clock and exchanges audio with
 * clients through shared memory rings. Add starts the thread with the first client and Remove
 * stops it with the last. ThreadMain picks the sample time of the next cycle, applies format
 * changes between cycles and calls RunCycle, which hands out input, mixes the output asked for
 * earlier and asks for more. The control side owns clients through owned_, while the thread sees
 * them only through the atomic slots of clients_. cycleState_ is odd during a cycle, so a removed
 * client can be released once the cycle that may still use it has ended.
 */
#include "DeviceIO.hpp"

#include "Device.hpp"

#include <mach/mach_time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

namespace korvalen::audio {

// The mapping lives exactly as long as this object, so a pointer got from BlockOf must not outlive
// the client.
IOClient::~IOClient()
{
    if (block) {
        munmap(block, blockBytes);
    }
}

DeviceIO::DeviceIO(Device& device, uint32_t bufferFrames) : device_(device), frames_(bufferFrames) {}

// The thread has to be joined before the members go: destroying a joinable std::thread ends the
// program. The clients RemoveAll returns are dropped here, which unmaps their blocks.
DeviceIO::~DeviceIO() { RemoveAll(); }

int DeviceIO::ClientCount() const
{
    int n = 0;
    for (const auto& c : clients_) {
        n += c.load() != nullptr;
    }
    return n;
}

// One entry per client, so a process with two clients on the device appears twice.
std::vector<pid_t> DeviceIO::ClientPIDs() const
{
    std::vector<pid_t> pids;
    for (const auto& owned : owned_) {
        pids.push_back(owned->pid);
    }
    return pids;
}

bool DeviceIO::Silenced(uint32_t clientID) const
{
    for (const auto& c : owned_) {
        if (c->clientID == clientID) {
            return c->silenced.load();
        }
    }
    return false;
}

int DeviceIO::SilencedCount() const
{
    return int(std::count_if(owned_.begin(), owned_.end(), [](const auto& c) { return c->silenced.load(); }));
}

SharedHeader* DeviceIO::BlockOf(uint32_t clientID) const
{
    for (const auto& c : owned_) {
        if (c->clientID == clientID) {
            return c->block;
        }
    }
    return nullptr;
}

// False when all slots are taken; the client passed in is then destroyed with its block.
bool DeviceIO::Add(std::unique_ptr<IOClient> client)
{
    auto free = std::find_if(std::begin(clients_), std::end(clients_),
                             [](const std::atomic<IOClient*>& c) { return c.load() == nullptr; });
    if (free == std::end(clients_)) {
        return false;
    }
    // Buffers have room for the most channels the device can take, so that a format change while
    // running needs no allocation.
    const uint32_t inputRoom = std::max(1U, device_.ChannelRoom(true));
    const uint32_t outputRoom = std::max(1U, device_.ChannelRoom(false));
    // Has to be sized before the client is put in its slot, as a running thread may use it in the
    // very next cycle.
    client->scratch.assign(size_t(frames_) * inputRoom, 0.0f);
    // The shared buffers and shapes belong to the thread while it runs, so they are set only for
    // the first client. Later clients join with what is there.
    if (!thread_.joinable()) {
        mix_.assign(size_t(frames_) * outputRoom, 0.0f);
        input_.assign(size_t(frames_) * inputRoom, 0.0f);
        hasInput_ = device_.ChannelRoom(true) > 0;
        hasOutput_ = device_.ChannelRoom(false) > 0;
        device_.StartShape(true, inputShape_);
        device_.StartShape(false, outputShape_);
    }
    // The slot holds a plain pointer that stays valid through the move below, since moving a
    // unique_ptr leaves the object where it is.
    free->store(client.get());
    owned_.push_back(std::move(client));
    if (!thread_.joinable()) {
        stop_ = false;
        thread_ = std::thread([this] { ThreadMain(); });
    }
    return true;
}

// Waits for the end of the cycle under way, if there is one. An even state means none is running;
// an odd one is left as soon as the number changes, even if another cycle has begun by then.
// Callers clear their slots first, so that a later cycle no longer finds the client.
void DeviceIO::WaitQuiescent()
{
    if (!thread_.joinable()) {
        return;
    }
    const uint64_t state = cycleState_.load();
    if ((state & 1) == 0) {
        return;
    }
    while (cycleState_.load() == state) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void DeviceIO::StopThread()
{
    if (thread_.joinable()) {
        stop_ = true;
        thread_.join();
        stop_ = false;
    }
}

// Gives ownership back to the caller, or nullptr for an unknown id. The order matters: clear the
// slot, wait out the cycle, and only then let go of the object, whose block and scratch the thread
// may have been using.
std::unique_ptr<IOClient> DeviceIO::Remove(uint32_t clientID)
{
    auto it = std::find_if(owned_.begin(), owned_.end(),
                           [&](const auto& c) { return c->clientID == clientID; });
    if (it == owned_.end()) {
        return nullptr;
    }
    for (auto& slot : clients_) {
        if (slot.load() == it->get()) {
            slot.store(nullptr);
        }
    }
    WaitQuiescent();
    std::unique_ptr<IOClient> client = std::move(*it);
    owned_.erase(it);
    if (owned_.empty()) {
        StopThread();
    }
    return client;
}

std::vector<std::unique_ptr<IOClient>> DeviceIO::RemoveAll()
{
    for (auto& slot : clients_) {
        slot.store(nullptr);
    }
    WaitQuiescent();
    StopThread();
    for (auto& c : owned_) {
        // Set only after the thread has stopped, so no cycle is published after it. The wake is
        // needed because a client may be sleeping on published, which does not change here.
        c->block->deviceGone.store(1);
        FutexWake(c->block->published);
    }
    return std::exchange(owned_, {});
}

namespace {

constexpr Float64 kMaxCatchUpCycles = 32;
// Shared by all devices of the process, as the whole machine sleeps at once.
std::atomic<bool> gAsleep{false};

Float64 HostTicksPerSecond()
{
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    // The timebase gives nanoseconds per tick as numer/denom, so the inverse is taken: 125/3 gives
    // 0.024 ticks per nanosecond, or 24,000,000 per second.
    return Float64(tb.denom) / Float64(tb.numer) * 1000000000.0;
}

UInt64 HostTimeOf(Float64 sample, Float64 zeroSample, UInt64 zeroHost, Float64 ticksPerFrame) KORVALEN_NONBLOCKING
{
    // The delta may be negative, as input times can lie before the zero time stamp. With sample
    // 512, zero 1024 and 500 ticks per frame it is -256,000; the signed step makes the unsigned
    // addition wrap round to an earlier time.
    const Float64 delta = (sample - zeroSample) * ticksPerFrame;
    return zeroHost + static_cast<UInt64>(static_cast<int64_t>(std::llround(delta)));
}

void Stamp(AudioTimeStamp& ts, Float64 sample, Float64 zeroSample, UInt64 zeroHost,
           Float64 ticksPerFrame) KORVALEN_NONBLOCKING
{
    ts = AudioTimeStamp{};
    ts.mSampleTime = sample;
    ts.mHostTime = HostTimeOf(sample, zeroSample, zeroHost, ticksPerFrame);
    ts.mRateScalar = 1.0;
    ts.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
}

bool SequenceReached(uint32_t completed, uint32_t wanted) KORVALEN_NONBLOCKING
{
    // The signed difference keeps the order right when the counters wrap: completed 2 against
    // wanted 0xFFFFFFFF gives 3, reached, while 5 against 6 gives -1, not yet.
    return static_cast<int32_t>(completed - wanted) >= 0;
}

}  // namespace

void DeviceIO::SetAsleep(bool asleep) { gAsleep.store(asleep); }

bool DeviceIO::Asleep() { return gAsleep.load(); }

// Here wake is the sample time at which the next cycle is due, with a negative value meaning that
// it must be chosen anew. It moves on by one buffer per cycle, whatever the real delay was, which
// keeps the timeline free of gaps.
void DeviceIO::ThreadMain()
{
    // Real-time priority when the system grants it; the pacing works without.
    sched_param param{};
    param.sched_priority = 60;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);

    const Float64 hostTicksPerSecond = HostTicksPerSecond();
    const Float64 n = frames_;
    Float64 wake = -1;
    uint64_t counter = 0;
    while (!stop_.load()) {
        if (gAsleep.load()) {
            // Asleep: no cycle at all; on waking the device starts afresh from its clock's present.
            wake = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        Float64 zeroSample = 0;
        UInt64 zeroHost = 0;
        Float64 ticksPerFrame = 0;
        if (!device_.Clock(zeroSample, zeroHost, ticksPerFrame) || !(ticksPerFrame > 0)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const UInt64 now = mach_absolute_time();
        // The signed cast allows for a zero time stamp slightly in the future.
        const Float64 current =
            zeroSample + Float64(static_cast<int64_t>(now - zeroHost)) / ticksPerFrame;
        // A thread that woke late catches up with back-to-back cycles, so that no span of the
        // timeline is skipped; only when it fell hopelessly behind does it start afresh.
        if (wake < 0 || current - wake > kMaxCatchUpCycles * n) {
            if (wake >= 0) {
                overloads_.fetch_add(1, std::memory_order_relaxed);
            }
            // The next whole buffer boundary after the present: with 512 frames and current at
            // 1300, floor(2.54) + 1 = 3 gives 1536.
            wake = (std::floor(current / n) + 1) * n;
        }
        // A format change asked meanwhile takes effect here, between two cycles: the frames up to
        // the last cycle's wake were delivered in the old format, the next span is in the new one.
        if (device_.TakeFormatChange(wake - n, inputShape_, outputShape_)) {
            // The exchange makes the request count for one change only. It marks the clients
            // present at this moment; one added later is not touched.
            if (silenceAtNextChange_.exchange(false)) {
                for (auto& entry : clients_) {
                    if (IOClient* c = entry.load(std::memory_order_acquire)) {
                        c->silenced.store(true, std::memory_order_relaxed);
                    }
                }
            }
            // The clock read above belongs to the old format; the target below needs the new rate.
            if (!device_.Clock(zeroSample, zeroHost, ticksPerFrame) || !(ticksPerFrame > 0)) {
                continue;
            }
        }
        UInt64 target = HostTimeOf(wake, zeroSample, zeroHost, ticksPerFrame);
        if (const uint32_t stall = stallPeriods_.exchange(0); stall > 0) {
            stalls_.fetch_add(1, std::memory_order_relaxed);
            // Only the deadline moves, not wake, so the time stamps keep their places and the
            // following cycles run back to back to catch up. Three periods of 512 frames at 500
            // ticks per frame add 768,000 ticks. A stall well beyond kMaxCatchUpCycles ends in a
            // fresh start instead.
            target += static_cast<UInt64>(Float64(stall) * n * ticksPerFrame);
        }
        // Sleep in short slices so that a stop request is seen promptly.
        for (;;) {
            const UInt64 t = mach_absolute_time();
            if (static_cast<int64_t>(target - t) <= 0 || stop_.load() || gAsleep.load()) {
                break;
            }
            const Float64 seconds =
                std::min(Float64(static_cast<int64_t>(target - t)) / hostTicksPerSecond, 0.02);
            timespec ts{0, static_cast<long>(seconds * 1e9)};
            nanosleep(&ts, nullptr);
        }
        if (stop_.load()) {
            break;
        }
        // The cycle is dropped, and the top of the loop then resets wake.
        if (gAsleep.load()) {
            continue;
        }
        RunCycle(wake, zeroSample, zeroHost, ticksPerFrame, ++counter);
        wake += n;
    }
}

void DeviceIO::RunCycle(Float64 wake, Float64 zeroSample, UInt64 zeroHost, Float64 ticksPerFrame,
                        uint64_t counter)
{
    // Makes the state odd, which holds WaitQuiescent back until the matching increment at the end.
    // A return added between the two would leave it waiting.
    cycleState_.fetch_add(1);
    RealtimeGuard guard;
    const uint32_t n = frames_;
    // The device's directions never change; its channel counts may, between cycles.
    const uint32_t inputChannels = inputShape_.Total();
    const uint32_t outputChannels = outputShape_.Total();
    const bool hasInput = hasInput_;
    const bool hasOutput = hasOutput_;

    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mIOCycleCounter = counter;
    cycle.mNominalIOBufferFrameSize = n;
    Stamp(cycle.mCurrentTime, wake, zeroSample, zeroHost, ticksPerFrame);
    // The input span is the buffer that has just ended and the output starts at wake: with 512
    // frames and wake at 1536, input covers 1024 to 1535.
    Stamp(cycle.mInputTime, wake - n, zeroSample, zeroHost, ticksPerFrame);
    Stamp(cycle.mOutputTime, wake, zeroSample, zeroHost, ticksPerFrame);
    cycle.mMainHostTicksPerFrame = ticksPerFrame;
    cycle.mDeviceHostTicksPerFrame = ticksPerFrame;

    device_.BeginCycle(cycle);

    if (hasInput) {
        for (auto& entry : clients_) {
            IOClient* c = entry.load(std::memory_order_acquire);
            if (!c || c->silenced.load(std::memory_order_relaxed)) {
                continue;
            }
            if (hasOutput) {
                // A device with both directions: the input goes with the output request below.
                device_.ReadInput(c->clientID, cycle, c->scratch.data(), n);
                continue;
            }
            const uint32_t completed = c->block->completed.load(std::memory_order_acquire);
            // Unsigned subtraction gives the number of unanswered slots even across a wrap. At
            // kSharedSlots the next slot is one the client has not finished with, and writing it
            // would overwrite data in use.
            if (c->published - completed >= kSharedSlots) {
                // The client is behind by the whole ring: it misses this cycle.
                overloads_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            device_.ReadInput(c->clientID, cycle, c->scratch.data(), n);
            const uint32_t sequence = c->published + 1;
            const uint32_t index = sequence % kSharedSlots;
            SharedSlot& slot = c->block->slots[index];
            slot.sequence = sequence;
            slot.frames = n;
            slot.input = inputShape_;
            slot.output = SharedShape{};
            slot.now = cycle.mCurrentTime;
            slot.inputTime = cycle.mInputTime;
            slot.outputTime = cycle.mOutputTime;
            std::memcpy(c->layout.Input(c->block, index), c->scratch.data(),
                        size_t(n) * inputChannels * sizeof(float));
            c->published = sequence;
            // The release store comes after all slot fields and samples are written, so a client
            // that reads the new number with acquire sees them complete. The futex wake has to
            // follow it.
            c->block->published.store(sequence, std::memory_order_release);
            FutexWake(c->block->published);
        }
    }

    if (hasOutput) {
        std::fill(mix_.begin(), mix_.end(), 0.0f);
        uint32_t anyClient = 0;
        for (auto& entry : clients_) {
            IOClient* c = entry.load(std::memory_order_acquire);
            if (!c || c->silenced.load(std::memory_order_relaxed)) {
                continue;
            }
            if (anyClient == 0) {
                // The device is given the id of the first active client, or 0 when there is none;
                // the mix is written in either case, silent if nobody contributed.
                anyClient = c->clientID;
            }
            const uint32_t completed = c->block->completed.load(std::memory_order_acquire);
            // A request is filed under its cycle's remainder and collected kOutputLead cycles
            // later, when the remainder is the same. With a lead of 2, say, cycle 7 files under 1
            // and cycle 9 looks there.
            const uint32_t lead = counter % kOutputLead;
            const uint32_t pending = c->pendingSequence[lead];
            // Output asked for before a format change has the old layout: it is dropped.
            if (pending != 0 && c->pendingOutputTime[lead] == wake && c->pendingChannels[lead] == outputChannels) {
                if (SequenceReached(completed, pending)) {
                    const float* out = c->layout.Output(c->block, pending % kSharedSlots);
                    const size_t count = size_t(n) * outputChannels;
                    for (size_t i = 0; i < count; ++i) {
                        mix_[i] += out[i];
                    }
                } else {
                    // A late client is missing from this cycle's mix only; the others are heard as
                    // usual.
                    late_.fetch_add(1, std::memory_order_relaxed);
                }
            }
            // Cleared whether used or not, so that an old request is not mixed again if the ring
            // is full when this cycle asks for more.
            c->pendingSequence[lead] = 0;
        }
        device_.WriteMix(anyClient, cycle, mix_.data(), n);
        float peak = 0;
        for (size_t i = 0; i < size_t(n) * outputChannels; ++i) {
            // Measured after WriteMix, so it includes whatever the device changed in place.
            peak = std::max(peak, std::fabs(mix_[i]));
        }
        peak_.store(peak, std::memory_order_relaxed);

        // Ask every client now for the output of kOutputLead cycles on, so that a client has that
        // long to answer and the IO thread never waits for one.
        const Float64 asked = wake + Float64(kOutputLead) * n;
        AudioTimeStamp next{};
        Stamp(next, asked, zeroSample, zeroHost, ticksPerFrame);
        const uint32_t lead = counter % kOutputLead;
        for (auto& entry : clients_) {
            IOClient* c = entry.load(std::memory_order_acquire);
            if (!c || c->silenced.load(std::memory_order_relaxed)) {
                continue;
            }
            const uint32_t completed = c->block->completed.load(std::memory_order_acquire);
            if (c->published - completed >= kSharedSlots) {
                overloads_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const uint32_t sequence = c->published + 1;
            SharedSlot& slot = c->block->slots[sequence % kSharedSlots];
            slot.sequence = sequence;
            slot.frames = n;
            slot.input = hasInput ? inputShape_ : SharedShape{};
            slot.output = outputShape_;
            slot.now = cycle.mCurrentTime;
            slot.inputTime = cycle.mInputTime;
            slot.outputTime = next;
            if (hasInput) {
                // One call of the procedure per cycle, with this cycle's input and a request for output.
                std::memcpy(c->layout.Input(c->block, sequence % kSharedSlots), c->scratch.data(),
                            size_t(n) * inputChannels * sizeof(float));
            }
            c->published = sequence;
            // Sequence, time and channel count are what the collecting cycle checks before it
            // mixes, so they have to describe this very slot.
            c->pendingSequence[lead] = sequence;
            c->pendingOutputTime[lead] = asked;
            c->pendingChannels[lead] = outputChannels;
            c->block->published.store(sequence, std::memory_order_release);
            FutexWake(c->block->published);
        }
    }
    cycles_.fetch_add(1, std::memory_order_relaxed);
    cycleState_.fetch_add(1);
}

}  // namespace korvalen::audio
