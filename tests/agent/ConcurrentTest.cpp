// Both IO procedures on their own threads at unrelated rates, as the audio system runs them, while
// the main thread reads what the agent logs. Run under ThreadSanitizer too.
#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using harness::BufferList;

TEST(ConcurrentTest, ProceduresOnTwoThreadsWhileTheLogIsRead)
{
    // A slow ramp: input frame j is j / 2^20. Interpolation between consecutive ramp values
    // never goes back and never moves on by much more than one ramp step, so the sequence of
    // samples played tells a stale, torn or skipped ring slot from a good one.
    constexpr std::uint32_t kFrames = 1u << 19;
    constexpr float kRampStep = 1.0f / static_cast<float>(1u << 20);
    pt::gGain = 2.0f;  // left behind by an earlier run; the first input callback puts 1.0 in force
    harness::StartEngine(48000.0);
    const std::uint64_t w0 = pt::gW.load();
    const std::uint64_t r0 = pt::gR.load();
    const std::uint32_t cuts0 = pt::gCut.load();

    std::atomic<bool> inputDone{false};
    std::atomic<bool> outputDone{false};

    std::thread input([&] {
        BufferList in;
        in.AddSilence(1, 160);
        AudioBufferList* list = in.Get();
        float* samples = in.Samples(0).data();
        std::uint32_t frame = 1;
        for (std::uint32_t callback = 0; frame < kFrames; ++callback) {
            // Keep the writer well behind the reader's slots: a lap is allowed by design (the
            // next output callback cuts), but this test wants every sample accounted for.
            while (pt::gW.load() - pt::gR.load() > 8000) {
                std::this_thread::yield();
            }
            const std::uint32_t n = std::min<std::uint32_t>(97 + callback % 64, kFrames - frame);
            for (std::uint32_t k = 0; k < n; ++k) {
                samples[k] = static_cast<float>(frame + k) * kRampStep;
            }
            list->mBuffers[0].mDataByteSize = n * 4;
            pt::InIO(0, nullptr, list, nullptr, nullptr, nullptr, nullptr);
            frame += n;
        }
        inputDone = true;
    });

    std::vector<float> played;
    played.reserve(kFrames + kFrames / 64);
    bool channelsDiffer = false;
    std::thread output([&] {
        BufferList out;
        out.AddSilence(2, 256);
        AudioBufferList* list = out.Get();
        const float* samples = out.Samples(0).data();
        while (true) {
            const bool finished = inputDone.load();
            pt::OutIO(0, nullptr, nullptr, nullptr, list, nullptr, nullptr);
            bool any = false;
            for (std::size_t k = 0; k < 256; ++k) {
                channelsDiffer |= samples[2 * k] != samples[2 * k + 1];
                if (samples[2 * k] != 0.0f) {
                    played.push_back(samples[2 * k]);
                    any = true;
                }
            }
            if (finished && !any) {
                break;  // the rest is less than the priming threshold
            }
        }
        outputDone = true;
    });

    // The agent's log line, read over and over while both procedures run.
    bool readerPassedWriter = false;
    bool valueOutOfRange = false;
    long lines = 0;
    char line[256];
    while (!outputDone.load()) {
        const std::uint64_t r = pt::gR.load();
        const std::uint64_t w = pt::gW.load();
        readerPassedWriter |= r > w;
        const double fill = pt::gFill.load(std::memory_order_relaxed);
        const double target = pt::gTarget.load(std::memory_order_relaxed);
        const double drift = pt::gDrift.load(std::memory_order_relaxed);
        const float gain = pt::gGain.load(std::memory_order_relaxed);
        const double inRate = pt::gInRate.load(std::memory_order_relaxed);
        valueOutOfRange |= target < 1440.0 || target > 5760.0 || drift < -0.005 || drift > 0.005 || (gain != 1.0f && gain != 2.0f) ||
                           inRate != 48000.0 || fill < 0.0;
        std::snprintf(line, sizeof line,
                      "ring=%.1fms smooth=%.1fms target=%.1fms drift=%+.3f%% gain=%.2f dry=%u cut=%u inRate=%.0f "
                      "legacy=%d",
                      static_cast<double>(w - r) / 48.0, fill / 48.0, target / 48.0, drift * 100.0,
                      static_cast<double>(gain), pt::gDry.load(), pt::gCut.load(), inRate,
                      pt::gLegacy.load() ? 1 : 0);
        ++lines;
        std::this_thread::yield();
    }
    input.join();
    output.join();

    EXPECT_GT(lines, 0);
    EXPECT_FALSE(readerPassedWriter);
    EXPECT_FALSE(valueOutOfRange) << line;
    EXPECT_FALSE(channelsDiffer);
    EXPECT_EQ(cuts0, pt::gCut.load());
    EXPECT_GE(pt::gBlocks, 300) << "the run reached the holding phase";

    // Everything consumed was played once, in order: the reset value 0 first, then the ramp.
    const std::uint64_t produced = pt::gW.load() - w0;
    const std::uint64_t consumed = pt::gR.load() - r0;
    EXPECT_LT(produced - consumed, 1920u);
    ASSERT_EQ(consumed - 1, played.size());
    std::size_t faults = 0;
    for (std::size_t i = 1; i < played.size(); ++i) {
        const float step = played[i] - played[i - 1];
        if (step < 0.0f || step > 1.5f * kRampStep) {
            if (faults++ < 5) {
                ADD_FAILURE() << "sample " << i << ": " << played[i - 1] << " then " << played[i];
            }
        }
    }
    EXPECT_EQ(0u, faults);
    EXPECT_NEAR(static_cast<double>(kFrames - 1) * kRampStep, played.back(), 1920.0 * kRampStep);
}

// The log's ring fill while the reader keeps draining the ring to empty: each round the writer
// appends 1920 samples and the reader consumes all of them and more (an underrun). A fill taken
// from a write position older than the read position would wrap to a value near 2^64.
TEST(ConcurrentTest, LoggedFillNeverWraps)
{
    harness::StartEngine(48000.0);
    std::atomic<bool> stop{false};
    std::thread io([&] {
        BufferList in;
        in.AddSilence(1, 1920);
        BufferList out;
        out.AddSilence(1, 4096);
        while (!stop.load(std::memory_order_relaxed)) {
            pt::InIO(0, nullptr, in.Get(), nullptr, nullptr, nullptr, nullptr);
            pt::OutIO(0, nullptr, nullptr, nullptr, out.Get(), nullptr, nullptr);
        }
    });
    std::uint64_t largest = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 1000; ++i) {
            largest = std::max(largest, pt::RingFill());
        }
    }
    stop = true;
    io.join();
    // A read position loaded first may be stale by any number of rounds (the reading thread can
    // be preempted between the loads), which makes a large fill; it is never larger than 2^63.
    EXPECT_LT(largest, std::uint64_t{1} << 63) << "the fill wrapped";
}

}  // namespace
