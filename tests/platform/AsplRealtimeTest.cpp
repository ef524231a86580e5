// The kit's IO path allocates nothing. Counted here with a replaced operator new on the IO
// thread; under RealtimeSanitizer the kit's non-blocking IO entries are checked as well (any
// allocation, lock or blocking call below them stops the test).
#include "AsplTestSupport.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
thread_local long tAllocations = 0;
}

void* operator new(std::size_t size)
{
    ++tAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// Volume below unity and a handler that reads client and stream, so every default hook works.
class TouchingHandler : public aspl::IORequestHandler {
public:
    void OnReadClientInput(const std::shared_ptr<aspl::Client>& client,
                           const std::shared_ptr<aspl::Stream>& stream, Float64 zero, Float64 time,
                           void* bytes, UInt32 count) override
    {
        pids += client ? client->GetProcessID() : 0;
        channels += stream->GetChannelCount();
        aspl::IORequestHandler::OnReadClientInput(client, stream, zero, time, bytes, count);
    }
    long pids = 0;
    long channels = 0;
};

TEST(AsplRealtimeTest, IOCyclesAllocateNothing)
{
    KitTree t;
    auto handler = std::make_shared<TouchingHandler>();
    t.device->SetIOHandler(handler);
    t.device->GetVolumeControlByIndex(kAudioObjectPropertyScopeOutput, 0)->SetScalarValue(0.5f);
    t.plugin->AddDevice(t.device);
    const AudioObjectID dev = t.device->GetID();
    AudioServerPlugInClientInfo info{3, 77, true, nullptr};
    ASSERT_EQ((*t.ref)->AddDeviceClient(t.ref, dev, &info), kAudioHardwareNoError);
    ASSERT_EQ((*t.ref)->StartIO(t.ref, dev, 3), kAudioHardwareNoError);

    long allocations = -1;
    OSStatus worst = kAudioHardwareNoError;
    // A thread of its own, as the host's IO thread: set-up allocations above are not counted.
    std::thread io([&] {
        Float32 buffer[512 * 2] = {};
        const long before = tAllocations;
        for (int i = 0; i < 200; ++i) {
            Float64 sample = 0;
            UInt64 host = 0;
            UInt64 seed = 0;
            OSStatus s = (*t.ref)->GetZeroTimeStamp(t.ref, dev, 3, &sample, &host, &seed);
            const auto cycle = Cycle(512.0 * i, 512.0 * i, 512);
            for (UInt32 op : {kAudioServerPlugInIOOperationReadInput, kAudioServerPlugInIOOperationProcessInput}) {
                Boolean willDo = 0;
                Boolean inPlace = 0;
                s |= (*t.ref)->WillDoIOOperation(t.ref, dev, 3, op, &willDo, &inPlace);
                s |= (*t.ref)->BeginIOOperation(t.ref, dev, 3, op, 512, &cycle);
                s |= (*t.ref)->DoIOOperation(t.ref, dev, t.input->GetID(), 3, op, 512, &cycle, buffer, nullptr);
                s |= (*t.ref)->EndIOOperation(t.ref, dev, 3, op, 512, &cycle);
            }
            for (UInt32 op : {kAudioServerPlugInIOOperationProcessMix, kAudioServerPlugInIOOperationWriteMix}) {
                s |= (*t.ref)->DoIOOperation(t.ref, dev, t.output->GetID(), 0, op, 512, &cycle, buffer, nullptr);
            }
            worst |= s;
        }
        allocations = tAllocations - before;
    });
    io.join();
    EXPECT_EQ(worst, kAudioHardwareNoError);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(handler->pids, 200 * 77) << "the hook saw the client every cycle";
    EXPECT_EQ(handler->channels, 200 * 2);
    (*t.ref)->StopIO(t.ref, dev, 3);
}

}  // namespace
