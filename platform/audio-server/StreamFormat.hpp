// The physical format of one driver stream as the server carries it: linear PCM, signed integer of
// 16, 24 (three bytes) or 32 bits or float of 32 or 64 bits, native endian, packed, interleaved or
// not. Clients always see interleaved 32-bit float; the server's IO thread converts both ways.
//
// A non-interleaved stream's buffer holds its channels one after the other, each `frames` samples.
// Integers map to float by their full scale (int16: x / 32768), so -full scale is exactly -1.0;
// float to integer rounds to nearest and clips at full scale, never wraps. Float formats carry
// values beyond ±1.0 unchanged.
#pragma once

#include "Realtime.hpp"

#include <CoreAudio/CoreAudioTypes.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvalen::audio {

class StreamFormat {
public:
    // One way of storing samples: the conversions of a sample layout and interleaving.
    struct Codec {
        uint32_t bytesPerSample;
        void (*toFloat)(const void* physical, float* interleaved, uint32_t frames,
                        uint32_t channels) KORVALEN_NONBLOCKING;
        void (*fromFloat)(const float* interleaved, void* physical, uint32_t frames,
                          uint32_t channels) KORVALEN_NONBLOCKING;
    };

    static constexpr uint32_t kMaxChannels = 64;

    StreamFormat() = default;

    // The codec for `format`; an invalid StreamFormat (and the reason in `why`) when the server
    // cannot carry it.
    static StreamFormat From(const AudioStreamBasicDescription& format, std::string& why);

    bool Valid() const { return codec_ != nullptr; }
    uint32_t Channels() const { return channels_; }
    // Bytes of `frames` frames in the physical format.
    size_t Bytes(uint32_t frames) const { return size_t(frames) * channels_ * (codec_ ? codec_->bytesPerSample : 0); }

    void ToFloat(const void* physical, float* interleaved, uint32_t frames) const KORVALEN_NONBLOCKING
    {
        codec_->toFloat(physical, interleaved, frames, channels_);
    }
    void FromFloat(const float* interleaved, void* physical, uint32_t frames) const KORVALEN_NONBLOCKING
    {
        codec_->fromFloat(interleaved, physical, frames, channels_);
    }

private:
    StreamFormat(const Codec* codec, uint32_t channels) : codec_(codec), channels_(channels) {}

    const Codec* codec_ = nullptr;
    uint32_t channels_ = 0;
};

}  // namespace korvalen::audio
