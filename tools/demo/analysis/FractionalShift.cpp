#include "FractionalShift.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace korvalen::demo {

FractionalShift::FractionalShift(const float* x, std::size_t size, long first, std::size_t count, std::size_t margin)
    : count_(count), margin_(margin), fft_(RealFft::FastSize(count + 2 * margin))
{
    Load(x, size, first);
}

FractionalShift::FractionalShift(const double* x, std::size_t size, long first, std::size_t count,
                                 std::size_t margin)
    : count_(count), margin_(margin), fft_(RealFft::FastSize(count + 2 * margin))
{
    Load(x, size, first);
}

template <typename T>
void FractionalShift::Load(const T* x, std::size_t size, long first)
{
    const std::size_t n = fft_.Size();
    double* s = fft_.Samples();
    std::fill(s, s + n, 0.0);
    const long from = first - static_cast<long>(margin_);
    const std::size_t span = count_ + 2 * margin_;
    const std::size_t fadeLength = std::max<std::size_t>(margin_ / 2, 1);
    for (std::size_t i = 0; i < span; ++i) {
        const long at = from + static_cast<long>(i);
        if (at < 0 || at >= static_cast<long>(size)) {
            continue;
        }
        // A raised cosine over the outer half of each margin; the inner half, which shifts of up
        // to half a margin read, stays as it is.
        const std::size_t fromEdge = std::min(i, span - 1 - i);
        const double fade = fromEdge >= fadeLength
                                ? 1.0
                                : 0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(fromEdge) + 0.5) /
                                                       static_cast<double>(fadeLength));
        s[i] = fade * static_cast<double>(x[at]);
    }
    fft_.Forward();
    spectrum_.assign(fft_.Bins(), fft_.Bins() + fft_.BinCount());
}

void FractionalShift::At(double shift, std::vector<double>& out)
{
    if (!(std::abs(shift) <= 0.5 * static_cast<double>(margin_))) {
        throw std::invalid_argument("fractional shift beyond the margin");
    }
    const std::size_t n = fft_.Size();
    const std::size_t bins = fft_.BinCount();
    std::complex<double>* b = fft_.Bins();
    // Reading at i + shift is a delay by -shift: bin k turns by 2 pi k shift / n.
    const double w = 2 * std::numbers::pi * shift / static_cast<double>(n);
    for (std::size_t k = 0; k < bins; ++k) {
        b[k] = spectrum_[k] * std::polar(1.0, w * static_cast<double>(k));
    }
    if (n % 2 == 0) {
        // The Nyquist bin has no phase to turn: a real transform keeps only its real part, which
        // would scale it by cos(pi shift). It carries nothing but the fades' leakage; drop it.
        b[bins - 1] = 0;
    }
    fft_.Inverse();
    const double* s = fft_.Samples();
    out.assign(s + margin_, s + margin_ + count_);
}

} // namespace korvalen::demo
