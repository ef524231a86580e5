// The wait of "request" on a thread that must keep its event loop turning: an answer delivered
// through the loop ends the wait as soon as it is delivered, an answer from another thread ends it
// although the loop has nothing to run, and no answer ends it at its deadline with the loop never
// held past it.
#include "AccessSignal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(AccessSignal, AnAnswerDeliveredByTheLoopEndsTheWait)
{
    // As on a Mac when the completion is put on the main queue: only turning the loop runs it.
    auto signal = std::make_shared<korvalen::AccessSignal>();
    std::vector<double> slices;
    const auto turn = [&](double seconds) {
        slices.push_back(seconds);
        if (slices.size() == 3) {
            signal->post();
        }
        return true;
    };
    const auto start = Clock::now();
    EXPECT_TRUE(signal->waitSeconds(300, turn));
    EXPECT_LT(secondsSince(start), 60) << "the wait went on after the loop delivered the answer";
    ASSERT_EQ(slices.size(), 3u) << "the loop was turned after the answer came";
    for (const double slice : slices) {
        EXPECT_GT(slice, 0);
        EXPECT_LE(slice, korvalen::AccessSignal::kSliceSeconds);
    }
}

TEST(AccessSignal, AnAnswerFromAnotherThreadEndsTheWaitWhenTheLoopHasNothingToRun)
{
    auto signal = std::make_shared<korvalen::AccessSignal>();
    int turns = 0;
    const auto idle = [&](double) {
        ++turns;
        return false;  // returned at once: nothing to wait on
    };
    std::thread answer([signal] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        signal->post();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(signal->waitSeconds(300, idle));
    const double waited = secondsSince(start);
    answer.join();
    EXPECT_LT(waited, 60) << "the answer from another thread did not end the wait";
    // An idle loop is no reason to spin: between turns the waiter blocks on the signal.
    EXPECT_LE(turns, 200) << turns << " turns in " << waited << " s";
}

TEST(AccessSignal, NoAnswerEndsTheWaitAtItsDeadline)
{
    auto signal = std::make_shared<korvalen::AccessSignal>();
    double turned = 0;
    double longest = 0;
    const auto start = Clock::now();
    const auto turn = [&](double seconds) {
        turned += seconds;
        longest = std::max(longest, seconds);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return true;
    };
    EXPECT_FALSE(signal->waitSeconds(0.4, turn));
    const double waited = secondsSince(start);
    EXPECT_GE(waited, 0.4) << "the wait ended before its deadline";
    EXPECT_LT(waited, 30) << "the wait did not end at its deadline";
    EXPECT_LE(turned, 0.4 + 1e-6) << "the loop was asked to run past the deadline";
    EXPECT_LE(longest, korvalen::AccessSignal::kSliceSeconds);
}

TEST(AccessSignal, AnAnswerThatCameBeforeTheWaitEndsItWithoutTurning)
{
    auto signal = std::make_shared<korvalen::AccessSignal>();
    signal->post();
    int turns = 0;
    EXPECT_TRUE(signal->waitSeconds(300, [&](double) {
        ++turns;
        return true;
    }));
    EXPECT_EQ(turns, 0);
}

TEST(AccessSignal, WithoutALoopTheWaitIsPlain)
{
    auto signal = std::make_shared<korvalen::AccessSignal>();
    const auto start = Clock::now();
    EXPECT_FALSE(signal->waitSeconds(0.2));
    EXPECT_GE(secondsSince(start), 0.2);
    std::thread answer([signal] { signal->post(); });
    EXPECT_TRUE(signal->waitSeconds(300));
    answer.join();
}

} // namespace
