#pragma once
// In-place radix-2 FFT, for cross-correlations over whole recordings.

#include <complex>
#include <vector>

namespace korvalen::demo {

// data.size() must be a power of two. inverse: the inverse transform, scaled by 1/N.
void Fft(std::vector<std::complex<double>>& data, bool inverse);

// Full cross-correlation c[d] = sum_n y[n] * x[n - d] for d in [minLag, maxLag].
std::vector<double> CrossCorrelate(const std::vector<float>& x, const std::vector<float>& y,
                                   long minLag, long maxLag);

} // namespace korvalen::demo
