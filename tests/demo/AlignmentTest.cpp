#include "TestSignals.hpp"

#include "analysis/Alignment.hpp"
#include "analysis/Resampler.hpp"
#include "analysis/Timing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>

namespace korvalen::demo {
namespace {

using test::AddNoise;
using test::BandLimitedNoise;

constexpr double kClean = std::numeric_limits<double>::infinity();

struct Case {
    std::string name;
    double sourceRate;
    double recordingRate;
    double delay;   // in recording samples
    double gain;
    double snrDb;   // of the recording against the delayed, scaled source
    double clockPpm; // how much faster the source's clock runs than its nominal rate
    bool bursty;
};

// The recording a chain with this delay, gain, noise and clock would deliver.
std::vector<float> Record(const std::vector<float>& source, const Case& c, std::size_t count)
{
    const double step = c.sourceRate * (1 + c.clockPpm * 1e-6) / c.recordingRate;
    auto y = ResampleAt(source, -c.delay * step, step, count);
    for (auto& v : y) {
        v = static_cast<float>(v * c.gain);
    }
    if (std::isfinite(c.snrDb)) {
        AddNoise(y, c.snrDb, 99, static_cast<std::size_t>(c.delay) + 1, count);
    }
    return y;
}

class AlignmentCases : public ::testing::TestWithParam<Case> {};

TEST_P(AlignmentCases, FindsTheKnownDelayGainAndNoise)
{
    const Case c = GetParam();
    const auto source = BandLimitedNoise(c.sourceRate, 2.2, 7, c.bursty);
    const auto count = static_cast<std::size_t>(2.0 * c.recordingRate);
    const auto y = Record(source, c, count);

    // What the report does: the source at the recording's rate, as the recorder's clock sees it
    // (the report measures that ratio from the cycle times), then correlate.
    const double step = c.sourceRate * (1 + c.clockPpm * 1e-6) / c.recordingRate;
    const auto x = ResampleAt(source, 0, step, static_cast<std::size_t>(static_cast<double>(source.size()) / step));
    WindowOptions wo;
    wo.length = static_cast<std::size_t>(0.1 * c.recordingRate);
    wo.minLag = -100;
    wo.maxLag = static_cast<long>(0.2 * c.recordingRate);
    const double coarse = FindDelay(x, y, wo.minLag, wo.maxLag);
    EXPECT_NEAR(coarse, c.delay, 0.5);
    const auto s = Summarize(AnalyzeWindows(x, y, coarse, wo));
    ASSERT_GT(s.windows, 10u);
    EXPECT_EQ(s.locked, s.windows);
    EXPECT_EQ(s.firstLocked, 0u);
    EXPECT_NEAR(s.medianGain, c.gain, 0.01 * c.gain);
    EXPECT_NEAR(s.medianDelay, c.delay, 0.05);
    EXPECT_NEAR(s.firstDelay, c.delay, 0.05);
    EXPECT_NEAR(s.lastDelay, c.delay, 0.05);
    EXPECT_NEAR(s.delayP05, c.delay, 0.05);
    EXPECT_NEAR(s.delayP95, c.delay, 0.05);
    EXPECT_NEAR(s.delaySlope * 1e6, 0.0, 1.0);
    if (std::isfinite(c.snrDb)) {
        EXPECT_NEAR(s.pooledSnrDb, c.snrDb, 0.5);
        EXPECT_NEAR(s.medianSnrDb, c.snrDb, 1.0);
    } else {
        // The analysis's own floor must lie far below anything it reports about the chain.
        EXPECT_GT(s.medianSnrDb, 60.0);
    }

    if (c.clockPpm != 0) {
        // Taken at the nominal rate instead, a fast clock shows as a delay that shrinks by the
        // clock's ppm per sample: what the report would see without the measured ratio.
        const auto nominal = Resample(source, c.sourceRate, c.recordingRate);
        const auto n = Summarize(AnalyzeWindows(nominal, y, FindDelay(nominal, y, wo.minLag, wo.maxLag), wo));
        EXPECT_NEAR(n.delaySlope * 1e6, -c.clockPpm, 3.0);
        EXPECT_NEAR(n.firstDelay, c.delay - c.clockPpm * 1e-6 * 0.25 * c.recordingRate, 1.0);
    }
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    KnownSignals, AlignmentCases,
    ::testing::Values(
        Case{"SameRateWholeDelay", 48000, 48000, 480, 0.7, 30, 0, false},
        Case{"SameRateFractionalDelay", 48000, 48000, 100.37, 1.0, 40, 0, false},
        Case{"SameRateClean", 48000, 48000, 2000, 1.0, kClean, 0, false},
        Case{"RateConversionDelay", 44100, 48000, 1234, 1.0, 25, 0, false},
        Case{"RateConversionFractionalDelayLowGain", 44100, 48000, 3000.6, 0.25, 20, 0, false},
        Case{"RateConversionClean", 44100, 48000, 2400.25, 1.0, kClean, 0, false},
        Case{"RateConversionBurstsClean", 44100, 48000, 700, 1.0, kClean, 0, true},
        Case{"ClockFastBy200ppm", 44100, 48000, 2000, 1.0, kClean, 200, false},
        Case{"ClockFastBy200ppmNoisy", 44100, 48000, 2000, 1.0, 30, 200, false}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST(Alignment, SilenceGivesNoWindowsAndNoDelay)
{
    const std::vector<float> silent(48000, 0.0f);
    const auto noise = BandLimitedNoise(48000, 1.0, 3);
    EXPECT_LT(FindDelay(silent, noise, 0, 1000), 0.0);
    EXPECT_LT(FindDelay(noise, silent, 0, 1000), 0.0);
    EXPECT_TRUE(AnalyzeWindows(silent, noise, 0, WindowOptions{}).empty());
}

TEST(Alignment, UnrelatedRecordingHasNoCorrelationAndNoSnr)
{
    const auto x = BandLimitedNoise(48000, 2.0, 1);
    const auto y = BandLimitedNoise(48000, 2.0, 2);
    WindowOptions wo;
    wo.minLag = 0;
    wo.maxLag = 4800;
    const auto windows = AnalyzeWindows(x, y, FindDelay(x, y, 0, 4800), wo);
    ASSERT_FALSE(windows.empty());
    for (const auto& w : windows) {
        EXPECT_LT(w.fit.correlation, 0.2);
    }
    // Nothing locks, so there is no delay and no SNR to report rather than made-up ones.
    const auto s = Summarize(windows);
    EXPECT_EQ(s.windows, 0u);
    EXPECT_EQ(s.locked, 0u);
}

TEST(Alignment, WindowsBeforeTheRecordingCarriesTheReferenceAreLeftOut)
{
    // The recorder starts first; the pass-through brings the sound 0.55 s later.
    const auto x = BandLimitedNoise(48000, 3.0, 8);
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t j = 26400; j < y.size(); ++j) {
        y[j] = 0.5f * x[j - 960];
    }
    WindowOptions wo;
    wo.minLag = 0;
    wo.maxLag = 4800;
    const auto windows = AnalyzeWindows(x, y, FindDelay(x, y, 0, 4800), wo);
    const auto s = Summarize(windows);
    EXPECT_EQ(s.firstLocked, 5u); // window 5 (0.5 to 0.6 s) is the first that carries the sound
    EXPECT_EQ(s.locked, s.windows);
    EXPECT_NEAR(s.medianDelay, 960, 0.01);
    EXPECT_NEAR(s.firstDelay, 960, 0.01);
    EXPECT_NEAR(s.medianGain, 0.5, 0.001);
}

TEST(Alignment, DropoutAfterTheStartCountsAgainstTheSnrButNotTheDelay)
{
    const auto x = BandLimitedNoise(48000, 3.0, 9);
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t j = 480; j < y.size(); ++j) {
        const bool dropout = j >= 96000 && j < 100800; // one window of silence: an underrun
        y[j] = dropout ? 0.0f : x[j - 480];
    }
    WindowOptions wo;
    wo.minLag = 0;
    wo.maxLag = 4800;
    const auto s = Summarize(AnalyzeWindows(x, y, FindDelay(x, y, 0, 4800), wo));
    EXPECT_EQ(s.locked + 1, s.windows);
    EXPECT_NEAR(s.medianDelay, 480, 0.01);
    // One window in 30 lost: its energy, counted as noise, bounds the pooled SNR at 10 log10(30).
    EXPECT_NEAR(s.pooledSnrDb, 10 * std::log10(30.0), 0.3);
    EXPECT_GT(s.medianSnrDb, 60.0);
}

TEST(Alignment, DelayJumpIsFollowedAfterRelock)
{
    // A cut in the pass-through drops samples: the delay falls by the cut at once.
    const auto source = BandLimitedNoise(48000, 3.0, 5);
    std::vector<float> y(static_cast<std::size_t>(2.8 * 48000), 0.0f);
    for (std::size_t j = 0; j < y.size(); ++j) {
        const long d = j < 48000 ? 3000 : 1000;
        const long n = static_cast<long>(j) - d;
        y[j] = n >= 0 ? source[static_cast<std::size_t>(n)] : 0.0f;
    }
    WindowOptions wo;
    wo.minLag = 0;
    wo.maxLag = 9600;
    const auto windows = AnalyzeWindows(source, y, FindDelay(source, y, 0, 9600), wo);
    ASSERT_EQ(windows.size(), 28u);
    const auto s = Summarize(windows);
    EXPECT_NEAR(s.delayP05, 1000, 0.01); // 18 of 28 windows after the cut
    EXPECT_NEAR(s.delayP95, 3000, 0.01);
    EXPECT_NEAR(windows.front().fit.delay, 3000, 0.01);
    EXPECT_NEAR(windows.back().fit.delay, 1000, 0.01);
    for (const auto& w : windows) {
        EXPECT_GT(w.fit.correlation, 0.99) << "window at " << w.start;
    }
}

TEST(Resample, SineComesOutAtTheNewRateWithTinyError)
{
    const double f = 1000;
    std::vector<float> in(44100);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / 44100));
    }
    const auto out = Resample(in, 44100, 48000);
    ASSERT_EQ(out.size(), 48000u);
    double err = 0, sig = 0;
    for (std::size_t i = 1000; i < 47000; ++i) { // away from the edges, where the signal starts and stops
        const double want = 0.5 * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / 48000);
        err += (out[i] - want) * (out[i] - want);
        sig += want * want;
    }
    EXPECT_GT(10 * std::log10(sig / err), 80.0);
}

TEST(FirstSound, IsTheFirstSampleAtTheThreshold)
{
    std::vector<float> y(10000, 0.0001f);
    y[6000] = -0.004f;
    y[7000] = 0.5f;
    EXPECT_EQ(FirstSound(y, 0.00316f), 6000);
    EXPECT_EQ(FirstSound(y, 0.1f), 7000);
    EXPECT_EQ(FirstSound(y, 0.9f), -1);
}

TEST(TimeBase, MeasuresAFastClockThroughJitteredArrivals)
{
    // A device whose clock runs 200 ppm fast delivers 512-frame cycles; each arrives late by a
    // random 0 to 2 ms (scheduling). The fit must still see the clock to a few ppm.
    const double rate = 44100 * (1 + 200e-6);
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> late(0, 2e6);
    std::vector<Cycle> cycles;
    const double t0 = 5e12;
    for (int k = 0; k < 1700; ++k) {
        cycles.push_back({t0 + (k + 1) * 512 / rate * 1e9 + late(gen), 512});
    }
    const auto tb = FitTimeBase(cycles);
    ASSERT_TRUE(tb.has_value());
    EXPECT_NEAR((tb->RateHz() / 44100 - 1) * 1e6, 200.0, 5.0);
    // Sample 511 arrived with the first cycle (plus the mean lateness of 1 ms).
    EXPECT_NEAR(tb->TimeNs(511), t0 + 512 / rate * 1e9 + 1e6, 0.2e6);
    EXPECT_NEAR(tb->IndexAt(tb->TimeNs(1234.5)), 1234.5, 1e-6);
}

TEST(TimeBase, ArrivalOfASampleIsItsCyclesArrival)
{
    const std::vector<Cycle> cycles{{100, 512}, {200, 0}, {300, 256}};
    EXPECT_EQ(ArrivalOf(cycles, 0), 100);
    EXPECT_EQ(ArrivalOf(cycles, 511), 100);
    EXPECT_EQ(ArrivalOf(cycles, 512), 300);
    EXPECT_EQ(ArrivalOf(cycles, 767), 300);
    EXPECT_FALSE(ArrivalOf(cycles, 768).has_value());
}

TEST(TimeBase, NeedsTwoCycles)
{
    EXPECT_FALSE(FitTimeBase({}).has_value());
    EXPECT_FALSE(FitTimeBase({{1e9, 512}}).has_value());
    EXPECT_FALSE(FitTimeBase({{1e9, 0}, {2e9, 0}}).has_value());
}

} // namespace
} // namespace korvalen::demo
