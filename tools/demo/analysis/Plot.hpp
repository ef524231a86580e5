#pragma once
// The PNG of the pass-through's controller over time, drawn by gnuplot from the agent's lines.

#include "AgentLog.hpp"

#include <string>
#include <vector>

namespace korvalen::demo {

struct PlotRequest {
    std::string png;          // output image
    std::string dataFile;     // the numbers, one row per log line (kept beside the image)
    std::string scriptFile;   // the gnuplot script (kept, so that the plot can be redrawn)
    double setPpm = 0;        // the clock offset the demo gave the hardware microphone
    std::string title = "Korvalen pass-through";
};

// Writes the data and the script and runs gnuplot. Returns an empty string on success, else why
// it failed. No lines is a failure: there is nothing to plot.
std::string PlotAgentLog(const std::vector<AgentLogLine>& lines, const PlotRequest& request);

} // namespace korvalen::demo
