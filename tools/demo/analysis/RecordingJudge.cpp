/*
 * Links windows of a recording, which are known by sample index, to the times at which those
 * samples arrived. Summing the cycles' frame counts gives the index at which each cycle begins, so
 * cycles must be in recording order and start at sample 0. The arrival found this way selects the
 * expected tone, or places the window relative to an event.
 */
#include "RecordingJudge.hpp"

#include <algorithm>
#include <cmath>

namespace korvalen::demo {

ToneOptions RecordingToneOptions(double rate, double amplitude, const std::vector<double>& tones)
{
    ToneOptions tone;
    tone.rate = rate;
    tone.length = static_cast<std::size_t>(rate / 100);
    tone.silentRms = amplitude / std::sqrt(2.0) / 10; // 20 dB below the tone
    tone.otherSources = tones;
    return tone;
}

std::vector<ToneWindow> CheckRecording(const std::vector<float>& samples, const std::vector<Cycle>& cycles,
                                       const ToneOptions& tone, const std::function<double(double)>& expectedHz)
{
    std::vector<double> frameIndex; // first frame index of each cycle
    double total = 0;
    for (const auto& c : cycles) {
        frameIndex.push_back(total);
        total += c.frames;
    }
    return CheckTone(samples, tone, [&](std::size_t start) {
        // Finds the first cycle that begins after start; the one before it holds the sample. With
        // cycles of 512 frames, start 960 lies before 1024, so k is 1. Cycles without frames share
        // an index with their successor, and the last of them is taken.
        const auto it = std::upper_bound(frameIndex.begin(), frameIndex.end(), static_cast<double>(start));
        const std::size_t k = it == frameIndex.begin() ? 0 : static_cast<std::size_t>(it - frameIndex.begin() - 1);
        return expectedHz(k < cycles.size() ? cycles[k].arrivalNs : 0);
    });
}

std::vector<double> WindowArrivals(const std::vector<ToneWindow>& windows, const std::vector<Cycle>& cycles)
{
    std::vector<double> at;
    std::size_t k = 0;
    double before = 0;
    for (const auto& w : windows) {
        // k and before carry over from window to window, so the windows must be in ascending order
        // of start.
        while (k < cycles.size() && static_cast<double>(w.start) >= before + cycles[k].frames) {
            before += cycles[k++].frames;
        }
        at.push_back(k < cycles.size() ? cycles[k].arrivalNs : -1);
    }
    return at;
}

CleanBefore CleanInSecondBefore(const std::vector<ToneWindow>& windows, const std::vector<Cycle>& cycles, double ns)
{
    CleanBefore c;
    const auto at = WindowArrivals(windows, cycles);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // Windows without an arrival carry -1 and are left out; both ends of the second are
        // exclusive.
        if (at[i] >= 0 && at[i] < ns && at[i] > ns - 1e9) {
            ++c.windows;
            c.clean += windows[i].kind == ToneKind::Clean;
        }
    }
    return c;
}

} // namespace korvalen::demo
