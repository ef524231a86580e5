// CFUUID: 16 bytes. Constant UUIDs are interned by their bytes and never freed.
#include "Runtime.hpp"

#include <CoreFoundation/CFUUID.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>

struct __CFUUID final : cf::Object {
    __CFUUID(const std::array<UInt8, 16>& value, bool isConstant)
        : Object(cf::kUUIDTypeID, isConstant), bytes(value)
    {
    }

    bool Equals(const Object& other) const override
    {
        return bytes == static_cast<const __CFUUID&>(other).bytes;
    }

    // Each byte is mixed in by xor and then spread by the multiplication, so the order of the
    // bytes matters. The product is meant to wrap, which is well defined for an unsigned type.
    CFHashCode Hash() const override
    {
        CFHashCode h = 1469598103934665603UL;
        for (UInt8 b : bytes) {
            h = (h ^ b) * 1099511628211UL;
        }
        return h;
    }

    const std::array<UInt8, 16> bytes;
};

namespace {

using Bytes = std::array<UInt8, 16>;

Bytes FromStruct(const CFUUIDBytes& b)
{
    Bytes out;
    // A size of exactly 16 means the struct has no padding, so copying it whole keeps the bytes in
    // their order.
    static_assert(sizeof(CFUUIDBytes) == 16);
    std::memcpy(out.data(), &b, 16);
    return out;
}

// Each call makes a new object, even for bytes seen before. Such UUIDs must be compared with
// Equals and not by pointer.
CFUUIDRef Create(const Bytes& bytes)
{
    return cf::Register(new __CFUUID(bytes, false));
}

// Returns -1 for anything but a hexadecimal digit, so the caller can detect a bad character by its
// sign.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

extern "C" {

CFTypeID CFUUIDGetTypeID(void)
{
    return cf::kUUIDTypeID;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2,
                                         UInt8 byte3, UInt8 byte4, UInt8 byte5, UInt8 byte6,
                                         UInt8 byte7, UInt8 byte8, UInt8 byte9, UInt8 byte10,
                                         UInt8 byte11, UInt8 byte12, UInt8 byte13, UInt8 byte14,
                                         UInt8 byte15)
{
    const Bytes bytes{byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
                      byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15};
    // Never destroyed: a plug-in may ask for its type UUID from a static destructor.
    static auto* mutex = new std::mutex;
    static auto* table = new std::map<Bytes, __CFUUID*>;
    // The lock covers both the lookup and the insertion. Otherwise two threads could make two
    // objects for the same bytes, and callers could not rely on equal constants having the same
    // address.
    std::lock_guard lock(*mutex);
    auto it = table->find(bytes);
    if (it != table->end()) {
        return it->second;
    }
    // Marked constant and kept by the table, so asking again for these bytes returns the same
    // pointer.
    auto* uuid = new __CFUUID(bytes, true);
    cf::RegisterConstant(uuid);
    table->emplace(bytes, uuid);
    return uuid;
}

CFUUIDRef CFUUIDCreateWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2,
                                UInt8 byte3, UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7,
                                UInt8 byte8, UInt8 byte9, UInt8 byte10, UInt8 byte11,
                                UInt8 byte12, UInt8 byte13, UInt8 byte14, UInt8 byte15)
{
    return Create(Bytes{byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
                        byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15});
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes)
{
    return Create(FromStruct(bytes));
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid)
{
    const auto* u = cf::As<__CFUUID>(uuid, cf::kUUIDTypeID, "CFUUIDGetUUIDBytes");
    CFUUIDBytes out;
    std::memcpy(&out, u->bytes.data(), 16);
    return out;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid)
{
    const auto& b = cf::As<__CFUUID>(uuid, cf::kUUIDTypeID, "CFUUIDCreateString")->bytes;
    // Room for 32 digits, 4 hyphens and the final zero.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return CFStringCreateWithCString(alloc, text, kCFStringEncodingASCII);
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef uuidStr)
{
    if (uuidStr == nullptr) {
        return nullptr;
    }
    char text[64];
    // Text with a non-ASCII character, or too long for the buffer, is refused here. Shorter text
    // of the wrong length is caught by the size test below.
    if (!CFStringGetCString(uuidStr, text, sizeof text, kCFStringEncodingASCII)) {
        return nullptr;
    }
    const std::string s(text);
    // The exact length also bounds the loop: 36 characters less 4 hyphens make 32 digits, which
    // fill the 16 bytes and no more.
    if (s.size() != 36) {
        return nullptr;
    }
    Bytes bytes{};
    size_t out = 0;
    // The step is 1 over a hyphen and 2 over a pair of digits. Each group has an even number of
    // digits, so a pair cannot straddle a hyphen and i + 1 goes no further than 35.
    for (size_t i = 0; i < s.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') {
                return nullptr;
            }
            ++i;
            continue;
        }
        const int hi = HexValue(s[i]);
        const int lo = HexValue(s[i + 1]);
        if (hi < 0 || lo < 0) {
            return nullptr;
        }
        // The first digit is the high half: "4F" gives 4 << 4 | 15, which is 0x4F.
        bytes[out++] = static_cast<UInt8>(hi << 4 | lo);
        i += 2;
    }
    return Create(bytes);
}

CFUUIDRef CFUUIDCreate(CFAllocatorRef)
{
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    Bytes bytes;
    {
        // The generator is shared by all callers and changes its state on each draw, so the lock
        // is held while both draws are made. The rest works on local bytes and needs none.
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < 16; i += 8) {
            const uint64_t r = generator();
            std::memcpy(bytes.data() + i, &r, 8);
        }
    }
    // The high half of this byte is the version, 4 for a random UUID: 0xAB becomes 0x4B.
    bytes[6] = static_cast<UInt8>((bytes[6] & 0x0F) | 0x40);
    // The top two bits are the variant and must be 10: 0xFF becomes 0xBF. The other bits stay
    // random.
    bytes[8] = static_cast<UInt8>((bytes[8] & 0x3F) | 0x80);
    return Create(bytes);
}

}  // extern "C"
