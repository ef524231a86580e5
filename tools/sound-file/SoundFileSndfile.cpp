// Sound files through libsndfile (every system but a Mac).
#include "SoundFile.hpp"

#include <sndfile.h>

#include <algorithm>

namespace korvalen::tools {

std::optional<Sound> ReadSoundFile(const std::string& path, std::string& error)
{
    // For reading, libsndfile wants the format field zero on entry (except for raw files) and
    // fills in the rest.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        // There is no handle to ask after a failed open, so null fetches the library's own last
        // error.
        error = sf_strerror(nullptr);
        return std::nullopt;
    }
    Sound sound;
    // Both counts are signed, so they are tested before the casts to unsigned types below.
    if (info.frames <= 0 || info.channels <= 0 || uint64_t(info.frames) > kMaxSoundFrames) {
        sf_close(file);
        return sound;
    }
    sound.sampleRate = info.samplerate;
    sound.channels = unsigned(info.channels);
    sound.samples.resize(size_t(info.frames) * sound.channels);
    // Counts frames, not single values. The lower bound of 0 keeps a negative result from becoming
    // a huge size in the resize.
    const sf_count_t read = std::max<sf_count_t>(sf_readf_float(file, sound.samples.data(), info.frames), 0);
    sound.samples.resize(size_t(read) * sound.channels);
    sf_close(file);
    return sound;
}

bool WriteWavFile(const std::string& path, double sampleRate, unsigned channels, const float* samples,
                  size_t frames, std::string& error)
{
    SF_INFO info{};
    info.samplerate = int(sampleRate);
    info.channels = int(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        error = sf_strerror(nullptr);
        return false;
    }
    const sf_count_t written = sf_writef_float(file, samples, sf_count_t(frames));
    if (written != sf_count_t(frames)) {
        // The message belongs to the handle, so it is copied before the close.
        error = sf_strerror(file);
        sf_close(file);
        return false;
    }
    // Closing can still fail while the file is being finished, so success is reported only after
    // it.
    if (sf_close(file) != 0) {
        error = "the file could not be completed";
        return false;
    }
    return true;
}

}  // namespace korvalen::tools
