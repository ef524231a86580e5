/*
 * Stores small settings under string keys in the storage offered by the host. Everything travels
 * as a CFString: bytes, booleans, integers and floats are turned into text and pass through
 * ReadString and WriteString. Reads return a value and a success flag, and only the flag tells a
 * missing or malformed entry from a stored empty or zero value. Without a host, or without the
 * host function needed, an operation fails and has no effect.
 */
#include <aspl/Storage.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace aspl {

namespace {

// The caller owns the returned reference and has to release it.
CFStringRef MakeString(const std::string& s)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, s.c_str(), kCFStringEncodingUTF8);
}

// A digit's position is its value, which serves both writing and reading. Only lower-case letters
// are recognised.
const char kHex[] = "0123456789abcdef";

}  // namespace

Storage::Storage(std::shared_ptr<Context> context) : context_(std::move(context)) {}

Storage::~Storage() = default;

std::pair<std::string, bool> Storage::ReadString(std::string key) const
{
    AudioServerPlugInHostRef host = context_ ? context_->Host.load() : nullptr;
    if (host == nullptr || host->CopyFromStorage == nullptr) {
        return {"", false};
    }
    CFStringRef cfKey = MakeString(key);
    CFPropertyListRef value = nullptr;
    const OSStatus status = host->CopyFromStorage(host, cfKey, &value);
    CFRelease(cfKey);
    if (status != kAudioHardwareNoError || value == nullptr) {
        return {"", false};
    }
    std::pair<std::string, bool> result{"", false};
    // A stored value of another type, such as a number, counts as a failure, but still reaches the
    // release below because the copy belongs to this function.
    if (CFGetTypeID(value) == CFStringGetTypeID()) {
        auto s = static_cast<CFStringRef>(value);
        std::string text(static_cast<size_t>(CFStringGetMaximumSizeForEncoding(
                             CFStringGetLength(s), kCFStringEncodingUTF8)) + 1,
                         '\0');
        if (CFStringGetCString(s, text.data(), static_cast<CFIndex>(text.size()),
                               kCFStringEncodingUTF8)) {
            // The buffer was sized for the longest possible encoding, so the unused tail is cut
            // off.
            text.resize(std::strlen(text.c_str()));
            result = {text, true};
        }
    }
    CFRelease(value);
    return result;
}

bool Storage::WriteString(std::string key, std::string value)
{
    AudioServerPlugInHostRef host = context_ ? context_->Host.load() : nullptr;
    if (host == nullptr || host->WriteToStorage == nullptr) {
        return false;
    }
    CFStringRef cfKey = MakeString(key);
    CFStringRef cfValue = MakeString(value);
    // Text that cannot become a CFString fails here without the host being called.
    const OSStatus status =
        cfValue != nullptr ? host->WriteToStorage(host, cfKey, cfValue) : kAudio_ParamError;
    CFRelease(cfKey);
    if (cfValue != nullptr) {
        CFRelease(cfValue);
    }
    return status == kAudioHardwareNoError;
}

bool Storage::Delete(std::string key)
{
    AudioServerPlugInHostRef host = context_ ? context_->Host.load() : nullptr;
    if (host == nullptr || host->DeleteFromStorage == nullptr) {
        return false;
    }
    CFStringRef cfKey = MakeString(key);
    const OSStatus status = host->DeleteFromStorage(host, cfKey);
    CFRelease(cfKey);
    return status == kAudioHardwareNoError;
}

std::pair<std::vector<UInt8>, bool> Storage::ReadBytes(std::string key) const
{
    auto [text, ok] = ReadString(std::move(key));
    // Each byte takes two digits, so an odd length cannot be valid.
    if (!ok || text.size() % 2 != 0) {
        return {{}, false};
    }
    std::vector<UInt8> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        const char* hi = std::strchr(kHex, text[i]);
        const char* lo = std::strchr(kHex, text[i + 1]);
        // strchr also finds the terminating zero of kHex, which is not a digit, hence the test of
        // the character found.
        if (hi == nullptr || lo == nullptr || *hi == '\0' || *lo == '\0') {
            return {{}, false};
        }
        // For "1f" the positions are 1 and 15, giving 1 << 4 | 15 = 31.
        bytes.push_back(static_cast<UInt8>((hi - kHex) << 4 | (lo - kHex)));
    }
    return {bytes, true};
}

// Writes the high half first: 31 becomes "1f". An empty vector becomes an empty string, which
// ReadBytes accepts as zero bytes.
bool Storage::WriteBytes(std::string key, std::vector<UInt8> value)
{
    std::string text;
    for (UInt8 b : value) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0xF]);
    }
    return WriteString(std::move(key), std::move(text));
}

std::pair<bool, bool> Storage::ReadBoolean(std::string key) const
{
    auto [text, ok] = ReadString(std::move(key));
    // Only the exact words written by WriteBoolean are accepted; "1" or "True" fails.
    if (!ok || (text != "true" && text != "false")) {
        return {false, false};
    }
    return {text == "true", true};
}

bool Storage::WriteBoolean(std::string key, bool value)
{
    return WriteString(std::move(key), value ? "true" : "false");
}

std::pair<SInt64, bool> Storage::ReadInt(std::string key) const
{
    auto [text, ok] = ReadString(std::move(key));
    char* end = nullptr;
    const long long v = ok ? std::strtoll(text.c_str(), &end, 10) : 0;
    // The whole text must be a number: "12x" stops at the x and fails. Empty text is tested
    // separately, because there the end pointer already sits on the terminator.
    if (!ok || text.empty() || end == nullptr || *end != '\0') {
        return {0, false};
    }
    return {static_cast<SInt64>(v), true};
}

bool Storage::WriteInt(std::string key, SInt64 value)
{
    return WriteString(std::move(key), std::to_string(value));
}

std::pair<Float64, bool> Storage::ReadFloat(std::string key) const
{
    auto [text, ok] = ReadString(std::move(key));
    char* end = nullptr;
    const double v = ok ? std::strtod(text.c_str(), &end) : 0;
    // The same rule as in ReadInt: leftover characters or empty text fail.
    if (!ok || text.empty() || end == nullptr || *end != '\0') {
        return {0, false};
    }
    return {v, true};
}

bool Storage::WriteFloat(std::string key, Float64 value)
{
    char text[64];
    // 17 significant digits are enough for any finite double to read back unchanged: 0.1 is
    // written as 0.10000000000000001. The longest result is well under 64 characters.
    std::snprintf(text, sizeof text, "%.17g", value);
    return WriteString(std::move(key), text);
}

}  // namespace aspl
