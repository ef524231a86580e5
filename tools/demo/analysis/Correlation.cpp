#include "Correlation.hpp"

#include "RealFft.hpp"

#include <algorithm>
#include <complex>

namespace korvalen::demo {

std::vector<double> CrossCorrelate(const std::vector<float>& x, const std::vector<float>& y,
                                   long minLag, long maxLag)
{
    if (maxLag < minLag) {
        return {};
    }
    std::vector<double> out(static_cast<std::size_t>(maxLag - minLag + 1), 0.0);
    // Only these samples meet at the lags asked for: a short stretch of y searched over a long x
    // (a window being relocked) costs a transform of the stretch and its lags, not of all of x.
    const long xSize = static_cast<long>(x.size()), ySize = static_cast<long>(y.size());
    const long xFrom = std::max(0L, -maxLag), xTo = std::min(xSize, ySize - minLag);
    const long yFrom = std::max(0L, minLag), yTo = std::min(ySize, xSize + maxLag);
    if (xFrom >= xTo || yFrom >= yTo) {
        return out;
    }
    const long xs = xTo - xFrom, ys = yTo - yFrom;
    // Long enough that no lag wraps onto another: the circular correlation is the linear one.
    RealFft fft(RealFft::FastSize(static_cast<std::size_t>(xs + ys)));
    const std::size_t n = fft.Size();
    const std::size_t bins = fft.BinCount();
    double* s = fft.Samples();
    std::fill(s, s + n, 0.0);
    std::copy(x.begin() + xFrom, x.begin() + xTo, s);
    fft.Forward();
    const std::vector<std::complex<double>> spectrumX(fft.Bins(), fft.Bins() + bins);
    std::fill(s, s + n, 0.0);
    std::copy(y.begin() + yFrom, y.begin() + yTo, s);
    fft.Forward();
    std::complex<double>* b = fft.Bins();
    for (std::size_t k = 0; k < bins; ++k) {
        b[k] *= std::conj(spectrumX[k]);
    }
    fft.Inverse();
    // Lag d of x and y is lag d - yFrom + xFrom of the stretches.
    const long size = static_cast<long>(n);
    for (long d = minLag; d <= maxLag; ++d) {
        const long e = d - yFrom + xFrom;
        if (e < ys && -e < xs) {
            out[static_cast<std::size_t>(d - minLag)] = s[static_cast<std::size_t>(((e % size) + size) % size)];
        }
    }
    return out;
}

} // namespace korvalen::demo
