// The devices' clock, with the host clock substituted before the driver is loaded: the anchor
// is the host time at load, and every zero time stamp is a whole period after it.

#include "DriverHost.hpp"

#include <mach/mach_time_testing.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

using namespace korvalen::test;

namespace {

// Not a multiple of either tested period: it is 987.654321 periods of the nanosecond timebase and
// about 41152.26 periods at 24 MHz. A stamp aligned to host time zero instead of to the load would
// therefore miss the expected values.
constexpr UInt64 kAnchor = 987'654'321'000ULL; // host time while the driver loads

struct Stamp
{
    OSStatus status;
    Float64 sampleTime;
    UInt64 hostTime;
    UInt64 seed;
};

// Asks as client 0 and carries the status back instead of asserting it, so the caller decides what
// a failure means. The fields start at zero.
Stamp ZeroTimeStamp(AudioObjectID device)
{
    const auto& host = DriverHost::Get();
    Stamp stamp{};
    stamp.status = host.Table().GetZeroTimeStamp(host.Ref(), device, 0, &stamp.sampleTime,
        &stamp.hostTime, &stamp.seed);
    return stamp;
}

struct Timebase
{
    uint32_t numer;
    uint32_t denom;
    // Must agree with the other two fields: 3 / 125 * 1e9 = 24,000,000.
    UInt64 ticksPerSecond; // denom / numer * 1e9
};

class DriverClock : public ::testing::TestWithParam<Timebase>
{
protected:
    void SetUp() override
    {
        // Before the first load: the anchor is read while the image loads.
        mach_time_testing_set_timebase(GetParam().numer, GetParam().denom);
        // The host loads the driver once per process, so a later test finds the anchor of that
        // first load. Using the same kAnchor in each SetUp keeps the expectations right whichever
        // test loaded it.
        mach_time_testing_set_manual(kAnchor);
        const auto& host = DriverHost::Get();
        ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
        const auto devices = host.Devices();
        // A fatal failure here ends SetUp and skips the test body, so the two lookups below never
        // index a shorter list. They also rely on the driver listing the microphone first.
        ASSERT_EQ(devices.size(), 2u);
        mic = devices[0];
        output = devices[1];
    }
    void TearDown() override { mach_time_testing_reset(); }

    AudioObjectID mic = 0;
    AudioObjectID output = 0;
};

} // namespace

TEST_P(DriverClock, CountsWholePeriodsFromTheLoadOfTheDriver)
{
    const UInt64 second = GetParam().ticksPerSecond;
    struct Row
    {
        UInt64 elapsedTicks;
        Float64 sampleTime;
        UInt64 periods;
    };
    // One period is 48000 frames, one second. The rows around its end show that the count rounds
    // down: second - 1 ticks still give 0. At 24 MHz, 2.5 s is 60,000,000 ticks, so two periods
    // are complete, the sample time is 96000 and the host time is the anchor plus 48,000,000.
    const Row rows[] = {
        {0, 0, 0},
        {second / 2, 0, 0},
        {second - 1, 0, 0},
        {second, 48000, 1},
        {second * 5 / 2, 96000, 2},           // 2.5 s
        {second * 3600 + second / 4, 3600.0 * 48000, 3600},
    };
    for (const auto& row : rows) {
        mach_time_testing_set_manual(kAnchor + row.elapsedTicks);
        for (const AudioObjectID device : {mic, output}) {
            const Stamp stamp = ZeroTimeStamp(device);
            SCOPED_TRACE(testing::Message() << "elapsed " << row.elapsedTicks << " ticks, device " << device);
            EXPECT_EQ(stamp.status, kAudioHardwareNoError);
            EXPECT_EQ(stamp.sampleTime, row.sampleTime);
            EXPECT_EQ(stamp.hostTime, kAnchor + row.periods * second);
            EXPECT_EQ(stamp.seed, 1u);
        }
    }
}

TEST_P(DriverClock, BothDevicesAgreeAndEveryStampIsAWholePeriodBehindNow)
{
    const UInt64 second = GetParam().ticksPerSecond;
    // The fixed seed makes a failing run repeatable. The range of 100000 s reaches sample time
    // 4.8e9, beyond what 32 bits can count.
    std::mt19937_64 random(7);
    std::uniform_int_distribution<UInt64> elapsed(0, second * 100000);
    for (int i = 0; i < 2000; ++i) {
        const UInt64 now = kAnchor + elapsed(random);
        // The clock stands still between the two calls below, so the devices can be compared for
        // exact equality.
        mach_time_testing_set_manual(now);
        const Stamp a = ZeroTimeStamp(mic);
        const Stamp b = ZeroTimeStamp(output);
        ASSERT_EQ(a.sampleTime, b.sampleTime);
        ASSERT_EQ(a.hostTime, b.hostTime);
        ASSERT_EQ(a.seed, 1u);
        // The division drops any remainder, and multiplying back exposes it: 96001 gives 2
        // periods, and 96000 does not match.
        const UInt64 periods = UInt64(a.sampleTime) / 48000;
        ASSERT_EQ(periods * 48000, UInt64(a.sampleTime)) << "not a whole period";
        ASSERT_LE(a.hostTime, now);
        // Strictly less: exactly one period after a stamp, the next one is already due.
        ASSERT_LT(now - a.hostTime, second) << "more than one period behind";
        ASSERT_EQ(a.hostTime, kAnchor + periods * second);
    }
}

TEST_P(DriverClock, RunsOnAcrossIOAndPresence)
{
    // The kit's own clock would restart at IO start; this one keeps counting from the load.
    const auto& host = DriverHost::Get();
    const UInt64 second = GetParam().ticksPerSecond;
    // Three ticks past the boundary, so the expected count is 7 without landing exactly on it.
    mach_time_testing_set_manual(kAnchor + 7 * second + 3);
    ASSERT_EQ(host.Table().StartIO(host.Ref(), output, 0), kAudioHardwareNoError);
    EXPECT_EQ(ZeroTimeStamp(output).sampleTime, 7 * 48000.0);
    ASSERT_EQ(host.Table().StopIO(host.Ref(), output, 0), kAudioHardwareNoError);

    ASSERT_EQ(host.Heartbeat("off"), kAudioHardwareNoError);
    // Time passes while the devices are hidden, and those two periods must still count: 7 + 2 = 9
    // below. The `mic` ID from SetUp is used again afterwards, so it has to survive the hiding.
    mach_time_testing_advance(2 * second);
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    ASSERT_EQ(host.Table().StartIO(host.Ref(), mic, 0), kAudioHardwareNoError);
    const Stamp stamp = ZeroTimeStamp(mic);
    EXPECT_EQ(stamp.sampleTime, 9 * 48000.0);
    EXPECT_EQ(stamp.hostTime, kAnchor + 9 * second);
    EXPECT_EQ(stamp.seed, 1u);
    ASSERT_EQ(host.Table().StopIO(host.Ref(), mic, 0), kAudioHardwareNoError);
}

// Intel-style nanosecond ticks, and the 24 MHz tick of Apple silicon.
INSTANTIATE_TEST_SUITE_P(Timebases, DriverClock,
    ::testing::Values(Timebase{1, 1, 1'000'000'000}, Timebase{125, 3, 24'000'000}),
    [](const auto& param) {
        // Gives names such as numer125_denom3; GoogleTest accepts only letters, digits and
        // underscores here, and the names must differ.
        return "numer" + std::to_string(param.param.numer) + "_denom" + std::to_string(param.param.denom);
    });
