// The agent's life as the application sees it: the heartbeat keeps the driver's devices shown,
// and every way of ending it gives the default input back and hides the devices at once.
#include "Rig.h"

#include <gtest/gtest.h>

#include <csignal>

namespace e2e {
namespace {

// The driver hides its devices when no heartbeat came for more than 4 s; an agent that stays
// idle for longer keeps them shown the whole time.
TEST(Lifecycle, HeartbeatKeepsTheDevicesShownWhileIdle)
{
    AudioServer server;
    EXPECT_TRUE(server.DevicesHidden());
    auto agent = StartAgent(server.Environment());
    ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 10s));
    const auto until = Clock::now() + 7s;
    while (Clock::now() < until) {
        ASSERT_TRUE(server.DevicesShown()) << "the devices vanished while the agent ran";
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(agent->Running());
}

enum class Ending { EndOfInput, Term, Int, Hup };

std::string Name(Ending e)
{
    switch (e) {
    case Ending::EndOfInput: return "end of input";
    case Ending::Term: return "SIGTERM";
    case Ending::Int: return "SIGINT";
    case Ending::Hup: return "SIGHUP";
    }
    return "?";
}

void End(Process& agent, Ending e)
{
    switch (e) {
    case Ending::EndOfInput: agent.CloseStdin(); break;
    case Ending::Term: agent.Signal(SIGTERM); break;
    case Ending::Int: agent.Signal(SIGINT); break;
    case Ending::Hup: agent.Signal(SIGHUP); break;
    }
}

const std::vector<Ending> kEndings = {Ending::EndOfInput, Ending::Term, Ending::Int, Ending::Hup};

// Each ending, while the virtual microphone is the default input: the agent exits promptly with status 0, the default input is the previous device again, and the
// devices are hidden at once rather than by the driver's 4-second watchdog.
TEST(Lifecycle, EveryEndingShutsDownInOrder)
{
    AudioServer server;
    for (const Ending e : kEndings) {
        SCOPED_TRACE(Name(e));
        auto agent = StartAgent(server.Environment());
        ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 10s));
        agent->Send("default on\n");
        ASSERT_EQ(agent->ReadLine(10s), R"({"ok":true,"previous":")" + kBuiltInMicName + "\"}");
        ASSERT_EQ(server.DefaultInputUID(), kMicrophoneUID);
        // Let the agent settle into its idle wait, where a signal usually finds it.
        EXPECT_TRUE(agent->Silent(1500ms));

        const auto start = Clock::now();
        End(*agent, e);
        auto exit = agent->Wait(10s);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(exit) << "the agent did not end";
        EXPECT_FALSE(exit->signalled) << "killed by signal " << exit->code;
        EXPECT_EQ(exit->code, 0);
        EXPECT_LT(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(agent->ReadAll(1s), "");

        // The driver's own watchdog would take more than 4 s.
        EXPECT_EQ(server.DefaultInputUID(), kBuiltInMicUID);
        EXPECT_TRUE(Eventually([&] { return server.DevicesHidden(); }, 1500ms));
    }
}

// Started by an application that holds many descriptors open, the agent's wake pipe lands beyond
// what an fd_set can name: the agent still follows a switch of the default input as the listener
// wakes it, answers its commands and ends at the end of its input.
TEST(Lifecycle, WorksWithItsWakePipeOnDescriptorsAboveOneThousand)
{
    AudioServer server;
    Process::Options options;
    options.env = server.Environment();
    // Descriptors 3 to 1099 are taken (and inherited), so the agent's pipe gets 1100 and 1101.
    options.args = {"-c", "for ((fd = 3; fd < 1100; ++fd)); do eval \"exec $fd</dev/null\"; done; exec \"$0\"",
                    AgentPath()};
    Process agent("/bin/bash", options);
    ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 10s));
    agent.Send("sync\n");
    ASSERT_EQ(agent.ReadLine(10s), R"({"ok":false,"error":"unknown command"})");
    // The virtual microphone made the default by hand, unasked: the agent, woken by its
    // default-input listener, moves the default back to the real microphone.
    ASSERT_TRUE(server.SetDefaultInput(kMicrophoneUID));
    EXPECT_TRUE(Eventually([&] { return server.DefaultInputUID() == kBuiltInMicUID; }, 5s));
    agent.Send("default off\n");
    EXPECT_EQ(agent.ReadLine(10s), R"({"ok":true})");
    agent.CloseStdin();
    const auto exit = agent.Wait(10s);
    ASSERT_TRUE(exit) << "the agent did not end";
    EXPECT_FALSE(exit->signalled) << "killed by signal " << exit->code;
    EXPECT_EQ(exit->code, 0);
    EXPECT_TRUE(Eventually([&] { return server.DevicesHidden(); }, 1500ms));
}

// With no audio server the agent still lives, answers and ends cleanly on every path.
TEST(Lifecycle, EveryEndingWithoutAServer)
{
    NoServer none;
    for (const Ending e : kEndings) {
        SCOPED_TRACE(Name(e));
        auto agent = StartAgent(none.Environment());
        agent->Send("default off\n");
        ASSERT_EQ(agent->ReadLine(10s), R"({"ok":true})");
        EXPECT_TRUE(agent->Silent(1200ms));
        const auto start = Clock::now();
        End(*agent, e);
        auto exit = agent->Wait(10s);
        ASSERT_TRUE(exit);
        EXPECT_FALSE(exit->signalled);
        EXPECT_EQ(exit->code, 0);
        EXPECT_LT(Clock::now() - start, 2500ms);
    }
}

}  // namespace
}  // namespace e2e
