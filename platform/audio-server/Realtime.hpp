// The real-time boundary of the server: functions marked KORVALEN_NONBLOCKING run on a device's IO
// thread inside a cycle and may not allocate, lock, sleep or do IO. Clang checks the mark
// statically (-Wfunction-effects) and RealtimeSanitizer checks it at run time; a counting
// operator new (RealtimeGuard) catches allocations under every other compiler.
#pragma once

#include <atomic>
#include <cstdint>

#ifndef KORVALEN_NONBLOCKING
#if defined(__clang__) && __has_cpp_attribute(clang::nonblocking)
#define KORVALEN_NONBLOCKING [[clang::nonblocking]]
#else
#define KORVALEN_NONBLOCKING
#endif
#endif

namespace korvalen::audio {

// Marks the running thread as inside an IO cycle while alive; allocations made meanwhile are
// counted in RealtimeAllocations().
class RealtimeGuard {
public:
    RealtimeGuard() noexcept;
    ~RealtimeGuard();
    RealtimeGuard(const RealtimeGuard&) = delete;
    RealtimeGuard& operator=(const RealtimeGuard&) = delete;
};

uint64_t RealtimeAllocations() noexcept;

}  // namespace korvalen::audio
