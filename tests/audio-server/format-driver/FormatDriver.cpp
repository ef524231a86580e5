// A driver of the most ordinary kind, built on the kit, for the server's format tests:
//   "Format Pattern" (input only): every input stream delivers a known pattern of its physical
//       format as a function of the sample time (FormatShape.hpp);
//   "Format Loopback" (one output and one input stream): the bytes written by write-mix at an
//       output sample time come back unchanged from read-input at the same input sample time.
// Both publish the shape named by the server's environment (FormatShape.hpp).
#include "FormatShape.hpp"

#include <aspl/Driver.hpp>

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <memory>
#include <vector>

#define FORMAT_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace korvalen::test::formats;

// Where sample (frame, channel) lies in a buffer of the stream's physical format, in samples.
size_t SampleAt(const AudioStreamBasicDescription& f, uint32_t frame, uint32_t channel, uint32_t frames)
{
    const bool interleaved = (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
    return interleaved ? size_t(frame) * f.mChannelsPerFrame + channel : size_t(channel) * frames + frame;
}

void StoreInteger(uint8_t* p, int64_t v, uint32_t bytes)
{
    // Native endian (little-endian here): least significant byte first.
    for (uint32_t i = 0; i < bytes; ++i) {
        p[i] = uint8_t(uint64_t(v) >> (8 * i));
    }
}

class Handler : public aspl::IORequestHandler {
public:
    explicit Handler(Shape shape) : shape_(std::move(shape)), loop_(kLoopFrames * kMaxFrameBytes), times_(kLoopFrames, -1)
    {
    }

    void OnReadClientInput(const std::shared_ptr<aspl::Client>&, const std::shared_ptr<aspl::Stream>& stream,
                           Float64, Float64 timestamp, void* bytes, UInt32 bytesCount) override
    {
        const AudioStreamBasicDescription f = stream->GetPhysicalFormat();
        const uint32_t bps = f.mBitsPerChannel / 8;
        const uint32_t frames = bytesCount / f.mBytesPerFrame;
        auto* out = static_cast<uint8_t*>(bytes);
        const uint64_t t0 = uint64_t(timestamp);
        if (stream == loopbackInput_) {
            for (uint32_t i = 0; i < frames; ++i) {
                const size_t slot = size_t((t0 + i) % kLoopFrames);
                const bool written = times_[slot] == int64_t(t0 + i);
                for (uint32_t c = 0; c < f.mChannelsPerFrame; ++c) {
                    uint8_t* to = out + SampleAt(f, i, c, frames) * bps;
                    if (written) {
                        std::memcpy(to, &loop_[slot * kMaxFrameBytes + c * bps], bps);
                    } else {
                        std::memset(to, 0, bps);
                    }
                }
            }
            return;
        }
        const uint32_t s = stream == secondInput_ ? 1 : 0;
        for (uint32_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < f.mChannelsPerFrame; ++c) {
                uint8_t* to = out + SampleAt(f, i, c, frames) * bps;
                if (shape_.isFloat && bps == 4) {
                    const float v = float(PatternFloat(t0 + i, s, c));
                    std::memcpy(to, &v, sizeof v);
                } else if (shape_.isFloat) {
                    const double v = PatternFloat(t0 + i, s, c);
                    std::memcpy(to, &v, sizeof v);
                } else {
                    StoreInteger(to, PatternInteger(t0 + i, s, c, f.mBitsPerChannel), bps);
                }
            }
        }
    }

    void OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>& stream, Float64, Float64 timestamp,
                            const void* bytes, UInt32 bytesCount) override
    {
        const AudioStreamBasicDescription f = stream->GetPhysicalFormat();
        const uint32_t bps = f.mBitsPerChannel / 8;
        const uint32_t frames = bytesCount / f.mBytesPerFrame;
        const auto* in = static_cast<const uint8_t*>(bytes);
        const uint64_t t0 = uint64_t(timestamp);
        for (uint32_t i = 0; i < frames; ++i) {
            const size_t slot = size_t((t0 + i) % kLoopFrames);
            for (uint32_t c = 0; c < f.mChannelsPerFrame; ++c) {
                std::memcpy(&loop_[slot * kMaxFrameBytes + c * bps], in + SampleAt(f, i, c, frames) * bps, bps);
            }
            times_[slot] = int64_t(t0 + i);
        }
    }

    std::shared_ptr<aspl::Stream> loopbackInput_;
    std::shared_ptr<aspl::Stream> secondInput_;

private:
    // The loopback device's IO runs on one thread of the server: no other thread touches the ring.
    static constexpr size_t kLoopFrames = 1 << 18;
    static constexpr size_t kMaxFrameBytes = 8 * 2;
    Shape shape_;
    std::vector<uint8_t> loop_;
    std::vector<int64_t> times_;
};

aspl::StreamParameters StreamOf(const Shape& shape, aspl::Direction direction, uint32_t channels)
{
    aspl::StreamParameters params;
    params.Direction = direction;
    if (!shape.kitDefault) {
        params.Format = FormatOf(shape, channels);
    }
    return params;
}

std::shared_ptr<aspl::Driver> Create()
{
    const char* text = std::getenv(kShapeVariable);
    const Shape shape = ParseShape(text ? text : "");
    auto context = std::make_shared<aspl::Context>();
    auto handler = std::make_shared<Handler>(shape);

    aspl::DeviceParameters patternParams;
    patternParams.Name = "Format Pattern";
    patternParams.DeviceUID = kPatternUID;
    patternParams.SampleRate = shape.rate;
    auto pattern = std::make_shared<aspl::Device>(context, patternParams);
    // A client may switch the pattern device to 48000 Hz.
    pattern->SetAvailableSampleRatesAsync({{Float64(shape.rate), Float64(shape.rate)}, {48000, 48000}});
    for (size_t s = 0; s < shape.inputStreams.size(); ++s) {
        auto stream = pattern->AddStreamAsync(StreamOf(shape, aspl::Direction::Input, shape.inputStreams[s]));
        if (s == 1) {
            handler->secondInput_ = stream;
        }
    }
    pattern->SetIOHandler(handler);

    aspl::DeviceParameters loopbackParams;
    loopbackParams.Name = "Format Loopback";
    loopbackParams.DeviceUID = kLoopbackUID;
    loopbackParams.SampleRate = shape.rate;
    auto loopback = std::make_shared<aspl::Device>(context, loopbackParams);
    loopback->AddStreamAsync(StreamOf(shape, aspl::Direction::Output, 2));
    handler->loopbackInput_ = loopback->AddStreamAsync(StreamOf(shape, aspl::Direction::Input, 2));
    loopback->SetIOHandler(handler);

    auto plugin = std::make_shared<aspl::Plugin>(context);
    plugin->AddDevice(pattern);
    plugin->AddDevice(loopback);
    return std::make_shared<aspl::Driver>(context, plugin);
}

}  // namespace

FORMAT_DRIVER_EXPORT void* FormatDriverEntryPoint(CFAllocatorRef, CFUUIDRef requestedType)
{
    if (requestedType == nullptr || !CFEqual(requestedType, kAudioServerPlugInTypeUUID)) {
        return nullptr;
    }
    static const std::shared_ptr<aspl::Driver> driver = Create();
    return driver->GetReference();
}
