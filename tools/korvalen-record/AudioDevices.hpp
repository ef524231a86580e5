// Finding a device of the audio system by UID or by name, and reading what a recorder or player
// needs to know about it, through the CoreAudio hardware calls. Shared by korvalen-record and
// korvalen-play.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <string>
#include <vector>

namespace korvalen::tools {

// Looks up an audio device by UID or name and answers the few questions a player or recorder has
// about it, by querying properties of the CoreAudio object tree. FindDevice is the entry point: it
// tries the UID first, then walks the device list comparing names, and accepts a candidate only if
// it has channels in the wanted direction. Nothing is cached, so each call asks the audio system
// again, and the plain getters turn a failed query into an empty string or zero.
inline std::string StringProperty(AudioObjectID object, AudioObjectPropertySelector selector)
{
    AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    CFStringRef value = nullptr;
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != kAudioHardwareNoError || !value) {
        return {};
    }
    // A string that does not fit with its terminator makes the conversion fail, so the result is
    // then empty, not cut short.
    char buffer[1024] = {};
    const bool ok = CFStringGetCString(value, buffer, sizeof buffer, kCFStringEncodingUTF8);
    // The caller owns the string this property returns, so it is released whether or not the
    // conversion worked.
    CFRelease(value);
    return ok ? buffer : std::string();
}

// The channels of all streams of one direction together ('slay' has one buffer per stream).
inline UInt32 Channels(AudioObjectID device, bool input)
{
    AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration,
                                       input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput,
                                       kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != kAudioHardwareNoError ||
        size < sizeof(AudioBufferList)) {
        return 0;
    }
    // The list has variable length, so its size in bytes is rounded up to whole AudioBufferList
    // elements, which also gives the right alignment. With 64-bit pointers two streams take 40
    // bytes, and 40 / 24 + 1 gives 2 elements, 48 bytes.
    std::vector<AudioBufferList> storage(size / sizeof(AudioBufferList) + 1);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, storage.data()) != kAudioHardwareNoError) {
        return 0;
    }
    const AudioBufferList& list = storage[0];
    UInt32 channels = 0;
    // The type declares one buffer but more may follow it; the second condition stops at the bytes
    // actually delivered, whatever mNumberBuffers says.
    for (UInt32 i = 0; i < list.mNumberBuffers && offsetof(AudioBufferList, mBuffers) + (i + 1) * sizeof(AudioBuffer) <= size;
         ++i) {
        channels += list.mBuffers[i].mNumberChannels;
    }
    return channels;
}

inline Float64 NominalRate(AudioObjectID device)
{
    AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    // Stays 0 if the query fails, so callers must treat 0 as an unknown rate.
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate);
    return rate;
}

// NoServer is kept apart from NoDevice so that a caller can tell the user which of the two it was.
enum class Lookup { Found, NoServer, NoDevice };

// The device whose UID is `key`, else the first whose name is `key`, that has streams in the
// wanted direction.
inline Lookup FindDevice(const std::string& key, bool input, AudioObjectID& found)
{
    // Set first, so the caller never keeps an old id when the result is not Found.
    found = kAudioObjectUnknown;
    AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    // Only this status ends the search here; after any other failure the UID is still tried.
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) ==
        kAudioHardwareNotRunningError) {
        return Lookup::NoServer;
    }
    CFStringRef uid = CFStringCreateWithCString(nullptr, key.c_str(), kCFStringEncodingUTF8);
    AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
    AudioObjectID byUID = kAudioObjectUnknown;
    UInt32 idSize = sizeof byUID;
    // Null if the key is not valid UTF-8; then only the name search remains.
    if (uid) {
        // The UID goes in as the qualifier: the address and size of the CFString reference itself,
        // not of its characters.
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof uid, &uid, &idSize, &byUID);
        CFRelease(uid);
    }
    // A UID match without channels in this direction is passed over, and the key is still tried as
    // a name.
    if (byUID != kAudioObjectUnknown && Channels(byUID, input) > 0) {
        found = byUID;
        return Lookup::Found;
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    UInt32 got = UInt32(ids.size() * sizeof(AudioObjectID));
    if (!ids.empty() &&
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &got, ids.data()) ==
            kAudioHardwareNoError) {
        // The list can shrink between the two queries; got now holds the bytes really written, so
        // unused entries are cut off.
        ids.resize(got / sizeof(AudioObjectID));
        for (AudioObjectID id : ids) {
            // Two devices may share a name, say one for input and one for output; the channel
            // check picks the one that fits.
            if (StringProperty(id, kAudioObjectPropertyName) == key && Channels(id, input) > 0) {
                found = id;
                return Lookup::Found;
            }
        }
    }
    return Lookup::NoDevice;
}

}  // namespace korvalen::tools
