// One loaded driver plug-in bundle: found through its Info.plist, opened with dlopen, asked for a
// driver by its factory with the AudioServerPlugIn type, and from then on spoken to only through
// the driver interface table. The host interface handed to Initialize reports property changes
// back to the server.
//
// Object ids: the driver numbers its objects on its own (its plug-in object is 1, like the system
// object), so every driver object is shown to clients under Base() + its own id.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::audio {

class PlugIn {
public:
    // A driver's report of changed properties of one of its objects (the driver's own id).
    using ChangeCallback =
        std::function<void(PlugIn&, AudioObjectID, UInt32, const AudioObjectPropertyAddress*)>;

    // Loads the bundle at path (a folder ending in .driver). The callback runs on whatever
    // thread the driver reports a change from, possibly under the driver's own locks: it must
    // only take note and return.
    static std::unique_ptr<PlugIn> Load(const std::string& bundlePath, AudioObjectID base,
                                        ChangeCallback onChange, std::string& error);
    ~PlugIn();
    PlugIn(const PlugIn&) = delete;
    PlugIn& operator=(const PlugIn&) = delete;

    const std::string& BundleID() const { return bundleID_; }
    const std::string& Path() const { return path_; }
    AudioServerPlugInDriverRef Ref() const { return driver_; }
    const AudioServerPlugInDriverInterface& Driver() const { return **driver_; }

    AudioObjectID Base() const { return base_; }
    AudioObjectID PlugInObject() const { return base_ + kAudioObjectPlugInObject; }
    bool Owns(AudioObjectID global) const { return global > base_ && global - base_ < kIdSpan; }
    AudioObjectID ToLocal(AudioObjectID global) const { return global - base_; }
    AudioObjectID ToGlobal(AudioObjectID local) const { return local == 0 ? 0 : base_ + local; }

    static constexpr AudioObjectID kIdSpan = 0x01000000;

    // Helpers over the table, always as the server itself (pid 0).
    std::optional<std::string> ReadString(AudioObjectID local, AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    std::vector<AudioObjectID> ReadIDs(AudioObjectID local, AudioObjectPropertySelector selector,
                                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    template <typename T>
    bool Read(AudioObjectID local, AudioObjectPropertySelector selector, T& out,
              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
    {
        AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
        UInt32 size = 0;
        return Driver().GetPropertyData(driver_, local, 0, &address, 0, nullptr, sizeof(T), &size,
                                        &out) == kAudioHardwareNoError &&
               size == sizeof(T);
    }

    // The custom properties the object declares ('cust'): selector -> data type.
    std::map<AudioObjectPropertySelector, UInt32> CustomProperties(AudioObjectID local);

private:
    PlugIn() = default;

    static OSStatus PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object,
                                      UInt32 count, const AudioObjectPropertyAddress* addresses);
    static OSStatus CopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key,
                                    CFPropertyListRef* outData);
    static OSStatus WriteToStorage(AudioServerPlugInHostRef host, CFStringRef key,
                                   CFPropertyListRef data);
    static OSStatus DeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key);
    static OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef host,
                                                     AudioObjectID device, UInt64 action,
                                                     void* info);
    static PlugIn* FromHost(AudioServerPlugInHostRef host);

    // The table must stay the first member of Host: the driver gets a pointer to it, and the
    // callbacks find their PlugIn from that pointer.
    struct Host {
        AudioServerPlugInHostInterface table;
        PlugIn* self;
    } host_{};

    std::string path_;
    std::string bundleID_;
    void* library_ = nullptr;
    CFBundleRef bundle_ = nullptr;  // one of the references that keep the bundle known by identifier
    AudioServerPlugInDriverRef driver_ = nullptr;
    AudioObjectID base_ = 0;
    ChangeCallback onChange_;
    // Host storage lives as long as the server process, as nothing of a driver is persisted here.
    std::mutex storageMutex_;
    std::map<std::string, CFPropertyListRef> storage_;
};

}  // namespace korvalen::audio
