/*
 * Starts a child program with posix_spawn and talks to it over optional pipes on its standard
 * input and output. The constructor leaves the parent's pipe ends in in_ and out_; Send writes to
 * the first, while Fill moves output from the second into buffer_, which ReadLine, ReadAll and
 * Silent share. Output one reader leaves there is seen by the next. Wait collects the exit status
 * once and keeps it in exit_, which Running and the destructor build on.
 */
#include "Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

namespace {

// Inherited variables named in the changes are dropped first, so a changed name appears once in
// the result. A name without a value is thereby removed from the child's environment.
std::vector<std::string> BuildEnvironment(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (changes.count(name) == 0) {
            env.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    return env;
}

// The pointers refer into the given strings, which must stay alive and unchanged until posix_spawn
// returns. The closing null marks the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

Process::Process(const std::string& program, const Options& options)
{
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if (options.pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    if (options.pipeStdout && pipe2(outPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec and dup2 clears that flag on the copy, so the child keeps
    // just its standard descriptors. It holds no write end of its own input, which would keep end
    // of input from ever arriving.
    if (options.pipeStdin) {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    } else if (options.closeStdin) {
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.pipeStdout) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    }
    if (!options.stderrPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    }

    // The child starts with default signal handling and nothing blocked, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> envStrings = BuildEnvironment(options.env);
    auto argv = Pointers(argStrings);
    auto envp = Pointers(envStrings);

    const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent gives up the child's ends. If it kept the write end of the output pipe, Fill
    // would never see end of file.
    if (options.pipeStdin) {
        close(inPipe[0]);
        in_ = inPipe[1];
    }
    if (options.pipeStdout) {
        close(outPipe[1]);
        out_ = outPipe[0];
    }
    // posix_spawn returns the error number instead of setting errno. With pid_ at -1, Wait and the
    // destructor leave process calls alone.
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    }
}

Process::~Process()
{
    // A collected pid may already belong to another process, so the kill is limited to a child not
    // yet waited for. The waitpid after it keeps a zombie from staying behind.
    if (pid_ > 0 && !exit_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (in_ >= 0) {
        close(in_);
    }
    if (out_ >= 0) {
        close(out_);
    }
}

void Process::Send(const std::string& bytes)
{
    ASSERT_GE(in_, 0) << "standard input is closed";
    size_t done = 0;
    // A pipe may take part of the bytes, so the loop goes on from the first unwritten one.
    while (done < bytes.size()) {
        const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ASSERT_GT(n, 0) << "write to the child: " << std::strerror(errno);
        done += size_t(n);
    }
}

void Process::CloseStdin()
{
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

void Process::CloseStdout()
{
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

// Makes at most one read and returns true if it added bytes. False can mean timeout, an
// interrupted poll or end of file, so callers check eof_ and the clock themselves.
bool Process::Fill(Clock::time_point deadline)
{
    if (out_ < 0 || eof_) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p = {out_, POLLIN, 0};
    // A negative timeout would make poll wait forever; a deadline already past becomes 0, a single
    // look.
    const int ready = poll(&p, 1, left > 0 ? int(left) : 0);
    if (ready <= 0) {
        return false;
    }
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof(chunk));
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, size_t(n));
    return true;
}

std::optional<std::string> Process::ReadLine(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // With "a\nbc" buffered, "a" is returned without its newline and "bc" stays for the next
        // call. An unfinished last line is not returned here, but ReadAll still hands it out.
        const size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return line;
        }
        if (!Fill(deadline) && (eof_ || Clock::now() >= deadline)) {
            return std::nullopt;
        }
    }
}

// Returns what has come by end of file or the deadline, so a child that keeps its output open
// costs the whole timeout.
std::string Process::ReadAll(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!eof_ && Clock::now() < deadline) {
        Fill(deadline);
    }
    std::string all;
    all.swap(buffer_);
    return all;
}

// Output left over from earlier reads counts as noise, and new output stays buffered for the next
// reader. End of file ends the window early and still counts as silence.
bool Process::Silent(Clock::duration window)
{
    const auto deadline = Clock::now() + window;
    while (buffer_.empty() && !eof_ && Clock::now() < deadline) {
        Fill(deadline);
    }
    return buffer_.empty();
}

void Process::Signal(int sig)
{
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(kill(pid_, sig), 0) << std::strerror(errno);
}

std::optional<Exit> Process::Wait(Clock::duration timeout)
{
    if (exit_ || pid_ <= 0) {
        return exit_;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            Exit e;
            e.signalled = WIFSIGNALED(status);
            // The code holds the signal number for a killed child and the exit status otherwise:
            // death by SIGTERM gives signalled with 15, a normal return of 0 gives 0.
            e.code = e.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
            exit_ = e;
            return exit_;
        }
        // The deadline is checked after waitpid, so a zero timeout still looks once; Running
        // relies on this.
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::Running()
{
    return !Wait(Clock::duration::zero()).has_value();
}

} // namespace e2e
