#include "Timing.hpp"

#include <cstdio>
#include <fstream>

namespace korvalen::demo {

std::vector<Cycle> ReadCycles(const std::string& path)
{
    std::vector<Cycle> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        double ns = 0, frames = 0;
        int end = -1;
        if (std::sscanf(line.c_str(), "%lf,%lf%n", &ns, &frames, &end) == 2 &&
            end == static_cast<int>(line.size()) && frames >= 0) {
            out.push_back({ns, frames});
        }
    }
    return out;
}

std::optional<double> ArrivalOf(const std::vector<Cycle>& cycles, double index)
{
    double total = 0;
    for (const auto& c : cycles) {
        total += c.frames;
        if (index < total) {
            return c.arrivalNs;
        }
    }
    return std::nullopt;
}

std::optional<TimeBase> FitTimeBase(const std::vector<Cycle>& cycles)
{
    // Frames received by the end of each cycle against its arrival, relative to the first
    // cycle to keep the sums well conditioned.
    std::vector<double> e, t;
    double total = 0;
    for (const auto& c : cycles) {
        if (c.frames <= 0) {
            continue;
        }
        total += c.frames;
        e.push_back(total);
        t.push_back(c.arrivalNs - cycles.front().arrivalNs);
    }
    if (e.size() < 2) {
        return std::nullopt;
    }
    const auto n = static_cast<double>(e.size());
    double me = 0, mt = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
        me += e[i];
        mt += t[i];
    }
    me /= n;
    mt /= n;
    double num = 0, den = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
        num += (e[i] - me) * (t[i] - mt);
        den += (e[i] - me) * (e[i] - me);
    }
    if (!(den > 0) || !(num > 0)) {
        return std::nullopt;
    }
    TimeBase tb;
    tb.nsPerFrame = num / den;
    // t = a + b * e, with e = i + 1 for sample i.
    tb.offsetNs = mt - tb.nsPerFrame * me + cycles.front().arrivalNs;
    return tb;
}

} // namespace korvalen::demo
