// KorvalenMic: the audio-server driver plug-in.
//
// It publishes two virtual devices on one clock, "Korvalen Microphone" and "Korvalen Output".
// Whatever the audio server mixes into the output device is stored under its sample time and
// handed back, at the same sample time, to every process that records from the microphone.
// The devices are attached to the plug-in only while a controller keeps writing the heartbeat
// property 'kwhb'; the property 'kwrd' tells the controller which processes record.
//
// Threads that enter this file:
//   - the audio server's property threads: the custom-property getters and setter;
//   - one IO thread per device: LoopbackHandler's IO hooks and KorvalenDevice's clock.
//     These are the real-time boundary: everything marked KORVALEN_NONBLOCKING allocates
//     nothing, takes no lock and makes no blocking call;
//   - the presence watcher, which hides the devices when the heartbeat stops;
//   - the reader watch, which tells the host when the list behind 'kwrd' changes. The IO path
//     only marks a new reader (an atomic); telling the host is this thread's work.

#include <aspl/Driver.hpp>

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Functions that run on a device's IO thread. Clang checks them (RealtimeSanitizer at run time);
// other compilers get no annotation and rely on the allocation-counting test.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define KORVALEN_NONBLOCKING [[clang::nonblocking]]
#endif
#endif
#ifndef KORVALEN_NONBLOCKING
#define KORVALEN_NONBLOCKING
#endif

#define KORVALEN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A four-character code: first character in the most significant byte.
constexpr UInt32 FourCC(const char (&code)[5])
{
    return (UInt32(UInt8(code[0])) << 24) | (UInt32(UInt8(code[1])) << 16) |
           (UInt32(UInt8(code[2])) << 8) | UInt32(UInt8(code[3]));
}

constexpr AudioObjectPropertySelector kHeartbeatProperty = FourCC("kwhb");
constexpr AudioObjectPropertySelector kReadersProperty = FourCC("kwrd");

// One frame on either device: two interleaved 32-bit floats.
constexpr UInt32 kBytesPerFrame = 8;
constexpr UInt32 kSampleRate = 48000;
constexpr UInt32 kChannels = 2;

// Heartbeat and reader-table timing, in nanoseconds of the steady clock.
constexpr SInt64 kHeartbeatTimeoutNs = 4'000'000'000;
constexpr SInt64 kReaderListedNs = 1'500'000'000;
constexpr SInt64 kReaderTakeoverNs = 6'000'000'000;
constexpr auto kWatchInterval = std::chrono::nanoseconds(500'000'000);
// How soon a change of the reader list is told, while any device runs IO or anyone is listed.
constexpr auto kReaderPollInterval = std::chrono::milliseconds(10);

// The common origin of both devices' clocks, read when the image is loaded, before any factory
// call, so that the timeline does not depend on when either device starts IO.
const UInt64 SharedAnchorHostTime = mach_absolute_time();

SInt64 SteadyNowNs() KORVALEN_NONBLOCKING
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A sample time as the unsigned 64-bit key of the frame store: truncated toward zero and taken
// modulo 2^64, so a negative time wraps to the top of the range. A plain cast would be
// undefined for negative and out-of-range values, and the host is outside our control;
// a time that is not a number at all is treated as 0.
UInt64 FrameTime(Float64 sampleTime) KORVALEN_NONBLOCKING
{
    constexpr Float64 k2to63 = 9223372036854775808.0;
    constexpr Float64 k2to64 = 18446744073709551616.0;
    if (!std::isfinite(sampleTime)) {
        return 0;
    }
    Float64 whole = std::trunc(sampleTime);
    if (whole >= k2to63 || whole < -k2to63) {
        whole = std::fmod(whole, k2to64); // exact; |whole| < 2^64 afterwards
        if (whole >= k2to63) {
            return UInt64(whole);
        }
        if (whole < -k2to63) {
            return UInt64(whole + k2to64); // exact at this magnitude
        }
    }
    return UInt64(SInt64(whole));
}

// ---------------------------------------------------------------------------------------------
// LoopbackHandler: control and IO handler of both devices. Carries the output device's mix to
// the microphone device's clients by sample time, and remembers which processes read.

class LoopbackHandler : public aspl::ControlRequestHandler, public aspl::IORequestHandler
{
public:
    static constexpr std::size_t kReaderSlots = 16;
    static constexpr std::size_t kFrameSlots = 65536; // about 1.365 s at 48 kHz
    static constexpr UInt64 kNeverWritten = ~UInt64(0);

    struct ReaderSlot
    {
        std::atomic<pid_t> pid{0};          // 0: empty; changed only by compare-and-swap
        std::atomic<SInt64> lastRead{0};    // steady clock, ns
    };

    LoopbackHandler()
        : frames(new std::atomic<UInt64>[kFrameSlots])
        , frameTimes(new std::atomic<UInt64>[kFrameSlots])
    {
        for (std::size_t slot = 0; slot < kFrameSlots; ++slot) {
            frames[slot].store(0, std::memory_order_relaxed);
            frameTimes[slot].store(kNeverWritten, std::memory_order_relaxed);
        }
    }

    ~LoopbackHandler() override = default; // frees frames and frameTimes

    using ReaderList = std::array<pid_t, kReaderSlots>; // slot order; 0 where nobody is listed

    // The store is kept across IO start and stop: every read checks the exact sample time, so
    // old frames are never delivered for a later time. Starts and stops are counted for the
    // reader watch, which sleeps while no device runs.
    OSStatus OnStartIO() override
    {
        try {
            {
                std::lock_guard<std::mutex> lock(ioMutex);
                ++runningDevices;
            }
            ioStarted.notify_all();
        } catch (...) {
            // The loopback works without the watch; only the news of a reader would be late.
        }
        return kAudioHardwareNoError;
    }

    void OnStopIO() override
    {
        try {
            std::lock_guard<std::mutex> lock(ioMutex);
            if (runningDevices > 0) {
                --runningDevices;
            }
        } catch (...) {
        }
    }

    // Write-mix of the output device, once per IO cycle: store each whole frame under its
    // sample time, frame first, then its tag.
    void OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>& /*stream*/,
        Float64 /*zeroTimestamp*/, Float64 timestamp, const void* bytes,
        UInt32 bytesCount) KORVALEN_NONBLOCKING override
    {
        if (bytesCount < kBytesPerFrame || bytes == nullptr) {
            return;
        }
        const UInt32 frameCount = bytesCount / kBytesPerFrame;
        const UInt64 t0 = FrameTime(timestamp);
        const auto* source = static_cast<const unsigned char*>(bytes);

        for (UInt32 i = 0; i < frameCount; ++i) {
            const UInt64 t = t0 + i;
            const std::size_t slot = std::size_t(t % kFrameSlots);
            UInt64 frame;
            std::memcpy(&frame, source + std::size_t(i) * kBytesPerFrame, kBytesPerFrame);
            frames[slot].store(frame, std::memory_order_relaxed);
            frameTimes[slot].store(t, std::memory_order_release);
        }
    }

    // Read-input of the microphone device, once per IO cycle of each client: the frame stored
    // under each sample time of the span, or silence; then note the client's process.
    void OnReadClientInput(const std::shared_ptr<aspl::Client>& client,
        const std::shared_ptr<aspl::Stream>& /*stream*/, Float64 /*zeroTimestamp*/,
        Float64 timestamp, void* bytes, UInt32 bytesCount) KORVALEN_NONBLOCKING override
    {
        if (bytesCount >= kBytesPerFrame && bytes != nullptr) {
            const UInt32 frameCount = bytesCount / kBytesPerFrame;
            const UInt64 t0 = FrameTime(timestamp);
            auto* target = static_cast<unsigned char*>(bytes);

            for (UInt32 i = 0; i < frameCount; ++i) {
                const UInt64 t = t0 + i;
                const std::size_t slot = std::size_t(t % kFrameSlots);
                UInt64 frame = 0;
                if (frameTimes[slot].load(std::memory_order_acquire) == t) {
                    frame = frames[slot].load(std::memory_order_relaxed);
                }
                std::memcpy(target + std::size_t(i) * kBytesPerFrame, &frame, kBytesPerFrame);
            }
        }
        RecordReader(client);
    }

    // The processes that read within the last 1.5 s, by slot. Without a lock while the IO
    // thread may claim or touch slots: one rule for 'kwrd' and for the watch that tells of it.
    ReaderList ListedReaders(SInt64 now) const noexcept
    {
        ReaderList listed{};
        for (std::size_t i = 0; i < kReaderSlots; ++i) {
            const pid_t pid = readers[i].pid.load(std::memory_order_acquire);
            if (pid > 0 && now - readers[i].lastRead.load(std::memory_order_relaxed) <= kReaderListedNs) {
                listed[i] = pid;
            }
        }
        return listed;
    }

    // Backs 'kwrd': the processes that read within the last 1.5 s, in slot order, as "12,345".
    // Runs on a property thread.
    CFStringRef GetReaders() const noexcept
    {
        // 16 identifiers of at most 10 digits, 15 commas and the terminator.
        std::array<char, kReaderSlots * 11 + 1> text{};
        char* end = text.data();
        char* const last = text.data() + text.size() - 1;

        for (const pid_t pid : ListedReaders(SteadyNowNs())) {
            if (pid == 0) {
                continue;
            }
            if (end != text.data()) {
                *end++ = ',';
            }
            end = std::to_chars(end, last, pid).ptr;
        }
        *end = '\0';
        return CFStringCreateWithCString(kCFAllocatorDefault, text.data(), kCFStringEncodingUTF8);
    }

    // Whether a reader joined the list since the last call: set on the IO thread, taken by the
    // reader watch.
    bool TakeNewReaderMark() noexcept
    {
        return newReader.exchange(false, std::memory_order_acq_rel);
    }

    bool AnyDeviceRunning()
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        return runningDevices > 0;
    }

    // Blocks the reader watch until a device starts IO.
    void WaitForIO()
    {
        std::unique_lock<std::mutex> lock(ioMutex);
        ioStarted.wait(lock, [this] { return runningDevices > 0; });
    }

private:
    void RecordReader(const std::shared_ptr<aspl::Client>& client) KORVALEN_NONBLOCKING
    {
        if (!client) {
            return;
        }
        const pid_t pid = client->GetProcessID();
        if (pid <= 0) {
            return;
        }
        const SInt64 now = SteadyNowNs();

        for (ReaderSlot& reader : readers) {
            if (reader.pid.load(std::memory_order_acquire) == pid) {
                // Back after dropping out of the list: news again.
                if (now - reader.lastRead.exchange(now, std::memory_order_relaxed) > kReaderListedNs) {
                    newReader.store(true, std::memory_order_release);
                }
                return;
            }
        }

        // Claim an empty slot, or take over one whose process has not read for more than 6 s.
        for (ReaderSlot& reader : readers) {
            const pid_t occupant = reader.pid.load(std::memory_order_acquire);
            const SInt64 lastRead = reader.lastRead.load(std::memory_order_relaxed);
            pid_t expected =
                (occupant != 0 && now - lastRead > kReaderTakeoverNs) ? occupant : 0;
            if (reader.pid.compare_exchange_strong(expected, pid, std::memory_order_acq_rel)) {
                reader.lastRead.store(now, std::memory_order_relaxed);
                newReader.store(true, std::memory_order_release);
                return;
            }
        }
        // All 16 slots belong to processes that read within the last 6 s: not recorded.
    }

    std::array<ReaderSlot, kReaderSlots> readers;
    std::atomic<bool> newReader{false};
    std::mutex ioMutex; // guards runningDevices; never taken on an IO thread
    std::condition_variable ioStarted;
    int runningDevices = 0; // devices of this handler between their first StartIO and last StopIO
    // Each frame is one aligned 8-byte unit, so a reader never sees half a frame.
    const std::unique_ptr<std::atomic<UInt64>[]> frames;
    const std::unique_ptr<std::atomic<UInt64>[]> frameTimes;
};

// ---------------------------------------------------------------------------------------------
// KorvalenDevice: both virtual devices. One clock from the shared anchor, never the default
// output device, and a transport type per device.

class KorvalenDevice : public aspl::Device
{
public:
    KorvalenDevice(std::shared_ptr<const aspl::Context> context,
        const aspl::DeviceParameters& params, bool isUsb)
        : aspl::Device(std::move(context), params)
        , usbTransport(isUsb)
    {
    }

    ~KorvalenDevice() override = default;

    // Backs kAudioDevicePropertyDeviceCanBeDefaultDevice in the output scope: always false, so
    // neither device can become the default output. Other addresses are the kit's.
    OSStatus GetPropertyData(AudioObjectID objectID, pid_t clientPID,
        const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
        const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize,
        void* outData) const override
    {
        if (address != nullptr && objectID == GetID() &&
            address->mSelector == kAudioDevicePropertyDeviceCanBeDefaultDevice &&
            address->mScope == kAudioObjectPropertyScopeOutput) {
            const UInt32 canBeDefault = 0;
            if (inDataSize < sizeof(canBeDefault)) {
                return kAudioHardwareBadPropertySizeError;
            }
            if (outDataSize != nullptr) {
                *outDataSize = sizeof(canBeDefault);
            }
            if (outData != nullptr) {
                std::memcpy(outData, &canBeDefault, sizeof(canBeDefault));
            }
            return kAudioHardwareNoError;
        }
        return aspl::Device::GetPropertyData(objectID, clientPID, address, qualifierDataSize,
            qualifierData, inDataSize, outDataSize, outData);
    }

    // Backs kAudioDevicePropertyTransportType: the microphone presents itself as USB.
    UInt32 GetTransportType() const override
    {
        return usbTransport ? kAudioDeviceTransportTypeUSB : kAudioDeviceTransportTypeVirtual;
    }

protected:
    // Backs the zero time stamp: whole periods since the shared anchor. Both devices compute it
    // from the same anchor, period and rate, so their sample times name the same instant.
    OSStatus GetZeroTimeStampImpl(UInt32 /*clientID*/, Float64* outSampleTime,
        UInt64* outHostTime, UInt64* outSeed) KORVALEN_NONBLOCKING override
    {
        mach_timebase_info_data_t timebase{};
        mach_timebase_info(&timebase);
        const Float64 ticksPerSecond =
            Float64(timebase.denom) / Float64(timebase.numer) * 1000000000.0;
        const Float64 period = Float64(GetZeroTimeStampPeriod());
        const Float64 rate = GetNominalSampleRate();
        const Float64 ticksPerPeriod = ticksPerSecond / rate * period;

        const UInt64 now = mach_absolute_time();
        const UInt64 elapsed = now - SharedAnchorHostTime;
        const UInt64 periods = UInt64(Float64(elapsed) / ticksPerPeriod);

        *outSampleTime = period * Float64(periods);
        *outHostTime = SharedAnchorHostTime + UInt64(Float64(periods) * ticksPerPeriod);
        *outSeed = 1;
        return kAudioHardwareNoError;
    }

private:
    const bool usbTransport;
};

// ---------------------------------------------------------------------------------------------
// Presence: attaches the devices while the controller's heartbeat keeps coming.

class Presence : public std::enable_shared_from_this<Presence>
{
public:
    Presence(std::shared_ptr<aspl::Plugin> owner,
        std::vector<std::shared_ptr<aspl::Device>> shownDevices)
        : plugin(std::move(owner))
        , devices(std::move(shownDevices))
    {
    }

    // Attach or detach both devices, microphone first. Only with `mutex` held; the kit's plug-in
    // lock is always taken after it. `shown` changes only once every device has been handled:
    // after an exception the next call does the whole step again, and the kit skips a device
    // that is already where it should be.
    void Show(bool show)
    {
        if (show == shown) {
            return;
        }
        for (const auto& device : devices) {
            if (show) {
                plugin->AddDevice(device);
            } else {
                plugin->RemoveDevice(device);
            }
        }
        shown = show;
    }

    // Starts the detached watcher. It keeps this object (and through it the plug-in and the
    // devices) alive for as long as it runs, i.e. until the process ends. Returns false when
    // no thread could be made; nothing is thrown to the host.
    bool Watch()
    {
        if (watching.load()) {
            return true;
        }
        try {
            std::thread([self = shared_from_this()] { self->WatchLoop(); }).detach();
            watching.store(true);
            return true;
        } catch (...) {
            return false;
        }
    }

    // Backs 'kwhb' read: "on" while the devices are shown, else "off"; a new string.
    // (The kit passes exceptions on to the host, so none may leave here.)
    CFStringRef GetHeartbeat() noexcept
    {
        CFStringRef value = nullptr;
        try {
            std::lock_guard<std::mutex> lock(mutex);
            value = shown ? CFSTR("on") : CFSTR("off");
        } catch (...) {
            return nullptr;
        }
        return CFStringCreateCopy(kCFAllocatorDefault, value);
    }

    // Backs 'kwhb' write: exactly "on" shows the devices, any other value hides them. Every
    // write, whatever its value, counts as a heartbeat. The string is only read here.
    void SetHeartbeat(CFStringRef value) noexcept
    {
        try {
            // Inside the try: the constant string may have to be made on first use.
            const bool show = value != nullptr &&
                CFStringCompare(value, CFSTR("on"), CFStringCompareFlags(0)) == kCFCompareEqualTo;
            std::lock_guard<std::mutex> lock(mutex);
            lastHeartbeat = SteadyNowNs();
            Show(show);
            // Without a watcher nothing would hide the devices if the controller died; a
            // watcher that could not be started when the driver was built is tried again here.
            if (show && !watching.load()) {
                Watch();
            }
        } catch (...) {
            // Out of memory: Show leaves `shown` as it was, so the next write does the whole
            // change again.
        }
    }

private:
    void WatchLoop()
    {
        for (;;) {
            std::this_thread::sleep_for(kWatchInterval);
            try {
                std::lock_guard<std::mutex> lock(mutex);
                if (shown && SteadyNowNs() - lastHeartbeat > kHeartbeatTimeoutNs) {
                    Show(false);
                }
            } catch (...) {
                // An exception may not end this thread (that would end the audio server);
                // the next pass tries again.
            }
        }
    }

    const std::shared_ptr<aspl::Plugin> plugin;
    const std::vector<std::shared_ptr<aspl::Device>> devices; // microphone, output
    std::mutex mutex;
    bool shown = false;
    SInt64 lastHeartbeat = 0; // steady clock, ns
    std::atomic<bool> watching{false};
};

// ---------------------------------------------------------------------------------------------
// ReaderWatch: tells the host when the list behind 'kwrd' changes, so that a controller that
// listens learns of a new reader on its first cycle instead of on its next poll. It looks every
// 10 ms while a device runs IO or someone is still listed (a reader drops out 1.5 s after its
// last cycle), and sleeps otherwise.

class ReaderWatch : public std::enable_shared_from_this<ReaderWatch>
{
public:
    ReaderWatch(std::shared_ptr<LoopbackHandler> loopback, std::shared_ptr<aspl::Plugin> owner)
        : handler(std::move(loopback))
        , plugin(std::move(owner))
    {
    }

    // Starts the detached thread, which keeps this object alive until the process ends. Without
    // a thread the controller still finds its readers by polling.
    void Start() noexcept
    {
        try {
            std::thread([self = shared_from_this()] { self->Loop(); }).detach();
        } catch (...) {
        }
    }

private:
    void Loop()
    {
        LoopbackHandler::ReaderList told{};
        for (;;) {
            try {
                const bool nobodyListed =
                    std::all_of(told.begin(), told.end(), [](pid_t pid) { return pid == 0; });
                if (nobodyListed && !handler->AnyDeviceRunning()) {
                    handler->WaitForIO();
                } else {
                    std::this_thread::sleep_for(kReaderPollInterval);
                }
                const bool marked = handler->TakeNewReaderMark();
                const LoopbackHandler::ReaderList listed = handler->ListedReaders(SteadyNowNs());
                if (marked || listed != told) {
                    told = listed;
                    plugin->NotifyPropertiesChanged({kReadersProperty});
                }
            } catch (...) {
                // An exception may not end this thread (that would end the audio server).
            }
        }
    }

    const std::shared_ptr<LoopbackHandler> handler;
    const std::shared_ptr<aspl::Plugin> plugin;
};

// ---------------------------------------------------------------------------------------------
// Construction of the object tree.

aspl::StreamParameters MakeStreamParameters(aspl::Direction direction)
{
    aspl::StreamParameters params;
    params.Direction = direction;
    params.StartingChannel = 1;
    params.Format.mSampleRate = Float64(kSampleRate);
    params.Format.mFormatID = kAudioFormatLinearPCM;
    params.Format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    params.Format.mBytesPerPacket = kBytesPerFrame;
    params.Format.mFramesPerPacket = 1;
    params.Format.mBytesPerFrame = kBytesPerFrame;
    params.Format.mChannelsPerFrame = kChannels;
    params.Format.mBitsPerChannel = 32;
    params.Format.mReserved = 0;
    params.Latency = 0;
    return params;
}

// The driver and the presence that keeps its devices attached: one object tree, built whole.
struct KorvalenDriver
{
    std::shared_ptr<aspl::Driver> driver;
    std::shared_ptr<Presence> presence; // the custom properties' handlers point into it
};

// Builds everything or throws, leaving nothing behind: no part of a failed build (a presence
// bound to its plug-in, a running watcher) survives into the next attempt.
KorvalenDriver CreateKorvalenDriver()
{
    auto context = std::make_shared<aspl::Context>();

    const auto handler = std::make_shared<LoopbackHandler>();

    aspl::DeviceParameters micParams;
    micParams.Name = "Korvalen Microphone";
    micParams.Manufacturer = "Korvalen";
    micParams.DeviceUID = "com.korvalen.audio.microphone";
    micParams.ModelUID = "com.korvalen.audio.microphone.model";
    micParams.CanBeDefault = true;
    micParams.CanBeDefaultForSystemSounds = false;
    micParams.SampleRate = kSampleRate;
    micParams.ChannelCount = kChannels;
    auto microphone = std::make_shared<KorvalenDevice>(context, micParams, true);
    microphone->AddStreamWithControlsAsync(MakeStreamParameters(aspl::Direction::Input));
    microphone->SetControlHandler(handler);
    microphone->SetIOHandler(handler);

    aspl::DeviceParameters outParams;
    outParams.Name = "Korvalen Output";
    outParams.Manufacturer = "Korvalen";
    outParams.DeviceUID = "com.korvalen.audio.output";
    outParams.ModelUID = "com.korvalen.audio.output.model";
    outParams.CanBeDefault = false;
    outParams.CanBeDefaultForSystemSounds = false;
    outParams.SampleRate = kSampleRate;
    outParams.ChannelCount = kChannels;
    outParams.EnableMixing = true;
    auto output = std::make_shared<KorvalenDevice>(context, outParams, false);
    output->AddStreamWithControlsAsync(MakeStreamParameters(aspl::Direction::Output));
    output->SetControlHandler(handler);
    output->SetIOHandler(handler);

    auto plugin = std::make_shared<aspl::Plugin>(context, aspl::PluginParameters{});

    const auto presence = std::make_shared<Presence>(
        plugin, std::vector<std::shared_ptr<aspl::Device>>{microphone, output});

    plugin->RegisterCustomProperty(kHeartbeatProperty,
        std::function<CFStringRef()>([p = presence.get()] { return p->GetHeartbeat(); }),
        std::function<void(CFStringRef)>([p = presence.get()](CFStringRef value) {
            p->SetHeartbeat(value);
        }));

    plugin->RegisterCustomProperty(kReadersProperty,
        std::function<CFStringRef()>([h = handler.get()] { return h->GetReaders(); }),
        std::function<void(CFStringRef)>());

    auto driver = std::make_shared<aspl::Driver>(context, plugin);
    const auto readerWatch = std::make_shared<ReaderWatch>(handler, plugin);

    // Last, when nothing can fail any more: the watchers keep the presence, the handler and the
    // plug-in alive for good. If no thread can be made now, the driver still loads; the first
    // "on" tries the presence watcher again, and the controller's poll stands in for the other.
    presence->Watch();
    readerWatch->Start();
    return {std::move(driver), presence};
}

} // namespace

// The factory named in Info.plist. Answers only the AudioServerPlugIn type; builds the driver
// once, and every matching call returns the same interface reference.
KORVALEN_EXPORT void* KorvalenMicEntryPoint(CFAllocatorRef /*allocator*/, CFUUIDRef requestedTypeUUID)
{
    try {
        // 443ABAB8-E7B3-491A-B985-BEB9187030DB, a constant UUID made from its 16 bytes.
        const CFUUIDRef pluginType = kAudioServerPlugInTypeUUID;
        if (requestedTypeUUID == nullptr || !CFEqual(requestedTypeUUID, pluginType)) {
            return nullptr;
        }
        static const KorvalenDriver built = CreateKorvalenDriver();
        return built.driver->GetReference();
    } catch (...) {
        // Nothing may be thrown into the host; a failed build is tried again on the next call.
        return nullptr;
    }
}
