// A module loaded with dlopen (as the audio server loads a driver) shares the program's host
// clock and CoreFoundation runtime.
#include <CoreFoundation/CFTesting.h>
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_time_testing.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

template <class F>
F Symbol(void* image, const char* name)
{
    void* p = dlsym(image, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
}

TEST(CrossImageTest, ModuleSeesTheSubstitutedClockAndSharesObjects)
{
    // Substituted before the load, as a test of the driver's load-time anchor must.
    mach_time_testing_set_manual(123456789);
    void* image = dlopen(KORVALEN_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(image, nullptr) << dlerror();

    EXPECT_EQ(Symbol<uint64_t (*)()>(image, "ProbeLoadTime")(), 123456789U);
    mach_time_testing_advance(1000);
    EXPECT_EQ(Symbol<uint64_t (*)()>(image, "ProbeNow")(), 123457789U);
    mach_time_testing_reset();

    const CFIndex base = CFTestingLiveObjectCount();
    CFStringRef made = Symbol<CFStringRef (*)(const char*)>(image, "ProbeCreateString")("kwrd");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(CFTestingLiveObjectCount(), base + 1) << "the module's object is counted here";
    EXPECT_TRUE(CFEqual(made, CFSTR("kwrd")));
    CFRelease(made);
    EXPECT_EQ(CFTestingLiveObjectCount(), base);

    EXPECT_EQ(Symbol<CFStringRef (*)()>(image, "ProbeConstant")(), CFSTR("on"));
    dlclose(image);
}

}  // namespace
