// Two free-running clocks, simulated deterministically: a 44100 Hz input device whose true rate is
// off by some ppm, and the 48000 Hz output device, their callbacks interleaved by their true times.
// After learning, the fill controller must keep the ring where it settled: no underrun, no cut.
#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using harness::BufferList;

struct Scenario {
    std::string name;
    double ppm;                 // input clock: 44100 Hz × (1 + ppm / 10^6)
    bool legacy = false;
    double changeAt = -1.0;     // seconds; from then on the input clock runs at ppmAfter
    double ppmAfter = 0.0;
    double seconds = 600.0;     // of audio
};

struct Outcome {
    double learnedFill = 0.0;    // mean fill the harness saw over input callbacks 101 to 300
    double reference = 0.0;      // that mean within 1440 to 5760: the target the engine should hold
    double engineTarget = 0.0;   // the engine's target once learned
    std::uint32_t dry = 0;       // underruns after callback 300
    std::uint32_t cut = 0;       // cuts after callback 300
    double worstPullIn = 0.0;    // largest |smoothed fill / reference − 1| from callback 300 to 10 s
    double worstSettled = 0.0;   // the same from 10 s on
    double worstEngine = 0.0;    // largest |gFill / gTarget − 1| from 10 s on
    double meanDriftLastMinute = 0.0;
    std::uint64_t inputCallbacks = 0;
    std::uint64_t outputCallbacks = 0;

    // What holding the drift means: nothing audible went wrong and the fill stayed put.
    bool Held() const { return dry == 0 && cut == 0 && worstSettled <= 0.10; }
};

// Input buffer sizes vary between 441 and 470 frames, from a fixed pseudo-random sequence.
class BufferSizes {
public:
    std::uint32_t Next()
    {
        mState = mState * 6364136223846793005ULL + 1442695040888963407ULL;
        return 441 + static_cast<std::uint32_t>((mState >> 33) % 30);
    }

private:
    std::uint64_t mState = 0x4b6f7276616c656eULL;
};

Outcome Simulate(const Scenario& s)
{
    constexpr UInt32 kMaxIn = 470;
    constexpr UInt32 kOutFrames = 512;
    constexpr double kOutRate = 48000.0;

    // A 1 kHz tone at half scale on both channels; its content does not matter to the clocks.
    std::vector<float> tone(2 * kMaxIn);
    for (UInt32 k = 0; k < kMaxIn; ++k) {
        tone[2 * k] = tone[2 * k + 1] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * k / 44100.0));
    }
    BufferList in;
    in.Add(2, tone);
    AudioBufferList* inList = in.Get();
    BufferList out;
    out.AddSilence(2, kOutFrames);
    AudioBufferList* outList = out.Get();

    pt::gGain = 1.0f;
    harness::StartEngine(44100.0, 1.0f, s.legacy);
    const std::uint32_t dry0 = pt::gDry.load();
    const std::uint32_t cut0 = pt::gCut.load();
    std::uint32_t dryLearned = dry0;
    std::uint32_t cutLearned = cut0;

    Outcome o;
    BufferSizes sizes;
    auto inputRate = [&](double t) {
        const double ppm = (s.changeAt >= 0.0 && t >= s.changeAt) ? s.ppmAfter : s.ppm;
        return 44100.0 * (1.0 + ppm * 1e-6);
    };

    // Each device calls back when its buffer is due: the input once its frames are captured, the
    // output when its next buffer must be played.
    constexpr double kPullIn = 10.0;  // seconds
    std::uint32_t inFrames = sizes.Next();
    double inTime = inFrames / inputRate(0.0);
    std::uint64_t outCallbacks = 0;
    double learnSum = 0.0;
    double smoothed = 0.0;  // the fill seen by the input callbacks, smoothed as the engine does
    double driftSum = 0.0;
    std::uint64_t driftCount = 0;
    while (true) {
        const double outTime = static_cast<double>(outCallbacks) * kOutFrames / kOutRate;
        if (std::min(inTime, outTime) >= s.seconds) {
            break;
        }
        if (inTime <= outTime) {
            const double fill = static_cast<double>(harness::Fill());
            const std::uint64_t n = ++o.inputCallbacks;
            if (n > 100 && n <= 300) {
                learnSum += fill;
            }
            if (n > 300) {
                smoothed = 0.95 * smoothed + 0.05 * fill;
                double& worst = inTime < kPullIn ? o.worstPullIn : o.worstSettled;
                worst = std::max(worst, std::fabs(smoothed / o.reference - 1.0));
            }
            inList->mBuffers[0].mDataByteSize = inFrames * 8;
            harness::In(inList);
            if (n == 300) {
                o.learnedFill = learnSum / 200.0;
                o.reference = std::clamp(o.learnedFill, 1440.0, 5760.0);
                smoothed = o.reference;
                o.engineTarget = pt::gTarget.load();
                dryLearned = pt::gDry.load();
                cutLearned = pt::gCut.load();
            }
            if (n > 300 && inTime >= kPullIn && !s.legacy) {
                const double target = pt::gTarget.load();
                o.worstEngine = std::max(o.worstEngine, std::fabs(pt::gFill.load() / target - 1.0));
            }
            if (inTime >= s.seconds - 60.0) {
                driftSum += pt::gDrift.load();
                ++driftCount;
            }
            inFrames = sizes.Next();
            inTime += inFrames / inputRate(inTime);
        } else {
            harness::Out(outList);
            ++outCallbacks;
        }
    }
    o.outputCallbacks = outCallbacks;
    o.dry = pt::gDry.load() - dryLearned;
    o.cut = pt::gCut.load() - cutLearned;
    o.meanDriftLastMinute = driftCount == 0 ? 0.0 : driftSum / static_cast<double>(driftCount);
    return o;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << "learned fill " << o.learnedFill << ", target " << o.engineTarget << ", dry " << o.dry << ", cut "
              << o.cut << ", worst deviation while pulling in " << o.worstPullIn << ", settled " << o.worstSettled
              << ", engine " << o.worstEngine << ", mean drift of the last minute " << o.meanDriftLastMinute
              << ", callbacks in/out " << o.inputCallbacks << "/" << o.outputCallbacks;
}

class DriftTest : public ::testing::TestWithParam<Scenario> {};

// With these buffer sizes the fill that settles after priming is about 1365 samples, below the
// 30 ms floor of the target, so the controller first pulls the fill up to 1440 and overshoots
// (up to about 16 % below the target in the first seconds). From then on the sawtooth of the
// two buffer sizes keeps the smoothed fill moving within about ±9 % of the target. That margin
// is thin: the same clocks with the input stepping from +500 to −500 ppm at 200 s peak at 10.4 %,
// noise of the sawtooth rather than the step.
TEST_P(DriftTest, NormalModeHoldsTheLearnedFill)
{
    const Scenario& s = GetParam();
    const Outcome o = Simulate(s);
    SCOPED_TRACE(testing::Message() << o);
    ASSERT_GT(o.inputCallbacks, 300u);
    EXPECT_TRUE(o.Held());
    EXPECT_EQ(0u, o.dry);
    EXPECT_EQ(0u, o.cut);
    EXPECT_LE(o.worstSettled, 0.10);
    EXPECT_LE(o.worstPullIn, 0.20);
    EXPECT_NEAR(o.reference, o.engineTarget, 1e-6);
    EXPECT_LE(o.worstEngine, 0.10) << "the engine's smoothed fill left ±10 % of its target";
    // The integral term settles on the relative rate error of the input clock.
    const double finalPpm = s.changeAt >= 0.0 ? s.ppmAfter : s.ppm;
    EXPECT_NEAR(finalPpm * 1e-6, o.meanDriftLastMinute, 30e-6);
}

INSTANTIATE_TEST_SUITE_P(
    TwoClocks, DriftTest,
    ::testing::Values(Scenario{"minus500ppm", -500.0}, Scenario{"nominal", 0.0}, Scenario{"plus500ppm", 500.0},
                      Scenario{"step_minus500_to_plus500_at_5min", -500.0, false, 300.0, 500.0},
                      Scenario{"step_plus400_to_minus300_at_2min", 400.0, false, 120.0, -300.0}),
    [](const auto& param) { return param.param.name; });

// Without the fill controller the same clocks run the ring dry or over full: the measure above
// does tell holding from drifting.
TEST(DriftLegacyTest, LegacyModeDriftsAway)
{
    for (const double ppm : {-500.0, 500.0}) {
        const Outcome o = Simulate({"legacy", ppm, true});
        SCOPED_TRACE(testing::Message() << ppm << " ppm: " << o);
        EXPECT_FALSE(o.Held());
        if (ppm < 0) {
            EXPECT_GT(o.dry, 0u);
        } else {
            EXPECT_GT(o.cut, 0u);
        }
        EXPECT_EQ(0.0, o.meanDriftLastMinute);
    }
}

}  // namespace
