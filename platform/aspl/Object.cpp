/*
 * Answers the host's property calls for one audio object, and keeps the objects it owns and the
 * custom properties registered on it. Each call checks the address and the object ID, then asks
 * FindProperty for a table entry and falls back to the custom properties. A table reader fills a
 * PropertyValue, and WriteValue turns it into the host's bytes. The owned list and the custom map
 * each have their own mutex, while the owner ID is an atomic read without a lock. The object's ID
 * comes from the dispatcher at construction and is unregistered at destruction.
 */
#include "Properties.hpp"

#include <aspl/Object.hpp>

#include <algorithm>
#include <array>

namespace aspl {

using detail::PropertyEntry;
using detail::PropertyQuery;
using detail::PropertyValue;

namespace {

// Owned objects, filtered by the scope they were added under and by class. The qualifier of
// kAudioObjectPropertyOwnedObjects, when given, is a list of class ids to keep.
OSStatus GetOwnedObjects(const Object& self, const PropertyQuery& query, PropertyValue& out)
{
    // Only whole class ids count: a 10-byte qualifier gives 10 / 4 = 2 ids and the last 2 bytes
    // are ignored. A null qualifier, or one shorter than a single id, leaves the list empty, which
    // means no class filter.
    std::vector<AudioClassID> classes;
    if (query.qualifierData != nullptr && query.qualifierDataSize >= sizeof(AudioClassID)) {
        classes.resize(query.qualifierDataSize / sizeof(AudioClassID));
        std::memcpy(classes.data(), query.qualifierData, classes.size() * sizeof(AudioClassID));
    }
    std::vector<AudioObjectID> ids;
    if (classes.empty()) {
        ids = self.GetOwnedObjectIDs(query.scope);
    } else {
        // One object can match several of the requested classes, since IsInstance also accepts
        // base classes: a plug-in matches both kAudioPlugInClassID and kAudioObjectClassID. The
        // search before each insertion keeps it listed once. The result is grouped by the order of
        // the classes in the qualifier, not by the order of adding.
        for (AudioClassID classID : classes) {
            for (AudioObjectID id : self.GetOwnedObjectIDs(query.scope, classID)) {
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                    ids.push_back(id);
                }
            }
        }
    }
    out = PropertyValue::From(ids);
    return kAudioHardwareNoError;
}

// The last column is null throughout, so these properties are read-only. Plugin reaches this table
// too, after its own has no answer.
const PropertyEntry kObjectProperties[] = {
    {kAudioObjectPropertyClass, detail::PropertyScope::Any, detail::Get<&Object::GetClass>,
     nullptr},
    {kAudioObjectPropertyBaseClass, detail::PropertyScope::Any,
     detail::Get<&Object::GetBaseClass>, nullptr},
    {kAudioObjectPropertyOwner, detail::PropertyScope::Any, detail::Get<&Object::GetOwnerID>,
     nullptr},
    {kAudioObjectPropertyOwnedObjects, detail::PropertyScope::Any, GetOwnedObjects, nullptr},
    {kAudioObjectPropertyCustomPropertyInfoList, detail::PropertyScope::Any,
     [](const Object& self, const PropertyQuery&, PropertyValue& out) -> OSStatus {
         // ArrayOf is called directly because From has no overload for this element type.
         out = PropertyValue::ArrayOf(self.GetCustomProperties());
         return kAudioHardwareNoError;
     },
     nullptr},
};

// Copies a value out under the host's size rules.
OSStatus WriteValue(const PropertyValue& value, UInt32 inDataSize, UInt32* outDataSize,
                    void* outData)
{
    // Arrays are cut to whole elements instead of failing. Three 4-byte ids asked for with a
    // 10-byte buffer give min(10 / 4, 12 / 4) = 2 elements, so 8 bytes are written. The zero test
    // guards the divisions.
    if (value.kind == PropertyValue::Kind::Array) {
        const UInt32 count = value.elementSize == 0
                                 ? 0
                                 : std::min<UInt32>(inDataSize / value.elementSize,
                                                    value.Size() / value.elementSize);
        const UInt32 bytes = count * value.elementSize;
        if (outData != nullptr && bytes != 0) {
            std::memcpy(outData, value.bytes.data(), bytes);
        }
        // Reports the bytes that fit, not the full size of the list, so the caller knows how much
        // of its buffer is filled.
        if (outDataSize != nullptr) {
            *outDataSize = bytes;
        }
        return kAudioHardwareNoError;
    }
    // For strings and URLs this is the size of one reference, whatever the length of the text.
    const UInt32 size = value.Size();
    if (inDataSize < size) {
        return kAudioHardwareBadPropertySizeError;
    }
    if (outDataSize != nullptr) {
        *outDataSize = size;
    }
    // Leaving here also avoids creating a CF object that no one would receive and release.
    if (outData == nullptr) {
        return kAudioHardwareNoError;
    }
    switch (value.kind) {
    case PropertyValue::Kind::Fixed:
        if (size != 0) {
            std::memcpy(outData, value.bytes.data(), size);
        }
        break;
    case PropertyValue::Kind::String: {
        // The new reference is written to the caller's buffer and not released here: it now
        // belongs to the caller.
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, value.text.c_str(),
                                                  kCFStringEncodingUTF8);
        std::memcpy(outData, &s, sizeof s);
        break;
    }
    case PropertyValue::Kind::URL: {
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, value.text.c_str(),
                                                  kCFStringEncodingUTF8);
        CFURLRef url = s != nullptr ? CFURLCreateWithString(kCFAllocatorDefault, s, nullptr) : nullptr;
        // The string was only needed to build the URL. The URL reference itself goes to the
        // caller, like the string above.
        if (s != nullptr) {
            CFRelease(s);
        }
        std::memcpy(outData, &url, sizeof url);
        break;
    }
    // Arrays have already returned above; the case keeps the switch complete.
    case PropertyValue::Kind::Array:
        break;
    }
    return kAudioHardwareNoError;
}

}  // namespace

// The class name only labels objects in the real kit's traces; nothing here traces.
Object::Object(std::shared_ptr<const Context> context, const char*, AudioObjectID objectID)
    : context_(context ? std::move(context) : std::make_shared<const Context>())
    , objectID_(context_->Dispatcher->RegisterObject(*this, objectID))
{
}

// Undoes the registration made in the constructor. The dispatcher is still reachable because
// context_ is a member and is destroyed only after this body.
Object::~Object()
{
    context_->Dispatcher->UnregisterObject(objectID_);
}

std::shared_ptr<const Context> Object::GetContext() const
{
    return context_;
}

AudioClassID Object::GetClass() const
{
    return kAudioObjectClassID;
}

AudioClassID Object::GetBaseClass() const
{
    return kAudioObjectClassID;
}

// The end of the chain: a subclass tests its own class id and then asks its base, as Plugin does.
// The class filter of GetOwnedObjectIDs relies on this.
bool Object::IsInstance(AudioClassID classID) const
{
    return classID == kAudioObjectClassID;
}

AudioObjectID Object::GetID() const
{
    return objectID_;
}

AudioObjectID Object::GetOwnerID() const
{
    // Pairs with the release store in SetOwner, so the owner can be read from another thread
    // without taking a lock.
    return ownerID_.load(std::memory_order_acquire);
}

bool Object::HasOwner() const
{
    return GetOwnerID() != kAudioObjectUnknown;
}

// Called by the owning object from AddOwnedObject and RemoveOwnedObject. Storing
// kAudioObjectUnknown makes HasOwner false again.
void Object::SetOwner(AudioObjectID ownerID)
{
    ownerID_.store(ownerID, std::memory_order_release);
}

// The global and wildcard scopes select everything; any other scope must equal the one given when
// the object was added. An object added under the input scope is found by an input or global query
// but not by an output one, and one added under the global scope is not found by an input query. A
// classID of 0 turns the class filter off. IsInstance runs with ownedMutex_ held, so it should not
// call back into the owned list.
std::vector<AudioObjectID> Object::GetOwnedObjectIDs(AudioObjectPropertyScope scope,
                                                     AudioClassID classID) const
{
    std::lock_guard lock(ownedMutex_);
    std::vector<AudioObjectID> ids;
    for (const OwnedObject& owned : owned_) {
        const bool scopeMatches = scope == kAudioObjectPropertyScopeGlobal ||
                                  scope == kAudioObjectPropertyScopeWildcard ||
                                  owned.scope == scope;
        const bool classMatches = classID == 0 || owned.object->IsInstance(classID);
        if (scopeMatches && classMatches) {
            ids.push_back(owned.object->GetID());
        }
    }
    return ids;
}

// Does not look for duplicates or for an earlier owner; that is up to the caller, as
// Plugin::AddDevice does with HasOwner. A null object is ignored.
void Object::AddOwnedObject(std::shared_ptr<Object> object, AudioObjectPropertyScope scope)
{
    if (!object) {
        return;
    }
    // Owned only once it is in the list: a failed insertion leaves the object as it was.
    std::shared_ptr<Object> added = object;
    {
        std::lock_guard lock(ownedMutex_);
        owned_.push_back({std::move(object), scope});
    }
    // Goes through the second pointer because the first was moved into the list.
    added->SetOwner(objectID_);
}

void Object::RemoveOwnedObject(AudioObjectID objectID)
{
    // Declared outside the locked block on purpose: if the list held the last reference, the
    // object is destroyed when this function ends, after the mutex has been released and the owner
    // cleared.
    std::shared_ptr<Object> removed;
    {
        std::lock_guard lock(ownedMutex_);
        auto it = std::find_if(owned_.begin(), owned_.end(), [objectID](const OwnedObject& o) {
            return o.object->GetID() == objectID;
        });
        // An id that is not in the list changes nothing.
        if (it == owned_.end()) {
            return;
        }
        removed = std::move(it->object);
        owned_.erase(it);
    }
    removed->SetOwner(kAudioObjectUnknown);
}

void Object::NotifyPropertiesChanged(std::vector<AudioObjectPropertySelector> selectors,
                                     AudioObjectPropertyScope scope,
                                     AudioObjectPropertyElement element) const
{
    // Loaded once, so that the null checks and the call below use the same host. Without a host
    // there is no one to tell and the change is dropped.
    AudioServerPlugInHostRef host = context_->Host.load();
    if (selectors.empty() || host == nullptr || host->PropertiesChanged == nullptr) {
        return;
    }
    // Changes name a few properties at a time: those go out without an allocation, so that a
    // change already made is never left untold for want of memory.
    std::array<AudioObjectPropertyAddress, 8> few{};
    std::vector<AudioObjectPropertyAddress> many;
    AudioObjectPropertyAddress* addresses = few.data();
    // Up to 8 selectors fit the array on the stack; a ninth moves the whole list to the vector.
    // All addresses share one scope and element.
    if (selectors.size() > few.size()) {
        many.resize(selectors.size());
        addresses = many.data();
    }
    for (std::size_t i = 0; i < selectors.size(); ++i) {
        addresses[i] = {selectors[i], scope, element};
    }
    // The addresses live in this function's locals, so they are valid only until the call returns.
    host->PropertiesChanged(host, objectID_, static_cast<UInt32>(selectors.size()), addresses);
}

// Feeds kAudioObjectPropertyCustomPropertyInfoList, through which the host learns of the custom
// selectors. The last field says that they take no qualifier, which matches getters without
// parameters.
std::vector<AudioServerPlugInCustomPropertyInfo> Object::GetCustomProperties() const
{
    std::lock_guard lock(customMutex_);
    std::vector<AudioServerPlugInCustomPropertyInfo> infos;
    for (const auto& [selector, property] : custom_) {
        infos.push_back({selector, property.dataType,
                         kAudioServerPlugInCustomPropertyDataTypeNone});
    }
    return infos;
}

// Wraps the CFString functions in CFTypeRef ones, so that both kinds of custom property are stored
// and called alike. The getter's reference reaches the host without an extra retain, so it must be
// one the host may release.
void Object::RegisterCustomProperty(AudioObjectPropertySelector selector,
                                    std::function<CFStringRef()> getter,
                                    std::function<void(CFStringRef)> setter)
{
    CustomProperty property{kAudioServerPlugInCustomPropertyDataTypeCFString, {}, {}};
    // An empty function must stay empty. A wrapper around it would test as present, so the
    // property would look readable or settable and the call would throw std::bad_function_call.
    if (getter) {
        property.getter = [getter = std::move(getter)]() -> CFTypeRef { return getter(); };
    }
    if (setter) {
        property.setter = [setter = std::move(setter)](CFTypeRef value) {
            setter(static_cast<CFStringRef>(value));
        };
    }
    std::lock_guard lock(customMutex_);
    // Registering a selector again replaces its earlier getter and setter.
    custom_[selector] = std::move(property);
}

// CFPropertyListRef is the same type as CFTypeRef, so these functions are stored without a
// wrapper, and empty ones stay empty.
void Object::RegisterCustomProperty(AudioObjectPropertySelector selector,
                                    std::function<CFPropertyListRef()> getter,
                                    std::function<void(CFPropertyListRef)> setter)
{
    CustomProperty property{kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
                            std::move(getter), std::move(setter)};
    std::lock_guard lock(customMutex_);
    custom_[selector] = std::move(property);
}

bool Object::FindCustomProperty(AudioObjectPropertySelector selector, CustomProperty& out) const
{
    std::lock_guard lock(customMutex_);
    auto it = custom_.find(selector);
    if (it == custom_.end()) {
        return false;
    }
    // A copy: the getter and setter run without the lock, so they may use the object freely.
    out = it->second;
    return true;
}

const PropertyEntry* Object::FindProperty(const AudioObjectPropertyAddress& address) const
{
    return detail::Lookup(kObjectProperties, address);
}

// Custom properties are matched by selector alone, whatever the scope and element. This call has
// no status to return, so a null address or another object's ID simply answers false.
Boolean Object::HasProperty(AudioObjectID objectID, pid_t,
                            const AudioObjectPropertyAddress* address) const
{
    if (address == nullptr || objectID != objectID_) {
        return false;
    }
    CustomProperty custom;
    return FindProperty(*address) != nullptr || FindCustomProperty(address->mSelector, custom);
}

OSStatus Object::IsPropertySettable(AudioObjectID objectID, pid_t,
                                    const AudioObjectPropertyAddress* address,
                                    Boolean* outIsSettable) const
{
    if (address == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (objectID != objectID_) {
        return kAudioHardwareBadObjectError;
    }
    bool settable = false;
    CustomProperty custom;
    // A table entry is settable when it has a writer, a custom property when it was registered
    // with a setter.
    if (const PropertyEntry* entry = FindProperty(*address)) {
        settable = entry->set != nullptr;
    } else if (FindCustomProperty(address->mSelector, custom)) {
        settable = static_cast<bool>(custom.setter);
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    if (outIsSettable != nullptr) {
        *outIsSettable = settable;
    }
    return kAudioHardwareNoError;
}

OSStatus Object::GetPropertyDataSize(AudioObjectID objectID, pid_t,
                                     const AudioObjectPropertyAddress* address,
                                     UInt32 qualifierDataSize, const void* qualifierData,
                                     UInt32* outDataSize) const
{
    if (address == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (objectID != objectID_) {
        return kAudioHardwareBadObjectError;
    }
    UInt32 size = 0;
    CustomProperty custom;
    if (const PropertyEntry* entry = FindProperty(*address)) {
        // The null buffer tells the reader that only the size is wanted, so it must not expect
        // input there.
        PropertyQuery query{address->mScope, address->mElement, qualifierDataSize, qualifierData,
                            0, nullptr};
        PropertyValue value;
        // The size is found by producing the whole value. For lists it can therefore differ from
        // what a later GetPropertyData returns, if objects come or go between the calls.
        if (OSStatus status = entry->get(*this, query, value); status != kAudioHardwareNoError) {
            return status;
        }
        size = value.Size();
    } else if (FindCustomProperty(address->mSelector, custom)) {
        // The getter is not called: its result is a reference of known size, and one created here
        // would have no receiver.
        size = sizeof(CFTypeRef);
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    if (outDataSize != nullptr) {
        *outDataSize = size;
    }
    return kAudioHardwareNoError;
}

OSStatus Object::GetPropertyData(AudioObjectID objectID, pid_t,
                                 const AudioObjectPropertyAddress* address,
                                 UInt32 qualifierDataSize, const void* qualifierData,
                                 UInt32 inDataSize, UInt32* outDataSize, void* outData) const
{
    if (address == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (objectID != objectID_) {
        return kAudioHardwareBadObjectError;
    }
    if (const PropertyEntry* entry = FindProperty(*address)) {
        // The reader sees the caller's buffer before anything is written to it, since some
        // properties inspect it, as TranslateUIDToDevice does. WriteValue fills it afterwards.
        PropertyQuery query{address->mScope, address->mElement, qualifierDataSize, qualifierData,
                            inDataSize, outData};
        PropertyValue value;
        if (OSStatus status = entry->get(*this, query, value); status != kAudioHardwareNoError) {
            return status;
        }
        return WriteValue(value, inDataSize, outDataSize, outData);
    }
    CustomProperty custom;
    // A property registered without a getter answers as unknown when read, though HasProperty
    // reports it.
    if (!FindCustomProperty(address->mSelector, custom) || !custom.getter) {
        return kAudioHardwareUnknownPropertyError;
    }
    if (inDataSize < sizeof(CFTypeRef)) {
        return kAudioHardwareBadPropertySizeError;
    }
    if (outDataSize != nullptr) {
        *outDataSize = sizeof(CFTypeRef);
    }
    // The getter runs only when its reference can be delivered, because nothing here would release
    // it.
    if (outData != nullptr) {
        CFTypeRef value = custom.getter();
        std::memcpy(outData, &value, sizeof value);
    }
    return kAudioHardwareNoError;
}

OSStatus Object::SetPropertyData(AudioObjectID objectID, pid_t,
                                 const AudioObjectPropertyAddress* address, UInt32, const void*,
                                 UInt32 inDataSize, const void* inData)
{
    if (address == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (objectID != objectID_) {
        return kAudioHardwareBadObjectError;
    }
    // The writer gets the raw data and size and checks both itself.
    if (const PropertyEntry* entry = FindProperty(*address); entry != nullptr && entry->set) {
        return entry->set(*this, inData, inDataSize);
    }
    // Read-only built-ins fall through to the custom properties, as unknown ones do.
    CustomProperty custom;
    if (!FindCustomProperty(address->mSelector, custom) || !custom.setter) {
        return kAudioHardwareUnknownPropertyError;
    }
    // Must match exactly, unlike a read, where a larger buffer is accepted.
    if (inDataSize != sizeof(CFTypeRef)) {
        return kAudioHardwareBadPropertySizeError;
    }
    if (inData == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // The buffer holds a reference, not the content. It is neither retained nor released here, so
    // a setter that keeps the value has to retain it.
    CFTypeRef value = nullptr;
    std::memcpy(&value, inData, sizeof value);
    custom.setter(value);
    return kAudioHardwareNoError;
}

}  // namespace aspl
