#pragma once

// The one-shot signal between the access request's completion handler (any thread) and the main
// thread, which waits for it up to a deadline on the monotonic clock.
//
// Shared by the handler and the waiter through a shared pointer, so that a completion arriving
// after the deadline still finds it. macOS has no unnamed POSIX semaphores (sem_init fails there)
// and no sem_clockwait, so the signal is a dispatch semaphore, on a Mac and here alike.
//
// A program that blocks its main thread gives the system nothing to deliver on: whatever the
// request puts on the main queue or the main run loop (its prompt, its answer) would wait for the
// whole deadline. On a Mac the waiter therefore turns the main run loop in short slices between
// looks at the signal (`waitSeconds` with a `Turn`).

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#endif
#include <dispatch/dispatch.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>

namespace korvalen {

class AccessSignal {
public:
    // Runs the caller's event loop for at most `seconds`. Answers false when the loop had nothing
    // to wait on and returned at once, so that the waiter blocks on the signal for that slice.
    using Turn = std::function<bool(double seconds)>;

    // How long one turn of the loop may keep the waiter from looking at the signal.
    static constexpr double kSliceSeconds = 0.05;

    AccessSignal() : semaphore_(dispatch_semaphore_create(0)) {}
    ~AccessSignal() { dispatch_release(semaphore_); }

    void post() { dispatch_semaphore_signal(semaphore_); }

    // Waits until the signal is posted or `seconds` have passed, turning the loop between looks
    // when there is one. True when the signal came.
    bool waitSeconds(double seconds, const Turn& turn = nullptr)
    {
        if (!turn) {
            return waitFor(seconds);
        }
        const double deadline = now() + seconds;
        for (;;) {
            if (waitFor(0)) {
                return true;
            }
            const double left = deadline - now();
            if (!(left > 0)) {
                return false;
            }
            const double slice = std::min(left, kSliceSeconds);
            if (!turn(slice)) {
                if (waitFor(slice)) {
                    return true;
                }
            }
        }
    }

    AccessSignal(const AccessSignal&) = delete;
    AccessSignal& operator=(const AccessSignal&) = delete;

private:
    static double now()
    {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }

    // One timed wait (zero: only a look); true when it took the signal. DISPATCH_TIME_NOW counts on
    // the host clock, which is monotonic.
    bool waitFor(double seconds)
    {
        const double clamped = std::clamp(seconds, 0.0, 1e9);  // within int64_t nanoseconds
        const auto delta = static_cast<int64_t>(clamped * static_cast<double>(NSEC_PER_SEC));
        return dispatch_semaphore_wait(semaphore_, dispatch_time(DISPATCH_TIME_NOW, delta)) == 0;
    }

    dispatch_semaphore_t semaphore_;
};

// What the waiting main thread turns: on a Mac its run loop, in the default mode, one slice at a
// time (this also drains the main dispatch queue); false when the mode has no source at all and
// the call returned without waiting. Elsewhere nothing is delivered on the main thread, and the
// wait is a plain one.
inline AccessSignal::Turn MainThreadTurn()
{
#if defined(__APPLE__)
    return [](double seconds) {
        return CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, true) != kCFRunLoopRunFinished;
    };
#else
    return nullptr;
#endif
}

} // namespace korvalen
