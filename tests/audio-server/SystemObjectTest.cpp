// The system object, process objects and hardware devices as clients see them, and the test
// controls, against a server with no driver loaded.
#include "ServerFixture.hpp"

#include <CoreFoundation/CFTesting.h>

#include <atomic>

using namespace korvalen::test;

namespace {

// GoogleTest builds a new fixture for each test, so every test has its own server, and devices
// added or defaults changed in one do not carry over to the next.
class SystemObject : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs its calls
    // against a server that is not ready.
    void SetUp() override { ASSERT_TRUE(server.Ready()) << "audio server did not start"; }
    AudioServer server;
};

// Asks for the size first, then for the data. A failure of either call gives an empty list, which
// a caller cannot tell from a list that is really empty.
std::vector<AudioObjectID> IDList(AudioObjectID object, AudioObjectPropertySelector selector)
{
    auto address = Address(selector);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != kAudioHardwareNoError) {
        return {};
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    UInt32 got = size;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &got, ids.data()) != kAudioHardwareNoError) {
        return {};
    }
    // The second call reports how many bytes it wrote, which may be fewer than the first call
    // announced if the list shrank in between. Trimming drops the zero ids left at the end: 8
    // bytes reported leave two ids.
    ids.resize(got / sizeof(AudioObjectID));
    return ids;
}

// Counts its calls and leaves the buffers alone. The counter is atomic because the test polls it
// while the procedure is being called.
OSStatus NoopProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                  AudioBufferList*, const AudioTimeStamp*, void* counter)
{
    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
    return 0;
}

}  // namespace

TEST_F(SystemObject, DefaultHardwareDevicesAnswerTheirProperties)
{
    const AudioObjectID mic = DeviceByUID("BuiltInMicrophoneDevice");
    const AudioObjectID speakers = DeviceByUID("BuiltInSpeakerDevice");
    ASSERT_NE(mic, kAudioObjectUnknown);
    ASSERT_NE(speakers, kAudioObjectUnknown);
    EXPECT_EQ(GetString(mic, kAudioObjectPropertyName), "Built-in Microphone");
    EXPECT_EQ(GetString(speakers, kAudioObjectPropertyName), "Built-in Output");
    EXPECT_EQ(GetString(mic, kAudioDevicePropertyDeviceUID), "BuiltInMicrophoneDevice");
    Float64 rate = 0;
    EXPECT_EQ(Get(mic, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(Get(speakers, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 48000.0);
    // AudioBufferList declares room for a single buffer, which is enough here because each device
    // is read in the scope where it has one stream.
    AudioBufferList config{};
    EXPECT_EQ(Get(mic, kAudioDevicePropertyStreamConfiguration, config, kAudioObjectPropertyScopeInput), 0);
    EXPECT_EQ(config.mBuffers[0].mNumberChannels, 1U);
    EXPECT_EQ(Get(speakers, kAudioDevicePropertyStreamConfiguration, config, kAudioObjectPropertyScopeOutput), 0);
    EXPECT_EQ(config.mBuffers[0].mNumberChannels, 2U);

    AudioObjectID in = 0;
    AudioObjectID out = 0;
    EXPECT_EQ(Get(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, in), 0);
    EXPECT_EQ(Get(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, out), 0);
    EXPECT_EQ(in, mic);
    EXPECT_EQ(out, speakers);
    // The comparison covers order as well as content: microphone first, speakers second, and no
    // other device.
    EXPECT_EQ(IDList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), (std::vector<AudioObjectID>{mic, speakers}));

    // Simulated hardware is never hidden, and says so as a Mac's devices do.
    for (AudioObjectID device : {mic, speakers}) {
        // The preset is neither 0 nor 1, so the check for 0 passes only if the call really wrote
        // its answer.
        UInt32 hidden = 7;
        EXPECT_EQ(Get(device, kAudioDevicePropertyIsHidden, hidden), kAudioHardwareNoError);
        EXPECT_EQ(hidden, 0U);
    }
}

TEST_F(SystemObject, UnknownNamesTranslateToNoObject)
{
    // An unknown or empty UID ends in the unknown object id, the same result that tests elsewhere
    // use to tell that a device is gone.
    EXPECT_EQ(DeviceByUID("no.such.device"), kAudioObjectUnknown);
    EXPECT_EQ(DeviceByUID(""), kAudioObjectUnknown);
    // An empty plug-ins folder: the driver is not loaded.
    EXPECT_EQ(Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "com.korvalen.audio.KorvalenMic"),
              kAudioObjectUnknown);
    EXPECT_EQ(server.State()["driverLoaded"], false);
}

TEST_F(SystemObject, StringsComeBackAsNewObjectsTheCallerOwns)
{
    const AudioObjectID mic = DeviceByUID("BuiltInMicrophoneDevice");
    // The count is taken after the device lookup, so that objects made for the lookup do not enter
    // into it. The two strings raise it and their releases must bring it back to the same number.
    const long before = CFTestingLiveObjectCount();
    CFStringRef a = nullptr;
    CFStringRef b = nullptr;
    ASSERT_EQ(Get(mic, kAudioObjectPropertyName, a), 0);
    ASSERT_EQ(Get(mic, kAudioObjectPropertyName, b), 0);
    EXPECT_NE(a, b);
    // A retain count of 1 means that the caller holds the only reference, so the single CFRelease
    // below frees the string.
    EXPECT_EQ(CFGetRetainCount(a), 1);
    EXPECT_EQ(CFStringCompare(a, b, 0), kCFCompareEqualTo);
    CFRelease(a);
    CFRelease(b);
    EXPECT_EQ(CFTestingLiveObjectCount(), before);

    // A buffer too small for a string reference is refused, and the preset is left alone.
    auto address = Address(kAudioObjectPropertyName);
    // Four bytes are half of a CFStringRef on a 64-bit system.
    UInt32 small = 4;
    uint32_t preset = 0xABCD;
    EXPECT_EQ(AudioObjectGetPropertyData(mic, &address, 0, nullptr, &small, &preset), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(preset, 0xABCDU);
}

TEST_F(SystemObject, DefaultInputIsWrittenCheckedAndRefusedOnRequest)
{
    const AudioObjectID speakers = DeviceByUID("BuiltInSpeakerDevice");
    korvalen::audio::ControlClient control;
    std::string error;
    auto usb = control.AddDevice({{"name", "USB Mic"}, {"uid", "usb-mic"}, {"direction", "input"}, {"rate", 48000}}, error);
    ASSERT_TRUE(usb) << error;
    auto address = Address(kAudioHardwarePropertyDefaultInputDevice);

    struct Case {
        const char* what;
        AudioObjectID device;
        UInt32 size;
        bool refuse;
        OSStatus status;
        AudioObjectID after;
    };
    const AudioObjectID mic = DeviceByUID("BuiltInMicrophoneDevice");
    // The rows run in order against one server, and each expected default builds on the row
    // before. The first row moves the default to the USB device and the second moves it back, so
    // every refused write after that must leave the built-in microphone in place. The last row
    // repeats the device and size that succeeded in the first, which leaves the refusal switch as
    // the only difference.
    const Case cases[] = {
        {"an input device", *usb, 4, false, kAudioHardwareNoError, *usb},
        {"back to the built-in microphone", mic, 4, false, kAudioHardwareNoError, mic},
        {"an output device", speakers, 4, false, kAudioHardwareIllegalOperationError, mic},
        {"no such device", 4242, 4, false, kAudioHardwareBadDeviceError, mic},
        {"a short value", *usb, 2, false, kAudioHardwareBadPropertySizeError, mic},
        {"while writes are refused", *usb, 4, true, kAudioHardwareIllegalOperationError, mic},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(control.RefuseDefaultInput(c.refuse));
        // The size comes from the row, not from the type, so that the short-value row can offer 2
        // bytes of a 4-byte id.
        EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, c.size, &c.device), c.status)
            << c.what;
        // The default is read back after every write, including the failed ones, since an error
        // status alone does not show that the setting was left unchanged.
        AudioObjectID now = 0;
        EXPECT_EQ(Get(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, now), 0);
        EXPECT_EQ(now, c.after) << c.what;
    }
    // The last row left the switch on, and the server's state must say so.
    EXPECT_EQ(control.State()->at("refuseDefaultInput"), true);
}

TEST_F(SystemObject, UnpluggedDefaultInputFallsBackAndItsIdStopsAnswering)
{
    korvalen::audio::ControlClient control;
    std::string error;
    auto usb = control.AddDevice({{"name", "USB Mic"}, {"uid", "usb-mic"}, {"direction", "input"}}, error);
    ASSERT_TRUE(usb) << error;
    // The name differs from the first device's, so the repeated UID is what gets this one refused.
    EXPECT_FALSE(control.AddDevice({{"name", "Twin"}, {"uid", "usb-mic"}}, error)) << "UIDs are unique";
    EXPECT_FALSE(control.AddDevice({{"name", "Bad"}, {"rate", -1}}, error));
    auto address = Address(kAudioHardwarePropertyDefaultInputDevice);
    // The device must be the default before it is removed; otherwise the fallback checked below
    // would hold without anything having changed.
    ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof *usb, &*usb), 0);
    EXPECT_EQ(DeviceByUID("usb-mic"), *usb);
    ASSERT_TRUE(control.RemoveDevice("usb-mic"));
    // A second removal finds no device with this UID and reports failure instead of passing
    // silently.
    EXPECT_FALSE(control.RemoveDevice("usb-mic"));
    EXPECT_EQ(DeviceByUID("usb-mic"), kAudioObjectUnknown);
    AudioObjectID now = 0;
    EXPECT_EQ(Get(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, now), 0);
    EXPECT_EQ(now, DeviceByUID("BuiltInMicrophoneDevice"));
    Float64 rate = 0;
    // The id is still in the test's hands, but it now fails as a bad object and not as an unknown
    // property.
    EXPECT_EQ(Get(*usb, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareBadObjectError);
}

TEST_F(SystemObject, ProcessObjectsNameTheCallerAndWhetherItCaptures)
{
    const AudioObjectID mic = DeviceByUID("BuiltInMicrophoneDevice");
    // Looks for this process by comparing each process object's PID with getpid(). An object whose
    // PID cannot be read is skipped, and no match gives the unknown id.
    auto findSelf = [&]() -> AudioObjectID {
        for (AudioObjectID p : IDList(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList)) {
            pid_t pid = 0;
            if (Get(p, kAudioProcessPropertyPID, pid) == 0 && pid == getpid()) {
                return p;
            }
        }
        return kAudioObjectUnknown;
    };
    const AudioObjectID self = findSelf();
    ASSERT_NE(self, kAudioObjectUnknown);
    // The test program has no bundle, and the server answers with its short program name, which
    // glibc takes from the last path component of argv[0].
    EXPECT_EQ(GetString(self, kAudioProcessPropertyBundleID), program_invocation_short_name);
    UInt32 running = 7;
    EXPECT_EQ(Get(self, kAudioProcessPropertyIsRunningInput, running), 0);
    EXPECT_EQ(running, 0U);

    std::atomic<int> calls{0};
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, NoopProc, &calls, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(mic, proc), 0);
    // Waiting for more than three calls shows that input is really running, not merely that the
    // start call was accepted, before the running flag and the client list are checked.
    EXPECT_TRUE(Eventually([&] { return calls.load() > 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(Get(self, kAudioProcessPropertyIsRunningInput, running), 0);
    EXPECT_EQ(running, 1U);
    auto state = server.State();
    // The built-in microphone is the first device in the server's state, and its client list must
    // hold this process's PID and nothing else.
    EXPECT_EQ(state["devices"][0]["clients"], nlohmann::json::array({getpid()}));
    EXPECT_EQ(AudioDeviceStop(mic, proc), 0);
    EXPECT_EQ(Get(self, kAudioProcessPropertyIsRunningInput, running), 0);
    EXPECT_EQ(running, 0U);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, proc), 0);
    EXPECT_NE(AudioDeviceStart(mic, proc), 0) << "a destroyed IO proc id is no longer valid";
}

TEST_F(SystemObject, UnknownObjectsAndPropertiesFailWithoutTouchingTheBuffer)
{
    struct Case {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        OSStatus status;
    };
    const AudioObjectID mic = DeviceByUID("BuiltInMicrophoneDevice");
    // Two kinds of failure are kept apart: an id that names no object gives the bad object status,
    // while a living object asked for a selector it lacks gives the unknown property status. The
    // microphone row uses a selector that is valid, but only on the system object.
    const Case cases[] = {
        {12345, kAudioObjectPropertyName, kAudioHardwareBadObjectError},
        {0, kAudioObjectPropertyName, kAudioHardwareBadObjectError},
        {kAudioObjectSystemObject, 0x7A7A7A7A, kAudioHardwareUnknownPropertyError},
        {mic, kAudioHardwarePropertyDefaultInputDevice, kAudioHardwareUnknownPropertyError},
        {0x01000001, kAudioObjectPropertyName, kAudioHardwareBadObjectError},  // no plug-in loaded
    };
    for (const auto& c : cases) {
        // Eight bytes with a different value in each, so even a partial write into the buffer
        // would be seen.
        uint64_t preset = 0x1122334455667788ULL;
        EXPECT_EQ(Get(c.object, c.selector, preset), c.status) << c.object << " " << c.selector;
        EXPECT_EQ(preset, 0x1122334455667788ULL);
        auto address = Address(c.selector);
        EXPECT_FALSE(AudioObjectHasProperty(c.object, &address));
    }
}

namespace {

// Filled in by CountInput and polled by the test while input runs, hence the atomics. Calls with
// and without a data pointer are counted apart.
struct InputSeen {
    std::atomic<int> withData{0};
    std::atomic<int> withoutData{0};
    std::atomic<UInt32> bytes{0};
};

// A null data pointer marks a call made while the stream is switched off for this procedure. The
// byte size is stored in both cases, so the test can check it without data. Buffer 0 is read
// directly, so the procedure suits only a device that has an input stream.
OSStatus CountInput(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*, void* data)
{
    auto& seen = *static_cast<InputSeen*>(data);
    (in->mBuffers[0].mData ? seen.withData : seen.withoutData).fetch_add(1);
    seen.bytes = in->mBuffers[0].mDataByteSize;
    return 0;
}

}  // namespace

TEST_F(SystemObject, StreamUsageTurnsAProceduresInputOffAndOn)
{
    const AudioObjectID mic = DeviceByUID("BuiltInMicrophoneDevice");
    InputSeen seen;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, CountInput, &seen, &proc), 0);

    auto input = Address(kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeInput);
    auto output = Address(kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeOutput);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(mic, &input, 0, nullptr, &size), 0);
    // The block is a header followed by one UInt32 for each stream in the scope. The microphone
    // has one input stream and no output stream, so the output size checked below is the bare
    // header.
    EXPECT_EQ(size, offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn) + sizeof(UInt32));
    UInt32 noStreams = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(mic, &output, 0, nullptr, &noStreams), 0);
    EXPECT_EQ(noStreams, offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn));

    std::vector<uint8_t> block(size, 0);
    auto* usage = reinterpret_cast<AudioHardwareIOProcStreamUsage*>(block.data());
    // The procedure id has to be in the block before the read, because the usage belongs to one
    // procedure on the device and this field tells which one is meant.
    usage->mIOProc = reinterpret_cast<void*>(proc);
    UInt32 got = size;
    ASSERT_EQ(AudioObjectGetPropertyData(mic, &input, 0, nullptr, &got, usage), 0);
    EXPECT_EQ(usage->mIOProc, reinterpret_cast<void*>(proc)) << "the caller's id stays in place";
    ASSERT_EQ(usage->mNumberStreams, 1U);
    EXPECT_EQ(usage->mStreamIsOn[0], 1U);
    // Switched off before the device starts, so not a single call may arrive with data; the check
    // for zero below depends on this order.
    usage->mStreamIsOn[0] = 0;
    ASSERT_EQ(AudioObjectSetPropertyData(mic, &input, 0, nullptr, size, usage), 0);
    // Another procedure's id is not accepted.
    AudioHardwareIOProcStreamUsage stranger{reinterpret_cast<void*>(&seen), 1, {0}};
    EXPECT_NE(AudioObjectSetPropertyData(mic, &input, 0, nullptr, sizeof stranger, &stranger), 0);

    ASSERT_EQ(AudioDeviceStart(mic, proc), 0);
    ASSERT_TRUE(Eventually([&] { return seen.withoutData.load() >= 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(seen.withData.load(), 0);
    // 512 frames of one float channel make 2048 bytes.
    EXPECT_EQ(seen.bytes.load(), 512U * sizeof(float)) << "an off stream still tells its size";
    // The block still holds the procedure id from the earlier read, so only the flag has to
    // change. This write happens while the device is running and must take effect without a
    // restart.
    usage->mStreamIsOn[0] = 1;
    ASSERT_EQ(AudioObjectSetPropertyData(mic, &input, 0, nullptr, size, usage), 0);
    EXPECT_TRUE(Eventually([&] { return seen.withData.load() >= 3; }, std::chrono::seconds(10)));
    // The procedure holds a pointer to the local counters, so it is stopped and destroyed before
    // they go out of scope.
    AudioDeviceStop(mic, proc);
    AudioDeviceDestroyIOProcID(mic, proc);
}
