// Test hooks of the host clock stand-in (no Mac counterpart). The state sits in the shared
// library MachTime, so a substitution made by a test is seen by a plug-in it loads with dlopen
// (the plug-in must link MachTime too, not a copy of it).
//
// Substitute before the code under test reads the clock: a plug-in that records the clock while
// it is loaded reads it inside dlopen.
#pragma once

#include <mach/mach_time.h>
#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

typedef uint64_t (*mach_time_testing_clock_t)(void);

// Replaces the clock that mach_absolute_time reads (NULL returns to the real clock).
__attribute__((visibility("default"))) void mach_time_testing_set_clock(mach_time_testing_clock_t clock);

// A manual clock: mach_absolute_time answers `ticks` until it is set or advanced again.
__attribute__((visibility("default"))) void mach_time_testing_set_manual(uint64_t ticks);
__attribute__((visibility("default"))) void mach_time_testing_advance(uint64_t ticks);

// Replaces the timebase (numer and denom must not be 0). The real clock then counts ticks of
// that size, so it stays consistent with the timebase it reports.
__attribute__((visibility("default"))) void mach_time_testing_set_timebase(uint32_t numer, uint32_t denom);

// Back to the real monotonic clock and the 1/1 timebase.
__attribute__((visibility("default"))) void mach_time_testing_reset(void);

#if defined(__cplusplus)
}
#endif
