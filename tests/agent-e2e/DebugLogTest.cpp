// The debug log at its fixed place in /tmp, and the two environment variables whose effect it
// shows. These tests own /tmp/kw-pt-debug and /tmp/kw-pt.log while they run.
#include "RateProxy.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

const char* const kMarker = "/tmp/kw-pt-debug";
const char* const kLog = "/tmp/kw-pt.log";

struct LogLine {
    long time = 0;
    double ring = 0, smooth = 0, target = 0, drift = 0;
    std::string gain;
    unsigned dry = 0, cut = 0;
    std::string inRate;
    int legacy = -1;
};

std::vector<std::string> RawLines()
{
    std::vector<std::string> lines;
    std::ifstream in(kLog);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<LogLine> Lines()
{
    static const std::regex format(
        R"(^(\d+) ring=(\d+\.\d)ms smooth=(-?\d+\.\d)ms target=(\d+\.\d)ms drift=([+-]\d+\.\d{3})% )"
        R"(gain=(\d+\.\d\d) dry=(\d+) cut=(\d+) inRate=(\d+) legacy=([01])$)");
    std::vector<LogLine> lines;
    for (const auto& raw : RawLines()) {
        std::smatch m;
        if (!std::regex_match(raw, m, format)) {
            ADD_FAILURE() << "malformed log line: " << raw;
            continue;
        }
        LogLine l;
        l.time = std::stol(m[1]);
        l.ring = std::stod(m[2]);
        l.smooth = std::stod(m[3]);
        l.target = std::stod(m[4]);
        l.drift = std::stod(m[5]);
        l.gain = m[6];
        l.dry = unsigned(std::stoul(m[7]));
        l.cut = unsigned(std::stoul(m[8]));
        l.inRate = m[9];
        l.legacy = std::stoi(m[10]);
        lines.push_back(l);
    }
    return lines;
}

std::string Dump()
{
    std::string all = "\nlog:\n";
    for (const auto& l : RawLines()) {
        all += l + "\n";
    }
    return all;
}

// Agents that these tests did not start (a demo, say) also write to the one log while the
// marker exists. Agents of these tests, from any build tree, run against a folder made by
// TempDir: those of other system tests wait for the machine lock, those of the command-channel
// tests have no server and never run the pass-through.
std::vector<int> ForeignAgents()
{
    const std::string ours =
        "KORVALEN_AUDIO_SERVER_DIR=" + (std::filesystem::temp_directory_path() / "kw-agent-e2e.").string();
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code linkError;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (linkError || exe.filename() != "korvalen-mic-agent") {
            continue;
        }
        std::ifstream environ(entry.path() / "environ");
        bool test = false;
        for (std::string variable; std::getline(environ, variable, '\0');) {
            test = test || variable.rfind(ours, 0) == 0;
        }
        if (!test) {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

void Clear()
{
    unlink(kMarker);
    unlink(kLog);
}

class DebugLog : public testing::Test {
protected:
    void SetUp() override
    {
        if (!Eventually([] { return ForeignAgents().empty(); }, 60s, 500ms)) {
            GTEST_SKIP() << "another korvalen-mic-agent runs on this machine and shares the debug log";
        }
        Clear();
    }
    void TearDown() override
    {
        StopBoth();
        Clear();
    }
    // An agent, and once it shows the devices a recorder on the virtual microphone.
    void StartWith(const Env& extra)
    {
        Env env = server.Environment();
        for (const auto& [k, v] : extra) {
            env[k] = v;
        }
        agent = StartAgent(env);
        ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 10s));
        recorder = StartRecorder(server.Environment(), "Korvalen Microphone", 600, dir.Path() + "/r.wav");
    }
    void StopBoth()
    {
        if (recorder) {
            recorder->Signal(SIGTERM);
            recorder->Wait(15s);
            recorder.reset();
        }
        if (agent) {
            agent->CloseStdin();
            EXPECT_TRUE(agent->Wait(10s));
            agent.reset();
        }
    }
    bool Running()
    {
        for (int pid : server.Clients(kOutputUID)) {
            if (pid == agent->Pid()) {
                return true;
            }
        }
        return false;
    }
    void Ask(const std::string& command, const std::string& reply)
    {
        agent->Send(command + "\n");
        EXPECT_EQ(agent->ReadLine(15s), reply) << command;
    }
    void Touch(const char* path)
    {
        std::ofstream(path).flush();
    }

    AudioServer server;
    TempDir dir;
    std::unique_ptr<Process> recorder;
    std::unique_ptr<Process> agent;
};

// KW_PT_GAIN and KW_PT_LEGACY as the log reports them, and the gain's effect on what reaches
// "Korvalen Output": the built-in microphone's 0.25 sine, clamped at gain 1, tanh(0.25 g) else.
TEST_F(DebugLog, EnvironmentSetsGainAndLegacyMode)
{
    struct Case {
        std::optional<std::string> gain;
        std::optional<std::string> legacy;
        std::string loggedGain;
        int loggedLegacy;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "1.00", 0},
        {"2", std::nullopt, "2.00", 0},
        {"0.5", std::nullopt, "0.50", 0},
        {"4", std::nullopt, "4.00", 0},
        {"4.01", std::nullopt, "1.00", 0},
        {"0.49", std::nullopt, "1.00", 0},
        {"abc", std::nullopt, "1.00", 0},
        {"", std::nullopt, "1.00", 0},
        {"3x", std::nullopt, "3.00", 0},
        {" 2.5", std::nullopt, "2.50", 0},
        {"nan", std::nullopt, "1.00", 0},
        // Legacy mode follows the level instead: 0.1 / RMS 0.177 is clamped to the least gain, 1.
        {std::nullopt, "", "1.00", 1},
        {"3", "0", "1.00", 1},
    };
    Touch(kMarker);
    for (const auto& c : cases) {
        SCOPED_TRACE("KW_PT_GAIN=" + c.gain.value_or("(unset)") + " KW_PT_LEGACY=" + c.legacy.value_or("(unset)"));
        unlink(kLog);
        StartWith({{"KW_PT_GAIN", c.gain}, {"KW_PT_LEGACY", c.legacy}});
        ASSERT_TRUE(Eventually([&] { return Running(); }, 15s));
        // The first lines may come before the input callbacks have applied the gain (passes follow
        // the pass-through's start closely) and legacy mode's gain takes a few dozen callbacks to
        // settle from where it stood: the logged gain is waited for.
        ASSERT_TRUE(Eventually(
            [&] {
                const auto lines = Lines();
                return lines.size() >= 3 && lines.back().gain == c.loggedGain;
            },
            15s))
            << "last logged gain " << (Lines().empty() ? std::string("(none)") : Lines().back().gain);
        const LogLine last = Lines().back();
        EXPECT_EQ(last.gain, c.loggedGain);
        EXPECT_EQ(last.legacy, c.loggedLegacy);
        EXPECT_EQ(last.inRate, "44100");
        if (c.loggedLegacy == 1) {
            // No fill control in legacy mode.
            EXPECT_EQ(last.smooth, 60.0);
            EXPECT_EQ(last.target, 60.0);
            EXPECT_EQ(last.drift, 0.0);
        } else {
            const double g = std::stod(c.loggedGain);
            const double level = g == 1.0 ? 0.25 : std::tanh(0.25 * g);
            // The server's peak is that of the device's last cycle, and a cycle whose answer came
            // late (a loaded machine) mixes silence: the level is asked until a cycle shows it.
            double peak = 0;
            EXPECT_TRUE(Eventually([&] {
                peak = server.Peak(kOutputUID);
                return std::fabs(peak - level) <= 0.02;
            }, 5s)) << "output peak " << peak << ", expected " << level;
        }
        StopBoth();
    }
}

// One line per loop pass, and only while the marker exists and the pass-through runs. A pass
// runs about once a second while idle and once after every read of standard input.
TEST_F(DebugLog, OneLinePerPassWhileMarkerExistsAndEngineRuns)
{
    StartWith({});
    ASSERT_TRUE(Eventually([&] { return Running(); }, 15s));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(access(kLog, F_OK), -1) << "a log without the marker";

    Touch(kMarker);
    ASSERT_TRUE(Eventually([&] { return !Lines().empty(); }, 5s));
    const size_t before = Lines().size();
    std::this_thread::sleep_for(3s);
    const size_t idle = Lines().size() - before;
    EXPECT_GE(idle, 2u);
    EXPECT_LE(idle, 5u);

    // Ten reads, ten passes.
    const size_t beforeReads = Lines().size();
    for (int i = 0; i < 10; ++i) {
        Ask("bogus", R"({"ok":false,"error":"unknown command"})");
    }
    // The pass after the last reply may still be on its way.
    EXPECT_TRUE(Eventually([&] { return Lines().size() - beforeReads >= 10; }, 3s));
    const size_t afterReads = Lines().size() - beforeReads;
    EXPECT_LE(afterReads, 13u);

    const auto lines = Lines();
    const long now = long(std::time(nullptr));
    for (const auto& l : lines) {
        EXPECT_LE(std::labs(l.time - now), 30);
        EXPECT_EQ(l.legacy, 0);
    }

    // Engine stopped ("default on" keeps it so): no lines.
    Ask("default on", R"({"ok":true,"previous":")" + kBuiltInMicName + "\"}");
    size_t stopped = Lines().size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(Lines().size(), stopped);
    Ask("default off", R"({"ok":true})");
    ASSERT_TRUE(Eventually([&] { return Lines().size() > stopped; }, 5s));

    // Marker gone: no lines.
    unlink(kMarker);
    Ask("sync", R"({"ok":false,"error":"unknown command"})");
    stopped = Lines().size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(Lines().size(), stopped);
}

// The user switches the default input while the pass-through runs: the engine moves to the new
// device from a full reset (rate, learned target and controller anew), while the underrun and cut
// counts go on since process start.
TEST_F(DebugLog, DefaultInputSwitchRestartsTheEngineFromAFullReset)
{
    server.AddDevice({.uid = "usb-mic", .name = "USB Mic", .rate = 48000, .channels = 2, .sineHz = 1000, .amplitude = 0.5});
    Touch(kMarker);
    StartWith({});
    ASSERT_TRUE(Eventually([&] { return Running(); }, 15s));
    // 300 input callbacks of the built-in microphone (about 3.5 s) teach the engine its target.
    ASSERT_TRUE(Eventually([&] { auto l = Lines(); return !l.empty() && l.back().target != 60.0; }, 20s))
        << "the engine never learned a target" << Dump();
    const LogLine learned = Lines().back();
    EXPECT_EQ(learned.inRate, "44100") << Dump();

    ASSERT_TRUE(server.SetDefaultInput("usb-mic"));
    ASSERT_TRUE(Eventually([&] { auto l = Lines(); return !l.empty() && l.back().inRate == "48000"; }, 5s)) << Dump();
    const auto lines = Lines();
    const auto first = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) { return l.inRate == "48000"; });
    ASSERT_NE(first, lines.end());
    EXPECT_EQ(first->target, 60.0) << Dump();
    EXPECT_EQ(first->drift, 0.0) << Dump();
    EXPECT_GE(first->dry, learned.dry);
    EXPECT_GE(first->cut, learned.cut);
    for (auto l = first; l != lines.end(); ++l) {
        EXPECT_EQ(l->inRate, "48000") << "back on the old device" << Dump();
    }
}

// A nominal rate reported as 0 is taken as 48000 Hz to start with; the input's time stamps then
// show its real rate (the built-in microphone's 44100 Hz), and the engine starts again at that
// rate, once: it goes on to learn its target rather than starting over and over. The agent reads
// the input's rate through a relay that answers 0 for it.
TEST_F(DebugLog, NominalRateOfZeroIsTakenAs48000UntilTheTimeStampsShowTheRate)
{
    RateProxy relay(0.0);
    agent = StartAgent(relay.Environment());
    ASSERT_TRUE(Eventually([&] { return server.DevicesShown(); }, 10s));
    recorder = StartRecorder(server.Environment(), "Korvalen Microphone", 600, dir.Path() + "/r.wav");
    Touch(kMarker);
    ASSERT_TRUE(Eventually([&] { return Lines().size() >= 2; }, 15s)) << "the pass-through never ran";
    EXPECT_GE(relay.NominalRateReads(), 1);
    ASSERT_TRUE(Eventually([&] { auto l = Lines(); return !l.empty() && l.back().target != 60.0; }, 20s))
        << "the engine never learned a target" << Dump();
    const auto lines = Lines();
    for (auto l = lines.begin() + 1; l != lines.end(); ++l) {
        EXPECT_EQ(l->inRate, "44100") << Dump();
    }
}

// The log is at a fixed path in the shared /tmp: a link planted there is never followed, a
// file of somebody else is never written, a FIFO never blocks the agent, and a new log is
// private to the user.
TEST_F(DebugLog, PlantedPathsAreNotFollowed)
{
    Touch(kMarker);
    StartWith({});
    ASSERT_TRUE(Eventually([&] { return Running(); }, 15s));
    auto twoPasses = [&] {
        Ask("sync", R"({"ok":false,"error":"unknown command"})");
        Ask("sync", R"({"ok":false,"error":"unknown command"})");
    };

    // A fresh log: created with mode 0600.
    ASSERT_TRUE(Eventually([&] { return !Lines().empty(); }, 5s));
    struct stat st {};
    ASSERT_EQ(lstat(kLog, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A symbolic link to a file, and one to nowhere.
    const std::string target = dir.Path() + "/target";
    std::ofstream(target).flush();
    unlink(kLog);
    ASSERT_EQ(symlink(target.c_str(), kLog), 0);
    twoPasses();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(std::filesystem::file_size(target), 0u) << "the link was followed";
    ASSERT_EQ(lstat(kLog, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    const std::string nowhere = dir.Path() + "/nowhere";
    unlink(kLog);
    ASSERT_EQ(symlink(nowhere.c_str(), kLog), 0);
    twoPasses();
    EXPECT_EQ(access(nowhere.c_str(), F_OK), -1) << "the link's target was created";

    // A FIFO with nobody reading: the agent must not hang on it.
    unlink(kLog);
    ASSERT_EQ(mkfifo(kLog, 0600), 0);
    twoPasses();

    // Our own file with other permissions is appended to.
    unlink(kLog);
    { std::ofstream(kLog) << "kept\n"; }
    chmod(kLog, 0644);
    twoPasses();
    // A pass writes its line after it has answered, so the second line may still be on its way.
    ASSERT_TRUE(Eventually([&] { return RawLines().size() >= 3u; }, 5s)) << RawLines().size();
    EXPECT_EQ(RawLines().front(), "kept");

    // Somebody else's file is left alone (needs the right to give a file away).
    unlink(kLog);
    { std::ofstream(kLog) << "theirs\n"; }
    if (chown(kLog, 65534, 65534) != 0) {
        GTEST_SKIP() << "cannot give a file to another user here";
    }
    twoPasses();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(RawLines(), std::vector<std::string>{"theirs"});
}

}  // namespace
}  // namespace e2e
