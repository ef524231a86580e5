/*
 * Loads the driver bundle into the test process and turns the tests' requests into calls through
 * the driver's interface table. Get() builds the single host on first use: its constructor takes
 * the executable and factory names from Info.plist, opens the image, queries the interface and
 * calls Initialize with the host table. From then on the helpers call out through `ref`, while the
 * driver calls back into static functions that find the host through `instance`. Notifications
 * collected that way are shared between threads under the mutex. String and IDs leave their result
 * code in the thread-local `status`.
 */
#include "DriverHost.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvalen::test {

namespace {

// Throws with the path instead of returning empty text, so an absent bundle is not mistaken for a
// plist without keys.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of the first <tag>...</tag> at or after `from`; `from` moves past it.
std::string NextElement(const std::string& plist, const std::string& tag, std::size_t& from)
{
    // Plain text search, not XML parsing: a tag with attributes or a self-closing one is not
    // found, and an element ends at the first closing tag of its name.
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    const std::size_t begin = plist.find(open, from);
    if (begin == std::string::npos) {
        throw std::runtime_error("Info.plist: no <" + tag + "> after offset " + std::to_string(from));
    }
    const std::size_t end = plist.find(close, begin);
    from = end + close.size();
    // For "<key>AB</key>" searched from 0, begin is 0 and end is 7, so the two characters from
    // offset 5 are returned and `from` becomes 13.
    return plist.substr(begin + open.size(), end - begin - open.size());
}

// Offset just past <key>name</key>.
std::size_t AfterKey(const std::string& plist, const std::string& name)
{
    // Searches from the start of the text, so the order of keys in the plist does not matter; the
    // first match counts, at whatever depth it is nested.
    const std::string key = "<key>" + name + "</key>";
    const std::size_t at = plist.find(key);
    if (at == std::string::npos) {
        throw std::runtime_error("Info.plist: no key " + name);
    }
    return at + key.size();
}

// The one host of the process; the driver hands back &hostTable, checked in each callback.
DriverHost* instance = nullptr;

} // namespace

// One value per thread, so tests that call from several threads do not overwrite each other's
// result. Read it on the thread that made the call.
thread_local OSStatus DriverHost::status = 0;

BundleInfo ReadBundleInfo(const std::string& bundleDir)
{
    const std::string plist = ReadFile(bundleDir + "/Contents/Info.plist");
    BundleInfo info;
    std::size_t at = AfterKey(plist, "CFBundleIdentifier");
    info.identifier = NextElement(plist, "string", at);
    at = AfterKey(plist, "CFBundleExecutable");
    info.executable = NextElement(plist, "string", at);
    at = AfterKey(plist, "CFPlugInFactories");
    // The dictionary's entry follows its key: the next <key> is the UUID and the <string> after it
    // the function name. `at` carries the position from one call to the next, so these two lines
    // must stay in this order.
    info.factoryUUID = NextElement(plist, "key", at);
    info.factory = NextElement(plist, "string", at);
    at = AfterKey(plist, "CFPlugInTypes");
    const std::string typeKey = NextElement(plist, "key", at);
    // Only the first type in the dictionary is examined; with another type there, typeFactories
    // stays empty.
    if (typeKey == "443ABAB8-E7B3-491A-B985-BEB9187030DB") {
        const std::string array = NextElement(plist, "array", at);
        std::size_t in = 0;
        // Searching inside the extracted array keeps the loop from running on into later strings
        // of the plist. The check comes first because NextElement throws when nothing is left.
        while (array.find("<string>", in) != std::string::npos) {
            info.typeFactories.push_back(NextElement(array, "string", in));
        }
    }
    return info;
}

// Initialization of a function-local static is thread-safe, so concurrent first callers wait for
// one load.
DriverHost& DriverHost::Get()
{
    // Never destroyed: the driver's watcher may call back into the host until the process ends.
    static DriverHost* host = new DriverHost();
    return *host;
}

DriverHost::DriverHost()
    : hostTable{&PropertiesChanged, &CopyFromStorage, &WriteToStorage, &DeleteFromStorage,
          &RequestDeviceConfigurationChange}
{
    // Set before the driver is loaded, because the callbacks abort while it is null and the driver
    // may call the host from within Initialize.
    instance = this;
    const std::string bundle = KORVALEN_DRIVER_BUNDLE;
    info = ReadBundleInfo(bundle);
    const std::string binary = bundle + "/Contents/MacOS/" + info.executable;
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
    // RTLD_LOCAL keeps the driver's symbols out of global lookup, so the factory is fetched
    // through the handle.
    handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, info.factory.c_str()));
    if (factory == nullptr) {
        throw std::runtime_error("no factory " + info.factory);
    }
    void* unknown = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
    if (unknown == nullptr) {
        throw std::runtime_error("the factory refused the AudioServerPlugIn type");
    }
    // As the audio server does: ask the IUnknown for the driver interface.
    auto iunknown = static_cast<AudioServerPlugInDriverInterface**>(unknown);
    void* driver = nullptr;
    const HRESULT result = (*iunknown)->QueryInterface(
        unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver);
    if (result != S_OK || driver == nullptr) {
        throw std::runtime_error("QueryInterface refused the driver interface");
    }
    // Stored before Initialize, since a configuration change requested during that call goes
    // through `ref`.
    ref = static_cast<AudioServerPlugInDriverRef>(driver);
    const OSStatus initialized = (*ref)->Initialize(ref, &hostTable);
    if (initialized != kAudioHardwareNoError) {
        throw std::runtime_error("Initialize failed: " + std::to_string(initialized));
    }
}

OSStatus DriverHost::PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object,
    UInt32 count, const AudioObjectPropertyAddress* addresses)
{
    DriverHost* self = instance;
    if (self == nullptr || host != &self->hostTable) {
        std::abort(); // the driver must call back with the reference it was given
    }
    // Notifications may come from a driver thread while a test reads the list. Each address is
    // copied, so the driver's array is needed only during the call.
    std::lock_guard<std::mutex> lock(self->mutex);
    for (UInt32 i = 0; i < count; ++i) {
        self->notifications.push_back({object, addresses[i]});
    }
    return kAudioHardwareNoError;
}

// Answers as if nothing had ever been saved, so the driver gets no stored settings from an earlier
// run.
OSStatus DriverHost::CopyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out)
{
    if (out != nullptr) {
        *out = nullptr;
    }
    return kAudioHardwareUnknownPropertyError;
}

// Refuses the write, which matches CopyFromStorage never finding a value.
OSStatus DriverHost::WriteToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef)
{
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus DriverHost::DeleteFromStorage(AudioServerPlugInHostRef, CFStringRef)
{
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus DriverHost::RequestDeviceConfigurationChange(AudioServerPlugInHostRef host,
    AudioObjectID device, UInt64 action, void* changeInfo)
{
    // The real server runs the change later on its own thread; no test changes the
    // configuration after load, so running it at once is enough here.
    DriverHost* self = instance;
    if (self == nullptr || host != &self->hostTable) {
        std::abort();
    }
    // The driver is re-entered on the same thread before its request returns, so a non-recursive
    // lock it held around the request would deadlock here.
    return (*self->ref)->PerformDeviceConfigurationChange(self->ref, device, action, changeInfo);
}

OSStatus DriverHost::GetData(AudioObjectID object, AudioObjectPropertySelector selector,
    void* data, UInt32 inSize, UInt32* outSize, AudioObjectPropertyScope scope,
    AudioObjectPropertyElement element) const
{
    // The call carries the test process's own pid and no qualifier; a property that needs a
    // qualifier has to be read directly, as DeviceByUID does.
    const AudioObjectPropertyAddress address{selector, scope, element};
    return (*ref)->GetPropertyData(ref, object, getpid(), &address, 0, nullptr, inSize, outSize, data);
}

OSStatus DriverHost::SetData(AudioObjectID object, AudioObjectPropertySelector selector,
    const void* data, UInt32 size, AudioObjectPropertyScope scope) const
{
    const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    return (*ref)->SetPropertyData(ref, object, getpid(), &address, 0, nullptr, size, data);
}

std::string DriverHost::String(AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope) const
{
    CFStringRef value = nullptr;
    UInt32 size = 0;
    status = GetData(object, selector, &value, sizeof(value), &size, scope);
    if (status != kAudioHardwareNoError || value == nullptr) {
        // The failure is put into the text so that a failed comparison shows it. A successful call
        // that delivers no string reads "<status 0>".
        return "<status " + std::to_string(status) + ">";
    }
    // Room for 1023 bytes of UTF-8 and the terminator; a longer string comes back as
    // "<unconvertible>".
    char text[1024] = {};
    const bool ok = CFStringGetCString(value, text, sizeof(text), kCFStringEncodingUTF8);
    CFRelease(value);
    return ok ? std::string(text) : std::string("<unconvertible>");
}

std::vector<AudioObjectID> DriverHost::IDs(AudioObjectID object,
    AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) const
{
    const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    // Asks for the size first, then fetches that many bytes: 8 bytes make room for two IDs.
    status = (*ref)->GetPropertyDataSize(ref, object, getpid(), &address, 0, nullptr, &size);
    if (status != kAudioHardwareNoError) {
        return {};
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    status = GetData(object, selector, ids.data(), size, &size, scope);
    // The list can shrink between the two calls, so the size reported by the second one decides: 4
    // bytes then leave one ID.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

OSStatus DriverHost::Heartbeat(const char* value) const
{
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingUTF8);
    // The value passed is the reference itself, hence the size of a pointer and not of the text.
    // The result is returned directly and `status` stays as it was.
    const OSStatus result = SetData(kAudioObjectPlugInObject, kHeartbeat, &text, sizeof(text));
    CFRelease(text);
    return result;
}

AudioObjectID DriverHost::DeviceByUID(const std::string& uid) const
{
    CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, uid.c_str(), kCFStringEncodingUTF8);
    const AudioObjectPropertyAddress address{kAudioPlugInPropertyTranslateUIDToDevice,
        kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    // Preset so that a call that fails without writing an ID reads as "no device"; the call's own
    // status is not kept.
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof(device);
    (*ref)->GetPropertyData(ref, kAudioObjectPlugInObject, getpid(), &address, sizeof(key), &key,
        sizeof(device), &size, &device);
    CFRelease(key);
    return device;
}

AudioObjectID DriverHost::StreamOf(AudioObjectID device) const
{
    const auto streams = IDs(device, kAudioDevicePropertyStreams);
    // A failed query also gives an empty list, so it ends as kAudioObjectUnknown too; `status`
    // tells the two apart.
    return streams.empty() ? kAudioObjectUnknown : streams.front();
}

OSStatus DriverHost::DoIO(AudioObjectID device, AudioObjectID stream, UInt32 clientID,
    UInt32 operation, Float64 sampleTime, void* buffer, UInt32 frames) const
{
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mIOCycleCounter = 1;
    cycle.mNominalIOBufferFrameSize = frames;
    // Both times are set alike, so one helper serves reads, which go by the input time, and mixes,
    // which go by the output time.
    cycle.mInputTime.mSampleTime = sampleTime;
    cycle.mInputTime.mFlags = kAudioTimeStampSampleTimeValid;
    cycle.mOutputTime.mSampleTime = sampleTime;
    cycle.mOutputTime.mFlags = kAudioTimeStampSampleTimeValid;
    const auto& table = **ref;
    OSStatus result = table.BeginIOOperation(ref, device, clientID, operation, frames, &cycle);
    // When Begin is refused, no operation was opened, so neither Do nor End follows.
    if (result != kAudioHardwareNoError) {
        return result;
    }
    result = table.DoIOOperation(ref, device, stream, clientID, operation, frames, &cycle, buffer, nullptr);
    // Runs even when the operation failed, so each successful Begin has its End. The operation's
    // error takes precedence over End's.
    const OSStatus end = table.EndIOOperation(ref, device, clientID, operation, frames, &cycle);
    return result != kAudioHardwareNoError ? result : end;
}

OSStatus DriverHost::AddClient(AudioObjectID device, UInt32 clientID, pid_t pid) const
{
    // Presents the client as native-endian and without a bundle ID. The structure lives only for
    // the duration of the call.
    const AudioServerPlugInClientInfo client{clientID, pid, true, nullptr};
    return (*ref)->AddDeviceClient(ref, device, &client);
}

std::vector<Notification> DriverHost::Notifications() const
{
    // Returns a copy made under the lock, so the caller can walk it while the driver adds more.
    // Entries are never removed: a test interested in new ones compares with an earlier count.
    std::lock_guard<std::mutex> lock(mutex);
    return notifications;
}

// The clock's starting point is arbitrary, so only differences between two readings have a
// meaning.
SInt64 SteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace korvalen::test
