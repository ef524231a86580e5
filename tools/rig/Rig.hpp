// What the scenario runner and the soak share: the processes they start (and only those, ended by
// their pid), the audio server's test controls through its control program, and the two things a
// user does by hand (picking the default input, looking at the device list). One clock for all of
// it: CLOCK_MONOTONIC in nanoseconds, the clock the demo's recorder stamps its cycles with.
#pragma once

#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvalen::rig {

// Set by the signal handler the tool installs (OnSignal); every wait here gives up when it is set.
extern volatile std::sig_atomic_t gInterrupted;
void OnSignal(int);

double MonotonicNs();
// Sleeps in short steps, so that an interruption ends it early.
void SleepS(double seconds);

// The children started here and not yet waited for.
extern std::set<pid_t> gChildren;

// Starts argv[0] with its standard output and error to files; its standard input is /dev/null, or
// a pipe whose writing end goes to *stdinWrite. -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
            int* stdinWrite = nullptr);
// Waits up to seconds for pid to exit; its status, or nullopt if it still runs.
std::optional<int> WaitExit(pid_t pid, double seconds);
// Politely, then firmly. Says whether it had to be killed.
bool Stop(pid_t pid);
void StopAll();
// A program run to its end, its standard output returned; rc its exit code (-1: none).
std::string Run(const std::vector<std::string>& argv, int& rc);

// The server, through its control program: what a test (or a Mac's user interface) can do.
struct Control {
    std::string ctl;
    bool Do(const std::vector<std::string>& args) const;
    std::optional<nlohmann::json> State() const;
};

// Polls done every 50 ms for up to seconds.
bool WaitFor(double seconds, const std::function<bool()>& done);
// The server's state lists a device of that UID.
bool Listed(const nlohmann::json& state, const std::string& uid);
// What a user does by picking an input in the system settings (this process's own connection may
// still point at an earlier server: tried a few times).
bool SetDefaultInput(const std::string& uid, int attempts = 3);

}  // namespace korvalen::rig
