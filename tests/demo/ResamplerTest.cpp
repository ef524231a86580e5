// The resampling, the fractional shift and the correlation against closed forms: a sine's value
// at any instant is known, and a correlation is a plain sum. (The alignment tests make their
// recordings with the same resampler they analyse with; these catch what such a round trip
// would cancel out, a shift in the wrong direction or soxr's own delay.)

#include "analysis/Correlation.hpp"
#include "analysis/FractionalShift.hpp"
#include "analysis/RealFft.hpp"
#include "analysis/Resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvalen::demo {
namespace {

// A sum of two sines (one low, one near the top of the pass band) at position t in samples.
double Tone(double t, double rate)
{
    const double w = 2 * std::numbers::pi / rate;
    return 0.4 * std::sin(w * 1000 * t + 0.3) + 0.3 * std::sin(w * 15000 * t + 1.1);
}

std::vector<float> Tones(std::size_t count, double rate)
{
    std::vector<float> x(count);
    for (std::size_t i = 0; i < count; ++i) {
        x[i] = static_cast<float>(Tone(static_cast<double>(i), rate));
    }
    return x;
}

struct ResampleCase {
    std::string name;
    double rate;   // of the input
    double offset; // input position of output sample 0
    double step;   // input samples per output sample
};

void PrintTo(const ResampleCase& c, std::ostream* os) { *os << c.name; }

class ResampleAtCases : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(ResampleAtCases, LandsOnTheInstantsAsked)
{
    const ResampleCase c = GetParam();
    const auto x = Tones(static_cast<std::size_t>(c.rate), c.rate); // one second
    const auto count = static_cast<std::size_t>((static_cast<double>(x.size()) - c.offset) / c.step);
    const auto y = ResampleAt(x, c.offset, c.step, count);
    ASSERT_EQ(y.size(), count);
    // Away from where the input starts and stops (a tone switched on rings for a while in any
    // band-limited reading of it).
    double err = 0, sig = 0;
    for (std::size_t n = 0; n < count; ++n) {
        const double t = c.offset + static_cast<double>(n) * c.step;
        if (t < 4000 || t > static_cast<double>(x.size()) - 4000) {
            continue;
        }
        const double want = Tone(t, c.rate);
        err += (y[n] - want) * (y[n] - want);
        sig += want * want;
    }
    ASSERT_GT(sig, 0);
    EXPECT_GT(10 * std::log10(sig / err), 90.0);
}

INSTANTIATE_TEST_SUITE_P(
    Tones, ResampleAtCases,
    ::testing::Values(ResampleCase{"SameRateWholeOffset", 48000, 100, 1},
                      ResampleCase{"SameRateFractionalOffset", 48000, 100.37, 1},
                      ResampleCase{"SameRateNegativeOffset", 48000, -250.6, 1},
                      ResampleCase{"To48000", 44100, 0, 44100.0 / 48000},
                      ResampleCase{"To48000FractionalOffset", 44100, 37.81, 44100.0 / 48000},
                      ResampleCase{"To48000ClockFastBy200ppm", 44100, 1234.567, 44100 * (1 + 200e-6) / 48000},
                      ResampleCase{"To48000NegativeOffset", 44100, -3000.25, 44100.0 / 48000},
                      ResampleCase{"From48000To44100", 48000, 17.25, 48000.0 / 44100}),
    [](const ::testing::TestParamInfo<ResampleCase>& param) { return param.param.name; });

TEST(ResampleAt, OutsideTheSignalIsSilence)
{
    const auto x = Tones(4800, 48000);
    for (const double offset : {-1e6, 1e6}) {
        const auto y = ResampleAt(x, offset, 1.0, 1000);
        ASSERT_EQ(y.size(), 1000u);
        for (const float v : y) {
            ASSERT_EQ(v, 0.0f) << "offset " << offset;
        }
    }
    EXPECT_TRUE(ResampleAt(x, 0, 1.0, 0).empty());
    EXPECT_THROW(ResampleAt(x, 0, 0.0, 10), std::invalid_argument);
    EXPECT_THROW(ResampleAt(x, std::nan(""), 1.0, 10), std::invalid_argument);
}

TEST(FractionalShift, ReadsBetweenSamplesBothWays)
{
    const double rate = 48000;
    const auto x = Tones(20000, rate);
    const long first = 8000;
    FractionalShift shift(x.data(), x.size(), first, 3000, 256);
    std::vector<double> out;
    for (const double s : {-1.5, -0.25, 0.0, 0.37, 1.0, 64.5}) {
        shift.At(s, out);
        ASSERT_EQ(out.size(), 3000u);
        double worst = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            worst = std::max(worst, std::abs(out[i] - Tone(static_cast<double>(first) + static_cast<double>(i) + s, rate)));
        }
        EXPECT_LT(worst, 1e-4) << "shift " << s;
    }
    EXPECT_THROW(shift.At(128.5, out), std::invalid_argument);
    EXPECT_THROW(shift.At(std::nan(""), out), std::invalid_argument);
}

TEST(CrossCorrelate, IsThePlainSumAtEveryLag)
{
    std::mt19937 gen(4);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (const auto& [sx, sy] : {std::pair<std::size_t, std::size_t>{37, 101}, {101, 37}, {1, 64}, {250, 250}}) {
        std::vector<float> x(sx), y(sy);
        for (auto& v : x) {
            v = n(gen);
        }
        for (auto& v : y) {
            v = n(gen);
        }
        const long lx = static_cast<long>(sx), ly = static_cast<long>(sy);
        // Every lag, and narrow ranges (which leave most of either signal out) at both ends,
        // in the middle and beyond any overlap.
        for (const auto& [minLag, maxLag] : {std::pair<long, long>{-lx - 3, ly + 3}, {-lx + 1, -lx + 4}, {0, 0},
                                             {5, 9}, {-20, -15}, {ly - 2, ly + 3}, {ly + 5, ly + 8}}) {
            const auto c = CrossCorrelate(x, y, minLag, maxLag);
            ASSERT_EQ(c.size(), static_cast<std::size_t>(maxLag - minLag + 1));
            for (long d = minLag; d <= maxLag; ++d) {
                double want = 0;
                for (long i = 0; i < ly; ++i) {
                    const long j = i - d;
                    if (j >= 0 && j < lx) {
                        want += static_cast<double>(y[static_cast<std::size_t>(i)]) * x[static_cast<std::size_t>(j)];
                    }
                }
                ASSERT_NEAR(c[static_cast<std::size_t>(d - minLag)], want, 1e-9 * (1 + std::abs(want)))
                    << sx << "x" << sy << " lags " << minLag << ".." << maxLag << " at " << d;
            }
        }
    }
    EXPECT_TRUE(CrossCorrelate({1.0f}, {1.0f}, 3, 2).empty());
}

TEST(RealFft, FastSizeIsTheSmallestWithFactorsTwoThreeFive)
{
    const auto smooth = [](std::size_t n) {
        for (const std::size_t p : {2, 3, 5}) {
            while (n % p == 0) {
                n /= p;
            }
        }
        return n == 1;
    };
    for (std::size_t n = 2; n <= 5000; ++n) {
        const std::size_t fast = RealFft::FastSize(n);
        ASSERT_GE(fast, n);
        ASSERT_TRUE(smooth(fast)) << n << " -> " << fast;
        for (std::size_t m = n; m < fast; ++m) {
            ASSERT_FALSE(smooth(m)) << n << " -> " << fast << " but " << m << " is smooth";
        }
    }
    EXPECT_EQ(RealFft::FastSize(1000001), 1012500u);
}

TEST(RealFft, InverseGivesTheSamplesBack)
{
    RealFft fft(RealFft::FastSize(1001));
    std::mt19937 gen(8);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> x(fft.Size());
    for (auto& v : x) {
        v = u(gen);
    }
    std::copy(x.begin(), x.end(), fft.Samples());
    fft.Forward();
    // Bin 0 is the sum of the samples.
    double sum = 0;
    for (const double v : x) {
        sum += v;
    }
    EXPECT_NEAR(fft.Bins()[0].real(), sum, 1e-9);
    fft.Inverse();
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(fft.Samples()[i], x[i], 1e-12);
    }
}

} // namespace
} // namespace korvalen::demo
