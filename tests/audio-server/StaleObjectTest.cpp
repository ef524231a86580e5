// Object ids a client kept from before a device went away: every call with one fails with a
// status and never reaches another object, whether the device was hidden by its driver (and
// perhaps shown again) or unplugged and followed by a new one.
#include "ServerFixture.hpp"

using namespace korvalen::test;

namespace {

constexpr const char* kBundleID = "com.korvalen.audio.KorvalenMic";
constexpr const char* kMicUID = "com.korvalen.audio.microphone";
constexpr AudioObjectPropertySelector kHeartbeat = 0x6B776862;  // 'kwhb'

std::vector<AudioObjectID> Streams(AudioObjectID device, AudioObjectPropertyScope scope)
{
    auto address = Address(kAudioDevicePropertyStreams, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != kAudioHardwareNoError) {
        return {};
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, ids.data()) != kAudioHardwareNoError) {
        return {};
    }
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

// A call of every kind on a stale id: none may succeed or write into the buffer.
void ExpectGone(AudioObjectID object, AudioObjectPropertySelector selector, const char* what)
{
    SCOPED_TRACE(what);
    auto address = Address(selector);
    EXPECT_FALSE(AudioObjectHasProperty(object, &address));
    UInt32 size = 0;
    EXPECT_NE(AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size), kAudioHardwareNoError);
    UInt32 value = 0xABADCAFE;
    size = sizeof value;
    EXPECT_EQ(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value), kAudioHardwareBadObjectError);
    EXPECT_EQ(value, 0xABADCAFEU);
    Boolean settable = 0;
    EXPECT_NE(AudioObjectIsPropertySettable(object, &address, &settable), kAudioHardwareNoError);
}

TEST(StaleObjects, AHiddenDriverDeviceAndItsStreamsAnswerNothingUntilShownAgain)
{
    AudioServer server{ServerOptions{true, {}}};
    ASSERT_TRUE(server.Ready());
    const AudioObjectID plugIn = Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, kBundleID);
    ASSERT_NE(plugIn, kAudioObjectUnknown);

    ASSERT_EQ(SetString(plugIn, kHeartbeat, "on"), kAudioHardwareNoError);
    const AudioObjectID mic = DeviceByUID(kMicUID);
    ASSERT_NE(mic, kAudioObjectUnknown);
    const auto streams = Streams(mic, kAudioObjectPropertyScopeInput);
    ASSERT_FALSE(streams.empty());
    UInt32 direction = 0;
    ASSERT_EQ(Get(streams[0], kAudioStreamPropertyDirection, direction), kAudioHardwareNoError);

    ASSERT_EQ(SetString(plugIn, kHeartbeat, "off"), kAudioHardwareNoError);
    ASSERT_EQ(DeviceByUID(kMicUID), kAudioObjectUnknown);
    ExpectGone(mic, kAudioObjectPropertyName, "hidden device");
    ExpectGone(mic, kAudioDevicePropertyNominalSampleRate, "hidden device");
    ExpectGone(streams[0], kAudioStreamPropertyDirection, "stream of a hidden device");
    ExpectGone(streams[0], kAudioStreamPropertyVirtualFormat, "stream of a hidden device");

    // Shown again, the same device is back under the same id, with the same streams.
    ASSERT_EQ(SetString(plugIn, kHeartbeat, "on"), kAudioHardwareNoError);
    EXPECT_EQ(DeviceByUID(kMicUID), mic);
    EXPECT_EQ(GetString(mic, kAudioDevicePropertyDeviceUID), kMicUID);
    EXPECT_EQ(Streams(mic, kAudioObjectPropertyScopeInput), streams);
    EXPECT_EQ(Get(streams[0], kAudioStreamPropertyDirection, direction), kAudioHardwareNoError);
    SetString(plugIn, kHeartbeat, "off");
}

TEST(StaleObjects, AnUnpluggedDevicesIdDoesNotReachTheNextDevice)
{
    AudioServer server;
    ASSERT_TRUE(server.Ready());
    korvalen::audio::ControlClient control;
    std::string error;
    const auto first = control.AddDevice({{"name", "First"}, {"uid", "first"}, {"direction", "input"}}, error);
    ASSERT_TRUE(first) << error;
    ASSERT_TRUE(control.RemoveDevice("first"));
    const auto second = control.AddDevice({{"name", "Second"}, {"uid", "second"}, {"direction", "input"}}, error);
    ASSERT_TRUE(second) << error;
    EXPECT_NE(*second, *first);
    ExpectGone(*first, kAudioObjectPropertyName, "unplugged device");
    EXPECT_EQ(GetString(*second, kAudioObjectPropertyName), "Second");
}

}  // namespace
