// Everything at once, as in the audio server: the output device's IO thread writing the mix,
// the microphone device's IO thread serving two clients, a controller writing the heartbeat and
// another reading 'kwrd'. Runs under ThreadSanitizer (label concurrent); also checks that no
// frame is ever torn or delivered under the wrong sample time.

#include "DriverHost.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace korvalen::test;

namespace {

// A frame that names its own sample time: left = t, right = -t (both exact in a float for
// t < 2^24), so a torn or misplaced frame is visible.
void Encode(UInt64 t, Float32* frame)
{
    frame[0] = Float32(t % (1u << 24)) + 1.0f;
    frame[1] = -frame[0];
}

} // namespace

TEST(DriverConcurrency, IOHeartbeatAndReaderListTogether)
{
    const auto& host = DriverHost::Get();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    const AudioObjectID mic = host.DeviceByUID("com.korvalen.audio.microphone");
    const AudioObjectID output = host.DeviceByUID("com.korvalen.audio.output");
    ASSERT_NE(mic, kAudioObjectUnknown);
    ASSERT_NE(output, kAudioObjectUnknown);
    const AudioObjectID micStream = host.StreamOf(mic);
    const AudioObjectID outputStream = host.StreamOf(output);
    ASSERT_EQ(host.AddClient(mic, 1, 111), kAudioHardwareNoError);
    ASSERT_EQ(host.AddClient(mic, 2, 222), kAudioHardwareNoError);
    ASSERT_EQ(host.Table().StartIO(host.Ref(), output, 0), kAudioHardwareNoError);
    ASSERT_EQ(host.Table().StartIO(host.Ref(), mic, 1), kAudioHardwareNoError);
    ASSERT_EQ(host.Table().StartIO(host.Ref(), mic, 2), kAudioHardwareNoError);

    constexpr UInt32 kFrames = 256;
    std::atomic<bool> stop{false};
    std::atomic<UInt64> written{0}; // sample time up to which the writer has stored
    std::atomic<long> badFrames{0};
    std::atomic<long> deliveredFrames{0};
    std::atomic<long> exactFrames{0};
    std::atomic<long> readerLists{0};
    std::atomic<long> listsNamingBoth{0};

    std::thread writer([&] {
        std::vector<Float32> mix(2 * kFrames);
        for (UInt64 t = 0; !stop.load(); t += kFrames) {
            for (UInt32 i = 0; i < kFrames; ++i) {
                Encode(t + i, &mix[2 * i]);
            }
            host.DoIO(output, outputStream, 0, kAudioServerPlugInIOOperationWriteMix, Float64(t),
                mix.data(), kFrames);
            written.store(t + kFrames);
        }
    });
    std::thread reader([&] {
        std::vector<Float32> buffer(2 * kFrames);
        while (!stop.load()) {
            // Just behind the writer, and sometimes where it is writing right now.
            const UInt64 end = written.load();
            const UInt64 t = end >= kFrames ? end - kFrames / 2 : 0;
            for (const UInt32 client : {1u, 2u}) {
                host.DoIO(mic, micStream, client, kAudioServerPlugInIOOperationReadInput,
                    Float64(t), buffer.data(), kFrames);
                for (UInt32 i = 0; i < kFrames; ++i) {
                    const Float32* frame = &buffer[2 * i];
                    if (frame[0] == 0.0f && frame[1] == 0.0f) {
                        continue;
                    }
                    // Whole, and stored under this sample time's slot. (A writer a full store
                    // ahead may replace the slot between the driver's check and its copy: the
                    // newer frame of the same slot is the accepted one-frame error.)
                    const UInt64 stored = UInt64(frame[0]) - 1;
                    const bool whole = frame[1] == -frame[0] && frame[0] >= 1.0f;
                    if (!whole || stored % 65536 != (t + i) % (1u << 24) % 65536) {
                        badFrames.fetch_add(1);
                    }
                    exactFrames.fetch_add(stored == (t + i) % (1u << 24) ? 1 : 0);
                    deliveredFrames.fetch_add(1);
                }
            }
        }
    });
    std::thread heartbeat([&] {
        while (!stop.load()) {
            host.Heartbeat("on");
            host.Heartbeat("off");
            (void)host.String(kAudioObjectPlugInObject, kHeartbeat);
        }
        host.Heartbeat("on");
    });
    std::thread readers([&] {
        while (!stop.load()) {
            const std::string list = host.Readers();
            readerLists.fetch_add(1);
            if (list == "111,222") {
                listsNamingBoth.fetch_add(1);
            }
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop.store(true);
    writer.join();
    reader.join();
    heartbeat.join();
    readers.join();

    EXPECT_EQ(badFrames.load(), 0);
    EXPECT_GT(deliveredFrames.load(), 0);
    EXPECT_GT(exactFrames.load(), deliveredFrames.load() / 2);
    EXPECT_GT(readerLists.load(), 0);
    EXPECT_GT(listsNamingBoth.load(), 0);
    EXPECT_EQ(host.Readers(), "111,222");
    EXPECT_EQ(host.Devices().size(), 2u);
}
