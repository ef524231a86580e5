// Showing and hiding the devices through the heartbeat property 'kwhb', and the watcher that
// hides them when the heartbeat stops. The watcher runs on the driver's steady clock, so these
// tests wait in real time and check only what the timing makes certain.

#include "DriverHost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

using namespace korvalen::test;

namespace {

constexpr SInt64 kMs = 1'000'000;

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::size_t DeviceListChanges()
{
    const auto all = DriverHost::Get().Notifications();
    return std::size_t(std::count_if(all.begin(), all.end(), [](const Notification& n) {
        return n.object == kAudioObjectPlugInObject &&
               n.address.mSelector == kAudioPlugInPropertyDeviceList;
    }));
}

CFStringRef Text(const char* text)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

} // namespace

TEST(DriverPresence, OnlyExactlyOnShows)
{
    const auto& host = DriverHost::Get();
    struct Row
    {
        const char* value; // nullptr: a null string reference
        bool shows;
    };
    const Row rows[] = {
        {"on", true}, {"off", false}, {"on", true}, {"", false}, {"on", true}, {"ON", false},
        {"on", true}, {"On", false}, {"on", true}, {"on ", false}, {"on", true}, {" on", false},
        {"on", true}, {nullptr, false}, {"on", true}, {"on", true}, {"yes", false}, {"off", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? std::string("\"") + row.value + "\"" : std::string("null"));
        CFStringRef value = row.value ? Text(row.value) : nullptr;
        ASSERT_EQ(host.SetData(kAudioObjectPlugInObject, kHeartbeat, &value, sizeof(value)),
            kAudioHardwareNoError);
        if (value != nullptr) {
            CFRelease(value);
        }
        EXPECT_EQ(host.Devices().size(), row.shows ? 2u : 0u);
        EXPECT_EQ(host.String(kAudioObjectPlugInObject, kHeartbeat), row.shows ? "on" : "off");
    }
}

TEST(DriverPresence, BadWritesFailAndChangeNothing)
{
    const auto& host = DriverHost::Get();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    const std::size_t changes = DeviceListChanges();
    CFStringRef off = Text("off");
    const struct
    {
        const char* name;
        const void* data;
        UInt32 size;
        OSStatus status;
    } rows[] = {
        {"size 4", &off, 4, kAudioHardwareBadPropertySizeError},
        {"size 16", &off, 16, kAudioHardwareBadPropertySizeError},
        {"size 0", &off, 0, kAudioHardwareBadPropertySizeError},
        {"no data", nullptr, 8, kAudioHardwareIllegalOperationError},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(host.SetData(kAudioObjectPlugInObject, kHeartbeat, row.data, row.size), row.status)
            << row.name;
        EXPECT_EQ(host.Devices().size(), 2u) << row.name;
    }
    CFRelease(off);
    EXPECT_EQ(DeviceListChanges(), changes);

    CFStringRef value = nullptr;
    UInt32 size = 0;
    EXPECT_EQ(host.GetData(kAudioObjectPlugInObject, kHeartbeat, &value, 4, &size),
        kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(host.GetData(kAudioObjectPlugInObject, FourCC("kwxx"), &value, 8, &size),
        kAudioHardwareUnknownPropertyError);

    // Scope and element are not examined.
    const AudioObjectPropertyAddress elsewhere{kHeartbeat, kAudioObjectPropertyScopeOutput, 9};
    Boolean settable = 0;
    EXPECT_TRUE(host.Table().HasProperty(host.Ref(), kAudioObjectPlugInObject, 0, &elsewhere));
    EXPECT_EQ(host.Table().IsPropertySettable(host.Ref(), kAudioObjectPlugInObject, 0, &elsewhere, &settable), 0);
    EXPECT_EQ(settable, 1);
    EXPECT_EQ(host.Table().GetPropertyDataSize(host.Ref(), kAudioObjectPlugInObject, 0, &elsewhere, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 8u);
}

TEST(DriverPresence, HiddenDevicesComeBackAsTheSameObjects)
{
    const auto& host = DriverHost::Get();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    const auto before = host.Devices();
    ASSERT_EQ(before.size(), 2u);
    const AudioObjectID mic = before[0];

    // A setting made while shown survives hiding.
    AudioObjectID mute = kAudioObjectUnknown;
    for (const AudioObjectID control : host.IDs(mic, kAudioObjectPropertyControlList)) {
        if (host.Value<AudioClassID>(control, kAudioObjectPropertyClass) == kAudioMuteControlClassID) {
            mute = control;
        }
    }
    const UInt32 on = 1;
    ASSERT_EQ(host.SetData(mute, kAudioBooleanControlPropertyValue, &on, sizeof(on)), 0);

    ASSERT_EQ(host.Heartbeat("off"), kAudioHardwareNoError);
    EXPECT_TRUE(host.Devices().empty());
    EXPECT_EQ(host.DeviceByUID("com.korvalen.audio.microphone"), kAudioObjectUnknown);
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);

    EXPECT_EQ(host.Devices(), before);
    EXPECT_EQ(host.String(before[0], kAudioDevicePropertyDeviceUID), "com.korvalen.audio.microphone");
    EXPECT_EQ(host.String(before[1], kAudioDevicePropertyDeviceUID), "com.korvalen.audio.output");
    EXPECT_EQ(host.Value<UInt32>(mute, kAudioBooleanControlPropertyValue), 1u);
    EXPECT_EQ(host.IDs(mic, kAudioObjectPropertyControlList).size(), 2u);
}

TEST(DriverPresence, TheWatcherHidesMoreThan4AndAbout4Point5SecondsAfterTheLastWrite)
{
    const auto& host = DriverHost::Get();
    // Hidden writes count as heartbeats too: the last write here is an "on".
    ASSERT_EQ(host.Heartbeat("off"), kAudioHardwareNoError);
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    SleepMs(1500);
    const SInt64 writeBegin = SteadyNowNs();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    const SInt64 writeEnd = SteadyNowNs();

    SInt64 goneAfter = 0; // first poll that saw no device, from its start
    while (SteadyNowNs() - writeBegin < 8000 * kMs) {
        const SInt64 before = SteadyNowNs();
        const auto devices = host.Devices();
        const SInt64 after = SteadyNowNs();
        if (after - writeBegin <= 4000 * kMs) {
            ASSERT_EQ(devices.size(), 2u) << "hidden only " << (after - writeBegin) / kMs << " ms after the write";
        }
        if (devices.empty()) {
            goneAfter = before - writeEnd;
            break;
        }
        SleepMs(20);
    }
    ASSERT_GT(goneAfter, 0) << "the devices never went away";
    EXPECT_EQ(host.String(kAudioObjectPlugInObject, kHeartbeat), "off");
    // The watcher wakes every 500 ms; allow for a busy machine waking it late.
    std::printf("hidden %lld ms after the last write\n", static_cast<long long>(goneAfter / kMs));
    EXPECT_LE(goneAfter, 4500 * kMs + 500 * kMs) << "hidden " << goneAfter / kMs << " ms after the write";
}

TEST(DriverPresence, AHeartbeatEverySecondKeepsTheDevicesAttachedOnce)
{
    const auto& host = DriverHost::Get();
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    const std::size_t changes = DeviceListChanges();
    ASSERT_GT(changes, 0u) << "showing must be published to the host";
    const SInt64 start = SteadyNowNs();
    while (SteadyNowNs() - start < 10000 * kMs) {
        SleepMs(1000);
        ASSERT_EQ(host.Devices().size(), 2u);
        ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    }
    EXPECT_EQ(DeviceListChanges(), changes) << "the devices were detached or attached again";

    ASSERT_EQ(host.Heartbeat("off"), kAudioHardwareNoError);
    EXPECT_GT(DeviceListChanges(), changes) << "hiding must be published to the host";
}
