/*
 * Compares the host clock with CLOCK_MONOTONIC, then replaces its timebase, its reading or its
 * source through the testing hooks. A substitution stays in force until it is reset, so the
 * fixture resets after every test, even one that ended at a failed assertion. Tests against real
 * time take their readings in a fixed order, which turns the comparison into firm bounds.
 */
#include <mach/mach_time.h>
#include <mach/mach_time_testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

class MachTimeTest : public ::testing::Test {
protected:
    void TearDown() override { mach_time_testing_reset(); }
};

uint64_t MonotonicNanos()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

TEST_F(MachTimeTest, RealClockTicksNanosecondsWithTimebaseOneToOne)
{
    mach_timebase_info_data_t tb{};
    ASSERT_EQ(mach_timebase_info(&tb), KERN_SUCCESS);
    EXPECT_EQ(tb.numer, 1U);
    EXPECT_EQ(tb.denom, 1U);
    EXPECT_EQ(mach_timebase_info(nullptr), KERN_INVALID_ARGUMENT);

    const uint64_t before = MonotonicNanos();
    const uint64_t ticks = mach_absolute_time();
    const uint64_t after = MonotonicNanos();
    EXPECT_GE(ticks, before);
    EXPECT_LE(ticks, after);
    EXPECT_LE(ticks, mach_absolute_time()) << "monotonic";
}

TEST_F(MachTimeTest, SubstitutedTimebaseScalesTheRealClock)
{
    // 125/3: one tick is 41.67 ns, as on Apple silicon.
    mach_time_testing_set_timebase(125, 3);
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    EXPECT_EQ(tb.numer, 125U);
    EXPECT_EQ(tb.denom, 3U);
    // The nanosecond readings enclose the tick readings, so their difference is an upper bound.
    // The 100 ns of slack covers rounding to whole ticks of about 42 ns.
    const uint64_t ns0 = MonotonicNanos();
    const uint64_t t0 = mach_absolute_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t t1 = mach_absolute_time();
    const uint64_t ns1 = MonotonicNanos();
    const double elapsedNs = double(t1 - t0) * tb.numer / tb.denom;
    EXPECT_GE(elapsedNs, 20e6 - 100);
    EXPECT_LE(elapsedNs, double(ns1 - ns0) + 100);

    mach_time_testing_set_timebase(0, 5);  // ignored: a zero would divide by zero
    mach_timebase_info(&tb);
    EXPECT_EQ(tb.numer, 125U);
}

TEST_F(MachTimeTest, ManualClockAndClockFunction)
{
    mach_time_testing_set_manual(1000);
    EXPECT_EQ(mach_absolute_time(), 1000U);
    EXPECT_EQ(mach_absolute_time(), 1000U) << "a manual clock stands still";
    mach_time_testing_advance(2500000000ULL);
    EXPECT_EQ(mach_absolute_time(), 2500001000ULL);
    // The manual clock is already past 0, so this returns without anyone advancing it.
    EXPECT_EQ(mach_wait_until(0), KERN_SUCCESS);

    static uint64_t calls = 0;
    mach_time_testing_set_clock([]() -> uint64_t { return 42 + calls++; });
    EXPECT_EQ(mach_absolute_time(), 42U);
    EXPECT_EQ(mach_absolute_time(), 43U);

    mach_time_testing_reset();
    // Read first, so the real clock must be at or beyond it; the substituted function would return
    // a mere 44.
    const uint64_t ns = MonotonicNanos();
    EXPECT_GE(mach_absolute_time(), ns);
}

TEST_F(MachTimeTest, WaitUntilWakesWhenAManualClockIsAdvanced)
{
    mach_time_testing_set_manual(0);
    std::thread waiter([] { mach_wait_until(1000000); });
    // Either order works: if the clock moves before the thread waits, the deadline has already
    // been reached.
    mach_time_testing_advance(1000000);
    waiter.join();  // would hang if the wait ignored the substituted clock
    EXPECT_EQ(mach_absolute_time(), 1000000U);
}

}  // namespace
