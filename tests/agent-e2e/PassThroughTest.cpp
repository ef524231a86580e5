// The road of one recording: a program records from "Korvalen Microphone" and hears the real
// default input through the agent's pass-through; and the default-input switching around it.
#include "Rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace e2e {
namespace {

const std::string kDefaultOnOk = R"({"ok":true,"previous":")" + kBuiltInMicName + "\"}";

bool RunsOn(AudioServer& server, pid_t pid, const std::string& uid)
{
    for (int client : server.Clients(uid)) {
        if (client == pid) {
            return true;
        }
    }
    return false;
}

// The agent's pass-through is running: it reads the input and plays into "Korvalen Output".
bool PassThroughRuns(AudioServer& server, pid_t agent, const std::string& inputUID = kBuiltInMicUID)
{
    return RunsOn(server, agent, inputUID) && RunsOn(server, agent, kOutputUID);
}

bool Stopped(AudioServer& server, pid_t agent, const std::string& inputUID = kBuiltInMicUID)
{
    return !RunsOn(server, agent, inputUID) && !RunsOn(server, agent, kOutputUID);
}

// Stays true for the whole window (a pass-through that must not start).
template <class Condition>
bool Throughout(Condition condition, Clock::duration window)
{
    const auto until = Clock::now() + window;
    while (Clock::now() < until) {
        if (!condition()) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class PassThrough : public testing::Test {
protected:
    void StartAgentAndWaitForDevices(const Env& extra = {})
    {
        Env env = server.Environment();
        for (const auto& [k, v] : extra) {
            env[k] = v;
        }
        agent = StartAgent(env);
        ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 10s));
    }
    void Ask(const std::string& command, const std::string& reply)
    {
        agent->Send(command + "\n");
        EXPECT_EQ(agent->ReadLine(15s), reply) << command;
    }
    // An unknown line is answered at once: once its reply is there, every earlier line was run.
    void Sync() { Ask("sync", R"({"ok":false,"error":"unknown command"})"); }

    AudioServer server;
    TempDir dir;
    std::unique_ptr<Process> agent;
};

// The built-in microphone is a 440 Hz sine of amplitude 0.25 at 44100 Hz. A recorder on the
// virtual microphone hears it within about a second; after the recorder ends, the driver keeps
// its pid in the reader list for 1.5 s and the agent's next pass stops.
TEST_F(PassThrough, RecorderHearsTheMicrophoneAndThePassThroughStopsAfterIt)
{
    StartAgentAndWaitForDevices();
    EXPECT_TRUE(Throughout([&] { return Stopped(server, agent->Pid()); }, 2s)) << "runs with nobody recording";

    const std::string wav = dir.Path() + "/r.wav";
    auto recorder = StartRecorder(server.Environment(), "Korvalen Microphone", 4, wav);
    auto done = recorder->Wait(40s);
    ASSERT_TRUE(done && done->code == 0 && !done->signalled) << server.Log();
    const auto ended = Clock::now();

    const Recording r = ReadWav(wav);
    ASSERT_EQ(r.rate, 48000);
    const double onset = Onset(r, 0.05f);
    ASSERT_GE(onset, 0) << "the recorder heard nothing";
    RecordProperty("onset_ms", int(onset * 1000));
    EXPECT_LT(onset, 2.0) << "heard only after " << onset << " s";  // about 1 s: one loop pass and priming
    EXPECT_NEAR(FrequencyBetween(r, onset + 0.5, 4.0), 440.0, 8.0);
    // Gain 1.0: the level passes unchanged (no soft clip below full scale).
    EXPECT_NEAR(PeakBetween(r, onset + 0.5, 4.0), 0.25, 0.02);

    ASSERT_TRUE(Eventually([&] { return Stopped(server, agent->Pid()); }, 10s));
    const double stopAfter = std::chrono::duration<double>(Clock::now() - ended).count();
    RecordProperty("stop_ms", int(stopAfter * 1000));
    EXPECT_LT(stopAfter, 4.0) << "stopped only " << stopAfter << " s after the recorder";
}

// The agent hears of a new reader from the audio system (the microphone starts running, the
// driver's reader list changes) and, whatever it hears, from its own pass. Its pass is made to
// come only every ten minutes by a test hook, or its listening is switched off; the test itself
// writes the heartbeat meanwhile, so that the devices stay whatever the agent's pass does.
TEST_F(PassThrough, ARecorderIsHeardOfByTheNewsAndByThePassAlike)
{
    const std::string kTenMinutes = "600000";
    struct Row {
        const char* name;
        Env env;
        bool starts;
    };
    const Row rows[] = {
        {"rare pass, listening: the news starts it", {{"KORVALEN_AGENT_PASS_PERIOD_MS", kTenMinutes}}, true},
        {"pass every second, deaf to news: the pass starts it", {{"KORVALEN_AGENT_IGNORE_READER_NEWS", "1"}}, true},
        {"rare pass, deaf to news: nothing starts it",
         {{"KORVALEN_AGENT_PASS_PERIOD_MS", kTenMinutes}, {"KORVALEN_AGENT_IGNORE_READER_NEWS", "1"}},
         false},
    };
    struct Heart {
        AudioServer& server;
        std::atomic<bool> beating{true};
        std::thread thread{[this] {
            while (beating) {
                server.Heartbeat("on");
                std::this_thread::sleep_for(500ms);
            }
        }};
        ~Heart()
        {
            beating = false;
            thread.join();
        }
    } heart{server};
    for (const Row& row : rows) {
        // Every agent starts with nobody in the driver's list (a recorder of the row before stays
        // listed 1.5 s after its last cycle).
        ASSERT_TRUE(Eventually([&] { return server.Readers() == std::string(); }, 5s));
        SCOPED_TRACE(row.name);
        StartAgentAndWaitForDevices(row.env);
        // The agent's first passes (on its start, on the devices appearing) are over.
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(Stopped(server, agent->Pid()));

        auto recorder = StartRecorder(server.Environment(), "Korvalen Microphone", 4, dir.Path() + "/r.wav");
        if (row.starts) {
            EXPECT_TRUE(Eventually([&] { return PassThroughRuns(server, agent->Pid()); }, 4s));
        } else {
            EXPECT_TRUE(Throughout([&] { return Stopped(server, agent->Pid()); }, 3s));
        }
        recorder->Wait(40s);
        agent->CloseStdin();
        EXPECT_TRUE(agent->Wait(10s));
        ASSERT_TRUE(Eventually([&] { return Stopped(server, agent->Pid()); }, 10s));
    }
}

// Processes the application declares its own do not count as recorders. The list is replaced
// by every "own " line; pieces are read as numbers with leading blanks, and a value that does
// not fit 32 bits is dropped rather than wrapped onto somebody's pid.
TEST_F(PassThrough, OwnProcessesDoNotStartIt)
{
    StartAgentAndWaitForDevices();
    auto recorder = StartRecorder(server.Environment(), "Korvalen Microphone", 60, dir.Path() + "/r.wav", true);
    const pid_t pid = recorder->Pid();
    agent->Send("own 12,abc,-4,12, " + std::to_string(pid) + "\n");
    Sync();
    recorder->Send("go\n");
    ASSERT_TRUE(Eventually([&] { return RunsOn(server, pid, "com.korvalen.audio.microphone"); }, 15s));
    EXPECT_TRUE(Throughout([&] { return Stopped(server, agent->Pid()); }, 3s)) << "started for an own process";

    const long long wrapped = static_cast<long long>(pid) + (1LL << 32);
    agent->Send("own " + std::to_string(wrapped) + "\n");
    EXPECT_TRUE(Eventually([&] { return PassThroughRuns(server, agent->Pid()); }, 5s)) << "a wrapped value hid the recorder";

    agent->Send("own " + std::to_string(pid) + ",\n");
    EXPECT_TRUE(Eventually([&] { return Stopped(server, agent->Pid()); }, 5s));

    agent->Send("own \n");
    EXPECT_TRUE(Eventually([&] { return PassThroughRuns(server, agent->Pid()); }, 5s));
    recorder->Signal(SIGTERM);
    recorder->Wait(15s);
}

// The user picks another input while the pass-through runs: it moves to the new device, and
// the recorder hears the new device's tone.
TEST_F(PassThrough, FollowsTheDefaultInput)
{
    server.AddDevice({.uid = "usb-mic", .name = "USB Mic", .rate = 48000, .channels = 2, .sineHz = 1000, .amplitude = 0.5});
    StartAgentAndWaitForDevices();
    const std::string wav = dir.Path() + "/r.wav";
    auto recorder = StartRecorder(server.Environment(), "Korvalen Microphone", 8, wav);
    ASSERT_TRUE(Eventually([&] { return PassThroughRuns(server, agent->Pid()); }, 15s));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(server.SetDefaultInput("usb-mic"));
    EXPECT_TRUE(Eventually([&] { return PassThroughRuns(server, agent->Pid(), "usb-mic"); }, 5s));
    EXPECT_FALSE(RunsOn(server, agent->Pid(), kBuiltInMicUID));
    auto done = recorder->Wait(40s);
    ASSERT_TRUE(done && done->code == 0);

    const Recording r = ReadWav(wav);
    const double onset = Onset(r, 0.05f);
    ASSERT_GE(onset, 0);
    EXPECT_NEAR(FrequencyBetween(r, onset + 0.3, onset + 1.5), 440.0, 10.0);
    EXPECT_NEAR(FrequencyBetween(r, 6.5, 8.0), 1000.0, 15.0);
    EXPECT_NEAR(PeakBetween(r, 6.5, 8.0), 0.5, 0.03);
}

// "default on" makes the virtual microphone the default and stops the pass-through even while
// somebody records; "default off" gives the previous device back and the pass-through resumes.
TEST_F(PassThrough, DefaultOnStopsItAndDefaultOffGivesTheDeviceBack)
{
    StartAgentAndWaitForDevices();
    auto recorder = StartRecorder(server.Environment(), "Korvalen Microphone", 60, dir.Path() + "/r.wav");
    ASSERT_TRUE(Eventually([&] { return PassThroughRuns(server, agent->Pid()); }, 15s));

    Ask("default on", kDefaultOnOk);
    EXPECT_EQ(server.DefaultInputUID(), kMicrophoneUID);
    EXPECT_TRUE(Stopped(server, agent->Pid()));
    EXPECT_TRUE(Throughout([&] { return Stopped(server, agent->Pid()); }, 2500ms));
    // Again while already the default: nothing written, the remembered device named again.
    Ask("default on", kDefaultOnOk);
    EXPECT_EQ(server.DefaultInputUID(), kMicrophoneUID);

    Ask("default off", R"({"ok":true})");
    EXPECT_EQ(server.DefaultInputUID(), kBuiltInMicUID);
    EXPECT_TRUE(Eventually([&] { return PassThroughRuns(server, agent->Pid()); }, 5s));
    // A second "default off" has nothing to give back.
    Ask("default off", R"({"ok":true})");
    EXPECT_EQ(server.DefaultInputUID(), kBuiltInMicUID);
    recorder->Signal(SIGTERM);
    recorder->Wait(15s);
}

// While the wish is set, an input the user picks is kept, and "default off" leaves it alone.
TEST_F(PassThrough, UserChoiceDuringTheWishIsKept)
{
    server.AddDevice({.uid = "usb-mic", .name = "USB Mic", .rate = 48000});
    StartAgentAndWaitForDevices();
    Ask("default on", kDefaultOnOk);
    ASSERT_TRUE(server.SetDefaultInput("usb-mic"));
    EXPECT_TRUE(Throughout([&] { return server.DefaultInputUID() == "usb-mic"; }, 2500ms));
    Ask("default off", R"({"ok":true})");
    EXPECT_TRUE(Throughout([&] { return server.DefaultInputUID() == "usb-mic"; }, 2500ms));
}

// The audio server restarts while the wish stands: it comes back with the default input on the
// hardware microphone, and the driver's devices only show again on the agent's heartbeat. Once
// the virtual microphone is listed it is the default again; "default off" then gives back the
// device that held the default meanwhile, never the virtual microphone itself. The same when the
// restart finds another device as the default.
TEST_F(PassThrough, TheWishIsAppliedAgainAfterARestartOfTheAudioServer)
{
    server.AddDevice({.uid = "usb-mic", .name = "USB Mic", .rate = 48000});
    StartAgentAndWaitForDevices();
    Ask("default on", kDefaultOnOk);
    ASSERT_EQ(server.DefaultInputUID(), kMicrophoneUID);

    server.Restart(300);
    EXPECT_TRUE(Eventually([&] { return server.DefaultInputUID() == kMicrophoneUID; }, 10s))
        << "the default input stayed " << server.DefaultInputUID();
    Ask("default off", R"({"ok":true})");
    EXPECT_EQ(server.DefaultInputUID(), kBuiltInMicUID);

    // The wish again, and a restart with the USB microphone as the default meanwhile.
    Ask("default on", kDefaultOnOk);
    ASSERT_TRUE(server.SetDefaultInput("usb-mic"));
    server.Restart(300);
    ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 10s));
    EXPECT_TRUE(Eventually([&] { return server.DefaultInputUID() == kMicrophoneUID; }, 10s))
        << "the default input stayed " << server.DefaultInputUID();
    Ask("default off", R"({"ok":true})");
    EXPECT_EQ(server.DefaultInputUID(), "usb-mic");
}

// The system refuses the switch: the second error, and the wish stays (no pass-through) until
// "default off".
TEST_F(PassThrough, RefusedSwitchGivesTheSecondError)
{
    StartAgentAndWaitForDevices();
    auto recorder = StartRecorder(server.Environment(), "Korvalen Microphone", 60, dir.Path() + "/r.wav");
    ASSERT_TRUE(Eventually([&] { return PassThroughRuns(server, agent->Pid()); }, 15s));
    server.RefuseDefaultInput(true);
    Ask("default on", R"({"ok":false,"error":"macOS did not switch the microphone."})");
    EXPECT_EQ(server.DefaultInputUID(), kBuiltInMicUID);
    EXPECT_TRUE(Throughout([&] { return Stopped(server, agent->Pid()); }, 2500ms));
    Ask("default off", R"({"ok":true})");
    EXPECT_TRUE(Eventually([&] { return PassThroughRuns(server, agent->Pid()); }, 5s));
    recorder->Signal(SIGTERM);
    recorder->Wait(15s);
}

// Nobody asked for the virtual microphone as default input: the agent moves the default back
// to the last real device at its next pass.
TEST_F(PassThrough, UnrequestedVirtualDefaultIsMovedBack)
{
    StartAgentAndWaitForDevices();
    Sync();  // at least one pass has seen the built-in microphone as default
    ASSERT_TRUE(server.SetDefaultInput(kMicrophoneUID));
    EXPECT_TRUE(Eventually([&] { return server.DefaultInputUID() == kBuiltInMicUID; }, 5s));
    // With the wish set, the same switch stays.
    Ask("default on", kDefaultOnOk);
    EXPECT_TRUE(Throughout([&] { return server.DefaultInputUID() == kMicrophoneUID; }, 2500ms));
}

}  // namespace
}  // namespace e2e
