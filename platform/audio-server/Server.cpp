#include "Server.hpp"

#include "DriverDevice.hpp"
#include "Realtime.hpp"
#include "SharedIO.hpp"
#include "Transport.hpp"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvalen::audio {

namespace {

template <typename T>
Server::Value Scalar(T v)
{
    Server::Value out;
    out.bytes.assign(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
}

Server::Value Text(std::string text)
{
    Server::Value out;
    out.kind = ValueKind::String;
    out.bytes = std::move(text);
    return out;
}

Server::Value IDs(const std::vector<AudioObjectID>& ids)
{
    Server::Value out;
    out.bytes.assign(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(AudioObjectID));
    return out;
}

template <typename T>
bool ReadScalar(const Server::Value& in, T& v)
{
    if (in.kind != ValueKind::Bytes || in.bytes.size() != sizeof(T)) {
        return false;
    }
    std::memcpy(&v, in.bytes.data(), sizeof(T));
    return true;
}

// Selectors whose value is a CFString in the platform's object model.
constexpr AudioObjectPropertySelector kStringSelectors[] = {
    kAudioObjectPropertyName,          kAudioObjectPropertyManufacturer, kAudioObjectPropertyModelName,
    kAudioObjectPropertySerialNumber,  kAudioObjectPropertyFirmwareVersion, kAudioObjectPropertyElementName,
    kAudioObjectPropertyElementCategoryName, kAudioObjectPropertyElementNumberName,
    kAudioDevicePropertyDeviceUID,     kAudioDevicePropertyModelUID,     kAudioPlugInPropertyBundleID,
    kAudioDevicePropertyConfigurationApplication,
};

// Selectors whose value is a list of object ids (the driver's own numbers, shown translated).
constexpr AudioObjectPropertySelector kIDSelectors[] = {
    kAudioPlugInPropertyDeviceList, kAudioObjectPropertyOwnedObjects, kAudioDevicePropertyStreams,
    kAudioObjectPropertyControlList, kAudioObjectPropertyOwner, kAudioDevicePropertyRelatedDevices,
    kAudioPlugInPropertyTranslateUIDToDevice, kAudioPlugInPropertyBoxList, kAudioPlugInPropertyClockDeviceList,
};

template <size_t N>
bool Contains(const AudioObjectPropertySelector (&list)[N], AudioObjectPropertySelector s)
{
    return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

std::string CFText(CFStringRef s)
{
    if (!s) {
        return {};
    }
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string text(size_t(std::max<CFIndex>(size, 1)), '\0');
    if (!CFStringGetCString(s, text.data(), CFIndex(text.size()), kCFStringEncodingUTF8)) {
        return {};
    }
    text.resize(std::strlen(text.c_str()));
    return text;
}

// A CFString made from a value's text for the length of one driver call.
class ScopedString {
public:
    explicit ScopedString(const std::string& text)
        : ref_(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()), CFIndex(text.size()),
                                       kCFStringEncodingUTF8, false))
    {
    }
    ~ScopedString()
    {
        if (ref_) {
            CFRelease(ref_);
        }
    }
    ScopedString(const ScopedString&) = delete;
    ScopedString& operator=(const ScopedString&) = delete;
    CFStringRef Get() const { return ref_; }

private:
    CFStringRef ref_;
};

}  // namespace

// ---- Tables ------------------------------------------------------------------------------------

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() = default;

// ---- Setup -------------------------------------------------------------------------------------

void Server::LoadPlugIns()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (options_.plugInsDir.empty() || !fs::is_directory(options_.plugInsDir, ec)) {
        std::fprintf(stderr, "audio-server: no plug-ins folder %s; no driver loaded\n", options_.plugInsDir.c_str());
        return;
    }
    std::vector<fs::path> bundles;
    for (const auto& entry : fs::directory_iterator(options_.plugInsDir, ec)) {
        if (entry.path().extension() == ".driver" && entry.is_directory(ec)) {
            bundles.push_back(entry.path());
        }
    }
    std::sort(bundles.begin(), bundles.end());
    for (const auto& bundle : bundles) {
        std::string error;
        const AudioObjectID base = PlugIn::kIdSpan * AudioObjectID(plugIns_.size() + 1);
        auto plugIn = PlugIn::Load(bundle.string(), base, [this] { OnDriverChange(); }, error);
        if (!plugIn) {
            std::fprintf(stderr, "audio-server: skipping %s: %s\n", bundle.c_str(), error.c_str());
            continue;
        }
        if (options_.verbose) {
            std::fprintf(stderr, "audio-server: loaded %s (%s)\n", plugIn->BundleID().c_str(), bundle.c_str());
        }
        plugIns_.push_back(std::move(plugIn));
    }
}

void Server::AddDefaultDevices()
{
    std::lock_guard lock(mutex_);
    for (const auto& config : options_.hardware) {
        std::string error;
        auto device = HardwareDevice::Create(nextHardwareID_, options_.bufferFrames, config, error);
        if (!device) {
            std::fprintf(stderr, "audio-server: device %s: %s\n", config.name.c_str(), error.c_str());
            continue;
        }
        ++nextHardwareID_;
        devices_[device->ID()] = std::move(device);
    }
    FixDefaultsLocked();
}

void Server::OnDriverChange()
{
    std::lock_guard lock(changeMutex_);
    dirty_ = true;
    ++changes_;
    changed_.notify_all();
}

void Server::RefresherMain()
{
    for (;;) {
        {
            std::unique_lock lock(changeMutex_);
            changed_.wait(lock, [this] { return dirty_ || stopping_; });
            if (stopping_) {
                return;
            }
        }
        RefreshDriverDevices();
    }
}

void Server::RefreshDriverDevices()
{
    std::lock_guard refresh(refreshMutex_);
    RefreshDriverDevicesLocked();
}

void Server::RefreshDriverDevicesLocked()
{
    uint64_t covers;
    {
        std::lock_guard lock(changeMutex_);
        dirty_ = false;
        covers = changes_;
    }
    // Ask the drivers without holding the tables' lock; reconcile under it.
    std::vector<std::unique_ptr<DriverDevice>> listed;
    for (auto& plugIn : plugIns_) {
        for (AudioObjectID local : plugIn->ReadIDs(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList)) {
            if (auto device = DriverDevice::Probe(*plugIn, local, options_.bufferFrames)) {
                listed.push_back(std::move(device));
            }
        }
    }
    std::lock_guard lock(mutex_);
    std::set<AudioObjectID> present;
    for (auto& device : listed) {
        present.insert(device->ID());
        driverDevicesSeen_.insert(device->ID());
        if (!devices_.count(device->ID())) {
            if (options_.verbose) {
                std::fprintf(stderr, "audio-server: device appeared: %s\n", device->Name().c_str());
            }
            devices_[device->ID()] = std::move(device);
        }
    }
    std::vector<AudioObjectID> gone;
    for (const auto& [id, device] : devices_) {
        if (!device->IsHardware() && !present.count(id)) {
            gone.push_back(id);
        }
    }
    for (AudioObjectID id : gone) {
        if (options_.verbose) {
            std::fprintf(stderr, "audio-server: device disappeared: %s\n", devices_[id]->Name().c_str());
        }
        RemoveDeviceLocked(id);
    }
    FixDefaultsLocked();
    refreshedUpTo_ = covers;
}

std::shared_ptr<Device> Server::DeviceLocked(AudioObjectID id)
{
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<Device> Server::DeviceByUIDLocked(const std::string& uid)
{
    for (const auto& [id, device] : devices_) {
        if (device->UID() == uid) {
            return device;
        }
    }
    return nullptr;
}

void Server::RemoveDeviceLocked(AudioObjectID id)
{
    auto device = DeviceLocked(id);
    if (!device) {
        return;
    }
    devices_.erase(id);
    for (auto& client : device->IO().RemoveAll()) {
        device->StopClient(client->clientID, client->pid, client->bundleID);
    }
    for (Connection* c : connections_) {
        for (auto& [procID, proc] : c->procs) {
            if (proc.device == id) {
                proc.started = false;
            }
        }
    }
    FixDefaultsLocked();
}

void Server::FixDefaultsLocked()
{
    // A default device that is gone (or none at all) falls back to the first device that may be
    // the default, as a Mac does when the chosen device is unplugged.
    auto pick = [&](AudioObjectID current, bool input) -> AudioObjectID {
        if (current != 0 && devices_.count(current)) {
            return current;
        }
        for (const auto& [id, device] : devices_) {
            if (device->IsHardware() && device->CanBeDefault(input)) {
                return id;
            }
        }
        return 0;
    };
    defaultInput_ = pick(defaultInput_, true);
    defaultOutput_ = pick(defaultOutput_, false);
}

bool Server::ProcessRunsLocked(pid_t pid, bool input, bool output)
{
    for (Connection* c : connections_) {
        if (c->pid != pid) {
            continue;
        }
        for (const auto& [id, proc] : c->procs) {
            if (!proc.started) {
                continue;
            }
            auto device = DeviceLocked(proc.device);
            if (!device) {
                continue;
            }
            if ((input && device->InputChannels() > 0) || (output && device->OutputChannels() > 0)) {
                return true;
            }
        }
    }
    return false;
}

// ---- Property tables ---------------------------------------------------------------------------

namespace {

constexpr ValueKind B = ValueKind::Bytes;
constexpr ValueKind T = ValueKind::String;

}  // namespace

const Server::Property* Server::Find(AudioObjectID object, AudioObjectPropertySelector selector, ObjectKind& kind)
{
    static const Property kSystem[] = {
        {kAudioObjectPropertyClass, B, false, &Server::GetSystemClass, nullptr},
        {kAudioHardwarePropertyDevices, B, true, &Server::GetDevices, nullptr},
        {kAudioHardwarePropertyDefaultInputDevice, B, false, &Server::GetDefaultInput, &Server::SetDefaultInput},
        {kAudioHardwarePropertyDefaultOutputDevice, B, false, &Server::GetDefaultOutput, &Server::SetDefaultOutput},
        {kAudioHardwarePropertyDefaultSystemOutputDevice, B, false, &Server::GetDefaultOutput, nullptr},
        {kAudioHardwarePropertyTranslateUIDToDevice, B, false, &Server::GetTranslateUID, nullptr},
        {kAudioHardwarePropertyTranslateBundleIDToPlugIn, B, false, &Server::GetTranslateBundleID, nullptr},
        {kAudioHardwarePropertyPlugInList, B, true, &Server::GetPlugInList, nullptr},
        {kAudioHardwarePropertyProcessObjectList, B, true, &Server::GetProcessList, nullptr},
        {kAudioHardwarePropertyTranslatePIDToProcessObject, B, false, &Server::GetTranslatePID, nullptr},
    };
    static const Property kProcess[] = {
        {kAudioObjectPropertyClass, B, false, &Server::GetProcessClass, nullptr},
        {kAudioProcessPropertyPID, B, false, &Server::GetProcessPID, nullptr},
        {kAudioProcessPropertyBundleID, T, false, &Server::GetProcessBundleID, nullptr},
        {kAudioProcessPropertyIsRunning, B, false, &Server::GetProcessRunning, nullptr},
        {kAudioProcessPropertyIsRunningInput, B, false, &Server::GetProcessRunningInput, nullptr},
        {kAudioProcessPropertyIsRunningOutput, B, false, &Server::GetProcessRunningOutput, nullptr},
    };
    static const Property kHardwareDevice[] = {
        {kAudioObjectPropertyClass, B, false, &Server::GetDeviceClass, nullptr},
        {kAudioObjectPropertyName, T, false, &Server::GetDeviceName, nullptr},
        {kAudioObjectPropertyManufacturer, T, false, &Server::GetDeviceManufacturer, nullptr},
        {kAudioDevicePropertyDeviceUID, T, false, &Server::GetDeviceUID, nullptr},
        {kAudioDevicePropertyModelUID, T, false, &Server::GetDeviceUID, nullptr},
        {kAudioDevicePropertyNominalSampleRate, B, false, &Server::GetDeviceRate, &Server::SetDeviceRate},
        {kAudioDevicePropertyAvailableNominalSampleRates, B, false, &Server::GetDeviceRates, nullptr},
        {kAudioDevicePropertyDeviceCanBeDefaultDevice, B, false, &Server::GetDeviceCanBeDefault, nullptr},
        {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, B, false, &Server::GetDeviceCanBeDefault, nullptr},
        {kAudioDevicePropertyTransportType, B, false, &Server::GetDeviceTransport, nullptr},
        {kAudioDevicePropertyDeviceIsAlive, B, false, &Server::GetDeviceAlive, nullptr},
        {kAudioDevicePropertyDeviceIsRunning, B, false, &Server::GetDeviceRunning, nullptr},
        {kAudioDevicePropertyIOProcStreamUsage, B, false, &Server::GetStreamUsage, &Server::SetStreamUsage},
        {kAudioDevicePropertyStreamConfiguration, B, false, &Server::GetStreamConfiguration, nullptr},
        {kAudioDevicePropertyBufferFrameSize, B, false, &Server::GetBufferFrameSize, nullptr},
    };
    // The host's own properties of a driver device; the rest goes to the driver.
    static const Property kHostDevice[] = {
        {kAudioDevicePropertyIOProcStreamUsage, B, false, &Server::GetStreamUsage, &Server::SetStreamUsage},
        {kAudioDevicePropertyStreamConfiguration, B, false, &Server::GetStreamConfiguration, nullptr},
        {kAudioDevicePropertyBufferFrameSize, B, false, &Server::GetBufferFrameSize, nullptr},
    };

    auto search = [&](const Property* table, size_t count) -> const Property* {
        for (size_t i = 0; i < count; ++i) {
            if (table[i].selector == selector) {
                return &table[i];
            }
        }
        return nullptr;
    };
    kind = ObjectKind::None;
    if (object == kAudioObjectSystemObject) {
        kind = ObjectKind::System;
        return search(kSystem, std::size(kSystem));
    }
    for (const auto& [pid, process] : processes_) {
        if (process.id == object) {
            kind = ObjectKind::Process;
            return search(kProcess, std::size(kProcess));
        }
    }
    if (auto device = DeviceLocked(object)) {
        kind = device->IsHardware() ? ObjectKind::Device : ObjectKind::Driver;
        return device->IsHardware() ? search(kHardwareDevice, std::size(kHardwareDevice))
                                    : search(kHostDevice, std::size(kHostDevice));
    }
    if (driverDevicesSeen_.count(object)) {
        return nullptr;  // a driver device that is not shown now: no such object for clients
    }
    if (PlugInOf(object)) {
        kind = ObjectKind::Driver;
    }
    return nullptr;
}

PlugIn* Server::PlugInOf(AudioObjectID object)
{
    for (auto& p : plugIns_) {
        if (p->Owns(object)) {
            return p.get();
        }
    }
    return nullptr;
}

bool Server::IsDriverString(PlugIn& p, AudioObjectID local, AudioObjectPropertySelector selector)
{
    if (Contains(kStringSelectors, selector)) {
        return true;
    }
    auto custom = p.CustomProperties(local);
    auto it = custom.find(selector);
    return it != custom.end() && it->second == kAudioServerPlugInCustomPropertyDataTypeCFString;
}

OSStatus Server::HasProperty(Request& r, bool& has)
{
    std::unique_lock lock(mutex_);
    ObjectKind kind;
    const Property* p = Find(r.object, r.address.mSelector, kind);
    if (kind == ObjectKind::None) {
        return kAudioHardwareBadObjectError;
    }
    has = p != nullptr;
    if (!has && kind == ObjectKind::Driver) {
        PlugIn* plugIn = PlugInOf(r.object);
        lock.unlock();
        has = plugIn->Driver().HasProperty(plugIn->Ref(), plugIn->ToLocal(r.object), r.connection.pid, &r.address);
    }
    return kAudioHardwareNoError;
}

OSStatus Server::IsSettable(Request& r, bool& settable)
{
    std::unique_lock lock(mutex_);
    ObjectKind kind;
    const Property* p = Find(r.object, r.address.mSelector, kind);
    if (kind == ObjectKind::None) {
        return kAudioHardwareBadObjectError;
    }
    if (p) {
        settable = p->set != nullptr;
        return kAudioHardwareNoError;
    }
    if (kind != ObjectKind::Driver) {
        return kAudioHardwareUnknownPropertyError;
    }
    PlugIn* plugIn = PlugInOf(r.object);
    lock.unlock();
    Boolean is = 0;
    const OSStatus status =
        plugIn->Driver().IsPropertySettable(plugIn->Ref(), plugIn->ToLocal(r.object), r.connection.pid, &r.address, &is);
    settable = is != 0;
    return status;
}

OSStatus Server::KindOf(Request& r, ValueKind& kind)
{
    std::unique_lock lock(mutex_);
    ObjectKind objectKind;
    const Property* p = Find(r.object, r.address.mSelector, objectKind);
    if (objectKind == ObjectKind::None) {
        return kAudioHardwareBadObjectError;
    }
    if (p) {
        kind = p->kind;
        return kAudioHardwareNoError;
    }
    if (objectKind != ObjectKind::Driver) {
        return kAudioHardwareUnknownPropertyError;
    }
    PlugIn* plugIn = PlugInOf(r.object);
    lock.unlock();
    kind = IsDriverString(*plugIn, plugIn->ToLocal(r.object), r.address.mSelector) ? ValueKind::String : ValueKind::Bytes;
    return kAudioHardwareNoError;
}

OSStatus Server::GetSize(Request& r, UInt32& size)
{
    std::unique_lock lock(mutex_);
    ObjectKind kind;
    const Property* p = Find(r.object, r.address.mSelector, kind);
    if (kind == ObjectKind::None) {
        return kAudioHardwareBadObjectError;
    }
    if (p) {
        if (p->kind == ValueKind::String) {
            size = sizeof(CFStringRef);
            return kAudioHardwareNoError;
        }
        Value v;
        const OSStatus status = (this->*(p->get))(r, v);
        size = UInt32(v.bytes.size());
        return status;
    }
    if (kind != ObjectKind::Driver) {
        return kAudioHardwareUnknownPropertyError;
    }
    PlugIn* plugIn = PlugInOf(r.object);
    lock.unlock();
    return ForwardSize(r, *plugIn, size);
}

OSStatus Server::GetData(Request& r, UInt32 capacity, Value& out)
{
    std::unique_lock lock(mutex_);
    ObjectKind kind;
    const Property* p = Find(r.object, r.address.mSelector, kind);
    if (kind == ObjectKind::None) {
        return kAudioHardwareBadObjectError;
    }
    if (p) {
        if (p->kind == ValueKind::String && capacity < sizeof(CFStringRef)) {
            return kAudioHardwareBadPropertySizeError;
        }
        const OSStatus status = (this->*(p->get))(r, out);
        if (status != kAudioHardwareNoError) {
            return status;
        }
        if (out.kind == ValueKind::Bytes && out.bytes.size() > capacity) {
            if (!p->idList) {
                return kAudioHardwareBadPropertySizeError;
            }
            out.bytes.resize(capacity / sizeof(AudioObjectID) * sizeof(AudioObjectID));
        }
        return kAudioHardwareNoError;
    }
    if (kind != ObjectKind::Driver) {
        return kAudioHardwareUnknownPropertyError;
    }
    PlugIn* plugIn = PlugInOf(r.object);
    lock.unlock();
    return ForwardGet(r, *plugIn, capacity, out);
}

OSStatus Server::SetData(Request& r, const Value& in)
{
    std::unique_lock lock(mutex_);
    ObjectKind kind;
    const Property* p = Find(r.object, r.address.mSelector, kind);
    if (kind == ObjectKind::None) {
        return kAudioHardwareBadObjectError;
    }
    if (p) {
        if (!p->set) {
            return kAudioHardwareUnknownPropertyError;
        }
        return (this->*(p->set))(r, in);
    }
    if (kind != ObjectKind::Driver) {
        return kAudioHardwareUnknownPropertyError;
    }
    PlugIn* plugIn = PlugInOf(r.object);
    lock.unlock();
    const OSStatus status = ForwardSet(r, *plugIn, in);
    // A write that changed the driver's device list is visible to the writer's next call, as the
    // audio server has taken the notification by the time a Mac's write returns: wait for a
    // refresh that covers every change reported so far (one already running may not).
    uint64_t reported;
    {
        std::lock_guard changeLock(changeMutex_);
        reported = changes_;
    }
    std::lock_guard refresh(refreshMutex_);
    if (refreshedUpTo_ < reported) {
        RefreshDriverDevicesLocked();
    }
    return status;
}

// ---- Forwarding to drivers ---------------------------------------------------------------------

OSStatus Server::ForwardSize(Request& r, PlugIn& p, UInt32& size)
{
    const AudioObjectID local = p.ToLocal(r.object);
    std::unique_ptr<ScopedString> qualifier;
    const void* qualifierData = r.qualifier.data();
    UInt32 qualifierSize = UInt32(r.qualifier.size());
    CFStringRef qualifierRef = nullptr;
    if (r.qualifierKind == ValueKind::String) {
        qualifier = std::make_unique<ScopedString>(r.qualifier);
        qualifierRef = qualifier->Get();
        qualifierData = &qualifierRef;
        qualifierSize = sizeof qualifierRef;
    }
    return p.Driver().GetPropertyDataSize(p.Ref(), local, r.connection.pid, &r.address, qualifierSize,
                                          qualifierSize ? qualifierData : nullptr, &size);
}

OSStatus Server::ForwardGet(Request& r, PlugIn& p, UInt32 capacity, Value& out)
{
    const AudioObjectID local = p.ToLocal(r.object);
    std::unique_ptr<ScopedString> qualifier;
    const void* qualifierData = r.qualifier.data();
    UInt32 qualifierSize = UInt32(r.qualifier.size());
    CFStringRef qualifierRef = nullptr;
    if (r.qualifierKind == ValueKind::String) {
        qualifier = std::make_unique<ScopedString>(r.qualifier);
        qualifierRef = qualifier->Get();
        qualifierData = &qualifierRef;
        qualifierSize = sizeof qualifierRef;
    }
    if (qualifierSize == 0) {
        qualifierData = nullptr;
    }
    if (IsDriverString(p, local, r.address.mSelector)) {
        CFStringRef value = nullptr;
        UInt32 size = 0;
        const UInt32 asked = std::min<UInt32>(capacity, sizeof value);
        const OSStatus status = p.Driver().GetPropertyData(p.Ref(), local, r.connection.pid, &r.address, qualifierSize,
                                                           qualifierData, asked, &size, &value);
        if (status != kAudioHardwareNoError) {
            return status;
        }
        out = Text(CFText(value));
        if (value) {
            CFRelease(value);
        }
        return kAudioHardwareNoError;
    }
    std::string buffer(std::min<UInt32>(capacity, kMaxPayload - 64), '\0');
    UInt32 size = 0;
    const OSStatus status = p.Driver().GetPropertyData(p.Ref(), local, r.connection.pid, &r.address, qualifierSize,
                                                       qualifierData, UInt32(buffer.size()), &size, buffer.data());
    if (status != kAudioHardwareNoError) {
        return status;
    }
    buffer.resize(std::min<size_t>(size, buffer.size()));
    if (Contains(kIDSelectors, r.address.mSelector)) {
        for (size_t i = 0; i + sizeof(AudioObjectID) <= buffer.size(); i += sizeof(AudioObjectID)) {
            AudioObjectID id;
            std::memcpy(&id, buffer.data() + i, sizeof id);
            id = p.ToGlobal(id);
            std::memcpy(buffer.data() + i, &id, sizeof id);
        }
    }
    out.kind = ValueKind::Bytes;
    out.bytes = std::move(buffer);
    return kAudioHardwareNoError;
}

OSStatus Server::ForwardSet(Request& r, PlugIn& p, const Value& in)
{
    const AudioObjectID local = p.ToLocal(r.object);
    std::unique_ptr<ScopedString> qualifier;
    const void* qualifierData = r.qualifier.empty() ? nullptr : r.qualifier.data();
    UInt32 qualifierSize = UInt32(r.qualifier.size());
    CFStringRef qualifierRef = nullptr;
    if (r.qualifierKind == ValueKind::String) {
        qualifier = std::make_unique<ScopedString>(r.qualifier);
        qualifierRef = qualifier->Get();
        qualifierData = &qualifierRef;
        qualifierSize = sizeof qualifierRef;
    }
    if (in.kind == ValueKind::String || in.kind == ValueKind::NullString) {
        // The string lives for the call only: the driver reads it and neither keeps nor releases it.
        std::unique_ptr<ScopedString> value;
        CFStringRef ref = nullptr;
        if (in.kind == ValueKind::String) {
            value = std::make_unique<ScopedString>(in.bytes);
            ref = value->Get();
        }
        return p.Driver().SetPropertyData(p.Ref(), local, r.connection.pid, &r.address, qualifierSize, qualifierData,
                                          sizeof ref, &ref);
    }
    return p.Driver().SetPropertyData(p.Ref(), local, r.connection.pid, &r.address, qualifierSize, qualifierData,
                                      UInt32(in.bytes.size()), in.bytes.empty() ? nullptr : in.bytes.data());
}

// ---- System object -----------------------------------------------------------------------------

OSStatus Server::GetSystemClass(const Request&, Value& out)
{
    out = Scalar<AudioClassID>(kAudioSystemObjectClassID);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDevices(const Request&, Value& out)
{
    std::vector<AudioObjectID> ids;
    for (const auto& [id, device] : devices_) {
        ids.push_back(id);
    }
    out = IDs(ids);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDefaultInput(const Request&, Value& out)
{
    out = Scalar<AudioObjectID>(defaultInput_);
    return kAudioHardwareNoError;
}

OSStatus Server::SetDefaultInput(const Request&, const Value& in)
{
    AudioObjectID id = 0;
    if (!ReadScalar(in, id)) {
        return kAudioHardwareBadPropertySizeError;
    }
    if (refuseDefaultInput_) {
        return kAudioHardwareIllegalOperationError;
    }
    auto device = DeviceLocked(id);
    if (!device) {
        return kAudioHardwareBadDeviceError;
    }
    if (!device->CanBeDefault(true)) {
        return kAudioHardwareIllegalOperationError;
    }
    defaultInput_ = id;
    return kAudioHardwareNoError;
}

OSStatus Server::GetDefaultOutput(const Request&, Value& out)
{
    out = Scalar<AudioObjectID>(defaultOutput_);
    return kAudioHardwareNoError;
}

OSStatus Server::SetDefaultOutput(const Request&, const Value& in)
{
    AudioObjectID id = 0;
    if (!ReadScalar(in, id)) {
        return kAudioHardwareBadPropertySizeError;
    }
    auto device = DeviceLocked(id);
    if (!device) {
        return kAudioHardwareBadDeviceError;
    }
    if (!device->CanBeDefault(false)) {
        return kAudioHardwareIllegalOperationError;
    }
    defaultOutput_ = id;
    return kAudioHardwareNoError;
}

OSStatus Server::GetTranslateUID(const Request& r, Value& out)
{
    if (r.qualifierKind != ValueKind::String) {
        return kAudioHardwareBadPropertySizeError;
    }
    auto device = DeviceByUIDLocked(r.qualifier);
    out = Scalar<AudioObjectID>(device ? device->ID() : kAudioObjectUnknown);
    return kAudioHardwareNoError;
}

OSStatus Server::GetTranslateBundleID(const Request& r, Value& out)
{
    if (r.qualifierKind != ValueKind::String) {
        return kAudioHardwareBadPropertySizeError;
    }
    AudioObjectID id = kAudioObjectUnknown;
    for (const auto& p : plugIns_) {
        if (p->BundleID() == r.qualifier) {
            id = p->PlugInObject();
        }
    }
    out = Scalar<AudioObjectID>(id);
    return kAudioHardwareNoError;
}

OSStatus Server::GetPlugInList(const Request&, Value& out)
{
    std::vector<AudioObjectID> ids;
    for (const auto& p : plugIns_) {
        ids.push_back(p->PlugInObject());
    }
    out = IDs(ids);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessList(const Request&, Value& out)
{
    std::vector<AudioObjectID> ids;
    for (const auto& [pid, process] : processes_) {
        ids.push_back(process.id);
    }
    out = IDs(ids);
    return kAudioHardwareNoError;
}

OSStatus Server::GetTranslatePID(const Request& r, Value& out)
{
    pid_t pid = 0;
    if (r.qualifierKind != ValueKind::Bytes || r.qualifier.size() != sizeof pid) {
        return kAudioHardwareBadPropertySizeError;
    }
    std::memcpy(&pid, r.qualifier.data(), sizeof pid);
    auto it = processes_.find(pid);
    out = Scalar<AudioObjectID>(it == processes_.end() ? kAudioObjectUnknown : it->second.id);
    return kAudioHardwareNoError;
}

// ---- Process objects ---------------------------------------------------------------------------

namespace {
template <typename Map>
auto* ProcessByID(Map& processes, AudioObjectID id)
{
    for (auto& [pid, process] : processes) {
        if (process.id == id) {
            return &process;
        }
    }
    return static_cast<typename Map::mapped_type*>(nullptr);
}
}  // namespace

OSStatus Server::GetProcessClass(const Request&, Value& out)
{
    out = Scalar<AudioClassID>(kAudioProcessClassID);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessPID(const Request& r, Value& out)
{
    out = Scalar<pid_t>(ProcessByID(processes_, r.object)->pid);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessBundleID(const Request& r, Value& out)
{
    out = Text(ProcessByID(processes_, r.object)->bundleID);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessRunning(const Request& r, Value& out)
{
    out = Scalar<UInt32>(ProcessRunsLocked(ProcessByID(processes_, r.object)->pid, true, true) ? 1 : 0);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessRunningInput(const Request& r, Value& out)
{
    out = Scalar<UInt32>(ProcessRunsLocked(ProcessByID(processes_, r.object)->pid, true, false) ? 1 : 0);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessRunningOutput(const Request& r, Value& out)
{
    out = Scalar<UInt32>(ProcessRunsLocked(ProcessByID(processes_, r.object)->pid, false, true) ? 1 : 0);
    return kAudioHardwareNoError;
}

// ---- Devices -----------------------------------------------------------------------------------

OSStatus Server::GetDeviceClass(const Request&, Value& out)
{
    out = Scalar<AudioClassID>(kAudioDeviceClassID);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceName(const Request& r, Value& out)
{
    out = Text(DeviceLocked(r.object)->Name());
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceUID(const Request& r, Value& out)
{
    out = Text(DeviceLocked(r.object)->UID());
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceManufacturer(const Request&, Value& out)
{
    out = Text("Korvalen");
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceRate(const Request& r, Value& out)
{
    out = Scalar<Float64>(DeviceLocked(r.object)->NominalRate());
    return kAudioHardwareNoError;
}

OSStatus Server::SetDeviceRate(const Request& r, const Value& in)
{
    Float64 rate = 0;
    if (!ReadScalar(in, rate)) {
        return kAudioHardwareBadPropertySizeError;
    }
    // A simulated device has the one rate of its configuration.
    return rate == DeviceLocked(r.object)->NominalRate() ? kAudioHardwareNoError : kAudioDeviceUnsupportedFormatError;
}

OSStatus Server::GetDeviceRates(const Request& r, Value& out)
{
    const Float64 rate = DeviceLocked(r.object)->NominalRate();
    out = Scalar<AudioValueRange>(AudioValueRange{rate, rate});
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceCanBeDefault(const Request& r, Value& out)
{
    auto device = DeviceLocked(r.object);
    const bool input = r.address.mScope != kAudioObjectPropertyScopeOutput && device->InputChannels() > 0;
    out = Scalar<UInt32>(device->CanBeDefault(input) ? 1 : 0);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceTransport(const Request&, Value& out)
{
    out = Scalar<UInt32>(kAudioDeviceTransportTypeBuiltIn);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceAlive(const Request&, Value& out)
{
    out = Scalar<UInt32>(1);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceRunning(const Request& r, Value& out)
{
    out = Scalar<UInt32>(DeviceLocked(r.object)->IO().Running() ? 1 : 0);
    return kAudioHardwareNoError;
}

namespace {
// The streams of one direction: every device here has at most one per direction.
UInt32 StreamCount(Device& d, AudioObjectPropertyScope scope)
{
    return scope == kAudioObjectPropertyScopeInput ? (d.InputChannels() > 0 ? 1 : 0) : (d.OutputChannels() > 0 ? 1 : 0);
}
constexpr size_t kUsageHeader = offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn);
}  // namespace

// 'suse': the client library sends the IO procedure's server number in place of its pointer
// (as the qualifier when reading, in mIOProc when writing) and puts its own pointer back.
OSStatus Server::GetStreamUsage(const Request& r, Value& out)
{
    auto device = DeviceLocked(r.object);
    const UInt32 streams = StreamCount(*device, r.address.mScope);
    if (r.qualifier.size() != sizeof(uint64_t)) {
        // The size request carries no procedure: the size depends on the scope only.
        out.bytes.assign(kUsageHeader + streams * sizeof(UInt32), '\0');
        return r.qualifier.empty() ? kAudioHardwareNoError : kAudioHardwareBadPropertySizeError;
    }
    uint64_t procID;
    std::memcpy(&procID, r.qualifier.data(), sizeof procID);
    auto it = r.connection.procs.find(uint32_t(procID));
    if (it == r.connection.procs.end() || it->second.device != r.object) {
        return kAudioHardwareIllegalOperationError;
    }
    const bool on = r.address.mScope == kAudioObjectPropertyScopeInput ? it->second.inputOn : it->second.outputOn;
    out.bytes.assign(kUsageHeader + streams * sizeof(UInt32), '\0');
    std::memcpy(out.bytes.data(), &procID, sizeof procID);
    std::memcpy(out.bytes.data() + sizeof(void*), &streams, sizeof streams);
    for (UInt32 i = 0; i < streams; ++i) {
        const UInt32 flag = on ? 1 : 0;
        std::memcpy(out.bytes.data() + kUsageHeader + i * sizeof(UInt32), &flag, sizeof flag);
    }
    return kAudioHardwareNoError;
}

OSStatus Server::SetStreamUsage(const Request& r, const Value& in)
{
    if (in.kind != ValueKind::Bytes || in.bytes.size() < kUsageHeader) {
        return kAudioHardwareBadPropertySizeError;
    }
    uint64_t procID;
    UInt32 streams;
    std::memcpy(&procID, in.bytes.data(), sizeof procID);
    std::memcpy(&streams, in.bytes.data() + sizeof(void*), sizeof streams);
    auto device = DeviceLocked(r.object);
    if (streams != StreamCount(*device, r.address.mScope) || in.bytes.size() < kUsageHeader + streams * sizeof(UInt32)) {
        return kAudioHardwareBadPropertySizeError;
    }
    auto it = r.connection.procs.find(uint32_t(procID));
    if (it == r.connection.procs.end() || it->second.device != r.object) {
        return kAudioHardwareIllegalOperationError;
    }
    bool on = streams == 0;
    for (UInt32 i = 0; i < streams; ++i) {
        UInt32 flag;
        std::memcpy(&flag, in.bytes.data() + kUsageHeader + i * sizeof(UInt32), sizeof flag);
        on = on || flag != 0;
    }
    if (streams == 0) {
        return kAudioHardwareNoError;
    }
    (r.address.mScope == kAudioObjectPropertyScopeInput ? it->second.inputOn : it->second.outputOn) = on;
    // A started procedure learns it through its block, read by its IO thread each cycle.
    if (it->second.started) {
        if (SharedHeader* block = device->IO().BlockOf(it->second.clientID)) {
            block->inputOn.store(it->second.inputOn ? 1 : 0);
            block->outputOn.store(it->second.outputOn ? 1 : 0);
        }
    }
    return kAudioHardwareNoError;
}

OSStatus Server::GetStreamConfiguration(const Request& r, Value& out)
{
    auto device = DeviceLocked(r.object);
    const UInt32 channels = r.address.mScope == kAudioObjectPropertyScopeInput ? device->InputChannels()
                          : r.address.mScope == kAudioObjectPropertyScopeOutput ? device->OutputChannels()
                                                                               : 0;
    AudioBufferList list{};
    list.mNumberBuffers = channels > 0 ? 1 : 0;
    list.mBuffers[0].mNumberChannels = channels;
    list.mBuffers[0].mDataByteSize = channels * options_.bufferFrames * UInt32(sizeof(float));
    list.mBuffers[0].mData = nullptr;
    out = Scalar<AudioBufferList>(list);
    return kAudioHardwareNoError;
}

OSStatus Server::GetBufferFrameSize(const Request&, Value& out)
{
    out = Scalar<UInt32>(options_.bufferFrames);
    return kAudioHardwareNoError;
}

// ---- IO procedures -----------------------------------------------------------------------------

OSStatus Server::CreateIOProc(Connection& c, AudioObjectID deviceID, uint32_t& id)
{
    std::lock_guard lock(mutex_);
    if (!DeviceLocked(deviceID)) {
        return kAudioHardwareBadDeviceError;
    }
    if (c.procs.size() >= 256) {
        return kAudioHardwareIllegalOperationError;
    }
    IOProc proc;
    proc.id = nextProcID_++;
    proc.device = deviceID;
    c.procs[proc.id] = proc;
    id = proc.id;
    return kAudioHardwareNoError;
}

OSStatus Server::DestroyIOProc(Connection& c, AudioObjectID deviceID, uint32_t id)
{
    std::lock_guard lock(mutex_);
    auto it = c.procs.find(id);
    if (it == c.procs.end() || it->second.device != deviceID) {
        return kAudioHardwareIllegalOperationError;
    }
    StopProcLocked(c, it->second);
    c.procs.erase(it);
    return kAudioHardwareNoError;
}

OSStatus Server::StartIOProc(Connection& c, AudioObjectID deviceID, uint32_t id, IOShape& shape, int& fd)
{
    std::lock_guard lock(mutex_);
    auto it = c.procs.find(id);
    if (it == c.procs.end() || it->second.device != deviceID) {
        return kAudioHardwareIllegalOperationError;
    }
    IOProc& proc = it->second;
    auto device = DeviceLocked(deviceID);
    if (!device) {
        return kAudioHardwareBadDeviceError;
    }
    if (proc.started) {
        return kAudioHardwareNoError;
    }
    SharedLayout layout{options_.bufferFrames, device->InputChannels(), device->OutputChannels()};
    const size_t bytes = layout.Bytes();
    const int memfd = memfd_create("korvalen-io", MFD_CLOEXEC);
    if (memfd < 0) {
        return kAudioHardwareUnspecifiedError;
    }
    void* mapping = MAP_FAILED;
    if (ftruncate(memfd, off_t(bytes)) == 0) {
        mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    }
    if (mapping == MAP_FAILED) {
        close(memfd);
        return kAudioHardwareUnspecifiedError;
    }
    auto* header = new (mapping) SharedHeader{};
    header->magic = kSharedMagic;
    header->frames = layout.frames;
    header->inputChannels = layout.inputChannels;
    header->outputChannels = layout.outputChannels;
    header->slotCount = kSharedSlots;
    header->inputOn.store(proc.inputOn ? 1 : 0);
    header->outputOn.store(proc.outputOn ? 1 : 0);

    auto client = std::make_unique<IOClient>();
    client->clientID = nextClientID_++;
    client->pid = c.pid;
    client->bundleID = c.bundleID;
    client->block = header;
    client->layout = layout;
    client->blockBytes = bytes;
    const OSStatus status = device->StartClient(client->clientID, c.pid, c.bundleID);
    if (status != kAudioHardwareNoError) {
        close(memfd);
        return status;
    }
    const uint32_t clientID = client->clientID;
    if (!device->IO().Add(std::move(client))) {
        device->StopClient(clientID, c.pid, c.bundleID);
        close(memfd);
        return kAudioHardwareIllegalOperationError;
    }
    proc.started = true;
    proc.clientID = clientID;
    shape = IOShape{layout.frames, layout.inputChannels, layout.outputChannels, kSharedSlots, bytes};
    fd = memfd;
    return kAudioHardwareNoError;
}

void Server::StopProcLocked(Connection& c, IOProc& proc)
{
    if (!proc.started) {
        return;
    }
    proc.started = false;
    auto device = DeviceLocked(proc.device);
    if (!device) {
        return;
    }
    if (auto client = device->IO().Remove(proc.clientID)) {
        device->StopClient(client->clientID, c.pid, client->bundleID);
    }
}

OSStatus Server::StopIOProc(Connection& c, AudioObjectID deviceID, uint32_t id)
{
    std::lock_guard lock(mutex_);
    auto it = c.procs.find(id);
    if (it == c.procs.end() || it->second.device != deviceID) {
        return kAudioHardwareIllegalOperationError;
    }
    StopProcLocked(c, it->second);
    return kAudioHardwareNoError;
}

// ---- Controls ----------------------------------------------------------------------------------

nlohmann::json Server::StateLocked()
{
    using nlohmann::json;
    json devices = json::array();
    for (const auto& [id, device] : devices_) {
        json pids = json::array();
        for (pid_t pid : device->IO().ClientPIDs()) {
            pids.push_back(pid);
        }
        json d{{"id", id},
               {"name", device->Name()},
               {"uid", device->UID()},
               {"kind", device->IsHardware() ? "hardware" : "driver"},
               {"rate", device->NominalRate()},
               {"inputChannels", device->InputChannels()},
               {"outputChannels", device->OutputChannels()},
               {"running", device->IO().Running()},
               {"clients", pids},
               {"cycles", device->IO().Cycles()},
               {"overloads", device->IO().Overloads()},
               {"lateOutputs", device->IO().LateOutputs()},
               {"peak", device->IO().Peak()}};
        if (device->IsHardware()) {
            d["config"] = static_cast<HardwareDevice&>(*device).Config().ToJson();
        }
        devices.push_back(d);
    }
    json processes = json::array();
    for (const auto& [pid, process] : processes_) {
        processes.push_back({{"id", process.id},
                             {"pid", pid},
                             {"bundleID", process.bundleID},
                             {"runningInput", ProcessRunsLocked(pid, true, false)},
                             {"runningOutput", ProcessRunsLocked(pid, false, true)}});
    }
    json plugIns = json::array();
    for (const auto& p : plugIns_) {
        plugIns.push_back({{"id", p->PlugInObject()}, {"bundleID", p->BundleID()}, {"path", p->Path()}});
    }
    auto uidOf = [&](AudioObjectID id) -> json {
        auto d = DeviceLocked(id);
        return d ? json(d->UID()) : json(nullptr);
    };
    return json{{"devices", devices},
                {"processes", processes},
                {"plugIns", plugIns},
                {"driverLoaded", !plugIns_.empty()},
                {"defaultInput", uidOf(defaultInput_)},
                {"defaultOutput", uidOf(defaultOutput_)},
                {"refuseDefaultInput", refuseDefaultInput_},
                {"bufferFrames", options_.bufferFrames},
                {"realtimeAllocations", RealtimeAllocations()},
                {"pid", getpid()}};
}

// ---- Connections -------------------------------------------------------------------------------

void Server::EnsureProcess(Connection& c)
{
    if (c.isProcess || c.controlOnly) {
        return;
    }
    std::lock_guard lock(mutex_);
    Process& p = processes_[c.pid];
    if (p.connections == 0) {
        p.id = nextProcessID_++;
        p.pid = c.pid;
        p.bundleID = c.bundleID;
    }
    ++p.connections;
    c.isProcess = true;
}

bool Server::Handle(Connection& c, const MessageHeader& header, const std::vector<uint8_t>& payload, int32_t& status,
                    Writer& reply, int& passFd)
{
    Reader in(payload.data(), payload.size());
    const auto op = static_cast<Op>(header.op);
    auto readAddress = [&](AudioObjectPropertyAddress& a) {
        a.mSelector = in.U32();
        a.mScope = in.U32();
        a.mElement = in.U32();
    };
    auto readQualifier = [&](ValueKind& kind, std::string& q) {
        kind = static_cast<ValueKind>(in.U32());
        q = in.Str();
    };
    status = kAudioHardwareNoError;
    if (op == Op::Hello) {
        const uint32_t version = in.U32();
        const uint32_t flags = in.U32();
        std::string bundle = in.Str();
        if (!in.Ok() || version != kProtocolVersion) {
            status = kAudioHardwareIllegalOperationError;
            return false;
        }
        if (!c.isProcess) {
            c.controlOnly = (flags & kHelloControlOnly) != 0;
            c.bundleID = std::move(bundle);
        }
        return true;
    }
    if (header.op < uint32_t(Op::ControlState)) {
        EnsureProcess(c);
    }
    switch (op) {
    case Op::HasProperty:
    case Op::IsSettable:
    case Op::DataKind:
    case Op::GetSize:
    case Op::GetData:
    case Op::SetData: {
        const AudioObjectID object = in.U32();
        AudioObjectPropertyAddress address{};
        readAddress(address);
        Request r{c, object, address, ValueKind::Bytes, {}};
        if (op == Op::GetSize || op == Op::GetData || op == Op::SetData) {
            readQualifier(r.qualifierKind, r.qualifier);
        }
        if (op == Op::HasProperty || op == Op::IsSettable || op == Op::DataKind) {
            if (!in.Ok()) {
                status = kAudioHardwareBadPropertySizeError;
                return true;
            }
            bool flag = false;
            ValueKind kind = ValueKind::Bytes;
            status = op == Op::HasProperty ? HasProperty(r, flag) : op == Op::IsSettable ? IsSettable(r, flag) : KindOf(r, kind);
            reply.U32(op == Op::DataKind ? uint32_t(kind) : uint32_t(flag));
            return true;
        }
        if (r.qualifierKind != ValueKind::Bytes && r.qualifierKind != ValueKind::String) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        if (op == Op::GetSize) {
            if (!in.Ok()) {
                status = kAudioHardwareBadPropertySizeError;
                return true;
            }
            UInt32 size = 0;
            status = GetSize(r, size);
            reply.U32(size);
        } else if (op == Op::GetData) {
            const uint32_t capacity = in.U32();
            if (!in.Ok()) {
                status = kAudioHardwareBadPropertySizeError;
                return true;
            }
            Value v;
            status = GetData(r, capacity, v);
            reply.U32(uint32_t(v.kind));
            reply.Str(status == kAudioHardwareNoError ? v.bytes : std::string());
        } else {
            Value v;
            v.kind = static_cast<ValueKind>(in.U32());
            v.bytes = in.Str();
            if (!in.Ok() || uint32_t(v.kind) > uint32_t(ValueKind::NullString)) {
                status = kAudioHardwareBadPropertySizeError;
                return true;
            }
            status = SetData(r, v);
        }
        return true;
    }
    case Op::CreateIOProc: {
        const AudioObjectID device = in.U32();
        if (!in.Ok()) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        uint32_t id = 0;
        status = CreateIOProc(c, device, id);
        reply.U32(id);
        return true;
    }
    case Op::DestroyIOProc:
    case Op::StartIOProc:
    case Op::StopIOProc: {
        const AudioObjectID device = in.U32();
        const uint32_t id = in.U32();
        if (!in.Ok()) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        if (op == Op::DestroyIOProc) {
            status = DestroyIOProc(c, device, id);
        } else if (op == Op::StopIOProc) {
            status = StopIOProc(c, device, id);
        } else {
            IOShape shape{};
            status = StartIOProc(c, device, id, shape, passFd);
            reply.Raw(&shape, sizeof shape);
        }
        return true;
    }
    case Op::ControlState: {
        std::lock_guard lock(mutex_);
        reply.Str(StateLocked().dump());
        return true;
    }
    case Op::ControlAddDevice: {
        const std::string text = in.Str();
        if (!in.Ok()) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        std::string error;
        auto json = nlohmann::json::parse(text, nullptr, false);
        auto config = HardwareConfig::FromJson(json, error);
        std::lock_guard lock(mutex_);
        std::unique_ptr<HardwareDevice> device;
        if (config && DeviceByUIDLocked(config->uid)) {
            error = "a device with UID " + config->uid + " exists";
        } else if (config) {
            device = HardwareDevice::Create(nextHardwareID_, options_.bufferFrames, *config, error);
        }
        if (!device) {
            status = kAudioHardwareIllegalOperationError;
            reply.U32(0);
            reply.Str(error);
            return true;
        }
        ++nextHardwareID_;
        const AudioObjectID id = device->ID();
        devices_[id] = std::move(device);
        FixDefaultsLocked();
        reply.U32(id);
        reply.Str("");
        return true;
    }
    case Op::ControlRemoveDevice: {
        const std::string uid = in.Str();
        if (!in.Ok()) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        std::lock_guard lock(mutex_);
        auto device = DeviceByUIDLocked(uid);
        if (!device || !device->IsHardware()) {
            status = kAudioHardwareBadDeviceError;
            return true;
        }
        RemoveDeviceLocked(device->ID());
        return true;
    }
    case Op::ControlRefuseDefaultInput: {
        const uint32_t refuse = in.U32();
        if (!in.Ok()) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        std::lock_guard lock(mutex_);
        refuseDefaultInput_ = refuse != 0;
        return true;
    }
    default:
        status = kAudioHardwareUnsupportedOperationError;
        return true;
    }
}

void Server::CloseConnection(Connection& c)
{
    std::lock_guard lock(mutex_);
    for (auto& [id, proc] : c.procs) {
        StopProcLocked(c, proc);
    }
    c.procs.clear();
    if (c.isProcess) {
        auto it = processes_.find(c.pid);
        if (it != processes_.end() && --it->second.connections == 0) {
            processes_.erase(it);
        }
    }
    connections_.erase(&c);
}

void Server::Serve(int fd, pid_t pid)
{
    Connection c;
    c.fd = fd;
    c.pid = pid;
    {
        std::lock_guard lock(mutex_);
        connections_.insert(&c);
    }
    MessageHeader header{};
    std::vector<uint8_t> payload;
    for (;;) {
        if (ReceiveMessage(fd, header, payload, nullptr) != ReceiveResult::Ok) {
            break;
        }
        int32_t status = 0;
        Writer reply;
        int passFd = -1;
        const bool keep = Handle(c, header, payload, status, reply, passFd);
        const bool sent = SendMessage(fd, header.op, status, reply.Data(), passFd);
        if (passFd >= 0) {
            close(passFd);
        }
        if (!keep || !sent) {
            break;
        }
    }
    CloseConnection(c);
    close(fd);
}

// ---- Main loop ---------------------------------------------------------------------------------

int Server::Run()
{
    // Signals arrive through a descriptor: block them before any thread (a driver's included)
    // exists, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    const std::string dir = ServerDirectory();
    std::string error;
    if (!PreparePrivateDirectory(dir, error)) {
        std::fprintf(stderr, "audio-server: %s\n", error.c_str());
        return 1;
    }
    // One server per user: the lock is held for the server's life; a socket left by a server
    // that died is stale and replaced.
    const std::string lockPath = dir + "/" + kLockName;
    const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "audio-server: another audio server is already running (%s)\n", SocketPath().c_str());
        return 1;
    }
    const std::string path = SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "audio-server: socket path too long: %s\n", path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd, 64) != 0) {
        std::fprintf(stderr, "audio-server: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }

    LoadPlugIns();
    AddDefaultDevices();
    RefreshDriverDevices();
    std::thread refresher([this] { RefresherMain(); });

    std::fprintf(stderr, "audio-server: listening on %s (%zu plug-in%s, %u-frame buffers)\n", path.c_str(),
                 plugIns_.size(), plugIns_.size() == 1 ? "" : "s", options_.bufferFrames);
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            break;
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // The folder is private already; still, serve only our own user.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            close(fd);
            continue;
        }
        std::thread([this, fd, pid = cred.pid] { Serve(fd, pid); }).detach();
    }

    // Shut down: stop every device's IO (so the drivers see their clients go), then leave without
    // running static destructors under the drivers' own threads.
    close(listenFd);
    unlink(path.c_str());
    {
        std::lock_guard lock(changeMutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    refresher.join();
    {
        std::lock_guard lock(mutex_);
        for (Connection* c : connections_) {
            for (auto& [id, proc] : c->procs) {
                StopProcLocked(*c, proc);
            }
            shutdown(c->fd, SHUT_RDWR);
        }
    }
    std::fprintf(stderr, "audio-server: stopped\n");
    std::fflush(stderr);
    _exit(0);
}

}  // namespace korvalen::audio
