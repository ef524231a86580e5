// The loopback through the driver's IO operations: what the output device's write-mix stores
// under a sample time, a microphone client's read-input returns at the same sample time.
// These run under RealtimeSanitizer too (label realtime): the IO hooks must not allocate, lock
// or block.

#include "DriverHost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace korvalen::test;

namespace {

constexpr UInt32 kClient = 41;
constexpr pid_t kClientPid = 4100;
constexpr UInt64 kRing = 65536;
constexpr UInt64 kPoison = 0xDEADBEEFCAFEF00DULL;

class DriverLoopback : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const auto& host = DriverHost::Get();
        ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
        mic = host.DeviceByUID("com.korvalen.audio.microphone");
        output = host.DeviceByUID("com.korvalen.audio.output");
        ASSERT_NE(mic, kAudioObjectUnknown);
        ASSERT_NE(output, kAudioObjectUnknown);
        micStream = host.StreamOf(mic);
        outputStream = host.StreamOf(output);
        ASSERT_EQ(host.AddClient(mic, kClient, kClientPid), kAudioHardwareNoError);
        ASSERT_EQ(host.Table().StartIO(host.Ref(), output, 0), kAudioHardwareNoError);
        ASSERT_EQ(host.Table().StartIO(host.Ref(), mic, kClient), kAudioHardwareNoError);
    }

    // Frames as 64-bit units: any bit pattern, NaNs and denormals included, must come back.
    static std::vector<UInt64> Frames(std::size_t count, UInt64 seed)
    {
        std::mt19937_64 random(seed);
        std::vector<UInt64> frames(count);
        for (auto& frame : frames) {
            do {
                frame = random();
            } while (frame == 0);
        }
        return frames;
    }

    static void Write(Float64 sampleTime, std::vector<UInt64> frames)
    {
        const auto& host = DriverHost::Get();
        ASSERT_EQ(host.DoIO(output, outputStream, 0, kAudioServerPlugInIOOperationWriteMix,
                      sampleTime, frames.data(), UInt32(frames.size())),
            kAudioHardwareNoError);
    }

    static std::vector<UInt64> Read(Float64 sampleTime, std::size_t count)
    {
        std::vector<UInt64> frames(count, kPoison);
        const auto& host = DriverHost::Get();
        EXPECT_EQ(host.DoIO(mic, micStream, kClient, kAudioServerPlugInIOOperationReadInput,
                      sampleTime, frames.data(), UInt32(count)),
            kAudioHardwareNoError);
        return frames;
    }

    static inline AudioObjectID mic = 0;
    static inline AudioObjectID output = 0;
    static inline AudioObjectID micStream = 0;
    static inline AudioObjectID outputStream = 0;
};

// Where a frame of `written` (stored from sample time `at`) lands in a read from `from`.
struct Span
{
    const char* name;
    Float64 writeAt;
    std::size_t writeFrames;
    Float64 readAt;
    std::size_t readFrames;
    std::ptrdiff_t offset; // read frame i is written frame i + offset, where that exists
};

} // namespace

TEST_F(DriverLoopback, NothingWrittenReadsAsSilence)
{
    for (const Float64 at : {7.0e6, -7.0e6, 1.0e15}) {
        const auto frames = Read(at, 471);
        for (const UInt64 frame : frames) {
            ASSERT_EQ(frame, 0u) << "at " << at;
        }
    }
}

TEST_F(DriverLoopback, ReturnsTheFramesOfTheSameSampleTimesBitForBit)
{
    const Span spans[] = {
        {"same span", 1000, 512, 1000, 512, 0},
        {"read starts inside", 3000, 512, 3256, 512, 256},
        {"read starts before", 6000, 512, 5744, 512, -256},
        {"read inside a longer write", 9000, 2048, 9100, 471, 100},
        {"odd sizes", 12345, 471, 12345, 477, 0},
        {"across the end of the store", Float64(kRing - 25), 512, Float64(kRing - 25), 512, 0},
        {"fraction truncated", 20000.75, 64, 20000.0, 64, 0},
        {"negative time wraps", -100, 200, -100, 200, 0},
        {"negative wrap read from 0", -300, 400, 0, 100, 300},
        {"late in a long session", 4.0e12 + 17, 256, 4.0e12 + 17, 256, 0},
        // Times no host sends, taken modulo 2^64 rather than converted with undefined results.
        {"above 2^63", 9223372036854779904.0, 64, 9223372036854779904.0, 64, 0},
        {"beyond 2^64 wraps", 18446744073709559808.0, 64, 8192, 64, 0},
        {"below -2^63 wraps", -9223372036854779904.0, 64, 9223372036854771712.0, 64, 0},
    };
    UInt64 seed = 1;
    for (const auto& span : spans) {
        SCOPED_TRACE(span.name);
        const auto written = Frames(span.writeFrames, seed++);
        Write(span.writeAt, written);
        const auto read = Read(span.readAt, span.readFrames);
        for (std::size_t i = 0; i < span.readFrames; ++i) {
            const std::ptrdiff_t source = std::ptrdiff_t(i) + span.offset;
            const UInt64 expected = source >= 0 && source < std::ptrdiff_t(span.writeFrames)
                ? written[std::size_t(source)]
                : 0;
            ASSERT_EQ(read[i], expected) << "frame " << i;
        }
    }
}

TEST_F(DriverLoopback, AFrameIsGoneOnceItsSlotIsWrittenAgain)
{
    const Float64 t = 500000;
    const auto first = Frames(256, 11);
    Write(t, first);
    EXPECT_EQ(Read(t, 256), first);

    // 65536 more frames, in cycles of 512: the last cycle reuses the slots of `first`.
    const auto filler = Frames(512, 12);
    for (UInt64 at = UInt64(t) + 256; at < UInt64(t) + kRing; at += 512) {
        Write(Float64(at), filler);
    }
    const auto later = Frames(256, 13);
    Write(t + Float64(kRing), later);

    for (const UInt64 frame : Read(t, 256)) {
        ASSERT_EQ(frame, 0u) << "a frame stored under another sample time must not be delivered";
    }
    EXPECT_EQ(Read(t + Float64(kRing), 256), later);
    // And a read one ring further on is not yet written.
    for (const UInt64 frame : Read(t + 2 * Float64(kRing), 256)) {
        ASSERT_EQ(frame, 0u);
    }
}

TEST_F(DriverLoopback, EmptyCyclesStoreNothingAndLeaveTheBufferAlone)
{
    const auto& host = DriverHost::Get();
    const Float64 t = 800000;
    UInt64 one = 0x1234;
    ASSERT_EQ(host.DoIO(output, outputStream, 0, kAudioServerPlugInIOOperationWriteMix, t, &one, 0),
        kAudioHardwareNoError);
    EXPECT_EQ(Read(t, 1), std::vector<UInt64>{0});

    UInt64 untouched = kPoison;
    ASSERT_EQ(host.DoIO(mic, micStream, kClient, kAudioServerPlugInIOOperationReadInput, t, &untouched, 0),
        kAudioHardwareNoError);
    EXPECT_EQ(untouched, kPoison);
}

TEST_F(DriverLoopback, IOStartAndStopKeepTheStore)
{
    const auto& host = DriverHost::Get();
    const Float64 t = 900000;
    const auto frames = Frames(128, 21);
    Write(t, frames);
    for (const AudioObjectID device : {mic, output}) {
        const UInt32 client = device == mic ? kClient : 0;
        ASSERT_EQ(host.Table().StopIO(host.Ref(), device, client), kAudioHardwareNoError);
        ASSERT_EQ(host.Table().StartIO(host.Ref(), device, client), kAudioHardwareNoError);
    }
    EXPECT_EQ(Read(t, 128), frames);
}

TEST_F(DriverLoopback, TheStoreOutlivesHidingAndShowing)
{
    const auto& host = DriverHost::Get();
    const Float64 t = 1000000;
    const auto frames = Frames(64, 31);
    Write(t, frames);
    ASSERT_EQ(host.Heartbeat("off"), kAudioHardwareNoError);
    ASSERT_TRUE(host.Devices().empty());
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    ASSERT_EQ(host.DeviceByUID("com.korvalen.audio.microphone"), mic);
    EXPECT_EQ(Read(t, 64), frames);
}

// A wake: the devices' time lines go on far from where they stopped, every slot possibly holding
// a frame of before. Only frames stored under the new sample times come back; the frames of
// before the sleep, also those whose slots the new times fall on, are silence.
TEST_F(DriverLoopback, AfterAJumpOfTheTimeLineOnlyFramesOfTheNewTimesComeBack)
{
    const Float64 slept = 1100000;
    const auto before = Frames(kRing, 41);  // every slot holds a frame of before
    for (std::size_t at = 0; at < before.size(); at += 4096) {
        Write(slept + Float64(at), std::vector<UInt64>(before.begin() + std::ptrdiff_t(at),
                                                      before.begin() + std::ptrdiff_t(at + 4096)));
    }
    // Woken an hour of 48 kHz later, and a whole number of store lengths later (the same slots).
    for (const Float64 jump : {48000.0 * 3600, Float64(kRing) * 1000}) {
        SCOPED_TRACE(jump);
        const Float64 woken = slept + jump;
        for (const UInt64 frame : Read(woken, 512)) {
            ASSERT_EQ(frame, 0u) << "a frame of before the jump";
        }
        const auto after = Frames(512, UInt64(jump));
        Write(woken + 512, after);
        EXPECT_EQ(Read(woken + 512, 512), after);
    }
}
