/*
 * Keeps two FFTW buffers and the plans that transform between them. Both plans are bound to these
 * arrays at construction, so callers fill one buffer in place, execute, and read the other. The
 * buffers start zeroed and keep their addresses until destruction.
 */
#include "RealFft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace korvalen::demo {

namespace {

fftw_complex* AsFftw(std::complex<double>* p) { return reinterpret_cast<fftw_complex*>(p); }

} // namespace

RealFft::RealFft(std::size_t size)
    : size_(size), samples_(nullptr), bins_(nullptr), forward_(nullptr), inverse_(nullptr)
{
    // The upper limit of 2^30 also keeps the size within the int that the planner takes.
    if (size < 2 || size > static_cast<std::size_t>(1) << 30) {
        throw std::invalid_argument("FFT size out of range");
    }
    samples_ = fftw_alloc_real(size_);
    bins_ = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(BinCount()));
    if (samples_ == nullptr || bins_ == nullptr) {
        // The destructor does not run when a constructor throws, so what was already allocated is
        // freed here.
        Release();
        throw std::bad_alloc();
    }
    // FFTW_ESTIMATE: every plan here is used a handful of times, so measuring would cost more
    // than it saves. It also leaves the arrays alone while planning.
    const int n = static_cast<int>(size_);
    forward_ = fftw_plan_dft_r2c_1d(n, samples_, AsFftw(bins_), FFTW_ESTIMATE);
    inverse_ = fftw_plan_dft_c2r_1d(n, AsFftw(bins_), samples_, FFTW_ESTIMATE);
    if (forward_ == nullptr || inverse_ == nullptr) {
        Release();
        throw std::runtime_error("FFTW could not plan the transform");
    }
    // Cleared only after planning, since the planner may in general write to its arrays.
    std::fill(samples_, samples_ + size_, 0.0);
    std::fill(bins_, bins_ + BinCount(), std::complex<double>());
}

RealFft::~RealFft() { Release(); }

// Copes with a half-built object: null plans are skipped and fftw_free accepts null.
void RealFft::Release()
{
    if (forward_ != nullptr) {
        fftw_destroy_plan(static_cast<fftw_plan>(forward_));
    }
    if (inverse_ != nullptr) {
        fftw_destroy_plan(static_cast<fftw_plan>(inverse_));
    }
    fftw_free(samples_);
    fftw_free(bins_);
    forward_ = inverse_ = nullptr;
    samples_ = nullptr;
    bins_ = nullptr;
}

void RealFft::Forward() { fftw_execute(static_cast<fftw_plan>(forward_)); }

void RealFft::Inverse()
{
    fftw_execute(static_cast<fftw_plan>(inverse_));
    // FFTW leaves its transforms unscaled, so a round trip multiplies each sample by size_.
    const double scale = 1.0 / static_cast<double>(size_);
    for (std::size_t i = 0; i < size_; ++i) {
        samples_[i] *= scale;
    }
}

// Starts from the next power of two, then doubles each product of 3s and 5s until it reaches
// atLeast. For 11, best starts at 16; 3 doubles to 12, which wins over 9 (18) and 5 (20). Products
// not below best cannot improve it, so the loops stop there.
std::size_t RealFft::FastSize(std::size_t atLeast)
{
    std::size_t best = 2;
    while (best < atLeast) {
        best <<= 1;
    }
    // Every 2^a 3^b 5^c between atLeast and the next power of two; keep the smallest.
    for (std::size_t p5 = 1; p5 < best; p5 *= 5) {
        for (std::size_t p35 = p5; p35 < best; p35 *= 3) {
            std::size_t n = p35;
            while (n < atLeast) {
                n <<= 1;
            }
            // The floor of 2 matches the smallest size the constructor accepts, for atLeast 0 or
            // 1.
            best = std::min(best, std::max<std::size_t>(n, 2));
        }
    }
    return best;
}

} // namespace korvalen::demo
