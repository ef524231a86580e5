/*
 * Transforms complex data in place and builds a cross-correlation on that: both signals are padded
 * with zeros to a shared power of two, transformed, multiplied bin by bin and transformed back,
 * after which each lag is read from its circular index.
 */
#include "Fft.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace korvalen::demo {

void Fft(std::vector<std::complex<double>>& data, bool inverse)
{
    const std::size_t n = data.size();
    if (n == 0 || (n & (n - 1)) != 0) {
        throw std::invalid_argument("FFT size must be a power of two");
    }
    // Puts the data in bit-reversed order, with j counting in reversed bits: for n = 8, i = 1, 2,
    // 3 give j = 4, 2, 6. Swapping only when i < j keeps a pair from being swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(data[i], data[j]);
        }
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
        const std::complex<double> wlen(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = data[i + k];
                const auto v = data[i + k + len / 2] * w;
                data[i + k] = u + v;
                data[i + k + len / 2] = u - v;
                w *= wlen;
            }
        }
    }
    if (inverse) {
        for (auto& v : data) {
            v /= static_cast<double>(n);
        }
    }
}

std::vector<double> CrossCorrelate(const std::vector<float>& x, const std::vector<float>& y,
                                   long minLag, long maxLag)
{
    if (maxLag < minLag) {
        return {};
    }
    std::size_t n = 1;
    // Room for both lengths keeps positive and negative lags from wrapping onto each other.
    while (n < x.size() + y.size()) {
        n <<= 1;
    }
    std::vector<std::complex<double>> fx(n), fy(n);
    for (std::size_t i = 0; i < x.size(); ++i) {
        fx[i] = x[i];
    }
    for (std::size_t i = 0; i < y.size(); ++i) {
        fy[i] = y[i];
    }
    Fft(fx, false);
    Fft(fy, false);
    // The conjugate turns what would be a convolution into a correlation.
    for (std::size_t i = 0; i < n; ++i) {
        fy[i] *= std::conj(fx[i]);
    }
    Fft(fy, true);
    // Circular index of lag d is d mod n; lags beyond the signals' lengths are 0 anyway.
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(maxLag - minLag + 1));
    const long size = static_cast<long>(n);
    for (long d = minLag; d <= maxLag; ++d) {
        // The remainder of a negative lag is negative in C++, so size is added: with size 8, lag
        // -2 reads index 6.
        const long idx = ((d % size) + size) % size;
        const bool reachable = d < static_cast<long>(y.size()) && -d < static_cast<long>(x.size());
        out.push_back(reachable ? fy[static_cast<std::size_t>(idx)].real() : 0.0);
    }
    return out;
}

} // namespace korvalen::demo
