// The dispatch stand-in through its function forms (this file is built without blocks): order on a
// serial queue, work after a delay on the host clock, timed semaphores, once, and concurrency on
// the global queues.
#include <dispatch/dispatch.h>
#include <mach/mach_time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
