// The kit's IO path and control hooks, driven through the driver interface table.
#include "AsplTestSupport.hpp"

#include <mach/mach_time_testing.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace {

// Calls the audio driver through its interface table, as a host would, and checks status codes,
// buffer contents and which handler hooks run. The fixture builds a tree with one device and
// installs a single recording handler for both control and IO requests. Each IO call made through
// the fixture goes from the table to the device and on to a hook, which stores a row that the test
// later compares with what it expects. The last test builds its own tree and runs IO while other
// threads change clients, controls, handler and device list.
struct Call {
    const char* hook = "";
    pid_t pid = -1;  // -1: no client argument; 0: null client
    AudioObjectID stream = 0;
    // Sample time of the device's last zero time stamp, not the time of the operation itself.
    Float64 zero = 0;
    // Time of the operation: input operations carry the cycle's input time and mix or output
    // operations its output time, 1000 and 2000 in the hook test.
    Float64 timestamp = 0;
    UInt32 count = 0;  // bytes or frames
    // Stays 0 for "read" and "rite", whose hooks are given a byte count and no channel count.
    UInt32 channels = 0;
};

// Records every hook, into storage made beforehand (the hooks run where nothing may be
// allocated); leaves the kit's defaults in charge of the buffers.
class RecordingHandler : public aspl::ControlRequestHandler, public aspl::IORequestHandler {
public:
    static constexpr size_t kCapacity = 64;

    // A ring of fixed size, so recording a call never allocates. The count keeps growing past the
    // capacity while the slots are reused: the 71st call goes to slot 70 % 64 = 6 and replaces the
    // 7th. Indexing is therefore only meaningful for the latest 64 calls.
    struct Calls {
        Call items[kCapacity];
        size_t count = 0;

        void push_back(const Call& call)
        {
            items[count % kCapacity] = call;
            ++count;
        }
        size_t size() const { return count; }
        bool empty() const { return count == 0; }
        const Call& operator[](size_t i) const { return items[i % kCapacity]; }
        // Needs at least one recorded call. With a count of 0 the subtraction wraps round and the
        // index becomes slot 63, a row nobody wrote, so callers check empty() first.
        const Call& back() const { return items[(count - 1) % kCapacity]; }
    };

    // Counts the attempt before answering, so a start refused through startStatus is included in
    // starts.
    OSStatus OnStartIO() override
    {
        ++starts;
        return startStatus;
    }
    void OnStopIO() override { ++stops; }
    // Keeps a copy of the info for the test, then lets the base class make the client. The IO
    // hooks later receive that client, which is how a process id such as 4242 gets into the
    // recorded rows.
    std::shared_ptr<aspl::Client> OnAddClient(const aspl::ClientInfo& info) override
    {
        added.push_back(info);
        return aspl::ControlRequestHandler::OnAddClient(info);
    }
    // The client comes by value, so this parameter is itself one reference. A use count of 1 here
    // means nobody else still holds the client. The id is copied out because the object may die
    // when the hook returns.
    void OnRemoveClient(std::shared_ptr<aspl::Client> client) override
    {
        removedUseCount = client.use_count();
        removedID = client->GetClientID();
    }

    // Records first, then calls the base hook, which fills the buffer with silence. A null client
    // is stored as process id 0, which keeps it apart from the -1 of hooks that have no client
    // argument.
    void OnReadClientInput(const std::shared_ptr<aspl::Client>& client,
                           const std::shared_ptr<aspl::Stream>& stream, Float64 zero, Float64 time,
                           void* bytes, UInt32 count) override
    {
        calls.push_back({"read", client ? client->GetProcessID() : 0, stream->GetID(), zero, time, count, 0});
        aspl::IORequestHandler::OnReadClientInput(client, stream, zero, time, bytes, count);
    }
    // Here n counts frames, not bytes. The base call must stay, since it applies the volume and
    // mute that the processing test measures.
    void OnProcessClientInput(const std::shared_ptr<aspl::Client>& client,
                              const std::shared_ptr<aspl::Stream>& stream, Float64 zero,
                              Float64 time, Float32* frames, UInt32 n, UInt32 ch) override
    {
        calls.push_back({"pinp", client ? client->GetProcessID() : 0, stream->GetID(), zero, time, n, ch});
        aspl::IORequestHandler::OnProcessClientInput(client, stream, zero, time, frames, n, ch);
    }
    void OnProcessClientOutput(const std::shared_ptr<aspl::Client>& client,
                               const std::shared_ptr<aspl::Stream>& stream, Float64 zero,
                               Float64 time, Float32* frames, UInt32 n, UInt32 ch) override
    {
        calls.push_back({"pout", client ? client->GetProcessID() : 0, stream->GetID(), zero, time, n, ch});
        aspl::IORequestHandler::OnProcessClientOutput(client, stream, zero, time, frames, n, ch);
    }
    // Records only; the samples are not looked at and the base hook is not called.
    void OnWriteClientOutput(const std::shared_ptr<aspl::Client>& client,
                             const std::shared_ptr<aspl::Stream>& stream, Float64 zero,
                             Float64 time, const Float32*, UInt32 n, UInt32 ch) override
    {
        calls.push_back({"wout", client ? client->GetProcessID() : 0, stream->GetID(), zero, time, n, ch});
    }
    void OnProcessMixedOutput(const std::shared_ptr<aspl::Stream>& stream, Float64 zero,
                              Float64 time, Float32* frames, UInt32 n, UInt32 ch) override
    {
        calls.push_back({"pmix", -1, stream->GetID(), zero, time, n, ch});
        aspl::IORequestHandler::OnProcessMixedOutput(stream, zero, time, frames, n, ch);
    }
    // Takes the mix as raw bytes and keeps the first samples for the test, reading them as
    // Float32.
    void OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>& stream, Float64 zero,
                            Float64 time, const void* bytes, UInt32 count) override
    {
        calls.push_back({"rite", -1, stream->GetID(), zero, time, count, 0});
        // Limits the copy to the 16 samples lastMix can hold. A write of 32 bytes gives 8 samples;
        // one of 64 stereo frames has 128 and is cut to 16.
        lastMixSamples = std::min<size_t>(count / sizeof(Float32), std::size(lastMix));
        std::memcpy(lastMix, bytes, lastMixSamples * sizeof(Float32));
    }

    int starts = 0;
    int stops = 0;
    OSStatus startStatus = kAudioHardwareNoError;
    std::vector<aspl::ClientInfo> added;
    long removedUseCount = 0;
    UInt32 removedID = 0;
    Calls calls;
    Float32 lastMix[16] = {};
    size_t lastMixSamples = 0;
};

// Gives each test a fresh tree whose device already has the handler and is in the plugin's list.
// The handler goes in before the device is added, so no hook call can be missed.
class AsplIOTest : public ::testing::Test {
protected:
    AsplIOTest()
    {
        handler = std::make_shared<RecordingHandler>();
        t.device->SetControlHandler(handler);
        t.device->SetIOHandler(handler);
        t.plugin->AddDevice(t.device);
        dev = t.device->GetID();
    }
    // The test clock is shared by the whole process, so it is reset here even when a test stops
    // early at a failed ASSERT.
    ~AsplIOTest() override { mach_time_testing_reset(); }

    // The info struct lives on the stack for this one call. Leaving out the bundle passes a null
    // string, which the handler sees as an empty BundleID.
    OSStatus AddClient(UInt32 id, pid_t pid, CFStringRef bundle = nullptr)
    {
        AudioServerPlugInClientInfo info{id, pid, true, bundle};
        return (*t.ref)->AddDeviceClient(t.ref, dev, &info);
    }

    // Runs one operation on the fixture's device. The size is in frames, so the buffer needs
    // frames times channels samples: 4 frames need 8 floats on these stereo streams. The secondary
    // buffer is null throughout.
    OSStatus Do(AudioObjectID stream, UInt32 client, UInt32 op, UInt32 frames,
                const AudioServerPlugInIOCycleInfo& cycle, void* buffer)
    {
        return (*t.ref)->DoIOOperation(t.ref, dev, stream, client, op, frames, &cycle, buffer, nullptr);
    }

    KitTree t;
    std::shared_ptr<RecordingHandler> handler;
    AudioObjectID dev = 0;
};

TEST_F(AsplIOTest, WillDoFollowsStreamsAndMixing)
{
    struct Case {
        UInt32 op;
        bool willDo;
    };
    // With mixing on, the per-client output steps are declined and the steps on the finished mix
    // are accepted.
    const Case withMixing[] = {
        {kAudioServerPlugInIOOperationThread, false},      {kAudioServerPlugInIOOperationCycle, false},
        {kAudioServerPlugInIOOperationReadInput, true},    {kAudioServerPlugInIOOperationConvertInput, false},
        {kAudioServerPlugInIOOperationProcessInput, true}, {kAudioServerPlugInIOOperationProcessOutput, false},
        {kAudioServerPlugInIOOperationMixOutput, false},   {kAudioServerPlugInIOOperationProcessMix, true},
        {kAudioServerPlugInIOOperationConvertMix, false},  {kAudioServerPlugInIOOperationWriteMix, true},
    };
    for (const Case& c : withMixing) {
        // Starts from 7, neither 0 nor 1, so a call that leaves inPlace unwritten fails the check
        // below.
        Boolean willDo = 7;
        Boolean inPlace = 7;
        ASSERT_EQ((*t.ref)->WillDoIOOperation(t.ref, dev, 0, c.op, &willDo, &inPlace), kAudioHardwareNoError);
        EXPECT_EQ(willDo != 0, c.willDo) << std::hex << c.op;
        EXPECT_TRUE(inPlace == 0 || inPlace == 1);
    }

    // An output-only device without mixing: one mix-output step per client instead.
    aspl::DeviceParameters params = KitTree::DefaultParameters();
    params.EnableMixing = false;
    // This device is never added to the plugin. Sharing the tree's context is enough for the
    // interface table to find it by its id.
    auto outputOnly = std::make_shared<aspl::Device>(t.context, params);
    outputOnly->AddStreamAsync(aspl::Direction::Output);
    const AudioObjectID id = outputOnly->GetID();
    const Case withoutMixing[] = {
        {kAudioServerPlugInIOOperationReadInput, false}, {kAudioServerPlugInIOOperationMixOutput, true},
        {kAudioServerPlugInIOOperationProcessMix, false}, {kAudioServerPlugInIOOperationWriteMix, false},
    };
    for (const Case& c : withoutMixing) {
        Boolean willDo = 0;
        Boolean inPlace = 0;
        ASSERT_EQ((*t.ref)->WillDoIOOperation(t.ref, id, 0, c.op, &willDo, &inPlace), kAudioHardwareNoError);
        EXPECT_EQ(willDo != 0, c.willDo) << std::hex << c.op;
    }
}

// Seven rows come from seven operations: the mix-output step yields two, and the convert step at
// the end yields none.
TEST_F(AsplIOTest, OperationsReachTheHooksWithTheirTimesAndSizes)
{
    ASSERT_EQ(AddClient(5, 4242), kAudioHardwareNoError);
    const auto cycle = Cycle(1000.0, 2000.0, 4);
    const AudioObjectID in = t.input->GetID();
    const AudioObjectID out = t.output->GetID();
    Float32 buffer[8];
    // Filled with something other than zero, so the silence expected after the read proves that
    // the buffer was written.
    std::fill(std::begin(buffer), std::end(buffer), 0.5f);

    ASSERT_EQ(Do(in, 5, kAudioServerPlugInIOOperationReadInput, 4, cycle, buffer), kAudioHardwareNoError);
    for (Float32 s : buffer) {
        EXPECT_EQ(s, 0.0f) << "default read gives silence";
    }
    ASSERT_EQ(Do(in, 5, kAudioServerPlugInIOOperationProcessInput, 4, cycle, buffer), kAudioHardwareNoError);
    ASSERT_EQ(Do(out, 99, kAudioServerPlugInIOOperationReadInput, 4, cycle, buffer), kAudioHardwareNoError)
        << "unknown client: the hook gets none";
    // The read above left zeros, so the buffer is filled again. The mix passes through processing
    // at the default volume and should arrive in lastMix still at 0.25.
    std::fill(std::begin(buffer), std::end(buffer), 0.25f);
    ASSERT_EQ(Do(out, 0, kAudioServerPlugInIOOperationProcessMix, 4, cycle, buffer), kAudioHardwareNoError);
    ASSERT_EQ(Do(out, 0, kAudioServerPlugInIOOperationWriteMix, 4, cycle, buffer), kAudioHardwareNoError);
    // One operation calls two hooks, process and then write. It also runs on a device whose
    // WillDoIOOperation declines it, because that answer only advises the host.
    ASSERT_EQ(Do(out, 0, kAudioServerPlugInIOOperationMixOutput, 4, cycle, buffer), kAudioHardwareNoError);
    ASSERT_EQ(Do(out, 0, kAudioServerPlugInIOOperationConvertMix, 4, cycle, buffer), kAudioHardwareNoError)
        << "operations without a hook succeed and do nothing";

    struct Expected {
        const char* hook;
        pid_t pid;
        AudioObjectID stream;
        Float64 timestamp;
        UInt32 count;
        UInt32 channels;
    };
    // The byte counts of 32 are 4 frames times 2 channels times 4 bytes. The third row has the
    // output stream with an input time: the operation chooses hook and time, whatever the stream's
    // direction.
    const Expected expected[] = {
        {"read", 4242, in, 1000.0, 32, 0}, {"pinp", 4242, in, 1000.0, 4, 2},
        {"read", 0, out, 1000.0, 32, 0},   {"pmix", -1, out, 2000.0, 4, 2},
        {"rite", -1, out, 2000.0, 32, 0},  {"pout", 0, out, 2000.0, 4, 2},
        {"wout", 0, out, 2000.0, 4, 2},
    };
    // Stops on a wrong count, since the loop would otherwise compare rows that were never written.
    ASSERT_EQ(handler->calls.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].hook);
        const Call& c = handler->calls[i];
        EXPECT_STREQ(c.hook, expected[i].hook);
        EXPECT_EQ(c.pid, expected[i].pid);
        EXPECT_EQ(c.stream, expected[i].stream);
        EXPECT_EQ(c.timestamp, expected[i].timestamp);
        EXPECT_EQ(c.count, expected[i].count);
        EXPECT_EQ(c.channels, expected[i].channels);
    }
    EXPECT_EQ(std::vector<Float32>(handler->lastMix, handler->lastMix + handler->lastMixSamples),
              std::vector<Float32>(8, 0.25f));

    EXPECT_EQ(Do(4000, 5, kAudioServerPlugInIOOperationReadInput, 4, cycle, buffer), kAudioHardwareIllegalOperationError)
        << "unknown stream";
    // An unknown device gives a different error from the unknown stream above.
    EXPECT_EQ((*t.ref)->DoIOOperation(t.ref, 4000, in, 5, kAudioServerPlugInIOOperationReadInput, 4, &cycle, buffer, nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(Do(in, 5, kAudioServerPlugInIOOperationReadInput, 4, cycle, nullptr), kAudioHardwareIllegalOperationError);
}

TEST_F(AsplIOTest, DefaultProcessingAppliesVolumeThenMute)
{
    struct Case {
        const char* what;
        Float32 scalar;  // set through the control; the curve quantises it
        bool muted;
        Float32 in;
        Float32 out;
    };
    // At half scale the expected gain is (68/96) squared, about 0.5017 rather than 0.5, because
    // the control settles on a step of its curve; 0.8 then becomes about 0.4014. The first two
    // rows show that samples are clipped to -1..1 even when the gain changes nothing.
    const Case cases[] = {
        {"unity gain still clips", 1.0f, false, 1.5f, 1.0f},
        {"unity gain clips below", 1.0f, false, -3.0f, -1.0f},
        {"unity gain passes", 1.0f, false, 0.3f, 0.3f},
        {"half scale", 0.5f, false, 0.8f, 0.8f * (68.0f / 96.0f) * (68.0f / 96.0f)},
        {"silent volume", 0.0f, false, 0.8f, 0.0f},
        {"muted", 1.0f, true, 0.8f, 0.0f},
    };
    const auto cycle = Cycle(0, 0, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
            t.device->GetVolumeControlByIndex(scope, 0)->SetScalarValue(c.scalar);
            t.device->GetMuteControlByIndex(scope, 0)->SetIsMuted(c.muted);
        }
        // Processing works in place, so each direction gets its own copy of the samples.
        Float32 input[4] = {c.in, c.in, c.in, c.in};
        Float32 mix[4] = {c.in, c.in, c.in, c.in};
        ASSERT_EQ(Do(t.input->GetID(), 0, kAudioServerPlugInIOOperationProcessInput, 2, cycle, input), kAudioHardwareNoError);
        ASSERT_EQ(Do(t.output->GetID(), 0, kAudioServerPlugInIOOperationProcessMix, 2, cycle, mix), kAudioHardwareNoError);
        for (int i = 0; i < 4; ++i) {
            // Compares with a small tolerance, because the scaled case is a rounded product.
            EXPECT_FLOAT_EQ(input[i], c.out);
            EXPECT_FLOAT_EQ(mix[i], c.out);
        }
    }
    // Each stream follows its own controls.
    t.device->GetMuteControlByIndex(kAudioObjectPropertyScopeInput, 0)->SetIsMuted(true);
    // The last table row left both directions muted, so the output has to be unmuted before the
    // two can differ.
    t.device->GetMuteControlByIndex(kAudioObjectPropertyScopeOutput, 0)->SetIsMuted(false);
    t.device->GetVolumeControlByIndex(kAudioObjectPropertyScopeOutput, 0)->SetScalarValue(1.0f);
    Float32 input[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    Float32 mix[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    Do(t.input->GetID(), 0, kAudioServerPlugInIOOperationProcessInput, 2, cycle, input);
    Do(t.output->GetID(), 0, kAudioServerPlugInIOOperationProcessMix, 2, cycle, mix);
    EXPECT_EQ(input[0], 0.0f);
    EXPECT_EQ(mix[0], 0.5f);
}

TEST_F(AsplIOTest, StartAndStopCountClients)
{
    EXPECT_EQ((*t.ref)->StopIO(t.ref, dev, 1), kAudioHardwareNotRunningError);

    // The refusal comes from the handler, and the driver passes its status back unchanged.
    handler->startStatus = kAudioHardwareNotReadyError;
    EXPECT_EQ((*t.ref)->StartIO(t.ref, dev, 1), kAudioHardwareNotReadyError);
    EXPECT_FALSE(t.device->GetIsRunning()) << "a refused start leaves the count alone";
    handler->startStatus = kAudioHardwareNoError;

    // Drops earlier notifications, so the counts below start from zero.
    t.host.ClearChanges();
    EXPECT_EQ((*t.ref)->StartIO(t.ref, dev, 1), kAudioHardwareNoError);
    EXPECT_EQ((*t.ref)->StartIO(t.ref, dev, 2), kAudioHardwareNoError);
    EXPECT_EQ(handler->starts, 2) << "one refused, then only the first client's start";
    EXPECT_EQ(t.Read<UInt32>(dev, Address(kAudioDevicePropertyDeviceIsRunning)), 1U);
    // Two clients started but the running state changed once, so there is one notification. The
    // last stop brings the second; the first stop brings none.
    EXPECT_EQ(t.host.CountChanges(dev, kAudioDevicePropertyDeviceIsRunning), 1U);

    EXPECT_EQ((*t.ref)->StopIO(t.ref, dev, 1), kAudioHardwareNoError);
    EXPECT_EQ(handler->stops, 0);
    EXPECT_EQ((*t.ref)->StopIO(t.ref, dev, 2), kAudioHardwareNoError);
    EXPECT_EQ(handler->stops, 1);
    EXPECT_EQ(t.Read<UInt32>(dev, Address(kAudioDevicePropertyDeviceIsRunning)), 0U);
    EXPECT_EQ(t.host.CountChanges(dev, kAudioDevicePropertyDeviceIsRunning), 2U);
    EXPECT_EQ((*t.ref)->StartIO(t.ref, 4000, 1), kAudioHardwareBadObjectError);
}

TEST_F(AsplIOTest, DefaultZeroTimeStampCountsPeriodsFromIOStart)
{
    // The clock is set before StartIO because the start time becomes the anchor of the first
    // period.
    mach_time_testing_set_manual(5000000000ULL);  // timebase 1/1: one tick per nanosecond
    ASSERT_EQ((*t.ref)->StartIO(t.ref, dev, 1), kAudioHardwareNoError);
    Float64 sample = -1;
    UInt64 host = 0;
    UInt64 seed = 0;
    struct Step {
        UInt64 advance;
        Float64 sample;
        UInt64 host;
    };
    // A period is 48000 frames, one second here. One tick short of it the stamp stays at 0, and
    // the next tick moves it to 48000. The jump of three seconds puts the clock at 9000000000, yet
    // that call moves only to 96000; the last call catches up one more period without any advance.
    const Step steps[] = {
        {0, 0, 5000000000ULL},
        {999999999ULL, 0, 5000000000ULL},
        {1, 48000, 6000000000ULL},
        {3000000000ULL, 96000, 7000000000ULL},  // at most one period per call
        {0, 144000, 8000000000ULL},
    };
    for (const Step& s : steps) {
        mach_time_testing_advance(s.advance);
        ASSERT_EQ((*t.ref)->GetZeroTimeStamp(t.ref, dev, 1, &sample, &host, &seed), kAudioHardwareNoError);
        EXPECT_EQ(sample, s.sample);
        EXPECT_EQ(host, s.host);
        EXPECT_EQ(seed, 1U);
    }
    // The hooks get the last zero time stamp's sample time.
    Float32 buffer[4] = {};
    // The cycle time of 150000 differs from the last stamp of 144000, so a hook given the wrong
    // one of the two would show.
    const auto cycle = Cycle(150000, 150000, 2);
    Do(t.input->GetID(), 0, kAudioServerPlugInIOOperationReadInput, 2, cycle, buffer);
    ASSERT_FALSE(handler->calls.empty());
    EXPECT_EQ(handler->calls.back().zero, 144000.0);
    EXPECT_EQ((*t.ref)->GetZeroTimeStamp(t.ref, dev, 1, nullptr, &host, &seed), kAudioHardwareIllegalOperationError);
}

TEST_F(AsplIOTest, ClientsComeAndGo)
{
    ASSERT_EQ(AddClient(7, 100, CFSTR("com.example.recorder")), kAudioHardwareNoError);
    ASSERT_EQ(AddClient(8, 101), kAudioHardwareNoError);
    ASSERT_EQ(handler->added.size(), 2U);
    EXPECT_EQ(handler->added[0].ClientID, 7U);
    EXPECT_EQ(handler->added[0].ProcessID, 100);
    EXPECT_TRUE(handler->added[0].IsNativeEndian);
    EXPECT_EQ(handler->added[0].BundleID, "com.example.recorder");
    EXPECT_EQ(handler->added[1].BundleID, "");
    EXPECT_EQ(t.device->GetClientCount(), 2U);
    EXPECT_EQ(t.device->GetClientByID(8)->GetProcessID(), 101);

    // Id 9 was never added, so removing it must fail.
    AudioServerPlugInClientInfo gone{9, 1, true, nullptr};
    EXPECT_EQ((*t.ref)->RemoveDeviceClient(t.ref, dev, &gone), kAudioHardwareIllegalOperationError);
    EXPECT_EQ((*t.ref)->AddDeviceClient(t.ref, dev, nullptr), kAudioHardwareIllegalOperationError);

    // Carries no bundle id although client 7 was added with one; the removal still succeeds.
    AudioServerPlugInClientInfo seven{7, 100, true, nullptr};
    EXPECT_EQ((*t.ref)->RemoveDeviceClient(t.ref, dev, &seven), kAudioHardwareNoError);
    EXPECT_EQ(handler->removedID, 7U);
    EXPECT_EQ(handler->removedUseCount, 1) << "the hook gets the device's last reference";
    EXPECT_EQ(t.device->GetClientByID(7), nullptr);
    EXPECT_EQ(t.device->GetClientCount(), 1U);
}

TEST_F(AsplIOTest, QueryInterfaceAnswersOnlyItsInterfaces)
{
    // Taken before the queries and compared at the end, so a Core Foundation object left over by
    // an interface lookup would show.
    const CFIndex live = CFTestingLiveObjectCount();
    LPVOID out = nullptr;
    EXPECT_EQ((*t.ref)->QueryInterface(t.ref, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &out), S_OK);
    EXPECT_EQ(out, t.ref);
    out = nullptr;
    EXPECT_EQ((*t.ref)->QueryInterface(t.ref, CFUUIDGetUUIDBytes(IUnknownUUID), &out), S_OK);
    EXPECT_EQ(out, t.ref);
    // The variable still holds the driver from the query before, so the null check below shows
    // that a failed query clears it.
    EXPECT_EQ((*t.ref)->QueryInterface(t.ref, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ((*t.ref)->QueryInterface(t.ref, CFUUIDGetUUIDBytes(IUnknownUUID), nullptr), E_POINTER);
    // One initial reference, two from the successful queries and this one make 4. The two failed
    // queries added none.
    EXPECT_EQ((*t.ref)->AddRef(t.ref), 4U);
    EXPECT_EQ((*t.ref)->Release(t.ref), 3U);
    EXPECT_EQ(CFTestingLiveObjectCount(), live);
    EXPECT_EQ(aspl::Driver::GetDriver(t.ref), t.driver.get());
    EXPECT_EQ(&t.driver->GetPluginInterface(), *t.ref);
    EXPECT_EQ((*t.ref)->CreateDevice(t.ref, nullptr, nullptr, nullptr), kAudioHardwareUnsupportedOperationError);
}

// IO on one thread while clients, controls and the device list change on others.
TEST(AsplConcurrentTest, IOWhileTheTreeChanges)
{
    KitTree t;
    auto handler = std::make_shared<RecordingHandler>();
    t.plugin->AddDevice(t.device);
    const AudioObjectID dev = t.device->GetID();
    // This client stays for the whole test, so the IO thread's id 1 remains valid; the churning
    // clients use ids 100 to 399.
    AudioServerPlugInClientInfo steady{1, 500, true, nullptr};
    ASSERT_EQ((*t.ref)->AddDeviceClient(t.ref, dev, &steady), kAudioHardwareNoError);
    ASSERT_EQ((*t.ref)->StartIO(t.ref, dev, 1), kAudioHardwareNoError);

    std::atomic<bool> stop{false};
    std::atomic<long> cycles{0};
    std::thread io([&] {
        Float32 buffer[64 * 2];
        Float64 time = 0;
        while (!stop.load()) {
            Float64 sample = 0;
            UInt64 host = 0;
            UInt64 seed = 0;
            (*t.ref)->GetZeroTimeStamp(t.ref, dev, 1, &sample, &host, &seed);
            const auto cycle = Cycle(time, time, 64);
            for (UInt32 op : {kAudioServerPlugInIOOperationReadInput, kAudioServerPlugInIOOperationProcessInput}) {
                // Must succeed even in the moments when the device is out of the plugin's list: IO
                // reaches it by its id, and the tree still holds it.
                EXPECT_EQ((*t.ref)->DoIOOperation(t.ref, dev, t.input->GetID(), 1, op, 64, &cycle, buffer, nullptr),
                          kAudioHardwareNoError);
            }
            for (UInt32 op : {kAudioServerPlugInIOOperationProcessMix, kAudioServerPlugInIOOperationWriteMix}) {
                EXPECT_EQ((*t.ref)->DoIOOperation(t.ref, dev, t.output->GetID(), 0, op, 64, &cycle, buffer, nullptr),
                          kAudioHardwareNoError);
            }
            time += 64;
            cycles.fetch_add(1);
        }
    });
    std::thread clients([&] {
        for (UInt32 i = 0; i < 300; ++i) {
            AudioServerPlugInClientInfo info{100 + i, static_cast<pid_t>(1000 + i), true, nullptr};
            (*t.ref)->AddDeviceClient(t.ref, dev, &info);
            (*t.ref)->RemoveDeviceClient(t.ref, dev, &info);
        }
    });
    std::thread controls([&] {
        for (int i = 0; i < 300; ++i) {
            const Float32 v = static_cast<Float32>(i % 10) / 10.0f;
            t.Set(t.device->GetVolumeControlByIndex(kAudioObjectPropertyScopeInput, 0)->GetID(),
                  Address(kAudioLevelControlPropertyScalarValue), 4, &v);
            // Removing comes before adding in each turn, so the list ends with the device in it,
            // as the final count expects.
            t.plugin->RemoveDevice(t.device);
            t.plugin->AddDevice(t.device);
            t.ReadIDs(kAudioObjectPlugInObject, Address(kAudioPlugInPropertyDeviceList));
            // Swaps the handler in and out under running IO. Its ring is not locked, which works
            // because only the IO thread calls the IO hooks. Turn 299 is odd, so the handler is
            // left installed.
            t.device->SetIOHandler(i % 2 ? handler : nullptr);
        }
    });
    clients.join();
    controls.join();
    // The other threads may finish before IO has got going; waiting for 100 cycles makes sure it
    // really ran before the stop flag is set.
    while (cycles.load() < 100) {
        std::this_thread::yield();
    }
    stop.store(true);
    io.join();
    EXPECT_EQ(t.device->GetClientCount(), 1U);
    EXPECT_EQ(t.plugin->GetDeviceCount(), 1U);
    t.device->SetIOHandler(nullptr);
}

}  // namespace
