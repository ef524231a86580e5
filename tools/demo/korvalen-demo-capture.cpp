// korvalen-demo-capture: the demo's recorder. Records a device (the virtual microphone) the way a
// user's recording app does, and at the same time, in the same process, the hardware microphone
// that feeds it, noting when each IO cycle arrived. With both on one clock, the analysis can
// tell how much later a sound comes out of the virtual microphone than out of the hardware one.
//
//   korvalen-demo-capture --device UID|NAME --reference UID|NAME|default|none --seconds S --out DIR
//
// Writes DIR/recording.wav and DIR/recording-cycles.csv (the device), DIR/reference.wav and
// DIR/reference-cycles.csv (the reference, unless none), mono mixes at each device's nominal rate
// when the recording started, and prints "capture-start-ns=<CLOCK_MONOTONIC ns>" (just before the
// device was started) on stdout. SIGINT or SIGTERM end the recording early; the files are still
// written.
//
// Like a recording app that means to keep recording, it opens its device again when the audio
// server restarted or the device went away (looked up again by what it was asked for), and lists
// each time it did in DIR/recording-reopens.csv (CLOCK_MONOTONIC ns, the device's new id). The
// samples of every opening follow each other in the one file; the cycle times say where the
// breaks were.

#include "analysis/Wav.hpp"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The IO procedure runs on the audio thread: Clang checks that it neither allocates nor blocks.
#if defined(__clang__) && __clang_major__ >= 20
#define KORVALEN_NONBLOCKING [[clang::nonblocking]]
#else
#define KORVALEN_NONBLOCKING
#endif

namespace {

std::atomic<int> gStop{0};

void OnSignal(int) { gStop.store(1); }

// CLOCK_MONOTONIC is read from the vDSO: no system call, no lock, fit for the audio thread,
// though the C library does not say so in its declaration.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wfunction-effects"
#endif
double MonotonicNs() KORVALEN_NONBLOCKING
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

std::string StringProperty(AudioObjectID object, AudioObjectPropertySelector selector)
{
    CFStringRef value = nullptr;
    UInt32 size = sizeof(value);
    const auto address = Global(selector);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != kAudioHardwareNoError ||
        value == nullptr) {
        return {};
    }
    char buffer[512] = {};
    const bool ok = CFStringGetCString(value, buffer, sizeof(buffer), kCFStringEncodingUTF8);
    CFRelease(value);
    return ok ? buffer : std::string();
}

// A device by UID, else by name; "default" is the default input device.
AudioObjectID FindDevice(const std::string& key)
{
    if (key == "default") {
        AudioObjectID id = 0;
        UInt32 size = sizeof(id);
        const auto address = Global(kAudioHardwarePropertyDefaultInputDevice);
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id);
        return id;
    }
    AudioObjectID id = 0;
    CFStringRef uid = CFStringCreateWithCString(nullptr, key.c_str(), kCFStringEncodingUTF8);
    UInt32 size = sizeof(id);
    const auto translate = Global(kAudioHardwarePropertyTranslateUIDToDevice);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof(uid), &uid, &size, &id);
    CFRelease(uid);
    if (id != 0) {
        return id;
    }
    const auto devices = Global(kAudioHardwarePropertyDevices);
    UInt32 bytes = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &bytes) != kAudioHardwareNoError) {
        return 0;
    }
    std::vector<AudioObjectID> list(bytes / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &bytes, list.data()) !=
        kAudioHardwareNoError) {
        return 0;
    }
    for (AudioObjectID d : list) {
        if (StringProperty(d, kAudioObjectPropertyName) == key) {
            return d;
        }
    }
    return 0;
}

// One recorded device. Everything the IO procedure touches is allocated before the device starts.
struct Take {
    AudioObjectID device = 0;
    std::string key; // what the device was asked for by, to find it again
    std::string name;
    double rate = 0;
    std::vector<float> samples;
    std::vector<double> arrival;
    std::vector<std::uint32_t> frames;
    std::atomic<std::size_t> sampleCount{0};
    std::atomic<std::size_t> cycleCount{0};
    std::atomic<std::size_t> dropped{0}; // frames that did not fit (never expected)
    AudioDeviceIOProcID proc = nullptr;
    std::vector<std::pair<double, AudioObjectID>> reopens;
};

// The audio server restarted: told by the client library once it is connected again.
constexpr AudioObjectPropertySelector kServiceRestarted = 0x73727374; // 'srst'
std::atomic<int> gRestarted{0};

OSStatus OnRestart(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void*)
{
    gRestarted.store(1);
    return kAudioHardwareNoError;
}

// Real-time: no allocation, no lock; only the take's own preallocated arrays.
OSStatus Capture(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                 AudioBufferList*, const AudioTimeStamp*, void* client) KORVALEN_NONBLOCKING
{
    auto* take = static_cast<Take*>(client);
    const double now = MonotonicNs();
    if (input == nullptr || input->mNumberBuffers == 0) {
        return kAudioHardwareNoError;
    }
    const AudioBuffer& first = input->mBuffers[0];
    const UInt32 channels = first.mNumberChannels == 0 ? 1 : first.mNumberChannels;
    const UInt32 count = first.mData == nullptr ? 0 : first.mDataByteSize / (4 * channels);
    const auto* data = static_cast<const float*>(first.mData);
    std::size_t n = take->sampleCount.load(std::memory_order_relaxed);
    for (UInt32 f = 0; f < count; ++f) {
        float sum = 0;
        for (UInt32 c = 0; c < channels; ++c) {
            sum += data[f * channels + c];
        }
        if (n < take->samples.size()) {
            take->samples[n++] = sum / static_cast<float>(channels);
        } else {
            take->dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }
    take->sampleCount.store(n, std::memory_order_release);
    const std::size_t k = take->cycleCount.load(std::memory_order_relaxed);
    if (k < take->arrival.size()) {
        take->arrival[k] = now;
        take->frames[k] = count;
        take->cycleCount.store(k + 1, std::memory_order_release);
    }
    return kAudioHardwareNoError;
}

bool Prepare(Take& take, const std::string& key, double seconds)
{
    take.key = key;
    take.device = FindDevice(key);
    if (take.device == 0) {
        std::fprintf(stderr, "korvalen-demo-capture: no device \"%s\" (is the audio server running, and is it shown?)\n",
                     key.c_str());
        return false;
    }
    take.name = StringProperty(take.device, kAudioObjectPropertyName);
    Float64 rate = 0;
    UInt32 size = sizeof(rate);
    const auto address = Global(kAudioDevicePropertyNominalSampleRate);
    AudioObjectGetPropertyData(take.device, &address, 0, nullptr, &size, &rate);
    take.rate = rate > 0 ? rate : 48000;
    const auto capacity = static_cast<std::size_t>((seconds + 10) * take.rate);
    take.samples.assign(capacity, 0.0f);
    take.arrival.assign(capacity / 16, 0.0);
    take.frames.assign(capacity / 16, 0);
    if (AudioDeviceCreateIOProcID(take.device, Capture, &take, &take.proc) != kAudioHardwareNoError) {
        std::fprintf(stderr, "korvalen-demo-capture: cannot register an IO procedure on \"%s\"\n", take.name.c_str());
        return false;
    }
    return true;
}

void Finish(Take& take)
{
    if (take.proc != nullptr) {
        AudioDeviceStop(take.device, take.proc);
        AudioDeviceDestroyIOProcID(take.device, take.proc);
        take.proc = nullptr;
    }
}

bool Alive(AudioObjectID device)
{
    UInt32 alive = 0;
    UInt32 size = sizeof(alive);
    const auto address = Global(kAudioDevicePropertyDeviceIsAlive);
    return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &alive) == kAudioHardwareNoError &&
           alive != 0;
}

// Opens the device anew when it is gone, or is now another object, or the server restarted and
// took every IO procedure with it. A device that merely pauses (a Mac asleep) is left alone.
// Called on the main thread only; the old procedure is destroyed before the new one is made, so
// the IO procedure never runs twice at once.
void Watch(Take& take, bool restarted)
{
    if (!restarted && take.proc != nullptr && Alive(take.device) && FindDevice(take.key) == take.device) {
        return;
    }
    if (take.proc != nullptr) {
        AudioDeviceStop(take.device, take.proc);
        AudioDeviceDestroyIOProcID(take.device, take.proc);
        take.proc = nullptr;
    }
    take.device = FindDevice(take.key);
    if (take.device == 0) {
        return;
    }
    if (AudioDeviceCreateIOProcID(take.device, Capture, &take, &take.proc) != kAudioHardwareNoError) {
        take.proc = nullptr;
        take.device = 0;
        return;
    }
    if (AudioDeviceStart(take.device, take.proc) != kAudioHardwareNoError) {
        AudioDeviceDestroyIOProcID(take.device, take.proc);
        take.proc = nullptr;
        take.device = 0;
        return;
    }
    take.reopens.emplace_back(MonotonicNs(), take.device);
}

bool Save(const Take& take, const std::string& wav, const std::string& csv)
{
    korvalen::demo::Signal s;
    s.rate = take.rate;
    s.samples.assign(take.samples.begin(),
                     take.samples.begin() + static_cast<long>(take.sampleCount.load(std::memory_order_acquire)));
    try {
        korvalen::demo::WriteWavMono(wav, s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalen-demo-capture: %s\n", e.what());
        return false;
    }
    std::ofstream out(csv);
    out << "arrival_ns,frames\n";
    out.setf(std::ios::fixed);
    out.precision(0);
    const std::size_t cycles = take.cycleCount.load(std::memory_order_acquire);
    for (std::size_t k = 0; k < cycles; ++k) {
        out << take.arrival[k] << ',' << take.frames[k] << '\n';
    }
    return static_cast<bool>(out);
}

bool SaveReopens(const Take& take, const std::string& csv)
{
    std::ofstream out(csv);
    out << "reopened_ns,device\n";
    out.setf(std::ios::fixed);
    out.precision(0);
    for (const auto& [ns, device] : take.reopens) {
        out << ns << ',' << device << '\n';
    }
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv)
{
    std::string device, reference = "default", dir;
    double seconds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--device") {
            device = argv[i + 1];
        } else if (key == "--reference") {
            reference = argv[i + 1];
        } else if (key == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (key == "--out") {
            dir = argv[i + 1];
        } else {
            dir.clear();
            break;
        }
    }
    if (device.empty() || dir.empty() || argc % 2 == 0 || !(seconds > 0 && seconds <= 3600)) {
        std::fprintf(stderr, "usage: korvalen-demo-capture --device UID|NAME [--reference UID|NAME|default] "
                             "[--seconds S] --out DIR\n");
        return 2;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    const bool withReference = reference != "none";
    Take ref, rec;
    if ((withReference && !Prepare(ref, reference, seconds)) || !Prepare(rec, device, seconds)) {
        Finish(ref);
        Finish(rec);
        return 1;
    }
    const AudioObjectPropertyAddress restart = Global(kServiceRestarted);
    const bool toldOfRestarts =
        AudioObjectAddPropertyListener(kAudioObjectSystemObject, &restart, OnRestart, nullptr) == kAudioHardwareNoError;
    // The reference first, so that it already runs when the device delivers its first cycle.
    if (withReference) {
        AudioDeviceStart(ref.device, ref.proc);
    }
    const double start = MonotonicNs();
    std::printf("capture-start-ns=%.0f\n", start);
    std::fflush(stdout);
    if (AudioDeviceStart(rec.device, rec.proc) != kAudioHardwareNoError) {
        std::fprintf(stderr, "korvalen-demo-capture: cannot start \"%s\"\n", rec.name.c_str());
        Finish(ref);
        Finish(rec);
        return 1;
    }
    const double end = start + seconds * 1e9;
    // When the last cycle came, as the main thread saw the counts move.
    std::size_t seenCycles[2] = {0, 0};
    double lastCycleNs[2] = {start, start};
    while (gStop.load() == 0 && MonotonicNs() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool restarted = gRestarted.exchange(0) != 0;
        const double now = MonotonicNs();
        int i = 0;
        for (Take* take : {&rec, &ref}) {
            if (take == &ref && !withReference) {
                continue;
            }
            const std::size_t cycles = take->cycleCount.load(std::memory_order_acquire);
            if (cycles != seenCycles[i]) {
                seenCycles[i] = cycles;
                lastCycleNs[i] = now;
            }
            // A device that delivers is fine; one silent for 300 ms is looked at, every 200 ms.
            if (restarted || (now - lastCycleNs[i] > 300e6)) {
                Watch(*take, restarted);
                if (!restarted) {
                    lastCycleNs[i] = now - 100e6;
                }
            }
            ++i;
        }
    }
    if (toldOfRestarts) {
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &restart, OnRestart, nullptr);
    }
    Finish(rec);
    Finish(ref);
    bool saved = Save(rec, dir + "/recording.wav", dir + "/recording-cycles.csv") &&
                 SaveReopens(rec, dir + "/recording-reopens.csv");
    // Seconds of delivery as the cycles' arrivals tell: a device that switched its rate meanwhile
    // delivered fewer (or more) frames per second than it had when the recording began.
    auto span = [start](const Take& take) {
        const std::size_t n = take.cycleCount.load(std::memory_order_acquire);
        return n == 0 ? 0.0 : (take.arrival[n - 1] - start) / 1e9;
    };
    if (withReference) {
        saved = saved && Save(ref, dir + "/reference.wav", dir + "/reference-cycles.csv");
        std::fprintf(stderr, "korvalen-demo-capture: %.1f s from \"%s\", %.1f s from \"%s\"%s\n", span(rec),
                     rec.name.c_str(), span(ref), ref.name.c_str(),
                     rec.dropped.load() + ref.dropped.load() > 0 ? " (some frames did not fit and were dropped)" : "");
    } else {
        std::fprintf(stderr, "korvalen-demo-capture: %.1f s from \"%s\"%s\n", span(rec), rec.name.c_str(),
                     rec.dropped.load() > 0 ? " (some frames did not fit and were dropped)" : "");
    }
    if (!rec.reopens.empty()) {
        std::fprintf(stderr, "korvalen-demo-capture: opened \"%s\" again %zu times\n", rec.name.c_str(),
                     rec.reopens.size());
    }
    if (rec.cycleCount.load() == 0) {
        std::fprintf(stderr, "korvalen-demo-capture: \"%s\" delivered no IO cycle\n", rec.name.c_str());
        return 1;
    }
    return saved ? 0 : 1;
}
