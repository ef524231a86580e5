#pragma once
// Is a recording still the tone that was played, ten milliseconds at a time?
//
// The scenario runner plays a steady tone into the simulated hardware microphone and records the
// virtual one while the audio world changes under the agent. A tone makes the faults that matter
// plain to see in every short window, with no alignment to the source needed:
// - audio converted at the wrong ratio (an engine that kept the old input rate) comes out at
//   another pitch: the frequency measured in the window is off by the ratio of the two rates,
//   never by less than 8 % for the rates a device can switch between;
// - a cut, a repeated or a stale stretch is a jump of the tone's phase, which no single sinusoid
//   fits: the window's residual rises. A jump of within about 2 % of a whole number of periods
//   escapes (one stretch of arbitrary length in twenty-five or so); cuts are counted by the
//   agent itself as well, and every underrun is silence before it is a jump;
// - an underrun is silence.
// The pass-through's fill controller may stretch the conversion by up to 0.5 %, and the clocks
// drift by a few hundred ppm: the frequency tolerance is 2 %, well inside the smallest wrong
// ratio.

#include "Timing.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korvalen::demo {

enum class ToneKind {
    Clean,  // the expected tone, at its pitch, with no jump
    Silent, // far below the tone's level
    Wrong,  // heard, but not the tone at its pitch: another pitch, a jump, a garble
    Elsewhere, // cleanly another source's tone: the right audio of the wrong microphone
};

struct ToneWindow {
    std::size_t start = 0;  // first sample
    double rms = 0;
    double frequency = 0;   // Hz, of the sinusoid that fits best
    double residualDb = 0;  // what that sinusoid leaves, against the window's energy
    ToneKind kind = ToneKind::Silent;
};

struct ToneOptions {
    double rate = 48000;          // of the recording
    std::size_t length = 480;     // samples per window (10 ms)
    double silentRms = 0.01;      // windows below this level are silence
    double tolerance = 0.02;      // relative frequency error still counted as the right pitch
    double maxResidualDb = -20;   // a fit leaving more than this is not a clean tone
    std::vector<double> otherSources; // tones of the other microphones, Hz
};

// The windows of y, back to back, each judged against the tone expectedHz(start) that should be
// heard there (a recording may move from one source to another).
template <typename ExpectedHz>
std::vector<ToneWindow> CheckTone(const std::vector<float>& y, const ToneOptions& options, ExpectedHz expectedHz);

// One window, measured: frequency of the spectral peak (Hann window, zero-padded, refined by a
// parabola through the peak's log magnitudes), then the least-squares sinusoid at that frequency.
ToneWindow MeasureWindow(const float* x, std::size_t count, double rate);

// What a recording did after an event, as a listener of the recording app hears it.
struct Recovery {
    bool recovered = false;   // clean again for a sustained stretch (see JudgeRecovery)
    double recoveryMs = 0;    // from the event to the start of that stretch; 0 when nothing was wrong
    bool cleanAtEnd = false;  // clean, and delivered, over the last settleMs of the observation
    double badAfterMs = 0;    // not clean after the recovery: later breaks, which it does not hide
    double wrongMs = 0;       // heard but wrong (another pitch, garbled), edges of silences excepted
    double elsewhereMs = 0;   // another source's tone, clean
    double silentMs = 0;      // silence delivered after the event
    double gapMs = 0;         // longest stretch without any delivered audio after the event
};

struct RecoveryOptions {
    double eventNs = 0;       // CLOCK_MONOTONIC of the event
    double endNs = 0;         // the observation ends here; the recording may go on
    double sustainMs = 1000;  // a clean stretch this long counts as recovered
    double settleMs = 500;    // ... or one this long that reaches endNs
    double gapMs = 100;       // a pause this long between two deliveries is a break in the audio
};

// Judged from the windows of CheckTone and the recorder's cycle arrivals (which put the windows
// on the event's clock). A window counts from the arrival of the cycle that holds its first
// sample. After the event, a window is bad when it is not clean or a break in delivery precedes
// it; the recovery is the start of the first run of good windows that lasts sustainMs (or lasts
// settleMs and reaches the end). A later break (a loaded machine's late cycle, a second restart
// of the pass-through) does not move it: it is counted in badAfterMs and shows in cleanAtEnd,
// and a recovery that sustainMs cannot confirm is none. The single wrong windows next to
// a silence (the start and the end of an underrun, an engine's fresh start) are cuts, not wrong
// audio: wrongMs leaves them out, and so does the clean tone of another source (bad for the
// recovery, but neither stretched nor garbled).
Recovery JudgeRecovery(const std::vector<ToneWindow>& windows, const std::vector<Cycle>& cycles,
                       const ToneOptions& tone, const RecoveryOptions& options);

template <typename ExpectedHz>
std::vector<ToneWindow> CheckTone(const std::vector<float>& y, const ToneOptions& options, ExpectedHz expectedHz)
{
    std::vector<ToneWindow> out;
    for (std::size_t s = 0; s + options.length <= y.size(); s += options.length) {
        ToneWindow w = MeasureWindow(y.data() + s, options.length, options.rate);
        w.start = s;
        const double want = expectedHz(s);
        auto is = [&](double hz) {
            return hz > 0 && w.frequency > hz * (1 - options.tolerance) && w.frequency < hz * (1 + options.tolerance) &&
                   w.residualDb <= options.maxResidualDb;
        };
        if (w.rms < options.silentRms) {
            w.kind = ToneKind::Silent;
        } else if (is(want)) {
            w.kind = ToneKind::Clean;
        } else if (std::any_of(options.otherSources.begin(), options.otherSources.end(), is)) {
            w.kind = ToneKind::Elsewhere;
        } else {
            w.kind = ToneKind::Wrong;
        }
        out.push_back(w);
    }
    return out;
}

} // namespace korvalen::demo
