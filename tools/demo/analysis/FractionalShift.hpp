#pragma once
// A stretch of a sampled signal, read between its samples: band-limited interpolation as a phase
// ramp on the stretch's spectrum (FFTW).
//
// The stretch is taken with margins on both sides, whose outer halves fade in and out with a
// raised cosine, so that the transform's wrap-around meets silence rather than a jump. The stretch
// and the inner halves of the margins are untouched: a shift of up to half a margin reads the
// band-limited values of the signal as it is, samples outside the signal taken as 0.

#include "RealFft.hpp"

#include <complex>
#include <cstddef>
#include <vector>

namespace korvalen::demo {

class FractionalShift {
public:
    // The stretch x[first .. first + count) of a signal of size samples, with margin samples on
    // either side.
    FractionalShift(const float* x, std::size_t size, long first, std::size_t count, std::size_t margin);
    FractionalShift(const double* x, std::size_t size, long first, std::size_t count, std::size_t margin);

    // out[i] = x(first + i + shift) for i in [0, count). |shift| must not exceed half the margin.
    void At(double shift, std::vector<double>& out);

    std::size_t Count() const { return count_; }

private:
    template <typename T>
    void Load(const T* x, std::size_t size, long first);

    std::size_t count_;
    std::size_t margin_;
    RealFft fft_;
    std::vector<std::complex<double>> spectrum_;
};

} // namespace korvalen::demo
