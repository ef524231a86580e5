// A child process as the desktop application runs it: pipes on standard input and output,
// signals, and an exit status collected with a deadline.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Exit {
    bool signalled = false;
    int code = -1; // exit status, or the signal number when signalled
};

class Process {
public:
    struct Options {
        std::vector<std::string> args;                           // argv[1..]
        std::map<std::string, std::optional<std::string>> env;  // value = set, nullopt = unset
        bool pipeStdin = true;
        bool closeStdin = false;  // without a pipe: no descriptor 0 at all (else /dev/null)
        bool pipeStdout = true;
        std::string stderrPath; // empty: inherit the test's standard error
    };

    Process(const std::string& program, const Options& options);
    ~Process(); // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }

    // Writes bytes to the child's standard input (all of them, or fails the test).
    void Send(const std::string& bytes);
    void CloseStdin();
    void CloseStdout();

    // One line of standard output without its LF, or nothing when none came in time or the
    // output ended.
    std::optional<std::string> ReadLine(Clock::duration timeout);
    // Everything the child writes until its standard output ends (at most the timeout).
    std::string ReadAll(Clock::duration timeout);
    // True when no byte at all arrives on standard output within the window.
    bool Silent(Clock::duration window);

    void Signal(int sig);
    std::optional<Exit> Wait(Clock::duration timeout);
    bool Running();

private:
    bool Fill(Clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool eof_ = false;
    std::optional<Exit> exit_;
};

// Polls a condition until it holds or the deadline passes; the polling period is short and
// the deadline generous, so that a loaded machine only makes a test slower, never wrong.
template <class Condition>
bool Eventually(Condition condition, Clock::duration timeout, Clock::duration period = std::chrono::milliseconds(50))
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(period);
    }
}

} // namespace e2e
