#pragma once
// Signals with known properties for the analysis tests.

#include "analysis/Resampler.hpp"

#include <cmath>
#include <random>
#include <vector>

namespace korvalen::demo::test {

// Band-limited noise: white noise at a quarter of the rate, converted up, so that every
// interpolation the analysis does stays inside its pass band. Speech-like bursts when bursty:
// 300 ms on, 150 ms off.
inline std::vector<float> BandLimitedNoise(double rate, double seconds, unsigned seed, bool bursty = false)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> n(0.0f, 0.2f);
    std::vector<float> white(static_cast<std::size_t>(seconds * rate / 4) + 64);
    for (auto& v : white) {
        v = n(gen);
    }
    auto out = Resample(white, rate / 4, rate);
    out.resize(static_cast<std::size_t>(seconds * rate));
    if (bursty) {
        const auto period = static_cast<std::size_t>(0.45 * rate);
        const auto on = static_cast<std::size_t>(0.30 * rate);
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i % period >= on) {
                out[i] = 0;
            }
        }
    }
    return out;
}

inline double Power(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double e = 0;
    for (std::size_t i = from; i < to && i < x.size(); ++i) {
        e += static_cast<double>(x[i]) * x[i];
    }
    return e / static_cast<double>(to - from);
}

// Adds white noise whose power is snrDb below the power of y over [from, to).
inline void AddNoise(std::vector<float>& y, double snrDb, unsigned seed, std::size_t from, std::size_t to)
{
    const double sigma = std::sqrt(Power(y, from, to) / std::pow(10.0, snrDb / 10));
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0.0, sigma);
    for (auto& v : y) {
        v = static_cast<float>(v + n(gen));
    }
}

} // namespace korvalen::demo::test
