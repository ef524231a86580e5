// What the format test driver publishes and the signals its devices carry, shared by the driver and
// the tests that check what clients see of it.
//
// The shape comes from the environment variable KORVALEN_FORMAT_DRIVER_SHAPE of the audio server:
// comma-separated words, for example "int24", "int16,noninterleaved", "int16,streams=2",
// "float32,rate=96000", "uint16" (a format the server must refuse). Empty or unset: the kit's default
// stream parameters, unchanged.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace korvalen::test::formats {

inline constexpr const char* kShapeVariable = "KORVALEN_FORMAT_DRIVER_SHAPE";
inline constexpr const char* kPatternUID = "format-test.pattern";
inline constexpr const char* kLoopbackUID = "format-test.loopback";

struct Shape {
    bool kitDefault = true;    // no format words: the kit's default parameters as they are
    bool isFloat = false;
    bool isSigned = true;
    uint32_t bits = 16;
    bool interleaved = true;
    uint32_t rate = 44100;
    // Channels of each input stream of the pattern device: two streams are stereo and mono.
    std::vector<uint32_t> inputStreams{2};
};

inline Shape ParseShape(const std::string& text)
{
    Shape shape;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        if (word.rfind("int", 0) == 0 || word.rfind("uint", 0) == 0 || word.rfind("float", 0) == 0) {
            shape.kitDefault = false;
            shape.isFloat = word[0] == 'f';
            shape.isSigned = word[0] != 'u';
            shape.bits = uint32_t(std::atoi(word.c_str() + (word[0] == 'i' ? 3 : word[0] == 'u' ? 4 : 5)));
        } else if (word == "noninterleaved") {
            shape.kitDefault = false;
            shape.interleaved = false;
        } else if (word == "streams=2") {
            shape.inputStreams = {2, 1};
        } else if (word.rfind("rate=", 0) == 0) {
            shape.rate = uint32_t(std::atoi(word.c_str() + 5));
        }
    }
    return shape;
}

inline uint32_t BytesPerSample(const Shape& s) { return (s.bits + 7) / 8; }

inline AudioStreamBasicDescription FormatOf(const Shape& s, uint32_t channels)
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = s.rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = (s.isFloat ? kAudioFormatFlagIsFloat : s.isSigned ? kAudioFormatFlagIsSignedInteger : 0U) |
                     kAudioFormatFlagIsPacked | (s.interleaved ? 0U : kAudioFormatFlagIsNonInterleaved);
    f.mBitsPerChannel = s.bits;
    f.mChannelsPerFrame = channels;
    f.mBytesPerFrame = BytesPerSample(s) * (s.interleaved ? channels : 1);
    f.mFramesPerPacket = 1;
    f.mBytesPerPacket = f.mBytesPerFrame;
    return f;
}

inline uint64_t Mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// The pattern device's sample at sample time t, stream s, channel c. Integers: a value of the
// format's full range, its extremes included every 1000 frames. Floats: multiples of 2^-14 in
// [-2, 2), beyond full scale on purpose.
inline int64_t PatternInteger(uint64_t t, uint32_t s, uint32_t c, uint32_t bits)
{
    const int64_t half = int64_t(1) << (bits - 1);
    if (t % 1000 == 1) {
        return half - 1;
    }
    if (t % 1000 == 2) {
        return -half;
    }
    const uint64_t h = Mix(t * 131 + s * 17 + c);
    return int64_t(h & ((uint64_t(1) << bits) - 1)) - half;
}
inline double PatternFloat(uint64_t t, uint32_t s, uint32_t c)
{
    return double(PatternInteger(t, s, c, 16)) / 16384.0;
}

// What a client reads of the pattern, as the server's conversion computes it.
inline float PatternSeen(const Shape& shape, uint64_t t, uint32_t s, uint32_t c)
{
    if (shape.isFloat) {
        return float(PatternFloat(t, s, c));
    }
    return float(double(PatternInteger(t, s, c, shape.bits)) / double(int64_t(1) << (shape.bits - 1)));
}

// The player's sample at sample time t, channel c, cycling through four kinds: a multiple of 2^-15
// (carried exactly by every format), an arbitrary value in (-1, 1) (within one step of the format),
// and two values beyond full scale (clipped by integer formats, kept by float ones). Never 0.
enum class Kind { Exact, Arbitrary, Over, Under };
inline Kind PlayedKind(uint64_t t) { return Kind(t % 4); }
inline float Played(uint64_t t, uint32_t c)
{
    const uint64_t h = Mix(t * 7 + c);
    switch (PlayedKind(t)) {
    case Kind::Exact: {
        const int64_t k = int64_t(h & 0xFFFF) - 32768;
        return float(double(k == 0 ? 1 : k) / 32768.0);
    }
    case Kind::Arbitrary:
        return float((double(h % 1999999) + 1.0) / 1000000.0 - 1.0) * 0.999f + 0.0001234f;
    case Kind::Over:
        return 1.5f + 0.25f * float(c);
    case Kind::Under:
        return -1.75f;
    }
    return 0;
}

// What the recorder reads back of Played after the trip out to the device and in again.
inline float PlayedSeen(const Shape& shape, uint64_t t, uint32_t c)
{
    const float v = Played(t, c);
    if (shape.isFloat) {
        return v;
    }
    const double scale = double(int64_t(1) << (shape.bits - 1));
    double q = std::nearbyint(double(v) * scale);
    q = std::fmin(std::fmax(q, -scale), scale - 1);
    return float(q / scale);
}

}  // namespace korvalen::test::formats
