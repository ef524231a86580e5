// Stand-in for the CoreFoundation base: the Mac scalar types, the opaque reference types and the
// reference-counting calls. One CoreFoundation runtime serves the whole process (a shared library),
// so an object made inside a plug-in can be released by its host and still be counted once.
#pragma once

#include <TargetConditionals.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Blocks come with their runtime's copy and release, as on a Mac.
#if defined(__BLOCKS__)
#include <Block.h>
#endif

#if defined(__cplusplus)
#define CF_EXTERN_C_BEGIN extern "C" {
#define CF_EXTERN_C_END }
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#endif

#define CF_EXPORT extern __attribute__((visibility("default")))
#define CF_INLINE static __inline__ __attribute__((always_inline))

// Annotations of the Mac headers that drivers' own declarations use too; the checks they ask of
// Apple's compiler (ownership, nullability, bridging) are not made here.
#define CF_RETURNS_RETAINED
#define CF_RETURNS_NOT_RETAINED
#define CF_RELEASES_ARGUMENT
#define CF_CONSUMED
#define CF_NOESCAPE
#define CF_IMPLICIT_BRIDGING_ENABLED
#define CF_IMPLICIT_BRIDGING_DISABLED
#define CF_ASSUME_NONNULL_BEGIN
#define CF_ASSUME_NONNULL_END
#define CF_FORMAT_FUNCTION(FormatIndex, ArgumentIndex)
#define CF_FORMAT_ARGUMENT(ArgumentIndex)
// typedef CF_ENUM(Type, Name) { ... }; names the integer type and declares the constants (of that
// type in C++), as the Mac headers do for compilers without typed enumerations.
#if defined(__cplusplus)
#define CF_ENUM(Type, Name) Type Name; enum : Type
#define CF_OPTIONS(Type, Name) Type Name; enum : Type
#else
#define CF_ENUM(Type, Name) Type Name; enum
#define CF_OPTIONS(Type, Name) Type Name; enum
#endif

// A named constant of a given type. C++ code gets a typed constant (so that overloads and
// deduction see the Mac type); C gets an enumerator, which C accepts wherever a constant
// expression is needed (case labels, static initialisers). Values beyond the range of int are
// spelled out as macros for C where they occur.
#if defined(__cplusplus)
#define KORVALEN_CONSTANT(Type, Name, Value) inline constexpr Type Name = Value
#else
#define KORVALEN_CONSTANT(Type, Name, Value) enum { Name = (Value) }
#endif

// Mac scalar types. UInt64 and SInt64 are the platform's own 64-bit integers here: on a Mac
// uint64_t and UInt64 are one type, so code that mixes them must keep compiling on Linux too.
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef unsigned char Boolean;
typedef SInt32 OSStatus;
typedef SInt16 OSErr;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;
typedef UInt16 UniChar;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef signed long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;

typedef const void* CFTypeRef;
typedef CFTypeRef CFPropertyListRef;
typedef const struct __CFString* CFStringRef;
typedef struct __CFString* CFMutableStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;

typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;

#if defined(__cplusplus)
typedef enum : CFIndex {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1
} CFComparisonResult;
#else
// C has no enumerations of a chosen type before C23: the type is the integer, as Mac headers
// declare it for such compilers.
typedef CFIndex CFComparisonResult;
enum { kCFCompareLessThan = -1, kCFCompareEqualTo = 0, kCFCompareGreaterThan = 1 };
#endif

CF_EXTERN_C_BEGIN

// The default allocator is NULL, as on a Mac; both names are accepted everywhere.
CF_EXPORT const CFAllocatorRef kCFAllocatorDefault;
CF_EXPORT const CFAllocatorRef kCFAllocatorSystemDefault;

// Retain and release keep a real atomic count; the object is freed when it drops to zero.
// NULL, a released object or a pointer that is not an object stops the process with a message,
// as the real calls crash on them. Constant objects (CFSTR strings, constant UUIDs) are immortal.
CF_EXPORT CFTypeRef CFRetain(CFTypeRef cf);
CF_EXPORT void CFRelease(CFTypeRef cf);
CF_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf);
CF_EXPORT Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CF_EXPORT CFHashCode CFHash(CFTypeRef cf);
CF_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf);
// A new string (+1) that describes the object: a string's own text, a number's value, a URL's
// string, "true" or "false"; for other types their kind and address.
CF_EXPORT CFStringRef CFCopyDescription(CFTypeRef cf);
CF_EXPORT CFStringRef CFCopyTypeIDDescription(CFTypeID type_id);

CF_EXTERN_C_END
