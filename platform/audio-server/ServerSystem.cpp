// The system object: device and plug-in lists, defaults, translations.
#include "Server.hpp"
#include "ServerValues.hpp"

#include <CoreAudio/AudioHardware.h>

namespace korvalen::audio {

using namespace values;

OSStatus Server::GetSystemClass(const Request&, Value& out)
{
    out = Scalar<AudioClassID>(kAudioSystemObjectClassID);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDevices(const Request&, Value& out)
{
    // Hidden devices are left out of the list. With no visible device the answer is a value of
    // zero bytes and still a success.
    std::vector<AudioObjectID> ids;
    for (const auto& [id, device] : devices_) {
        if (!device->IsHidden()) {
            ids.push_back(id);
        }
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
    // The value must be of kind Bytes and exactly four bytes long. A four-character text is
    // refused too, because ReadScalar checks the kind as well as the size.
    if (!ReadScalar(in, id)) {
        return kAudioHardwareBadPropertySizeError;
    }
    // This comes before the device lookup, so while the flag is set even an unknown ID gets the
    // illegal-operation error rather than the bad-device one.
    if (refuseDefaultInput_) {
        return kAudioHardwareIllegalOperationError;
    }
    auto device = DeviceLocked(id);
    if (!device) {
        return kAudioHardwareBadDeviceError;
    }
    // The argument picks the direction: true asks about input, and SetDefaultOutput passes false.
    // The member is assigned only after every check has passed, so a refused request leaves the
    // previous default in place.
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
    // A UID that matches no device is not an error: the caller gets kAudioObjectUnknown with a
    // success status and has to test the ID itself.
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
    // The loop runs to the end, so if two plug-ins report the same bundle ID, the later one in
    // plugIns_ is the answer.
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

// Boxes are the drivers' own: every plug-in's list, and its translation of a UID.
OSStatus Server::GetBoxList(const Request&, Value& out)
{
    std::vector<AudioObjectID> ids;
    for (const auto& p : plugIns_) {
        // Each driver numbers its objects on its own, so two drivers may both use the same local
        // ID for a box. ToGlobal turns it into the server's ID, and only that one may go to a
        // client.
        for (AudioObjectID local : p->ReadIDs(kAudioObjectPlugInObject, kAudioPlugInPropertyBoxList)) {
            ids.push_back(p->ToGlobal(local));
        }
    }
    out = IDs(ids);
    return kAudioHardwareNoError;
}

OSStatus Server::GetTranslateUIDToBox(const Request& r, Value& out)
{
    if (r.qualifierKind != ValueKind::String) {
        return kAudioHardwareBadPropertySizeError;
    }
    AudioObjectID id = kAudioObjectUnknown;
    CFStringRef uid = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(r.qualifier.data()),
                                              CFIndex(r.qualifier.size()), kCFStringEncodingUTF8, false);
    // Creation fails when the bytes are not valid UTF-8. No driver can know such a UID, so the
    // answer is unknown with success, as for any UID without a match.
    if (uid == nullptr) {
        out = Scalar<AudioObjectID>(id);
        return kAudioHardwareNoError;
    }
    const AudioObjectPropertyAddress address{kAudioPlugInPropertyTranslateUIDToBox, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    for (const auto& p : plugIns_) {
        AudioObjectID local = kAudioObjectUnknown;
        UInt32 size = 0;
        // The qualifier is the CFStringRef itself, hence the size of a pointer and not of the
        // text. A driver that fails, returns another size or answers kAudioObjectUnknown does not
        // have the box, and the next one is asked; the first real answer ends the search.
        if (p->Driver().GetPropertyData(p->Ref(), kAudioObjectPlugInObject, r.connection.pid, &address, sizeof uid,
                                        &uid, sizeof local, &size, &local) == kAudioHardwareNoError &&
            size == sizeof local && local != kAudioObjectUnknown) {
            id = p->ToGlobal(local);
            break;
        }
    }
    // The string was created here and must be released here. The loop leaves by break, not by
    // return, so that both outcomes reach this line.
    CFRelease(uid);
    out = Scalar<AudioObjectID>(id);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessList(const Request&, Value& out)
{
    std::vector<AudioObjectID> ids;
    for (const auto& [pid, process] : processes_) {
        // These are the object IDs given to the processes, not their pids; GetTranslatePID leads
        // from one to the other.
        ids.push_back(process.id);
    }
    out = IDs(ids);
    return kAudioHardwareNoError;
}

OSStatus Server::GetTranslatePID(const Request& r, Value& out)
{
    pid_t pid = 0;
    // A pid arrives as raw bytes, unlike the text qualifiers above. The size has to be checked
    // before the copy, which reads exactly sizeof pid bytes.
    if (r.qualifierKind != ValueKind::Bytes || r.qualifier.size() != sizeof pid) {
        return kAudioHardwareBadPropertySizeError;
    }
    std::memcpy(&pid, r.qualifier.data(), sizeof pid);
    // Looked up with find, so that asking about an unknown pid does not add an entry to
    // processes_.
    auto it = processes_.find(pid);
    out = Scalar<AudioObjectID>(it == processes_.end() ? kAudioObjectUnknown : it->second.id);
    return kAudioHardwareNoError;
}

}  // namespace korvalen::audio
