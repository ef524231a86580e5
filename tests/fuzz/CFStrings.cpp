// The CoreFoundation stand-in's strings: creation from random bytes in every encoding the
// platform names (and some it does not), conversion back, comparison, copying and hashing.
// Beyond "no crash", a string that was made must read back as what it was made from.
#include "FuzzInput.hpp"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// PickEncoding takes an input byte modulo the table's size, so adding, removing or reordering
// entries changes which encoding a saved input picks: byte 10 means entry 0 now, but would mean
// entry 10 in a table of eleven.
constexpr CFStringEncoding kEncodings[] = {
    kCFStringEncodingUTF8,         kCFStringEncodingASCII,       kCFStringEncodingISOLatin1,
    kCFStringEncodingWindowsLatin1, kCFStringEncodingMacRoman,   kCFStringEncodingUnicode,
    kCFStringEncodingNextStepLatin, kCFStringEncodingNonLossyASCII, kCFStringEncodingInvalidId,
    0x12345678U,
};

CFStringEncoding PickEncoding(korvalen::fuzz::FuzzInput& in)
{
    return kEncodings[in.Byte() % std::size(kEncodings)];
}

// Aborts by itself rather than through assert, so the checks also hold in builds that define
// NDEBUG.
void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "cf_strings: %s\n", what);
        std::abort();
    }
}

// Encodings whose bytes come back unchanged from a string made of them.
bool RoundTrips(CFStringEncoding encoding)
{
    return encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingASCII ||
           encoding == kCFStringEncodingISOLatin1 || encoding == kCFStringEncodingWindowsLatin1 ||
           encoding == kCFStringEncodingMacRoman;
}

// Holds the checks that are true of a string however it was made. It borrows `s` and draws from
// `in`, so what it consumes decides what is left for the second string.
void Exercise(CFStringRef s, korvalen::fuzz::FuzzInput& in)
{
    const CFIndex length = CFStringGetLength(s);
    Check(length >= 0, "negative length");
    std::vector<UniChar> units(size_t(length) + 1, 0);
    CFStringGetCharacters(s, CFRange{0, length}, units.data());
    for (CFIndex i = 0; i < length; ++i) {
        Check(CFStringGetCharacterAtIndex(s, i) == units[size_t(i)], "character at index differs from range");
    }
    // A sub-range, as callers take one.
    if (length > 0) {
        // The modulos keep the range inside the string: with length 5 and draws 7 and 9, from is 2
        // and count is 9 % 4 = 1. A count of 0 is possible, and so is one reaching exactly the
        // end.
        const CFIndex from = CFIndex(in.Scalar<uint16_t>()) % length;
        const CFIndex count = CFIndex(in.Scalar<uint16_t>()) % (length - from + 1);
        std::vector<UniChar> part(size_t(count) + 1, 0);
        CFStringGetCharacters(s, CFRange{from, count}, part.data());
        Check(std::memcmp(part.data(), units.data() + from, size_t(count) * sizeof(UniChar)) == 0,
              "sub-range differs");
    }

    // Conversion into buffers of every size up to what the encoding may need, and a random one.
    const CFStringEncoding target = PickEncoding(in);
    const CFIndex maximum = CFStringGetMaximumSizeForEncoding(length, target);
    // One byte value in four gives a size from 0 to 65535, often too small or far too large; the
    // others give the stated maximum plus room for the NUL. A negative maximum counts as 0,
    // leaving a size of 1.
    const size_t wanted = in.Byte() % 4 == 0 ? in.Scalar<uint16_t>() : size_t(std::max<CFIndex>(maximum, 0) + 1);
    // The filler is not zero, so a NUL found below was written by the conversion. The extra byte
    // keeps the buffer non-empty when `wanted` is 0.
    std::vector<char> buffer(wanted + 1, '\x7f');
    // A refusal is accepted here, since the buffer may be too small or the target unable to hold
    // the characters.
    if (CFStringGetCString(s, buffer.data(), CFIndex(wanted), target)) {
        Check(std::memchr(buffer.data(), '\0', wanted) != nullptr, "converted text without its NUL");
    }
    if (const char* inner = CFStringGetCStringPtr(s, target)) {
        (void)std::strlen(inner);
    }

    CFStringRef copy = CFStringCreateCopy(kCFAllocatorDefault, s);
    Check(copy != nullptr, "no copy");
    Check(CFEqual(s, copy), "copy not equal");
    Check(CFHash(s) == CFHash(copy), "copy hashes differently");
    Check(CFStringCompare(s, copy, 0) == kCFCompareEqualTo, "copy compares unequal");
    Check(CFStringCompare(s, copy, kCFCompareCaseInsensitive) == kCFCompareEqualTo,
          "copy compares unequal ignoring case");
    CFRelease(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    korvalen::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    const CFStringEncoding encoding = PickEncoding(in);
    const bool external = in.Bool();
    const std::string bytes = in.Piece(65536);

    CFStringRef s = nullptr;
    switch (mode % 3) {
    case 0:
        s = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                    CFIndex(bytes.size()), encoding, external);
        break;
    case 1:
        // Stops at the first NUL, so only the bytes before it reach the string.
        s = CFStringCreateWithCString(kCFAllocatorDefault, bytes.c_str(), encoding);
        break;
    default: {
        // An odd last byte is dropped: 5 bytes make 2 units.
        std::vector<UniChar> units(bytes.size() / 2);
        if (!units.empty()) {
            std::memcpy(units.data(), bytes.data(), units.size() * sizeof(UniChar));
        }
        s = CFStringCreateWithCharacters(kCFAllocatorDefault, units.data(), CFIndex(units.size()));
        Check(s != nullptr, "UTF-16 units refused");
        Check(CFStringGetLength(s) == CFIndex(units.size()), "length is not the count of units");
        break;
    }
    }
    // Only the two byte modes get here with null, for bytes or an encoding that were refused; the
    // unit mode has already checked its string.
    if (s == nullptr) {
        return 0;
    }

    // Bytes taken as they are come back as they were.
    const bool plain = mode % 3 == 0 ? !external : mode % 3 == 1;
    // What the string was really made from: in the C string mode "ab\0cd" counts as "ab".
    const std::string original = mode % 3 == 1 ? std::string(bytes.c_str()) : bytes;
    // Text with a NUL inside is left out because the comparison below reads `back` only up to its
    // first NUL.
    if (plain && RoundTrips(encoding) && original.find('\0') == std::string::npos) {
        const CFIndex maximum = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), encoding);
        std::vector<char> back(size_t(std::max<CFIndex>(maximum, 0)) + 1);
        Check(CFStringGetCString(s, back.data(), CFIndex(back.size()), encoding), "made string does not convert back");
        Check(original == back.data(), "made string converts back to other bytes");
    }

    Exercise(s, in);

    // Against a second string from the rest of the input, both ways round.
    const std::string other = in.Rest();
    // Bytes that are not valid UTF-8 may give no second string, and the pair is then skipped.
    if (CFStringRef t = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(other.data()),
                                                CFIndex(other.size()), kCFStringEncodingUTF8, false)) {
        for (const CFStringCompareFlags flags : {CFStringCompareFlags(0), CFStringCompareFlags(kCFCompareCaseInsensitive)}) {
            const CFComparisonResult a = CFStringCompare(s, t, flags);
            const CFComparisonResult b = CFStringCompare(t, s, flags);
            // Relies on the results being -1, 0 and 1: if `s` sorts before `t`, a is -1 and b must
            // be 1.
            Check(a == -b, "comparison is not antisymmetric");
        }
        // Checked one way only, as unequal strings may share a hash.
        if (CFEqual(s, t)) {
            Check(CFHash(s) == CFHash(t), "equal strings hash differently");
        }
        CFRelease(t);
    }
    CFRelease(s);
    return 0;
}
