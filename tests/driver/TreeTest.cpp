// The driver as the audio server first meets it: the bundle, the factory, the plug-in object,
// and the two devices with their streams and controls once the heartbeat shows them.
// Each test runs in its own process (ctest), so each starts from a freshly loaded driver.

#include "DriverHost.hpp"

#include <CoreFoundation/CFTesting.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

using namespace korvalen::test;

namespace {

constexpr const char* kMicUID = "com.korvalen.audio.microphone";
constexpr const char* kOutUID = "com.korvalen.audio.output";

std::string RunCommand(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        return out;
    }
    char line[512];
    while (fgets(line, sizeof(line), pipe.get()) != nullptr) {
        out += line;
    }
    return out;
}

std::string BinaryPath()
{
    const auto& host = DriverHost::Get();
    return std::string(KORVALEN_DRIVER_BUNDLE) + "/Contents/MacOS/" + host.Info().executable;
}

} // namespace

TEST(DriverBundle, InfoPlistNamesTheExportedFactoryForTheAudioServerPlugInType)
{
    const BundleInfo info = ReadBundleInfo(KORVALEN_DRIVER_BUNDLE);
    EXPECT_EQ(info.identifier, "com.korvalen.audio.KorvalenMic");
    EXPECT_EQ(info.executable, "KorvalenMic");
    EXPECT_EQ(info.factory, "KorvalenMicEntryPoint");
    ASSERT_EQ(info.typeFactories.size(), 1u) << "CFPlugInTypes must map the AudioServerPlugIn type";
    EXPECT_EQ(info.typeFactories[0], info.factoryUUID);
}

TEST(DriverBundle, ExportsOnlyTheFactory)
{
    const std::string symbols = RunCommand(std::string(KORVALEN_NM) + " -D --defined-only " + BinaryPath());
    ASSERT_FALSE(symbols.empty()) << "nm printed nothing for " << BinaryPath();
    std::set<std::string> exported;
    std::size_t at = 0;
    while (at < symbols.size()) {
        const std::size_t end = symbols.find('\n', at);
        const std::string line = symbols.substr(at, end - at);
        at = end == std::string::npos ? symbols.size() : end + 1;
        const std::size_t name = line.rfind(' ');
        if (name != std::string::npos) {
            exported.insert(line.substr(name + 1));
        }
    }
    EXPECT_EQ(exported, std::set<std::string>{"KorvalenMicEntryPoint"});

    void* handle = DriverHost::Get().Handle();
    EXPECT_NE(dlsym(handle, "KorvalenMicEntryPoint"), nullptr);
    EXPECT_EQ(dlsym(handle, "CreateKorvalenDriver"), nullptr);
}

TEST(DriverFactory, RefusesOtherTypesAndBuildsOnceForTheRightOne)
{
    // Load by hand: the factory must be called with another type before the first build.
    const BundleInfo info = ReadBundleInfo(KORVALEN_DRIVER_BUNDLE);
    const std::string binary = std::string(KORVALEN_DRIVER_BUNDLE) + "/Contents/MacOS/" + info.executable;
    void* handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, info.factory.c_str()));
    ASSERT_NE(factory, nullptr);

    EXPECT_EQ(factory(kCFAllocatorDefault, kAudioServerPlugInDriverInterfaceUUID), nullptr);
    EXPECT_EQ(factory(kCFAllocatorDefault, IUnknownUUID), nullptr);
    EXPECT_EQ(factory(kCFAllocatorDefault, nullptr), nullptr);

    // The same type as a UUID object of its own (not the constant) is still the right type.
    CFStringRef text = CFStringCreateWithCString(
        kCFAllocatorDefault, "443ABAB8-E7B3-491A-B985-BEB9187030DB", kCFStringEncodingUTF8);
    CFUUIDRef sameType = CFUUIDCreateFromString(kCFAllocatorDefault, text);
    CFRelease(text);
    void* first = factory(kCFAllocatorDefault, sameType);
    void* second = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
    CFRelease(sameType);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);

    // One tree behind the one reference: the plug-in starts empty and "on" shows two devices.
    auto ref = static_cast<AudioServerPlugInDriverRef>(first);
    const AudioObjectPropertyAddress list{kAudioPlugInPropertyDeviceList,
        kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    ASSERT_EQ((*ref)->GetPropertyDataSize(ref, kAudioObjectPlugInObject, 0, &list, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
    CFStringRef on = CFStringCreateWithCString(kCFAllocatorDefault, "on", kCFStringEncodingUTF8);
    const AudioObjectPropertyAddress heartbeat{kHeartbeat, kAudioObjectPropertyScopeGlobal,
        kAudioObjectPropertyElementMain};
    EXPECT_EQ((*ref)->SetPropertyData(ref, kAudioObjectPlugInObject, 0, &heartbeat, 0, nullptr,
                  sizeof(on), &on),
        0);
    CFRelease(on);
    ASSERT_EQ((*ref)->GetPropertyDataSize(ref, kAudioObjectPlugInObject, 0, &list, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 2 * sizeof(AudioObjectID));
}

TEST(DriverTree, StartsWithNoDeviceAndTheTwoPropertiesInTheirInitialState)
{
    const auto& host = DriverHost::Get();
    EXPECT_TRUE(host.Devices().empty());
    EXPECT_EQ(host.status, kAudioHardwareNoError);
    EXPECT_EQ(host.String(kAudioObjectPlugInObject, kHeartbeat), "off");
    EXPECT_EQ(host.String(kAudioObjectPlugInObject, kReaders), "");
    EXPECT_EQ(host.String(kAudioObjectPlugInObject, kAudioObjectPropertyManufacturer), "libASPL");
    EXPECT_EQ(host.Value<AudioClassID>(kAudioObjectPlugInObject, kAudioObjectPropertyClass),
        kAudioPlugInClassID);

    // Both custom properties, in code order, as CFString properties without qualifier.
    AudioServerPlugInCustomPropertyInfo custom[4] = {};
    UInt32 size = 0;
    ASSERT_EQ(host.GetData(kAudioObjectPlugInObject, kAudioObjectPropertyCustomPropertyInfoList,
                  custom, sizeof(custom), &size),
        kAudioHardwareNoError);
    ASSERT_EQ(size, 2 * sizeof(AudioServerPlugInCustomPropertyInfo));
    EXPECT_EQ(custom[0].mSelector, kHeartbeat);
    EXPECT_EQ(custom[1].mSelector, kReaders);
    for (const auto& property : {custom[0], custom[1]}) {
        EXPECT_EQ(property.mPropertyDataType, kAudioServerPlugInCustomPropertyDataTypeCFString);
        EXPECT_EQ(property.mQualifierDataType, kAudioServerPlugInCustomPropertyDataTypeNone);
    }
}

TEST(DriverTree, OnShowsTheMicrophoneThenTheOutputDevice)
{
    const auto& host = DriverHost::Get();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    const auto devices = host.Devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(host.String(devices[0], kAudioDevicePropertyDeviceUID), kMicUID);
    EXPECT_EQ(host.String(devices[1], kAudioDevicePropertyDeviceUID), kOutUID);
    EXPECT_EQ(host.DeviceByUID(kMicUID), devices[0]);
    EXPECT_EQ(host.DeviceByUID(kOutUID), devices[1]);
    EXPECT_EQ(host.String(kAudioObjectPlugInObject, kHeartbeat), "on");
    EXPECT_EQ(host.IDs(kAudioObjectPlugInObject, kAudioObjectPropertyOwnedObjects), devices);
}

namespace {

struct TextRow
{
    AudioObjectPropertySelector selector;
    const char* name;
    const char* microphone;
    const char* output;
};

struct NumberRow
{
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    const char* name;
    UInt32 microphone;
    UInt32 output;
};

} // namespace

TEST(DriverTree, DevicesAnswerTheirParameters)
{
    const auto& host = DriverHost::Get();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    const auto devices = host.Devices();
    ASSERT_EQ(devices.size(), 2u);

    const TextRow texts[] = {
        {kAudioObjectPropertyName, "name", "Korvalen Microphone", "Korvalen Output"},
        {kAudioObjectPropertyManufacturer, "manufacturer", "Korvalen", "Korvalen"},
        {kAudioDevicePropertyDeviceUID, "UID", kMicUID, kOutUID},
        {kAudioDevicePropertyModelUID, "model UID", "com.korvalen.audio.microphone.model",
            "com.korvalen.audio.output.model"},
        {kAudioObjectPropertySerialNumber, "serial number", "", ""},
        {kAudioObjectPropertyFirmwareVersion, "firmware version", "", ""},
    };
    for (const auto& row : texts) {
        EXPECT_EQ(host.String(devices[0], row.selector), row.microphone) << row.name;
        EXPECT_EQ(host.String(devices[1], row.selector), row.output) << row.name;
    }

    constexpr auto in = kAudioObjectPropertyScopeInput;
    constexpr auto out = kAudioObjectPropertyScopeOutput;
    constexpr auto global = kAudioObjectPropertyScopeGlobal;
    const NumberRow numbers[] = {
        {kAudioDevicePropertyDeviceCanBeDefaultDevice, in, "can be default (input scope)", 1, 0},
        {kAudioDevicePropertyDeviceCanBeDefaultDevice, out, "can be default (output scope)", 0, 0},
        {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, in, "can be system default (input)", 0, 0},
        {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, out, "can be system default (output)", 0, 0},
        {kAudioDevicePropertyLatency, in, "latency", 0, 0},
        {kAudioDevicePropertySafetyOffset, in, "safety offset", 0, 0},
        {kAudioDevicePropertyZeroTimeStampPeriod, global, "zero time stamp period", 48000, 48000},
        {kAudioDevicePropertyClockIsStable, global, "clock is stable", 1, 1},
        {kAudioDevicePropertyClockAlgorithm, global, "clock algorithm",
            kAudioDeviceClockAlgorithmSimpleIIR, kAudioDeviceClockAlgorithmSimpleIIR},
        {kAudioDevicePropertyClockDomain, global, "clock domain", 0, 0},
        {kAudioDevicePropertyTransportType, global, "transport type", kAudioDeviceTransportTypeUSB,
            kAudioDeviceTransportTypeVirtual},
        {kAudioObjectPropertyClass, global, "class", kAudioDeviceClassID, kAudioDeviceClassID},
    };
    for (const auto& row : numbers) {
        for (int d = 0; d < 2; ++d) {
            const UInt32 expected = d == 0 ? row.microphone : row.output;
            EXPECT_EQ(host.Value<UInt32>(devices[d], row.selector, row.scope), expected)
                << row.name << (d == 0 ? " of the microphone" : " of the output device");
            EXPECT_EQ(host.status, kAudioHardwareNoError) << row.name;
        }
    }
    for (const AudioObjectID device : devices) {
        EXPECT_EQ(host.Value<Float64>(device, kAudioDevicePropertyNominalSampleRate), 48000.0);
        EXPECT_EQ(host.Value<UInt32>(device, kAudioObjectPropertyOwner), kAudioObjectPlugInObject);
    }
}

TEST(DriverTree, CanBeDefaultInTheOutputScopeFollowsTheKitsSizeRules)
{
    const auto& host = DriverHost::Get();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    for (const AudioObjectID device : host.Devices()) {
        UInt32 value = 0xFFFF;
        UInt32 size = 0;
        EXPECT_EQ(host.GetData(device, kAudioDevicePropertyDeviceCanBeDefaultDevice, &value, 2,
                      &size, kAudioObjectPropertyScopeOutput),
            kAudioHardwareBadPropertySizeError);
        EXPECT_EQ(value, 0xFFFFu) << "nothing is written on a size error";

        // Existence, size and settability are the kit's answers; only the value changes.
        const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceCanBeDefaultDevice,
            kAudioObjectPropertyScopeOutput, 3};
        const auto& table = host.Table();
        EXPECT_TRUE(table.HasProperty(host.Ref(), device, 0, &address));
        EXPECT_EQ(table.GetPropertyDataSize(host.Ref(), device, 0, &address, 0, nullptr, &size), 0);
        EXPECT_EQ(size, sizeof(UInt32));
        Boolean settable = 1;
        EXPECT_EQ(table.IsPropertySettable(host.Ref(), device, 0, &address, &settable), 0);
        EXPECT_EQ(settable, 0);
        // Any element, and a caller that only wants the size.
        size = 0;
        value = 7;
        EXPECT_EQ(table.GetPropertyData(host.Ref(), device, 0, &address, 0, nullptr, 4, &size, &value), 0);
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(table.GetPropertyData(host.Ref(), device, 0, &address, 0, nullptr, 4, &size, nullptr), 0);
        // A missing address is the kit's error, not a crash.
        EXPECT_NE(table.GetPropertyData(host.Ref(), device, 0, nullptr, 0, nullptr, 4, &size, &value), 0);
    }
}

namespace {

struct StreamRow
{
    const char* device;
    UInt32 direction;                 // 1 input, 0 output
    AudioObjectPropertyScope scope;   // where the stream and its controls live
    AudioObjectPropertyScope other;
    UInt32 terminal;
};

} // namespace

TEST(DriverTree, EachDeviceHasOneStreamWithVolumeAndMuteInItsScope)
{
    const auto& host = DriverHost::Get();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    const StreamRow rows[] = {
        {kMicUID, 1, kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput,
            kAudioStreamTerminalTypeMicrophone},
        {kOutUID, 0, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput,
            kAudioStreamTerminalTypeSpeaker},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.device);
        const AudioObjectID device = host.DeviceByUID(row.device);
        ASSERT_NE(device, kAudioObjectUnknown);

        const auto streams = host.IDs(device, kAudioDevicePropertyStreams);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(host.IDs(device, kAudioDevicePropertyStreams, row.scope), streams);
        EXPECT_TRUE(host.IDs(device, kAudioDevicePropertyStreams, row.other).empty());

        const AudioObjectID stream = streams[0];
        EXPECT_EQ(host.Value<UInt32>(stream, kAudioObjectPropertyClass), kAudioStreamClassID);
        EXPECT_EQ(host.Value<UInt32>(stream, kAudioStreamPropertyDirection), row.direction);
        EXPECT_EQ(host.Value<UInt32>(stream, kAudioStreamPropertyStartingChannel), 1u);
        EXPECT_EQ(host.Value<UInt32>(stream, kAudioStreamPropertyLatency), 0u);
        EXPECT_EQ(host.Value<UInt32>(stream, kAudioStreamPropertyTerminalType), row.terminal);
        for (const auto selector : {kAudioStreamPropertyVirtualFormat, kAudioStreamPropertyPhysicalFormat}) {
            const auto format = host.Value<AudioStreamBasicDescription>(stream, selector);
            EXPECT_EQ(host.status, kAudioHardwareNoError);
            EXPECT_EQ(format.mSampleRate, 48000.0);
            EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
            EXPECT_EQ(format.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
            EXPECT_EQ(format.mFormatFlags, 9u);
            EXPECT_EQ(format.mBytesPerPacket, 8u);
            EXPECT_EQ(format.mFramesPerPacket, 1u);
            EXPECT_EQ(format.mBytesPerFrame, 8u);
            EXPECT_EQ(format.mChannelsPerFrame, 2u);
            EXPECT_EQ(format.mBitsPerChannel, 32u);
            EXPECT_EQ(format.mReserved, 0u);
        }

        const auto controls = host.IDs(device, kAudioObjectPropertyControlList);
        ASSERT_EQ(controls.size(), 2u);
        std::multiset<AudioClassID> classes;
        for (const AudioObjectID control : controls) {
            classes.insert(host.Value<AudioClassID>(control, kAudioObjectPropertyClass));
            EXPECT_EQ(host.Value<UInt32>(control, kAudioControlPropertyScope), row.scope);
            EXPECT_EQ(host.Value<UInt32>(control, kAudioControlPropertyElement),
                kAudioObjectPropertyElementMain);
        }
        EXPECT_EQ(classes, (std::multiset<AudioClassID>{kAudioVolumeControlClassID, kAudioMuteControlClassID}));
    }
}

TEST(DriverTree, StreamControlsActOnTheAudio)
{
    // The controls are attached to their streams: the kit's processing steps apply them.
    const auto& host = DriverHost::Get();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    const AudioObjectID output = host.DeviceByUID(kOutUID);
    const AudioObjectID mic = host.DeviceByUID(kMicUID);
    ASSERT_NE(output, kAudioObjectUnknown);
    ASSERT_NE(mic, kAudioObjectUnknown);

    auto controlOf = [&](AudioObjectID device, AudioClassID cls) {
        for (const AudioObjectID control : host.IDs(device, kAudioObjectPropertyControlList)) {
            if (host.Value<AudioClassID>(control, kAudioObjectPropertyClass) == cls) {
                return control;
            }
        }
        return kAudioObjectUnknown;
    };

    // Mute on the output device silences the mix.
    const UInt32 muted = 1;
    ASSERT_EQ(host.SetData(controlOf(output, kAudioMuteControlClassID), kAudioBooleanControlPropertyValue,
                  &muted, sizeof(muted)),
        kAudioHardwareNoError);
    Float32 mix[8] = {0.5f, -0.5f, 0.25f, -0.25f, 0.1f, 0.2f, 0.3f, 0.4f};
    ASSERT_EQ(host.DoIO(output, host.StreamOf(output), 0, kAudioServerPlugInIOOperationProcessMix,
                  0, mix, 4),
        kAudioHardwareNoError);
    for (const Float32 sample : mix) {
        EXPECT_EQ(sample, 0.0f);
    }

    // Volume on the microphone scales what a client receives.
    const AudioObjectID volume = controlOf(mic, kAudioVolumeControlClassID);
    const Float32 half = 0.5f;
    ASSERT_EQ(host.SetData(volume, kAudioLevelControlPropertyScalarValue, &half, sizeof(half)),
        kAudioHardwareNoError);
    const Float32 gain = host.Value<Float32>(volume, kAudioLevelControlPropertyScalarValue);
    ASSERT_GT(gain, 0.4f);
    ASSERT_LT(gain, 0.6f);
    Float32 input[4] = {0.5f, -0.5f, 1.0f, -1.0f};
    ASSERT_EQ(host.DoIO(mic, host.StreamOf(mic), 0, kAudioServerPlugInIOOperationProcessInput, 0,
                  input, 2),
        kAudioHardwareNoError);
    EXPECT_FLOAT_EQ(input[0], 0.5f * gain);
    EXPECT_FLOAT_EQ(input[3], -1.0f * gain);
}

TEST(DriverTree, PropertyStringsBelongToTheCaller)
{
    const auto& host = DriverHost::Get();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    const AudioObjectID mic = host.DeviceByUID(kMicUID);
    // Warm up whatever the kit builds lazily, then count.
    (void)host.String(mic, kAudioObjectPropertyName);
    (void)host.String(kAudioObjectPlugInObject, kHeartbeat);
    (void)host.String(kAudioObjectPlugInObject, kReaders);
    const CFIndex before = CFTestingLiveObjectCount();
    for (const AudioObjectPropertySelector selector : {kHeartbeat, kReaders}) {
        CFStringRef first = nullptr;
        CFStringRef second = nullptr;
        UInt32 size = 0;
        ASSERT_EQ(host.GetData(kAudioObjectPlugInObject, selector, &first, 8, &size), 0);
        ASSERT_EQ(host.GetData(kAudioObjectPlugInObject, selector, &second, 8, &size), 0);
        EXPECT_EQ(size, 8u);
        EXPECT_NE(first, second) << "every read hands out a new string";
        EXPECT_EQ(CFGetRetainCount(first), 1);
        CFRelease(first);
        CFRelease(second);
    }
    EXPECT_EQ(CFTestingLiveObjectCount(), before);

    // A written string is only read: the driver neither keeps nor releases it.
    CFStringRef on = CFStringCreateWithCString(kCFAllocatorDefault, "on", kCFStringEncodingUTF8);
    ASSERT_EQ(host.SetData(kAudioObjectPlugInObject, kHeartbeat, &on, sizeof(on)), 0);
    EXPECT_EQ(CFGetRetainCount(on), 1);
    CFRelease(on);
    EXPECT_EQ(CFTestingLiveObjectCount(), before);
}
