#include "AgentLog.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <fstream>

namespace korvalen::demo {

std::optional<AgentLogLine> ParseAgentLogLine(std::string_view line)
{
    // sscanf needs a terminated string; a line longer than any real one is not one.
    if (line.size() > 400) {
        return std::nullopt;
    }
    const std::string text(line);
    AgentLogLine l;
    int end = -1;
    const int got = std::sscanf(text.c_str(),
                                "%ld ring=%lfms smooth=%lfms target=%lfms drift=%lf%% gain=%lf dry=%u "
                                "cut=%u inRate=%lf legacy=%d%n",
                                &l.time, &l.ringMs, &l.smoothMs, &l.targetMs, &l.driftPercent, &l.gain,
                                &l.dry, &l.cut, &l.inRate, &l.legacy, &end);
    if (got != 10 || end != static_cast<int>(text.size())) {
        return std::nullopt;
    }
    // The counters print as %u: a minus sign would have been wrapped by sscanf, so refuse it.
    if (text.find("dry=-") != std::string::npos || text.find("cut=-") != std::string::npos) {
        return std::nullopt;
    }
    return l;
}

std::size_t KeepOneAgent(std::vector<AgentLogLine>& lines)
{
    constexpr double kInitialTarget = 60.0;
    // Seconds, not lines: an agent answering commands writes several lines a second, while the
    // one that passes the microphone through writes about one a second all along.
    std::map<double, std::set<long>> learned;
    for (const auto& l : lines) {
        if (l.targetMs != kInitialTarget) {
            learned[l.targetMs].insert(l.time);
        }
    }
    if (learned.empty()) {
        return 0; // still learning throughout: nothing tells the agents apart
    }
    const double ours = std::max_element(learned.begin(), learned.end(), [](const auto& a, const auto& b) {
                            return a.second.size() < b.second.size();
                        })->first;
    const auto before = lines.size();
    bool learnedYet = false;
    std::erase_if(lines, [&](const AgentLogLine& l) {
        if (l.targetMs == ours) {
            learnedYet = true;
            return false;
        }
        return learnedYet || l.targetMs != kInitialTarget;
    });
    return before - lines.size();
}

std::vector<AgentLogLine> ReadAgentLog(const std::string& path, long offset)
{
    std::vector<AgentLogLine> out;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return out;
    }
    // A log that shrank since the offset was taken was started anew: read all of it.
    in.seekg(0, std::ios::end);
    if (offset > 0 && offset <= static_cast<long>(in.tellg())) {
        in.seekg(offset);
    } else {
        in.seekg(0);
    }
    std::string line;
    while (std::getline(in, line)) {
        if (auto parsed = ParseAgentLogLine(line)) {
            out.push_back(*parsed);
        }
    }
    return out;
}

} // namespace korvalen::demo
