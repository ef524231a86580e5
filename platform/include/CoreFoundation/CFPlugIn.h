// CFPlugIn: the factory function shape a plug-in bundle exports.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CFUUID.h>

typedef void* (*CFPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeUUID);
