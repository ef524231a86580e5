// The host clock: CLOCK_MONOTONIC counted in ticks of the current timebase, or a substitute a
// test installed. All state is constant-initialised, so the clock answers correctly even from
// another image's static initialisers (a plug-in records its anchor while it is loaded).
#include <mach/mach_time.h>
#include <mach/mach_time_testing.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr uint64_t Pack(uint32_t numer, uint32_t denom)
{
    return (uint64_t{numer} << 32) | denom;
}

std::atomic<mach_time_testing_clock_t> gClock{nullptr};
std::atomic<bool> gManual{false};
std::atomic<uint64_t> gManualTicks{0};
// numer in the high half, denom in the low half, so both change in one store.
std::atomic<uint64_t> gTimebase{Pack(1, 1)};

uint64_t MonotonicNanos()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t RealTicks()
{
    const uint64_t tb = gTimebase.load(std::memory_order_relaxed);
    const auto numer = static_cast<uint32_t>(tb >> 32);
    const auto denom = static_cast<uint32_t>(tb);
    const Wide ns = MonotonicNanos();
    return static_cast<uint64_t>(ns * denom / numer);
}

}  // namespace

extern "C" {

uint64_t mach_absolute_time(void)
{
    if (gManual.load(std::memory_order_acquire)) {
        return gManualTicks.load(std::memory_order_acquire);
    }
    if (mach_time_testing_clock_t clock = gClock.load(std::memory_order_acquire)) {
        return clock();
    }
    return RealTicks();
}

kern_return_t mach_timebase_info(mach_timebase_info_t info)
{
    if (info == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    const uint64_t tb = gTimebase.load(std::memory_order_relaxed);
    info->numer = static_cast<uint32_t>(tb >> 32);
    info->denom = static_cast<uint32_t>(tb);
    return KERN_SUCCESS;
}

uint64_t mach_approximate_time(void)
{
    return mach_absolute_time();
}

uint64_t mach_continuous_time(void)
{
    return mach_absolute_time();
}

kern_return_t mach_wait_until(uint64_t deadline)
{
    for (;;) {
        const uint64_t now = mach_absolute_time();
        if (now >= deadline) {
            return KERN_SUCCESS;
        }
        const uint64_t tb = gTimebase.load(std::memory_order_relaxed);
        const Wide ticks = deadline - now;
        uint64_t ns = static_cast<uint64_t>(ticks * (tb >> 32) / static_cast<uint32_t>(tb));
        // A substituted clock may move by other means than time passing: look again often.
        if (gManual.load() || gClock.load() != nullptr) {
            ns = ns < 1000000 ? ns : 1000000;
        }
        timespec ts{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
}

void mach_time_testing_set_clock(mach_time_testing_clock_t clock)
{
    gManual.store(false, std::memory_order_release);
    gClock.store(clock, std::memory_order_release);
}

void mach_time_testing_set_manual(uint64_t ticks)
{
    gManualTicks.store(ticks, std::memory_order_release);
    gManual.store(true, std::memory_order_release);
}

void mach_time_testing_advance(uint64_t ticks)
{
    if (!gManual.load(std::memory_order_acquire)) {
        mach_time_testing_set_manual(mach_absolute_time());
    }
    gManualTicks.fetch_add(ticks, std::memory_order_acq_rel);
}

void mach_time_testing_set_timebase(uint32_t numer, uint32_t denom)
{
    if (numer == 0 || denom == 0) {
        return;
    }
    gTimebase.store(Pack(numer, denom), std::memory_order_relaxed);
}

void mach_time_testing_reset(void)
{
    gManual.store(false, std::memory_order_release);
    gClock.store(nullptr, std::memory_order_release);
    gTimebase.store(Pack(1, 1), std::memory_order_relaxed);
}

}  // extern "C"
