// CPU time of the audio server per second of audio: the driver's two devices shown, a player
// looping a file into "Korvalen Output" and a recorder on "Korvalen Microphone", as separate
// processes. The baseline, measured in the same run for the same time, is the server with the
// devices shown and no IO. CPU time is the server's user + system time from /proc.
//
//   audio-server-cpu-bench [SECONDS] [BUFFER_FRAMES]
#include "ControlClient.hpp"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <sndfile.h>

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

    const pid_t server = Spawn({KORVALEN_BENCH_AUDIO_SERVER, "--plugins", KORVALEN_BENCH_PLUGIN_DIR, "--buffer-frames", frames},
                               (dir / "server.log").string());
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
        korvalen::audio::ControlClient c;
        ready = c.Connected() && c.State();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready) {
        std::fprintf(stderr, "audio server did not start\n");
        kill(server, SIGKILL);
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
    const std::string secs = std::to_string(seconds);
    const pid_t recorder = Spawn({KORVALEN_BENCH_RECORD, "--device", "com.korvalen.audio.microphone", "--seconds",
                                  std::to_string(seconds + 1.0), "--out", (dir / "rec.wav").string()},
                                 (dir / "rec.log").string());
    const pid_t player = Spawn({KORVALEN_BENCH_PLAY, "--device", "com.korvalen.audio.output", "--in",
                                (dir / "noise.wav").string(), "--loop", "--seconds", std::to_string(seconds + 1.5)},
                               (dir / "play.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cpu0 = CpuSeconds(server);
    const double fine0 = ThreadCpuSeconds(server);
    const double recCpu0 = CpuSeconds(recorder);
    const double playCpu0 = CpuSeconds(player);
    t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double loadCpu = CpuSeconds(server) - cpu0;
    const double loadFine = ThreadCpuSeconds(server) - fine0;
    const double recCpu = CpuSeconds(recorder) - recCpu0;
    const double playCpu = CpuSeconds(player) - playCpu0;
    const double loadWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int recStatus = WaitFor(recorder);
    const int playStatus = WaitFor(player);
    stop = true;
    beat.join();
    korvalen::audio::ControlClient control;
    auto state = control.State();
    kill(server, SIGTERM);
    WaitFor(server);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    std::printf("audio server CPU, %s-frame buffers, %.1f s per phase (clock tick %.0f ms)\n", frames.c_str(), seconds,
                1000.0 / double(sysconf(_SC_CLK_TCK)));
    std::printf("  baseline (devices shown, no IO):       %7.2f ms CPU per second  (%.3f %% of a core)\n",
                1000 * idleCpu / idleWall, 100 * idleCpu / idleWall);
    std::printf("  player + recorder on driver devices:   %7.2f ms CPU per second of audio  (%.3f %% of a core)\n",
                1000 * loadCpu / loadWall, 100 * loadCpu / loadWall);
    std::printf("  same, from the threads' scheduler statistics: %7.3f ms per second of audio\n",
                1000 * loadFine / loadWall);
    std::printf("  difference due to IO:                  %7.2f ms per second of audio\n",
                1000 * (loadCpu / loadWall - idleCpu / idleWall));
    std::printf("  for comparison, the clients: player %.2f ms/s, recorder %.2f ms/s\n", 1000 * playCpu / loadWall,
                1000 * recCpu / loadWall);
    if (state) {
        std::printf("  real-time allocations in the server: %s\n", (*state)["realtimeAllocations"].dump().c_str());
    }
    return recStatus == 0 && playStatus == 0 ? 0 : 1;
}
