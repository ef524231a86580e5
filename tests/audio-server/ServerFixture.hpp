// Runs a private audio server for one test: its own socket folder (so tests run side by side),
// its own plug-ins folder, killed and reaped when the test ends whatever happened. The test
// process's CoreAudio calls and controls reach it through KORVALEN_AUDIO_SERVER_DIR.
#pragma once

#include "ControlClient.hpp"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts and stops child processes for the tests and wraps the CoreAudio calls they make.
// AudioServer makes a temporary folder, points the environment variable at a socket folder inside
// it, spawns the server through Child and polls the control client until it answers. Child owns
// the process ID and the log names, and on destruction or reassignment it ends the process before
// scanning its logs. The environment variable is shared by the whole test process, so the most
// recently set folder is the one that new connections and new children use.
extern char** environ;

namespace korvalen::test {

// Sanitizer reports of a child end up in its log, not in the test's exit status: they fail the test.
inline void ExpectNoSanitizerReport(const std::string& logPath)
{
    std::ifstream in(logPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One report per log is enough, so the first marker found ends the scan. The excerpt starts up
    // to 2000 characters before it: a marker at 5000 prints from 3000, one at 1500 from the start.
    // A log that can't be opened reads as empty and passes.
    for (const char* marker : {"Sanitizer", "runtime error:"}) {
        const size_t at = text.find(marker);
        if (at != std::string::npos) {
            ADD_FAILURE() << logPath << " holds a sanitizer report:\n"
                          << text.substr(at > 2000 ? at - 2000 : 0, 6000);
            return;
        }
    }
}

// A child process started with posix_spawn, killed and reaped on destruction if still running;
// its output goes to outputFile (stdout) and outputFile.err (stderr).
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, const std::string& outputFile = {})
    {
        std::vector<char*> args;
        for (const auto& a : argv) {
            // posix_spawn wants non-const pointers. They point into argv's own strings, which
            // outlive the call.
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Without an output file the child inherits the test's stdout and stderr, and Finish has
        // no log to scan.
        if (!outputFile.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&actions, 2, (outputFile + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        // args[0] is used as a path with no search through PATH. posix_spawn returns an error
        // number, and pid_ can't be relied on after a failure, so it is reset to the value for no
        // process.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        log_ = outputFile;
    }
    Child(Child&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), status_(other.status_), log_(std::exchange(other.log_, {}))
    {
    }
    // The process held so far is killed, reaped and its logs scanned before the new one is taken
    // over. The source is left without a pid or log, so a process has one owner and its logs are
    // scanned once.
    Child& operator=(Child&& other) noexcept
    {
        Finish();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
        log_ = std::exchange(other.log_, {});
        return *this;
    }
    ~Child() { Finish(); }

    pid_t Pid() const { return pid_; }
    bool Started() const { return pid_ > 0; }

    // Waits for the exit; the exit status, or nullopt on timeout or death by signal.
    std::optional<int> Wait(std::chrono::milliseconds timeout)
    {
        // The child was already reaped or never started: a recorded exit status is given again,
        // since waitpid can report it only once.
        if (pid_ <= 0) {
            return exited_ ? std::optional<int>(status_) : std::nullopt;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Once reaped, the ID may be reused by the system; clearing it keeps Signal and
                // Kill from hitting an unrelated process.
                pid_ = -1;
                exited_ = WIFEXITED(status);
                status_ = exited_ ? WEXITSTATUS(status) : -1;
                return exited_ ? std::optional<int>(status_) : std::nullopt;
            }
            // Checked after waitpid, so even a zero timeout looks once. On timeout pid_ stays set,
            // which Kill relies on.
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool Alive()
    {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == 0;
    }
    void Signal(int sig)
    {
        if (pid_ > 0) {
            ::kill(pid_, sig);
        }
    }
    // Asks with SIGTERM first so the server can clean up, and forces the end after 5 seconds; the
    // worst case takes about 10.
    void Kill()
    {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        if (!Wait(std::chrono::seconds(5))) {
            // Wait gives nullopt both for a timeout and for death by signal. Only after a timeout
            // is pid_ still set, and only then is SIGKILL needed.
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                Wait(std::chrono::seconds(5));
            }
        }
    }

private:
    void Finish()
    {
        // The process has to end first, because a sanitizer may write its report on exit.
        Kill();
        if (!log_.empty()) {
            ExpectNoSanitizerReport(log_);
            ExpectNoSanitizerReport(log_ + ".err");
        }
    }

    // Positive while there is a child to reap; -1 when none was started, the spawn failed or Wait
    // has reaped it.
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string log_;
};

inline std::filesystem::path MakeTempDir(const char* tag)
{
    // mkdtemp replaces the six X characters in place, hence the writable string. A failure gives
    // an empty path.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string("kw-") + tag + "-XXXXXX")).string();
    const char* made = mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

struct ServerOptions {
    bool withDriver = false;
    std::vector<std::string> extraArgs;
    std::string plugInsDir = {};  // a folder of its own instead (withDriver then does not matter)
};

// The constructor waits up to 20 seconds and doesn't throw when the server fails to come up, so a
// test must check Ready() first.
class AudioServer {
public:
    explicit AudioServer(const ServerOptions& options = {})
    {
        dir_ = MakeTempDir("srv");
        // An explicit folder wins over withDriver; with neither, the server gets an empty folder
        // and loads no plug-ins.
        plugIns_ = !options.plugInsDir.empty() ? std::filesystem::path(options.plugInsDir)
                   : options.withDriver       ? std::filesystem::path(KORVALEN_TEST_PLUGIN_DIR)
                                              : dir_ / "no-plugins";
        std::filesystem::create_directories(dir_ / "no-plugins");
        // Has to be set before the spawn, because the child receives a copy of the environment at
        // that moment.
        setenv("KORVALEN_AUDIO_SERVER_DIR", (dir_ / "sock").c_str(), 1);
        std::vector<std::string> argv{KORVALEN_TEST_AUDIO_SERVER, "--plugins", plugIns_.string()};
        argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
        server_ = Child(argv, (dir_ / "server.log").string());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A server that exits early ends the loop at once and leaves ready_ false. A connection
        // alone isn't enough: the server must also answer a state request.
        while (std::chrono::steady_clock::now() < deadline && server_.Alive()) {
            audio::ControlClient control;
            if (control.Connected() && control.State()) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~AudioServer()
    {
        // Stops the server and scans its logs while they still exist; they lie in dir_, which is
        // removed next.
        server_ = Child();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    bool Ready() const { return ready_; }
    Child& Process() { return server_; }
    const std::filesystem::path& Dir() const { return dir_; }
    std::filesystem::path SocketDir() const { return dir_ / "sock"; }

    // Opens a new connection for each call, so it also works after another server has taken over
    // the folder. No answer gives a null JSON value.
    nlohmann::json State()
    {
        audio::ControlClient control;
        auto state = control.State();
        return state ? *state : nlohmann::json();
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path plugIns_;
    Child server_;
    bool ready_ = false;
};

// Small typed wrappers over the CoreAudio calls.
inline AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    return {selector, scope, kAudioObjectPropertyElementMain};
}

template <typename T>
OSStatus Get(AudioObjectID object, AudioObjectPropertySelector selector, T& value,
             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    auto address = Address(selector, scope);
    // The size of T is offered as the buffer size, so T must be the type the property holds.
    UInt32 size = sizeof(T);
    return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
}

inline std::string GetString(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus* status = nullptr)
{
    CFStringRef s = nullptr;
    const OSStatus st = Get(object, selector, s);
    if (status) {
        *status = st;
    }
    if (st != kAudioHardwareNoError || !s) {
        return {};
    }
    char buffer[1024] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    // The caller owns a string returned by a property and has to release it.
    CFRelease(s);
    return buffer;
}

inline AudioObjectID Translate(AudioObjectPropertySelector selector, const std::string& text)
{
    CFStringRef q = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    auto address = Address(selector);
    AudioObjectID id = kAudioObjectUnknown;
    UInt32 size = sizeof id;
    // The string reference itself is the qualifier, so its address and pointer size are passed.
    // The status is ignored: a call that fails without writing leaves kAudioObjectUnknown.
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof q, &q, &size, &id);
    CFRelease(q);
    return id;
}

inline AudioObjectID DeviceByUID(const std::string& uid)
{
    return Translate(kAudioHardwarePropertyTranslateUIDToDevice, uid);
}

inline OSStatus SetString(AudioObjectID object, AudioObjectPropertySelector selector, const char* text)
{
    CFStringRef s = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    auto address = Address(selector);
    // The value is the reference, not the characters, so the size is that of a pointer. The
    // reference created here is released whatever the status.
    const OSStatus status = AudioObjectSetPropertyData(object, &address, 0, nullptr, sizeof s, &s);
    CFRelease(s);
    return status;
}

// Polls until pred() holds or the timeout passes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and makes a zero timeout test once.
    return pred();
}

}  // namespace korvalen::test
