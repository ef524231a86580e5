/*
 * Starts, awaits and ends child processes, and drives the audio server through its control program
 * and CoreAudio property calls. Spawn enters a child in gChildren and WaitExit takes it out once
 * it is reaped, so Stop and StopAll signal only pids started here; Run reaps its own child and
 * never enters it. SleepS and WaitFor end early once OnSignal has set gInterrupted, while WaitExit
 * does not look at it, so children can still be ended in order after an interruption. gChildren
 * has no lock.
 */
#include "Rig.hpp"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvalen::rig {

volatile std::sig_atomic_t gInterrupted = 0;
void OnSignal(int) { gInterrupted = 1; }

std::set<pid_t> gChildren;

double MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void SleepS(double seconds)
{
    const double until = MonotonicNs() + seconds * 1e9;
    while (!gInterrupted && MonotonicNs() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {
// execv searches no PATH, so argv[0] must be a path. On failure _exit skips the exit handlers and
// stdio buffers copied from the parent, and the exit code is 127.
[[noreturn]] void Exec(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}
}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
            int* stdinWrite)
{
    int in[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe's own descriptors out of the started program, while dup2's copy on
    // 0 stays open. Otherwise the child would hold its own writing end and never see the end of
    // its input.
    if (stdinWrite != nullptr && pipe2(in, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (stdinWrite != nullptr) {
            dup2(in[0], 0);
        } else {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
        }
        if (err >= 0) {
            dup2(err, 2);
        }
        Exec(argv);
    }
    // The caller owns the writing end from here on; when fork failed both ends are closed and
    // *stdinWrite is left as it was.
    if (stdinWrite != nullptr) {
        close(in[0]);
        if (pid > 0) {
            *stdinWrite = in[1];
        } else {
            close(in[1]);
        }
    }
    if (pid > 0) {
        gChildren.insert(pid);
    }
    return pid;
}

// Polls before it tests the deadline, so even 0 seconds reaps a child that has already exited. The
// result is the raw waitpid status: exit code 1 reads as 256.
std::optional<int> WaitExit(pid_t pid, double seconds)
{
    const double until = MonotonicNs() + seconds * 1e9;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            gChildren.erase(pid);
            return status;
        }
        if (MonotonicNs() > until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Stop(pid_t pid)
{
    // A failed Spawn gives -1, and kill(-1) would signal every process it may; a reaped pid may
    // already belong to another process.
    if (pid <= 0 || gChildren.count(pid) == 0) {
        return false;
    }
    kill(pid, SIGTERM);
    if (WaitExit(pid, 5)) {
        return false;
    }
    kill(pid, SIGKILL);
    WaitExit(pid, 5);
    return true;
}

void StopAll()
{
    // A copy, because Stop erases from gChildren through WaitExit, which would invalidate the
    // loop's iterator.
    const auto children = gChildren;
    for (pid_t pid : children) {
        Stop(pid);
    }
}

std::string Run(const std::vector<std::string>& argv, int& rc)
{
    int out[2];
    rc = -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        Exec(argv);
    }
    // While the parent held this end open, read would never report the end of the output.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Drained before waitpid: a child that writes more than the pipe holds would block and never
    // exit.
    while (pid > 0 && ((n = read(out[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(out[0]);
    int status = 0;
    // A child ended by a signal leaves rc at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        rc = WEXITSTATUS(status);
    }
    return text;
}

bool Control::Do(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv{ctl};
    argv.insert(argv.end(), args.begin(), args.end());
    int rc = 0;
    Run(argv, rc);
    return rc == 0;
}

std::optional<nlohmann::json> Control::State() const
{
    int rc = 0;
    const std::string text = Run({ctl, "state"}, rc);
    if (rc != 0) {
        return std::nullopt;
    }
    // With exceptions turned off, malformed text gives a discarded value, returned as nullopt.
    auto state = nlohmann::json::parse(text, nullptr, false);
    return state.is_discarded() ? std::nullopt : std::optional<nlohmann::json>(std::move(state));
}

bool WaitFor(double seconds, const std::function<bool()>& done)
{
    const double until = MonotonicNs() + seconds * 1e9;
    // The deadline is tested only between calls, so a slow done can overrun it, and with 0 seconds
    // done is never called.
    while (!gInterrupted && MonotonicNs() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool Listed(const nlohmann::json& state, const std::string& uid)
{
    for (const auto& d : state.value("devices", nlohmann::json::array())) {
        if (d.value("uid", "") == uid) {
            return true;
        }
    }
    return false;
}

bool SetDefaultInput(const std::string& uid, int attempts)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        AudioObjectID device = 0;
        CFStringRef text = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
        UInt32 size = sizeof(device);
        const AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslateUIDToDevice,
                                                   kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        // The UID travels as the qualifier, by the address of the CFStringRef. An unknown UID can
        // succeed with device 0, so both results are checked.
        const OSStatus found =
            AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof(text), &text, &size, &device);
        CFRelease(text);
        if (found == kAudioHardwareNoError && device != 0) {
            const AudioObjectPropertyAddress input{kAudioHardwarePropertyDefaultInputDevice,
                                                   kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
            if (AudioObjectSetPropertyData(kAudioObjectSystemObject, &input, 0, nullptr, sizeof(device), &device) ==
                kAudioHardwareNoError) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace korvalen::rig
