/*
 * Converts audio samples between a driver's physical layout and interleaved 32-bit float. Each
 * sample struct loads and stores one value, and the ToFloat and FromFloat templates run it over a
 * whole buffer, with the layout fixed at compile time. MakeCodec turns each pairing of sample type
 * and interleaving into a pair of function pointers, kept in the constant table kCodecs.
 * StreamFormat::From checks a stream description against that table and returns a format pointing
 * at the matching entry, or an invalid one with the reason. From must have succeeded before the
 * conversions are called, as they go through that pointer unchecked.
 */
#include "StreamFormat.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

namespace korvalen::audio {

namespace {

// Float to integer of `bits` bits: scaled by the full scale, rounded to nearest, clipped; NaN is
// silence. Computed in double so that 32-bit full scale is exact.
template <typename Int, int Bits>
Int Quantize(float value) KORVALEN_NONBLOCKING
{
    // For 16 bits kScale is 32768 and kMax 32767. An input of 1.0 scales to 32768 and is clipped
    // to 32767, while -1.0 gives exactly -32768.
    constexpr double kScale = double(int64_t(1) << (Bits - 1));
    constexpr double kMax = kScale - 1.0;
    const double scaled = double(value) * kScale;
    // Clipping comes before the cast, because converting a double that does not fit the integer
    // type is undefined behaviour.
    if (scaled >= kMax) {
        return Int(kMax);
    }
    if (scaled <= -kScale) {
        return Int(-kScale);
    }
    // NaN compares false with everything, so it passes both clip tests and has to be caught before
    // the cast.
    if (std::isnan(scaled)) {
        return 0;
    }
    // Under the default rounding mode a tie goes to the even neighbour: 2.5 becomes 2 and 3.5
    // becomes 4. The value is below kMax here, so rounding up cannot exceed it.
    return Int(std::nearbyint(scaled));
}

// One sample layout: how a sample is loaded as float and stored from float.
struct Int16Sample {
    static constexpr uint32_t kBytes = 2;
    static float Load(const uint8_t* p) KORVALEN_NONBLOCKING
    {
        int16_t v;
        // Copied rather than read through a cast pointer, as p may not be aligned for the type.
        std::memcpy(&v, p, sizeof v);
        return float(v) * (1.0f / 32768.0f);
    }
    static void Store(float f, uint8_t* p) KORVALEN_NONBLOCKING
    {
        const int16_t v = Quantize<int16_t, 16>(f);
        std::memcpy(p, &v, sizeof v);
    }
};

struct Int24Sample {
    static constexpr uint32_t kBytes = 3;
    // The three bytes in native order: least significant first on a little-endian machine.
    static constexpr bool kLittle = std::endian::native == std::endian::little;
    static float Load(const uint8_t* p) KORVALEN_NONBLOCKING
    {
        const uint32_t lo = kLittle ? p[0] : p[2];
        const uint32_t mid = p[1];
        const uint32_t hi = kLittle ? p[2] : p[0];
        // The sample is built in the upper three bytes and shifted down by eight, which copies its
        // sign bit into the top byte. Bytes FF FF FF form 0xFFFFFF00 and become -1; 00 00 80 on a
        // little-endian machine becomes -8388608, which loads as -1.0.
        const int32_t v = int32_t((lo << 8) | (mid << 16) | (hi << 24)) >> 8;  // sign from the top byte
        return float(v) * (1.0f / 8388608.0f);
    }
    static void Store(float f, uint8_t* p) KORVALEN_NONBLOCKING
    {
        // Converting to unsigned keeps the two's complement bits, so -1 is stored as FF FF FF. The
        // dropped top byte holds only copies of the sign, since Quantize has limited the value to
        // 24 bits.
        const uint32_t v = uint32_t(Quantize<int32_t, 24>(f));
        p[kLittle ? 0 : 2] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[kLittle ? 2 : 0] = uint8_t(v >> 16);
    }
};

struct Int32Sample {
    static constexpr uint32_t kBytes = 4;
    static float Load(const uint8_t* p) KORVALEN_NONBLOCKING
    {
        int32_t v;
        std::memcpy(&v, p, sizeof v);
        // A float holds 24 significant bits, so the low bits of a large sample are lost, in one
        // rounding at the end. 2147483647 loads as 1.0, and Store clips that back to 2147483647.
        return float(double(v) * (1.0 / 2147483648.0));
    }
    static void Store(float f, uint8_t* p) KORVALEN_NONBLOCKING
    {
        const int32_t v = Quantize<int32_t, 32>(f);
        std::memcpy(p, &v, sizeof v);
    }
};

struct Float32Sample {
    static constexpr uint32_t kBytes = 4;
    static float Load(const uint8_t* p) KORVALEN_NONBLOCKING
    {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void Store(float f, uint8_t* p) KORVALEN_NONBLOCKING { std::memcpy(p, &f, sizeof f); }
};

struct Float64Sample {
    static constexpr uint32_t kBytes = 8;
    static float Load(const uint8_t* p) KORVALEN_NONBLOCKING
    {
        double v;
        std::memcpy(&v, p, sizeof v);
        return float(v);
    }
    static void Store(float f, uint8_t* p) KORVALEN_NONBLOCKING
    {
        const double v = f;
        std::memcpy(p, &v, sizeof v);
    }
};

// Where channel c of frame i lies, in samples from the start of the buffer.
template <bool Interleaved>
size_t SampleIndex(uint32_t frame, uint32_t channel, uint32_t frames, uint32_t channels) KORVALEN_NONBLOCKING
{
    // With 4 frames of 2 channels, channel 1 of frame 1 is sample 3 when interleaved (1 * 2 + 1)
    // and sample 5 when not (1 * 4 + 1). Widening to size_t first keeps the product from wrapping
    // at 32 bits.
    return Interleaved ? size_t(frame) * channels + channel : size_t(channel) * frames + frame;
}

template <typename Sample, bool Interleaved>
void ToFloat(const void* physical, float* out, uint32_t frames, uint32_t channels) KORVALEN_NONBLOCKING
{
    const auto* in = static_cast<const uint8_t*>(physical);
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            // The float side is interleaved whatever the physical side is. The physical index
            // counts samples and the pointer counts bytes, hence the factor kBytes.
            out[size_t(i) * channels + c] =
                Sample::Load(in + SampleIndex<Interleaved>(i, c, frames, channels) * Sample::kBytes);
        }
    }
}

template <typename Sample, bool Interleaved>
void FromFloat(const float* in, void* physical, uint32_t frames, uint32_t channels) KORVALEN_NONBLOCKING
{
    auto* out = static_cast<uint8_t*>(physical);
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            Sample::Store(in[size_t(i) * channels + c],
                          out + SampleIndex<Interleaved>(i, c, frames, channels) * Sample::kBytes);
        }
    }
}

template <typename Sample, bool Interleaved>
constexpr StreamFormat::Codec MakeCodec()
{
    return {Sample::kBytes, &ToFloat<Sample, Interleaved>, &FromFloat<Sample, Interleaved>};
}

// Every format the server carries, found by its flags and sample size.
struct Entry {
    bool isFloat;
    uint32_t bits;
    bool interleaved;
    StreamFormat::Codec codec;
};

// StreamFormat objects keep pointers to the codecs in here, so the table must have static
// lifetime. A new sample type needs one row for each interleaving.
constexpr Entry kCodecs[] = {
    {false, 16, true, MakeCodec<Int16Sample, true>()},
    {false, 16, false, MakeCodec<Int16Sample, false>()},
    {false, 24, true, MakeCodec<Int24Sample, true>()},
    {false, 24, false, MakeCodec<Int24Sample, false>()},
    {false, 32, true, MakeCodec<Int32Sample, true>()},
    {false, 32, false, MakeCodec<Int32Sample, false>()},
    {true, 32, true, MakeCodec<Float32Sample, true>()},
    {true, 32, false, MakeCodec<Float32Sample, false>()},
    {true, 64, true, MakeCodec<Float64Sample, true>()},
    {true, 64, false, MakeCodec<Float64Sample, false>()},
};

}  // namespace

// The tests run in order and the first that fails sets the reason; on success `why` is left
// untouched.
StreamFormat StreamFormat::From(const AudioStreamBasicDescription& f, std::string& why)
{
    const bool isFloat = (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    const bool isSigned = (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
    const bool interleaved = (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
    if (f.mFormatID != kAudioFormatLinearPCM) {
        why = "not linear PCM";
        return {};
    }
    // kAudioFormatFlagsNativeEndian is either zero or the big-endian bit, so comparing the masked
    // flag with it works on both kinds of machine.
    if ((f.mFormatFlags & kAudioFormatFlagIsBigEndian) != kAudioFormatFlagsNativeEndian) {
        why = "not native endian";
        return {};
    }
    // Equal means both flags are set or neither is. Exactly one must be set, which lets the table
    // search below look at isFloat alone.
    if (isFloat == isSigned) {
        why = isFloat ? "both float and integer" : "unsigned integer samples";
        return {};
    }
    if (f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > StreamFormat::kMaxChannels) {
        why = "channel count " + std::to_string(f.mChannelsPerFrame);
        return {};
    }
    const Entry* entry = nullptr;
    for (const Entry& e : kCodecs) {
        if (e.isFloat == isFloat && e.bits == f.mBitsPerChannel && e.interleaved == interleaved) {
            entry = &e;
        }
    }
    if (!entry) {
        why = std::to_string(f.mBitsPerChannel) + "-bit " + (isFloat ? "float" : "integer") + " samples";
        return {};
    }
    // Packed: each sample fills its bytes exactly, one frame per packet.
    const uint32_t frameBytes = entry->codec.bytesPerSample * (interleaved ? f.mChannelsPerFrame : 1);
    // For interleaved 24-bit stereo this asks for 3 * 2 = 6 bytes per frame. Without interleaving
    // the description covers a single channel, so it is 3. 24-bit samples held in four bytes would
    // give 8 and are refused here.
    if (f.mBytesPerFrame != frameBytes || f.mFramesPerPacket != 1 || f.mBytesPerPacket != frameBytes) {
        why = "not packed (" + std::to_string(f.mBytesPerFrame) + " bytes per frame, " +
              std::to_string(f.mBytesPerPacket) + " per packet, " + std::to_string(f.mFramesPerPacket) +
              " frames per packet)";
        return {};
    }
    return StreamFormat(&entry->codec, f.mChannelsPerFrame);
}

}  // namespace korvalen::audio
