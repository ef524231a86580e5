// The driver when its watcher thread cannot be started (run with FailThreadShim preloaded):
// nothing is thrown into the host, the driver works, and a later "on" starts the watcher so
// that the devices still go away when the heartbeat stops.

#include "DriverHost.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <thread>

using namespace korvalen::test;

namespace {

long FailedThreadStarts()
{
    using Count = long (*)();
    auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "korvalen_failed_thread_starts"));
    return count ? count() : -1;
}

} // namespace

TEST(DriverWithoutThreads, LoadsAndStartsTheWatcherOnTheNextOn)
{
    const auto& host = DriverHost::Get(); // the watcher's start fails inside the factory
    ASSERT_EQ(FailedThreadStarts(), 1) << "the shim did not make the thread start fail";
    EXPECT_TRUE(host.Devices().empty());

    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    ASSERT_EQ(host.Devices().size(), 2u);
    const auto written = std::chrono::steady_clock::now();
    // Without a watcher the devices would stay forever; with it they go after about 4.5 s.
    while (!host.Devices().empty() && std::chrono::steady_clock::now() - written < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(host.Devices().empty()) << "no watcher hid the devices";
    EXPECT_GT(std::chrono::steady_clock::now() - written, std::chrono::seconds(4));
}

TEST(DriverWithoutThreads, WorksWhenNoThreadCanEverStart)
{
    const auto& host = DriverHost::Get();
    ASSERT_GE(FailedThreadStarts(), 1);
    ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
    EXPECT_EQ(host.Devices().size(), 2u);
    EXPECT_GE(FailedThreadStarts(), 2) << "an \"on\" tries to start the watcher again";
    EXPECT_EQ(host.String(kAudioObjectPlugInObject, kHeartbeat), "on");
    ASSERT_EQ(host.Heartbeat("off"), kAudioHardwareNoError);
    EXPECT_TRUE(host.Devices().empty());
}
