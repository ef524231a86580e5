// A driver written in plain C on the raw interface table (c-driver/CTestDriver.c), loaded by the
// audio server from its bundle: listed with its properties, and recorded from frame by frame.
#include "ServerFixture.hpp"

#include <atomic>
#include <mutex>

using namespace korvalen::test;

namespace {

// Drives an audio driver end to end through the ordinary client calls. Each test gets a server of
// its own that loads the plug-in, finds the driver's device by UID, and then reads its properties,
// records from it or changes its rate. Recorded cycles pass from the IO procedure to the test
// thread through a Recording guarded by its mutex, and are checked against a signal computed from
// the sample time alone. An IO procedure is created, started, stopped and destroyed in that order,
// and the object it writes to must outlive it.
constexpr const char* kUID = "KorvalenCTestDevice";
constexpr UInt32 kChannels = 2;

// The driver's signal at a sample time, as CTestDriver.c defines it.
Float32 Expected(int64_t sampleTime, UInt32 channel)
{
    // The C++ remainder takes the sign of the dividend, so a negative sample time gives a value
    // from -999 to 0. Adding 1000 keeps the ramp continuous across zero: sample time -1 becomes
    // phase 999, the step just before phase 0.
    int64_t phase = sampleTime % 1000;
    if (phase < 0) {
        phase += 1000;
    }
    // The left channel runs from -500/1024 to 499/1024. Whole numbers over a power of two are
    // exact in Float32, which is why the recording can be compared with != and no tolerance.
    // Sample time 1756 has phase 756, so 256/1024 = 0.25 on the left and -0.25 on the right.
    const Float32 left = Float32(phase - 500) / 1024.0f;
    return channel == 0 ? left : -left;
}

// Shared between the IO procedure and the test, so every access while the procedure runs needs the
// mutex. The two counts describe the latest call, while the cycles pile up over the whole
// recording.
struct Recording {
    std::mutex mutex;
    std::vector<std::pair<Float64, std::vector<Float32>>> cycles;  // input sample time, frames
    UInt32 buffers = 0;
    UInt32 channels = 0;
};

OSStatus Record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                AudioBufferList*, const AudioTimeStamp*, void* data)
{
    auto* recording = static_cast<Recording*>(data);
    std::lock_guard lock(recording->mutex);
    // Stored before the early return, so a call that brings no buffer still shows up in the test's
    // check of the buffer count.
    recording->buffers = input->mNumberBuffers;
    if (input->mNumberBuffers == 0 || input->mBuffers[0].mData == nullptr) {
        return kAudioHardwareNoError;
    }
    const AudioBuffer& buffer = input->mBuffers[0];
    recording->channels = buffer.mNumberChannels;
    const auto* samples = static_cast<const Float32*>(buffer.mData);
    // The samples are copied because the buffer belongs to the caller and is valid only during
    // this call. They stay interleaved: 512 stereo frames are 4096 bytes, or 1024 floats.
    recording->cycles.emplace_back(inputTime->mSampleTime,
                                   std::vector<Float32>(samples, samples + buffer.mDataByteSize / sizeof(Float32)));
    return kAudioHardwareNoError;
}

class CDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes the test framework skip the test body, so no test runs
        // against a missing server or device.
        ASSERT_TRUE(server.Ready()) << "audio server did not start";
        device = DeviceByUID(kUID);
        ASSERT_NE(device, kAudioObjectUnknown) << "the C driver's device is not listed";
    }

    static ServerOptions Options()
    {
        ServerOptions options;
        options.plugInsDir = KORVALEN_TEST_C_PLUGIN_DIR;
        options.extraArgs = {"--no-default-devices"};
        return options;
    }

    // Built with the fixture, before SetUp runs, and destroyed after the test body, so the server
    // is still there when the body's locals are cleaned up.
    AudioServer server{Options()};
    AudioObjectID device = kAudioObjectUnknown;
};

TEST_F(CDriver, ItsDeviceIsListedWithTheDriversProperties)
{
    EXPECT_EQ(GetString(device, kAudioObjectPropertyName), "C Test Microphone");
    EXPECT_EQ(GetString(device, kAudioDevicePropertyDeviceUID), kUID);
    Float64 rate = 0;
    EXPECT_EQ(Get(device, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 48000.0);
    UInt32 alive = 0;
    EXPECT_EQ(Get(device, kAudioDevicePropertyDeviceIsAlive, alive), kAudioHardwareNoError);
    EXPECT_EQ(alive, 1U);

    // One input buffer of two channels; no output.
    auto address = Address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size), kAudioHardwareNoError);
    // Never smaller than one whole AudioBufferList, so reading mNumberBuffers and mBuffers[0]
    // stays inside the storage even when the reported size is smaller.
    std::vector<std::byte> storage(std::max<UInt32>(size, sizeof(AudioBufferList)));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    ASSERT_EQ(AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, list), kAudioHardwareNoError);
    ASSERT_EQ(list->mNumberBuffers, 1U);
    EXPECT_EQ(list->mBuffers[0].mNumberChannels, kChannels);

    auto state = server.State();
    // Guards the checks inside the loop: without it, a state that does not list the device at all
    // would pass.
    bool seen = false;
    for (const auto& d : state["devices"]) {
        if (d["uid"] == kUID) {
            seen = true;
            EXPECT_EQ(d["kind"], "driver");
            EXPECT_EQ(d["inputChannels"], kChannels);
            EXPECT_EQ(d["outputChannels"], 0);
        }
    }
    EXPECT_TRUE(seen) << state.dump();
    // It says it may be the default input, so it can be made so.
    AudioObjectID chosen = device;
    auto defaultAddress = Address(kAudioHardwarePropertyDefaultInputDevice);
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultAddress, 0, nullptr, sizeof chosen, &chosen),
              kAudioHardwareNoError);
    AudioObjectID defaultInput = kAudioObjectUnknown;
    EXPECT_EQ(Get(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, defaultInput),
              kAudioHardwareNoError);
    EXPECT_EQ(defaultInput, device);
}

TEST_F(CDriver, ARecorderGetsEveryFrameTheDriverProduces)
{
    Recording recording;
    AudioDeviceIOProcID proc = nullptr;
    // The address of the recording comes back as the last argument of Record.
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, Record, &recording, &proc), kAudioHardwareNoError);
    ASSERT_EQ(AudioDeviceStart(device, proc), kAudioHardwareNoError);
    UInt32 running = 0;
    EXPECT_EQ(Get(device, kAudioDevicePropertyDeviceIsRunning, running), kAudioHardwareNoError);
    EXPECT_EQ(running, 1U);
    ASSERT_TRUE(Eventually(
        [&] {
            std::lock_guard lock(recording.mutex);
            return recording.cycles.size() >= 20;
        },
        std::chrono::seconds(20)));
    // Stopped and destroyed before the results are judged, so that the recording no longer grows
    // during the checks.
    EXPECT_EQ(AudioDeviceStop(device, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), kAudioHardwareNoError);

    std::lock_guard lock(recording.mutex);
    EXPECT_EQ(recording.buffers, 1U);
    EXPECT_EQ(recording.channels, kChannels);
    size_t frames = 0;
    size_t wrong = 0;
    std::string firstWrong;
    // Marks that there is no earlier cycle yet, so the first one is not compared with anything.
    Float64 previousEnd = -1;
    for (const auto& [sampleTime, samples] : recording.cycles) {
        ASSERT_EQ(samples.size() % kChannels, 0U);
        const size_t count = samples.size() / kChannels;
        ASSERT_GT(count, 0U);
        // Cycles follow the timeline forward (a client that falls behind may miss some, never
        // get one twice).
        if (previousEnd >= 0) {
            EXPECT_GE(sampleTime, previousEnd);
        }
        // The first sample time after this cycle: 512 frames from 1024 end at 1536, and the next
        // cycle may begin there or later.
        previousEnd = sampleTime + Float64(count);
        for (size_t f = 0; f < count; ++f) {
            for (UInt32 c = 0; c < kChannels; ++c) {
                const Float32 want = Expected(int64_t(sampleTime) + int64_t(f), c);
                // The counter is raised only when the samples differ, because && stops at the
                // first false operand. Its old value is 0 just once, so only the first mismatch is
                // described and a broken signal does not flood the output.
                if (samples[f * kChannels + c] != want && wrong++ == 0) {
                    firstWrong = "sample time " + std::to_string(int64_t(sampleTime) + int64_t(f)) + " channel " +
                                 std::to_string(c) + ": " + std::to_string(samples[f * kChannels + c]) +
                                 " instead of " + std::to_string(want);
                }
            }
        }
        frames += count;
    }
    EXPECT_EQ(wrong, 0U) << firstWrong;
    // A deliberately low floor: the 20 cycles waited for, at 16 frames or more each, make 320.
    EXPECT_GE(frames, 20U * 16U);
}

// Counts calls, not addresses. The counter is atomic because the test reads it while notifications
// may still arrive.
OSStatus CountCall(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data)
{
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
    return kAudioHardwareNoError;
}

TEST_F(CDriver, ItsRateChangeReachesListenersAndTheNextRecording)
{
    std::atomic<int> rateChanges{0};
    auto address = Address(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(AudioObjectAddPropertyListener(device, &address, CountCall, &rateChanges), kAudioHardwareNoError);
    Boolean settable = 0;
    EXPECT_EQ(AudioObjectIsPropertySettable(device, &address, &settable), kAudioHardwareNoError);
    EXPECT_TRUE(settable);

    Float64 rate = 44100;
    ASSERT_EQ(AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof rate, &rate), kAudioHardwareNoError);
    EXPECT_TRUE(Eventually([&] { return rateChanges.load() >= 1; }, std::chrono::seconds(10)));
    // Gives a surplus second notification time to arrive; checked at once, the count could be 1
    // merely because it came too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rateChanges.load(), 1);
    rate = 0;
    EXPECT_EQ(Get(device, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 44100.0);
    // The same rate again is no change; a rate the driver lacks is refused.
    rate = 44100;
    EXPECT_EQ(AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof rate, &rate), kAudioHardwareNoError);
    rate = 96000;
    EXPECT_EQ(AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof rate, &rate),
              kAudioDeviceUnsupportedFormatError);
    // The same wait again, now to show that neither the repeated rate nor the refused one told the
    // listener anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rateChanges.load(), 1);
    EXPECT_EQ(AudioObjectRemovePropertyListener(device, &address, CountCall, &rateChanges), kAudioHardwareNoError);

    // The server runs the device at its new rate from the next start.
    Recording recording;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, Record, &recording, &proc), kAudioHardwareNoError);
    ASSERT_EQ(AudioDeviceStart(device, proc), kAudioHardwareNoError);
    EXPECT_TRUE(Eventually(
        [&] {
            std::lock_guard lock(recording.mutex);
            return recording.cycles.size() >= 4;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(AudioDeviceStop(device, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), kAudioHardwareNoError);
    bool seen = false;
    const auto state = server.State();
    for (const auto& d : state["devices"]) {
        if (d["uid"] == kUID) {
            seen = true;
            EXPECT_EQ(d["rate"], 44100.0);
        }
    }
    EXPECT_TRUE(seen) << state.dump();
}

}  // namespace
