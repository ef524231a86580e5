#include "Correlation.hpp"

#include "RealFft.hpp"

#include <algorithm>
#include <complex>

namespace korvalen::demo {

std::vector<double> CrossCorrelate(const std::vector<float>& x, const std::vector<float>& y,
                                   long minLag, long maxLag)
{
    if (maxLag < minLag || x.empty() || y.empty()) {
        return std::vector<double>(maxLag >= minLag ? static_cast<std::size_t>(maxLag - minLag + 1) : 0, 0.0);
    }
    // Long enough that no lag wraps onto another: the circular correlation is the linear one.
    RealFft fft(RealFft::FastSize(x.size() + y.size()));
    const std::size_t n = fft.Size();
    const std::size_t bins = fft.BinCount();
    double* s = fft.Samples();
    std::fill(s, s + n, 0.0);
    std::copy(x.begin(), x.end(), s);
    fft.Forward();
    const std::vector<std::complex<double>> spectrumX(fft.Bins(), fft.Bins() + bins);
    std::fill(s, s + n, 0.0);
    std::copy(y.begin(), y.end(), s);
    fft.Forward();
    std::complex<double>* b = fft.Bins();
    for (std::size_t k = 0; k < bins; ++k) {
        b[k] *= std::conj(spectrumX[k]);
    }
    fft.Inverse();
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(maxLag - minLag + 1));
    const long size = static_cast<long>(n);
    for (long d = minLag; d <= maxLag; ++d) {
        const bool reachable = d < static_cast<long>(y.size()) && -d < static_cast<long>(x.size());
        out.push_back(reachable ? s[static_cast<std::size_t>(((d % size) + size) % size)] : 0.0);
    }
    return out;
}

} // namespace korvalen::demo
