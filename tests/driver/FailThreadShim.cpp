// Preloaded into the thread-failure test: makes the first $KORVALEN_FAIL_THREADS thread starts
// of the process fail as if the system were out of threads, then passes them to the real
// pthread_create.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<long> failed{0};
std::atomic<long> calls{0};
}

extern "C" __attribute__((visibility("default"))) long korvalen_failed_thread_starts()
{
    return failed.load();
}

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
    const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    const char* limit = std::getenv("KORVALEN_FAIL_THREADS");
    if (limit != nullptr && calls.fetch_add(1) < std::atol(limit)) {
        failed.fetch_add(1);
        return EAGAIN;
    }
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attr, start, arg);
}
