// A small audio-server host for the driver tests and benchmarks: it loads the KorvalenMic bundle
// with dlopen, calls the factory named in its Info.plist, and from then on speaks to the driver
// only through the AudioServerPlugIn driver interface table, answering the host table itself.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace korvalen::test {

// A four-character code, first character in the most significant byte.
constexpr UInt32 FourCC(const char (&code)[5])
{
    return (UInt32(UInt8(code[0])) << 24) | (UInt32(UInt8(code[1])) << 16) |
           (UInt32(UInt8(code[2])) << 8) | UInt32(UInt8(code[3]));
}

inline constexpr AudioObjectPropertySelector kHeartbeat = FourCC("kwhb");
inline constexpr AudioObjectPropertySelector kReaders = FourCC("kwrd");

// What the host reads from the bundle's Info.plist.
struct BundleInfo
{
    std::string identifier;  // CFBundleIdentifier
    std::string executable;  // CFBundleExecutable
    std::string factoryUUID; // the one key of CFPlugInFactories
    std::string factory;     // its value: the factory function's name
    std::vector<std::string> typeFactories; // CFPlugInTypes[AudioServerPlugIn type]
};
BundleInfo ReadBundleInfo(const std::string& bundleDir);

// One notification the driver sent through PropertiesChanged.
struct Notification
{
    AudioObjectID object;
    AudioObjectPropertyAddress address;
};

class DriverHost
{
public:
    // The process-wide host, loaded on first use and never unloaded: the driver's objects and
    // its watcher live for the process, as in the audio server. Substitute the host clock
    // before the first call.
    static DriverHost& Get();

    AudioServerPlugInDriverRef Ref() const { return ref; }
    const AudioServerPlugInDriverInterface& Table() const { return **ref; }
    void* Handle() const { return handle; }
    const BundleInfo& Info() const { return info; }

    // Property calls, as the audio server makes them on behalf of process `pid`.
    OSStatus GetData(AudioObjectID object, AudioObjectPropertySelector selector, void* data,
        UInt32 inSize, UInt32* outSize,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
        AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) const;
    OSStatus SetData(AudioObjectID object, AudioObjectPropertySelector selector, const void* data,
        UInt32 size, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;

    template <class T>
    T Value(AudioObjectID object, AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const
    {
        T value{};
        UInt32 size = 0;
        status = GetData(object, selector, &value, sizeof(value), &size, scope);
        return value;
    }
    // A CFString property as UTF-8 text; releases the string it receives.
    std::string String(AudioObjectID object, AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
    std::vector<AudioObjectID> IDs(AudioObjectID object, AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
    // Status of this thread's last Value/String/IDs call.
    static thread_local OSStatus status;

    // Writes the text to 'kwhb' as a new CFString (released after the call).
    OSStatus Heartbeat(const char* value) const;
    std::string Readers() const { return String(kAudioObjectPlugInObject, kReaders); }
    std::vector<AudioObjectID> Devices() const
    {
        return IDs(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList);
    }
    // The attached device with this UID ('uidd' on the plug-in), 0 when none is attached.
    AudioObjectID DeviceByUID(const std::string& uid) const;
    // The device's first stream.
    AudioObjectID StreamOf(AudioObjectID device) const;

    // IO, as one step of an IO cycle: Begin, Do, End with a cycle whose input and output
    // sample times are `sampleTime`.
    OSStatus DoIO(AudioObjectID device, AudioObjectID stream, UInt32 clientID, UInt32 operation,
        Float64 sampleTime, void* buffer, UInt32 frames) const;
    OSStatus AddClient(AudioObjectID device, UInt32 clientID, pid_t pid) const;

    std::vector<Notification> Notifications() const;

private:
    DriverHost();
    static OSStatus PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object,
        UInt32 count, const AudioObjectPropertyAddress* addresses);
    static OSStatus CopyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef*);
    static OSStatus WriteToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef);
    static OSStatus DeleteFromStorage(AudioServerPlugInHostRef, CFStringRef);
    static OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef, AudioObjectID,
        UInt64, void*);

    // The host reference the driver receives points at it.
    AudioServerPlugInHostInterface hostTable;
    BundleInfo info;
    void* handle = nullptr;
    AudioServerPlugInDriverRef ref = nullptr;
    mutable std::mutex mutex;
    std::vector<Notification> notifications;
};

// Steady clock in nanoseconds, as the driver reads it.
SInt64 SteadyNowNs();

} // namespace korvalen::test
