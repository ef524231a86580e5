// CPU time of the audio server per second of audio: the driver's two devices shown, a player
// looping a file into "Korvalen Output" and a recorder on "Korvalen Microphone", as separate
// processes. The baseline, measured in the same run for the same time, is the server with the
// devices shown and no IO. CPU time is the server's user + system time from /proc.
// Then the cost of converting formats: the same player and recorder on the format test driver's
// devices with its 16-bit integer streams and with 32-bit float streams (the driver's code otherwise
// the same), each with a server of its own, in alternating rounds, and the ratio of the medians.
//
//   audio-server-cpu-bench [SECONDS] [BUFFER_FRAMES]
#include "ControlClient.hpp"
#include "StreamFormat.hpp"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

pid_t Spawn(std::vector<std::string> argv, const std::string& log)
{
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// User + system CPU seconds of a process so far.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::stod(f);
        } else if (i == 15) {
            stime = std::stod(f);
        }
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Nanoseconds on a CPU of the process's live threads (scheduler statistics): finer than the
// clock ticks above, blind to threads that ended meanwhile.
double ThreadCpuSeconds(pid_t pid)
{
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream stat(task.path() / "schedstat");
        double ns = 0;
        if (stat >> ns) {
            total += ns * 1e-9;
        }
    }
    return total;
}

AudioObjectID Translate(AudioObjectPropertySelector selector, const char* text)
{
    CFStringRef q = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof q, &q, &size, &id);
    CFRelease(q);
    return id;
}

void Heartbeat()
{
    const AudioObjectID plugIn = Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.korvalen.audio.KorvalenMic");
    CFStringRef on = CFStringCreateWithCString(nullptr, "on", kCFStringEncodingUTF8);
    AudioObjectPropertyAddress a{0x6B776862 /* 'kwhb' */, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    AudioObjectSetPropertyData(plugIn, &a, 0, nullptr, sizeof on, &on);
    CFRelease(on);
}

pid_t StartServer(const std::string& plugIns, const std::string& frames, const std::filesystem::path& log)
{
    const pid_t server = Spawn({KORVALEN_BENCH_AUDIO_SERVER, "--plugins", plugIns, "--buffer-frames", frames}, log.string());
    for (int i = 0; i < 500; ++i) {
        korvalen::audio::ControlClient c;
        if (c.Connected() && c.State()) {
            return server;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "audio server did not start (%s)\n", log.c_str());
    kill(server, SIGKILL);
    WaitFor(server);
    return -1;
}

// The server's CPU while a recorder and a looping player run on two devices, measured for `seconds`
// once both have started.
struct Load {
    double cpu = 0;   // seconds, from /proc/PID/stat
    double fine = 0;  // seconds, from the threads' scheduler statistics
    double wall = 0;
    double recorderCpu = 0;
    double playerCpu = 0;
    bool ok = false;
};

Load RunClients(pid_t server, const std::string& input, const std::string& output, double seconds,
                const std::filesystem::path& dir)
{
    const pid_t recorder = Spawn({KORVALEN_BENCH_RECORD, "--device", input, "--seconds", std::to_string(seconds + 1.0),
                                  "--out", (dir / "rec.wav").string()},
                                 (dir / "rec.log").string());
    const pid_t player = Spawn({KORVALEN_BENCH_PLAY, "--device", output, "--in", (dir / "noise.wav").string(), "--loop",
                                "--seconds", std::to_string(seconds + 1.5)},
                               (dir / "play.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Load load;
    const double cpu0 = CpuSeconds(server);
    const double fine0 = ThreadCpuSeconds(server);
    const double recCpu0 = CpuSeconds(recorder);
    const double playCpu0 = CpuSeconds(player);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    load.cpu = CpuSeconds(server) - cpu0;
    load.fine = ThreadCpuSeconds(server) - fine0;
    load.recorderCpu = CpuSeconds(recorder) - recCpu0;
    load.playerCpu = CpuSeconds(player) - playCpu0;
    load.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int recStatus = WaitFor(recorder);
    const int playStatus = WaitFor(player);
    load.ok = recStatus == 0 && playStatus == 0;
    return load;
}

// The conversions alone: microseconds of one thread per second of stereo audio at 44100 Hz, in and
// out, in 512-frame cycles as the IO thread does them.
double ConversionMicroseconds(AudioFormatFlags flags, uint32_t bits)
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = 44100;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = flags | kAudioFormatFlagIsPacked;
    f.mBitsPerChannel = bits;
    f.mChannelsPerFrame = 2;
    f.mBytesPerFrame = bits / 8 * 2;
    f.mFramesPerPacket = 1;
    f.mBytesPerPacket = f.mBytesPerFrame;
    std::string why;
    const korvalen::audio::StreamFormat format = korvalen::audio::StreamFormat::From(f, why);
    constexpr uint32_t kFrames = 512;
    std::vector<float> floats(kFrames * 2);
    std::vector<uint8_t> physical(format.Bytes(kFrames));
    std::mt19937 random(2);
    std::uniform_real_distribution<float> value(-1.2f, 1.2f);
    for (auto& v : floats) {
        v = value(random);
    }
    constexpr int kSeconds = 100;
    const int cycles = kSeconds * 44100 / int(kFrames);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        format.FromFloat(floats.data(), physical.data(), kFrames);
        format.ToFloat(physical.data(), floats.data(), kFrames);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 1e6 * elapsed / kSeconds;
}

void StopServer(pid_t server)
{
    kill(server, SIGTERM);
    WaitFor(server);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string frames = argc > 2 ? argv[2] : "512";
    char pattern[] = "/tmp/kw-bench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(pattern);
    setenv("KORVALEN_AUDIO_SERVER_DIR", (dir / "sock").c_str(), 1);

    // A second of noise to loop.
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        std::vector<float> noise(2 * 48000);
        std::mt19937 random(1);
        std::uniform_real_distribution<float> value(-0.5f, 0.5f);
        for (auto& v : noise) {
            v = value(random);
        }
        SNDFILE* f = sf_open((dir / "noise.wav").c_str(), SFM_WRITE, &info);
        sf_writef_float(f, noise.data(), 48000);
        sf_close(f);
    }

    const pid_t server = StartServer(KORVALEN_BENCH_PLUGIN_DIR, frames, dir / "server.log");
    if (server < 0) {
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread beat([&] {
        while (!stop) {
            Heartbeat();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    while (Translate(kAudioHardwarePropertyTranslateUIDToDevice, "com.korvalen.audio.output") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Baseline: devices shown, no IO.
    double cpu0 = CpuSeconds(server);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double idleCpu = CpuSeconds(server) - cpu0;
    const double idleWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Load: a player and a recorder on the driver's devices.
    const Load load = RunClients(server, "com.korvalen.audio.microphone", "com.korvalen.audio.output", seconds, dir);
    const double loadCpu = load.cpu;
    const double loadWall = load.wall;
    stop = true;
    beat.join();
    korvalen::audio::ControlClient control;
    auto state = control.State();
    StopServer(server);

    // The same on 16-bit integer and on 32-bit float devices of one driver, in alternating rounds so
    // that a change of the machine's load touches both alike; the median round of each counts.
    struct FormatRun {
        const char* shape;
        const char* name;
        std::vector<Load> rounds;
    };
    FormatRun formatRuns[] = {{"", "16-bit integer", {}}, {"float32", "32-bit float", {}}};
#ifdef KORVALEN_BENCH_FORMAT_PLUGIN_DIR
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        for (auto& run : formatRuns) {
            setenv("KORVALEN_FORMAT_DRIVER_SHAPE", run.shape, 1);
            const pid_t formatServer = StartServer(KORVALEN_BENCH_FORMAT_PLUGIN_DIR, frames, dir / "format-server.log");
            unsetenv("KORVALEN_FORMAT_DRIVER_SHAPE");
            if (formatServer < 0) {
                continue;
            }
            while (Translate(kAudioHardwarePropertyTranslateUIDToDevice, "format-test.loopback") == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            run.rounds.push_back(RunClients(formatServer, "format-test.pattern", "format-test.loopback", seconds, dir));
            StopServer(formatServer);
        }
    }
#endif
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    std::printf("audio server CPU, %s-frame buffers, %.1f s per phase (clock tick %.0f ms)\n", frames.c_str(), seconds,
                1000.0 / double(sysconf(_SC_CLK_TCK)));
    std::printf("  baseline (devices shown, no IO):       %7.2f ms CPU per second  (%.3f %% of a core)\n",
                1000 * idleCpu / idleWall, 100 * idleCpu / idleWall);
    std::printf("  player + recorder on driver devices:   %7.2f ms CPU per second of audio  (%.3f %% of a core)\n",
                1000 * loadCpu / loadWall, 100 * loadCpu / loadWall);
    std::printf("  same, from the threads' scheduler statistics: %7.3f ms per second of audio\n",
                1000 * load.fine / loadWall);
    std::printf("  difference due to IO:                  %7.2f ms per second of audio\n",
                1000 * (loadCpu / loadWall - idleCpu / idleWall));
    std::printf("  for comparison, the clients: player %.2f ms/s, recorder %.2f ms/s\n", 1000 * load.playerCpu / loadWall,
                1000 * load.recorderCpu / loadWall);
    if (state) {
        std::printf("  real-time allocations in the server: %s\n", (*state)["realtimeAllocations"].dump().c_str());
    }
    bool ok = load.ok;
    if (!formatRuns[0].rounds.empty() && formatRuns[0].rounds.size() == formatRuns[1].rounds.size()) {
        std::printf("player + recorder on the format test driver (same code, physical format differs), "
                    "%zu alternating rounds:\n",
                    formatRuns[0].rounds.size());
        double median[2] = {};
        for (int k = 0; k < 2; ++k) {
            std::vector<double> perSecond;
            std::printf("  %-15s", formatRuns[k].name);
            for (const Load& round : formatRuns[k].rounds) {
                perSecond.push_back(1000 * round.fine / round.wall);
                std::printf(" %7.3f", perSecond.back());
                ok = ok && round.ok;
            }
            std::sort(perSecond.begin(), perSecond.end());
            median[k] = perSecond[perSecond.size() / 2];
            std::printf("  ms CPU per second of audio (threads' statistics); median %.3f\n", median[k]);
        }
        std::printf("  ratio 16-bit / float of the medians: %.3f\n", median[1] > 0 ? median[0] / median[1] : 0.0);
    } else {
        std::printf("format comparison: the format test driver is not built or its server did not start\n");
    }
    std::printf("conversion alone, one way and back, stereo at 44100 Hz: microseconds per second of audio\n"
                "  int16 %.1f, int24 %.1f, int32 %.1f, float32 %.1f, float64 %.1f\n",
                ConversionMicroseconds(kAudioFormatFlagIsSignedInteger, 16),
                ConversionMicroseconds(kAudioFormatFlagIsSignedInteger, 24),
                ConversionMicroseconds(kAudioFormatFlagIsSignedInteger, 32),
                ConversionMicroseconds(kAudioFormatFlagIsFloat, 32), ConversionMicroseconds(kAudioFormatFlagIsFloat, 64));
    return ok ? 0 : 1;
}
