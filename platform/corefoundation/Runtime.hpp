// The object model behind every CoreFoundation reference: a header with a type, an atomic
// reference count and a marker, plus the process-wide registry of live objects that lets
// retain and release recognise a dead or foreign pointer instead of corrupting memory.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace cf {

enum TypeID : CFTypeID {
    kStringTypeID = 7,
    kBooleanTypeID = 21,
    kNumberTypeID = 22,
    kURLTypeID = 29,
    kBundleTypeID = 31,
    kUUIDTypeID = 34,
};

inline constexpr uint32_t kObjectMarker = 0xCF0B7EC7U;

// Every object starts with this header. Constants are never registered, never counted and
// never freed.
struct Object {
    explicit Object(CFTypeID typeID, bool isConstant = false) : type(typeID), constant(isConstant)
    {
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() { marker = 0; }

    virtual bool Equals(const Object& other) const = 0;
    virtual CFHashCode Hash() const = 0;
    // What CFCopyDescription and %@ show.
    virtual std::string Describe() const;

    uint32_t marker = kObjectMarker;
    const CFTypeID type;
    const bool constant;
    std::atomic<CFIndex> refs{1};
};

// Stops the process with a message; used where the real framework would crash.
[[noreturn]] void Fatal(const char* function, const char* what, const void* cf);

// Adds a new (+1) object to the live registry and returns it.
template <class T>
T* Register(T* object);
void RegisterObject(Object* object);
// Records an immortal object (made once, kept for the life of the process).
void RegisterConstant(Object* object);

// A new string (+1) from UTF-8 text (invalid bytes are taken as Latin 1); the text of a string.
CFStringRef MakeString(const std::string& utf8);
std::string Text(CFStringRef string);

// The object behind cf, checked to be an object of the given type (0: any type); stops the
// process on NULL or on anything else.
const Object* Checked(CFTypeRef cf, CFTypeID type, const char* function);

template <class T>
const T* As(CFTypeRef cf, CFTypeID type, const char* function)
{
    return static_cast<const T*>(Checked(cf, type, function));
}

template <class T>
T* Register(T* object)
{
    RegisterObject(object);
    return object;
}

}  // namespace cf
