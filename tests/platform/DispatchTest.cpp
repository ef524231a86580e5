// The dispatch stand-in through its function forms (this file is built without blocks): order on a
// serial queue, work after a delay on the host clock, timed semaphores, once, and concurrency on
// the global queues.
#include <dispatch/dispatch.h>
#include <mach/mach_time.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Log {
    std::mutex mutex;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    ~Log() { dispatch_release(done); }
};

struct Step {
    Log* log;
    int index;
};

void Record(void* context)
{
    auto* step = static_cast<Step*>(context);
    {
        std::lock_guard lock(step->log->mutex);
        step->log->order.push_back(step->index);
        step->log->threads.insert(std::this_thread::get_id());
    }
    dispatch_semaphore_signal(step->log->done);
}

TEST(Dispatch, ASerialQueueRunsItsWorkInOrderOffTheCallersThread)
{
    dispatch_queue_t queue = dispatch_queue_create("com.korvalen.tests.serial", DISPATCH_QUEUE_SERIAL);
    EXPECT_STREQ(dispatch_queue_get_label(queue), "com.korvalen.tests.serial");
    Log log;
    std::vector<Step> steps;
    for (int i = 0; i < 200; ++i) {
        steps.push_back({&log, i});
    }
    for (Step& step : steps) {
        dispatch_async_f(queue, &step, Record);
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        ASSERT_EQ(dispatch_semaphore_wait(log.done, dispatch_time(DISPATCH_TIME_NOW, 10 * int64_t(NSEC_PER_SEC))), 0);
    }
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(log.order[size_t(i)], i);
    }
    EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0U);

    // dispatch_sync waits for what was asked before and runs on the caller's thread.
    Step last{&log, 999};
    dispatch_async_f(queue, &steps[0], Record);
    dispatch_sync_f(queue, &last, Record);
    EXPECT_EQ(log.order.back(), 999);
    EXPECT_EQ(log.order[log.order.size() - 2], 0);
    dispatch_release(queue);
}

TEST(Dispatch, WorkAfterADelayComesNoEarlierThanAskedAndInDeadlineOrder)
{
    dispatch_queue_t queue = dispatch_queue_create("com.korvalen.tests.after", nullptr);
    Log log;
    Step late{&log, 2};
    Step early{&log, 1};
    const double start = Seconds();
    dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 300 * int64_t(NSEC_PER_MSEC)), queue, &late, Record);
    dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 100 * int64_t(NSEC_PER_MSEC)), queue, &early, Record);
    dispatch_after_f(DISPATCH_TIME_FOREVER, queue, &early, Record);  // never
    // The queue may be released at once: pending work keeps it.
    dispatch_release(queue);
    ASSERT_EQ(dispatch_semaphore_wait(log.done, DISPATCH_TIME_FOREVER), 0);
    EXPECT_GE(Seconds() - start, 0.09);
    ASSERT_EQ(dispatch_semaphore_wait(log.done, DISPATCH_TIME_FOREVER), 0);
    EXPECT_GE(Seconds() - start, 0.29);
    EXPECT_EQ(log.order, (std::vector<int>{1, 2}));
    EXPECT_NE(dispatch_semaphore_wait(log.done, dispatch_time(DISPATCH_TIME_NOW, 200 * int64_t(NSEC_PER_MSEC))), 0);
}

TEST(Dispatch, SemaphoresCountAndTimeOut)
{
    dispatch_semaphore_t s = dispatch_semaphore_create(2);
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    const double start = Seconds();
    EXPECT_NE(dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, 150 * int64_t(NSEC_PER_MSEC))), 0);
    EXPECT_GE(Seconds() - start, 0.14);
    // A wall-clock deadline works the same way.
    EXPECT_NE(dispatch_semaphore_wait(s, dispatch_walltime(nullptr, 50 * int64_t(NSEC_PER_MSEC))), 0);
    std::thread signaller([s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dispatch_semaphore_signal(s);
    });
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER), 0);
    signaller.join();
    EXPECT_EQ(dispatch_semaphore_signal(s), 0) << "nobody waits";
    EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
    dispatch_release(s);
}

// A wall time is the calendar clock's; how the stand-in encodes it must not make a past time one
// that never comes, a far one one that came long ago, or either of them DISPATCH_WALLTIME_NOW.
TEST(Dispatch, WallTimesInThePastTimeOutAtOnceAndBeyondTheRangeNeverCome)
{
    const timespec oneNanosecond{0, 1};
    const timespec epoch{0, 0};
    const timespec beforeTheEpoch{-5, 0};
    const timespec inThe1970s{100, 5};
    const timespec year2603{20'000'000'000, 0};
    const timespec lastSecond{std::numeric_limits<time_t>::max(), 999'999'999};
    const struct {
        const char* name;
        dispatch_time_t when;
    } past[] = {
        {"now minus INT64_MIN", dispatch_walltime(nullptr, INT64_MIN)},
        {"1 ns after the epoch", dispatch_walltime(&oneNanosecond, 0)},
        {"the epoch", dispatch_walltime(&epoch, 0)},
        {"5 s before the epoch", dispatch_walltime(&beforeTheEpoch, 0)},
        {"the 1970s", dispatch_walltime(&inThe1970s, 0)},
        {"a wall time of now moved back by INT64_MIN", dispatch_time(dispatch_walltime(nullptr, 0), INT64_MIN)},
        {"a wall time moved back past the epoch", dispatch_time(dispatch_walltime(&inThe1970s, 0), -200 * int64_t(NSEC_PER_SEC))},
    }, beyond[] = {
        {"year 2603", dispatch_walltime(&year2603, 0)},
        {"year 2603 minus INT64_MAX", dispatch_walltime(&year2603, INT64_MIN)},
        {"the last second time_t holds", dispatch_walltime(&lastSecond, 0)},
        {"now plus INT64_MAX", dispatch_walltime(nullptr, INT64_MAX)},
        {"a wall time moved forward by INT64_MAX", dispatch_time(dispatch_walltime(nullptr, 0), INT64_MAX)},
    };
    dispatch_semaphore_t s = dispatch_semaphore_create(0);
    for (const auto& c : past) {
        ASSERT_NE(c.when, DISPATCH_TIME_FOREVER) << c.name;
        ASSERT_NE(c.when, DISPATCH_WALLTIME_NOW) << c.name;
        EXPECT_NE(dispatch_semaphore_wait(s, c.when), 0) << c.name;
        // Still in the past an hour later: a time taken for "now" would wait that hour.
        EXPECT_NE(dispatch_semaphore_wait(s, dispatch_time(c.when, 3600 * int64_t(NSEC_PER_SEC))), 0) << c.name;
    }
    for (const auto& c : beyond) {
        EXPECT_EQ(c.when, DISPATCH_TIME_FOREVER) << c.name;
    }
    dispatch_release(s);
}

TEST(Dispatch, TimesCountOnTheHostClock)
{
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    const uint64_t before = mach_absolute_time() * tb.numer / tb.denom;
    const dispatch_time_t t = dispatch_time(DISPATCH_TIME_NOW, int64_t(NSEC_PER_SEC));
    const uint64_t after = mach_absolute_time() * tb.numer / tb.denom;
    EXPECT_GE(t, before + NSEC_PER_SEC);
    EXPECT_LE(t, after + NSEC_PER_SEC);
    EXPECT_EQ(dispatch_time(t, -int64_t(NSEC_PER_SEC)) + NSEC_PER_SEC, t);
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, 5), DISPATCH_TIME_FOREVER);
    EXPECT_EQ(dispatch_time(t, INT64_MAX), DISPATCH_TIME_FOREVER);
}

std::atomic<int> gOnceRuns{0};

void SlowInit(void*)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gOnceRuns.fetch_add(1);
}

TEST(Dispatch, OnceRunsExactlyOnceAndEveryCallerSeesItDone)
{
    static dispatch_once_t once = 0;
    std::vector<std::thread> threads;
    std::atomic<int> sawDone{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            dispatch_once_f(&once, nullptr, SlowInit);
            if (gOnceRuns.load() == 1) {
                sawDone.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(gOnceRuns.load(), 1);
    EXPECT_EQ(sawDone.load(), 8);
}

// A semaphore may be released only once nobody is inside a call on it: the items say when they
// are past their wait.
struct Meeting {
    dispatch_semaphore_t arrived = dispatch_semaphore_create(0);
    dispatch_semaphore_t go = dispatch_semaphore_create(0);
    dispatch_semaphore_t left = dispatch_semaphore_create(0);
    ~Meeting()
    {
        dispatch_release(arrived);
        dispatch_release(go);
        dispatch_release(left);
    }
    void Release(int items)
    {
        for (int i = 0; i < items; ++i) {
            dispatch_semaphore_signal(go);
        }
        for (int i = 0; i < items; ++i) {
            dispatch_semaphore_wait(left, DISPATCH_TIME_FOREVER);
        }
    }
};

void Meet(void* context)
{
    auto* m = static_cast<Meeting*>(context);
    dispatch_semaphore_signal(m->arrived);
    dispatch_semaphore_wait(m->go, DISPATCH_TIME_FOREVER);
    dispatch_semaphore_signal(m->left);
}

TEST(Dispatch, GlobalQueuesRunWorkSideBySideEvenWhenItBlocks)
{
    // Four items that each wait for the test: they can all be waiting only if all run at once.
    Meeting m;
    dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    for (int i = 0; i < 4; ++i) {
        dispatch_async_f(queue, &m, Meet);
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(dispatch_semaphore_wait(m.arrived, dispatch_time(DISPATCH_TIME_NOW, 10 * int64_t(NSEC_PER_SEC))), 0)
            << "only " << i << " items ran at once";
    }
    m.Release(4);
    // A concurrent queue of one's own does the same.
    dispatch_queue_t own = dispatch_queue_create("com.korvalen.tests.concurrent", DISPATCH_QUEUE_CONCURRENT);
    for (int i = 0; i < 3; ++i) {
        dispatch_async_f(own, &m, Meet);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(dispatch_semaphore_wait(m.arrived, dispatch_time(DISPATCH_TIME_NOW, 10 * int64_t(NSEC_PER_SEC))), 0);
    }
    m.Release(3);
    dispatch_release(own);
}

void Square(void* context, size_t i)
{
    static_cast<std::atomic<uint64_t>*>(context)[i].store(uint64_t(i) * i);
}

TEST(Dispatch, ApplyCoversEveryIterationBeforeReturning)
{
    std::vector<std::atomic<uint64_t>> out(1000);
    dispatch_apply_f(out.size(), dispatch_get_global_queue(0, 0), out.data(), Square);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i].load(), uint64_t(i) * i);
    }
}

// The main queue is the main thread's: what is put on it, from any thread and by any call, runs
// there once the main thread serves it (dispatch_main), in the order it was put there, and never
// before. Each case runs in a process of its own, whose main thread ends in dispatch_main.
struct MainQueueRun {
    std::atomic<bool> served{false};
    std::atomic<int> ran{0};
};
MainQueueRun gMainRun;

// Exits with a code that says what went wrong: 10+i off the main thread, 20+i before the main
// thread served the queue, 30+i out of order; the last item exits 0.
void OnMainQueue(void* context)
{
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(context));
    if (syscall(SYS_gettid) != getpid()) {
        _exit(10 + index);
    }
    if (!gMainRun.served.load()) {
        _exit(20 + index);
    }
    if (gMainRun.ran.fetch_add(1) != index) {
        _exit(30 + index);
    }
    if (std::string(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL)) != "com.apple.main-thread") {
        _exit(40 + index);
    }
    if (index == 3) {
        _exit(0);
    }
}

void FromAnotherThread(void*)
{
    dispatch_queue_main_t main = dispatch_get_main_queue();
    dispatch_async_f(main, reinterpret_cast<void*>(1), OnMainQueue);
    dispatch_sync_f(main, reinterpret_cast<void*>(2), OnMainQueue);
    if (gMainRun.ran.load() != 3) {
        _exit(50);  // sync returned before its work ran
    }
    dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 10 * int64_t(NSEC_PER_MSEC)), main, reinterpret_cast<void*>(3),
                     OnMainQueue);
}

// Each case's process is killed by SIGALRM when it has not ended within its deadline, so that a
// queue nobody serves fails the case instead of hanging it.
constexpr unsigned kDeadlineSeconds = 20;

void ServeTheMainQueue()
{
    alarm(kDeadlineSeconds);
    dispatch_async_f(dispatch_get_main_queue(), nullptr, OnMainQueue);
    dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), nullptr, FromAnotherThread);
    gMainRun.served = true;
    dispatch_main();
}

void Nothing(void*) {}

TEST(DispatchMainQueue, RunsOnTheMainThreadOnlyOnceItServesTheQueue)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ServeTheMainQueue(), ::testing::ExitedWithCode(0), "");
}

TEST(DispatchMainQueue, OnlyTheMainThreadServesItAndItCannotWaitForItself)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            alarm(kDeadlineSeconds);
            std::thread other([] { dispatch_main(); });
            other.join();
        },
        "dispatch_main: must be called on the main thread");
    EXPECT_DEATH(
        {
            alarm(kDeadlineSeconds);
            dispatch_sync_f(dispatch_get_main_queue(), nullptr, Nothing);
        },
                 "dispatch_sync_f: the main queue from the main thread waits for itself");
}

}  // namespace
