// A hardware microphone that switches its rate during a recording: where the switch is found
// from the cycle times alone, and when a recording counts as matching its reference again.

#include "analysis/Alignment.hpp"
#include "analysis/Timing.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvalen::demo {
namespace {

// Cycles of 512 frames: n1 at rate1, then n2 at rate2, each arrival up to jitterMs late.
std::vector<Cycle> Cycles(std::size_t n1, double rate1, std::size_t n2, double rate2, double jitterMs, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> late(0, jitterMs * 1e6);
    std::vector<Cycle> out;
    double t = 3e12;
    for (std::size_t k = 0; k < n1 + n2; ++k) {
        t += 512 / (k < n1 ? rate1 : rate2) * 1e9;
        out.push_back({t + late(gen), 512});
    }
    return out;
}

TEST(RateSwitch, FoundFromTheCycleTimesAlone)
{
    struct Case {
        std::string what;
        std::size_t n1;
        double rate1;
        std::size_t n2;
        double rate2;
        double jitterMs;
        std::optional<std::size_t> want;
    };
    const std::vector<Case> cases = {
        {"a headset: 44.1 kHz to 24 kHz", 861, 44100, 400, 24000, 1.0, 861},
        {"48 kHz to 16 kHz, early on", 20, 48000, 900, 16000, 1.0, 20},
        {"48 kHz to 44.1 kHz, 8 %", 500, 48000, 500, 44100, 0.5, 500},
        {"24 kHz back to 48 kHz", 300, 24000, 300, 48000, 1.0, 300},
        {"no switch, a clock 200 ppm fast", 1500, 44100 * 1.0002, 0, 0, 2.0, std::nullopt},
        {"no switch, 5 ms of scheduling jitter", 1500, 44100, 0, 0, 5.0, std::nullopt},
        {"a change of 1 %, below what counts", 500, 48000, 500, 48480, 0.2, std::nullopt},
        {"too few cycles after it", 500, 48000, 5, 24000, 0.2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cycles = Cycles(c.n1, c.rate1, c.n2, c.rate2 > 0 ? c.rate2 : c.rate1, c.jitterMs, 7);
        const auto found = FindRateChange(cycles);
        ASSERT_EQ(found.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_NEAR(static_cast<double>(*found), static_cast<double>(*c.want), 1.0);
        }
    }
}

// Windows of 960 samples from 0 on, with the given correlations (one character each: '+' locks,
// '-' does not, '.' was skipped as silent in the reference).
std::vector<WindowFit> Windows(const std::string& pattern)
{
    std::vector<WindowFit> out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '.') {
            continue;
        }
        WindowFit w;
        w.start = i * 960;
        w.fit.correlation = pattern[i] == '+' ? 0.95 : 0.1;
        out.push_back(w);
    }
    return out;
}

TEST(RateSwitch, RelocksAfterTheLastWindowThatFailed)
{
    struct Case {
        std::string what;
        std::string pattern; // the switch is at window 10
        std::optional<std::size_t> want; // window index of the recovery
    };
    const std::vector<Case> cases = {
        {"never lost", "++++++++++++++++++++++++++++++", 10},
        {"lost for three windows", "++++++++++++---+++++++++++++++", 15},
        {"lost twice", "++++++++++--+++-++++++++++++++", 16},
        {"failures before the switch do not count", "---+++++++++++++++++++++++++++", 10},
        {"a silent reference in between counts neither way", "++++++++++-..+++++++++++++++++", 13},
        {"lost to the end", "++++++++++++------------------", std::nullopt},
        {"back only within the last windows (the settling span)", "++++++++++------------------++", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Span: 20 windows after the switch; the last 5 must settle.
        const auto r = RelockAfter(Windows(c.pattern), 10 * 960, 20 * 960, 5 * 960);
        ASSERT_EQ(r.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(*r, *c.want * 960);
        }
    }
}

} // namespace
} // namespace korvalen::demo
