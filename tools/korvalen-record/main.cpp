// korvalen-record: records a device of the audio system to a WAV file for a given time, the way
// a user's recording application opens a microphone. Like one that means to keep recording, it
// opens the device again (looked up by what it was asked for) when the audio server restarted or
// the device went away; the frames of every opening follow each other in the one file, and the
// cycle times say where the breaks were.
#include "AudioDevices.hpp"
#include "SoundFile.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Cycle {
    Float64 sampleTime;
    UInt32 frames;
    UInt64 hostTime;  // when the audio server ran the cycle
};

// Filled by the IO procedure; everything is allocated before IO starts.
struct Recording {
    std::vector<float> samples;
    UInt32 channels = 0;
    size_t wantedFrames = 0;
    std::atomic<size_t> frames{0};
    std::vector<Cycle> cycles;
    std::atomic<size_t> cycleCount{0};
    std::atomic<bool> done{false};
};

volatile std::sig_atomic_t gStop = 0;

void OnSignal(int) { gStop = 1; }

// The audio server restarted: told by the client library once it is connected again.
constexpr AudioObjectPropertySelector kServiceRestarted = 0x73727374;  // 'srst'
std::atomic<bool> gRestarted{false};

OSStatus OnRestart(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void*)
{
    gRestarted.store(true);
    return kAudioHardwareNoError;
}

OSStatus RecordProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                    AudioBufferList*, const AudioTimeStamp*, void* data)
{
    auto& r = *static_cast<Recording*>(data);
    if (r.done.load() || !input || input->mNumberBuffers == 0 || input->mBuffers[0].mNumberChannels == 0) {
        return 0;
    }
    // The streams' channels side by side, in stream order; a stream without data records silence.
    const size_t frames = input->mBuffers[0].mDataByteSize / (sizeof(float) * input->mBuffers[0].mNumberChannels);
    const size_t at = r.frames.load(std::memory_order_relaxed);
    const size_t take = std::min(frames, r.wantedFrames - at);
    UInt32 first = 0;
    for (UInt32 s = 0; s < input->mNumberBuffers; ++s) {
        const AudioBuffer& b = input->mBuffers[s];
        const auto* in = static_cast<const float*>(b.mData);
        for (size_t i = 0; i < take; ++i) {
            for (UInt32 c = 0; c < b.mNumberChannels && first + c < r.channels; ++c) {
                r.samples[(at + i) * r.channels + first + c] = in && i < b.mDataByteSize / (sizeof(float) * b.mNumberChannels)
                                                                   ? in[i * b.mNumberChannels + c]
                                                                   : 0.0f;
            }
        }
        first += b.mNumberChannels;
    }
    const size_t n = r.cycleCount.load(std::memory_order_relaxed);
    if (n < r.cycles.size()) {
        r.cycles[n] = {inputTime->mSampleTime, UInt32(take), now->mHostTime};
        r.cycleCount.store(n + 1, std::memory_order_release);
    }
    r.frames.store(at + take, std::memory_order_release);
    if (at + take >= r.wantedFrames) {
        r.done.store(true);
    }
    return 0;
}

bool Alive(AudioObjectID device)
{
    UInt32 alive = 0;
    UInt32 size = sizeof(alive);
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &alive) == kAudioHardwareNoError &&
           alive != 0;
}

// The device being recorded and its IO procedure; main thread only.
struct Opening {
    std::string key;  // the UID or name it was asked for
    AudioObjectID device = kAudioObjectUnknown;
    AudioDeviceIOProcID proc = nullptr;
};

void Close(Opening& o)
{
    if (o.proc != nullptr) {
        AudioDeviceStop(o.device, o.proc);
        AudioDeviceDestroyIOProcID(o.device, o.proc);
        o.proc = nullptr;
    }
}

// Opens the device anew when it is gone, is now another object, or the server restarted and took
// every IO procedure with it. A device that merely pauses (a Mac asleep) is left alone. The old
// procedure is destroyed before the new one is made, so RecordProc never runs twice at once.
void Reopen(Opening& o, Recording& r, bool restarted)
{
    AudioObjectID found = kAudioObjectUnknown;
    const bool present = korvalen::tools::FindDevice(o.key, true, found) == korvalen::tools::Lookup::Found;
    if (!restarted && o.proc != nullptr && Alive(o.device) && present && found == o.device) {
        return;
    }
    Close(o);
    if (!present) {
        return;  // not (yet) back: tried again shortly
    }
    o.device = found;
    if (AudioDeviceCreateIOProcID(o.device, RecordProc, &r, &o.proc) != kAudioHardwareNoError) {
        o.proc = nullptr;
        return;
    }
    if (AudioDeviceStart(o.device, o.proc) != kAudioHardwareNoError) {
        Close(o);
    }
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: korvalen-record --device UID|NAME --seconds S --out FILE.wav [--times FILE]\n"
                 "  Records S seconds of the input device to a 32-bit float WAV file.\n"
                 "  --times FILE  writes one line per IO cycle: the input sample time of its first frame, its\n"
                 "                frame count and the host time the cycle ran at, so that each recorded frame\n"
                 "                can be placed on the device clock.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string device;
    std::string out;
    std::string timesPath;
    double seconds = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--device") {
            device = argv[++i];
        } else if (i + 1 < argc && arg == "--seconds") {
            seconds = std::atof(argv[++i]);
        } else if (i + 1 < argc && arg == "--out") {
            out = argv[++i];
        } else if (i + 1 < argc && arg == "--times") {
            timesPath = argv[++i];
        } else {
            Usage();
            return 2;
        }
    }
    if (device.empty() || out.empty() || !(seconds > 0) || seconds > 24 * 3600) {
        Usage();
        return 2;
    }

    AudioObjectID id = 0;
    switch (korvalen::tools::FindDevice(device, true, id)) {
    case korvalen::tools::Lookup::NoServer:
        std::fprintf(stderr, "korvalen-record: no audio server is running\n");
        return 1;
    case korvalen::tools::Lookup::NoDevice:
        std::fprintf(stderr, "korvalen-record: no input device with UID or name \"%s\"\n", device.c_str());
        return 1;
    case korvalen::tools::Lookup::Found:
        break;
    }
    const Float64 rate = korvalen::tools::NominalRate(id);
    Recording r;
    r.channels = korvalen::tools::Channels(id, true);
    if (!(rate > 0) || r.channels == 0) {
        std::fprintf(stderr, "korvalen-record: \"%s\" reports no usable format\n", device.c_str());
        return 1;
    }
    r.wantedFrames = size_t(seconds * rate + 0.5);
    r.samples.assign(r.wantedFrames * r.channels, 0.0f);
    r.cycles.resize(r.wantedFrames / 16 + 16);

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    Opening opening{device, id, nullptr};
    OSStatus status = AudioDeviceCreateIOProcID(id, RecordProc, &r, &opening.proc);
    if (status != kAudioHardwareNoError) {
        opening.proc = nullptr;
    } else {
        status = AudioDeviceStart(id, opening.proc);
    }
    if (status != kAudioHardwareNoError) {
        Close(opening);
        std::fprintf(stderr, "korvalen-record: cannot start \"%s\" (status %d)\n", device.c_str(), int(status));
        return 1;
    }
    const AudioObjectPropertyAddress restart{kServiceRestarted, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    const bool toldOfRestarts =
        AudioObjectAddPropertyListener(kAudioObjectSystemObject, &restart, OnRestart, nullptr) == kAudioHardwareNoError;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds + 10.0);
    size_t seenCycles = 0;
    auto lastCycle = Clock::now();
    auto lastLook = lastCycle;
    while (!r.done.load() && !gStop && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = Clock::now();
        if (const size_t cycles = r.cycleCount.load(std::memory_order_acquire); cycles != seenCycles) {
            seenCycles = cycles;
            lastCycle = now;
        }
        // A device that delivers is fine; one silent for 300 ms is looked at every 200 ms.
        const bool restarted = gRestarted.exchange(false);
        if (restarted || (now - lastCycle > std::chrono::milliseconds(300) &&
                          now - lastLook > std::chrono::milliseconds(200))) {
            lastLook = now;
            Reopen(opening, r, restarted);
        }
    }
    if (toldOfRestarts) {
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &restart, OnRestart, nullptr);
    }
    Close(opening);

    const size_t frames = r.frames.load();
    std::string error;
    if (!korvalen::tools::WriteWavFile(out, rate, r.channels, r.samples.data(), frames, error)) {
        std::fprintf(stderr, "korvalen-record: cannot write %s: %s\n", out.c_str(), error.c_str());
        return 1;
    }
    if (!timesPath.empty()) {
        FILE* times = std::fopen(timesPath.c_str(), "w");
        if (!times) {
            std::fprintf(stderr, "korvalen-record: cannot write %s\n", timesPath.c_str());
            return 1;
        }
        const size_t n = r.cycleCount.load(std::memory_order_acquire);
        for (size_t i = 0; i < n; ++i) {
            std::fprintf(times, "%.0f %u %llu\n", r.cycles[i].sampleTime, r.cycles[i].frames,
                         static_cast<unsigned long long>(r.cycles[i].hostTime));
        }
        std::fclose(times);
    }
    if (frames < r.wantedFrames && !gStop) {
        std::fprintf(stderr, "korvalen-record: \"%s\" delivered %zu of %zu frames\n", device.c_str(), frames,
                     r.wantedFrames);
        return 1;
    }
    return 0;
}
