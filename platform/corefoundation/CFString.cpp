// CFString: immutable text kept as UTF-16 (what lengths and comparisons count) and as UTF-8
// (what C-string reads hand out).
#include "Runtime.hpp"

#include <CoreFoundation/CFString.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// The UTF-16 text is what identity rests on, and the UTF-8 is derived from it. The constructor
// does not check that the two agree, so whoever calls it must pass a matching pair, as Make does
// by encoding the one from the other.
struct __CFString final : cf::Object {
    // The ASCII test reads the member utf16 and not the parameter, which has been moved from by
    // then. It works because members are initialised in order of declaration, so ascii must stay
    // declared after utf16.
    __CFString(std::u16string text, std::string textUTF8, bool hasUTF8, bool isConstant)
        : Object(cf::kStringTypeID, isConstant)
        , utf16(std::move(text))
        , utf8(std::move(textUTF8))
        , validUTF8(hasUTF8)
        , ascii(std::all_of(utf16.begin(), utf16.end(), [](char16_t c) { return c < 0x80; }))
    {
    }

    // Code units are compared with no normalisation: U+00E9 and the pair "e", U+0301 look alike
    // but are not equal.
    bool Equals(const Object& other) const override
    {
        return utf16 == static_cast<const __CFString&>(other).utf16;
    }

    // Hashes the same units that Equals compares, so equal strings hash alike.
    CFHashCode Hash() const override
    {
        return std::hash<std::u16string>{}(utf16);
    }

    // Empty for text with an unpaired surrogate, because Make leaves utf8 empty then.
    std::string Describe() const override { return utf8; }

    const std::u16string utf16;
    const std::string utf8;
    // False when the text holds an unpaired surrogate: it then has no UTF-8 form.
    const bool validUTF8;
    // True for empty text too. When it is set, the UTF-8 bytes are also the ASCII bytes, which
    // lets the ASCII reads hand out utf8 directly.
    const bool ascii;
};

namespace {

using String = __CFString;

// Windows Latin 1 differs from ISO Latin 1 only in 0x80..0x9F; 0 marks an unassigned byte.
constexpr char16_t kWindowsLatin1High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// A code point above 0xFFFF becomes a surrogate pair. For U+1F600, subtracting 0x10000 leaves
// 0xF600; its upper bits, 0x3D, give 0xD83D and its low ten bits, 0x200, give 0xDE00.
void AppendCodePoint(std::u16string& out, char32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Strict: one malformed sequence refuses the whole input. On failure out still holds what was
// decoded before it, so a caller that goes on to another encoding must clear it first.
bool DecodeUTF8(std::string_view in, std::u16string& out)
{
    size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        size_t extra = 0;
        char32_t cp = 0;
        // The smallest code point that needs a sequence of this length. It exposes overlong forms:
        // C0 80 decodes to 0, which is below 0x80.
        char32_t minimum = 0;
        if (b0 < 0x80) {
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            extra = 1;
            cp = b0 & 0x1F;
            minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2;
            cp = b0 & 0x0F;
            minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3;
            cp = b0 & 0x07;
            minimum = 0x10000;
        } else {
            // A continuation byte where a sequence should start, or a byte from 0xF8 up.
            return false;
        }
        // The last byte of the sequence is at i + extra, which has to be inside the input. A
        // two-byte lead at index 4 of 5 bytes gives 5 >= 5 and is refused.
        if (extra != 0 && i + extra >= in.size()) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(in[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and ends
            // as 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        // Surrogate values are refused because UTF-8 may not encode them, as is anything past the
        // end of Unicode, such as F4 90 80 80, which comes to 0x110000.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        AppendCodePoint(out, cp);
        i += extra + 1;
    }
    return true;
}

// False when the text holds an unpaired surrogate, which UTF-8 cannot carry.
bool EncodeUTF8(const std::u16string& in, std::string& out)
{
    // On failure out keeps the bytes written so far, and Make discards them.
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
                return false;
            }
            // Joins the halves again: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which is
            // 0x1F600. The extra step of i then passes over the low half, which would otherwise be
            // taken for an unpaired one.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // The lead byte carries the top bits and the length mark, the next one the low six
            // bits: U+00E9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

bool IsUTF16(CFStringEncoding encoding)
{
    return encoding == kCFStringEncodingUnicode;
}

// Single-byte encodings and UTF-8 from bytes; UTF-16 is handled by the caller.
bool Decode(std::string_view in, CFStringEncoding encoding, std::u16string& out)
{
    switch (encoding) {
    case kCFStringEncodingUTF8:
        return DecodeUTF8(in, out);
    // Bytes below 0x80 are accepted for these three; a single higher byte refuses the whole input.
    case kCFStringEncodingASCII:
    case kCFStringEncodingMacRoman:
    case kCFStringEncodingNonLossyASCII:
        for (char c : in) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                return false;
            }
            out.push_back(static_cast<char16_t>(c));
        }
        return true;
    // Each byte is the code point of the same value, so this case cannot fail, which is why it
    // serves as the fallback for text that is not UTF-8. Without the cast to unsigned char, a
    // signed 0xE9 would turn into 0xFFE9.
    case kCFStringEncodingISOLatin1:
        for (char c : in) {
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        }
        return true;
    case kCFStringEncodingWindowsLatin1:
        for (char c : in) {
            const auto b = static_cast<unsigned char>(c);
            // This range goes through the table: 0x80 gives U+20AC, while 0x81 is unassigned and
            // refuses the input.
            if (b >= 0x80 && b < 0xA0) {
                if (kWindowsLatin1High[b - 0x80] == 0) {
                    return false;
                }
                out.push_back(kWindowsLatin1High[b - 0x80]);
            } else {
                out.push_back(static_cast<char16_t>(b));
            }
        }
        return true;
    default:
        return false;
    }
}

// Some branches append and others assign, so out should be empty on entry. After a false result
// its contents are not to be used.
bool Encode(const String& s, CFStringEncoding encoding, std::string& out)
{
    switch (encoding) {
    case kCFStringEncodingUTF8:
        out = s.utf8;
        return s.validUTF8;
    case kCFStringEncodingASCII:
    case kCFStringEncodingMacRoman:
    case kCFStringEncodingNonLossyASCII:
        if (!s.ascii) {
            return false;
        }
        out = s.utf8;
        return true;
    case kCFStringEncodingISOLatin1:
        for (char16_t c : s.utf16) {
            if (c > 0xFF) {
                return false;
            }
            out.push_back(static_cast<char>(c));
        }
        return true;
    case kCFStringEncodingWindowsLatin1:
        for (char16_t c : s.utf16) {
            if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
                out.push_back(static_cast<char>(c));
                continue;
            }
            // The table is searched backwards: U+2122 is found at index 25 and becomes the byte
            // 0x99. Units 0x80 to 0x9F are not in it and are refused.
            const auto* hit = std::find(std::begin(kWindowsLatin1High), std::end(kWindowsLatin1High), c);
            if (c == 0 || hit == std::end(kWindowsLatin1High)) {
                return false;
            }
            out.push_back(static_cast<char>(0x80 + (hit - std::begin(kWindowsLatin1High))));
        }
        return true;
    default:
        return false;
    }
}

CFStringRef Make(std::u16string text)
{
    std::string utf8;
    // Lone surrogates: the text is kept; only reads as UTF-8 fail.
    const bool valid = EncodeUTF8(text, utf8);
    // A partial encoding is thrown away, so utf8 is either complete or empty. validUTF8 is what
    // tells that empty result from truly empty text.
    if (!valid) {
        utf8.clear();
    }
    return cf::Register(new String(std::move(text), std::move(utf8), valid, false));
}

const String* Get(CFStringRef s, const char* function)
{
    return cf::As<String>(s, cf::kStringTypeID, function);
}

// Lowers A to Z and the Latin-1 capitals by adding 0x20, so 0xC0 becomes 0xE0. 0xD7 is the
// multiplication sign and has no lower case. Other units come back unchanged.
char16_t Fold(char16_t c)
{
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
        return static_cast<char16_t>(c + 0x20);
    }
    return c;
}

}  // namespace

namespace cf {

CFStringRef MakeString(const std::string& utf8)
{
    std::u16string text;
    // Bytes that are not valid UTF-8 are read again as ISO Latin 1, so a lone E9 becomes U+00E9
    // and the call still yields a string. The clear is needed because the failed attempt may have
    // left text behind.
    if (!DecodeUTF8(utf8, text)) {
        text.clear();
        Decode(utf8, kCFStringEncodingISOLatin1, text);
    }
    return Make(std::move(text));
}

// Returns a copy that does not depend on the string's lifetime. It is empty when the text has no
// UTF-8 form, so a caller cannot tell that case from empty text.
std::string Text(CFStringRef string)
{
    return Get(string, "CFString")->utf8;
}

}  // namespace cf

extern "C" {

CFTypeID CFStringGetTypeID(void)
{
    return cf::kStringTypeID;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding)
{
    if (cStr == nullptr) {
        return nullptr;
    }
    std::u16string text;
    // UTF-16 is refused because a C string ends at its first zero byte, and UTF-16 text has such
    // bytes in ordinary Latin letters.
    if (IsUTF16(encoding) || !Decode(cStr, encoding, text)) {
        return nullptr;
    }
    return Make(std::move(text));
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation)
{
    // A null pointer is accepted with a length of zero and gives an empty string.
    if (numBytes < 0 || (bytes == nullptr && numBytes != 0)) {
        return nullptr;
    }
    const auto size = static_cast<size_t>(numBytes);
    std::u16string text;
    if (IsUTF16(encoding)) {
        if (size % 2 != 0) {
            return nullptr;
        }
        bool swap = false;
        size_t start = 0;
        // A byte order mark is looked for, and dropped, only in an external representation.
        // Otherwise it stays in the text as U+FEFF and the bytes are taken in host order.
        if (isExternalRepresentation && size >= 2) {
            // Put together with the first byte high whatever the host is, so FE FF reads as 0xFEFF
            // and means big-endian data, to be swapped on a little-endian host.
            const unsigned bom = static_cast<unsigned>(bytes[0] << 8 | bytes[1]);
            const bool littleHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
            if (bom == 0xFEFF) {
                swap = littleHost;
                start = 2;
            } else if (bom == 0xFFFE) {
                swap = !littleHost;
                start = 2;
            }
        }
        for (size_t i = start; i < size; i += 2) {
            char16_t c = 0;
            // The input may sit at an odd address, hence the copy. With an even size and a start
            // of 0 or 2, the last step cannot run past the end.
            std::memcpy(&c, bytes + i, 2);
            if (swap) {
                c = static_cast<char16_t>((c >> 8) | (c << 8));
            }
            text.push_back(c);
        }
    } else {
        // The view carries its length, so zero bytes inside the input become part of the text.
        std::string_view in(reinterpret_cast<const char*>(bytes), size);
        if (encoding == kCFStringEncodingUTF8 && isExternalRepresentation && in.size() >= 3 &&
            in.substr(0, 3) == "\xEF\xBB\xBF") {
            in.remove_prefix(3);
        }
        if (!Decode(in, encoding, text)) {
            return nullptr;
        }
    }
    return Make(std::move(text));
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars)
{
    if (numChars < 0 || (chars == nullptr && numChars != 0)) {
        return nullptr;
    }
    // Unpaired surrogates are let in here; Make keeps them and marks the string as having no UTF-8
    // form.
    return Make(std::u16string(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(numChars)));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString)
{
    const String* s = Get(theString, "CFStringCreateCopy");
    // Makes a separate object with both forms copied, so nothing is encoded again. The copy is not
    // constant even when its source is.
    return cf::Register(new String(s->utf16, s->utf8, s->validUTF8, false));
}

CFIndex CFStringGetLength(CFStringRef theString)
{
    return static_cast<CFIndex>(Get(theString, "CFStringGetLength")->utf16.size());
}

UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx)
{
    const String* s = Get(theString, "CFStringGetCharacterAtIndex");
    // The sign is tested first, since a negative index cast to size_t would become a huge one. The
    // read below depends on cf::Fatal not returning.
    if (idx < 0 || static_cast<size_t>(idx) >= s->utf16.size()) {
        cf::Fatal("CFStringGetCharacterAtIndex", "index out of range", theString);
    }
    return s->utf16[static_cast<size_t>(idx)];
}

void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer)
{
    const String* s = Get(theString, "CFStringGetCharacters");
    // An empty range at the very end is allowed: location 3 and length 0 in a text of three units.
    if (range.location < 0 || range.length < 0 ||
        static_cast<size_t>(range.location + range.length) > s->utf16.size()) {
        cf::Fatal("CFStringGetCharacters", "range out of bounds", theString);
    }
    // No terminator is written, and the buffer must have room for range.length units.
    std::memcpy(buffer, s->utf16.data() + range.location,
                static_cast<size_t>(range.length) * sizeof(UniChar));
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    switch (encoding) {
    case kCFStringEncodingUTF8:
        // Three bytes per UTF-16 unit is the worst case: a surrogate pair needs four bytes but
        // counts as two units. The terminating zero is not included.
        return length * 3;
    case kCFStringEncodingUnicode:
        return length * 2;
    default:
        return length;
    }
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding)
{
    const String* s = Get(theString, "CFStringGetCString");
    std::string out;
    if (buffer == nullptr || bufferSize <= 0 || IsUTF16(encoding) || !Encode(*s, encoding, out)) {
        return false;
    }
    // One more byte is needed for the zero, so "abc" needs a buffer of 4. Text that does not fit
    // is refused and not cut, and the buffer is left as it was.
    if (out.size() + 1 > static_cast<size_t>(bufferSize)) {
        return false;
    }
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return true;
}

// The pointer leads into the string object itself and is good only while that object lives. Null
// means there is no ready form in this encoding, and CFStringGetCString may still be able to
// convert.
const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding)
{
    const String* s = Get(theString, "CFStringGetCStringPtr");
    if (encoding == kCFStringEncodingUTF8 && s->validUTF8) {
        return s->utf8.c_str();
    }
    if ((encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingMacRoman) && s->ascii) {
        return s->utf8.c_str();
    }
    return nullptr;
}

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                   CFStringCompareFlags compareOptions)
{
    const String* a = Get(theString1, "CFStringCompare");
    const String* b = Get(theString2, "CFStringCompare");
    const bool fold = (compareOptions & kCFCompareCaseInsensitive) != 0;
    const size_t n = std::min(a->utf16.size(), b->utf16.size());
    // Order follows code unit values and not any language's rules. "Z" (0x5A) comes before "a"
    // (0x61), but with case folding it becomes "z" (0x7A) and comes after.
    for (size_t i = 0; i < n; ++i) {
        char16_t x = a->utf16[i];
        char16_t y = b->utf16[i];
        if (fold) {
            x = Fold(x);
            y = Fold(y);
        }
        if (x != y) {
            return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
        }
    }
    // The common part matched, so the shorter text sorts first: "ab" before "abc".
    if (a->utf16.size() == b->utf16.size()) {
        return kCFCompareEqualTo;
    }
    return a->utf16.size() < b->utf16.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

CFStringRef __CFStringMakeConstantString(const char* cStr)
{
    // Never destroyed: constants outlive every static destructor that might still use them.
    static auto* mutex = new std::mutex;
    static auto* table = new std::unordered_map<std::string, String*>;
    // Held from lookup to insertion, so two threads asking for the same bytes cannot each create a
    // string.
    std::lock_guard lock(*mutex);
    // The key is the text of the literal and not its address, so equal literals from different
    // places share one object and can be compared by pointer.
    auto it = table->find(cStr);
    if (it != table->end()) {
        return it->second;
    }
    std::u16string text;
    // The same fallback to ISO Latin 1 as in cf::MakeString. Make is not used because it would
    // produce an ordinary object, not a constant.
    if (!DecodeUTF8(cStr, text)) {
        text.clear();
        Decode(cStr, kCFStringEncodingISOLatin1, text);
    }
    std::string utf8;
    const bool valid = EncodeUTF8(text, utf8);
    auto* s = new String(std::move(text), std::move(utf8), valid, true);
    cf::RegisterConstant(s);
    table->emplace(cStr, s);
    return s;
}

}  // extern "C"
