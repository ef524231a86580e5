#pragma once
// FFTW's transform of real signals, with its plans and aligned buffers owned together.
//
// FFTW's planner is not thread-safe; the analysis runs on one thread.

#include <complex>
#include <cstddef>

namespace korvalen::demo {

class RealFft {
public:
    // Plans both directions for size samples (any size; FastSize gives quick ones).
    explicit RealFft(std::size_t size);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t Size() const { return size_; }
    std::size_t BinCount() const { return size_ / 2 + 1; }

    double* Samples() { return samples_; }
    std::complex<double>* Bins() { return bins_; }

    // Samples() to Bins(); Samples() is kept.
    void Forward();
    // Bins() to Samples(), scaled by 1 / Size() so that Forward then Inverse gives the samples
    // back; Bins() is overwritten.
    void Inverse();

    // The smallest size >= atLeast with no prime factor above 5: FFTW's fastest sizes, and far
    // less padding than the next power of two.
    static std::size_t FastSize(std::size_t atLeast);

private:
    void Release();

    std::size_t size_;
    double* samples_;
    std::complex<double>* bins_;
    void* forward_;
    void* inverse_;
};

} // namespace korvalen::demo
