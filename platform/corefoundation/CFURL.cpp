// CFURL: kept as its absolute string; enough for a device's icon property.
#include "Runtime.hpp"

#include <CoreFoundation/CFURL.h>

#include <cstring>
#include <string>

// Holds its own copy of the text, made here and released in the destructor, so the caller keeps
// its own reference and may drop it.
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
    std::string Describe() const override { return cf::Text(string); }

    const CFStringRef string;
};

extern "C" {

CFTypeID CFURLGetTypeID(void)
{
    return cf::kURLTypeID;
}

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef URLString, CFURLRef baseURL)
{
    // Null is ruled out before the length is asked for. Relative URLs are not resolved, so any
    // base is refused, and the text is not checked for URL syntax.
    if (URLString == nullptr || baseURL != nullptr || CFStringGetLength(URLString) == 0) {
        return nullptr;
    }
    return cf::Register(new __CFURL(URLString));
}

CFStringRef CFURLGetString(CFURLRef anURL)
{
    // The string still belongs to the URL. A caller that needs it for longer than the URL lives
    // must retain it.
    return cf::As<__CFURL>(anURL, cf::kURLTypeID, "CFURLGetString")->string;
}

namespace {

constexpr const char* kFileScheme = "file://";

CFURLRef FileURL(std::string path, bool isDirectory)
{
    if (path.empty() || path[0] != '/') {
        return nullptr;
    }
    // The final slash marks a folder, so "/tmp" becomes "/tmp/". The root already ends in one and
    // stays as it is.
    if (isDirectory && path.back() != '/') {
        path += '/';
    }
    CFStringRef text = cf::MakeString(kFileScheme + path);
    CFURLRef url = cf::Register(new __CFURL(text));
    // The URL made its own copy, so the reference from cf::MakeString has to be given back or it
    // would leak.
    CFRelease(text);
    return url;
}

// The path of a file URL, without a folder's final slash; empty for another URL. A C++ function
// among the C entry points.
extern "C++" std::string PathOf(CFURLRef url, const char* function)
{
    const std::string text = cf::Text(cf::As<__CFURL>(url, cf::kURLTypeID, function)->string);
    const size_t scheme = std::strlen(kFileScheme);
    if (text.compare(0, scheme, kFileScheme) != 0) {
        return {};
    }
    std::string path = text.substr(scheme);
    // The size test keeps the root from being stripped to nothing: "/tmp/" becomes "/tmp", but "/"
    // stays "/".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory)
{
    if (filePath == nullptr || pathStyle != kCFURLPOSIXPathStyle) {
        return nullptr;
    }
    // Text without a UTF-8 form arrives as an empty path, which FileURL refuses with null.
    return FileURL(cf::Text(filePath), isDirectory != 0);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory)
{
    if (buffer == nullptr || bufLen <= 0) {
        return nullptr;
    }
    std::string path(reinterpret_cast<const char*>(buffer), static_cast<size_t>(bufLen));
    // The path ends at the first zero byte, even if bufLen counts further. With no zero, find
    // returns npos and the whole buffer is used.
    path = path.substr(0, path.find('\0'));
    return FileURL(path, isDirectory != 0);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen)
{
    const std::string path = PathOf(url, "CFURLGetFileSystemRepresentation");
    // The extra byte is for the terminating zero: "/tmp" needs 5. On refusal nothing is written.
    if (path.empty() || buffer == nullptr || maxBufLen <= 0 || path.size() + 1 > static_cast<size_t>(maxBufLen)) {
        return false;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle)
{
    const std::string path = PathOf(anURL, "CFURLCopyFileSystemPath");
    if (path.empty() || pathStyle != kCFURLPOSIXPathStyle) {
        return nullptr;
    }
    return cf::MakeString(path);
}

}  // extern "C"
