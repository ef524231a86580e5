/*
 * Keeps the plug-in's list of devices and answers the property reads made on the plug-in itself. A
 * device is held in two places, devices_ under mutex_ and the owned list in Object; AddDevice and
 * RemoveDevice change both under mutex_ and notify the host after releasing it. Reads arrive
 * through Object's dispatch, where FindProperty tries the table here before the one for all
 * objects.
 */
#include "Properties.hpp"

#include <aspl/Plugin.hpp>

#include <algorithm>

namespace aspl {

using detail::PropertyEntry;
using detail::PropertyQuery;
using detail::PropertyScope;
using detail::PropertyValue;

namespace {

// Allocates for the worst case plus a terminator, then trims to the real length: "abc" gets 3 * 3
// + 1 = 10 bytes and is cut to 3. A null string, or one that cannot be converted, gives an empty
// result.
std::string ToString(CFStringRef s)
{
    if (s == nullptr) {
        return "";
    }
    const CFIndex size =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(s, out.data(), size, kCFStringEncodingUTF8)) {
        return "";
    }
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// The qualifier is the UID as a CFString; an unknown UID answers kAudioObjectUnknown.
OSStatus TranslateUIDToDevice(const Object& self, const PropertyQuery& query, PropertyValue& out)
{
    AudioObjectID id = kAudioObjectUnknown;
    // A null buffer means a size query. The answer is always one AudioObjectID, so the qualifier
    // is not needed for it.
    if (query.data != nullptr) {
        if (query.dataSize < sizeof(AudioObjectID)) {
            return kAudioHardwareBadPropertySizeError;
        }
        if (query.qualifierDataSize != sizeof(CFStringRef) || query.qualifierData == nullptr) {
            return kAudioHardwareBadPropertySizeError;
        }
        // The qualifier contains the reference itself, so the pointer is copied out. It is only
        // borrowed and not released here.
        CFStringRef uid = nullptr;
        std::memcpy(&uid, query.qualifierData, sizeof uid);
        if (uid != nullptr) {
            // The cast relies on this reader being listed only in kPluginProperties, which is
            // searched by Plugin::FindProperty.
            id = static_cast<const Plugin&>(self).GetDeviceIDByUID(ToString(uid));
        }
    }
    out = PropertyValue::From(id);
    return kAudioHardwareNoError;
}

// Answers with a list of zero bytes and success, so boxes and clock devices read as "none" and not
// as unknown properties.
OSStatus EmptyList(const Object&, const PropertyQuery&, PropertyValue& out)
{
    out = PropertyValue::From(std::vector<AudioObjectID>{});
    return kAudioHardwareNoError;
}

const PropertyEntry kPluginProperties[] = {
    {kAudioObjectPropertyManufacturer, PropertyScope::Any, detail::Get<&Plugin::GetManufacturer>,
     nullptr},
    {kAudioPlugInPropertyResourceBundle, PropertyScope::Any,
     detail::Get<&Plugin::GetResourceBundlePath>, nullptr},
    {kAudioPlugInPropertyDeviceList, PropertyScope::Any, detail::Get<&Plugin::GetDeviceIDs>,
     nullptr},
    {kAudioPlugInPropertyTranslateUIDToDevice, PropertyScope::Any, TranslateUIDToDevice, nullptr},
    {kAudioPlugInPropertyBoxList, PropertyScope::Any, EmptyList, nullptr},
    {kAudioPlugInPropertyClockDeviceList, PropertyScope::Any, EmptyList, nullptr},
};

}  // namespace

// Asks for the fixed ID kAudioObjectPlugInObject, under which the host addresses the plug-in.
Plugin::Plugin(std::shared_ptr<const Context> context, const PluginParameters& params)
    : Object(std::move(context), "Plugin", kAudioObjectPlugInObject), params_(params)
{
}

AudioClassID Plugin::GetClass() const
{
    return kAudioPlugInClassID;
}

AudioClassID Plugin::GetBaseClass() const
{
    return kAudioObjectClassID;
}

bool Plugin::IsInstance(AudioClassID classID) const
{
    return classID == kAudioPlugInClassID || Object::IsInstance(classID);
}

std::string Plugin::GetManufacturer() const
{
    return params_.Manufacturer;
}

std::string Plugin::GetResourceBundlePath() const
{
    return params_.ResourceBundlePath;
}

// IDs come in the order the devices were added, the same order GetDeviceByIndex uses. Removing a
// device moves the later ones down by one index.
std::vector<AudioObjectID> Plugin::GetDeviceIDs() const
{
    std::lock_guard lock(mutex_);
    std::vector<AudioObjectID> ids;
    for (const auto& device : devices_) {
        ids.push_back(device->GetID());
    }
    return ids;
}

// Compares UIDs one by one, with mutex_ held during GetDeviceUID. If two devices share a UID, the
// one added first is returned.
AudioObjectID Plugin::GetDeviceIDByUID(const std::string& uid) const
{
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
        if (device->GetDeviceUID() == uid) {
            return device->GetID();
        }
    }
    return kAudioObjectUnknown;
}

UInt32 Plugin::GetDeviceCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<UInt32>(devices_.size());
}

std::shared_ptr<Device> Plugin::GetDeviceByIndex(UInt32 idx) const
{
    std::lock_guard lock(mutex_);
    // With two devices, indexes 0 and 1 are valid and 2 gives null.
    return idx < devices_.size() ? devices_[idx] : nullptr;
}

std::shared_ptr<Device> Plugin::GetDeviceByID(AudioObjectID deviceID) const
{
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
        if (device->GetID() == deviceID) {
            return device;
        }
    }
    return nullptr;
}

bool Plugin::HasDevice(std::shared_ptr<Device> device) const
{
    std::lock_guard lock(mutex_);
    // Compares pointers, so this asks for the very same object, not for an equal ID or UID.
    return std::find(devices_.begin(), devices_.end(), device) != devices_.end();
}

void Plugin::AddDevice(std::shared_ptr<Device> device)
{
    if (!device) {
        return;
    }
    // Made before anything changes: after an exception the device is either attached and the
    // host told, or not attached at all, so that adding it again is a real retry.
    std::vector<AudioObjectPropertySelector> changed{kAudioObjectPropertyOwnedObjects,
                                                     kAudioPlugInPropertyDeviceList};
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock as the insertion, so two threads adding one device to this
        // plug-in cannot both get through. A device that already has an owner, here or elsewhere,
        // is left alone.
        if (device->HasOwner()) {
            return;
        }
        devices_.push_back(device);
        // The plug-in's own list of objects is not a device configuration: it changes at once.
        try {
            // Takes ownedMutex_ while mutex_ is held. Code that needs both must keep this order to
            // avoid a deadlock.
            AddOwnedObject(device);
        } catch (...) {
            // Takes back the insertion above, so that both lists agree again before the exception
            // leaves.
            devices_.pop_back();
            throw;
        }
    }
    // Sent without mutex_, because the host may respond by reading the device list, which takes
    // that lock.
    NotifyPropertiesChanged(std::move(changed));
}

void Plugin::RemoveDevice(std::shared_ptr<Device> device)
{
    if (!device) {
        return;
    }
    std::vector<AudioObjectPropertySelector> changed{kAudioObjectPropertyOwnedObjects,
                                                     kAudioPlugInPropertyDeviceList};
    {
        std::lock_guard lock(mutex_);
        if (!device->HasOwner()) {
            return;
        }
        auto it = std::find(devices_.begin(), devices_.end(), device);
        if (it == devices_.end()) {
            return;  // owned by someone else
        }
        // The parameter still holds a reference, so the device outlives its removal from both
        // lists and its ID can be read on the next line.
        devices_.erase(it);
        // Also clears the owner, which lets the device be added again later.
        RemoveOwnedObject(device->GetID());
    }
    NotifyPropertiesChanged(std::move(changed));
}

const PropertyEntry* Plugin::FindProperty(const AudioObjectPropertyAddress& address) const
{
    if (const PropertyEntry* entry = detail::Lookup(kPluginProperties, address)) {
        return entry;
    }
    return Object::FindProperty(address);
}

}  // namespace aspl
