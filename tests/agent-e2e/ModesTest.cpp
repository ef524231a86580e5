// The agent's one-shot modes and the choice of mode by the first argument.
#include "Rig.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace e2e {
namespace {

std::string ProbeLine(bool driver, bool shown, const std::string& input, const std::string& output)
{
    return std::string(R"({"driverLoaded":)") + (driver ? "true" : "false") + R"(,"deviceListed":)" +
           (shown ? "true" : "false") + R"(,"defaultInput":")" + input + R"(","defaultOutput":")" + output + "\"}";
}

std::string OneLine(const Env& env, const std::vector<std::string>& args)
{
    auto p = StartAgent(env, args);
    std::string out = p->ReadAll(20s);
    auto exit = p->Wait(20s);
    EXPECT_TRUE(exit && !exit->signalled && exit->code == 0);
    return out;
}

TEST(Modes, ProbeAndCallsWithoutAnyServer)
{
    NoServer none;
    EXPECT_EQ(OneLine(none.Environment(), {"--probe"}), ProbeLine(false, false, "", "") + "\n");
    EXPECT_EQ(OneLine(none.Environment(), {"--calls"}), "[]\n");
}

TEST(Modes, ProbeAndCallsWithTheDriverAbsent)
{
    AudioServer server({.withDriver = false, .devices = {}});
    EXPECT_EQ(OneLine(server.Environment(), {"--probe"}), ProbeLine(false, false, kBuiltInMicName, kBuiltInOutputName) + "\n");
    EXPECT_EQ(OneLine(server.Environment(), {"--calls"}), "[]\n");
}

// Without a running agent the driver hides its devices, and a probe writes no heartbeat of its
// own; with an agent running they are listed.
TEST(Modes, ProbeTellsHiddenFromShownDevices)
{
    AudioServer server;
    const std::string hidden = ProbeLine(true, false, kBuiltInMicName, kBuiltInOutputName) + "\n";
    EXPECT_EQ(OneLine(server.Environment(), {"--probe"}), hidden);
    EXPECT_EQ(OneLine(server.Environment(), {"--probe"}), hidden) << "a probe must not show the devices";
    EXPECT_TRUE(server.DevicesHidden());

    auto agent = StartAgent(server.Environment());
    ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 10s));
    EXPECT_EQ(OneLine(server.Environment(), {"--probe"}), ProbeLine(true, true, kBuiltInMicName, kBuiltInOutputName) + "\n");
    // The virtual microphone as default input shows by its name.
    agent->Send("default on\n");
    ASSERT_EQ(agent->ReadLine(10s), R"({"ok":true,"previous":")" + kBuiltInMicName + "\"}");
    EXPECT_EQ(OneLine(server.Environment(), {"--probe"}), ProbeLine(true, true, "Korvalen Microphone", kBuiltInOutputName) + "\n");
}

// Only the first argument chooses; anything but the two exact options runs the long-running
// mode, which writes nothing until asked and ends with its input.
TEST(Modes, FirstArgumentAloneChoosesTheMode)
{
    NoServer none;
    struct Case {
        std::vector<std::string> args;
        std::string oneShot;  // empty: long-running mode
    };
    const std::string probe = ProbeLine(false, false, "", "") + "\n";
    const std::vector<Case> cases = {
        {{"--probe", "--calls", "extra"}, probe},
        {{"--calls", "--probe"}, "[]\n"},
        {{"extra", "--probe"}, ""},
        {{"--PROBE"}, ""},
        {{"--probe="}, ""},
        {{"--calls "}, ""},
        {{""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto agent = StartAgent(none.Environment(), c.args);
        if (!c.oneShot.empty()) {
            EXPECT_EQ(agent->ReadAll(20s), c.oneShot);
            auto exit = agent->Wait(20s);
            EXPECT_TRUE(exit && !exit->signalled && exit->code == 0);
            continue;
        }
        EXPECT_TRUE(agent->Silent(1200ms));
        EXPECT_TRUE(agent->Running());
        agent->Send("default off\n");
        EXPECT_EQ(agent->ReadLine(10s), R"({"ok":true})");
        agent->CloseStdin();
        auto exit = agent->Wait(10s);
        EXPECT_TRUE(exit && !exit->signalled && exit->code == 0);
    }
}

// "--calls" lists every process that runs input, in the server's order, with its bundle id
// escaped as the agent's JSON rules say (quote and backslash escaped, a tab made a blank).
TEST(Modes, CallsListsCapturingProcessesWithEscapedBundleIDs)
{
    AudioServer server;
    TempDir dir;
    auto agent = StartAgent(server.Environment());
    ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 10s));
    agent->Send("own 1\n");  // not the recorder: the pass-through runs

    const std::string bundle = "com.example.\"rec\"\\x\ty\nz-\xC3\xA9";
    auto recorder = StartRecorder(server.Environment(), "Korvalen Microphone", 30, dir.Path() + "/r.wav", false,
                                  {{"KORVALEN_BUNDLE_ID", bundle}});
    // The recorder and, once the pass-through runs, the agent (reading the hardware microphone).
    ASSERT_TRUE(Eventually([&] { return IsCapturing(server.Environment(), agent->Pid()); }, 15s));
    const std::string calls = OneLine(server.Environment(), {"--calls"});
    const std::string recorderEntry =
        R"({"pid":)" + std::to_string(recorder->Pid()) + R"(,"bundle":"com.example.\"rec\"\\x y z-)" "\xC3\xA9" R"("})";
    const std::string agentEntry = R"({"pid":)" + std::to_string(agent->Pid()) + R"(,"bundle":")" +
                                   std::filesystem::path(AgentPath()).filename().string() + "\"}";
    EXPECT_TRUE(calls == "[" + recorderEntry + "," + agentEntry + "]\n" ||
                calls == "[" + agentEntry + "," + recorderEntry + "]\n")
        << calls;
    recorder->Signal(SIGTERM);
    recorder->Wait(15s);
}

}  // namespace
}  // namespace e2e
