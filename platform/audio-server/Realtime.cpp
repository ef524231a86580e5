#include "Realtime.hpp"

#include <cstdlib>
#include <new>

namespace korvalen::audio {

namespace {
thread_local bool tInCycle = false;
std::atomic<uint64_t> gRealtimeAllocations{0};
}  // namespace

RealtimeGuard::RealtimeGuard() noexcept { tInCycle = true; }
RealtimeGuard::~RealtimeGuard() { tInCycle = false; }

uint64_t RealtimeAllocations() noexcept { return gRealtimeAllocations.load(); }

void CountAllocation() noexcept;

void CountAllocation() noexcept
{
    if (tInCycle) {
        gRealtimeAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace korvalen::audio

// Only the server program links this file, so the counting operator new covers the server and
// the driver it loads; the sanitizers bring their own allocator hooks and are left alone.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(realtime_sanitizer)
#define KORVALEN_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVALEN_SANITIZER_ALLOCATOR 1
#endif
#ifndef KORVALEN_SANITIZER_ALLOCATOR
void* operator new(std::size_t size)
{
    korvalen::audio::CountAllocation();
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
