// What the Mac's audio world does to a running pass-through, made to happen by the audio server's
// test controls: a headset that changes rate and channels (told at once, told late, as its
// microphone opens, with the procedures no longer called, back to music as the agent closes it),
// devices that go away and come back, a restart of the audio server (with a switch armed over it),
// a sleep, a late cycle, a microphone that refuses to start for a while. After each event the pass-through runs again on whatever the lookups find, at the
// rate the input really runs at, the recorder hears that device, and nothing of the agent's is
// left on a device it no longer uses.
#include "Rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <set>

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

// Ids of the IO procedures the process has registered that the server does not call.
std::set<int> IdleRegistrations(AudioServer& server, pid_t pid)
{
    std::set<int> ids;
    for (const auto& p : server.State().value("processes", nlohmann::json::array())) {
        if (p.value("pid", 0) != pid) {
            continue;
        }
        for (const auto& proc : p.value("ioProcs", nlohmann::json::array())) {
            if (!proc.value("running", false)) {
                ids.insert(proc.value("id", 0));
            }
        }
    }
    return ids;
}

std::vector<std::string> PassThroughOn(const std::string& inputUID)
{
    std::vector<std::string> uids = {inputUID, kOutputUID};
    std::sort(uids.begin(), uids.end());
    return uids;
}

const HardwareDevice kUsbMic = {.uid = "usb-mic", .name = "USB Mic", .rate = 48000, .channels = 2, .sineHz = 1000,
                                .amplitude = 0.5};

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

class DeviceEvents : public testing::Test {
protected:
    void StartAgentAndRecorder(double seconds)
    {
        agent = StartAgent(server.Environment());
        ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 10s));
        recorder = StartRecorder(server.Environment(), "Korvalen Microphone", seconds, wav);
    }
    // Waits until the agent's pass-through runs on the input and the output device plays the
    // input's level again in cycles run since the call (the server's peak is that of the last
    // cycle, and a device without clients keeps the one of its last); milliseconds from `since`,
    // or -1.
    int MsUntilLevel(const std::string& inputUID, double level, Clock::time_point since, Clock::duration timeout = 10s)
    {
        const auto outputCycles = [&] {
            for (const auto& d : server.State().value("devices", nlohmann::json::array())) {
                if (d.value("uid", "") == kOutputUID) {
                    return d.value("cycles", std::uint64_t{0});
                }
            }
            return std::uint64_t{0};
        };
        const std::uint64_t before = outputCycles();
        const bool playing = Eventually(
            [&] {
                return DevicesOf(server, agent->Pid()) == PassThroughOn(inputUID) && outputCycles() > before + 2 &&
                       std::fabs(server.Peak(kOutputUID) - level) <= 0.02;
            },
            timeout, 20ms);
        return playing ? int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count()) : -1;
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


// ---- A headset's format changes under the running pass-through --------------------------------

struct FormatCase {
    std::string name;
    double rate;
    unsigned channels;
    unsigned lateNoticeMs;
    bool onIOStart;  // armed before the pass-through opens the microphone
    bool proceduresStop = false;  // the agent's procedures are no longer called after the change
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatChange : public DeviceEvents, public testing::WithParamInterface<FormatCase> {};

// The USB microphone plays 1000 Hz at 0.5 in 48 kHz stereo, then switches. The pass-through
// starts again at the rate the input really runs at, also while the device's nominal rate still
// says the old one: the recorder hears 1000 Hz at its level within half a second of the switch,
// never the tone an octave or so off that a wrong ratio gives.
TEST_P(FormatChange, PassThroughFollowsTheRateTheInputRunsAt)
{
    const FormatCase& c = GetParam();
    server.AddDevice(kUsbMic);
    ASSERT_TRUE(server.SetDefaultInput("usb-mic"));
    if (c.onIOStart) {
        server.SwitchFormatOnIOStart("usb-mic", c.rate, c.channels, c.lateNoticeMs);
    }
    const auto started = Clock::now();
    StartAgentAndRecorder(7);
    ASSERT_GE(MsUntilOn("usb-mic", started, 15s), 0) << "the pass-through never ran";
    const auto running = Clock::now();
    Clock::time_point switched = running;
    if (!c.onIOStart) {
        std::this_thread::sleep_for(2s);
        switched = Clock::now();
        if (c.proceduresStop) {
            server.SetFormatStoppingProcedures("usb-mic", c.rate, c.channels);
        } else {
            server.SetFormat("usb-mic", c.rate, c.channels, c.lateNoticeMs);
        }
    }
    const int recovered = MsUntilLevel("usb-mic", 0.5, switched);
    EXPECT_GE(recovered, 0) << "the output never played the input's level again";
    RecordProperty("recovery_ms", recovered);

    auto done = recorder->Wait(40s);
    ASSERT_TRUE(done && done->code == 0) << server.Log();
    const Recording r = ReadWav(wav);
    const double onset = Onset(r, 0.05f);
    ASSERT_GE(onset, 0);
    // The recording's time of the switch, from the time the pass-through was seen running.
    const double switchAt = onset + Seconds(switched - running);
    const double end = static_cast<double>(r.samples.size()) / r.rate;
    ASSERT_GT(end, switchAt + 2.0);
    EXPECT_NEAR(FrequencyBetween(r, switchAt + 0.5, end - 0.2), 1000.0, 15.0);
    EXPECT_NEAR(PeakBetween(r, switchAt + 0.5, end - 0.2), 0.5, 0.03);
    EXPECT_TRUE(Eventually([&] { return DevicesOf(server, agent->Pid()).empty(); }, 10s));
    EndAgent();
}

INSTANTIATE_TEST_SUITE_P(
    Headsets, FormatChange,
    testing::Values(FormatCase{"ToldAtOnce", 24000, 1, 0, false}, FormatCase{"ToldLate", 24000, 1, 1500, false},
                    FormatCase{"RateOnlyToldLate", 16000, 2, 1500, false},
                    FormatCase{"ChannelsOnly", 48000, 1, 0, false},
                    FormatCase{"AsTheMicrophoneOpens", 24000, 1, 0, true},
                    FormatCase{"AsTheMicrophoneOpensToldLate", 16000, 1, 1500, true},
                    FormatCase{"ProceduresNoLongerCalled", 24000, 1, 0, false, true}),
    [](const testing::TestParamInfo<FormatCase>& param) { return param.param.name; });

// The headset goes hands-free under the pass-through and back to music (48 kHz stereo) as soon as
// nobody has its microphone open: when the agent closes it to set up again, the format it has
// just read is gone. The recorder hears the headset at its level again, and the agent's
// procedures end up on the headset and the output only.
TEST_F(DeviceEvents, AHeadsetBackToMusicAsTheAgentClosesItIsFollowed)
{
    server.AddDevice(kUsbMic);
    ASSERT_TRUE(server.SetDefaultInput("usb-mic"));
    StartAgentAndRecorder(7);
    ASSERT_GE(MsUntilOn("usb-mic", Clock::now(), 15s), 0) << "the pass-through never ran";
    std::this_thread::sleep_for(2s);
    server.SwitchFormatOnClose("usb-mic", 48000, 2);
    const auto switched = Clock::now();
    server.SetFormat("usb-mic", 24000, 1);
    const int recovered = MsUntilLevel("usb-mic", 0.5, switched);
    EXPECT_GE(recovered, 0) << "the output never played the input's level again";
    RecordProperty("recovery_ms", recovered);

    auto done = recorder->Wait(40s);
    ASSERT_TRUE(done && done->code == 0) << server.Log();
    const Recording r = ReadWav(wav);
    const double end = static_cast<double>(r.samples.size()) / r.rate;
    EXPECT_NEAR(FrequencyBetween(r, end - 1.5, end - 0.2), 1000.0, 15.0);
    EXPECT_NEAR(PeakBetween(r, end - 1.5, end - 0.2), 0.5, 0.03);
    // Whether the agent closed the headset while setting up again or only when the recording
    // ended, it is back in music by now.
    EXPECT_TRUE(Eventually([&] { return DevicesOf(server, agent->Pid()).empty(); }, 10s));
    EXPECT_TRUE(Eventually(
        [&] {
            for (const auto& d : server.State().value("devices", nlohmann::json::array())) {
                if (d.value("uid", "") == "usb-mic") {
                    return d.value("rate", 0.0) == 48000.0 && d.value("inputChannels", 0) == 2;
                }
            }
            return false;
        },
        5s));
    EndAgent();
}

// ---- The audio server restarts, the machine sleeps, a cycle comes late --------------------------

// Every registration of the agent goes with the old server, and the ids may now name other
// objects. The agent notices at once, drops what it held, shows the driver's devices again with
// its heartbeat and runs the pass-through for the next recording; its listeners are set up anew,
// so that it follows the default input at once again.
TEST_F(DeviceEvents, AfterARestartThePassThroughRunsForTheNextRecording)
{
    server.AddDevice(kUsbMic);
    StartAgentAndRecorder(60);
    ASSERT_GE(MsUntilOn(kBuiltInMicUID, Clock::now(), 15s), 0);

    server.Restart(300);
    const auto back = Clock::now();
    ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 5s)) << "the devices stayed hidden";
    RecordProperty("shown_after_ms", int(Seconds(Clock::now() - back) * 1000));
    recorder->Signal(SIGKILL);
    recorder->Wait(5s);
    // The recorder may have opened the microphone again before it was killed; once its pid has
    // left the reader list, nothing of the agent's runs on the hardware that came back.
    EXPECT_TRUE(Eventually([&] { return DevicesOf(server, agent->Pid()).empty(); }, 10s));

    recorder = StartRecorder(server.Environment(), "Korvalen Microphone", 5, wav);
    const auto recording = Clock::now();
    const int running = MsUntilOn(kBuiltInMicUID, recording);
    ASSERT_GE(running, 0) << "the pass-through did not run for the new recording";
    RecordProperty("running_after_recorder_ms", running);

    // The default-input listener is there again: the pass-through follows a switch.
    ASSERT_TRUE(server.SetDefaultInput("usb-mic"));
    EXPECT_GE(MsUntilOn("usb-mic", Clock::now()), 0);

    auto done = recorder->Wait(40s);
    ASSERT_TRUE(done && done->code == 0) << server.Log();
    const Recording r = ReadWav(wav);
    const double end = static_cast<double>(r.samples.size()) / r.rate;
    EXPECT_NEAR(FrequencyBetween(r, end - 1.5, end - 0.2), 1000.0, 15.0);
    EXPECT_TRUE(Eventually([&] { return DevicesOf(server, agent->Pid()).empty(); }, 10s));
    EndAgent();
}

// The microphone refuses to start for a while, as when another process holds it for itself. The
// agent sees the refusal and leaves nothing registered on either device meanwhile (a procedure
// registered but never called would be found stalled and set up again, over and over); it tries
// again after growing pauses, and once the microphone accepts, the output plays it within a
// second and a half.
TEST_F(DeviceEvents, AMicrophoneThatRefusesToStartIsTriedAgainAndPlaysOnceItAccepts)
{
    server.RefuseStart(kBuiltInMicUID, 4.0);
    const auto accepts = Clock::now() + 4s;
    StartAgentAndRecorder(30);
    std::set<int> idleBefore;
    bool leftIdle = false;
    while (Clock::now() < accepts - 200ms) {
        // A registration of the start's own moment may show; one that outlasts 100 ms is left over.
        const std::set<int> idle = IdleRegistrations(server, agent->Pid());
        for (const int id : idle) {
            leftIdle = leftIdle || idleBefore.count(id) != 0;
        }
        idleBefore = idle;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(leftIdle) << "a procedure stayed registered on a device that refused to start";
    const int recovered = MsUntilLevel(kBuiltInMicUID, 0.25, accepts);
    ASSERT_GE(recovered, 0) << "the output never played the microphone";
    RecordProperty("recovery_ms", recovered);
    EXPECT_LT(recovered, 1500);
    EXPECT_TRUE(IdleRegistrations(server, agent->Pid()).empty());

    recorder->Signal(SIGTERM);
    recorder->Wait(15s);
    EXPECT_TRUE(Eventually([&] { return DevicesOf(server, agent->Pid()).empty(); }, 10s));
    EndAgent();
}

// The headset's switch to hands-free is armed for its next start when the server restarts: on the
// new server the agent's first start changes the rate it has just read, and the pass-through
// follows.
TEST_F(DeviceEvents, ASwitchArmedOverARestartIsFollowedOnTheNewServer)
{
    server.AddDevice(kUsbMic);
    ASSERT_TRUE(server.SetDefaultInput("usb-mic"));
    StartAgentAndRecorder(60);
    ASSERT_GE(MsUntilOn("usb-mic", Clock::now(), 15s), 0);
    server.SwitchFormatOnIOStart("usb-mic", 24000, 1);  // IO runs: it waits for the next start
    server.Restart(300);
    recorder->Signal(SIGKILL);
    recorder->Wait(5s);
    ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 5s)) << "the devices stayed hidden";

    recorder = StartRecorder(server.Environment(), "Korvalen Microphone", 5, wav);
    const int playing = MsUntilLevel("usb-mic", 0.5, Clock::now());
    ASSERT_GE(playing, 0) << "the output never played the headset after the restart";
    auto done = recorder->Wait(40s);
    ASSERT_TRUE(done && done->code == 0) << server.Log();
    const Recording r = ReadWav(wav);
    const double end = static_cast<double>(r.samples.size()) / r.rate;
    EXPECT_NEAR(FrequencyBetween(r, end - 1.5, end - 0.2), 1000.0, 15.0);
    EXPECT_TRUE(Eventually([&] { return DevicesOf(server, agent->Pid()).empty(); }, 10s));
    EndAgent();
}

// The user picks a microphone that another application holds for itself for 2 s: the agent's
// start fails meanwhile, and once the device accepts, the recorder hears it within 1.5 s.
TEST_F(DeviceEvents, AMicrophoneThatRefusesToStartIsPlayedSoonAfterItAccepts)
{
    server.AddDevice(kUsbMic);
    StartAgentAndRecorder(60);
    ASSERT_GE(MsUntilOn(kBuiltInMicUID, Clock::now(), 15s), 0);
    ASSERT_GE(MsUntilLevel(kBuiltInMicUID, 0.25, Clock::now()), 0);

    server.RefuseStart("usb-mic", 2.0);
    const auto accepts = Clock::now() + 2s;
    ASSERT_TRUE(server.SetDefaultInput("usb-mic"));
    std::this_thread::sleep_for(2s);
    const int recovered = MsUntilLevel("usb-mic", 0.5, accepts);
    ASSERT_GE(recovered, 0) << "the output never played the microphone after it accepted";
    RecordProperty("recovery_ms", recovered);
    EXPECT_LT(recovered, 1500);

    recorder->Signal(SIGTERM);
    recorder->Wait(15s);
    EXPECT_TRUE(Eventually([&] { return DevicesOf(server, agent->Pid()).empty(); }, 10s));
    EndAgent();
}

// A user's recording tool keeps recording across a restart of the audio server: korvalen-record
// opens "Korvalen Microphone" again once the agent's heartbeat shows it, gets all the frames it
// was asked for, and its last seconds are the microphone passed through again.
TEST_F(DeviceEvents, TheRecorderOpensTheMicrophoneAgainAfterARestart)
{
    StartAgentAndRecorder(8);
    ASSERT_GE(MsUntilLevel(kBuiltInMicUID, 0.25, Clock::now(), 15s), 0);
    server.Restart(300);
    auto done = recorder->Wait(40s);
    ASSERT_TRUE(done && done->code == 0) << "the recorder did not get its frames\n" << server.Log();
    const Recording r = ReadWav(wav);
    const double end = static_cast<double>(r.samples.size()) / r.rate;
    ASSERT_NEAR(end, 8.0, 0.01);
    EXPECT_NEAR(FrequencyBetween(r, end - 1.5, end - 0.2), 440.0, 10.0);
    EXPECT_NEAR(PeakBetween(r, end - 1.5, end - 0.2), 0.25, 0.03);
    EXPECT_TRUE(Eventually([&] { return DevicesOf(server, agent->Pid()).empty(); }, 10s));
    EndAgent();
}

// No device runs a cycle while the machine sleeps: the agent sees its procedures stop being
// called and sets the pass-through up anew, so that on waking it starts from a reset (no audio
// from before the sleep) and plays the microphone again within a second and a half. The heartbeat
// goes on meanwhile.
TEST_F(DeviceEvents, AfterASleepThePassThroughPlaysAgain)
{
    StartAgentAndRecorder(60);
    ASSERT_GE(MsUntilOn(kBuiltInMicUID, Clock::now(), 15s), 0);
    ASSERT_GE(MsUntilLevel(kBuiltInMicUID, 0.25, Clock::now()), 0);

    server.Sleep(3.0);
    const auto wake = Clock::now() + 3s;
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(server.DevicesShown()) << "the heartbeat stopped during the sleep";
    const int recovered = MsUntilLevel(kBuiltInMicUID, 0.25, wake);
    ASSERT_GE(recovered, 0) << "the output stayed silent after the wake";
    RecordProperty("recovery_ms", recovered);
    EXPECT_LT(recovered, 1500);

    recorder->Signal(SIGTERM);
    recorder->Wait(15s);
    EXPECT_TRUE(Eventually([&] { return DevicesOf(server, agent->Pid()).empty(); }, 10s));
    EndAgent();
}

// A late cycle of the microphone, short and long (beyond what a client's ring holds): the output
// plays the microphone again at its level.
TEST_F(DeviceEvents, AfterALateCycleThePassThroughPlaysAgain)
{
    StartAgentAndRecorder(60);
    ASSERT_GE(MsUntilOn(kBuiltInMicUID, Clock::now(), 15s), 0);
    ASSERT_GE(MsUntilLevel(kBuiltInMicUID, 0.25, Clock::now()), 0);
    for (const unsigned periods : {4u, 20u, 60u}) {
        SCOPED_TRACE(std::to_string(periods) + " periods late");
        const auto stalled = Clock::now();
        server.Stall(kBuiltInMicUID, periods);
        std::this_thread::sleep_for(std::chrono::milliseconds(periods * 512 * 1000 / 44100));
        const int recovered = MsUntilLevel(kBuiltInMicUID, 0.25, stalled);
        EXPECT_GE(recovered, 0);
        RecordProperty("recovery_ms_" + std::to_string(periods), recovered);
        std::this_thread::sleep_for(1s);
    }
    recorder->Signal(SIGTERM);
    recorder->Wait(15s);
    EXPECT_TRUE(Eventually([&] { return DevicesOf(server, agent->Pid()).empty(); }, 10s));
    EndAgent();
}

}  // namespace
}  // namespace e2e
