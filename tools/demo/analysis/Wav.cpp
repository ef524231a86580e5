/*
 * Turns a sound file into an in-memory Signal block by block, and writes a Signal back in a single
 * call, with failures to open or write thrown as exceptions.
 */
#include "Wav.hpp"

#include <sndfile.h>

#include <stdexcept>

namespace korvalen::demo {

Signal ReadWavMono(const std::string& path)
{
    // Zeroed because libsndfile expects format to be 0 when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    }
    if (info.channels < 1 || info.samplerate < 1) {
        sf_close(file);
        throw std::runtime_error(path + ": no audio in the file");
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> block(4096 * channels);
    Signal out;
    out.rate = info.samplerate;
    out.samples.reserve(static_cast<std::size_t>(info.frames));
    for (;;) {
        // Counts frames, not single values: a stereo block holds 8192 floats for 4096 frames.
        const sf_count_t got = sf_readf_float(file, block.data(), 4096);
        if (got <= 0) {
            break;
        }
        for (sf_count_t f = 0; f < got; ++f) {
            float sum = 0;
            for (std::size_t c = 0; c < channels; ++c) {
                sum += block[static_cast<std::size_t>(f) * channels + c];
            }
            // Stereo values 0.5 and -0.1 become 0.2; dividing by the channel count keeps the mix
            // within the channels' own range.
            out.samples.push_back(sum / static_cast<float>(channels));
        }
    }
    sf_close(file);
    return out;
}

void WriteWavMono(const std::string& path, const Signal& signal)
{
    SF_INFO info{};
    // Adding 0.5 makes the cast round to nearest: 44099.7 becomes 44100, not 44099.
    info.samplerate = static_cast<int>(signal.rate + 0.5);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    }
    const auto count = static_cast<sf_count_t>(signal.samples.size());
    const sf_count_t written = sf_writef_float(file, signal.samples.data(), count);
    // Closed before the check, so that a short write also releases the handle and an error on
    // closing counts as a failure.
    const int closed = sf_close(file);
    if (written != count || closed != 0) {
        throw std::runtime_error(path + ": could not write all samples");
    }
}

} // namespace korvalen::demo
