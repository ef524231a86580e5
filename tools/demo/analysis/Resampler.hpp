#pragma once
// A sampled signal at other instants than its samples, by libsoxr at its very-high quality.
//
// The demo compares what the hardware microphone played (44100 Hz, on its own clock) with what
// the virtual microphone delivered (48000 Hz), so every comparison needs the hardware's sound at
// the virtual microphone's sample instants. soxr converts at a fixed ratio on a regular grid that
// starts at the input's first sample; the instants wanted start anywhere between two samples of
// that grid, so the rest of the way is a fractional shift on the converted signal's spectrum
// (FractionalShift). Both stay far below the errors being measured (the pass-through's linear
// interpolator sits around 60 dB for speech).

#include <cstddef>
#include <vector>

namespace korvalen::demo {

// Converts x from inRate to outRate: output sample n is x at input position n * inRate / outRate.
// The pass band ends where soxr's very-high quality puts it (91 % of the lower of the two Nyquist
// frequencies).
std::vector<float> Resample(const std::vector<float>& x, double inRate, double outRate);

// count output samples, sample n taken at input position offset + n * step (0 outside x).
std::vector<float> ResampleAt(const std::vector<float>& x, double offset, double step, std::size_t count);

} // namespace korvalen::demo
