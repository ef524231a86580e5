#pragma once

// The one-shot signal between the access request's completion handler (any thread) and the main
// thread, which waits for it up to a deadline on the monotonic clock.
//
// Shared by the handler and the waiter through a shared pointer, so that a completion arriving
// after the deadline still finds it. macOS has no unnamed POSIX semaphores (sem_init fails there)
// and no sem_clockwait, so a Mac waits on a dispatch semaphore; elsewhere it is a POSIX semaphore.

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#else
#include <semaphore.h>

#include <cerrno>
#include <ctime>
#endif

namespace korvalen {

class AccessSignal {
public:
#if defined(__APPLE__)
    AccessSignal() : semaphore_(dispatch_semaphore_create(0)) {}
    ~AccessSignal() { dispatch_release(semaphore_); }

    void post() { dispatch_semaphore_signal(semaphore_); }

    // DISPATCH_TIME_NOW counts on the host clock, which is monotonic.
    void waitSeconds(int seconds)
    {
        const auto delta = static_cast<int64_t>(seconds) * static_cast<int64_t>(NSEC_PER_SEC);
        dispatch_semaphore_wait(semaphore_, dispatch_time(DISPATCH_TIME_NOW, delta));
    }
#else
    AccessSignal() { sem_init(&semaphore_, 0, 0); }
    ~AccessSignal() { sem_destroy(&semaphore_); }

    void post() { sem_post(&semaphore_); }

    void waitSeconds(int seconds)
    {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += seconds;
        while (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
        }
    }
#endif

    AccessSignal(const AccessSignal&) = delete;
    AccessSignal& operator=(const AccessSignal&) = delete;

private:
#if defined(__APPLE__)
    dispatch_semaphore_t semaphore_;
#else
    sem_t semaphore_;
#endif
};

} // namespace korvalen
