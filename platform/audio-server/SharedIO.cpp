#include "SharedIO.hpp"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#include <sanitizer/rtsan_interface.h>
#define KORVALEN_RTSAN 1
#endif
#endif

namespace korvalen::audio {

void FutexWake(std::atomic<uint32_t>& word)
{
    // The one system call of the IO cycle, made on purpose: FUTEX_WAKE never sleeps, it only
    // makes a waiting client thread runnable (what a semaphore post does). RealtimeSanitizer flags
    // every syscall(), so it is told that this one is known; everything else in the cycle stays
    // checked.
#ifdef KORVALEN_RTSAN
    __rtsan::ScopedDisabler knownNonBlocking;
#endif
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int timeoutMs)
{
    timespec ts{timeoutMs / 1000, long(timeoutMs % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

}  // namespace korvalen::audio
