/* Stand-in for libdispatch: queues that run work on threads of the stand-in's own (a serial queue
 * one item at a time and in order, the global queues and concurrent ones on a shared pool that grows
 * while all its threads are busy), work after a delay, timed semaphores and one-time initialisation.
 *
 * Blocks come in with clang's -fblocks and the BlocksRuntime; code built without blocks (g++, or
 * clang without the flag) has the function-pointer forms (_f) only, as on a Mac.
 *
 * Times: DISPATCH_TIME_NOW counts on the host clock (mach_absolute_time, in nanoseconds here), so
 * a delay is measured on the clock drivers anchor their time stamps to; dispatch_walltime counts on
 * the calendar clock; a wall time in the past times out at once, one beyond the 64-bit range of
 * nanoseconds never comes (DISPATCH_TIME_FOREVER). The main queue is served by the main thread
 * alone, as on a Mac: its work (async, after, and sync from another thread) runs once the main thread
 * calls dispatch_main, and not before; there is no CFRunLoop here to serve it instead.
 *
 * Not modelled: dispatch groups, sources, data, IO, target queues, suspension, barriers (a barrier
 * call is taken as the plain call, which is the same on a serial queue) and quality of service
 * (accepted and ignored). */
#ifndef KORVALEN_DISPATCH_H
#define KORVALEN_DISPATCH_H

#include <Availability.h>
#include <TargetConditionals.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#if defined(__BLOCKS__)
#include <Block.h>
#endif

#if defined(__cplusplus)
#define DISPATCH_EXTERN_C_BEGIN extern "C" {
#define DISPATCH_EXTERN_C_END }
#else
#define DISPATCH_EXTERN_C_BEGIN
#define DISPATCH_EXTERN_C_END
#endif

#define DISPATCH_EXPORT extern __attribute__((visibility("default")))
#define DISPATCH_NOESCAPE
#define DISPATCH_RETURNS_RETAINED
#define DISPATCH_NOTHROW
#define DISPATCH_NONNULL_ALL
#define DISPATCH_WARN_RESULT
#define DISPATCH_API_VERSION 20181008

/* ---- objects ----
 * C++ sees a class hierarchy, so that any dispatch object converts to dispatch_object_t; C sees a
 * transparent union of the object pointers, which serves the same purpose. */
#if defined(__cplusplus)
struct dispatch_object_s {
protected:
    dispatch_object_s() = default;
};
typedef dispatch_object_s* dispatch_object_t;
#define DISPATCH_DECL(name) \
    struct name##_s : public dispatch_object_s {}; \
    typedef name##_s* name##_t
#define DISPATCH_DECL_SUBCLASS(name, base) \
    struct name##_s : public base##_s {}; \
    typedef name##_s* name##_t
#else
#define DISPATCH_DECL(name) typedef struct name##_s* name##_t
#define DISPATCH_DECL_SUBCLASS(name, base) typedef base##_t name##_t
#endif

DISPATCH_DECL(dispatch_queue);
DISPATCH_DECL_SUBCLASS(dispatch_queue_global, dispatch_queue);
DISPATCH_DECL_SUBCLASS(dispatch_queue_serial, dispatch_queue);
DISPATCH_DECL_SUBCLASS(dispatch_queue_main, dispatch_queue_serial);
DISPATCH_DECL_SUBCLASS(dispatch_queue_concurrent, dispatch_queue);
DISPATCH_DECL(dispatch_queue_attr);
DISPATCH_DECL(dispatch_semaphore);

#if !defined(__cplusplus)
typedef union {
    struct dispatch_object_s* _do;
    struct dispatch_queue_s* _dq;
    struct dispatch_queue_attr_s* _dqa;
    struct dispatch_semaphore_s* _dsema;
} dispatch_object_t __attribute__((__transparent_union__));
#endif

typedef void (*dispatch_function_t)(void*);
#if defined(__BLOCKS__)
typedef void (^dispatch_block_t)(void);
#endif

/* ---- time ---- */
typedef uint64_t dispatch_time_t;

#define MSEC_PER_SEC 1000ull
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define USEC_PER_SEC 1000000ull
#define NSEC_PER_USEC 1000ull

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define DISPATCH_WALLTIME_NOW (~1ull)

/* ---- queues ---- */
typedef long dispatch_queue_priority_t;
#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND INT16_MIN

/* The classes of service of <sys/qos.h>. */
#ifndef KORVALEN_QOS_CLASS_DEFINED
#define KORVALEN_QOS_CLASS_DEFINED
typedef unsigned int qos_class_t;
#define QOS_CLASS_USER_INTERACTIVE 0x21u
#define QOS_CLASS_USER_INITIATED 0x19u
#define QOS_CLASS_DEFAULT 0x15u
#define QOS_CLASS_UTILITY 0x11u
#define QOS_CLASS_BACKGROUND 0x09u
#define QOS_CLASS_UNSPECIFIED 0x00u
#endif
typedef qos_class_t dispatch_qos_class_t;

#define DISPATCH_QUEUE_SERIAL NULL
#define DISPATCH_QUEUE_SERIAL_INACTIVE NULL
#define DISPATCH_QUEUE_CONCURRENT (&_dispatch_queue_attr_concurrent)
#define DISPATCH_QUEUE_CONCURRENT_INACTIVE (&_dispatch_queue_attr_concurrent)
#define DISPATCH_CURRENT_QUEUE_LABEL NULL
#define DISPATCH_TARGET_QUEUE_DEFAULT NULL

typedef intptr_t dispatch_once_t;

DISPATCH_EXTERN_C_BEGIN

/* The attribute behind DISPATCH_QUEUE_CONCURRENT. */
DISPATCH_EXPORT struct dispatch_queue_attr_s _dispatch_queue_attr_concurrent;

/* Objects are counted: a new one holds one reference. A queue lives on while it has work. */
DISPATCH_EXPORT void dispatch_retain(dispatch_object_t object);
DISPATCH_EXPORT void dispatch_release(dispatch_object_t object);
DISPATCH_EXPORT void* dispatch_get_context(dispatch_object_t object);
DISPATCH_EXPORT void dispatch_set_context(dispatch_object_t object, void* context);

/* A time delta nanoseconds after when (DISPATCH_TIME_NOW: the host clock now); FOREVER stays. */
DISPATCH_EXPORT dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
/* A time on the calendar clock: when (NULL: now) plus delta nanoseconds. */
DISPATCH_EXPORT dispatch_time_t dispatch_walltime(const struct timespec* when, int64_t delta);

DISPATCH_EXPORT dispatch_queue_t dispatch_queue_create(const char* label,
                                                       dispatch_queue_attr_t attr);
DISPATCH_EXPORT dispatch_queue_t dispatch_queue_create_with_target(const char* label,
                                                                   dispatch_queue_attr_t attr,
                                                                   dispatch_queue_t target);
DISPATCH_EXPORT dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(
    dispatch_queue_attr_t attr, dispatch_qos_class_t qos_class, int relative_priority);
/* The label given at creation ("" for none); DISPATCH_CURRENT_QUEUE_LABEL: the calling thread's
 * queue's, "" off any queue. */
DISPATCH_EXPORT const char* dispatch_queue_get_label(dispatch_queue_t queue);
/* One concurrent queue per priority (a class of service counts as its priority). */
DISPATCH_EXPORT dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
DISPATCH_EXPORT dispatch_queue_main_t dispatch_get_main_queue(void);
/* The main thread serves the main queue for good; called on any other thread, it crashes. */
DISPATCH_EXPORT void dispatch_main(void) __attribute__((__noreturn__));

DISPATCH_EXPORT void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
/* Runs work on the calling thread once the queue has done what was asked of it before, and holds
 * a serial queue meanwhile; the main queue's work runs on the main thread (asked from the main
 * thread itself, it crashes rather than wait for good). */
DISPATCH_EXPORT void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
DISPATCH_EXPORT void dispatch_barrier_async_f(dispatch_queue_t queue, void* context,
                                              dispatch_function_t work);
DISPATCH_EXPORT void dispatch_barrier_sync_f(dispatch_queue_t queue, void* context,
                                             dispatch_function_t work);
/* Submits work to the queue no earlier than when (DISPATCH_TIME_FOREVER: never). */
DISPATCH_EXPORT void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                                      dispatch_function_t work);
/* Calls work(context, i) for i below iterations, on the queue's threads, and returns when all are done. */
DISPATCH_EXPORT void dispatch_apply_f(size_t iterations, dispatch_queue_t queue, void* context,
                                      void (*work)(void* context, size_t iteration));

/* ---- semaphores ---- */
/* NULL for a negative value. */
DISPATCH_EXPORT dispatch_semaphore_t dispatch_semaphore_create(intptr_t value);
/* 0 once the count could be taken, non-zero when timeout came first. */
DISPATCH_EXPORT intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
/* Non-zero when a waiting thread was woken. */
DISPATCH_EXPORT intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema);

/* ---- once ---- */
/* Runs work exactly once per predicate (which must start as 0, in static or global storage); every
 * caller returns after it has run. */
DISPATCH_EXPORT void dispatch_once_f(dispatch_once_t* predicate, void* context, dispatch_function_t work);

#if defined(__BLOCKS__)
DISPATCH_EXPORT void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
DISPATCH_EXPORT void dispatch_sync(dispatch_queue_t queue, DISPATCH_NOESCAPE dispatch_block_t block);
DISPATCH_EXPORT void dispatch_barrier_async(dispatch_queue_t queue, dispatch_block_t block);
DISPATCH_EXPORT void dispatch_barrier_sync(dispatch_queue_t queue, DISPATCH_NOESCAPE dispatch_block_t block);
DISPATCH_EXPORT void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
DISPATCH_EXPORT void dispatch_apply(size_t iterations, dispatch_queue_t queue,
                                    DISPATCH_NOESCAPE void (^block)(size_t iteration));
DISPATCH_EXPORT void dispatch_once(dispatch_once_t* predicate, DISPATCH_NOESCAPE dispatch_block_t block);
#endif

DISPATCH_EXTERN_C_END

#endif /* KORVALEN_DISPATCH_H */
