// Tasks the server runs at a later time on a thread of their own: the end of a late notice, the
// wake after a sleep, the events of a scripted timeline. A task may take the server's locks; the
// scheduler holds none of its own while a task runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace korvalen::audio {

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;

    Scheduler() = default;
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Runs the task at `when` (at once when that has passed), after the tasks due earlier.
    void At(Clock::time_point when, std::function<void()> task);
    void After(std::chrono::milliseconds delay, std::function<void()> task) { At(Clock::now() + delay, std::move(task)); }

private:
    void Main();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace korvalen::audio
