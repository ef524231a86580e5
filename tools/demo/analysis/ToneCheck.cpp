#include "ToneCheck.hpp"

#include "RealFft.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>

namespace korvalen::demo {

namespace {

// One transform for every window of a run: FFTW plans are costly next to a 480-sample window.
RealFft& TransformFor(std::size_t size)
{
    static std::unique_ptr<RealFft> fft;
    if (!fft || fft->Size() != size) {
        fft = std::make_unique<RealFft>(size);
    }
    return *fft;
}

// What the least-squares sinusoid (and offset) of frequency hz leaves of x: the energy of the
// difference. Normal equations of three unknowns, solved by elimination.
double FitResidual(const float* x, std::size_t count, double hz, double rate)
{
    const double omega = 2 * std::numbers::pi * hz / rate;
    // cos and sin of omega * i by rotation: a window is too short for the error to grow.
    const double cw = std::cos(omega), sw = std::sin(omega);
    double m[3][3] = {}, v[3] = {};
    double co = 1, si = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double b[3] = {co, si, 1.0};
        const double next = co * cw - si * sw;
        si = si * cw + co * sw;
        co = next;
        for (int r = 0; r < 3; ++r) {
            v[r] += b[r] * x[i];
            for (int c = 0; c < 3; ++c) {
                m[r][c] += b[r] * b[c];
            }
        }
    }
    // Partial pivoting; a singular system (a tone at 0 or at the Nyquist frequency) leaves the
    // fit at nothing.
    double coef[3] = {};
    int order[3] = {0, 1, 2};
    bool solved = true;
    for (int col = 0; col < 3 && solved; ++col) {
        int best = col;
        for (int r = col + 1; r < 3; ++r) {
            if (std::abs(m[order[r]][col]) > std::abs(m[order[best]][col])) {
                best = r;
            }
        }
        std::swap(order[col], order[best]);
        const double p = m[order[col]][col];
        if (std::abs(p) < 1e-12) {
            solved = false;
            break;
        }
        for (int r = col + 1; r < 3; ++r) {
            const double f = m[order[r]][col] / p;
            for (int c = col; c < 3; ++c) {
                m[order[r]][c] -= f * m[order[col]][c];
            }
            v[order[r]] -= f * v[order[col]];
        }
    }
    if (solved) {
        for (int col = 2; col >= 0; --col) {
            double sum = v[order[col]];
            for (int c = col + 1; c < 3; ++c) {
                sum -= m[order[col]][c] * coef[c];
            }
            coef[col] = sum / m[order[col]][col];
        }
    }
    double residual = 0;
    co = 1;
    si = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double e = x[i] - (coef[0] * co + coef[1] * si + coef[2]);
        residual += e * e;
        const double next = co * cw - si * sw;
        si = si * cw + co * sw;
        co = next;
    }
    return residual;
}

} // namespace

ToneWindow MeasureWindow(const float* x, std::size_t count, double rate)
{
    ToneWindow w;
    if (count < 8) {
        return w;
    }
    double energy = 0;
    for (std::size_t i = 0; i < count; ++i) {
        energy += static_cast<double>(x[i]) * x[i];
    }
    w.rms = std::sqrt(energy / static_cast<double>(count));
    if (!(energy > 0)) {
        w.residualDb = 0;
        return w;
    }

    // Zero-padded sixteen-fold, so that the parabola refines a peak a few bins wide.
    RealFft& fft = TransformFor(RealFft::FastSize(16 * count));
    double* s = fft.Samples();
    std::fill(s, s + fft.Size(), 0.0);
    for (std::size_t i = 0; i < count; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(i) + 0.5) /
                                                 static_cast<double>(count));
        s[i] = x[i] * hann;
    }
    fft.Forward();
    const auto* bins = fft.Bins();
    const std::size_t n = fft.BinCount();
    // Below 40 Hz is hum and offset, not a tone.
    const auto lowest = static_cast<std::size_t>(std::ceil(40.0 * static_cast<double>(fft.Size()) / rate));
    std::size_t peak = std::max<std::size_t>(lowest, 1);
    for (std::size_t k = peak; k + 1 < n; ++k) {
        if (std::norm(bins[k]) > std::norm(bins[peak])) {
            peak = k;
        }
    }
    double delta = 0;
    if (peak > 0 && peak + 1 < n) {
        const double a = std::log(std::abs(bins[peak - 1]) + 1e-300);
        const double b = std::log(std::abs(bins[peak]) + 1e-300);
        const double c = std::log(std::abs(bins[peak + 1]) + 1e-300);
        const double den = a - 2 * b + c;
        if (den < 0) {
            delta = std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
        }
    }
    w.frequency = (static_cast<double>(peak) + delta) * rate / static_cast<double>(fft.Size());

    // The peak's frequency is biased by the window's own leakage for short windows and low
    // tones; the sinusoid that fits best is searched around it, within half a bin of the
    // unpadded window, where the fit error of a pure tone has one minimum.
    const double bin = rate / static_cast<double>(count);
    double lo = std::max(1.0, w.frequency - 0.5 * bin), hi = std::min(rate / 2, w.frequency + 0.5 * bin);
    const double golden = (std::sqrt(5.0) - 1) / 2;
    double a = hi - golden * (hi - lo), b = lo + golden * (hi - lo);
    double fa = FitResidual(x, count, a, rate), fb = FitResidual(x, count, b, rate);
    for (int i = 0; i < 40 && hi - lo > 1e-2; ++i) {
        if (fa < fb) {
            hi = b;
            b = a;
            fb = fa;
            a = hi - golden * (hi - lo);
            fa = FitResidual(x, count, a, rate);
        } else {
            lo = a;
            a = b;
            fa = fb;
            b = lo + golden * (hi - lo);
            fb = FitResidual(x, count, b, rate);
        }
    }
    w.frequency = 0.5 * (lo + hi);
    const double residual = FitResidual(x, count, w.frequency, rate);
    w.residualDb = 10 * std::log10(std::max(residual / energy, 1e-15));
    return w;
}

Recovery JudgeRecovery(const std::vector<ToneWindow>& windows, const std::vector<Cycle>& cycles,
                       const ToneOptions& tone, const RecoveryOptions& options)
{
    // Arrival of each window's first sample, walking the cycles once.
    std::vector<double> arrival(windows.size(), -1);
    {
        std::size_t c = 0;
        double before = 0; // frames delivered before cycle c
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const auto first = static_cast<double>(windows[i].start);
            while (c < cycles.size() && first >= before + cycles[c].frames) {
                before += cycles[c].frames;
                ++c;
            }
            if (c < cycles.size()) {
                arrival[i] = cycles[c].arrivalNs;
            }
        }
    }
    const double windowMs = static_cast<double>(tone.length) / tone.rate * 1e3;
    const double gapNs = options.gapMs * 1e6;

    Recovery r;
    std::size_t first = windows.size();
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (arrival[i] >= options.eventNs && arrival[i] <= options.endNs) {
            first = i;
            break;
        }
    }
    if (first == windows.size()) {
        r.gapMs = (options.endNs - options.eventNs) / 1e6;
        return r;
    }
    std::size_t last = first;
    while (last + 1 < windows.size() && arrival[last + 1] >= 0 && arrival[last + 1] <= options.endNs) {
        ++last;
    }

    auto gapBefore = [&](std::size_t i) {
        const double previous = i > 0 && arrival[i - 1] >= 0 ? arrival[i - 1] : options.eventNs;
        return arrival[i] - previous;
    };
    r.gapMs = std::max(0.0, (arrival[first] - options.eventNs) / 1e6);
    std::vector<bool> bad(last + 1, false);
    std::optional<std::size_t> lastBad;
    for (std::size_t i = first; i <= last; ++i) {
        const double gap = gapBefore(i);
        r.gapMs = std::max(r.gapMs, gap / 1e6);
        const bool broken = gap > gapNs;
        const ToneKind kind = windows[i].kind;
        bad[i] = kind != ToneKind::Clean || broken;
        if (bad[i]) {
            lastBad = i;
        }
        if (kind == ToneKind::Silent) {
            r.silentMs += windowMs;
        } else if (kind == ToneKind::Elsewhere) {
            r.elsewhereMs += windowMs;
        } else if (kind == ToneKind::Wrong) {
            const bool edge = broken || (i > 0 && windows[i - 1].kind == ToneKind::Silent) ||
                              (i + 1 < windows.size() && windows[i + 1].kind == ToneKind::Silent);
            if (!edge) {
                r.wrongMs += windowMs;
            }
        }
    }
    r.gapMs = std::max(r.gapMs, (options.endNs - arrival[last]) / 1e6);
    const double settleNs = options.settleMs * 1e6;
    const bool delivering = options.endNs - arrival[last] <= gapNs;
    r.cleanAtEnd = delivering && (!lastBad || (*lastBad < last && arrival[*lastBad + 1] <= options.endNs - settleNs));

    // The recovery: the start of the first clean run that lasts sustainMs, or that reaches the
    // end of the observation having lasted settleMs. Breaks after it are counted, not hidden.
    std::optional<std::size_t> runStart;
    std::optional<std::size_t> recoveredAt;
    for (std::size_t i = first; i <= last && !recoveredAt; ++i) {
        if (bad[i]) {
            runStart.reset();
            continue;
        }
        if (!runStart) {
            runStart = i;
        }
        if (arrival[i] - arrival[*runStart] + windowMs * 1e6 >= options.sustainMs * 1e6) {
            recoveredAt = runStart;
        }
    }
    if (!recoveredAt && runStart && delivering && arrival[*runStart] <= options.endNs - settleNs) {
        recoveredAt = runStart;
    }
    if (!recoveredAt) {
        return r;
    }
    r.recovered = true;
    // Nothing wrong before the run: the audio never stopped being right.
    const bool untouched = std::none_of(bad.begin() + static_cast<long>(first),
                                        bad.begin() + static_cast<long>(*recoveredAt), [](bool b) { return b; });
    r.recoveryMs = untouched ? 0 : std::max(0.0, (arrival[*recoveredAt] - options.eventNs) / 1e6);
    for (std::size_t i = *recoveredAt; i <= last; ++i) {
        if (bad[i]) {
            r.badAfterMs += windowMs;
        }
    }
    return r;
}

} // namespace korvalen::demo
