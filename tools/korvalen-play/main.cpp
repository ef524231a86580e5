// korvalen-play: plays a WAV file into a device of the audio system.
#include "AudioDevices.hpp"
#include "SoundFile.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Loads a whole WAV file into memory, lets the audio thread copy it into an output device cycle by
// cycle, and can write down afterwards which frames went out at which sample time. The main
// function sizes and fills a Playback before IO starts, then only polls until the IO procedure
// reports the end, a signal arrives or a deadline passes. From the start on the two threads share
// that Playback through its atomics: the procedure advances the position and publishes cycle
// records, and the main thread reads the records once IO is stopped.
struct Cycle {
    Float64 sampleTime;
    uint64_t fileFrame;
    UInt32 frames;
};

// Read by the IO procedure; everything is allocated before IO starts.
struct Playback {
    // Interleaved: frame f, channel c of the file is at f * fileChannels + c.
    std::vector<float> samples;
    UInt32 fileChannels = 0;
    size_t fileFrames = 0;
    bool loop = false;
    uint64_t limitFrames = 0;  // frames to play in all
    uint64_t played = 0;       // IO thread only
    std::vector<Cycle> cycles;
    // Entries of cycles below this count are complete; the IO procedure writes an entry first and
    // raises the count after it.
    std::atomic<size_t> cycleCount{0};
    std::atomic<bool> done{false};
};

// A signal handler may only touch something this simple; the polling loop in main does the actual
// stopping.
volatile std::sig_atomic_t gStop = 0;

void OnSignal(int) { gStop = 1; }

OSStatus PlayProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                  AudioBufferList* output, const AudioTimeStamp* outputTime, void* data)
{
    auto& p = *static_cast<Playback*>(data);
    // Once done is set the position no longer moves, so later cycles add neither samples nor
    // records.
    if (p.done.load() || !output || output->mNumberBuffers == 0 || output->mBuffers[0].mNumberChannels == 0) {
        return 0;
    }
    // Device channels count across the streams in stream order.
    const size_t frames = output->mBuffers[0].mDataByteSize / (sizeof(float) * output->mBuffers[0].mNumberChannels);
    // Kept before the loop advances played, because the cycle's record needs the position of its
    // first frame.
    const uint64_t first = p.played;
    size_t i = 0;
    for (; i < frames && p.played < p.limitFrames; ++i, ++p.played) {
        // Wraps the running position into the file: with 30000 file frames, position 95999 reads
        // frame 5999. fileFrames must not be 0, which main makes sure of before starting.
        const size_t f = size_t(p.played % p.fileFrames);
        // Runs on across the buffers instead of restarting in each: a stereo file on a device with
        // two stereo streams puts file channels 0, 1, 0, 1 on device channels 0 to 3.
        UInt32 deviceChannel = 0;
        for (UInt32 s = 0; s < output->mNumberBuffers; ++s) {
            AudioBuffer& b = output->mBuffers[s];
            auto* out = static_cast<float*>(b.mData);
            for (UInt32 c = 0; c < b.mNumberChannels; ++c, ++deviceChannel) {
                // The frame count comes from the first buffer, so each other buffer is checked
                // against its own size, and one without memory is skipped while its channels still
                // count.
                if (out && i < b.mDataByteSize / (sizeof(float) * b.mNumberChannels)) {
                    // A mono file goes to every channel; extra file channels are left out.
                    out[i * b.mNumberChannels + c] = p.samples[f * p.fileChannels + (deviceChannel % p.fileChannels)];
                }
            }
        }
    }
    const size_t n = p.cycleCount.load(std::memory_order_relaxed);
    // Cycles that played nothing leave no record. When the array is full, playing goes on and only
    // the records end, since growing it here would allocate on the audio thread.
    if (i > 0 && n < p.cycles.size()) {
        p.cycles[n] = {outputTime->mSampleTime, first, UInt32(i)};
        // Release pairs with the acquire load in main, so whoever sees the new count also sees the
        // entry behind it.
        p.cycleCount.store(n + 1, std::memory_order_release);
    }
    if (p.played >= p.limitFrames) {
        p.done.store(true);
    }
    return 0;
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: korvalen-play --device UID|NAME --in FILE.wav [--loop] [--seconds S] [--times FILE]\n"
                 "  Plays the file into the output device, once (or looped, for S seconds).\n"
                 "  --times FILE  writes one line per IO cycle: the output sample time of its first frame,\n"
                 "                the file frame played there and the frame count.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string device;
    std::string in;
    std::string timesPath;
    double seconds = -1;
    bool loop = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that takes a value matches only if another argument follows; as the last
        // argument it falls through to the usage text.
        if (i + 1 < argc && arg == "--device") {
            device = argv[++i];
        } else if (i + 1 < argc && arg == "--in") {
            in = argv[++i];
        } else if (i + 1 < argc && arg == "--seconds") {
            seconds = std::atof(argv[++i]);
        } else if (i + 1 < argc && arg == "--times") {
            timesPath = argv[++i];
        } else if (arg == "--loop") {
            loop = true;
        } else {
            Usage();
            return 2;
        }
    }
    // Looping needs a positive duration, as the file's length no longer sets an end. Text that
    // atof cannot read gives 0 and is refused here too, but only with --loop.
    if (device.empty() || in.empty() || (loop && !(seconds > 0))) {
        Usage();
        return 2;
    }

    Playback p;
    std::string error;
    std::optional<korvalen::tools::Sound> sound = korvalen::tools::ReadSoundFile(in, error);
    if (!sound) {
        std::fprintf(stderr, "korvalen-play: cannot read %s: %s\n", in.c_str(), error.c_str());
        return 1;
    }
    // An empty file would make the IO procedure take a remainder by zero.
    if (sound->frames() == 0) {
        std::fprintf(stderr, "korvalen-play: %s holds no audio\n", in.c_str());
        return 1;
    }
    const double fileRate = sound->sampleRate;
    p.fileChannels = UInt32(sound->channels);
    p.fileFrames = sound->frames();
    p.samples = std::move(sound->samples);

    AudioObjectID id = 0;
    // The false asks for a device with output channels.
    switch (korvalen::tools::FindDevice(device, false, id)) {
    case korvalen::tools::Lookup::NoServer:
        std::fprintf(stderr, "korvalen-play: no audio server is running\n");
        return 1;
    case korvalen::tools::Lookup::NoDevice:
        std::fprintf(stderr, "korvalen-play: no output device with UID or name \"%s\"\n", device.c_str());
        return 1;
    case korvalen::tools::Lookup::Found:
        break;
    }
    const Float64 rate = korvalen::tools::NominalRate(id);
    // Half a hertz of tolerance keeps rounding in a reported rate from causing the note.
    if (rate > 0 && std::abs(rate - fileRate) > 0.5) {
        std::fprintf(stderr, "korvalen-play: note: %s is %.0f Hz, \"%s\" runs at %.0f Hz; played without conversion\n",
                     in.c_str(), fileRate, device.c_str(), rate);
    }
    p.loop = loop;
    // Seconds are counted at the device's rate, because frames are consumed at that pace whatever
    // the file says: 2 s on a 48000 Hz device is 96000 frames, even for a 44100 Hz file. Without a
    // positive duration the file's length is the limit.
    p.limitFrames = seconds > 0 ? uint64_t(seconds * (rate > 0 ? rate : fileRate))
                                : uint64_t(p.fileFrames);
    // Without looping the duration can only shorten playback; the position never wraps.
    if (!loop) {
        p.limitFrames = std::min<uint64_t>(p.limitFrames, p.fileFrames);
    }
    // Room for every cycle as long as they average 16 frames or more: 96000 frames give 6016
    // entries.
    p.cycles.resize(size_t(p.limitFrames / 16 + 16));

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    AudioDeviceIOProcID proc = nullptr;
    OSStatus status = AudioDeviceCreateIOProcID(id, PlayProc, &p, &proc);
    if (status == kAudioHardwareNoError) {
        status = AudioDeviceStart(id, proc);
    }
    if (status != kAudioHardwareNoError) {
        std::fprintf(stderr, "korvalen-play: cannot start \"%s\" (status %d)\n", device.c_str(), int(status));
        return 1;
    }
    const double expected = double(p.limitFrames) / (rate > 0 ? rate : 48000.0);
    // Ten seconds beyond the expected length, so that a device that never runs its cycles cannot
    // keep the program waiting forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(expected + 10.0);
    while (!p.done.load() && !gStop && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let the last buffer reach the device before leaving it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The procedure holds a pointer to p, a local of this function, so it is stopped and removed
    // before p is read out or goes away.
    AudioDeviceStop(id, proc);
    AudioDeviceDestroyIOProcID(id, proc);
    if (!timesPath.empty()) {
        FILE* times = std::fopen(timesPath.c_str(), "w");
        if (!times) {
            std::fprintf(stderr, "korvalen-play: cannot write %s\n", timesPath.c_str());
            return 1;
        }
        const size_t n = p.cycleCount.load(std::memory_order_acquire);
        for (size_t i = 0; i < n; ++i) {
            std::fprintf(times, "%.0f %llu %u\n", p.cycles[i].sampleTime,
                         static_cast<unsigned long long>(p.cycles[i].fileFrame), p.cycles[i].frames);
        }
        std::fclose(times);
    }
    // Reaching the end or being stopped by a signal counts as success; running into the deadline
    // does not.
    return p.done.load() || gStop ? 0 : 1;
}
