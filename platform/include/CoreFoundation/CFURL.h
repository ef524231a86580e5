// URLs: only the device icon property uses them. A URL is kept as its string.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

typedef const struct __CFURL* CFURLRef;

CF_EXTERN_C_BEGIN

CF_EXPORT CFTypeID CFURLGetTypeID(void);
// baseURL must be NULL here (relative URLs are not modelled).
CF_EXPORT CFURLRef CFURLCreateWithString(CFAllocatorRef allocator, CFStringRef URLString,
                                         CFURLRef baseURL);
// Not a new reference: valid as long as the URL.
CF_EXPORT CFStringRef CFURLGetString(CFURLRef anURL);

CF_EXTERN_C_END
