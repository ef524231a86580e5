// The IO paths allocate nothing, for compilers without RealtimeSanitizer: this program replaces
// the global operator new (exported, so the loaded driver's calls come here as well) and counts
// the allocations made on the thread that runs the IO cycles. The driver's own threads (the
// presence watcher, the reader watch telling the host of a new reader) may allocate meanwhile:
// they are not the IO path.

#include "DriverHost.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
std::atomic<long> allocations{0};
thread_local bool countedThread = false;

void Count()
{
    if (countedThread) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}
}

void* operator new(std::size_t size)
{
    Count();
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    Count();
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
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

using namespace korvalen::test;

TEST(DriverRealtime, IOCyclesAllocateNothing)
{
    countedThread = true;
    const auto& host = DriverHost::Get();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    const AudioObjectID mic = host.DeviceByUID("com.korvalen.audio.microphone");
    const AudioObjectID output = host.DeviceByUID("com.korvalen.audio.output");
    const AudioObjectID micStream = host.StreamOf(mic);
    const AudioObjectID outputStream = host.StreamOf(output);
    ASSERT_EQ(host.AddClient(mic, 5, 5000), kAudioHardwareNoError);
    ASSERT_EQ(host.AddClient(mic, 6, 6000), kAudioHardwareNoError);
    ASSERT_EQ(host.Table().StartIO(host.Ref(), output, 0), kAudioHardwareNoError);
    ASSERT_EQ(host.Table().StartIO(host.Ref(), mic, 5), kAudioHardwareNoError);
    std::vector<Float32> buffer(2 * 512, 0.25f);

    // The counter sees allocations made inside the driver: the kit's answer to a list property
    // builds a vector there.
    long before = allocations.load();
    (void)host.Devices();
    ASSERT_GT(allocations.load(), before) << "operator new of the driver is not counted";

    auto cycle = [&](Float64 t) {
        Float64 sampleTime = 0;
        UInt64 hostTime = 0;
        UInt64 seed = 0;
        host.Table().GetZeroTimeStamp(host.Ref(), output, 0, &sampleTime, &hostTime, &seed);
        host.Table().GetZeroTimeStamp(host.Ref(), mic, 5, &sampleTime, &hostTime, &seed);
        host.DoIO(output, outputStream, 0, kAudioServerPlugInIOOperationWriteMix, t, buffer.data(), 512);
        // Both readers, and the first read of a new process claims its slot.
        host.DoIO(mic, micStream, 5, kAudioServerPlugInIOOperationReadInput, t, buffer.data(), 512);
        host.DoIO(mic, micStream, 6, kAudioServerPlugInIOOperationReadInput, t, buffer.data(), 512);
        host.DoIO(mic, micStream, 0, kAudioServerPlugInIOOperationReadInput, t, buffer.data(), 512);
    };
    before = allocations.load();
    for (int i = 0; i < 300; ++i) {
        cycle(Float64(i) * 512);
    }
    EXPECT_EQ(allocations.load(), before);
}
