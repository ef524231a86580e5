#pragma once
// How a recording of the virtual microphone is judged around an event, the same way by the
// scenario runner (one event per recording) and the soak (many events, several recordings):
// every 10 ms window against the tone that should be heard when its first sample arrived, then
// the recovery after the event (JudgeRecovery), counted only when the second before the event was
// clean.

#include "Timing.hpp"
#include "ToneCheck.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace korvalen::demo {

// Windows of 10 ms at the recording's rate; silence is 20 dB below a tone of `amplitude`; the
// tones of every microphone in play are known, so that another one's is "elsewhere".
ToneOptions RecordingToneOptions(double rate, double amplitude, const std::vector<double>& tones);

// The windows of a recording, each judged against expectedHz(arrival of the cycle holding its
// first sample, CLOCK_MONOTONIC ns).
std::vector<ToneWindow> CheckRecording(const std::vector<float>& samples, const std::vector<Cycle>& cycles,
                                       const ToneOptions& tone, const std::function<double(double)>& expectedHz);

// The arrival of each window's first sample (ns), in the order of the windows; -1 past the last
// cycle.
std::vector<double> WindowArrivals(const std::vector<ToneWindow>& windows, const std::vector<Cycle>& cycles);

// The windows that arrived within the second before `ns`, and how many of them were clean.
struct CleanBefore {
    std::size_t windows = 0;
    std::size_t clean = 0;
    // At least half a second of audio, nine in ten windows clean.
    bool Enough() const { return windows >= 50 && clean * 10 >= windows * 9; }
};
CleanBefore CleanInSecondBefore(const std::vector<ToneWindow>& windows, const std::vector<Cycle>& cycles, double ns);

} // namespace korvalen::demo
