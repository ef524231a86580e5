// Marks functions that run on the host's real-time IO thread: no allocation, no lock, no
// blocking call. Clang checks the promise (RealtimeSanitizer at run time, -Wfunction-effects
// when asked); other compilers see nothing.
#pragma once

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define KORVALEN_NONBLOCKING [[clang::nonblocking]]
#endif
#endif

#ifndef KORVALEN_NONBLOCKING
#define KORVALEN_NONBLOCKING
#endif
