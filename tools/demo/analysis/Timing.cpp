#include "Timing.hpp"

#include <algorithm>
#include <cmath>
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

std::optional<std::size_t> FindRateChange(const std::vector<Cycle>& cycles, double minChange)
{
    // Prefix sums of frames so far (e) and arrival (t, from the first cycle), so that the
    // residual of a line through any run is a few subtractions.
    const std::size_t n = cycles.size();
    if (n < 16) {
        return std::nullopt;
    }
    std::vector<double> se(n + 1), st(n + 1), see(n + 1), set(n + 1), stt(n + 1);
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        e += cycles[i].frames;
        const double t = (cycles[i].arrivalNs - cycles.front().arrivalNs) / 1e6; // ms
        se[i + 1] = se[i] + e;
        st[i + 1] = st[i] + t;
        see[i + 1] = see[i] + e * e;
        set[i + 1] = set[i] + e * t;
        stt[i + 1] = stt[i] + t * t;
    }
    struct Line {
        double slope = 0;
        double residual = 0;
    };
    auto fit = [&](std::size_t from, std::size_t to) {
        const auto k = static_cast<double>(to - from);
        const double me = (se[to] - se[from]) / k, mt = (st[to] - st[from]) / k;
        const double vee = (see[to] - see[from]) - k * me * me;
        const double vet = (set[to] - set[from]) - k * me * mt;
        const double vtt = (stt[to] - stt[from]) - k * mt * mt;
        Line l;
        l.slope = vee > 0 ? vet / vee : 0;
        l.residual = vee > 0 ? std::max(0.0, vtt - vet * vet / vee) : vtt;
        return l;
    };
    std::size_t best = 0;
    double bestResidual = fit(0, n).residual;
    // Every split is tried, so that a change too near either end is found there (and refused)
    // rather than put a few cycles off where the runs would be long enough.
    for (std::size_t k = 3; k + 3 <= n; ++k) {
        const double r = fit(0, k).residual + fit(k, n).residual;
        if (r < bestResidual) {
            bestResidual = r;
            best = k;
        }
    }
    if (best < 8 || n - best < 8) {
        return std::nullopt;
    }
    const double before = fit(0, best).slope, after = fit(best, n).slope;
    if (!(before > 0) || !(after > 0) || std::abs(after / before - 1) < minChange) {
        return std::nullopt;
    }
    return best;
}

} // namespace korvalen::demo
