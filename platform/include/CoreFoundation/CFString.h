// Stand-in for CFString: immutable Unicode strings, created from C strings, compared and read back.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>

#include <stdarg.h>

typedef UInt32 CFStringEncoding;

#if defined(__cplusplus)
#define KORVALEN_CF_ENUM(Type) enum : Type
#else
#define KORVALEN_CF_ENUM(Type) enum
#endif

KORVALEN_CF_ENUM(CFStringEncoding) {
    kCFStringEncodingMacRoman = 0,
    kCFStringEncodingWindowsLatin1 = 0x0500,
    kCFStringEncodingISOLatin1 = 0x0201,
    kCFStringEncodingNextStepLatin = 0x0B01,
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUnicode = 0x0100,
    kCFStringEncodingUTF8 = 0x08000100,
    kCFStringEncodingNonLossyASCII = 0x0BFF,
    kCFStringEncodingUTF16 = 0x0100
};
#if defined(__cplusplus)
inline constexpr CFStringEncoding kCFStringEncodingInvalidId = 0xffffffffU;
#else
#define kCFStringEncodingInvalidId ((CFStringEncoding)0xffffffffU)
#endif

// An integer type, as options are in C++ on a Mac: flags combine with | and a literal 0 is fine.
typedef CFOptionFlags CFStringCompareFlags;
KORVALEN_CF_ENUM(CFOptionFlags) {
    kCFCompareCaseInsensitive = 1,
    kCFCompareBackwards = 4,
    kCFCompareAnchored = 8,
    kCFCompareNonliteral = 16,
    kCFCompareLocalized = 32,
    kCFCompareNumerically = 64,
    kCFCompareDiacriticInsensitive = 128,
    kCFCompareWidthInsensitive = 256,
    kCFCompareForcedOrdering = 512
};

CF_EXTERN_C_BEGIN

CF_EXPORT CFTypeID CFStringGetTypeID(void);

// New string (+1) from a NUL-terminated C string; NULL when the bytes are not valid in the encoding
// (UTF-8, ASCII, ISO Latin 1 and Windows Latin 1 are understood; Mac Roman only in its ASCII half;
// CFStringCreateWithBytes also takes UTF-16 in native byte order, or with a byte-order mark when
// isExternalRepresentation is true).
CF_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                                CFStringEncoding encoding);
CF_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes,
                                              CFIndex numBytes, CFStringEncoding encoding,
                                              Boolean isExternalRepresentation);
CF_EXPORT CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars,
                                                   CFIndex numChars);
CF_EXPORT CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef theString);

// Length in UTF-16 code units, as on a Mac.
CF_EXPORT CFIndex CFStringGetLength(CFStringRef theString);
CF_EXPORT UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx);
CF_EXPORT void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer);
CF_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

// Copies the text with its NUL into buffer; false when it does not fit or cannot be converted.
CF_EXPORT Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                                     CFStringEncoding encoding);
// The inner C string when it is already in the encoding, else NULL (callers must cope with NULL).
CF_EXPORT const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding);

// Literal comparison by UTF-16 units. Of the flags only kCFCompareCaseInsensitive is honoured
// (folding ASCII and Latin-1 letters); the others are accepted and ignored.
CF_EXPORT CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                             CFStringCompareFlags compareOptions);

// A new string (+1) from a printf format: the C conversions (d i u o x X c s p e E f F g G a A
// and %%, with flags, width, precision, length modifiers and n$ positions) and %@, an object's
// description (CFCopyDescription), "(null)" for NULL. %s takes UTF-8 text; %S and %C UTF-16 ones.
// formatOptions is ignored (no locale-dependent formatting here). NULL for a malformed format.
CF_EXPORT CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                               CFStringRef format, ...);
CF_EXPORT CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                                           CFStringRef format, va_list arguments);

// Writes the object's description (a string's own text) and a line feed to standard error.
CF_EXPORT void CFShow(CFTypeRef obj);
CF_EXPORT void CFShowStr(CFStringRef str);

// Backs CFSTR: one immortal string per distinct text, shared by every call site in the process.
CF_EXPORT CFStringRef __CFStringMakeConstantString(const char* cStr);

CF_EXTERN_C_END

#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
