// Property dispatch: the tables of the server's own properties, and the calls that look a
// property up and either answer it or hand it to the driver that owns the object.
#include "Server.hpp"

#include <CoreAudio/AudioHardware.h>

#include <iterator>

namespace korvalen::audio {

namespace {

// B and T fill the kind column of the tables below. A T entry is sized as one CFStringRef,
// whatever the length of its text.
constexpr ValueKind B = ValueKind::Bytes;
constexpr ValueKind T = ValueKind::String;

}  // namespace

// Looks up an object and one of its properties; the caller holds mutex_. The two results are read
// together: None means no such object, an entry means the server answers itself, and a null entry
// with kind Driver means the driver has to be asked. A null entry with another kind is an unknown
// property.
const Server::Property* Server::Find(AudioObjectID object, AudioObjectPropertySelector selector, ObjectKind& kind)
{
    // The columns are selector, value kind, whether the value is a list of ids that may be cut
    // short, getter and setter. A null setter makes the property read-only.
    static const Property kSystem[] = {
        {kAudioObjectPropertyClass, B, false, &Server::GetSystemClass, nullptr},
        {kAudioHardwarePropertyDevices, B, true, &Server::GetDevices, nullptr},
        {kAudioHardwarePropertyDefaultInputDevice, B, false, &Server::GetDefaultInput, &Server::SetDefaultInput},
        {kAudioHardwarePropertyDefaultOutputDevice, B, false, &Server::GetDefaultOutput, &Server::SetDefaultOutput},
        {kAudioHardwarePropertyDefaultSystemOutputDevice, B, false, &Server::GetDefaultOutput, nullptr},
        {kAudioHardwarePropertyTranslateUIDToDevice, B, false, &Server::GetTranslateUID, nullptr},
        {kAudioHardwarePropertyTranslateBundleIDToPlugIn, B, false, &Server::GetTranslateBundleID, nullptr},
        {kAudioHardwarePropertyPlugInList, B, true, &Server::GetPlugInList, nullptr},
        {kAudioHardwarePropertyBoxList, B, true, &Server::GetBoxList, nullptr},
        {kAudioHardwarePropertyTranslateUIDToBox, B, false, &Server::GetTranslateUIDToBox, nullptr},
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
    // This table is complete for a hardware device: a selector missing here is unknown, as there
    // is no driver to ask.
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
        {kAudioDevicePropertyIsHidden, B, false, &Server::GetDeviceHidden, nullptr},
        {kAudioDevicePropertyDeviceIsRunning, B, false, &Server::GetDeviceRunning, nullptr},
        {kAudioDevicePropertyDeviceIsRunningSomewhere, B, false, &Server::GetDeviceRunning, nullptr},
        {kAudioDevicePropertyIOProcStreamUsage, B, false, &Server::GetStreamUsage, &Server::SetStreamUsage},
        {kAudioDevicePropertyStreamConfiguration, B, false, &Server::GetStreamConfiguration, nullptr},
        {kAudioDevicePropertyBufferFrameSize, B, false, &Server::GetBufferFrameSize, nullptr},
        // The format of the device's one stream in its direction's scope.
        {kAudioStreamPropertyVirtualFormat, B, false, &Server::GetDeviceStreamFormat, nullptr},
        {kAudioStreamPropertyPhysicalFormat, B, false, &Server::GetDeviceStreamFormat, nullptr},
    };
    // The host's own properties of a driver device; the rest goes to the driver. Whether any
    // process runs the device is the host's knowledge, not the driver's.
    static const Property kHostDevice[] = {
        {kAudioDevicePropertyDeviceIsRunningSomewhere, B, false, &Server::GetDeviceRunning, nullptr},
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
    // Set before the lookups, so that each path that finds nothing reports None without further
    // care.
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
        // The kind decides what a missing entry means to the callers: an unknown property for
        // hardware, a question to the driver for the rest.
        kind = device->IsHardware() ? ObjectKind::Device : ObjectKind::Driver;
        return device->IsHardware() ? search(kHardwareDevice, std::size(kHardwareDevice))
                                    : search(kHostDevice, std::size(kHostDevice));
    }
    // Checked before the plug-ins, because the plug-in may still own the id of a device that is no
    // longer shown.
    if (driverDevicesSeen_.count(object)) {
        return nullptr;  // a driver device that is not shown now: no such object for clients
    }
    // A stream or control of a hidden device is gone with it.
    if (PlugIn* plugIn = PlugInOf(object); plugIn && DriverObjectShownLocked(*plugIn, object)) {
        // Streams, controls and other driver objects have no table here, so the null returned
        // below sends each of their properties to the driver.
        kind = ObjectKind::Driver;
    }
    return nullptr;
}

// An unknown object is an error, while an unknown property of a known object is a successful
// answer of false.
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
        // The plug-in is found under the lock, but the driver is called without it, so a slow
        // driver doesn't hold up requests that need mutex_.
        lock.unlock();
        has = plugIn->Driver().HasProperty(plugIn->Ref(), plugIn->ToLocal(r.object), r.connection.pid, &r.address);
    }
    return kAudioHardwareNoError;
}

// For the server's own properties the presence of a setter is the answer; otherwise the driver
// decides.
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
    // The flag starts at 0, so a driver that fails without writing it leaves the property reported
    // as not settable.
    settable = is != 0;
    return status;
}

// Tells in which form a value crosses, text or bytes, without reading the value.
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
    // For a driver's property the answer comes from the same test ForwardGet uses, so the kind
    // announced and the kind delivered agree.
    kind = IsDriverString(*plugIn, plugIn->ToLocal(r.object), r.address.mSelector) ? ValueKind::String : ValueKind::Bytes;
    return kAudioHardwareNoError;
}

// Reports the size a client has to provide, which for a string is that of the reference and not of
// the characters.
OSStatus Server::GetSize(Request& r, UInt32& size)
{
    std::unique_lock lock(mutex_);
    ObjectKind kind;
    const Property* p = Find(r.object, r.address.mSelector, kind);
    if (kind == ObjectKind::None) {
        return kAudioHardwareBadObjectError;
    }
    if (p) {
        // The size is fixed, so the getter is not run.
        if (p->kind == ValueKind::String) {
            size = sizeof(CFStringRef);
            return kAudioHardwareNoError;
        }
        Value v;
        // Other sizes are found by producing the whole value and measuring it; a getter's error is
        // passed on.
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

// Answers from the server's tables or through the driver, and applies the client's capacity to the
// server's own values.
OSStatus Server::GetData(Request& r, UInt32 capacity, Value& out)
{
    std::unique_lock lock(mutex_);
    ObjectKind kind;
    const Property* p = Find(r.object, r.address.mSelector, kind);
    if (kind == ObjectKind::None) {
        return kAudioHardwareBadObjectError;
    }
    if (p) {
        // The client receives a string as one reference, so the capacity is compared with the size
        // of a pointer, however long the text is.
        if (p->kind == ValueKind::String && capacity < sizeof(CFStringRef)) {
            return kAudioHardwareBadPropertySizeError;
        }
        const OSStatus status = (this->*(p->get))(r, out);
        if (status != kAudioHardwareNoError) {
            return status;
        }
        if (out.kind == ValueKind::Bytes && out.bytes.size() > capacity) {
            // A value that isn't a list is useless when cut, so it fails with a size error; a list
            // is shortened instead.
            if (!p->idList) {
                return kAudioHardwareBadPropertySizeError;
            }
            // Rounds down to whole ids: three ids take 12 bytes, and a capacity of 10 gives 10 / 4
            // * 4 = 8, so two are returned. A capacity below 4 returns an empty list.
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

// The server's own setters run with mutex_ held and return directly. A driver's write runs without
// it and is followed by a check that the device list is up to date.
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
    // Released before the write because the refresh below has locks of its own, and the driver may
    // report changes while it is being called.
    lock.unlock();
    const OSStatus status = ForwardSet(r, *plugIn, in);
    // A write that changed the driver's device list is visible to the writer's next call, as the
    // audio server has taken the notification by the time a Mac's write returns: wait for a
    // refresh that covers every change reported so far (one already running may not).
    uint64_t reported;
    {
        std::lock_guard changeLock(changeMutex_);
        // Read after the write has returned, so changes the driver reported during the call are
        // counted. The lock is held just for this read.
        reported = changes_;
    }
    // Taking this lock waits for a refresh that is already running, so refreshedUpTo_ is compared
    // only after that one has finished.
    std::lock_guard refresh(refreshMutex_);
    // With 5 changes reported and a refresh that covered 4, another one runs here; if a different
    // thread has meanwhile covered 5, nothing is left to do.
    if (refreshedUpTo_ < reported) {
        RefreshDriverDevicesLocked();
    }
    // The driver's own status is returned, whether or not a refresh took place; a failed write
    // goes through the same check.
    return status;
}

}  // namespace korvalen::audio
