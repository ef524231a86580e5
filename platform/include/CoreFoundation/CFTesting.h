// Test hooks of the CoreFoundation stand-in (no Mac counterpart): how many objects are alive, so
// a test can see a leak. Releasing a dead object always stops the process with a message that
// names it as a double release, so a death test sees that too.
#pragma once

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

// Objects created and not yet freed, in the whole process; constants are not counted.
CF_EXPORT CFIndex CFTestingLiveObjectCount(void);
// Whether cf is an object that is alive now (a constant counts as alive).
CF_EXPORT Boolean CFTestingIsLive(CFTypeRef cf);

CF_EXTERN_C_END
