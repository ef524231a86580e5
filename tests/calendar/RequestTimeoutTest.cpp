// "request" when the user never answers: the wait ends at its deadline, 300 seconds on the
// monotonic clock after it began, and the reply carries the status as it then stands.
//
// Waiting 300 real seconds would hold up the test run, so this program moves the monotonic clock
// it reads 299 seconds ahead once the request waits: the deadline the wait took from the clock
// then lies one real second ahead. The semaphore waits in short slices of kernel time and looks
// at the clock between them, as a Mac's wait follows its host clock across a jump.

#include "FakeCalendarStore.h"
#include "KorvalenCalendar.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<time_t> gMonotonicShift{0};

double rawSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* time) noexcept
{
    using Real = int (*)(clockid_t, timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int result = real(clock, time);
    if (result == 0 && clock == CLOCK_MONOTONIC) {
        time->tv_sec -= gMonotonicShift.load();
    }
    return result;
}

namespace {

std::string runRequest()
{
    char program[] = "korvalen-calendar";
    char word[] = "request";
    char* argv[] = {program, word};
    testing::internal::CaptureStdout();
    EXPECT_EQ(runBridge(2, argv), 0);
    return testing::internal::GetCapturedStdout();
}

TEST(RequestTimeout, EndsAtTheDeadlineWithTheStatusThen)
{
    resetFakeWorld();
    fakeWorld().authorization = 0;
    fakeWorld().answer = FakeWorld::Answer::Never;

    // Meanwhile the status changes without any completion (the user answered in the settings),
    // and then the clock jumps.
    std::thread settings([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fakeWorld().authorization = 2;
        gMonotonicShift = -299;
    });
    const double began = rawSeconds();
    const std::string reply = runRequest();
    const double waited = rawSeconds() - began;
    gMonotonicShift = 0;
    settings.join();

    EXPECT_EQ(reply, "{\"status\":\"denied\"}\n");
    EXPECT_EQ(fakeWorld().requests, 1);
    EXPECT_GE(waited, 0.9) << "the wait ended before its deadline";
    EXPECT_LT(waited, 60) << "the wait did not end at its deadline";
}

} // namespace
