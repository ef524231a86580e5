// The reader table behind 'kwrd': which processes read from the microphone device, one slot
// per process, 16 slots, a slot taken over after 6 s without a read, and a process listed for
// 1.5 s after its last read. These times are the driver's steady clock, so the tests wait in
// real time; each check is made only where the timing makes the answer certain, so a slow
// machine makes a check wait, never fail wrongly.

#include "DriverHost.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace korvalen::test;

namespace {

constexpr SInt64 kMs = 1'000'000;

class DriverReaders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto& host = DriverHost::Get();
        ASSERT_EQ(host.Heartbeat("on"), kAudioHardwareNoError);
        mic = host.DeviceByUID("com.korvalen.audio.microphone");
        ASSERT_NE(mic, kAudioObjectUnknown);
        stream = host.StreamOf(mic);
    }

    // A client of the microphone device for process `pid` (client IDs are the pids here).
    void Client(pid_t pid) const
    {
        ASSERT_EQ(DriverHost::Get().AddClient(mic, UInt32(pid), pid), kAudioHardwareNoError);
    }

    // One read-input cycle of `client`; returns the steady time just before the call.
    SInt64 ReadCycle(UInt32 client, UInt32 frames = 16) const
    {
        std::vector<Float32> buffer(2 * frames + 2, 0.5f);
        const SInt64 before = SteadyNowNs();
        EXPECT_EQ(DriverHost::Get().DoIO(mic, stream, client, kAudioServerPlugInIOOperationReadInput,
                      0, buffer.data(), frames),
            kAudioHardwareNoError);
        return before;
    }

    static std::string Join(const std::vector<pid_t>& pids)
    {
        std::ostringstream text;
        for (std::size_t i = 0; i < pids.size(); ++i) {
            text << (i ? "," : "") << pids[i];
        }
        return text.str();
    }

    AudioObjectID mic = 0;
    AudioObjectID stream = 0;
};

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

TEST_F(DriverReaders, ReadsWithoutAProcessAreServedButNotListed)
{
    const auto& host = DriverHost::Get();
    struct Row
    {
        const char* name;
        UInt32 client; // 0: the host's own client ID, no client record
        pid_t pid;
    };
    const Row rows[] = {{"no client", 0, 0}, {"process 0", 70, 0}, {"negative process", 71, -5}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.client != 0) {
            ASSERT_EQ(host.AddClient(mic, row.client, row.pid), kAudioHardwareNoError);
        }
        std::vector<Float32> buffer(64, 0.5f);
        ASSERT_EQ(host.DoIO(mic, stream, row.client, kAudioServerPlugInIOOperationReadInput,
                      3.0e9, buffer.data(), 32),
            kAudioHardwareNoError);
        for (const Float32 sample : buffer) {
            ASSERT_EQ(sample, 0.0f) << "the read is still served (silence here)";
        }
        EXPECT_EQ(host.Readers(), "");
    }
}

TEST_F(DriverReaders, OneSlotPerProcessInSlotOrder)
{
    const auto& host = DriverHost::Get();
    Client(300);
    Client(200);
    // A second client of process 300, and an empty cycle: still recorded, still one slot.
    ASSERT_EQ(host.AddClient(mic, 301, 300), kAudioHardwareNoError);
    ReadCycle(300);
    ReadCycle(200, 0);
    ReadCycle(301);
    ReadCycle(300);
    EXPECT_EQ(host.Readers(), "300,200");
    EXPECT_EQ(host.status, kAudioHardwareNoError);
}

TEST_F(DriverReaders, AProcessDropsOut1Point5SecondsAfterItsLastRead)
{
    const auto& host = DriverHost::Get();
    Client(500);
    Client(600);
    // Each read happened somewhere in [begin, end] of its call.
    struct Read
    {
        pid_t pid;
        SInt64 begin;
        SInt64 end;
    };
    Read reads[2];
    reads[0].pid = 500;
    reads[0].begin = ReadCycle(500);
    reads[0].end = SteadyNowNs();
    SleepMs(1000);
    reads[1].pid = 600;
    reads[1].begin = ReadCycle(600);
    reads[1].end = SteadyNowNs();

    bool sawBoth = false;
    bool sawOnly600 = false;
    while (SteadyNowNs() - reads[0].begin < 2400 * kMs) {
        const SInt64 before = SteadyNowNs();
        const std::string readers = host.Readers();
        const SInt64 after = SteadyNowNs();
        std::vector<pid_t> listed;
        bool certain = true;
        for (const Read& read : reads) {
            if (after - read.begin <= 1500 * kMs) {
                listed.push_back(read.pid);
            } else if (before - read.end <= 1500 * kMs) {
                certain = false; // too close to the edge to tell
            }
        }
        if (certain) {
            EXPECT_EQ(readers, Join(listed));
            sawBoth |= listed.size() == 2;
            sawOnly600 |= listed == std::vector<pid_t>{600};
        }
        SleepMs(50);
    }
    EXPECT_TRUE(sawBoth) << "never polled while both were certainly listed";
    EXPECT_TRUE(sawOnly600) << "never polled after 500 had certainly dropped out";
}

TEST_F(DriverReaders, SixteenSlotsAndTheTakeoverOfStaleOnes)
{
    const auto& host = DriverHost::Get();
    std::vector<pid_t> pids;
    for (pid_t pid = 1001; pid <= 1016; ++pid) {
        pids.push_back(pid);
        Client(pid);
    }
    for (pid_t pid : {2000, 2001, 2002}) {
        Client(pid);
    }
    // Slots 3 and 7 go stale; the other 14 keep reading.
    auto refresh = [&] {
        for (std::size_t slot = 0; slot < pids.size(); ++slot) {
            if (slot != 3 && slot != 7) {
                ReadCycle(UInt32(pids[slot]));
            }
        }
    };

    const SInt64 firstRead = SteadyNowNs();
    for (pid_t pid : pids) {
        ReadCycle(UInt32(pid));
    }
    const SInt64 staleSince = SteadyNowNs();
    EXPECT_EQ(host.Readers(), Join(pids));

    // A 17th process while all 16 read within the last 6 s: served, not recorded.
    ReadCycle(2000);
    EXPECT_EQ(host.Readers().find("2000"), std::string::npos);

    // Keep 14 fresh until slots 3 and 7 are certainly more than 6 s old. On the way, when
    // they are a few seconds old but certainly not 6, the 17th still finds no slot.
    bool checkedMidway = false;
    while (SteadyNowNs() - staleSince <= 6200 * kMs) {
        refresh();
        if (!checkedMidway && SteadyNowNs() - staleSince >= 3000 * kMs) {
            ReadCycle(2000);
            const std::string readers = host.Readers();
            if (SteadyNowNs() - firstRead < 6000 * kMs) {
                EXPECT_EQ(readers.find("2000"), std::string::npos) << "a slot taken over too early";
                checkedMidway = true;
            }
        }
        SleepMs(500);
    }
    EXPECT_TRUE(checkedMidway) << "the machine was too slow to check before the 6 s mark";
    refresh();
    ReadCycle(2000); // takes slot 3, the first stale one
    ReadCycle(2000); // and keeps it: one slot per process
    ReadCycle(2001); // takes slot 7
    ReadCycle(2002); // every slot is fresh again: not recorded

    std::vector<pid_t> expected = pids;
    expected[3] = 2000;
    expected[7] = 2001;
    EXPECT_EQ(host.Readers(), Join(expected));
}

TEST_F(DriverReaders, ReadersPropertyErrors)
{
    const auto& host = DriverHost::Get();
    CFStringRef value = nullptr;
    UInt32 size = 0;
    EXPECT_EQ(host.GetData(kAudioObjectPlugInObject, kReaders, &value, 4, &size),
        kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(value, nullptr);

    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, "1,2", kCFStringEncodingUTF8);
    EXPECT_EQ(host.SetData(kAudioObjectPlugInObject, kReaders, &text, sizeof(text)),
        kAudioHardwareUnknownPropertyError);
    CFRelease(text);

    const AudioObjectPropertyAddress address{kReaders, kAudioObjectPropertyScopeInput, 5};
    Boolean settable = 1;
    EXPECT_TRUE(host.Table().HasProperty(host.Ref(), kAudioObjectPlugInObject, 0, &address));
    EXPECT_EQ(host.Table().IsPropertySettable(host.Ref(), kAudioObjectPlugInObject, 0, &address, &settable), 0);
    EXPECT_EQ(settable, 0);
    EXPECT_EQ(host.Table().GetPropertyDataSize(host.Ref(), kAudioObjectPlugInObject, 0, &address, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 8u);
}
