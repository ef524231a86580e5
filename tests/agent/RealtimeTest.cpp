// The IO procedures run on real-time audio threads: they must not allocate. Every global
// operator new of this program is counted; in the RealtimeSanitizer build the same calls also
// abort on any malloc, lock or system call inside the procedures.
#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
std::atomic<long> gAllocations{0};

void* CountedAllocation(std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size)
{
    return CountedAllocation(size);
}
void* operator new[](std::size_t size)
{
    return CountedAllocation(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using harness::BufferList;

// No test macros inside the counted region: only the procedures run there.
OSStatus gStatus = 0;
void In(const AudioBufferList* list)
{
    gStatus |= pt::InIO(0, nullptr, list, nullptr, nullptr, nullptr, nullptr);
}
void Out(AudioBufferList* list)
{
    gStatus |= pt::OutIO(0, nullptr, nullptr, nullptr, list, nullptr, nullptr);
}

// Allocations made by `work`.
template <typename Work>
long AllocationsDuring(Work work)
{
    const long before = gAllocations.load();
    work();
    return gAllocations.load() - before;
}

TEST(RealtimeTest, TheCounterSeesAllocations)
{
    EXPECT_GE(AllocationsDuring([] { std::vector<int> v(100); v[0] = 1; }), 1);
}

// Every path of both procedures: learning and holding, hard and soft clip, legacy gain, priming,
// underruns, cuts, odd buffer lists, time stamps at the device's rate and at another one, and a
// device whose buffers change layout under the procedure.
TEST(RealtimeTest, IOProceduresAllocateNothing)
{
    BufferList stereoIn;
    stereoIn.Add(2, std::vector<float>(2 * 470, 0.3f));
    BufferList splitIn;
    splitIn.Add(1, std::vector<float>(256, 0.01f)).Add(1, std::vector<float>(200, -0.02f)).AddRaw(3, 12, false);
    BufferList shortIn;
    shortIn.Add(2, {0.5f});
    BufferList noBuffersIn;
    BufferList stereoOut;
    stereoOut.AddSilence(2, 512);
    BufferList splitOut;
    splitOut.AddSilence(1, 512).AddRaw(2, 4, true).AddRaw(1, 64, false).AddSilence(0, 300);
    BufferList noBuffersOut;
    // Lists are built before counting starts.
    AudioBufferList* lists[] = {stereoIn.Get(), splitIn.Get(), shortIn.Get(), noBuffersIn.Get(),
                                stereoOut.Get(), splitOut.Get(), noBuffersOut.Get()};
    // Time stamps of 470-frame callbacks at 44100 Hz, then at 24000 Hz.
    AudioTimeStamp time{};
    time.mFlags = kAudioTimeStampSampleHostTimeValid;
    const auto stamped = [&](const AudioBufferList* list, double rate) {
        time.mSampleTime += 470;
        time.mHostTime += static_cast<UInt64>(470 / rate * 1e9);
        EXPECT_EQ(0, pt::InIO(0, nullptr, list, &time, nullptr, nullptr, nullptr));
    };

    for (const bool legacy : {false, true}) {
        for (const float gain : {1.0f, 2.0f}) {
            // One device per run: its buffers keep their layout.
            for (const AudioBufferList* input : {lists[0], lists[1]}) {
                harness::StartEngine(44100.0, gain, legacy);
                const long allocations = AllocationsDuring([&] {
                    for (int i = 0; i < 400; ++i) {  // through learning into holding
                        stamped(input, 44100.0);
                        if (input == lists[0]) {
                            In(lists[2]);
                        }
                        In(lists[3]);
                        In(nullptr);
                        Out(lists[4 + i % 3]);
                        Out(nullptr);
                    }
                    for (int i = 0; i < 40; ++i) {  // overfill and cut
                        In(input);
                    }
                    Out(lists[4]);
                    for (int i = 0; i < 10; ++i) {  // drain to underruns
                        Out(lists[4]);
                    }
                    for (int i = 0; i < 4; ++i) {  // another rate, noticed
                        stamped(input, 24000.0);
                    }
                    In(lists[input == lists[0] ? 1 : 0]);  // another layout, noticed
                    In(input);
                });
                EXPECT_EQ(0, gStatus);
                EXPECT_EQ(0, allocations) << (legacy ? "legacy" : "normal") << " mode, gain " << gain;
                EXPECT_TRUE(pt::gFormatChanged.load());
            }
        }
    }
    EXPECT_GT(pt::gCut.load(), 0u);
    EXPECT_GT(pt::gDry.load(), 0u);
}

}  // namespace
