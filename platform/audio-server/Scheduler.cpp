#include "Scheduler.hpp"

namespace korvalen::audio {

Scheduler::~Scheduler()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Scheduler::At(Clock::time_point when, std::function<void()> task)
{
    std::lock_guard lock(mutex_);
    tasks_.emplace(when, std::move(task));
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Main(); });
    }
    changed_.notify_all();
}

void Scheduler::Main()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto next = tasks_.begin();
        if (next->first > Clock::now()) {
            changed_.wait_until(lock, next->first);
            continue;
        }
        std::function<void()> task = std::move(next->second);
        tasks_.erase(next);
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace korvalen::audio
