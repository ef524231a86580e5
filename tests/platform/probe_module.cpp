// A tiny plug-in-like module for the tests: loaded with dlopen, it reads the host clock while
// it is loaded and hands out CoreFoundation objects, so a test can check that the module and
// the program share one clock and one CoreFoundation runtime.
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_time.h>

namespace {
const uint64_t gLoadTime = mach_absolute_time();
}

extern "C" __attribute__((visibility("default"))) uint64_t ProbeLoadTime()
{
    return gLoadTime;
}

extern "C" __attribute__((visibility("default"))) uint64_t ProbeNow()
{
    return mach_absolute_time();
}

extern "C" __attribute__((visibility("default"))) CFStringRef ProbeCreateString(const char* text)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

extern "C" __attribute__((visibility("default"))) CFStringRef ProbeConstant()
{
    return CFSTR("on");
}
