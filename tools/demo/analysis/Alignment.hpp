#pragma once
// How a recording y relates to a reference x: y[n] ~ gain * x(n - delay) + noise.
//
// Latency is the delay; the SNR is what is left after the best delay and gain are taken out.
// Both signals must be at the same rate (resample the reference first, see Resampler.hpp).

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

namespace korvalen::demo {

struct Alignment {
    double delay = 0;        // samples; y lags x by this much
    double gain = 0;         // the gain the energies below were taken with
    double localGain = 0;    // least-squares gain of x in y over this span alone
    double correlation = 0;  // normalized cross-correlation at the delay, -1 .. 1
    double signalEnergy = 0; // energy of gain * x over the compared span
    double noiseEnergy = 0;  // energy of y - gain * x over the compared span
    double SnrDb() const;
};

// The lag in [minLag, maxLag] where the cross-correlation of y with x peaks, refined between
// samples by a parabola through the peak and its neighbours. Returns minLag - 1 when y or x
// holds nothing but silence in that range.
double FindDelay(const std::vector<float>& x, const std::vector<float>& y, long minLag, long maxLag);

// Gain and SNR of y[start .. start+count) against x delayed by delay samples, with the
// least-squares gain of that span, or with the given gain when it is not NaN.
Alignment FitAt(const std::vector<float>& x, const std::vector<float>& y, double delay, std::size_t start,
                std::size_t count, double gain = std::nan(""));

// The fit around a delay: integer lags within +-radius, then the fraction that maximizes the
// correlation (golden section search within one sample).
Alignment Refine(const std::vector<float>& x, const std::vector<float>& y, double delay, long radius,
                 std::size_t start, std::size_t count);

struct WindowFit {
    std::size_t start = 0; // first sample of the window in y
    Alignment fit;
};

struct WindowOptions {
    std::size_t length = 4800;    // samples per window (100 ms at 48 kHz)
    long trackRadius = 96;        // integer lags searched around the previous window's delay
    double activeDb = -30;        // windows whose reference energy is further below the loudest are skipped
    double relockCorrelation = 0.5; // below this, the window's delay is searched again over the whole range
    long minLag = 0;              // the range of a full search (also used for relocking)
    long maxLag = 0;
};

// Aligns every active window of y separately, starting from the delay coarse, so that the slow
// wander of a drift controller neither hides in the SNR nor spoils the latency. The energies of
// every window are then taken with one gain for the whole recording (the median of the windows
// that locked), so that a window the chain lost (silence, a glitch) counts as noise instead of
// being matched by a gain of its own.
std::vector<WindowFit> AnalyzeWindows(const std::vector<float>& x, const std::vector<float>& y,
                                      double coarse, const WindowOptions& options);

struct WindowSummary {
    std::size_t windows = 0;     // windows counted: every active window from the first locked one on
    std::size_t locked = 0;      // of those, the ones whose correlation reached the lock level
    std::size_t firstLocked = 0; // index of the first locked window among all of them
    double medianDelay = 0;      // the delays come from locked windows only
    double firstDelay = 0;       // median of the first few windows
    double lastDelay = 0;        // median of the last few windows
    double delayP05 = 0;         // 5th and 95th percentile of the delays: how much they wander
    double delayP95 = 0;
    double delaySlope = 0;       // least-squares slope of delay over window start (samples per sample)
    double medianSnrDb = 0;
    double pooledSnrDb = 0;      // total signal energy over total noise energy
    double medianGain = 0;
    double medianCorrelation = 0;
};

// Windows before the first one whose correlation reaches lockCorrelation are left out: the
// recording had not started to carry the reference yet (the pass-through starts a moment after
// the recorder). Later windows all count toward the SNR, locked or not; a window that lost the
// reference (an underrun, a cut) is part of what the recording is.
WindowSummary Summarize(const std::vector<WindowFit>& windows, double lockCorrelation = 0.5);

// After a change at sample at of y (a device switching rate, say): the start of the first
// window after which every window that starts before at + span locks again (correlation at least
// lockCorrelation), or at itself when none fails. nullopt when the last window that fails lies
// within the last settle samples of that span, or no window starts at or after at within it:
// the recording did not come right again. Windows the analysis skipped (the reference silent)
// count neither way.
std::optional<std::size_t> RelockAfter(const std::vector<WindowFit>& windows, std::size_t at, std::size_t span,
                                       std::size_t settle, double lockCorrelation = 0.5);

// Index of the first sample whose magnitude reaches threshold, or -1.
long FirstSound(const std::vector<float>& y, float threshold);

} // namespace korvalen::demo
