/*
 * Reads a signal between its samples with a Kaiser-windowed sinc and resamples whole signals that
 * way. The constructor tabulates one half of the symmetric kernel, Kernel interpolates linearly in
 * that table, and At sums the weighted samples around a position; the resampling functions call At
 * once per output sample.
 */
#include "Interpolator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvalen::demo {

namespace {

// Modified Bessel function of the first kind, order 0 (power series; converges fast for the
// window's arguments).
double BesselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17) {
            break;
        }
    }
    return sum;
}

} // namespace

Interpolator::Interpolator(double cutoff, int halfTaps, double kaiserBeta)
    : halfTaps_(halfTaps), phases_(1024)
{
    // The two extra entries let Kernel read table_[i + 1] up to the kernel's edge, where the
    // window has reached 0.
    const std::size_t size = static_cast<std::size_t>(halfTaps_) * static_cast<std::size_t>(phases_) + 2;
    table_.resize(size);
    const double norm = BesselI0(kaiserBeta);
    for (std::size_t k = 0; k < size; ++k) {
        const double t = static_cast<double>(k) / phases_;
        const double r = t / halfTaps_;
        const double window = r >= 1.0 ? 0.0 : BesselI0(kaiserBeta * std::sqrt(1.0 - r * r)) / norm;
        const double arg = std::numbers::pi * cutoff * t;
        // The limit of sin(arg) / arg at 0 is 1; dividing there would give NaN.
        const double sinc = t == 0.0 ? 1.0 : std::sin(arg) / arg;
        table_[k] = cutoff * sinc * window;
    }
}

double Interpolator::Kernel(double t) const
{
    const double a = std::abs(t) * phases_;
    const auto i = static_cast<std::size_t>(a);
    if (i + 1 >= table_.size()) {
        return 0.0;
    }
    const double f = a - static_cast<double>(i);
    return table_[i] + f * (table_[i + 1] - table_[i]);
}

double Interpolator::At(const std::vector<float>& x, double pos) const
{
    const double base = std::floor(pos);
    const auto n0 = static_cast<long>(base);
    const long size = static_cast<long>(x.size());
    double sum = 0.0;
    // Clipping to the signal treats samples outside it as 0, so values fade near the ends. With
    // halfTaps_ 4, position 10.25 uses samples 7 to 14.
    const long first = std::max(n0 - halfTaps_ + 1, 0L);
    const long last = std::min(n0 + halfTaps_, size - 1);
    for (long n = first; n <= last; ++n) {
        sum += x[static_cast<std::size_t>(n)] * Kernel(static_cast<double>(n) - pos);
    }
    return sum;
}

std::vector<float> ResampleAt(const std::vector<float>& x, double offset, double step, std::size_t count)
{
    // When the rate goes down the cutoff follows the new Nyquist limit to hold back aliasing: step
    // 2 gives 0.475.
    const Interpolator interp(0.95 * std::min(1.0, 1.0 / step));
    std::vector<float> out(count);
    for (std::size_t n = 0; n < count; ++n) {
        // Each position is computed from n rather than accumulated, so rounding errors do not add
        // up.
        out[n] = static_cast<float>(interp.At(x, offset + static_cast<double>(n) * step));
    }
    return out;
}

std::vector<float> Resample(const std::vector<float>& x, double inRate, double outRate)
{
    const double step = inRate / outRate;
    const auto count = static_cast<std::size_t>(std::floor(static_cast<double>(x.size()) / step));
    return ResampleAt(x, 0.0, step, count);
}

} // namespace korvalen::demo
