// libdispatch stand-in: queues on threads of our own, a timer thread for work after a delay,
// counting semaphores with deadlines on the host clock, and one-time initialisation.
//
// This file is built without blocks (g++ has none): a block arrives as a pointer and is copied,
// called and released through the blocks ABI and its runtime (_Block_copy, _Block_release), which
// is what a compiler with blocks emits for the same calls.
#include <dispatch/dispatch.h>
#include <mach/mach_time.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

extern "C" {
void* _Block_copy(const void* block);
void _Block_release(const void* block);
}

// The attribute is only ever compared by address.
dispatch_queue_attr_s _dispatch_queue_attr_concurrent;

namespace {

// ---- blocks ----

// The start of every block literal (the blocks ABI): the function to call takes the block itself.
struct BlockLiteral {
    void* isa;
    int flags;
    int reserved;
    void (*invoke)(void* block, ...);
};

void CallBlock(void* block)
{
    auto* literal = static_cast<BlockLiteral*>(block);
    reinterpret_cast<void (*)(void*)>(literal->invoke)(block);
    _Block_release(block);
}

void CallApplyBlock(void* block, size_t iteration)
{
    auto* literal = static_cast<BlockLiteral*>(block);
    reinterpret_cast<void (*)(void*, size_t)>(literal->invoke)(block, iteration);
}

// ---- time ----

// Host clock in nanoseconds, which dispatch times count in.
uint64_t HostNanos()
{
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    __extension__ typedef unsigned __int128 Wide;
    return static_cast<uint64_t>(Wide(mach_absolute_time()) * tb.numer / tb.denom);
}

uint64_t WallNanos()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * NSEC_PER_SEC + static_cast<uint64_t>(now.tv_nsec);
}

// Wall-clock times are kept negated, so that they cannot be taken for host-clock ones (which stay
// below 2^63).
bool IsWall(dispatch_time_t when)
{
    return when != DISPATCH_TIME_FOREVER && static_cast<int64_t>(when) < 0;
}

__extension__ typedef __int128 WideNanos;

// A wall-clock time in nanoseconds since the epoch, encoded. Negated, 1 and 2 would be FOREVER and
// WALLTIME_NOW: every time before 3 ns after the epoch (the past, as far as any wait is concerned)
// is kept as 3 ns, and a time a negated int64 cannot hold waits forever.
dispatch_time_t EncodeWall(WideNanos nanos)
{
    if (nanos >= INT64_MAX) {
        return DISPATCH_TIME_FOREVER;
    }
    const auto at = static_cast<int64_t>(std::max<WideNanos>(nanos, 3));
    return static_cast<dispatch_time_t>(-at);
}

dispatch_time_t Add(uint64_t base, int64_t delta)
{
    if (delta < 0) {
        const auto back = static_cast<uint64_t>(-(delta + 1)) + 1;
        return back >= base ? 1 : base - back;
    }
    const auto ahead = static_cast<uint64_t>(delta);
    return base + ahead >= uint64_t(INT64_MAX) ? DISPATCH_TIME_FOREVER : base + ahead;
}

// Nanoseconds from now until when on its own clock; 0 when it has passed.
uint64_t Remaining(dispatch_time_t when)
{
    if (when == DISPATCH_TIME_FOREVER) {
        return UINT64_MAX;
    }
    if (IsWall(when)) {
        const auto at = static_cast<uint64_t>(-static_cast<int64_t>(when));
        const uint64_t now = WallNanos();
        return at > now ? at - now : 0;
    }
    const uint64_t now = HostNanos();
    return when > now ? when - now : 0;
}

// A wait is cut into slices, so that a host clock a test substitutes (which may jump) is followed.
constexpr uint64_t kSliceNanos = 100 * NSEC_PER_MSEC;

// A mutex and a condition whose timed waits count on the kernel's monotonic clock, read from the
// kernel itself: how long a slice lasts does not depend on what the process's clock calls say
// (a test may shift them), only when a deadline has come does.
class Monitor {
public:
    Monitor()
    {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond_, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~Monitor()
    {
        pthread_cond_destroy(&cond_);
        pthread_mutex_destroy(&mutex_);
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    void Wait() { pthread_cond_wait(&cond_, &mutex_); }
    // At most nanos, and at most one slice.
    void WaitSlice(uint64_t nanos)
    {
        timespec at{};
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &at);
        const uint64_t step = std::min(nanos, kSliceNanos);
        const uint64_t ns = static_cast<uint64_t>(at.tv_nsec) + step;
        at.tv_sec += static_cast<time_t>(ns / NSEC_PER_SEC);
        at.tv_nsec = static_cast<long>(ns % NSEC_PER_SEC);
        pthread_cond_timedwait(&cond_, &mutex_, &at);
    }
    void NotifyOne() { pthread_cond_signal(&cond_); }
    void NotifyAll() { pthread_cond_broadcast(&cond_); }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond_;
};

// ---- objects ----

enum class Kind { Queue, Semaphore };

struct Object {
    explicit Object(Kind k, bool immortal = false) : kind(k), isImmortal(immortal) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    void Retain()
    {
        if (!isImmortal) {
            refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void Release()
    {
        if (!isImmortal && refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    const Kind kind;
    const bool isImmortal;
    std::atomic<long> refs{1};
    std::atomic<void*> context{nullptr};
};

struct Work {
    dispatch_function_t function;
    void* context;
};

struct Queue;
thread_local Queue* tCurrentQueue = nullptr;

// A pool of threads that run whatever work concurrent queues hand it. It grows by one thread
// whenever work comes while no thread is idle (work may block on other work), and a thread that
// has been idle for a while leaves.
class Pool {
public:
    void Submit(Queue* queue, Work work);

private:
    void Main();

    struct Item {
        Queue* queue;
        Work work;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    size_t idle_ = 0;
};

Pool& ThePool()
{
    static Pool* pool = new Pool;  // never destroyed: its threads may outlive static destructors
    return *pool;
}

bool OnMainThread()
{
    return syscall(SYS_gettid) == getpid();
}

struct Queue final : Object {
    Queue(std::string name, bool isConcurrent, bool immortal = false, bool onMainThread = false)
        : Object(Kind::Queue, immortal), label(std::move(name)), concurrent(isConcurrent), mainThread(onMainThread)
    {
    }

    // Serial queues: one thread drains the queue in order; it holds a reference to the queue while
    // it runs and leaves when the queue has been empty for a while. The main queue has no thread
    // of its own: its work waits until the main thread serves it (dispatch_main), as on a Mac.
    void Submit(Work work)
    {
        if (concurrent) {
            Retain();
            ThePool().Submit(this, work);
            return;
        }
        std::unique_lock lock(mutex);
        items.push_back(work);
        if (mainThread) {
            cv.notify_one();
        } else if (!draining) {
            draining = true;
            Retain();
            std::thread([this] { Drain(); }).detach();
        } else {
            cv.notify_one();
        }
    }

    void Drain()
    {
        pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
        tCurrentQueue = this;
        std::unique_lock lock(mutex);
        for (;;) {
            if (items.empty()) {
                cv.wait_for(lock, std::chrono::milliseconds(200), [this] { return !items.empty(); });
                if (items.empty()) {
                    break;
                }
            }
            Work work = items.front();
            items.pop_front();
            lock.unlock();
            work.function(work.context);
            lock.lock();
        }
        draining = false;
        lock.unlock();
        tCurrentQueue = nullptr;
        Release();
    }

    // The main thread's part of dispatch_main: serves this queue for good.
    [[noreturn]] void ServeForever()
    {
        tCurrentQueue = this;
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [this] { return !items.empty(); });
            Work work = items.front();
            items.pop_front();
            lock.unlock();
            work.function(work.context);
            lock.lock();
        }
    }

    const std::string label;
    const bool concurrent;
    const bool mainThread;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Work> items;
    bool draining = false;
};

void Pool::Submit(Queue* queue, Work work)
{
    std::lock_guard lock(mutex_);
    items_.push_back({queue, work});
    // An idle thread counts itself busy only once it wakes: until then it may look idle to more
    // than one item, and a thread too many is started rather than one too few.
    if (items_.size() > idle_) {
        std::thread([this] { Main(); }).detach();
    }
    cv_.notify_one();
}

void Pool::Main()
{
    pthread_setname_np(pthread_self(), "dispatch-pool");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (items_.empty()) {
            ++idle_;
            const bool got = cv_.wait_for(lock, std::chrono::seconds(2), [this] { return !items_.empty(); });
            --idle_;
            if (!got) {
                return;
            }
        }
        Item item = items_.front();
        items_.pop_front();
        lock.unlock();
        tCurrentQueue = item.queue;
        item.work.function(item.work.context);
        tCurrentQueue = nullptr;
        item.queue->Release();
        lock.lock();
    }
}

struct Semaphore final : Object {
    explicit Semaphore(intptr_t initial) : Object(Kind::Semaphore), count(initial) {}

    Monitor monitor;
    intptr_t count;
    intptr_t waiting = 0;
};

// ---- the timer thread of dispatch_after ----

class Timers {
public:
    void Add(dispatch_time_t when, Queue* queue, Work work)
    {
        std::lock_guard lock(monitor_);
        pending_.push_back({when, queue, work});
        if (!running_) {
            running_ = true;
            std::thread([this] { Main(); }).detach();
        }
        monitor_.NotifyOne();
    }

private:
    struct Timer {
        dispatch_time_t when;
        Queue* queue;
        Work work;
    };

    // Timers are few: each pass looks at all of them, in the order they were asked for, so work
    // due at the same time reaches its queue in that order.
    void Main()
    {
        pthread_setname_np(pthread_self(), "dispatch-timer");
        std::unique_lock lock(monitor_);
        for (;;) {
            if (pending_.empty()) {
                monitor_.Wait();
                continue;
            }
            uint64_t soonest = UINT64_MAX;
            std::vector<Timer> due;
            std::vector<Timer> later;
            for (const Timer& t : pending_) {
                const uint64_t left = Remaining(t.when);
                if (left == 0) {
                    due.push_back(t);
                } else {
                    soonest = std::min(soonest, left);
                    later.push_back(t);
                }
            }
            pending_ = std::move(later);
            if (!due.empty()) {
                lock.unlock();
                for (const Timer& t : due) {
                    t.queue->Submit(t.work);
                    t.queue->Release();
                }
                lock.lock();
                continue;
            }
            monitor_.WaitSlice(soonest);
        }
    }

    Monitor monitor_;
    std::vector<Timer> pending_;
    bool running_ = false;
};

Timers& TheTimers()
{
    static Timers* timers = new Timers;
    return *timers;
}

// ---- helpers ----

[[noreturn]] void Crash(const char* function, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", function, what);
    std::fflush(stderr);
    std::abort();
}

bool IsAttr(const void* object);

Object* AsObject(const void* object, const char* function)
{
    if (object == nullptr) {
        Crash(function, "NULL is not a dispatch object");
    }
    return static_cast<Object*>(const_cast<void*>(object));
}

Queue* AsQueue(dispatch_queue_t queue, const char* function)
{
    Object* object = AsObject(queue, function);
    if (object->kind != Kind::Queue) {
        Crash(function, "not a queue");
    }
    return static_cast<Queue*>(object);
}

Semaphore* AsSemaphore(dispatch_semaphore_t semaphore, const char* function)
{
    Object* object = AsObject(semaphore, function);
    if (object->kind != Kind::Semaphore) {
        Crash(function, "not a semaphore");
    }
    return static_cast<Semaphore*>(object);
}

Queue* TheMainQueue()
{
    static Queue* queue = new Queue("com.apple.main-thread", false, true, true);
    return queue;
}

Queue* TheGlobalQueue(intptr_t identifier)
{
    // Priorities and classes of service map onto four queues; all share the one pool.
    static Queue* high = new Queue("com.apple.root.user-initiated-qos", true, true);
    static Queue* normal = new Queue("com.apple.root.default-qos", true, true);
    static Queue* low = new Queue("com.apple.root.utility-qos", true, true);
    static Queue* background = new Queue("com.apple.root.background-qos", true, true);
    switch (identifier) {
    case DISPATCH_QUEUE_PRIORITY_HIGH:
    case QOS_CLASS_USER_INTERACTIVE:
    case QOS_CLASS_USER_INITIATED:
        return high;
    case DISPATCH_QUEUE_PRIORITY_LOW:
    case QOS_CLASS_UTILITY:
        return low;
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND:
    case QOS_CLASS_BACKGROUND:
        return background;
    default:
        return normal;
    }
}

// dispatch_sync: the caller waits for its turn on the queue, runs its work on its own thread, and
// then lets the queue go on.
struct SyncTurn {
    std::mutex mutex;
    std::condition_variable cv;
    bool turn = false;
    bool done = false;
};

// The queue's side holds its own reference: the caller may return (and drop its own) while this
// side still wakes from its wait.
void TakeTurn(void* context)
{
    std::unique_ptr<std::shared_ptr<SyncTurn>> held(static_cast<std::shared_ptr<SyncTurn>*>(context));
    SyncTurn* turn = held->get();
    std::unique_lock lock(turn->mutex);
    turn->turn = true;
    turn->cv.notify_all();
    turn->cv.wait(lock, [turn] { return turn->done; });
}

struct ApplyState {
    std::atomic<size_t> next{0};
    size_t iterations;
    void* context;
    void (*work)(void*, size_t);
    std::mutex mutex;
    std::condition_variable cv;
    size_t helpersLeft;
};

void ApplyRun(ApplyState& state)
{
    for (size_t i = state.next.fetch_add(1); i < state.iterations; i = state.next.fetch_add(1)) {
        state.work(state.context, i);
    }
}

void ApplyHelper(void* context)
{
    auto* state = static_cast<ApplyState*>(context);
    ApplyRun(*state);
    std::lock_guard lock(state->mutex);
    if (--state->helpersLeft == 0) {
        state->cv.notify_all();
    }
}

void CallBlockFunction(void* block)
{
    CallBlock(block);
}

std::mutex gOnceMutex;
std::condition_variable gOnceDone;
constexpr intptr_t kOnceRunning = 1;
// What a wait that timed out returns on a Mac (KERN_OPERATION_TIMED_OUT).
constexpr intptr_t kTimedOut = 49;
constexpr intptr_t kOnceDone = ~intptr_t(0);

}  // namespace

namespace {
bool IsAttr(const void* object)
{
    return object == &_dispatch_queue_attr_concurrent;
}
}  // namespace

extern "C" {

void dispatch_retain(dispatch_object_t object)
{
    if (!IsAttr(object)) {
        AsObject(object, "dispatch_retain")->Retain();
    }
}

void dispatch_release(dispatch_object_t object)
{
    if (!IsAttr(object)) {
        AsObject(object, "dispatch_release")->Release();
    }
}

void* dispatch_get_context(dispatch_object_t object)
{
    return IsAttr(object) ? nullptr : AsObject(object, "dispatch_get_context")->context.load();
}

void dispatch_set_context(dispatch_object_t object, void* context)
{
    if (!IsAttr(object)) {
        AsObject(object, "dispatch_set_context")->context.store(context);
    }
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta)
{
    if (when == DISPATCH_TIME_FOREVER) {
        return DISPATCH_TIME_FOREVER;
    }
    if (when == DISPATCH_WALLTIME_NOW) {
        return dispatch_walltime(nullptr, delta);
    }
    if (IsWall(when)) {
        return EncodeWall(WideNanos(-static_cast<int64_t>(when)) + delta);
    }
    return Add(when == DISPATCH_TIME_NOW ? HostNanos() : when, delta);
}

dispatch_time_t dispatch_walltime(const struct timespec* when, int64_t delta)
{
    // Counted wide: seconds before the epoch, or beyond what nanoseconds in 64 bits reach, are
    // neither wrapped nor taken for other encodings.
    const WideNanos base = when == nullptr ? WideNanos(WallNanos())
                                           : WideNanos(when->tv_sec) * NSEC_PER_SEC + when->tv_nsec;
    return EncodeWall(base + delta);
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr)
{
    return reinterpret_cast<dispatch_queue_t>(
        static_cast<Object*>(new Queue(label != nullptr ? label : "", attr != nullptr && IsAttr(attr))));
}

dispatch_queue_t dispatch_queue_create_with_target(const char* label, dispatch_queue_attr_t attr, dispatch_queue_t)
{
    return dispatch_queue_create(label, attr);
}

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr, dispatch_qos_class_t, int)
{
    return attr;
}

const char* dispatch_queue_get_label(dispatch_queue_t queue)
{
    if (queue == DISPATCH_CURRENT_QUEUE_LABEL) {
        return tCurrentQueue != nullptr ? tCurrentQueue->label.c_str() : "";
    }
    return AsQueue(queue, "dispatch_queue_get_label")->label.c_str();
}

dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t)
{
    return reinterpret_cast<dispatch_queue_global_t>(static_cast<Object*>(TheGlobalQueue(identifier)));
}

dispatch_queue_main_t dispatch_get_main_queue(void)
{
    return reinterpret_cast<dispatch_queue_main_t>(static_cast<Object*>(TheMainQueue()));
}

void dispatch_main(void)
{
    if (!OnMainThread()) {
        Crash("dispatch_main", "must be called on the main thread");
    }
    TheMainQueue()->ServeForever();
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work)
{
    AsQueue(queue, "dispatch_async_f")->Submit({work, context});
}

void dispatch_barrier_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work)
{
    dispatch_async_f(queue, context, work);
}

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work)
{
    Queue* q = AsQueue(queue, "dispatch_sync_f");
    if (q->concurrent) {
        work(context);
        return;
    }
    if (q->mainThread) {
        // The main queue's work runs on the main thread whoever asks; the main thread asking
        // would wait for itself for good.
        if (OnMainThread()) {
            Crash("dispatch_sync_f", "the main queue from the main thread waits for itself");
        }
        struct Handed {
            dispatch_function_t work;
            void* context;
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
        } handed{work, context, {}, {}, false};
        q->Submit({[](void* h) {
                       auto* turn = static_cast<Handed*>(h);
                       turn->work(turn->context);
                       std::lock_guard lock(turn->mutex);
                       turn->done = true;
                       turn->cv.notify_all();
                   },
                   &handed});
        std::unique_lock lock(handed.mutex);
        handed.cv.wait(lock, [&handed] { return handed.done; });
        return;
    }
    auto turn = std::make_shared<SyncTurn>();
    q->Submit({TakeTurn, new std::shared_ptr<SyncTurn>(turn)});
    std::unique_lock lock(turn->mutex);
    turn->cv.wait(lock, [&turn] { return turn->turn; });
    lock.unlock();
    Queue* outer = tCurrentQueue;
    tCurrentQueue = q;
    work(context);
    tCurrentQueue = outer;
    lock.lock();
    turn->done = true;
    turn->cv.notify_all();
}

void dispatch_barrier_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work)
{
    dispatch_sync_f(queue, context, work);
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context, dispatch_function_t work)
{
    Queue* q = AsQueue(queue, "dispatch_after_f");
    if (when == DISPATCH_TIME_FOREVER) {
        return;
    }
    q->Retain();
    TheTimers().Add(when, q, {work, context});
}

void dispatch_apply_f(size_t iterations, dispatch_queue_t queue, void* context, void (*work)(void*, size_t))
{
    Queue* q = queue != nullptr ? AsQueue(queue, "dispatch_apply_f") : TheGlobalQueue(0);
    if (!q->concurrent || iterations < 2) {
        for (size_t i = 0; i < iterations; ++i) {
            work(context, i);
        }
        return;
    }
    ApplyState state;
    state.iterations = iterations;
    state.context = context;
    state.work = work;
    const size_t cores = std::max(1U, std::thread::hardware_concurrency());
    state.helpersLeft = std::min(iterations, cores) - 1;
    const size_t helpers = state.helpersLeft;
    for (size_t i = 0; i < helpers; ++i) {
        q->Submit({ApplyHelper, &state});
    }
    ApplyRun(state);
    std::unique_lock lock(state.mutex);
    state.cv.wait(lock, [&state] { return state.helpersLeft == 0; });
}

dispatch_semaphore_t dispatch_semaphore_create(intptr_t value)
{
    if (value < 0) {
        return nullptr;
    }
    return reinterpret_cast<dispatch_semaphore_t>(static_cast<Object*>(new Semaphore(value)));
}

intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout)
{
    Semaphore* s = AsSemaphore(dsema, "dispatch_semaphore_wait");
    std::lock_guard lock(s->monitor);
    ++s->waiting;
    for (;;) {
        if (s->count > 0) {
            --s->count;
            --s->waiting;
            return 0;
        }
        if (timeout == DISPATCH_TIME_FOREVER) {
            s->monitor.Wait();
            continue;
        }
        const uint64_t left = Remaining(timeout);
        if (left == 0) {
            --s->waiting;
            return kTimedOut;
        }
        s->monitor.WaitSlice(left);
    }
}

intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema)
{
    Semaphore* s = AsSemaphore(dsema, "dispatch_semaphore_signal");
    std::lock_guard lock(s->monitor);
    ++s->count;
    if (s->waiting > 0) {
        s->monitor.NotifyOne();
        return 1;
    }
    return 0;
}

void dispatch_once_f(dispatch_once_t* predicate, void* context, dispatch_function_t work)
{
    auto* state = reinterpret_cast<std::atomic<intptr_t>*>(predicate);
    if (state->load(std::memory_order_acquire) == kOnceDone) {
        return;
    }
    intptr_t expected = 0;
    if (state->compare_exchange_strong(expected, kOnceRunning, std::memory_order_acq_rel)) {
        work(context);
        std::lock_guard lock(gOnceMutex);
        state->store(kOnceDone, std::memory_order_release);
        gOnceDone.notify_all();
        return;
    }
    std::unique_lock lock(gOnceMutex);
    gOnceDone.wait(lock, [state] { return state->load(std::memory_order_acquire) == kOnceDone; });
}

// The block forms, which the header declares only to compilers with blocks: exported all the same.
#define BLOCK_FORM __attribute__((visibility("default")))

// The block forms: the block is copied (it may live on the caller's stack), and the copy is called
// once and released.
BLOCK_FORM void dispatch_async(dispatch_queue_t queue, void* block)
{
    dispatch_async_f(queue, _Block_copy(block), CallBlockFunction);
}

BLOCK_FORM void dispatch_barrier_async(dispatch_queue_t queue, void* block)
{
    dispatch_async(queue, block);
}

BLOCK_FORM void dispatch_sync(dispatch_queue_t queue, void* block)
{
    dispatch_sync_f(queue, _Block_copy(block), CallBlockFunction);
}

BLOCK_FORM void dispatch_barrier_sync(dispatch_queue_t queue, void* block)
{
    dispatch_sync(queue, block);
}

BLOCK_FORM void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, void* block)
{
    if (when == DISPATCH_TIME_FOREVER) {
        return;
    }
    dispatch_after_f(when, queue, _Block_copy(block), CallBlockFunction);
}

BLOCK_FORM void dispatch_apply(size_t iterations, dispatch_queue_t queue, void* block)
{
    dispatch_apply_f(iterations, queue, block, CallApplyBlock);
}

BLOCK_FORM void dispatch_once(dispatch_once_t* predicate, void* block)
{
    dispatch_once_f(predicate, block, [](void* b) {
        auto* literal = static_cast<BlockLiteral*>(b);
        reinterpret_cast<void (*)(void*)>(literal->invoke)(b);
    });
}

}  // extern "C"
