// The input procedure's watch on its own frames: a device that changes rate or channels under a
// running procedure is noticed from the buffers and time stamps, before its nominal rate says so,
// and what arrives in the new format never reaches the ring.
#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using harness::BufferList;
using harness::StartEngine;

constexpr UInt32 kFrames = 512;

// One input callback of `frames` frames in `channels` channels, stamped with the sample time and
// host time (ns) of its first frame, as the audio system hands it over.
struct Callback {
    UInt32 channels;
    Float64 sampleTime;
    double hostSeconds;
    bool stamped = true;
};

// A device's callbacks at `rate` (its clock `ppm` off), starting at the given time.
std::vector<Callback> Callbacks(double rate, int count, UInt32 channels = 1, double ppm = 0.0, Float64 sampleTime = 0.0,
                          double hostSeconds = 1.0)
{
    std::vector<Callback> callbacks;
    for (int i = 0; i < count; ++i) {
        callbacks.push_back({channels, sampleTime, hostSeconds});
        sampleTime += kFrames;
        hostSeconds += kFrames / (rate * (1.0 + ppm * 1e-6));
    }
    return callbacks;
}

std::vector<Callback> Then(std::vector<Callback> first, const std::vector<Callback>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The time line of `callbacks` continued at another rate and channel count, from where it stopped.
std::vector<Callback> Switch(std::vector<Callback> callbacks, double rate, int count, UInt32 channels)
{
    const Callback& last = callbacks.back();
    const double oldPeriod = callbacks.size() > 1 ? last.hostSeconds - callbacks[callbacks.size() - 2].hostSeconds : 0;
    return Then(callbacks, Callbacks(rate, count, channels, 0.0, last.sampleTime + kFrames, last.hostSeconds + oldPeriod));
}

// Feeds the callbacks; returns the ring samples each one appended.
std::vector<std::uint64_t> Feed(const std::vector<Callback>& callbacks)
{
    std::vector<std::uint64_t> appended;
    for (const Callback& c : callbacks) {
        BufferList list;
        list.AddSilence(c.channels, kFrames);
        AudioTimeStamp time{};
        time.mSampleTime = c.sampleTime;
        time.mHostTime = static_cast<UInt64>(std::llround(c.hostSeconds * 1e9));
        time.mFlags = c.stamped ? kAudioTimeStampSampleHostTimeValid : kAudioTimeStampSampleTimeValid;
        const std::uint64_t before = pt::gW.load();
        EXPECT_EQ(0, pt::InIO(0, nullptr, list.Get(), &time, nullptr, nullptr, nullptr));
        appended.push_back(pt::gW.load() - before);
    }
    return appended;
}

struct WatchCase {
    std::string name;
    double setUpRate;
    std::vector<Callback> callbacks;
    bool flagged;
    double seenRate;                 // 0: none
    std::vector<std::size_t> empty;  // callbacks that append nothing
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

std::vector<WatchCase> WatchCases()
{
    std::vector<WatchCase> cases;
    cases.push_back({"steady at the nominal rate", 48000, Callbacks(48000, 20), false, 0, {}});
    cases.push_back({"a clock 200 ppm fast", 44100, Callbacks(44100, 20, 1, 200.0), false, 0, {}});
    // The first callback in the new format still measures the old period; the next measures the
    // new rate, and what follows keeps to it.
    cases.push_back({"rate halved", 48000, Switch(Callbacks(48000, 5), 24000, 6, 1), true, 24000, {6, 7, 8, 9, 10}});
    // After steady intervals, one that measures a common rate to within a clock's drift is taken
    // at once; one merely near a common rate waits for a second to agree with it.
    cases.push_back({"one interval exactly on a new common rate", 48000, Switch(Callbacks(48000, 5), 24000, 2, 1), true,
                     24000, {6}});
    cases.push_back({"one interval 0.3 % off a common rate", 48000, Switch(Callbacks(48000, 5), 24000 * 1.003, 2, 1),
                     false, 0, {6}});
    cases.push_back({"44.1 kHz to 16 kHz", 44100, Switch(Callbacks(44100, 5), 16000, 6, 1), true, 16000, {6, 7, 8, 9, 10}});
    // A headset's switch comes with one channel less: noticed at its first callback, and its rate
    // measured on.
    cases.push_back({"stereo 48 kHz to mono 24 kHz", 48000, Switch(Callbacks(48000, 5, 2), 24000, 4, 1), true, 24000,
                     {5, 6, 7, 8}});
    cases.push_back({"one channel more", 48000, Switch(Callbacks(48000, 5, 1), 48000, 3, 2), true, 0, {5, 6, 7}});
    cases.push_back({"set up at the wrong rate", 48000, Callbacks(44100, 6), true, 44100, {1, 2, 3, 4, 5}});
    {
        // One host time late by 3 ms skews two measurements, in opposite directions.
        auto odd = Callbacks(48000, 10);
        odd[5].hostSeconds += 0.003;
        cases.push_back({"one odd time stamp", 48000, odd, false, 0, {5, 6}});
    }
    {
        // A sleep: both times jump by the time slept, and the line goes on at its rate.
        auto slept = Then(Callbacks(48000, 5), Callbacks(48000, 5, 1, 0.0, 5 * kFrames + 30 * 48000.0, 1.0 + 5 * kFrames / 48000.0 + 30));
        cases.push_back({"a jump of both times", 48000, slept, false, 0, {}});
    }
    cases.push_back({"a clock that starts again from zero", 48000, Then(Callbacks(48000, 5, 1, 0.0, 96000), Callbacks(48000, 5, 1, 0.0, 0, 1.2)),
                     false, 0, {}});
    {
        auto unstamped = Callbacks(24000, 8);
        for (auto& c : unstamped) {
            c.stamped = false;
        }
        cases.push_back({"no host times", 48000, unstamped, false, 0, {}});
    }
    return cases;
}

class FormatWatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(FormatWatchTest, NoticesAnotherFormatAndKeepsItOutOfTheRing)
{
    const WatchCase& c = GetParam();
    StartEngine(c.setUpRate);
    const std::vector<std::uint64_t> appended = Feed(c.callbacks);
    EXPECT_EQ(c.flagged, pt::gFormatChanged.load());
    if (c.seenRate > 0) {
        EXPECT_NEAR(c.seenRate, pt::gSeenRate.load(), c.seenRate * 1e-6);
    } else {
        EXPECT_EQ(0.0, pt::gSeenRate.load());
    }
    for (std::size_t i = 0; i < appended.size(); ++i) {
        const bool empty = std::find(c.empty.begin(), c.empty.end(), i) != c.empty.end();
        if (empty) {
            EXPECT_EQ(0u, appended[i]) << "callback " << i;
        } else {
            EXPECT_GT(appended[i], 0u) << "callback " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, FormatWatchTest, ::testing::ValuesIn(WatchCases()),
                         [](const ::testing::TestParamInfo<WatchCase>& param) {
                             std::string name;
                             for (const char ch : param.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// The reset for the new format clears the flag and starts the watch afresh: the new rate's
// callbacks are used from the first.
TEST(FormatWatch, ResetForTheNewFormatStartsAfresh)
{
    StartEngine(48000);
    Feed(Switch(Callbacks(48000, 5, 2), 24000, 5, 1));
    ASSERT_TRUE(pt::gFormatChanged.load());
    // The channels the procedure was called with first: what a late notice of the device's
    // channel count is compared with.
    EXPECT_EQ(2u, pt::gInChannels.load());
    StartEngine(24000);
    EXPECT_FALSE(pt::gFormatChanged.load());
    EXPECT_EQ(0.0, pt::gSeenRate.load());
    EXPECT_EQ(0u, pt::gInChannels.load());
    for (const std::uint64_t n : Feed(Callbacks(24000, 6, 1, 0.0, 10 * kFrames, 5.0))) {
        EXPECT_GT(n, 0u);
    }
    EXPECT_FALSE(pt::gFormatChanged.load());
    EXPECT_EQ(1u, pt::gInChannels.load());
}

// A new layout is noticed at its first callback, but the rate it runs at shows only in the
// interval after it: the change is settled then, at the rate the frames show while the nominal
// rate still says the old one (a late notice), and at the old rate when only the channels changed.
TEST(FormatWatch, ANewLayoutIsSettledOnceTheIntervalAfterItIsMeasured)
{
    struct Case {
        const char* name;
        UInt32 channelsBefore;
        double rateAfter;
        UInt32 channelsAfter;
    };
    for (const Case& c : {Case{"stereo 48 kHz to mono 24 kHz", 2, 24000, 1}, Case{"stereo 48 kHz to mono 16 kHz", 2, 16000, 1},
                          Case{"mono to stereo at 48 kHz", 1, 48000, 2}}) {
        SCOPED_TRACE(c.name);
        StartEngine(48000);
        const auto callbacks = Switch(Callbacks(48000, 5, c.channelsBefore), c.rateAfter, 2, c.channelsAfter);
        Feed({callbacks.begin(), callbacks.begin() + 6});
        EXPECT_TRUE(pt::gFormatChanged.load());
        EXPECT_FALSE(pt::FormatSettled());
        Feed({callbacks.begin() + 6, callbacks.end()});
        ASSERT_TRUE(pt::FormatSettled());
        EXPECT_EQ(c.rateAfter, pt::SetUpRate(48000));
    }
}

// Every call counts, also those that bring nothing: the main thread tells a procedure that is
// called from one that is not.
TEST(FormatWatch, EveryCallIsCounted)
{
    StartEngine(48000);
    const std::uint64_t in = pt::gInCycles.load();
    const std::uint64_t out = pt::gOutCycles.load();
    EXPECT_EQ(0, pt::InIO(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    BufferList none;
    EXPECT_EQ(0, pt::InIO(0, nullptr, none.Get(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, pt::OutIO(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    BufferList out1;
    out1.AddSilence(2, 256);
    EXPECT_EQ(0, pt::OutIO(0, nullptr, nullptr, nullptr, out1.Get(), nullptr, nullptr));
    EXPECT_EQ(in + 2, pt::gInCycles.load());
    EXPECT_EQ(out + 2, pt::gOutCycles.load());
    EXPECT_EQ(256u, pt::gOutFrames.load());
}

// ---- The rate a new run is set up at ----------------------------------------------------------

// A device whose clock runs at `trueRate` while the engine was set up at the nominal rate it
// claims; each host time is off by up to `jitterUs` (a cycle's scheduling), seeded, so that a rate
// measured from one interval is wrong by up to 2 × jitter / period.
struct SetUpCase {
    std::string name;
    double nominal;
    double trueRate;
    double jitterUs;
    double rateTolerance;  // relative, of the rate the engine ends up at
};

void PrintTo(const SetUpCase& c, std::ostream* os) { *os << c.name; }

class RateSetUpTest : public ::testing::TestWithParam<SetUpCase> {};

// The main thread sets the engine up again whenever the watch says the frames' format is known
// (as its stall watch does, here after every callback). The engine ends up at the device's true
// rate, set up again once: never at a rate one interval's stamps made up, and never again and
// again because the run at such a rate is found off once more.
TEST_P(RateSetUpTest, IsSetUpOnceAtTheRateTheClockRuns)
{
    const SetUpCase& c = GetParam();
    StartEngine(c.nominal);
    std::uint64_t seed = 12345;
    const auto jitter = [&seed, &c] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(seed >> 11) / 9007199254740992.0 * 2.0 - 1.0) * c.jitterUs * 1e-6;
    };
    int setUps = 0;
    std::size_t lastSetUp = 0;
    constexpr std::size_t kCallbacks = 1000;
    for (std::size_t i = 0; i < kCallbacks; ++i) {
        BufferList list;
        list.AddSilence(1, kFrames);
        AudioTimeStamp time{};
        time.mSampleTime = static_cast<Float64>(i * kFrames);
        time.mHostTime = static_cast<UInt64>(std::llround((1.0 + static_cast<double>(i * kFrames) / c.trueRate + jitter()) * 1e9));
        time.mFlags = kAudioTimeStampSampleHostTimeValid;
        ASSERT_EQ(0, pt::InIO(0, nullptr, list.Get(), &time, nullptr, nullptr, nullptr));
        if (pt::FormatSettled()) {
            StartEngine(pt::SetUpRate(c.nominal));
            ++setUps;
            lastSetUp = i;
        }
    }
    EXPECT_EQ(1, setUps) << "last set up at callback " << lastSetUp;
    EXPECT_NEAR(c.trueRate, pt::gInRate.load(), c.trueRate * c.rateTolerance);
    // The run at that rate stays: nothing it measures flags it again.
    EXPECT_FALSE(pt::gFormatChanged.load());
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, RateSetUpTest,
    ::testing::Values(
        // A headset's switch: two intervals agree on a common rate, taken at once and exactly.
        SetUpCase{"HeadsetAt24kHz", 48000, 24000, 0, 0},
        SetUpCase{"CommonRateWithJitteryStamps", 48000, 16000, 50, 0},
        // 0.5 to 2 % off every common rate: taken only as measured across a quarter second.
        SetUpCase{"ClockAt47300Hz", 44100, 47300, 50, 0.001},
        SetUpCase{"ClockAt47300HzWithCoarseStamps", 44100, 47300, 150, 0.001},
        SetUpCase{"ClockOnePercentUnder44100Hz", 48000, 44100 * 0.99, 50, 0.001},
        SetUpCase{"ClockOnePointFivePercentOver16kHz", 48000, 16000 * 1.015, 80, 0.001}),
    [](const ::testing::TestParamInfo<SetUpCase>& param) { return param.param.name; });

TEST(FormatWatch, MeasuredRatesTakeTheCommonRateNearThem)
{
    const std::vector<std::pair<double, double>> cases = {
        {24000.0, 24000.0}, {24010.0, 24000.0}, {44108.8, 44100.0}, {47900.0, 48000.0},
        {15950.0, 16000.0}, {30000.0, 30000.0}, {47500.0, 47500.0}, {192500.0, 192000.0},
    };
    for (const auto& [measured, common] : cases) {
        EXPECT_EQ(common, pt::CommonRate(measured)) << measured;
    }
}

}  // namespace
