// The property tables behind Object's dispatch. Each class lists its properties once: selector,
// the scopes it answers in, how to read it and (when settable) how to write it. The generic
// dispatch in Object turns the value into the host's bytes and applies the size rules.
#pragma once

#include <aspl/Object.hpp>

#include <CoreAudio/AudioHardwareBase.h>

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace aspl::detail {

// What a read is asked: the address's scope and element, the qualifier, and the caller's
// buffer (some properties take their input there). data is null when only the size is wanted.
struct PropertyQuery {
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal;
    AudioObjectPropertyElement element = kAudioObjectPropertyElementMain;
    UInt32 qualifierDataSize = 0;
    const void* qualifierData = nullptr;
    UInt32 dataSize = 0;
    const void* data = nullptr;
};

// A property's value, ready to be written out.
//  Fixed: exactly these bytes; a smaller buffer is '!siz'.
//  Array: whole elements; a smaller buffer gets as many as fit.
//  String / URL: a new CFString / CFURL reference made from the text for the caller.
struct PropertyValue {
    enum class Kind { Fixed, Array, String, URL };

    Kind kind = Kind::Fixed;
    std::vector<UInt8> bytes;
    UInt32 elementSize = 0;
    std::string text;

    UInt32 Size() const
    {
        if (kind == Kind::String || kind == Kind::URL) {
            return sizeof(CFTypeRef);
        }
        return static_cast<UInt32>(bytes.size());
    }

    template <class T>
    static PropertyValue Of(const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        PropertyValue v;
        v.bytes.resize(sizeof(T));
        std::memcpy(v.bytes.data(), &value, sizeof(T));
        return v;
    }

    template <class T>
    static PropertyValue ArrayOf(const std::vector<T>& values)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        PropertyValue v;
        v.kind = Kind::Array;
        v.elementSize = sizeof(T);
        v.bytes.resize(values.size() * sizeof(T));
        if (!values.empty()) {
            std::memcpy(v.bytes.data(), values.data(), v.bytes.size());
        }
        return v;
    }

    static PropertyValue Blob(std::vector<UInt8> bytes)
    {
        PropertyValue v;
        v.bytes = std::move(bytes);
        return v;
    }

    static PropertyValue StringOf(std::string text, Kind kind = Kind::String)
    {
        PropertyValue v;
        v.kind = kind;
        v.text = std::move(text);
        return v;
    }

    // The natural encoding of a getter's result type.
    static PropertyValue From(const std::string& s) { return StringOf(s); }
    static PropertyValue From(bool b) { return Of<UInt32>(b ? 1 : 0); }
    static PropertyValue From(UInt32 x) { return Of(x); }
    static PropertyValue From(Float32 x) { return Of(x); }
    static PropertyValue From(Float64 x) { return Of(x); }
    static PropertyValue From(const AudioValueRange& x) { return Of(x); }
    static PropertyValue From(const AudioStreamBasicDescription& x) { return Of(x); }
    static PropertyValue From(const std::array<UInt32, 2>& x) { return Of(x); }
    static PropertyValue From(const std::vector<UInt32>& x) { return ArrayOf(x); }
    static PropertyValue From(const std::vector<AudioValueRange>& x) { return ArrayOf(x); }
    static PropertyValue From(const std::vector<AudioStreamRangedDescription>& x)
    {
        return ArrayOf(x);
    }
};

enum class PropertyScope {
    Any,          // answers in every scope
    InputOutput,  // absent in the global scope
};

struct PropertyEntry {
    AudioObjectPropertySelector selector;
    PropertyScope scope;
    OSStatus (*get)(const Object& self, const PropertyQuery& query, PropertyValue& out);
    // Null: read-only. Checks size and data itself (see SetFixed).
    OSStatus (*set)(Object& self, const void* data, UInt32 dataSize);
};

// The entry of the table that answers the address, or null.
inline const PropertyEntry* Lookup(std::span<const PropertyEntry> table,
                                   const AudioObjectPropertyAddress& address)
{
    for (const PropertyEntry& entry : table) {
        if (entry.selector != address.mSelector) {
            continue;
        }
        if (entry.scope == PropertyScope::InputOutput &&
            address.mScope != kAudioObjectPropertyScopeInput &&
            address.mScope != kAudioObjectPropertyScopeOutput) {
            return nullptr;
        }
        return &entry;
    }
    return nullptr;
}

template <class C, class R>
C ClassOfGetter(R (C::*)() const);

// An entry's reader for a plain getter of the class.
template <auto Method>
OSStatus Get(const Object& self, const PropertyQuery&, PropertyValue& out)
{
    using C = decltype(ClassOfGetter(Method));
    out = PropertyValue::From((static_cast<const C&>(self).*Method)());
    return kAudioHardwareNoError;
}

// The host's write of a fixed-size value: exactly sizeof(T) bytes ('!siz'), non-null ('nope').
template <class T, class Apply>
OSStatus SetFixed(const void* data, UInt32 dataSize, Apply&& apply)
{
    if (dataSize != sizeof(T)) {
        return kAudioHardwareBadPropertySizeError;
    }
    if (data == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    T value;
    std::memcpy(&value, data, sizeof(T));
    return apply(value);
}

}  // namespace aspl::detail
