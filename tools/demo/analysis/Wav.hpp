#pragma once
// WAV files in and out of the demo's analysis, through libsndfile.

#include <string>
#include <vector>

namespace korvalen::demo {

// A mono signal and the rate its file declares.
struct Signal {
    double rate = 0;
    std::vector<float> samples;
};

// Reads a sound file and mixes its channels to mono (the mean of the channels).
// Throws std::runtime_error with libsndfile's reason when the file cannot be read.
Signal ReadWavMono(const std::string& path);

// Writes a mono 32-bit float WAV file. Throws std::runtime_error on failure.
void WriteWavMono(const std::string& path, const Signal& signal);

} // namespace korvalen::demo
