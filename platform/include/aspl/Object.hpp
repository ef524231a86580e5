// The base of every audio object of the kit: an id, an owner, owned objects, custom properties,
// and the property dispatch that the host reaches through the driver interface.
//
// Dispatch: the most derived class's property table first, then its bases' tables, then the
// object's own built-in properties, then the custom properties. Scope and element are matched
// only where a property says so.
#pragma once

#include <aspl/Context.hpp>

#include <CoreAudio/AudioServerPlugIn.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace aspl {

namespace detail {
struct PropertyEntry;
}

class Object : public std::enable_shared_from_this<Object> {
public:
    explicit Object(std::shared_ptr<const Context> context, const char* className = "Object",
                    AudioObjectID objectID = kAudioObjectUnknown);
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object();

    std::shared_ptr<const Context> GetContext() const;

    // Backs kAudioObjectPropertyClass.
    virtual AudioClassID GetClass() const;
    // Backs kAudioObjectPropertyBaseClass.
    virtual AudioClassID GetBaseClass() const;
    // Whether the object is of the class or derives from it.
    virtual bool IsInstance(AudioClassID classID) const;

    AudioObjectID GetID() const;

    // Backs kAudioObjectPropertyOwner (0 when the object has no owner).
    AudioObjectID GetOwnerID() const;
    bool HasOwner() const;

    // Backs kAudioObjectPropertyOwnedObjects. The global scope and class 0 match everything.
    std::vector<AudioObjectID> GetOwnedObjectIDs(
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
        AudioClassID classID = 0) const;

    // Takes the object as owned under the scope; the object takes this one as its owner.
    void AddOwnedObject(std::shared_ptr<Object> object,
                        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    void RemoveOwnedObject(AudioObjectID objectID);

    // Tells the host (when there is one yet) that properties of this object changed. Called on
    // the caller's thread, with whatever locks the caller holds.
    void NotifyPropertyChanged(AudioObjectPropertySelector selector,
                               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                               AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) const
    {
        NotifyPropertiesChanged({selector}, scope, element);
    }
    void NotifyPropertiesChanged(std::vector<AudioObjectPropertySelector> selectors,
                                 AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                 AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) const;

    // Backs kAudioObjectPropertyCustomPropertyInfoList, ordered by selector.
    virtual std::vector<AudioServerPlugInCustomPropertyInfo> GetCustomProperties() const;

    template <class ObjectType, class ValueType>
    using GetterMethod = ValueType (ObjectType::*)() const;

    template <class ObjectType, class ValueType>
    using SetterMethod = void (ObjectType::*)(ValueType);

    // Custom property backed by methods of an object that must outlive this one.
    template <class ObjectType, class ValueType>
    void RegisterCustomProperty(AudioObjectPropertySelector selector, ObjectType& object,
                                GetterMethod<ObjectType, ValueType> getter,
                                SetterMethod<ObjectType, ValueType> setter = nullptr)
    {
        static_assert(std::is_same_v<ValueType, CFStringRef> ||
                          std::is_same_v<ValueType, CFPropertyListRef>,
                      "custom property values are CFStringRef or CFPropertyListRef");
        std::function<ValueType()> get = [&object, getter]() { return (object.*getter)(); };
        std::function<void(ValueType)> set;
        if (setter != nullptr) {
            set = [&object, setter](ValueType value) { (object.*setter)(value); };
        }
        RegisterCustomProperty(selector, std::move(get), std::move(set));
    }

    // Read-only custom property.
    template <class GetterFunc>
    void RegisterCustomProperty(AudioObjectPropertySelector selector, GetterFunc getter)
    {
        using ValueType = decltype(getter());
        static_assert(std::is_same_v<ValueType, CFStringRef> ||
                          std::is_same_v<ValueType, CFPropertyListRef>,
                      "custom property values are CFStringRef or CFPropertyListRef");
        RegisterCustomProperty(selector, std::function<ValueType()>(std::move(getter)),
                               std::function<void(ValueType)>());
    }

    // CFString custom property ('cfst'). The getter returns a new reference that the caller
    // releases; the setter only borrows its argument. An empty setter makes it read-only.
    // Registering a selector again replaces the earlier property.
    void RegisterCustomProperty(AudioObjectPropertySelector selector,
                                std::function<CFStringRef()> getter,
                                std::function<void(CFStringRef)> setter);

    // Property-list custom property ('plst'), same rules.
    void RegisterCustomProperty(AudioObjectPropertySelector selector,
                                std::function<CFPropertyListRef()> getter,
                                std::function<void(CFPropertyListRef)> setter);

    virtual Boolean HasProperty(AudioObjectID objectID, pid_t clientPID,
                                const AudioObjectPropertyAddress* address) const;

    virtual OSStatus IsPropertySettable(AudioObjectID objectID, pid_t clientPID,
                                        const AudioObjectPropertyAddress* address,
                                        Boolean* outIsSettable) const;

    virtual OSStatus GetPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                                         const AudioObjectPropertyAddress* address,
                                         UInt32 qualifierDataSize, const void* qualifierData,
                                         UInt32* outDataSize) const;

    virtual OSStatus GetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                     const AudioObjectPropertyAddress* address,
                                     UInt32 qualifierDataSize, const void* qualifierData,
                                     UInt32 inDataSize, UInt32* outDataSize, void* outData) const;

    virtual OSStatus SetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                     const AudioObjectPropertyAddress* address,
                                     UInt32 qualifierDataSize, const void* qualifierData,
                                     UInt32 inDataSize, const void* inData);

protected:
    // This class's entry for the address, else the base class's (nullptr: not a built-in).
    virtual const detail::PropertyEntry* FindProperty(
        const AudioObjectPropertyAddress& address) const;

private:
    struct OwnedObject {
        std::shared_ptr<Object> object;
        AudioObjectPropertyScope scope;
    };

    struct CustomProperty {
        UInt32 dataType;
        std::function<CFTypeRef()> getter;
        std::function<void(CFTypeRef)> setter;
    };

    void SetOwner(AudioObjectID ownerID);
    bool FindCustomProperty(AudioObjectPropertySelector selector, CustomProperty& out) const;

    const std::shared_ptr<const Context> context_;
    const AudioObjectID objectID_;
    std::atomic<AudioObjectID> ownerID_{kAudioObjectUnknown};

    mutable std::mutex ownedMutex_;
    std::vector<OwnedObject> owned_;

    mutable std::mutex customMutex_;
    std::map<AudioObjectPropertySelector, CustomProperty> custom_;
};

}  // namespace aspl
