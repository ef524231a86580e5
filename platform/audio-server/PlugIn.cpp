/*
 * Brings a driver bundle into the process and carries calls both ways between it and the server.
 * Load goes from the bundle's Info.plist to the factory, from the factory to the driver interface,
 * and ends by initializing the driver with a table of host functions. The driver's calls come back
 * through that table to static functions, which find their PlugIn by the pointer kept beside the
 * table. Values the driver stores are shared between threads under storageMutex_. The read helpers
 * at the end query the driver's properties and report failure as an empty result.
 */
#include "PlugIn.hpp"

#include "Plist.hpp"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <dlfcn.h>

namespace korvalen::audio {

namespace {

// Lets UUIDs written in either case compare equal. The unsigned char parameter matters because
// toupper is undefined for negative values.
std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

constexpr const char* kPlugInTypeUUID = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

// Gives UTF-8 text, empty both for null and for a string that cannot be converted. The caller
// keeps its reference to s.
std::string ToText(CFStringRef s)
{
    if (!s) {
        return {};
    }
    // Worst-case size plus the terminating NUL. When CoreFoundation answers kCFNotFound (-1) the
    // sum is 0, which the next line raises to 1 so that the buffer has room for a terminator.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string text(size_t(std::max<CFIndex>(size, 1)), '\0');
    if (!CFStringGetCString(s, text.data(), CFIndex(text.size()), kCFStringEncodingUTF8)) {
        return {};
    }
    // Cuts off the unused part of the worst-case buffer; text after an embedded NUL goes with it.
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

// Each failure returns null with a reason in error. The property list is checked completely before
// dlopen, so a bundle with an unusable one never gets to run code.
std::unique_ptr<PlugIn> PlugIn::Load(const std::string& bundlePath, AudioObjectID base,
                                     ChangeCallback onChange, std::string& error)
{
    auto info = ReadPlistFile(bundlePath + "/Contents/Info.plist", error);
    if (!info) {
        return nullptr;
    }
    auto identifier = info->String("CFBundleIdentifier");
    auto executable = info->String("CFBundleExecutable");
    // A slash is refused so that the executable can only be a direct entry of Contents/MacOS.
    if (!identifier || !executable || executable->find('/') != std::string::npos) {
        error = "Info.plist lacks CFBundleIdentifier or CFBundleExecutable";
        return nullptr;
    }
    // The factory: CFPlugInTypes names the factories of the plug-in type, CFPlugInFactories the
    // function of each.
    std::string factoryName;
    const PlistValue* types = info->Find("CFPlugInTypes");
    const PlistValue* factories = info->Find("CFPlugInFactories");
    // Only types needs its kind checked: the parser fills dict for dictionaries alone, so
    // factories of another kind just matches nothing and ends in the error below.
    if (types && factories && types->type == PlistValue::Type::Dict) {
        for (const auto& [type, ids] : types->dict) {
            if (Upper(type) != kPlugInTypeUUID || ids.type != PlistValue::Type::Array) {
                continue;
            }
            for (const auto& id : ids.array) {
                for (const auto& [factoryID, name] : factories->dict) {
                    // With the plug-in type listing ["ab-1"] and the factories holding {"AB-1":
                    // "MakeDriver"}, both IDs become "AB-1" and factoryName is "MakeDriver". If
                    // several match, the last one visited wins.
                    if (Upper(factoryID) == Upper(id.text) && name.type == PlistValue::Type::String) {
                        factoryName = name.text;
                    }
                }
            }
        }
    }
    if (factoryName.empty()) {
        error = "Info.plist names no factory for the AudioServerPlugIn type";
        return nullptr;
    }

    std::unique_ptr<PlugIn> plugIn(new PlugIn());
    plugIn->path_ = bundlePath;
    plugIn->bundleID_ = *identifier;
    plugIn->base_ = base;
    plugIn->onChange_ = std::move(onChange);
    // Opened as a CFBundle first, as a Mac's host does: the driver may look its bundle up by its
    // identifier (for its resources and localized names) from its factory on.
    if (CFURLRef url = CFURLCreateFromFileSystemRepresentation(
            nullptr, reinterpret_cast<const UInt8*>(bundlePath.c_str()), CFIndex(bundlePath.size()), true)) {
        plugIn->bundle_ = CFBundleCreate(nullptr, url);
        CFRelease(url);
    }
    const std::string binary = bundlePath + "/Contents/MacOS/" + *executable;
    // RTLD_NOW makes an unresolved symbol fail here, with a reason, instead of at some later call.
    // RTLD_LOCAL keeps one driver's symbols from satisfying those of libraries loaded after it.
    plugIn->library_ = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugIn->library_) {
        error = std::string("cannot load ") + binary + ": " + dlerror();
        return nullptr;
    }
    auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(plugIn->library_, factoryName.c_str()));
    if (!factory) {
        error = "the bundle does not export its factory " + factoryName;
        return nullptr;
    }
    void* unknown = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
    if (!unknown) {
        error = "the factory returned no driver";
        return nullptr;
    }
    // By the COM layout the object starts with a pointer to its function table, hence the double
    // indirection.
    auto* iunknown = *static_cast<IUnknownVTbl**>(unknown);
    void* driver = nullptr;
    const HRESULT hr = iunknown->QueryInterface(
        unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver);
    // QueryInterface gives driver a reference of its own, so the factory's is dropped whether or
    // not the query succeeded.
    iunknown->Release(unknown);
    if (hr != S_OK || !driver) {
        error = "the driver does not answer the AudioServerPlugIn driver interface";
        return nullptr;
    }
    plugIn->driver_ = static_cast<AudioServerPlugInDriverRef>(driver);

    // The table and self must be complete before Initialize, since the driver may call the host
    // from inside it. onChange_ was set earlier for the same reason.
    plugIn->host_.table.PropertiesChanged = &PlugIn::PropertiesChanged;
    plugIn->host_.table.CopyFromStorage = &PlugIn::CopyFromStorage;
    plugIn->host_.table.WriteToStorage = &PlugIn::WriteToStorage;
    plugIn->host_.table.DeleteFromStorage = &PlugIn::DeleteFromStorage;
    plugIn->host_.table.RequestDeviceConfigurationChange = &PlugIn::RequestDeviceConfigurationChange;
    plugIn->host_.self = plugIn.get();
    const OSStatus status = plugIn->Driver().Initialize(plugIn->driver_, &plugIn->host_.table);
    if (status != kAudioHardwareNoError) {
        error = "the driver's Initialize failed with status " + std::to_string(status);
        return nullptr;
    }
    return plugIn;
}

PlugIn::~PlugIn()
{
    // The library stays loaded: a driver's threads and objects live as long as the process.
    for (auto& [key, value] : storage_) {
        // Drops the reference WriteToStorage took for each value.
        CFRelease(value);
    }
    if (bundle_ != nullptr) {
        CFRelease(bundle_);
    }
}

// The driver knows only the address of host_.table. Reading it as a Host works only as long as
// table stays the first member of Host.
PlugIn* PlugIn::FromHost(AudioServerPlugInHostRef host)
{
    return host ? reinterpret_cast<const Host*>(host)->self : nullptr;
}

OSStatus PlugIn::PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                   const AudioObjectPropertyAddress* addresses)
{
    PlugIn* self = FromHost(host);
    if (!self) {
        return kAudioHardwareBadObjectError;
    }
    // Runs on whatever thread the driver called from, with the object ID exactly as the driver
    // gave it.
    if (self->onChange_) {
        self->onChange_(*self, object, count, addresses);
    }
    return kAudioHardwareNoError;
}

// The caller receives a reference of its own and must release it. It is taken under the lock, so a
// concurrent delete or overwrite cannot free the value first. For an unknown key outData is left
// null.
OSStatus PlugIn::CopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData)
{
    PlugIn* self = FromHost(host);
    if (!self || !key || !outData) {
        return kAudioHardwareIllegalOperationError;
    }
    *outData = nullptr;
    std::lock_guard lock(self->storageMutex_);
    auto it = self->storage_.find(ToText(key));
    if (it == self->storage_.end()) {
        return kAudioHardwareUnknownPropertyError;
    }
    *outData = CFRetain(it->second);
    return kAudioHardwareNoError;
}

OSStatus PlugIn::WriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data)
{
    PlugIn* self = FromHost(host);
    if (!self || !key || !data) {
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard lock(self->storageMutex_);
    // A new key starts with a null slot, hence the test before the old value is released.
    auto& slot = self->storage_[ToText(key)];
    if (slot) {
        CFRelease(slot);
    }
    // Retained, not copied: the store holds the very object the driver passed.
    slot = CFRetain(data);
    return kAudioHardwareNoError;
}

// Deleting a key that is not stored counts as success.
OSStatus PlugIn::DeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key)
{
    PlugIn* self = FromHost(host);
    if (!self || !key) {
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard lock(self->storageMutex_);
    auto it = self->storage_.find(ToText(key));
    if (it != self->storage_.end()) {
        CFRelease(it->second);
        self->storage_.erase(it);
    }
    return kAudioHardwareNoError;
}

// Calls back into the driver before returning, so the driver must not hold a lock here that its
// PerformDeviceConfigurationChange needs. That call's status becomes the result of the request.
OSStatus PlugIn::RequestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                                  UInt64 action, void* info)
{
    PlugIn* self = FromHost(host);
    if (!self) {
        return kAudioHardwareBadObjectError;
    }
    // Configuration changes are applied at once; the caller is the driver itself, on a thread
    // of its own, never an IO thread.
    return self->Driver().PerformDeviceConfigurationChange(self->driver_, device, action, info);
}

// Read leaves a reference in s that is released here once the text is copied. A null string counts
// as no value, while one that cannot be converted comes back as empty text.
std::optional<std::string> PlugIn::ReadString(AudioObjectID local, AudioObjectPropertySelector selector,
                                              AudioObjectPropertyScope scope)
{
    CFStringRef s = nullptr;
    if (!Read(local, selector, s, scope) || !s) {
        return std::nullopt;
    }
    std::string text = ToText(s);
    CFRelease(s);
    return text;
}

// Asks for the size, then for the data. An empty result may mean either no objects or a failed
// call.
std::vector<AudioObjectID> PlugIn::ReadIDs(AudioObjectID local, AudioObjectPropertySelector selector,
                                           AudioObjectPropertyScope scope)
{
    AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (Driver().GetPropertyDataSize(driver_, local, 0, &address, 0, nullptr, &size) != kAudioHardwareNoError) {
        return {};
    }
    // The driver's size is capped at 4096 bytes, which is 1024 IDs, and a trailing partial ID is
    // dropped: 10 bytes make room for 2.
    std::vector<AudioObjectID> ids(std::min<UInt32>(size, 4096) / sizeof(AudioObjectID));
    UInt32 got = 0;
    if (ids.empty() ||
        Driver().GetPropertyData(driver_, local, 0, &address, 0, nullptr, UInt32(ids.size() * sizeof(AudioObjectID)),
                                 &got, ids.data()) != kAudioHardwareNoError) {
        return {};
    }
    // The list may have shrunk between the two calls: with 12 bytes announced and 8 delivered, 2
    // IDs remain.
    ids.resize(got / sizeof(AudioObjectID));
    return ids;
}

// Maps each custom property's selector to its data type. The list is optional for a driver, so its
// presence is asked first, and a failure gives an empty map just as its absence does.
std::map<AudioObjectPropertySelector, UInt32> PlugIn::CustomProperties(AudioObjectID local)
{
    std::map<AudioObjectPropertySelector, UInt32> result;
    AudioObjectPropertyAddress address{kAudioObjectPropertyCustomPropertyInfoList,
                                       kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    if (!Driver().HasProperty(driver_, local, 0, &address)) {
        return result;
    }
    UInt32 size = 0;
    if (Driver().GetPropertyDataSize(driver_, local, 0, &address, 0, nullptr, &size) != kAudioHardwareNoError) {
        return result;
    }
    // The same cap as for IDs; at 12 bytes an entry it leaves room for 341.
    std::vector<AudioServerPlugInCustomPropertyInfo> infos(std::min<UInt32>(size, 4096) /
                                                           sizeof(AudioServerPlugInCustomPropertyInfo));
    UInt32 got = 0;
    if (infos.empty() ||
        Driver().GetPropertyData(driver_, local, 0, &address, 0, nullptr,
                                 UInt32(infos.size() * sizeof(AudioServerPlugInCustomPropertyInfo)), &got,
                                 infos.data()) != kAudioHardwareNoError) {
        return result;
    }
    infos.resize(got / sizeof(AudioServerPlugInCustomPropertyInfo));
    for (const auto& info : infos) {
        // If a selector is listed twice, the later entry wins.
        result[info.mSelector] = info.mPropertyDataType;
    }
    return result;
}

}  // namespace korvalen::audio
