// Dictionaries appear only as opaque arguments (a device description that this system never
// passes), so only the reference types exist here.
#pragma once

#include <CoreFoundation/CFBase.h>

typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;
