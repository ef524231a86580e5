#include "Resampler.hpp"

#include "FractionalShift.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace korvalen::demo {

namespace {

// The converted signal's margin for the fractional shift: its fades lie well inside the pass
// band's distance from the grid's Nyquist frequency.
constexpr std::size_t kShiftMargin = 2048;

// x converted by soxr at ratio inRate / outRate, its first count samples (fewer when x ends first).
// soxr takes its own filter delay out: output sample 0 is x at position 0.
template <typename Out>
std::vector<Out> Convert(const std::vector<float>& x, double inRate, double outRate, std::size_t count)
{
    std::vector<Out> out(count);
    if (count == 0 || x.empty()) {
        return out;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, sizeof(Out) == sizeof(double) ? SOXR_FLOAT64_I : SOXR_FLOAT32_I);
    // The ratio between two clocks is never a simple fraction: the high-precision clock keeps
    // soxr's position on the input exact over millions of samples.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_HI_PREC_CLOCK);
    std::size_t used = 0, made = 0;
    const soxr_error_t err = soxr_oneshot(inRate, outRate, 1, x.data(), x.size(), &used, out.data(), count, &made,
                                          &io, &quality, nullptr);
    if (err != nullptr) {
        throw std::runtime_error(std::string("soxr: ") + err);
    }
    out.resize(made);
    return out;
}

} // namespace

std::vector<float> Resample(const std::vector<float>& x, double inRate, double outRate)
{
    if (!(inRate > 0) || !(outRate > 0)) {
        throw std::invalid_argument("sample rates must be positive");
    }
    const auto count = static_cast<std::size_t>(std::floor(static_cast<double>(x.size()) * outRate / inRate));
    auto out = Convert<float>(x, inRate, outRate, count);
    out.resize(count, 0.0f);
    return out;
}

std::vector<float> ResampleAt(const std::vector<float>& x, double offset, double step, std::size_t count)
{
    if (!(step > 0) || !std::isfinite(offset)) {
        throw std::invalid_argument("resampling step must be positive and the offset finite");
    }
    std::vector<float> out(count, 0.0f);
    if (count == 0) {
        return out;
    }
    // On soxr's grid r(m) = x(m * step), output n is r(n + u): u splits into whole grid samples
    // and a fraction in [0, 1).
    const double u = offset / step;
    const double whole = std::floor(u);
    const double fraction = u - whole;
    const double firstWanted = whole - static_cast<double>(kShiftMargin);
    const double lastWanted = whole + static_cast<double>(count + kShiftMargin);
    const double gridEnd = std::ceil(static_cast<double>(x.size()) / step) + 1;
    if (lastWanted <= 0 || firstWanted >= gridEnd) {
        return out; // the instants wanted lie wholly outside x
    }
    const auto grid = Convert<double>(x, step, 1.0, static_cast<std::size_t>(std::min(lastWanted, gridEnd)));
    FractionalShift shift(grid.data(), grid.size(), static_cast<long>(whole), count, kShiftMargin);
    std::vector<double> shifted;
    shift.At(fraction, shifted);
    for (std::size_t n = 0; n < count; ++n) {
        out[n] = static_cast<float>(shifted[n]);
    }
    return out;
}

} // namespace korvalen::demo
