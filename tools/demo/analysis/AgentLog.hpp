#pragma once
// The agent's debug line, one per pass of its loop while the pass-through runs:
// "<seconds> ring=<ms>ms smooth=<ms>ms target=<ms>ms drift=<+percent>% gain=<g> dry=<n> cut=<n>
//  inRate=<Hz> legacy=<0|1>"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::demo {

struct AgentLogLine {
    long time = 0;        // seconds since the Unix epoch
    double ringMs = 0;    // ring fill at the moment of the line
    double smoothMs = 0;  // smoothed fill
    double targetMs = 0;  // fill the controller holds (learned after about 300 input callbacks)
    double driftPercent = 0; // integral term of the controller, in percent
    double gain = 0;
    unsigned dry = 0;     // underruns since the agent started
    unsigned cut = 0;     // overfill cuts since the agent started
    double inRate = 0;    // nominal rate of the input device
    int legacy = 0;
};

// One line (without its line feed). Anything that is not exactly such a line gives nothing.
std::optional<AgentLogLine> ParseAgentLogLine(std::string_view line);

// The lines of one agent among lines that several agents appended to the same log (the log sits
// at a fixed path in /tmp). One agent's pass-through learns its fill target once and keeps it:
// its lines show the initial 60 ms target while learning and one learned value afterwards. The
// learned value seen in the most distinct seconds is taken as the agent's; lines with another
// learned value, and lines back at 60 ms after it, are another agent's and are dropped (a foreign
// line that happens to carry the same values cannot be told apart). Returns how many.
std::size_t KeepOneAgent(std::vector<AgentLogLine>& lines);

// The lines of a log file from byte offset on (from its start when it is now shorter than the
// offset); other lines are skipped.
std::vector<AgentLogLine> ReadAgentLog(const std::string& path, long offset = 0);

} // namespace korvalen::demo
