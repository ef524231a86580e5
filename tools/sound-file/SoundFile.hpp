// The sound files korvalen-record writes and korvalen-play reads: every sample in memory as
// interleaved 32-bit float, whatever the file holds. The file access is the platform's own
// (AudioToolbox's ExtAudioFile on a Mac, libsndfile elsewhere); the tools see only this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::tools {

struct Sound {
    double sampleRate = 0;
    unsigned channels = 0;
    std::vector<float> samples;  // frames() * channels values, the channels of a frame side by side

    size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// More frames than this (a day at 48 kHz is far less) are taken for a damaged header.
constexpr uint64_t kMaxSoundFrames = uint64_t(1) << 32;

// The whole file, converted to 32-bit float. None, with `error` set, when the file cannot be
// opened or read; a sound without frames when it holds no audio (or claims more than
// kMaxSoundFrames).
std::optional<Sound> ReadSoundFile(const std::string& path, std::string& error);

// Writes `frames` frames of `channels` interleaved float samples as a 32-bit float WAV file,
// replacing any file of that name. False, with `error` set, when any of it could not be written.
bool WriteWavFile(const std::string& path, double sampleRate, unsigned channels, const float* samples,
                  size_t frames, std::string& error);

}  // namespace korvalen::tools
