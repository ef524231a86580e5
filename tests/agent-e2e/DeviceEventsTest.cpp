// What the Mac's audio world does to a running pass-through, made to happen by the audio server's
// test controls: devices that go away and come back. After each event the pass-through runs again
// on whatever the lookups find, the recorder hears that device, and nothing of the agent's is left
// on a device it no longer uses.
#include "Rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace e2e {
namespace {

// The devices on which the process runs IO, by UID.
std::vector<std::string> DevicesOf(AudioServer& server, pid_t pid)
{
    std::vector<std::string> uids;
    for (const auto& d : server.State().value("devices", nlohmann::json::array())) {
        for (const auto& client : d.value("clients", nlohmann::json::array())) {
            if (client.get<int>() == pid) {
                uids.push_back(d.value("uid", ""));
            }
        }
    }
    std::sort(uids.begin(), uids.end());
    return uids;
}

std::vector<std::string> PassThroughOn(const std::string& inputUID)
{
    std::vector<std::string> uids = {inputUID, kOutputUID};
    std::sort(uids.begin(), uids.end());
    return uids;
}

const HardwareDevice kUsbMic = {.uid = "usb-mic", .name = "USB Mic", .rate = 48000, .channels = 2, .sineHz = 1000,
                                .amplitude = 0.5};

class DeviceEvents : public testing::Test {
protected:
    void StartAgentAndRecorder(double seconds)
    {
        agent = StartAgent(server.Environment());
        ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 10s));
        recorder = StartRecorder(server.Environment(), "Korvalen Microphone", seconds, wav);
    }
    // Milliseconds until the pass-through runs on exactly this input and the output, else -1.
    int MsUntilOn(const std::string& inputUID, Clock::time_point since, Clock::duration timeout = 10s)
    {
        if (!Eventually([&] { return DevicesOf(server, agent->Pid()) == PassThroughOn(inputUID); }, timeout, 20ms)) {
            return -1;
        }
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
    }
    void EndAgent()
    {
        agent->CloseStdin();
        const auto done = agent->Wait(10s);
        EXPECT_TRUE(done && done->code == 0);
        EXPECT_NE(server.DefaultInputUID(), kMicrophoneUID);
    }

    AudioServer server;
    TempDir dir;
    const std::string wav = dir.Path() + "/r.wav";
    std::unique_ptr<Process> agent;
    std::unique_ptr<Process> recorder;
};

// The default input is unplugged while it is passed through: the system moves the default to
// the built-in microphone and the pass-through follows it at once (the agent hears of the device
// list and the default input changing; it does not wait for its next pass). The device returns
// as a new object; once the user picks it again, the pass-through moves back to it.
TEST_F(DeviceEvents, UnpluggedInputIsLeftForTheNewDefaultAndTakenBackWhenItReturns)
{
    server.AddDevice(kUsbMic);
    ASSERT_TRUE(server.SetDefaultInput("usb-mic"));
    StartAgentAndRecorder(9);
    ASSERT_GE(MsUntilOn("usb-mic", Clock::now(), 15s), 0) << "the pass-through never ran";
    std::this_thread::sleep_for(2s);

    const auto unplugged = Clock::now();
    server.RemoveDevice("usb-mic");
    const int moved = MsUntilOn(kBuiltInMicUID, unplugged);
    ASSERT_GE(moved, 0) << "the pass-through did not move to the new default input";
    RecordProperty("unplug_recovery_ms", moved);
    EXPECT_EQ(server.DefaultInputUID(), kBuiltInMicUID);
    std::this_thread::sleep_for(2s);

    server.AddDevice(kUsbMic);
    const auto picked = Clock::now();
    ASSERT_TRUE(server.SetDefaultInput("usb-mic"));
    const int back = MsUntilOn("usb-mic", picked);
    ASSERT_GE(back, 0) << "the pass-through did not move to the returned device";
    RecordProperty("return_recovery_ms", back);

    auto done = recorder->Wait(40s);
    ASSERT_TRUE(done && done->code == 0) << server.Log();
    const Recording r = ReadWav(wav);
    const double onset = Onset(r, 0.05f);
    ASSERT_GE(onset, 0);
    // 1000 Hz at 0.5 from the USB microphone, 440 Hz at 0.25 from the built-in one after the
    // unplug, then the USB microphone again. The windows leave a second for each move.
    const double unplugAt = onset + 2.0;
    EXPECT_NEAR(FrequencyBetween(r, onset + 0.3, unplugAt - 0.2), 1000.0, 15.0);
    EXPECT_NEAR(FrequencyBetween(r, unplugAt + 1.0, unplugAt + 2.0), 440.0, 10.0);
    EXPECT_NEAR(PeakBetween(r, unplugAt + 1.0, unplugAt + 2.0), 0.25, 0.03);
    const double end = static_cast<double>(r.samples.size()) / r.rate;
    EXPECT_NEAR(FrequencyBetween(r, end - 1.5, end - 0.2), 1000.0, 15.0);

    // The recorder has gone: once its pid leaves the reader list, nothing of the agent's runs.
    EXPECT_TRUE(Eventually([&] { return DevicesOf(server, agent->Pid()).empty(); }, 10s));
    EndAgent();
}

}  // namespace
}  // namespace e2e
