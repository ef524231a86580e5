// The pass-through engine, callback by callback: conversion, mix, gain, fill controller, output.
#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using harness::BufferList;
using harness::Fill;
using harness::In;
using harness::Out;
using harness::RingAt;
using harness::StartEngine;

// Appends n ring samples through the input procedure: a 48000 Hz mono input while the controller
// is still learning turns each input frame into one ring sample. The values are those of frames
// 0..n-1 of `value`, delayed by one frame.
template <typename Value>
void Produce(std::uint32_t n, Value value)
{
    std::vector<float> samples(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        samples[i] = value(i);
    }
    BufferList in;
    in.Add(1, samples);
    In(in.Get());
}

void Produce(std::uint32_t n)
{
    Produce(n, [](std::uint32_t i) { return static_cast<float>(i % 1000) / 2000.0f; });
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pt::gGain = 2.0f;
        StartEngine(48000.0);
    }
};

// ---- Rate conversion -------------------------------------------------------------------------

struct ConversionCase {
    double rate;
    std::vector<std::uint32_t> callbackFrames;  // sizes of the input callbacks, cycled
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// A ramp y(j) = j / 8192 through linear interpolation with a one-frame delay: ring sample n sits
// at input position n × rate / 48000 counted from the frame before the first, so from the second
// input frame on its value is (n × rate / 48000 − 1) / 8192. The number of ring samples for F
// input frames is the number of n with n × rate / 48000 < F.
TEST_P(ConversionTest, RampFollowsTheInputAtTheEngineRate)
{
    const ConversionCase& c = GetParam();
    // Leave a non-zero previous value behind and bring the write position close to a slot wrap.
    StartEngine(48000.0);
    Produce(1, [](std::uint32_t) { return 0.7f; });
    Produce(static_cast<std::uint32_t>((2 * pt::kRingLength - 100 - pt::gW.load() % pt::kRingLength) %
                                       pt::kRingLength));

    StartEngine(c.rate);
    const std::uint64_t start = pt::gW.load();
    ASSERT_EQ(start, pt::gR.load());

    const std::uint32_t totalFrames = 4410;
    std::uint32_t frame = 0;
    for (std::size_t i = 0; frame < totalFrames; ++i) {
        const std::uint32_t n = std::min(c.callbackFrames[i % c.callbackFrames.size()], totalFrames - frame);
        std::vector<float> ramp(n);
        for (std::uint32_t k = 0; k < n; ++k) {
            ramp[k] = static_cast<float>(frame + k) / 8192.0f;
        }
        BufferList in;
        in.Add(1, ramp);
        In(in.Get());
        frame += n;
    }
    ASSERT_LT(pt::gBlocks, 300) << "the controller must still be learning (nominal ratio)";

    const double step = c.rate / 48000.0;
    const auto expectedCount = static_cast<std::uint64_t>(std::ceil(totalFrames / step));
    const std::uint64_t count = pt::gW.load() - start;
    EXPECT_NEAR(static_cast<double>(count), static_cast<double>(expectedCount), 1.0);

    EXPECT_EQ(0.0f, RingAt(start)) << "the first sample after a reset is the reset previous value";
    for (std::uint64_t n = 0; n < count; ++n) {
        const double position = static_cast<double>(n) * step;
        if (position < 1.0) {
            continue;  // between the reset value 0 and the first frame
        }
        ASSERT_NEAR((position - 1.0) / 8192.0, RingAt(start + n), 2e-6) << "ring sample " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ConversionTest,
                         ::testing::Values(ConversionCase{48000.0, {512}}, ConversionCase{48000.0, {1, 7, 300}},
                                           ConversionCase{24000.0, {256, 3}}, ConversionCase{96000.0, {512, 5}},
                                           ConversionCase{44100.0, {441, 1, 13, 470}}),
                         [](const auto& param) {
                             return std::to_string(static_cast<int>(param.param.rate)) + "Hz_" +
                                    std::to_string(param.index);
                         });

TEST_F(EngineTest, FortyFourPointOneKilohertzMakes160SamplesPer147Frames)
{
    StartEngine(44100.0);
    const std::uint64_t start = pt::gW.load();
    BufferList in;
    in.AddSilence(2, 147);
    for (int i = 0; i < 200; ++i) {
        In(in.Get());
    }
    // 200 × 147 frames end exactly where a ring sample falls due; rounding decides on that one.
    EXPECT_NEAR(160.0 * 200.0, static_cast<double>(pt::gW.load() - start), 1.0);
}

TEST_F(EngineTest, EqualRatesGiveThePreviousFrameAndHalfRateTheMidpoint)
{
    BufferList in;
    in.Add(1, {0.25f, 0.5f, -0.5f});
    In(in.Get());
    EXPECT_EQ(3u, Fill());
    EXPECT_EQ(0.0f, RingAt(pt::gR + 0));
    EXPECT_EQ(0.25f, RingAt(pt::gR + 1));
    EXPECT_EQ(0.5f, RingAt(pt::gR + 2));

    StartEngine(24000.0);
    In(in.Get());
    ASSERT_EQ(6u, Fill());
    const std::vector<float> expected{0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.0f};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i], RingAt(pt::gR + i)) << i;
    }
}

// Nothing reads the ring here, so in normal mode the controller, once it holds, sees an ever
// fuller ring and lengthens the step; legacy mode keeps the nominal ratio throughout.
TEST_F(EngineTest, LegacyModeKeepsTheNominalRatioPastTheLearningWindow)
{
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "legacy" : "normal");
        StartEngine(24000.0, 1.0f, legacy);
        BufferList in;
        in.Add(1, std::vector<float>(64, 0.01f));
        const std::uint64_t start = pt::gW.load();
        for (int i = 0; i < 400; ++i) {
            In(in.Get());
        }
        const std::uint64_t produced = pt::gW.load() - start;
        if (legacy) {
            EXPECT_EQ(2u * 64u * 400u, produced);
        } else {
            // Callbacks 1 to 300 at the nominal ratio, the rest at the +0.5 % limit.
            EXPECT_NEAR(2.0 * 64.0 * 300.0 + 2.0 * 64.0 * 100.0 / 1.005, static_cast<double>(produced), 2.0);
        }
    }
}

// ---- Mono mix --------------------------------------------------------------------------------

struct MixCase {
    const char* name;
    BufferList list;
    std::vector<float> mono;  // expected mono value of each frame
};

std::vector<MixCase> MixCases()
{
    std::vector<MixCase> cases;
    cases.push_back({"stereo", BufferList().Add(2, {0.5f, -0.5f, 0.25f, 0.75f}), {0.0f, 0.5f}});
    cases.push_back({"one buffer per channel", BufferList().Add(1, {0.5f, 0.25f}).Add(1, {-0.5f, 0.75f}),
                     {0.0f, 0.5f}});
    cases.push_back({"second buffer holds fewer frames",
                     BufferList().Add(2, {0.2f, 0.4f, 0.6f, 0.6f}).Add(1, {0.9f}), {0.5f, 0.6f}});
    cases.push_back({"first buffer has no data, its size counts",
                     BufferList().AddRaw(1, 8, false).Add(1, {0.3f, -0.3f}), {0.3f, -0.3f}});
    cases.push_back({"no buffer contributes", BufferList().AddRaw(2, 16, false), {0.0f, 0.0f}});
    cases.push_back({"zero channels count as one", BufferList().Add(0, {0.1f, 0.2f}), {0.1f, 0.2f}});
    cases.push_back({"first buffer shorter than a frame", BufferList().Add(2, {0.5f}).Add(1, {0.9f, 0.9f}), {}});
    cases.push_back({"partial trailing frame ignored", BufferList().Add(2, {0.5f, 0.7f, 0.9f}), {0.6f}});
    // 4 bytes × 2^30 channels does not fit in 32 bits: still no frame, and no division by zero.
    cases.push_back({"channel count beyond any byte size", BufferList().AddRaw(0x40000000u, 16, true), {}});
    return cases;
}

TEST_F(EngineTest, MonoMixOfAllChannelsAndBuffers)
{
    for (MixCase& c : MixCases()) {
        SCOPED_TRACE(c.name);
        StartEngine(48000.0);
        const std::uint64_t start = pt::gW.load();
        In(c.list.Get());
        if (c.mono.empty()) {
            EXPECT_EQ(0u, pt::gW.load() - start);
            continue;
        }
        // One more frame, from the same device, so that the last mixed value leaves the
        // one-frame delay.
        BufferList flush = c.list.SilentLike(1);
        In(flush.Get());
        ASSERT_EQ(c.mono.size() + 1, pt::gW.load() - start);
        EXPECT_EQ(0.0f, RingAt(start));
        for (std::size_t k = 0; k < c.mono.size(); ++k) {
            EXPECT_FLOAT_EQ(c.mono[k], RingAt(start + 1 + k)) << "frame " << k;
        }
    }
}

// ---- Gain and clipping -----------------------------------------------------------------------

struct GainCase {
    bool legacy;
    float gain;  // fixed gain in normal mode, gain in force in legacy mode
    float mono;
    float expected;
};

TEST_F(EngineTest, GainAndClipping)
{
    const std::vector<GainCase> cases{
        {false, 1.0f, 1.5f, 1.0f},
        {false, 1.0f, -3.0f, -1.0f},
        {false, 1.0f, 0.3f, 0.3f},  // no shaping at all below full scale
        {false, 1.0f, -1.0f, -1.0f},
        {false, 2.0f, 0.25f, 0.46211716f},
        {false, 2.0f, -0.25f, -0.46211716f},
        {false, 2.0f, 3.0f, std::tanh(6.0f)},
        {false, 0.5f, 0.8f, std::tanh(0.4f)},
        {false, 4.0f, 0.1f, std::tanh(0.4f)},
        // Legacy mode soft-clips at every gain. A level of 0.5 wants a gain below 1, clamped to
        // 1, so a gain of 1 stays 1.
        {true, 1.0f, 0.5f, std::tanh(0.5f)},
    };
    for (const GainCase& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.legacy ? "legacy" : "normal") << " gain " << c.gain << " mono "
                                        << c.mono);
        pt::gGain = c.gain;
        StartEngine(48000.0, c.legacy ? 1.0f : c.gain, c.legacy);
        BufferList in;
        in.Add(1, {c.mono, c.mono});
        In(in.Get());
        EXPECT_FLOAT_EQ(c.gain, pt::gGain.load());
        EXPECT_FLOAT_EQ(c.expected, RingAt(pt::gR + 1));
        EXPECT_LE(std::fabs(RingAt(pt::gR + 1)), 1.0f);
    }
}

TEST_F(EngineTest, NormalModeAlwaysPutsTheFixedGainInForce)
{
    pt::gGain = 5.5f;  // what legacy mode had left behind
    StartEngine(48000.0, 3.0f);
    BufferList in;
    in.AddRaw(1, 0, true);  // no frames at all
    In(in.Get());
    EXPECT_EQ(3.0f, pt::gGain.load());
}

struct LegacyGainCase {
    const char* name;
    BufferList list;
    float before;
    float after;
};

TEST_F(EngineTest, LegacyAutomaticGain)
{
    const float justAboveGate = std::nextafter(0.004f, 1.0f);
    std::vector<LegacyGainCase> cases;
    cases.push_back({"RMS 0.01 wants 6", BufferList().Add(1, std::vector<float>(512, 0.01f)), 2.0f, 2.4f});
    cases.push_back({"RMS 0.01 of alternating signs",
                     BufferList().Add(2, {0.01f, -0.01f, -0.01f, 0.01f}), 2.0f, 2.4f});
    cases.push_back({"RMS exactly 0.004", BufferList().Add(1, std::vector<float>(32, 0.004f)), 2.0f, 2.0f});
    cases.push_back({"RMS just above 0.004", BufferList().Add(1, std::vector<float>(32, justAboveGate)), 2.0f,
                     2.4f});
    cases.push_back({"silence", BufferList().AddSilence(2, 512), 2.0f, 2.0f});
    cases.push_back({"RMS 0.025 wants 4", BufferList().Add(1, std::vector<float>(64, 0.025f)), 2.0f, 2.2f});
    cases.push_back({"RMS 0.2 wants 1 at least", BufferList().Add(1, std::vector<float>(64, 0.2f)), 2.0f, 1.9f});
    cases.push_back({"level over all buffers and channels",
                     BufferList().Add(1, {0.04f, 0.04f}).Add(2, {0.0f, 0.0f, 0.0f, 0.0f}).AddRaw(1, 8, false),
                     // RMS 0.04 / sqrt(3) = 0.0231 wants 4.33
                     2.0f, static_cast<float>(0.9 * 2.0 + 0.1 * (0.1 / (0.04 / std::sqrt(3.0))))});
    cases.push_back({"first buffer shorter than a frame still counts", BufferList().Add(2, {0.01f}), 2.0f, 2.4f});
    cases.push_back({"no list gives no change", BufferList(), 2.0f, 2.0f});
    for (LegacyGainCase& c : cases) {
        SCOPED_TRACE(c.name);
        pt::gGain = c.before;
        StartEngine(48000.0, 1.0f, true);
        In(c.list.Get());
        EXPECT_FLOAT_EQ(c.after, pt::gGain.load());
        // Legacy mode runs no fill control at all.
        EXPECT_EQ(0, pt::gBlocks);
        EXPECT_EQ(2880.0, pt::gFill.load());
        EXPECT_EQ(2880.0, pt::gTarget.load());
        EXPECT_EQ(0.0, pt::gDrift.load());
    }
}

TEST_F(EngineTest, LegacyGainSettlesWhereTheLevelReachesTheReference)
{
    pt::gGain = 1.0f;
    StartEngine(48000.0, 1.0f, true);
    BufferList in;
    in.Add(1, std::vector<float>(256, 0.05f));
    for (int i = 0; i < 200; ++i) {
        In(in.Get());
    }
    EXPECT_NEAR(2.0, pt::gGain.load(), 1e-4);
}

// ---- Fill controller -------------------------------------------------------------------------

// Input callbacks that carry no frame: they run the controller against the fill that the test
// stages by placing the read position, and add nothing to the ring.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartEngine(48000.0);
        Produce(20000);  // room below the write position to stage fills
        StartEngine(48000.0);
        mEmpty.AddRaw(1, 0, true);
    }
    void Callback(double fill)
    {
        pt::gR.store(pt::gW.load() - static_cast<std::uint64_t>(fill));
        In(mEmpty.Get());
    }
    BufferList mEmpty;
};

struct LearnCase {
    const char* name;
    double startupFill;  // callbacks 1 to 100
    double low, high;    // window fills alternate between these
    double target;
};

TEST_F(ControllerTest, LearnsTheMeanFillOfCallbacks101To300Clamped)
{
    const std::vector<LearnCase> cases{
        {"mean 2000", 500.0, 1500.0, 2500.0, 2000.0},
        {"start-up has no influence", 11000.0, 1500.0, 2500.0, 2000.0},
        {"mean 1000 clamps to 1440", 3000.0, 900.0, 1100.0, 1440.0},
        {"mean 8000 clamps to 5760", 0.0, 7000.0, 9000.0, 5760.0},
        {"mean 4321", 2880.0, 4321.0, 4321.0, 4321.0},
    };
    for (const LearnCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartEngine(48000.0);
        for (int n = 1; n <= 100; ++n) {
            Callback(c.startupFill);
        }
        for (int n = 101; n < 300; ++n) {
            Callback(n % 2 == 0 ? c.low : c.high);
            ASSERT_EQ(2880.0, pt::gTarget.load()) << "callback " << n;
            ASSERT_EQ(0.0, pt::gDrift.load()) << "no correction while learning";
        }
        Callback(c.low);  // callback 300, the last of the window
        EXPECT_DOUBLE_EQ(c.target, pt::gTarget.load());
        EXPECT_DOUBLE_EQ(c.target, pt::gFill.load()) << "the smoothed fill starts at the learned target";
        EXPECT_EQ(0.0, pt::gDrift.load());
        EXPECT_EQ(300, pt::gBlocks);
        Callback(c.target);
        EXPECT_EQ(300, pt::gBlocks) << "stays at 300";
    }
}

TEST_F(ControllerTest, SmoothsTheFillWithWeightOneTwentieth)
{
    Callback(10000.0);
    EXPECT_DOUBLE_EQ(0.95 * 2880.0 + 0.05 * 10000.0, pt::gFill.load());
    Callback(0.0);
    EXPECT_DOUBLE_EQ(0.95 * (0.95 * 2880.0 + 0.05 * 10000.0), pt::gFill.load());
}

// Holding, with the smoothed fill staged where the test wants it (a settled ring).
TEST_F(ControllerTest, HoldingCorrectsWithinHalfAPercent)
{
    for (int n = 1; n <= 300; ++n) {
        Callback(2000.0);
    }
    ASSERT_EQ(2000.0, pt::gTarget.load());
    ASSERT_EQ(0.0, pt::gDrift.load());

    BufferList thousand;
    thousand.Add(1, std::vector<float>(1000, 0.0f));
    // Ring samples made from 1000 input frames at a settled fill.
    auto produced = [&](double fill) {
        pt::gFill.store(fill);
        pt::gR.store(pt::gW.load() - static_cast<std::uint64_t>(fill));
        const std::uint64_t before = pt::gW.load();
        In(thousand.Get());
        return static_cast<double>(pt::gW.load() - before);
    };

    // 10 % fuller than the target (e = 0.1): from an integral term of 0 the proportional term
    // alone reaches the full +0.5 %, so the step is 1.005 times the nominal one at once.
    EXPECT_NEAR(1000.0 / 1.005, produced(2200.0), 1.0);
    EXPECT_NEAR(0.00005, pt::gDrift.load(), 1e-12);
    // The integral term rises by 0.00005 per callback up to its own limit.
    for (int k = 2; k <= 120; ++k) {
        pt::gFill.store(2200.0);
        Callback(2200.0);
        ASSERT_NEAR(std::min(0.00005 * k, 0.005), pt::gDrift.load(), 1e-12) << "holding callback " << k;
    }

    // 10 % emptier with the integral at +0.5 %: proportional and integral nearly cancel.
    EXPECT_NEAR(1000.0, produced(1800.0), 1.0);
    EXPECT_NEAR(0.005 - 0.00005, pt::gDrift.load(), 1e-12);
    for (int k = 1; k <= 300; ++k) {
        pt::gFill.store(1800.0);
        Callback(1800.0);
    }
    EXPECT_NEAR(-0.005, pt::gDrift.load(), 1e-12) << "the integral term is clamped on both sides";
    EXPECT_NEAR(1000.0 / 0.995, produced(1800.0), 1.0);

    // At the target the correction is the integral term alone.
    EXPECT_NEAR(1000.0 / 0.995, produced(2000.0), 1.0);
    EXPECT_NEAR(-0.005, pt::gDrift.load(), 1e-12);
}

TEST_F(ControllerTest, AShortFirstBufferStillCountsTowardLearning)
{
    BufferList shortList;
    shortList.Add(2, {0.5f});  // half a frame
    const std::uint64_t before = pt::gW.load();
    pt::gR.store(before - 1000);
    In(shortList.Get());
    EXPECT_EQ(before, pt::gW.load());
    EXPECT_EQ(1, pt::gBlocks);
    EXPECT_DOUBLE_EQ(0.95 * 2880.0 + 0.05 * 1000.0, pt::gFill.load());
}

// ---- Output ----------------------------------------------------------------------------------

class OutputTest : public EngineTest {
protected:
    // A stereo output buffer marked with a value the procedure never writes.
    static BufferList Output(UInt32 frames)
    {
        BufferList out;
        out.Add(2, std::vector<float>(std::size_t{frames} * 2, 9.0f));
        return out;
    }
    static bool AllSilent(const std::vector<float>& samples)
    {
        for (float s : samples) {
            if (s != 0.0f) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(OutputTest, PrimesAtFortyMilliseconds)
{
    Produce(1919, [](std::uint32_t i) { return static_cast<float>(i + 1) / 4096.0f; });
    const std::uint64_t r = pt::gR.load();
    BufferList out = Output(256);
    Out(out.Get());
    EXPECT_TRUE(AllSilent(out.Samples(0)));
    EXPECT_EQ(r, pt::gR.load());
    EXPECT_FALSE(pt::gPrimed);

    Produce(1, [](std::uint32_t) { return 0.0f; });  // the 1920th sample
    const std::uint32_t dry = pt::gDry.load();
    Out(out.Get());
    EXPECT_TRUE(pt::gPrimed);
    EXPECT_EQ(r + 256, pt::gR.load());
    // From the oldest unread sample: the reset value 0, then the input frames in order.
    const std::vector<float>& s = out.Samples(0);
    for (std::size_t k = 0; k < 256; ++k) {
        const float expected = k == 0 ? 0.0f : static_cast<float>(k) / 4096.0f;
        ASSERT_EQ(expected, s[2 * k]) << k;
        ASSERT_EQ(expected, s[2 * k + 1]) << k;
    }
    EXPECT_EQ(dry, pt::gDry.load());
}

struct CutCase {
    std::uint32_t fill;
    bool cut;
};

TEST_F(OutputTest, CutsAFillAboveTwelveThousandToTheNewest1920)
{
    for (const CutCase c : {CutCase{12000, false}, CutCase{12001, true}, CutCase{30000, true}}) {
        SCOPED_TRACE(testing::Message() << "fill " << c.fill);
        StartEngine(48000.0);
        Produce(c.fill);
        const std::uint64_t w = pt::gW.load();
        const std::uint64_t r = pt::gR.load();
        const std::uint32_t cuts = pt::gCut.load();
        BufferList out = Output(64);
        Out(out.Get());
        const std::uint64_t from = c.cut ? w - 1920 : r;
        EXPECT_EQ(cuts + (c.cut ? 1u : 0u), pt::gCut.load());
        EXPECT_TRUE(pt::gPrimed);
        EXPECT_EQ(from + 64, pt::gR.load());
        for (std::size_t k = 0; k < 64; ++k) {
            ASSERT_EQ(RingAt(from + k), out.Samples(0)[2 * k]) << k;
        }
    }
}

TEST_F(OutputTest, UnderrunInTheMiddleOfABufferCountsOnceAndReprimes)
{
    Produce(1920 + 100);
    BufferList big = Output(1920);
    Out(big.Get());
    ASSERT_TRUE(pt::gPrimed);
    ASSERT_EQ(100u, Fill());

    const std::uint32_t dry = pt::gDry.load();
    const std::uint64_t r = pt::gR.load();
    BufferList out = Output(256);
    Out(out.Get());
    EXPECT_EQ(dry + 1, pt::gDry.load());
    EXPECT_FALSE(pt::gPrimed);
    EXPECT_EQ(pt::gW.load(), pt::gR.load());
    for (std::size_t k = 0; k < 256; ++k) {
        const float expected = k < 100 ? RingAt(r + k) : 0.0f;
        ASSERT_EQ(expected, out.Samples(0)[2 * k]) << k;
        ASSERT_EQ(expected, out.Samples(0)[2 * k + 1]) << k;
    }

    // Silent and consuming nothing until 40 ms are buffered again.
    Produce(1919);
    Out(out.Get());
    EXPECT_TRUE(AllSilent(out.Samples(0)));
    EXPECT_EQ(1919u, Fill());
    EXPECT_EQ(dry + 1, pt::gDry.load()) << "silence while unprimed is no further underrun";
    Produce(1);
    Out(out.Get());
    EXPECT_TRUE(pt::gPrimed);
    EXPECT_EQ(1920u - 256u, Fill());
    EXPECT_EQ(dry + 1, pt::gDry.load());
}

TEST_F(OutputTest, UnderrunSilencesTheLaterBuffersToo)
{
    Produce(1920);
    BufferList out;
    out.Add(1, std::vector<float>(2000, 9.0f)).Add(1, std::vector<float>(16, 9.0f));
    const std::uint32_t dry = pt::gDry.load();
    Out(out.Get());
    EXPECT_EQ(dry + 1, pt::gDry.load());
    EXPECT_EQ(0.0f, out.Samples(0)[1919 + 1]);
    EXPECT_TRUE(AllSilent(out.Samples(1)));
}

TEST_F(OutputTest, EveryBufferCarriesTheSameSamples)
{
    Produce(4000);
    const std::uint64_t r = pt::gR.load();
    BufferList out;
    out.Add(1, std::vector<float>(256, 9.0f))
        .AddRaw(2, 4, true)  // shorter than one frame: left as it was
        .AddRaw(1, 64, false)
        .Add(1, std::vector<float>(128, 9.0f));
    out.Samples(1)[0] = 9.0f;
    Out(out.Get());
    for (std::size_t k = 0; k < 128; ++k) {
        ASSERT_EQ(RingAt(r + k), out.Samples(0)[k]) << k;
        ASSERT_EQ(out.Samples(0)[k], out.Samples(3)[k]) << k;
    }
    EXPECT_EQ(RingAt(r + 255), out.Samples(0)[255]);
    EXPECT_EQ(9.0f, out.Samples(1)[0]);
    EXPECT_EQ(r + 128, pt::gR.load()) << "the read position follows the last buffer";
}

TEST_F(OutputTest, ChannelCountBeyondAnyByteSizeIsLeftAlone)
{
    Produce(2000);
    const std::uint64_t r = pt::gR.load();
    BufferList out;
    out.AddRaw(0x40000000u, 16, true);
    out.Samples(0).assign(4, 9.0f);
    Out(out.Get());
    EXPECT_EQ(std::vector<float>(4, 9.0f), out.Samples(0));
    EXPECT_EQ(r, pt::gR.load());
}

TEST_F(OutputTest, ChannelCountZeroCountsAsOne)
{
    Produce(2000);
    const std::uint64_t r = pt::gR.load();
    BufferList out;
    out.Add(0, std::vector<float>(10, 9.0f));
    Out(out.Get());
    for (std::size_t k = 0; k < 10; ++k) {
        EXPECT_EQ(RingAt(r + k), out.Samples(0)[k]);
    }
    EXPECT_EQ(r + 10, pt::gR.load());
}

// ---- Absent and empty lists; reset -----------------------------------------------------------

struct InputSnapshot {
    std::uint64_t w;
    std::int32_t blocks;
    double fill, target, drift, phase;
    float last, gain;
    bool operator==(const InputSnapshot&) const = default;
};

InputSnapshot TakeInputSnapshot()
{
    return {pt::gW.load(), pt::gBlocks, pt::gFill.load(), pt::gTarget.load(), pt::gDrift.load(), pt::gPhase,
            pt::gLast,     pt::gGain.load()};
}

TEST_F(EngineTest, AbsentOrEmptyInputListChangesNothing)
{
    for (bool legacy : {false, true}) {
        StartEngine(44100.0, 1.0f, legacy);
        Produce(10, [](std::uint32_t) { return 0.3f; });
        const InputSnapshot before = TakeInputSnapshot();
        In(nullptr);
        BufferList none;
        In(none.Get());
        EXPECT_TRUE(before == TakeInputSnapshot()) << (legacy ? "legacy" : "normal");
    }
}

TEST_F(EngineTest, AbsentOutputListChangesNothing)
{
    Produce(13000);
    const std::uint64_t r = pt::gR.load();
    const std::uint32_t cuts = pt::gCut.load();
    Out(nullptr);
    EXPECT_EQ(r, pt::gR.load());
    EXPECT_EQ(cuts, pt::gCut.load());
    EXPECT_FALSE(pt::gPrimed);
}

TEST_F(EngineTest, OutputListWithoutBuffersKeepsACutAndPrimes)
{
    Produce(13000);
    const std::uint32_t cuts = pt::gCut.load();
    BufferList none;
    Out(none.Get());
    EXPECT_EQ(cuts + 1, pt::gCut.load());
    EXPECT_EQ(1920u, Fill());
    EXPECT_TRUE(pt::gPrimed);
}

TEST_F(EngineTest, ResetStartsReadingAtTheWritePositionAndKeepsGainAndCounts)
{
    StartEngine(44100.0, 1.0f, true);
    BufferList loud;
    loud.Add(1, std::vector<float>(441, 0.01f));
    for (int i = 0; i < 30; ++i) {
        In(loud.Get());
    }
    const float gain = pt::gGain.load();
    const std::uint64_t w = pt::gW.load();
    const std::uint32_t dry = pt::gDry.load();
    const std::uint32_t cuts = pt::gCut.load();
    ASSERT_GT(Fill(), 0u);

    pt::Reset(0.0);
    EXPECT_EQ(48000.0, pt::gInRate.load()) << "a rate not above 0 counts as 48000";
    EXPECT_EQ(w, pt::gW.load());
    EXPECT_EQ(w, pt::gR.load());
    EXPECT_EQ(gain, pt::gGain.load());
    EXPECT_EQ(dry, pt::gDry.load());
    EXPECT_EQ(cuts, pt::gCut.load());
    EXPECT_EQ(0.0, pt::gPhase);
    EXPECT_EQ(0.0f, pt::gLast);
    EXPECT_FALSE(pt::gPrimed);

    pt::Reset(-1.0);
    EXPECT_EQ(48000.0, pt::gInRate.load());
    pt::Reset(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(48000.0, pt::gInRate.load());
    pt::Reset(96000.0);
    EXPECT_EQ(96000.0, pt::gInRate.load());
}

}  // namespace

namespace {

// A device can report any double as its nominal rate. Only rates a device can have are taken;
// anything else counts as 48000, so the input procedure neither loops for ever (a rate near 0
// makes a step near 0) nor stalls (an infinite step writes one sample and no more).
struct RateCase {
    const char* name;
    double reported;
    double taken;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class NominalRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(NominalRateTest, OnlyRatesADeviceCanHaveAreTaken)
{
    const RateCase& c = GetParam();
    StartEngine(c.reported);
    EXPECT_EQ(c.taken, pt::gInRate.load());

    // One callback of 480 frames makes as many ring samples as the taken rate says, give or take
    // the one the interpolation holds back.
    const std::uint64_t w0 = pt::gW.load();
    Produce(480);
    const double expected = 480.0 * 48000.0 / c.taken;
    EXPECT_NEAR(expected, static_cast<double>(pt::gW.load() - w0), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Reported, NominalRateTest,
    ::testing::Values(RateCase{"Denormal", std::numeric_limits<double>::denorm_min(), 48000.0},
                      RateCase{"SmallestNormal", std::numeric_limits<double>::min(), 48000.0},
                      RateCase{"PlusInfinity", std::numeric_limits<double>::infinity(), 48000.0},
                      RateCase{"MinusInfinity", -std::numeric_limits<double>::infinity(), 48000.0},
                      RateCase{"NaN", std::numeric_limits<double>::quiet_NaN(), 48000.0},
                      RateCase{"Zero", 0.0, 48000.0},
                      RateCase{"Negative", -44100.0, 48000.0},
                      RateCase{"JustBelowOneKilohertz", 999.999, 48000.0},
                      RateCase{"OneKilohertz", 1000.0, 1000.0},
                      RateCase{"FortyFourPointOne", 44100.0, 44100.0},
                      RateCase{"OneMegahertz", 1000000.0, 1000000.0},
                      RateCase{"JustAboveOneMegahertz", 1000000.001, 48000.0},
                      RateCase{"Largest", std::numeric_limits<double>::max(), 48000.0}),
    [](const ::testing::TestParamInfo<RateCase>& rate) { return std::string(rate.param.name); });

}  // namespace
