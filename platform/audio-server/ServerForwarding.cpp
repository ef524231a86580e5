// Properties of driver objects: forwarded through the driver's interface with the caller's pid;
// strings cross as CFStrings and object ids are translated between the driver's and the system's.
#include "Server.hpp"
#include "ServerValues.hpp"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

namespace korvalen::audio {

using namespace values;

namespace {

// Selectors whose value is a CFString in the platform's object model.
constexpr AudioObjectPropertySelector kStringSelectors[] = {
    kAudioObjectPropertyName,          kAudioObjectPropertyManufacturer, kAudioObjectPropertyModelName,
    kAudioObjectPropertySerialNumber,  kAudioObjectPropertyFirmwareVersion, kAudioObjectPropertyElementName,
    kAudioObjectPropertyElementCategoryName, kAudioObjectPropertyElementNumberName,
    kAudioDevicePropertyDeviceUID,     kAudioDevicePropertyModelUID,     kAudioPlugInPropertyBundleID,
    kAudioDevicePropertyConfigurationApplication, kAudioBoxPropertyBoxUID,
    kAudioSelectorControlPropertyItemName,  // the item's id is the qualifier
};

// Selectors whose value is a list of object ids (the driver's own numbers, shown translated).
constexpr AudioObjectPropertySelector kIDSelectors[] = {
    kAudioPlugInPropertyDeviceList, kAudioObjectPropertyOwnedObjects, kAudioDevicePropertyStreams,
    kAudioObjectPropertyControlList, kAudioObjectPropertyOwner, kAudioDevicePropertyRelatedDevices,
    kAudioPlugInPropertyTranslateUIDToDevice, kAudioPlugInPropertyBoxList, kAudioPlugInPropertyClockDeviceList,
    kAudioPlugInPropertyTranslateUIDToBox, kAudioBoxPropertyDeviceList, kAudioBoxPropertyClockDeviceList,
};

// N is deduced from the array argument, so a selector added to either table is covered without a
// count to update.
template <size_t N>
bool Contains(const AudioObjectPropertySelector (&list)[N], AudioObjectPropertySelector s)
{
    return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Copies a CFString into UTF-8 text without taking ownership of it. A null reference and a failed
// conversion both come back as empty text, so a caller can't tell them from an empty string.
std::string CFText(CFStringRef s)
{
    if (!s) {
        return {};
    }
    // The bound is the worst case for UTF-8 plus the terminator: five UTF-16 units need at most 15
    // bytes, so 16 are reserved.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    // CFStringGetMaximumSizeForEncoding may answer kCFNotFound (-1), which makes size 0; the floor
    // of one byte still leaves room for a terminator.
    std::string text(size_t(std::max<CFIndex>(size, 1)), '\0');
    if (!CFStringGetCString(s, text.data(), CFIndex(text.size()), kCFStringEncodingUTF8)) {
        return {};
    }
    // The buffer has its worst-case length, so it is cut at the terminator. A NUL inside the
    // string would end the text there too.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// A CFString made from a value's text for the length of one driver call.
class ScopedString {
public:
    // The length is passed explicitly, so the text needs no terminator. Bytes that are not valid
    // UTF-8 give a null reference, which Get() then returns.
    explicit ScopedString(const std::string& text)
        : ref_(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()), CFIndex(text.size()),
                                       kCFStringEncodingUTF8, false))
    {
    }
    ~ScopedString()
    {
        // CFRelease must not be given null, which ref_ is when creation failed.
        if (ref_) {
            CFRelease(ref_);
        }
    }
    // A copy would release the same reference twice.
    ScopedString(const ScopedString&) = delete;
    ScopedString& operator=(const ScopedString&) = delete;
    CFStringRef Get() const { return ref_; }

private:
    CFStringRef ref_;
};

// A request's qualifier as the driver takes it: the bytes as sent, or, for a text, a CFString made
// for the length of one driver call. No data for an empty qualifier.
class DriverQualifier {
public:
    // For plain bytes only the pointer is kept, so the string passed in must outlive this object.
    DriverQualifier(ValueKind kind, const std::string& bytes)
        : data_(bytes.data()), size_(UInt32(bytes.size()))
    {
        // The driver expects a pointer to a CFStringRef, not to the characters: data_ becomes the
        // address of ref_ and the size that of one pointer, 8 bytes on a 64-bit system. An empty
        // text is therefore still a qualifier with data.
        if (kind == ValueKind::String) {
            string_ = std::make_unique<ScopedString>(bytes);
            ref_ = string_->Get();
            data_ = &ref_;
            size_ = sizeof ref_;
        }
    }
    DriverQualifier(const DriverQualifier&) = delete;  // data_ may point into it
    DriverQualifier& operator=(const DriverQualifier&) = delete;
    UInt32 Size() const { return size_; }
    const void* Data() const { return size_ != 0 ? data_ : nullptr; }

private:
    std::unique_ptr<ScopedString> string_;
    // Borrowed from string_, which releases it. It has to be a member because data_ holds its
    // address during the driver call.
    CFStringRef ref_ = nullptr;
    const void* data_;
    UInt32 size_;
};

}  // namespace

// Asks each plug-in in turn whether it owns the system-wide id and returns the first that does, or
// null. The pointer is borrowed from plugIns_.
PlugIn* Server::PlugInOf(AudioObjectID object)
{
    for (auto& p : plugIns_) {
        if (p->Owns(object)) {
            return p.get();
        }
    }
    return nullptr;
}

// Decides whether a value crosses as a CFString. The fixed table is tried first, and only a
// selector missing from it is looked up among the types the driver declares for its custom
// properties. The id must already be the driver's own.
bool Server::IsDriverString(PlugIn& p, AudioObjectID local, AudioObjectPropertySelector selector)
{
    if (Contains(kStringSelectors, selector)) {
        return true;
    }
    auto custom = p.CustomProperties(local);
    auto it = custom.find(selector);
    return it != custom.end() && it->second == kAudioServerPlugInCustomPropertyDataTypeCFString;
}
// The driver writes its answer straight into size, and its status is returned unchanged. The
// qualifier object stays in scope until the call returns, since the driver is handed a pointer
// into it.
OSStatus Server::ForwardSize(Request& r, PlugIn& p, UInt32& size)
{
    const AudioObjectID local = p.ToLocal(r.object);
    const DriverQualifier qualifier(r.qualifierKind, r.qualifier);
    const UInt32 qualifierSize = qualifier.Size();
    const void* qualifierData = qualifier.Data();
    return p.Driver().GetPropertyDataSize(p.Ref(), local, r.connection.pid, &r.address, qualifierSize,
                                          qualifierData, &size);
}

// Reads a driver's property in one of two ways: a string is received as a CFString and copied into
// text, anything else is received as raw bytes, with object ids translated afterwards. On a driver
// error out is left untouched.
OSStatus Server::ForwardGet(Request& r, PlugIn& p, UInt32 capacity, Value& out)
{
    const AudioObjectID local = p.ToLocal(r.object);
    const DriverQualifier qualifier(r.qualifierKind, r.qualifier);
    const UInt32 qualifierSize = qualifier.Size();
    const void* qualifierData = qualifier.Data();
    if (IsDriverString(p, local, r.address.mSelector)) {
        CFStringRef value = nullptr;
        UInt32 size = 0;
        // The driver never hears of more room than the one pointer that value can hold; a smaller
        // capacity is passed on as it is, for the driver to judge.
        const UInt32 asked = std::min<UInt32>(capacity, sizeof value);
        const OSStatus status = p.Driver().GetPropertyData(p.Ref(), local, r.connection.pid, &r.address, qualifierSize,
                                                           qualifierData, asked, &size, &value);
        if (status != kAudioHardwareNoError) {
            return status;
        }
        out = Text(CFText(value));
        // The reference returned by the driver belongs to the caller, so it is released once its
        // text has been copied.
        if (value) {
            CFRelease(value);
        }
        return kAudioHardwareNoError;
    }
    // The caller's capacity is capped 64 bytes below kMaxPayload, so a huge request can't make the
    // server allocate a huge buffer.
    std::string buffer(std::min<UInt32>(capacity, kMaxPayload - 64), '\0');
    UInt32 size = 0;
    const OSStatus status = p.Driver().GetPropertyData(p.Ref(), local, r.connection.pid, &r.address, qualifierSize,
                                                       qualifierData, UInt32(buffer.size()), &size, buffer.data());
    if (status != kAudioHardwareNoError) {
        return status;
    }
    // The size the driver reports is not taken beyond the buffer; a larger figure would otherwise
    // grow the string with bytes the driver never wrote.
    buffer.resize(std::min<size_t>(size, buffer.size()));
    if (Contains(kIDSelectors, r.address.mSelector)) {
        // Only whole ids are translated: with 10 bytes the loop rewrites those at offsets 0 and 4
        // and leaves the last two bytes alone. A single id, such as an owner, is a list of one.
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

// Writes a value to the driver: both string kinds go as a pointer to a CFStringRef, other kinds as
// the bytes received.
OSStatus Server::ForwardSet(Request& r, PlugIn& p, const Value& in)
{
    const AudioObjectID local = p.ToLocal(r.object);
    const DriverQualifier qualifier(r.qualifierKind, r.qualifier);
    const UInt32 qualifierSize = qualifier.Size();
    const void* qualifierData = qualifier.Data();
    if (in.kind == ValueKind::String || in.kind == ValueKind::NullString) {
        // The string lives for the call only: the driver reads it and neither keeps nor releases it.
        std::unique_ptr<ScopedString> value;
        CFStringRef ref = nullptr;
        // For NullString ref stays null, and the driver still receives a full-sized value whose
        // content is a null reference.
        if (in.kind == ValueKind::String) {
            value = std::make_unique<ScopedString>(in.bytes);
            ref = value->Get();
        }
        return p.Driver().SetPropertyData(p.Ref(), local, r.connection.pid, &r.address, qualifierSize, qualifierData,
                                          sizeof ref, &ref);
    }
    // An empty value is passed as null with size 0.
    return p.Driver().SetPropertyData(p.Ref(), local, r.connection.pid, &r.address, qualifierSize, qualifierData,
                                      UInt32(in.bytes.size()), in.bytes.empty() ? nullptr : in.bytes.data());
}

// Tells whether an object of a driver belongs to a device that clients can see now. The answer is
// no only when the walk meets a device that is in driverDevicesSeen_ but not in devices_.
bool Server::DriverObjectShownLocked(PlugIn& plugIn, AudioObjectID object)
{
    // Up the owners to the device the object belongs to; a few steps reach it (stream, control).
    AudioObjectID current = object;
    // A control on a stream takes three rounds: control, stream, device. The limit of eight ends
    // the walk even if a driver reports owners that form a loop.
    for (int step = 0; step < 8 && current != 0; ++step) {
        if (devices_.count(current)) {
            return true;
        }
        if (driverDevicesSeen_.count(current)) {
            return false;
        }
        AudioObjectID owner = 0;
        // With no readable owner, or with the plug-in itself as owner, there is no device above
        // that could hide the object, so it counts as shown.
        if (!plugIn.Read(plugIn.ToLocal(current), kAudioObjectPropertyOwner, owner) || owner == 0 ||
            owner == kAudioObjectPlugInObject) {
            return true;
        }
        // The driver names the owner by its own number, while devices_ and driverDevicesSeen_ are
        // searched by the system's ids.
        current = plugIn.ToGlobal(owner);
    }
    return true;
}

}  // namespace korvalen::audio
