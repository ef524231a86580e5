// The driver when an allocation fails: this program replaces the global operator new (exported,
// so the loaded driver's calls come here too) with one that can be told to fail the n-th
// allocation from now. Every n, from the first allocation of the step on until the step runs
// through without reaching its n-th allocation, runs in a child process of its own with a freshly
// loaded driver. A failed step must leave nothing behind that spoils the next attempt.

#include "DriverHost.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

// 0: no failure pending; n > 0: the n-th allocation from now fails.
std::atomic<long> failIn{0};
std::atomic<bool> failed{false};

void Arm(long n)
{
    failed = false;
    failIn = n;
}

// True when the armed failure happened.
bool Disarm()
{
    failIn = 0;
    return failed.load();
}

} // namespace

void* operator new(std::size_t size)
{
    if (failIn.load(std::memory_order_relaxed) > 0 && failIn.fetch_sub(1) == 1) {
        failed = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

using namespace korvalen::test;

namespace {

// What a child reports through its exit status.
enum Outcome : int
{
    kRecovered = 0,      // the failure happened and the next attempt fully works
    kBroken = 1,         // the next attempt does not work (the child said why on stderr)
    kNotReached = 2,     // the step made fewer than n allocations: the sweep is complete
    kStepSucceeded = 3,  // the failure happened inside, was absorbed, and all still works
    kStepFailed = 4,     // the step failed visibly, and the next attempt fully works
};

int Broken(const std::string& why)
{
    std::fprintf(stderr, "%s\n", why.c_str());
    return kBroken;
}

// Forks, runs the case in the child and returns its outcome.
int InChild(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int outcome = kBroken;
        try {
            outcome = body();
        } catch (const std::exception& e) {
            outcome = Broken(std::string("exception: ") + e.what());
        }
        std::fflush(nullptr);
        _exit(outcome);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sweeps n = 1, 2, ... and returns how many steps failed visibly.
int Sweep(const std::function<int(long)>& step)
{
    int visible = 0;
    int broken = 0;
    for (long n = 1; n < 100000 && broken < 5; ++n) {
        const int outcome = InChild([&]() -> int { return step(n); });
        if (outcome == kNotReached) {
            return visible;
        }
        if (outcome == kStepFailed) {
            ++visible;
        } else if (outcome != kStepSucceeded) {
            ADD_FAILURE() << "allocation " << n << " failing: outcome " << outcome;
            ++broken;
        }
    }
    ADD_FAILURE() << "the sweep stopped before the step ran through";
    return visible;
}

// The devices' ids, as seen while they were attached (in the child).
std::vector<AudioObjectID> knownDevices;

// The devices are attached to the plug-in (its device list and its owned objects) and 'kwhb'
// says so; or neither device is attached and 'kwhb' says "off".
int CheckShown(const DriverHost& host, bool shown)
{
    const auto devices = host.Devices();
    const auto owned = host.IDs(kAudioObjectPlugInObject, kAudioObjectPropertyOwnedObjects);
    const AudioObjectID mic = host.DeviceByUID("com.korvalen.audio.microphone");
    const AudioObjectID output = host.DeviceByUID("com.korvalen.audio.output");
    const std::string heartbeat = host.String(kAudioObjectPlugInObject, kHeartbeat);
    if (shown) {
        if (devices.size() != 2 || mic == kAudioObjectUnknown || output == kAudioObjectUnknown) {
            return Broken("devices not attached: " + std::to_string(devices.size()));
        }
        for (const AudioObjectID device : {mic, output}) {
            if (std::count(owned.begin(), owned.end(), device) != 1) {
                return Broken("a device is not owned by the plug-in exactly once");
            }
        }
        knownDevices = {mic, output};
        return heartbeat == "on" ? kRecovered : Broken("kwhb reads " + heartbeat);
    }
    if (!devices.empty() || mic != kAudioObjectUnknown || output != kAudioObjectUnknown) {
        return Broken("devices still attached: " + std::to_string(devices.size()));
    }
    for (const AudioObjectID device : knownDevices) {
        if (std::count(owned.begin(), owned.end(), device) != 0) {
            return Broken("a detached device is still owned");
        }
    }
    return heartbeat == "off" ? kRecovered : Broken("kwhb reads " + heartbeat);
}

// Writes 'kwhb' with a string made before any failure is armed.
void Write(const DriverHost& host, CFStringRef value)
{
    try {
        host.SetData(kAudioObjectPlugInObject, kHeartbeat, &value, sizeof(value));
    } catch (...) {
        // The kit passes an exception of its own dispatch on to the host; nothing is changed then.
    }
}

} // namespace

// The factory's build fails at the n-th allocation; the next factory call builds the driver again,
// and that driver is the one whose devices the heartbeat attaches and detaches.
TEST(DriverAllocationFailure, AFailedBuildIsRetriedWhole)
{
    const int refused = Sweep(
        [](long n) -> int {
            const BundleInfo info = ReadBundleInfo(KORVALEN_DRIVER_BUNDLE);
            const std::string binary =
                std::string(KORVALEN_DRIVER_BUNDLE) + "/Contents/MacOS/" + info.executable;
            void* handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
            auto factory = handle ? reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, info.factory.c_str()))
                                  : nullptr;
            if (factory == nullptr) {
                return Broken("cannot load the driver");
            }
            const CFUUIDRef type = kAudioServerPlugInTypeUUID;
            Arm(n);
            void* first = nullptr;
            try {
                first = factory(kCFAllocatorDefault, type);
            } catch (...) {
                Disarm();
                return Broken("the factory let an exception out");
            }
            if (!Disarm()) {
                return kNotReached;
            }
            // The host calls the factory again (and fails the child when it refuses).
            const DriverHost& host = DriverHost::Get();
            CFStringRef on = CFStringCreateWithCString(kCFAllocatorDefault, "on", kCFStringEncodingUTF8);
            CFStringRef off = CFStringCreateWithCString(kCFAllocatorDefault, "off", kCFStringEncodingUTF8);
            Write(host, on);
            if (const int shown = CheckShown(host, true); shown != kRecovered) {
                return shown;
            }
            Write(host, off);
            if (const int hidden = CheckShown(host, false); hidden != kRecovered) {
                return hidden;
            }
            return first == nullptr ? kStepFailed : kStepSucceeded;
        });
    EXPECT_GT(refused, 0) << "no failure made the factory refuse: the retry was never exercised";
}

// A heartbeat write fails at the n-th allocation while attaching or detaching the devices; the
// next write of the same value finishes the job.
class DriverShowFailure : public ::testing::TestWithParam<bool> {};

TEST_P(DriverShowFailure, TheNextWriteFinishesTheChange)
{
    const bool show = GetParam();
    const int interrupted = Sweep(
        [show](long n) -> int {
            const DriverHost& host = DriverHost::Get();
            CFStringRef on = CFStringCreateWithCString(kCFAllocatorDefault, "on", kCFStringEncodingUTF8);
            CFStringRef off = CFStringCreateWithCString(kCFAllocatorDefault, "off", kCFStringEncodingUTF8);
            CFStringRef value = show ? on : off;
            // Attaching starts from the driver as loaded, so that the first attach's own
            // allocations (the plug-in's lists growing) fail too.
            if (!show) {
                Write(host, on);
            }
            if (const int before = CheckShown(host, !show); before != kRecovered) {
                return before;
            }
            Arm(n);
            Write(host, value);
            if (!Disarm()) {
                return kNotReached;
            }
            const bool changed = host.Devices().size() == (show ? 2u : 0u);
            Write(host, value);
            if (const int after = CheckShown(host, show); after != kRecovered) {
                return after;
            }
            return changed ? kStepSucceeded : kStepFailed;
        });
    EXPECT_GT(interrupted, 0) << "no failure interrupted the change: the retry was never exercised";
}

INSTANTIATE_TEST_SUITE_P(Heartbeat, DriverShowFailure, ::testing::Values(true, false),
    [](const ::testing::TestParamInfo<bool>& value) { return value.param ? "On" : "Off"; });
