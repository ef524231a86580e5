#pragma once
// Cross-correlation over whole recordings, through FFTW.

#include <vector>

namespace korvalen::demo {

// Full cross-correlation c[d] = sum_n y[n] * x[n - d] for d in [minLag, maxLag]; lags at which
// the signals do not overlap give 0.
std::vector<double> CrossCorrelate(const std::vector<float>& x, const std::vector<float>& y,
                                   long minLag, long maxLag);

} // namespace korvalen::demo
