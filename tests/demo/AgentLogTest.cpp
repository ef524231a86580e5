/*
 * Checks the path of an agent's log from text to picture: parsing one line, reading a file from a
 * byte offset, reducing mixed output to one agent's lines, and plotting the result. The parser
 * answers with an optional, which lets the reader skip foreign lines. The file tests work in the
 * temporary directory under names carrying the process id, so parallel runs do not collide, and
 * they remove what they wrote. The plot test needs gnuplot and is skipped without it.
 */
#include "analysis/AgentLog.hpp"
#include "analysis/Plot.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvalen::demo {
namespace {

TEST(AgentLog, ParsesTheAgentsLine)
{
    const auto l = ParseAgentLogLine(
        "1765880000 ring=61.3ms smooth=60.9ms target=58.2ms drift=+0.021% gain=1.00 dry=2 cut=1 inRate=44100 legacy=0");
    // Asserted rather than expected, since the lines below dereference the optional.
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->time, 1765880000);
    EXPECT_DOUBLE_EQ(l->ringMs, 61.3);
    EXPECT_DOUBLE_EQ(l->smoothMs, 60.9);
    EXPECT_DOUBLE_EQ(l->targetMs, 58.2);
    EXPECT_DOUBLE_EQ(l->driftPercent, 0.021);
    EXPECT_DOUBLE_EQ(l->gain, 1.0);
    EXPECT_EQ(l->dry, 2u);
    EXPECT_EQ(l->cut, 1u);
    EXPECT_DOUBLE_EQ(l->inRate, 44100);
    EXPECT_EQ(l->legacy, 0);

    const auto neg = ParseAgentLogLine(
        "1 ring=0.0ms smooth=60.0ms target=60.0ms drift=-0.500% gain=2.35 dry=0 cut=0 inRate=48000 legacy=1");
    ASSERT_TRUE(neg.has_value());
    EXPECT_DOUBLE_EQ(neg->driftPercent, -0.5);
    EXPECT_EQ(neg->legacy, 1);
}

TEST(AgentLog, RefusesWhatIsNotTheLine)
{
    // Apart from the first two, each entry is a well-formed line with a single deviation, so a
    // failure points at one rule.
    const char* bad[] = {
        "",
        "garbage",
        // a field missing
        "1 ring=1.0ms smooth=1.0ms target=1.0ms drift=+0.000% gain=1.00 dry=0 inRate=48000 legacy=0",
        // something after the line
        "1 ring=1.0ms smooth=1.0ms target=1.0ms drift=+0.000% gain=1.00 dry=0 cut=0 inRate=48000 legacy=0 x",
        // a counter cannot be negative
        "1 ring=1.0ms smooth=1.0ms target=1.0ms drift=+0.000% gain=1.00 dry=-1 cut=0 inRate=48000 legacy=0",
        // a unit missing
        "1 ring=1.0 smooth=1.0ms target=1.0ms drift=+0.000% gain=1.00 dry=0 cut=0 inRate=48000 legacy=0",
    };
    for (const char* line : bad) {
        EXPECT_FALSE(ParseAgentLogLine(line).has_value()) << line;
    }
}

TEST(AgentLog, ReadsFromAnOffsetAndSkipsForeignLines)
{
    const auto path = std::filesystem::temp_directory_path() / ("kw-demo-log-" + std::to_string(getpid()));
    {
        std::ofstream out(path);
        out << "10 ring=1.0ms smooth=1.0ms target=1.0ms drift=+0.000% gain=1.00 dry=0 cut=0 inRate=48000 legacy=0\n";
    }
    // Taken after the first stream has closed and flushed, so the offset falls exactly where the
    // line for second 11 will begin.
    const auto offset = static_cast<long>(std::filesystem::file_size(path));
    {
        std::ofstream out(path, std::ios::app);
        out << "11 ring=2.0ms smooth=1.0ms target=1.0ms drift=+0.000% gain=1.00 dry=0 cut=0 inRate=48000 legacy=0\n"
            << "something else\n"
            << "12 ring=3.0ms smooth=1.0ms target=1.0ms drift=+0.010% gain=1.00 dry=1 cut=0 inRate=44100 legacy=0\n";
    }
    const auto all = ReadAgentLog(path.string());
    const auto fresh = ReadAgentLog(path.string(), offset);
    // An offset of 1048576 lies far past the end, as when a log has been started anew; the file is
    // then read from its beginning, giving all three lines.
    const auto restarted = ReadAgentLog(path.string(), 1 << 20);
    std::filesystem::remove(path);
    EXPECT_EQ(restarted.size(), 3u);
    ASSERT_EQ(all.size(), 3u);
    // Only seconds 11 and 12 lie behind the offset, and the foreign line between them is dropped
    // without ending the read.
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0].time, 11);
    EXPECT_EQ(fresh[1].dry, 1u);
    // A file that cannot be opened gives an empty list.
    EXPECT_TRUE(ReadAgentLog("/nonexistent/kw-pt.log").empty());
}

TEST(AgentLog, KeepsTheAgentWhoseLearnedTargetRunsLongest)
{
    auto line = [](long t, double target) {
        AgentLogLine l;
        l.time = t;
        l.targetMs = target;
        return l;
    };
    // Ours learns 36.0 after three lines; another agent (32.7) starts in the middle and, answering
    // commands, writes five lines within second 8.
    std::vector<AgentLogLine> lines{line(1, 60),   line(2, 60),   line(3, 60),   line(4, 36),   line(5, 36),
                                    line(5, 60),   line(6, 36),   line(6, 60),   line(7, 32.7), line(7, 36),
                                    line(8, 32.7), line(8, 32.7), line(8, 32.7), line(8, 32.7), line(8, 36),
                                    line(9, 36)};
    // The list is reduced in place and the number of dropped lines returned. Target 36 runs from
    // second 4 to 9, 32.7 only from 7 to 8, so the five lines at 32.7 go, and with them the two at
    // 60 from seconds 5 and 6: seven of sixteen.
    EXPECT_EQ(KeepOneAgent(lines), 7u);
    std::vector<long> times;
    for (const auto& l : lines) {
        times.push_back(l.time);
        // The lines at 60 up to second 3 stay, being the kept agent's own before it learned 36.
        EXPECT_TRUE(l.targetMs == 36 || l.time <= 3) << l.time << " " << l.targetMs;
    }
    EXPECT_EQ(times, (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // One agent alone loses nothing, learning or not.
    std::vector<AgentLogLine> alone{line(1, 60), line(2, 60), line(3, 41.5), line(4, 41.5)};
    EXPECT_EQ(KeepOneAgent(alone), 0u);
    EXPECT_EQ(alone.size(), 4u);
    std::vector<AgentLogLine> learning{line(1, 60), line(2, 60)};
    EXPECT_EQ(KeepOneAgent(learning), 0u);
}

bool HaveGnuplot()
{
    // The shell's exit status is 0 only if it finds the command; the redirections keep the test
    // output quiet.
    return std::system("command -v gnuplot >/dev/null 2>&1") == 0;
}

TEST(Plot, DrawsAPngFromTheLines)
{
    if (!HaveGnuplot()) {
        GTEST_SKIP() << "gnuplot is not installed (scripts/bootstrap installs gnuplot-nox)";
    }
    const auto dir = std::filesystem::temp_directory_path() / ("kw-demo-plot-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::vector<AgentLogLine> lines;
    for (int i = 0; i < 20; ++i) {
        AgentLogLine l;
        l.time = 1000 + i;
        l.ringMs = 60 + i % 3;
        l.smoothMs = 60;
        // The target steps from 60 to 58 at the fifth line, so the curve is not flat.
        l.targetMs = i < 4 ? 60 : 58;
        l.driftPercent = 0.001 * i;
        lines.push_back(l);
    }
    PlotRequest req;
    req.png = (dir / "plot.png").string();
    req.dataFile = (dir / "plot.dat").string();
    req.scriptFile = (dir / "plot.gp").string();
    req.setPpm = 200;
    // An empty string means success; otherwise the result is not empty, as for the empty list
    // further down.
    EXPECT_EQ(PlotAgentLog(lines, req), "");
    std::ifstream png(req.png, std::ios::binary);
    char sig[4] = {};
    png.read(sig, 4);
    // A PNG file begins with byte 0x89 followed by the letters PNG, so the comparison starts at
    // the second byte.
    EXPECT_EQ(std::string(sig + 1, 3), "PNG");
    EXPECT_GT(std::filesystem::file_size(req.png), 1000u);
    // The data file has the drift in ppm: 0.019 % is 190 ppm.
    std::ifstream data(req.dataFile);
    std::string last, line;
    while (std::getline(data, line)) {
        last = line;
    }
    // Times count from the first line, so 1019 becomes 19, and the ring value is 60 + 19 % 3 = 61.
    EXPECT_EQ(last, "19 61 60 58 190 0 0");
    EXPECT_NE(PlotAgentLog({}, req), "");
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace korvalen::demo
