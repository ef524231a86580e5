// The agent's command channel as the desktop application uses it: lines on a pipe, one JSON
// reply per command, in order. These cases need no audio server: with none running every
// CoreAudio call fails cleanly, as on a Mac without the driver.
#include "Rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace e2e {
namespace {

const std::string kUnknown = R"({"ok":false,"error":"unknown command"})";
const std::string kOk = R"({"ok":true})";
const std::string kNotOnThisMac = R"({"ok":false,"error":"Korvalen Microphone is not on this Mac."})";

struct LineCase {
    std::string line;                   // without its LF
    std::optional<std::string> reply;   // nullopt: no reply at all
};

// Each line is sent with its LF, all of them in one write; the replies must come in exactly
// this order and nothing else may come.
TEST(CommandChannel, RepliesToEachLineExactlyAndInOrder)
{
    const std::vector<LineCase> cases = {
        {"default on\r", kUnknown},  // a CR stays part of the line
        {" default on", kUnknown},
        {"Default on", kUnknown},
        {"default  on", kUnknown},
        {"default off", kOk},
        {"", std::nullopt},
        {" ", kUnknown},
        {"own", kUnknown},
        {"own ", std::nullopt},
        {"own 12,abc,-4,12, 7", std::nullopt},
        {"Own 1", kUnknown},
        {"default off ", kUnknown},
        {"default", kUnknown},
        {"default off", kOk},
        {"\xC3\xA9", kUnknown},
    };
    NoServer none;
    auto agent = StartAgent(none.Environment());
    std::string input;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        input += c.line + "\n";
        if (c.reply) {
            expected.push_back(*c.reply);
        }
    }
    agent->Send(input);
    std::vector<std::string> got;
    for (size_t i = 0; i < expected.size(); ++i) {
        auto line = agent->ReadLine(10s);
        ASSERT_TRUE(line) << "reply " << i << " missing";
        got.push_back(*line);
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(agent->Silent(1500ms)) << "an extra reply came";
    agent->CloseStdin();
    auto exit = agent->Wait(5s);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signalled);
    EXPECT_EQ(exit->code, 0);
}

TEST(CommandChannel, CommandSplitAcrossWritesRunsOnceItsLineEnds)
{
    NoServer none;
    auto agent = StartAgent(none.Environment());
    agent->Send("defau");
    EXPECT_TRUE(agent->Silent(1500ms));  // at least one loop pass sees the half line
    agent->Send("lt of");
    EXPECT_TRUE(agent->Silent(300ms));
    agent->Send("f\nbogus\ndefault");
    EXPECT_EQ(agent->ReadLine(10s), kOk);
    EXPECT_EQ(agent->ReadLine(10s), kUnknown);
    EXPECT_TRUE(agent->Silent(500ms));
    agent->Send(" off\n");
    EXPECT_EQ(agent->ReadLine(10s), kOk);
}

// A last command without its LF is dropped at end of input: "default on" would take about 3 s
// without a server and then answer, so a prompt, silent exit shows it never ran.
TEST(CommandChannel, LastCommandWithoutLineFeedIsNotRunAtEndOfInput)
{
    NoServer none;
    auto agent = StartAgent(none.Environment());
    agent->Send("default off\ndefault on");
    EXPECT_EQ(agent->ReadLine(10s), kOk);
    const auto closed = Clock::now();
    agent->CloseStdin();
    auto exit = agent->Wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_LT(Clock::now() - closed, 2500ms);
    EXPECT_EQ(exit->code, 0);
    EXPECT_FALSE(exit->signalled);
    EXPECT_EQ(agent->ReadAll(2s), "");
}

// "default on" looks for the microphone for about 3 s; commands sent meanwhile are read only
// afterwards and answered in their order.
TEST(CommandChannel, CommandsSentWhileDefaultOnWaitsAreAnsweredAfterwardsInOrder)
{
    NoServer none;
    auto agent = StartAgent(none.Environment());
    const auto sent = Clock::now();
    agent->Send("default on\n");
    std::this_thread::sleep_for(300ms);
    agent->Send("bogus\ndefault off\n");
    EXPECT_EQ(agent->ReadLine(15s), kNotOnThisMac);
    const auto waited = Clock::now() - sent;
    EXPECT_GE(waited, 2500ms);
    EXPECT_LT(waited, 8s);
    EXPECT_EQ(agent->ReadLine(5s), kUnknown);
    EXPECT_EQ(agent->ReadLine(5s), kOk);
    // The agent goes on after the failure.
    agent->Send("default off\n");
    EXPECT_EQ(agent->ReadLine(5s), kOk);
}

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// A writer that never ends its line must not make the agent grow without end: a line beyond
// 1 MiB is dropped whole, answered once as unknown, and the channel works on.
TEST(CommandChannel, OverlongLineIsDroppedAndAnsweredOnce)
{
    NoServer none;
    Env env = none.Environment();
    // Under AddressSanitizer freed memory is held back in a quarantine, which would hide what
    // the agent itself keeps; without it the resident size tells.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
    auto agent = StartAgent(env);
    agent->Send("default off\n");
    ASSERT_EQ(agent->ReadLine(10s), kOk);
    const long before = ResidentKiB(agent->Pid());
    ASSERT_GT(before, 0);

    // 12 MiB without an LF; it begins like a command to show that no prefix of it is run.
    const std::string block(64 * 1024, 'x');
    agent->Send("default off");
    for (int i = 0; i < 12 * 16; ++i) {
        agent->Send(block);
    }
    // All but a pipe's worth has been read once the writes are through; let the agent take the rest.
    std::this_thread::sleep_for(1s);
    const long after = ResidentKiB(agent->Pid());
    EXPECT_LT(after - before, 6 * 1024) << "resident memory grew from " << before << " to " << after << " KiB";
    agent->Send("\ndefault off\n");
    EXPECT_EQ(agent->ReadLine(30s), kUnknown);
    EXPECT_EQ(agent->ReadLine(10s), kOk);
    EXPECT_TRUE(agent->Silent(500ms));

    // The bound itself: an "own " line of exactly 1 MiB is still run (silently); one byte more
    // and it is dropped and answered.
    const size_t mib = 1024 * 1024;
    agent->Send("own " + std::string(mib - 4, ',') + "\n");
    agent->Send("own " + std::string(mib - 3, ',') + "\ndefault off\n");
    EXPECT_EQ(agent->ReadLine(30s), kUnknown);
    EXPECT_EQ(agent->ReadLine(10s), kOk);
    EXPECT_TRUE(agent->Silent(500ms));
}

// The application may close its end of standard output early; the agent must not die of
// SIGPIPE but go on until its input ends.
TEST(CommandChannel, ClosedStandardOutputDoesNotEndTheAgent)
{
    NoServer none;
    auto agent = StartAgent(none.Environment());
    agent->CloseStdout();
    agent->Send("bogus\ndefault off\nbogus\n");
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(agent->Running());
    agent->CloseStdin();
    auto exit = agent->Wait(10s);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signalled) << "signal " << exit->code;
    EXPECT_EQ(exit->code, 0);
}

// Started without any standard input, the agent can never be told anything: it ends at once, as
// at end of input, instead of spinning through its loop.
TEST(CommandChannel, NoStandardInputEndsTheAgent)
{
    NoServer none;
    Process::Options options;
    options.env = none.Environment();
    options.pipeStdin = false;
    options.closeStdin = true;
    Process agent(AgentPath(), options);
    auto exit = agent.Wait(5s);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_FALSE(exit->signalled);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(agent.ReadAll(1s), "");
}

}  // namespace
}  // namespace e2e
