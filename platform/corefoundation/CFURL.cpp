// CFURL: kept as its absolute string; enough for a device's icon property.
#include "Runtime.hpp"

#include <CoreFoundation/CFURL.h>

struct __CFURL final : cf::Object {
    explicit __CFURL(CFStringRef text) : Object(cf::kURLTypeID), string(CFStringCreateCopy(nullptr, text))
    {
    }
    ~__CFURL() override { CFRelease(string); }

    bool Equals(const Object& other) const override
    {
        return CFEqual(string, static_cast<const __CFURL&>(other).string);
    }

    CFHashCode Hash() const override { return CFHash(string); }

    const CFStringRef string;
};

extern "C" {

CFTypeID CFURLGetTypeID(void)
{
    return cf::kURLTypeID;
}

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef URLString, CFURLRef baseURL)
{
    if (URLString == nullptr || baseURL != nullptr || CFStringGetLength(URLString) == 0) {
        return nullptr;
    }
    return cf::Register(new __CFURL(URLString));
}

CFStringRef CFURLGetString(CFURLRef anURL)
{
    return cf::As<__CFURL>(anURL, cf::kURLTypeID, "CFURLGetString")->string;
}

}  // extern "C"
