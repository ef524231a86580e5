// The conversions between a stream's physical format and the clients' 32-bit float, sample by
// sample: full scale, clipping, rounding, NaN and infinities, the byte layout of every format.
#include "StreamFormat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace korvalen::audio {
namespace {

// Builds a packed linear PCM description whose size fields agree with each other. An interleaved
// frame holds every channel, while a non-interleaved one counts a single channel's plane: 16-bit
// stereo gives 4 bytes per frame interleaved and 2 otherwise.
AudioStreamBasicDescription Format(AudioFormatFlags flags, uint32_t bits, uint32_t channels, bool interleaved = true)
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = 44100;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = flags | kAudioFormatFlagIsPacked | (interleaved ? 0U : kAudioFormatFlagIsNonInterleaved);
    f.mBitsPerChannel = bits;
    f.mChannelsPerFrame = channels;
    f.mBytesPerFrame = bits / 8 * (interleaved ? channels : 1);
    f.mFramesPerPacket = 1;
    f.mBytesPerPacket = f.mBytesPerFrame;
    return f;
}

constexpr AudioFormatFlags kInt = kAudioFormatFlagIsSignedInteger;
constexpr AudioFormatFlags kFloat = kAudioFormatFlagIsFloat;

// Uses EXPECT rather than ASSERT because a fatal assertion cannot sit in a function that returns a
// value. A refused format is therefore reported with its reason, and the caller still goes on with
// the invalid object.
StreamFormat Make(const AudioStreamBasicDescription& f)
{
    std::string why;
    StreamFormat format = StreamFormat::From(f, why);
    EXPECT_TRUE(format.Valid()) << why;
    return format;
}

// Little-endian bytes of an integer sample of `bytes` bytes.
std::vector<uint8_t> Bytes(int64_t v, uint32_t bytes)
{
    std::vector<uint8_t> out(bytes);
    for (uint32_t i = 0; i < bytes; ++i) {
        // The value becomes unsigned before the shift, so a negative sample yields its two's
        // complement bytes: -3 in four bytes is FD FF FF FF. The cast to uint8_t keeps only the
        // lowest eight bits of each shift.
        out[i] = uint8_t(uint64_t(v) >> (8 * i));
    }
    return out;
}

// The sample is 64 bits wide so that one field holds the extremes of all three depths with their
// sign.
struct IntCase {
    uint32_t bits;
    int64_t sample;
    float value;  // what the client sees
};

TEST(StreamFormat, IntegerFullScaleMapsToPlusMinusOne)
{
    // Each expected value is the sample divided by 2^(bits - 1), so -16384 at 16 bits is -16384 /
    // 32768 = -0.5. Samples of 16 and 24 bits fit a float's 24-bit significand, which is why the
    // results can be compared for exact equality; only large 32-bit samples have to round.
    const IntCase cases[] = {
        {16, -32768, -1.0f},          {16, 32767, 32767.0f / 32768.0f}, {16, 0, 0.0f},
        {16, 1, 1.0f / 32768.0f},     {16, -16384, -0.5f},              {24, -8388608, -1.0f},
        {24, 8388607, float(8388607.0 / 8388608.0)}, {24, -1, -1.0f / 8388608.0f}, {24, 4194304, 0.5f},
        {32, -2147483648LL, -1.0f},   {32, 2147483647, 1.0f},  // nearest float of (2^31 - 1) / 2^31
        {32, 1 << 16, 1.0f / 32768.0f}, {32, -3, float(-3.0 / 2147483648.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + "-bit " + std::to_string(c.sample));
        const StreamFormat format = Make(Format(kInt, c.bits, 1));
        const auto raw = Bytes(c.sample, c.bits / 8);
        // 99 lies outside the range of all expected results, so a conversion that writes nothing
        // fails the comparison.
        float out = 99;
        format.ToFloat(raw.data(), &out, 1);
        EXPECT_EQ(out, c.value);
    }
}

// One client value and the integer it must become at each depth.
struct QuantizeCase {
    float value;
    int64_t int16, int24, int32;
};

TEST(StreamFormat, FloatToIntegerRoundsAndClipsAtFullScaleNeverWraps)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The value is scaled by 2^(bits - 1), then rounded and clipped. 1.0 scales to 32768 at 16
    // bits, one more than the type holds, and clips to 32767, while -1.0 fits exactly. 1.4 / 32768
    // scales to 1.4, 358.4 and 91750.4, giving 1, 358 and 91750; the row with -1.6 scales to -1.6,
    // -409.6 and -104857.6 and shows that negative values round to nearest instead of being cut
    // towards zero.
    const QuantizeCase cases[] = {
        {0.0f, 0, 0, 0},
        {-1.0f, -32768, -8388608, -2147483648LL},
        {1.0f, 32767, 8388607, 2147483647},
        {1.5f, 32767, 8388607, 2147483647},
        {-1.5f, -32768, -8388608, -2147483648LL},
        {1000.0f, 32767, 8388607, 2147483647},
        {inf, 32767, 8388607, 2147483647},
        {-inf, -32768, -8388608, -2147483648LL},
        {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0},
        {0.5f, 16384, 4194304, 1073741824},
        {32767.0f / 32768.0f, 32767, 8388352, 2147418112},
        {1.4f / 32768.0f, 1, 358, 91750},  // rounds to nearest
        {-1.6f / 32768.0f, -2, -410, -104858},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value));
        for (const auto& [bits, want] : {std::pair{16U, c.int16}, std::pair{24U, c.int24}, std::pair{32U, c.int32}}) {
            const StreamFormat format = Make(Format(kInt, bits, 1));
            // The buffer is exactly one sample long and filled with a pattern, so a byte the
            // conversion leaves unwritten shows up as 0xAA in the comparison.
            std::vector<uint8_t> raw(bits / 8, 0xAA);
            format.FromFloat(&c.value, raw.data(), 1);
            EXPECT_EQ(raw, Bytes(want, bits / 8)) << bits << "-bit";
        }
    }
}

TEST(StreamFormat, FloatFormatsCarryValuesBeyondFullScale)
{
    // Two values beyond full scale, which an integer format would clip, one that has no exact
    // binary form, and one far smaller than the finest integer step. A double holds every float
    // exactly, so the trip through 64 bits must return the same value.
    const float values[] = {1.75f, -3.0f, 0.1f, -1e-30f};
    for (float v : values) {
        const StreamFormat f32 = Make(Format(kFloat, 32, 1));
        const StreamFormat f64 = Make(Format(kFloat, 64, 1));
        float raw32 = 0;
        double raw64 = 0;
        f32.FromFloat(&v, &raw32, 1);
        f64.FromFloat(&v, &raw64, 1);
        EXPECT_EQ(raw32, v);
        EXPECT_EQ(raw64, double(v));
        float back = 0;
        f64.ToFloat(&raw64, &back, 1);
        EXPECT_EQ(back, v);
    }
    const double precise = 0.1;  // a double the client's float cannot hold: the nearest float
    float back = 0;
    Make(Format(kFloat, 64, 1)).ToFloat(&precise, &back, 1);
    EXPECT_EQ(back, 0.1f);
}

// The client side is interleaved in both cases: the same scaled array is expected from, and fed
// to, either physical layout.
TEST(StreamFormat, LayoutsInterleavedAndNonInterleaved)
{
    // Two channels, three frames: left = 1, 2, 3 and right = -1, -2, -3 (in units of 2^-15).
    const float interleaved[] = {1, -1, 2, -2, 3, -3};
    float scaled[6];
    for (int i = 0; i < 6; ++i) {
        // Dividing a small integer by a power of two is exact in a float, which lets the results
        // below be compared byte for byte with memcmp.
        scaled[i] = interleaved[i] / 32768.0f;
    }
    const int16_t planes[] = {1, 2, 3, -1, -2, -3};
    const int16_t frames[] = {1, -1, 2, -2, 3, -3};
    struct Case {
        bool interleaved;
        const int16_t* raw;
    } cases[] = {{true, frames}, {false, planes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interleaved ? "interleaved" : "non-interleaved");
        const StreamFormat format = Make(Format(kInt, 16, 2, c.interleaved));
        // Three frames of two 2-byte samples take 12 bytes in both layouts, although
        // mBytesPerFrame is 4 for one and 2 for the other. The byte count must cover all planes,
        // not just the first.
        EXPECT_EQ(format.Bytes(3), 12U);
        float out[6] = {};
        format.ToFloat(c.raw, out, 3);
        EXPECT_EQ(std::memcmp(out, scaled, sizeof out), 0);
        int16_t raw[6] = {};
        format.FromFloat(scaled, raw, 3);
        EXPECT_EQ(std::memcmp(raw, c.raw, sizeof raw), 0);
    }
    // 24-bit samples are three bytes each, least significant first, planes one after the other.
    const StreamFormat format = Make(Format(kInt, 24, 2, false));
    // The left plane holds 1 and 8388607, the right plane -8388608 and -1. The output alternates
    // left and right, so the second plane's first sample lands in out[1].
    const uint8_t raw24[] = {0x01, 0x00, 0x00, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF};
    float out[4] = {};
    format.ToFloat(raw24, out, 2);
    EXPECT_EQ(out[0], 1.0f / 8388608.0f);  // frame 0, left
    EXPECT_EQ(out[1], -1.0f);              // frame 0, right
    EXPECT_EQ(out[2], float(8388607.0 / 8388608.0));
    EXPECT_EQ(out[3], -1.0f / 8388608.0f);
}

TEST(StreamFormat, FormatsTheServerCannotCarryAreRefusedWithAReason)
{
    // Starts from an accepted 16-bit stereo format and applies one change, so a refusal can be
    // traced to the fields that the row touches. Rows that alter the channel count also adjust the
    // byte sizes to match, leaving the count itself as the reason: 100000 channels of 2 bytes make
    // 200000 bytes per frame.
    auto with = [](auto change) {
        AudioStreamBasicDescription f = Format(kInt, 16, 2);
        change(f);
        return f;
    };
    const AudioStreamBasicDescription refused[] = {
        with([](auto& f) { f.mFormatID = 0x61616320; }),                                // 'aac '
        with([](auto& f) { f.mFormatFlags |= kAudioFormatFlagIsBigEndian; }),            // foreign endian
        with([](auto& f) { f.mFormatFlags &= ~kAudioFormatFlagIsSignedInteger; }),       // unsigned
        with([](auto& f) { f.mFormatFlags |= kAudioFormatFlagIsFloat; }),                // both
        Format(kInt, 8, 2),
        Format(kFloat, 16, 2),
        Format(kInt, 20, 2),
        with([](auto& f) { f.mBytesPerFrame = 8; f.mBytesPerPacket = 8; }),              // 16 bits in 4 bytes
        with([](auto& f) { f.mFramesPerPacket = 2; }),
        with([](auto& f) { f.mChannelsPerFrame = 0; f.mBytesPerFrame = 0; f.mBytesPerPacket = 0; }),
        with([](auto& f) { f.mChannelsPerFrame = 100000; f.mBytesPerFrame = 200000; f.mBytesPerPacket = 200000; }),
        with([](auto& f) { f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved; }),      // frame size of all channels
    };
    for (size_t i = 0; i < std::size(refused); ++i) {
        // A fresh string for each case, so a reason left by an earlier refusal cannot satisfy the
        // check that one was given.
        std::string why;
        EXPECT_FALSE(StreamFormat::From(refused[i], why).Valid()) << "case " << i;
        EXPECT_FALSE(why.empty()) << "case " << i;
    }
    // The counterpart to the refusals: each accepted sample type appears here, in one or the other
    // layout, with one, two and eight channels.
    for (const auto& f : {Format(kInt, 16, 2), Format(kInt, 24, 1), Format(kInt, 32, 8, false), Format(kFloat, 32, 2),
                          Format(kFloat, 64, 2, false)}) {
        std::string why;
        EXPECT_TRUE(StreamFormat::From(f, why).Valid()) << why;
    }
}

}  // namespace
}  // namespace korvalen::audio
