#pragma once
// When a recorder received its samples: one row per IO cycle, written by korvalen-demo-capture.
//
// File format, one line per cycle after a header line:
//   arrival_ns,frames
// arrival_ns is CLOCK_MONOTONIC when the cycle reached the recorder's IO procedure.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::demo {

struct Cycle {
    double arrivalNs = 0;
    double frames = 0;
};

// A straight line through the cycles: sample i has arrived at offsetNs + (i + 1) * nsPerFrame.
// The fit is what makes two recorders comparable: both devices' samples get times on one clock,
// and nsPerFrame measures each device's true rate against that clock.
struct TimeBase {
    double offsetNs = 0;
    double nsPerFrame = 0;
    double RateHz() const { return 1e9 / nsPerFrame; }
    double TimeNs(double index) const { return offsetNs + (index + 1) * nsPerFrame; }
    double IndexAt(double ns) const { return (ns - offsetNs) / nsPerFrame - 1; }
};

std::vector<Cycle> ReadCycles(const std::string& path);

// When the cycle that carried sample index arrived; nullopt when no cycle carried it.
std::optional<double> ArrivalOf(const std::vector<Cycle>& cycles, double index);

// Least squares through (frames received so far, arrival time). Needs at least two cycles.
std::optional<TimeBase> FitTimeBase(const std::vector<Cycle>& cycles);

// Where a device's rate changed during a recording (a headset switching profile), from its
// cycle times alone: the split of the cycles into two runs whose straight lines fit them best.
// The index of the first cycle at the new rate, or nullopt when the two runs' rates differ by
// less than minChange (relative) or either run has fewer than 8 cycles. A clock a few hundred
// ppm off, or the jitter of cycle arrivals, never looks like a change.
std::optional<std::size_t> FindRateChange(const std::vector<Cycle>& cycles, double minChange = 0.02);

} // namespace korvalen::demo
