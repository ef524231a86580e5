// The scenario runner's judge: recordings of a tone made to measure, with a wrong pitch, a cut,
// an underrun or a pause in delivery at known places, and the answers they must give.

#include "analysis/ToneCheck.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace korvalen::demo {
namespace {

constexpr double kRate = 48000;
constexpr double kTone = 997;

// A tone whose phase runs on continuously from one piece to the next; each piece has its own
// frequency (0: silence, phase kept).
struct Piece {
    double seconds;
    double hz;
};

std::vector<float> Tone(const std::vector<Piece>& pieces, double amplitude = 0.25)
{
    std::vector<float> y;
    double phase = 0;
    for (const auto& p : pieces) {
        const auto n = static_cast<std::size_t>(std::llround(p.seconds * kRate));
        for (std::size_t i = 0; i < n; ++i) {
            y.push_back(p.hz > 0 ? static_cast<float>(amplitude * std::sin(phase)) : 0.0f);
            phase += 2 * std::numbers::pi * p.hz / kRate;
        }
    }
    return y;
}

// Cycles of 512 frames delivered on time from t0, except for a pause of pauseMs before the
// cycle that holds sample pauseAt.
std::vector<Cycle> Deliveries(std::size_t frames, double t0Ns, std::size_t pauseAt = 0, double pauseMs = 0)
{
    std::vector<Cycle> cycles;
    double t = t0Ns;
    for (std::size_t done = 0; done < frames; done += 512) {
        t += 512 / kRate * 1e9;
        if (pauseMs > 0 && pauseAt >= done && pauseAt < done + 512) {
            t += pauseMs * 1e6;
        }
        cycles.push_back({t, 512});
    }
    return cycles;
}

std::vector<ToneWindow> Judge(const std::vector<float>& y, double hz = kTone)
{
    ToneOptions o;
    return CheckTone(y, o, [hz](std::size_t) { return hz; });
}

TEST(ToneCheck, MeasuresTheFrequencyOfAPureToneWithinATenthOfAPercent)
{
    for (double hz : {220.0, 997.0, 1499.0, 3000.0, 997.0 * 24000 / 44100}) {
        SCOPED_TRACE(hz);
        const auto y = Tone({{0.011, hz}});
        // A start between two samples, so that the window's phase is arbitrary.
        const auto w = MeasureWindow(y.data() + 3, 480, kRate);
        EXPECT_NEAR(w.frequency, hz, hz * 1e-3);
        EXPECT_LT(w.residualDb, -40);
        EXPECT_NEAR(w.rms, 0.25 / std::sqrt(2.0), 0.01);
    }
}

TEST(ToneCheck, TellsTheRightPitchFromWrongRatiosSilenceAndJumps)
{
    struct Case {
        std::string what;
        std::vector<float> y;
        ToneKind want;
    };
    // A jump of the phase: the tone with a third of a period left out in mid-window.
    auto jumped = Tone({{0.01, kTone}});
    {
        auto later = Tone({{0.02, kTone}});
        std::copy(later.begin() + 240 + 16, later.begin() + 480 + 16, jumped.begin() + 240);
    }
    const std::vector<Case> cases = {
        {"the tone", Tone({{0.01, kTone}}), ToneKind::Clean},
        {"the tone 0.5 % fast (the fill controller at its limit)", Tone({{0.01, kTone * 1.005}}), ToneKind::Clean},
        {"the tone 0.5 % slow", Tone({{0.01, kTone * 0.995}}), ToneKind::Clean},
        {"24 kHz taken for 44.1 kHz", Tone({{0.01, kTone * 44100 / 24000}}), ToneKind::Wrong},
        {"44.1 kHz taken for 24 kHz", Tone({{0.01, kTone * 24000 / 44100}}), ToneKind::Wrong},
        {"48 kHz taken for 44.1 kHz", Tone({{0.01, kTone * 44100 / 48000}}), ToneKind::Wrong},
        {"another device's tone", Tone({{0.01, 1499}}), ToneKind::Wrong},
        {"silence", Tone({{0.01, 0}}), ToneKind::Silent},
        {"the tone far below its level", Tone({{0.01, kTone}}, 0.002), ToneKind::Silent},
        {"a cut of a third of a period", jumped, ToneKind::Wrong},
        {"an underrun in mid-window", Tone({{0.005, kTone}, {0.005, 0}}), ToneKind::Wrong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto windows = Judge(c.y);
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0].kind, c.want) << "frequency " << windows[0].frequency << " Hz, residual "
                                           << windows[0].residualDb << " dB, rms " << windows[0].rms;
    }
}

TEST(ToneCheck, ACutIsFoundWhereverItFallsInTheWindow)
{
    // Samples dropped at several offsets within a window: only the window holding the jump is
    // wrong, none of the rest. (A cut of a whole number of periods, 1877 samples say, would keep
    // the phase and pass for the tone: the lengths here are not.)
    for (std::size_t at : {1000u, 1100u, 1200u, 1400u}) {
        for (std::size_t dropped : {7u, 30u, 333u, 1900u}) {
            SCOPED_TRACE("cut of " + std::to_string(dropped) + " at " + std::to_string(at));
            auto y = Tone({{1.0, kTone}});
            y.erase(y.begin() + static_cast<long>(at), y.begin() + static_cast<long>(at + dropped));
            const auto windows = Judge(y);
            std::size_t wrong = 0;
            for (const auto& w : windows) {
                if (w.kind != ToneKind::Clean) {
                    ++wrong;
                    EXPECT_TRUE(w.start <= at && at < w.start + 480) << "window at " << w.start;
                }
            }
            EXPECT_EQ(wrong, 1u);
        }
    }
}

TEST(ToneCheck, RecoveryIsWhenTheToneIsRightAgainForGood)
{
    const double t0 = 5e9;
    // Clean for a second, the event, then 300 ms at the wrong pitch, 40 ms of silence while the
    // engine primes again, and the right tone to the end.
    const auto y = Tone({{1.0, kTone}, {0.3, kTone * 44100 / 24000}, {0.04, 0}, {2.66, kTone}});
    const auto cycles = Deliveries(y.size(), t0);
    ToneOptions tone;
    const auto windows = CheckTone(y, tone, [](std::size_t) { return kTone; });
    RecoveryOptions o;
    o.eventNs = t0 + 1.0e9;
    o.endNs = t0 + 4.0e9;
    const auto r = JudgeRecovery(windows, cycles, tone, o);
    EXPECT_TRUE(r.recovered);
    // Sample times are the cycles' arrivals: up to one cycle (10.7 ms) late, one window early.
    EXPECT_NEAR(r.recoveryMs, 340, 22);
    EXPECT_NEAR(r.wrongMs, 300, 21);
    EXPECT_NEAR(r.silentMs, 40, 11);
    EXPECT_LT(r.gapMs, 12);
}

TEST(ToneCheck, JudgesEveryWayARecordingCanEnd)
{
    const double t0 = 5e9;
    struct Case {
        std::string what;
        std::vector<float> y;
        std::size_t pauseAt;
        double pauseMs;
        double endS; // the observation's end, seconds from t0
        bool recovered;
        double recoveryMs; // when recovered
        double wrongMs;
        bool cleanAtEnd;
    };
    const double wrongHz = kTone * 24000 / 44100;
    const std::vector<Case> cases = {
        {"nothing goes wrong", Tone({{3.0, kTone}}), 0, 0, 3.0, true, 0, 0, true},
        {"the wrong pitch to the end", Tone({{1.0, kTone}, {2.0, wrongHz}}), 0, 0, 3.0, false, 0, 2000, false},
        {"right again only in the last 200 ms", Tone({{1.0, kTone}, {1.8, wrongHz}, {0.2, kTone}}), 0, 0, 3.0, false,
         0, 1800, false},
        {"silent to the end: an engine counted running", Tone({{1.0, kTone}, {2.0, 0}}), 0, 0, 3.0, false, 0, 0, false},
        {"a second without any delivery, then the tone", Tone({{3.0, kTone}}), 48000 + 24, 1000, 4.0, true, 1011, 0,
         true},
        {"delivery stops a second before the end: right until then, not at the end", Tone({{2.0, kTone}}), 0, 0, 3.0,
         true, 0, 0, false},
        {"a 20 ms underrun", Tone({{1.5, kTone}, {0.02, 0}, {1.48, kTone}}), 0, 0, 3.0, true, 520, 0, true},
        {"right for 600 ms, wrong for 100 ms, right to the end: the first run was too short",
         Tone({{1.0, kTone}, {0.2, wrongHz}, {0.6, kTone}, {0.1, wrongHz}, {1.1, kTone}}), 0, 0, 3.0, true, 900, 300,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToneOptions tone;
        const auto windows = CheckTone(c.y, tone, [](std::size_t) { return kTone; });
        RecoveryOptions o;
        o.eventNs = t0 + 1.0e9;
        o.endNs = t0 + c.endS * 1e9;
        const auto r = JudgeRecovery(windows, Deliveries(c.y.size(), t0, c.pauseAt, c.pauseMs), tone, o);
        EXPECT_EQ(r.recovered, c.recovered);
        if (c.recovered) {
            EXPECT_NEAR(r.recoveryMs, c.recoveryMs, 22);
        }
        EXPECT_NEAR(r.wrongMs, c.wrongMs, 21);
        EXPECT_EQ(r.cleanAtEnd, c.cleanAtEnd);
    }
}

TEST(ToneCheck, ABreakLongAfterTheRecoveryIsCountedNotHidden)
{
    // Wrong for 200 ms after the event, right for two seconds, one 20 ms underrun, right again.
    const double t0 = 5e9;
    const auto y = Tone({{1.0, kTone}, {0.2, kTone * 2}, {2.0, kTone}, {0.02, 0}, {1.78, kTone}});
    ToneOptions tone;
    const auto windows = CheckTone(y, tone, [](std::size_t) { return kTone; });
    RecoveryOptions o;
    o.eventNs = t0 + 1.0e9;
    o.endNs = t0 + 5.0e9;
    const auto r = JudgeRecovery(windows, Deliveries(y.size(), t0), tone, o);
    EXPECT_TRUE(r.recovered);
    EXPECT_NEAR(r.recoveryMs, 200, 22);
    EXPECT_NEAR(r.badAfterMs, 20, 11);
    EXPECT_TRUE(r.cleanAtEnd);
    // The same break in the last 500 ms: not clean at the end.
    o.endNs = t0 + 3.4e9;
    const auto late = JudgeRecovery(windows, Deliveries(y.size(), t0), tone, o);
    EXPECT_TRUE(late.recovered);
    EXPECT_FALSE(late.cleanAtEnd);
}

TEST(ToneCheck, ExpectsTheToneOfWhicheverSourceShouldBeHeard)
{
    // A recording that moves from one microphone (997 Hz) to another (1499 Hz) at 1 s: right
    // throughout when the expectation moves with it, wrong after the move when it does not.
    const auto y = Tone({{1.0, kTone}, {1.0, 1499}});
    ToneOptions tone;
    const auto follows = CheckTone(y, tone, [](std::size_t s) { return s < 48000 ? kTone : 1499.0; });
    const auto stays = CheckTone(y, tone, [](std::size_t) { return kTone; });
    std::size_t wrongFollowing = 0, wrongStaying = 0;
    for (std::size_t i = 0; i < follows.size(); ++i) {
        wrongFollowing += follows[i].kind != ToneKind::Clean;
        wrongStaying += stays[i].kind != ToneKind::Clean;
    }
    EXPECT_LE(wrongFollowing, 1u); // the window of the move itself at most
    EXPECT_GE(wrongStaying, 99u);
}

TEST(ToneCheck, AnotherMicrophonesToneDelaysTheRecoveryButIsNotWrongAudio)
{
    // The default input moved to a microphone playing 997 Hz at 1 s; the recording stays on the
    // old one (1499 Hz) for 800 ms more, then follows after 30 ms of silence.
    const double t0 = 2e9;
    const auto y = Tone({{1.0, 1499}, {0.8, 1499}, {0.03, 0}, {1.17, kTone}});
    ToneOptions tone;
    tone.otherSources = {1499};
    const auto windows = CheckTone(y, tone, [](std::size_t s) { return s < 48000 ? 1499.0 : kTone; });
    RecoveryOptions o;
    o.eventNs = t0 + 1.0e9;
    o.endNs = t0 + 3.0e9;
    const auto r = JudgeRecovery(windows, Deliveries(y.size(), t0), tone, o);
    EXPECT_TRUE(r.recovered);
    EXPECT_NEAR(r.recoveryMs, 830, 22);
    EXPECT_NEAR(r.elsewhereMs, 800, 21);
    EXPECT_EQ(r.wrongMs, 0);
}

} // namespace
} // namespace korvalen::demo
