#pragma once
// Band-limited interpolation: the value of a sampled signal between its samples.
//
// The demo compares what the hardware microphone played (44100 Hz, on its own clock) with what
// the virtual microphone delivered (48000 Hz), so every comparison needs the source at other
// instants than its samples. A Kaiser-windowed sinc keeps the interpolation error far below the
// errors being measured (the pass-through's linear interpolator sits around 60 dB for speech).

#include <cstddef>
#include <vector>

namespace korvalen::demo {

class Interpolator {
public:
    // cutoff: pass band edge relative to the input Nyquist frequency (0 < cutoff <= 1).
    // halfTaps: samples used on each side of the position.
    explicit Interpolator(double cutoff = 0.95, int halfTaps = 32, double kaiserBeta = 9.0);

    // x at the fractional sample position pos; samples outside the signal count as 0.
    double At(const std::vector<float>& x, double pos) const;

    int HalfTaps() const { return halfTaps_; }

private:
    double Kernel(double t) const;

    int halfTaps_;
    int phases_;
    std::vector<double> table_; // kernel at t = k / phases_, k = 0 .. halfTaps_ * phases_ + 1
};

// Converts x from inRate to outRate: output sample n is x at input position n * inRate / outRate.
// The pass band ends at 95 % of the lower of the two Nyquist frequencies.
std::vector<float> Resample(const std::vector<float>& x, double inRate, double outRate);

// count output samples, sample n taken at input position offset + n * step (0 outside x).
std::vector<float> ResampleAt(const std::vector<float>& x, double offset, double step, std::size_t count);

} // namespace korvalen::demo
