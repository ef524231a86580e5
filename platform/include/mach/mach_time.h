// Stand-in for the Mach host clock: ticks of a monotonic clock and the tick-to-nanosecond ratio
// (nanoseconds = ticks * numer / denom). The timebase is 1/1 (one tick per nanosecond) as on an
// Intel Mac. The clock lives in one shared library per process, so a plug-in loaded with dlopen
// and its host read the same clock (and the same substitution, see mach_time_testing.h).
#pragma once

#include <mach/kern_return.h>
#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

struct mach_timebase_info {
    uint32_t numer;
    uint32_t denom;
};
typedef struct mach_timebase_info* mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

__attribute__((visibility("default"))) uint64_t mach_absolute_time(void);
// The function shares its name with the struct, as on a Mac; g++ calls that shadowing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
__attribute__((visibility("default"))) kern_return_t mach_timebase_info(mach_timebase_info_t info);
#pragma GCC diagnostic pop
// Same clock as mach_absolute_time here (a Mac may answer a little coarser).
__attribute__((visibility("default"))) uint64_t mach_approximate_time(void);
// Same clock as mach_absolute_time here: the machine never sleeps under test.
__attribute__((visibility("default"))) uint64_t mach_continuous_time(void);
// Sleeps until the host clock reaches deadline (ticks).
__attribute__((visibility("default"))) kern_return_t mach_wait_until(uint64_t deadline);

#if defined(__cplusplus)
}
#endif
