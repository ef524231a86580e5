/*
 * Measures how a recording lags a reference, how strongly it carries it and what noise is left. A
 * coarse delay, such as FindDelay's correlation peak, seeds AnalyzeWindows, which refines it
 * window by window, carries the last well-correlated delay forward and goes back to FindDelay when
 * a window matches badly. Refine tries its fractional delays through a DelayedReference, which
 * keeps one spectrum per span. The windows come out in order of start, and Summarize and
 * RelockAfter depend on that order.
 */
#include "Alignment.hpp"

#include "Correlation.hpp"
#include "FractionalShift.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace korvalen::demo {

double Alignment::SnrDb() const
{
    // The noise is tested first, so a span where both energies are 0 reports +infinity, not
    // -infinity.
    if (noiseEnergy <= 0) {
        return std::numeric_limits<double>::infinity();
    }
    if (signalEnergy <= 0) {
        return -std::numeric_limits<double>::infinity();
    }
    return 10 * std::log10(signalEnergy / noiseEnergy);
}

double FindDelay(const std::vector<float>& x, const std::vector<float>& y, long minLag, long maxLag)
{
    const auto c = CrossCorrelate(x, y, minLag, maxLag);
    if (c.empty()) {
        return static_cast<double>(minLag - 1);
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < c.size(); ++i) {
        if (c[i] > c[best]) {
            best = i;
        }
    }
    // Written as a negation so that a NaN peak also ends here. The returned value lies below every
    // real result, because a peak at the first lag gets no fraction that could pull it under
    // minLag.
    if (!(c[best] > 0)) {
        return static_cast<double>(minLag - 1);
    }
    double frac = 0;
    if (best > 0 && best + 1 < c.size()) {
        const double a = c[best - 1], b = c[best], d = c[best + 1];
        const double denom = a - 2 * b + d;
        // Only a parabola that opens downward has a maximum; a flat top keeps the whole lag. With
        // a = 1, b = 3, d = 2, denom is -3 and frac is 0.5 * -1 / -3 = 0.17, toward the larger
        // neighbour d.
        if (denom < 0) {
            frac = std::clamp(0.5 * (a - d) / denom, -0.5, 0.5);
        }
    }
    return static_cast<double>(minLag) + static_cast<double>(best) + frac;
}

namespace {

// x delayed by delays within a few samples of one, at y's samples start .. start+count. Whole
// delays are read straight from the samples; the spectrum for fractional ones is taken once, at
// the first that is asked for, and serves every delay near it.
class DelayedReference {
public:
    DelayedReference(const std::vector<float>& x, double around, std::size_t start, std::size_t count)
        : x_(x), center_(std::lround(around)), start_(start), count_(count)
    {
    }

    std::vector<double> At(double delay)
    {
        std::vector<double> out(count_);
        const double rounded = std::round(delay);
        if (std::abs(delay - rounded) < 1e-12) {
            for (std::size_t i = 0; i < count_; ++i) {
                const long n = static_cast<long>(start_ + i) - static_cast<long>(rounded);
                out[i] = n >= 0 && n < static_cast<long>(x_.size()) ? x_[static_cast<std::size_t>(n)] : 0.0;
            }
            return out;
        }
        // The spectrum depends on start and center, not on this delay, so later calls can reuse
        // it. FractionalShift throws once a delay lies more than half of kMargin, 128 samples,
        // from center.
        if (!shift_) {
            shift_.emplace(x_.data(), x_.size(), static_cast<long>(start_) - center_, count_, kMargin);
        }
        // x(start + i - delay) = x(first + i + (center - delay)) with first = start - center.
        shift_->At(static_cast<double>(center_) - delay, out);
        return out;
    }

private:
    // Room for the fades; the delays asked for lie within a sample or two of the centre.
    static constexpr std::size_t kMargin = 256;

    const std::vector<float>& x_;
    long center_;
    std::size_t start_;
    std::size_t count_;
    std::optional<FractionalShift> shift_;
};

double NormalizedCorrelation(const std::vector<double>& xs, const std::vector<float>& y, std::size_t start)
{
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double v = y[start + i];
        xy += xs[i] * v;
        xx += xs[i] * xs[i];
        yy += v * v;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

// Integer-lag normalized correlation, straight from the samples (no interpolation).
double IntegerCorrelation(const std::vector<float>& x, const std::vector<float>& y, long lag,
                          std::size_t start, std::size_t count)
{
    double xy = 0, xx = 0, yy = 0;
    const long size = static_cast<long>(x.size());
    for (std::size_t i = 0; i < count; ++i) {
        const long n = static_cast<long>(start + i) - lag;
        const double xv = n >= 0 && n < size ? x[static_cast<std::size_t>(n)] : 0.0;
        const double yv = y[start + i];
        xy += xv * yv;
        xx += xv * xv;
        yy += yv * yv;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

double Median(std::vector<double> v)
{
    if (v.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const auto mid = v.begin() + static_cast<long>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2 == 1) {
        return *mid;
    }
    // nth_element leaves nothing greater than *mid in front of it, so the lower middle value is
    // the maximum of that part: for {4, 1, 3, 2} upper is 3, lower is 2 and the median 2.5.
    const double upper = *mid;
    const double lower = *std::max_element(v.begin(), mid);
    return 0.5 * (lower + upper);
}

} // namespace

namespace {

Alignment FitWith(DelayedReference& reference, const std::vector<float>& y, double delay, std::size_t start,
                  std::size_t count, double gain)
{
    // y is read below without a bounds check, so the caller must have shortened count to fit it.
    const auto xs = reference.At(delay);
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = y[start + i];
        xy += xs[i] * v;
        xx += xs[i] * xs[i];
        yy += v * v;
    }
    Alignment a;
    a.delay = delay;
    a.localGain = xx > 0 ? xy / xx : 0.0;
    a.gain = std::isnan(gain) ? a.localGain : gain;
    a.correlation = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    double noise = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double e = y[start + i] - a.gain * xs[i];
        noise += e * e;
    }
    a.signalEnergy = a.gain * a.gain * xx;
    a.noiseEnergy = noise;
    return a;
}

} // namespace

Alignment FitAt(const std::vector<float>& x, const std::vector<float>& y, double delay, std::size_t start,
                std::size_t count, double gain)
{
    // The size test comes before the subtraction because the unsigned difference would wrap when
    // start lies past the end of y; such a start leaves count 0.
    count = std::min(count, y.size() > start ? y.size() - start : 0);
    DelayedReference reference(x, delay, start, count);
    return FitWith(reference, y, delay, start, count, gain);
}

Alignment Refine(const std::vector<float>& x, const std::vector<float>& y, double delay, long radius,
                 std::size_t start, std::size_t count)
{
    count = std::min(count, y.size() > start ? y.size() - start : 0);
    const long center = std::lround(delay);
    long best = center;
    // Below any possible correlation, so the first lag is accepted. When every lag gives 0, as
    // over silence, best ends at center - radius and the delay means nothing.
    double bestCorr = -2;
    for (long lag = center - radius; lag <= center + radius; ++lag) {
        const double c = IntegerCorrelation(x, y, lag, start, count);
        if (c > bestCorr) {
            bestCorr = c;
            best = lag;
        }
    }
    // Golden section over [best - 1, best + 1]: the correlation of band-limited signals is
    // smooth and single-peaked within a sample of its integer maximum.
    const double phi = (std::sqrt(5.0) - 1) / 2;
    double lo = static_cast<double>(best) - 1, hi = static_cast<double>(best) + 1;
    DelayedReference reference(x, static_cast<double>(best), start, count);
    auto corr = [&](double d) { return NormalizedCorrelation(reference.At(d), y, start); };
    // The inner points split the bracket in the golden ratio: for best 0 they are -0.236 and
    // 0.236. Since phi * phi = 1 - phi, the point that survives a step already sits where the
    // smaller bracket needs it, so a step costs one new correlation.
    double m1 = hi - phi * (hi - lo), m2 = lo + phi * (hi - lo);
    double c1 = corr(m1), c2 = corr(m2);
    for (int it = 0; it < 20; ++it) { // the bracket shrinks to 2 * 0.618^20, under 0.0002 samples
        // A higher value at m2 rules out the stretch below m1. From -1 .. 1 the bracket becomes
        // -0.236 .. 1, and the old m2 at 0.236 serves as the new m1.
        if (c1 < c2) {
            lo = m1;
            m1 = m2;
            c1 = c2;
            m2 = lo + phi * (hi - lo);
            c2 = corr(m2);
        } else {
            hi = m2;
            m2 = m1;
            c2 = c1;
            m1 = hi - phi * (hi - lo);
            c1 = corr(m1);
        }
    }
    const double fine = 0.5 * (lo + hi);
    const Alignment atFine = FitWith(reference, y, fine, start, count, std::nan(""));
    const Alignment atWhole = FitWith(reference, y, static_cast<double>(best), start, count, std::nan(""));
    // The whole lag wins a tie because it is read without interpolation, whose error would
    // otherwise count as noise in an exact delayed copy.
    return atWhole.correlation >= atFine.correlation ? atWhole : atFine;
}

std::vector<WindowFit> AnalyzeWindows(const std::vector<float>& x, const std::vector<float>& y,
                                      double coarse, const WindowOptions& options)
{
    std::vector<WindowFit> out;
    const std::size_t w = options.length;
    if (w == 0 || y.size() < w) {
        return out;
    }
    // Reference energy per window at the coarse delay, to skip the pauses of the sentence.
    const std::size_t count = y.size() / w;
    std::vector<double> energy(count, 0.0);
    const long size = static_cast<long>(x.size());
    const long shift = std::lround(coarse);
    for (std::size_t k = 0; k < count; ++k) {
        for (std::size_t i = 0; i < w; ++i) {
            const long n = static_cast<long>(k * w + i) - shift;
            if (n >= 0 && n < size) {
                const double v = x[static_cast<std::size_t>(n)];
                energy[k] += v * v;
            }
        }
    }
    const double loudest = count > 0 ? *std::max_element(energy.begin(), energy.end()) : 0.0;
    if (!(loudest > 0)) {
        return out;
    }
    // activeDb is an energy ratio, hence the division by 10: -30 dB sets the floor at 0.001 of the
    // loudest window.
    const double floor = loudest * std::pow(10.0, options.activeDb / 10);
    double track = coarse;
    for (std::size_t k = 0; k < count; ++k) {
        if (energy[k] < floor) {
            continue;
        }
        const std::size_t start = k * w;
        // Starting from the last locked delay rather than from coarse lets the total drift exceed
        // trackRadius, as long as the step between locked windows does not.
        Alignment fit = Refine(x, y, track, options.trackRadius, start, w);
        if (fit.correlation < options.relockCorrelation && options.maxLag > options.minLag) {
            // Lost the track (a cut or a restart moves the delay by more than the radius): search
            // this window again over the whole range.
            const std::vector<float> segment(y.begin() + static_cast<long>(start),
                                             y.begin() + static_cast<long>(start + w));
            // segment starts at 0, so a lag in y becomes that lag minus start. With start 9600 and
            // a range of 0 .. 4800 the search runs over -9600 .. -4800, and a delay of 480 is
            // found as -9120.
            const double found = FindDelay(x, segment, options.minLag - static_cast<long>(start),
                                           options.maxLag - static_cast<long>(start));
            if (found >= static_cast<double>(options.minLag - static_cast<long>(start))) {
                const Alignment again = Refine(x, y, found + static_cast<double>(start), 2, start, w);
                // The full search maximizes the raw correlation, which loud parts of x can pull
                // away from the best match, so its result must also win on normalized correlation.
                if (again.correlation > fit.correlation) {
                    fit = again;
                }
            }
        }
        // A badly matched window leaves the track alone, so the next one starts from the last good
        // delay.
        if (fit.correlation >= options.relockCorrelation) {
            track = fit.delay;
        }
        out.push_back({start, fit});
    }
    std::vector<double> gains;
    for (const auto& wf : out) {
        if (wf.fit.correlation >= options.relockCorrelation) {
            gains.push_back(wf.fit.localGain);
        }
    }
    if (!gains.empty()) {
        // With a gain of its own a silent window would get gain 0, noise 0 and infinite SNR. Under
        // a common gain of 0.8 its noise is 0.64 of the reference energy, equal to the signal,
        // which makes 0 dB. If no window locked, each keeps its own gain.
        const double common = Median(gains);
        for (auto& wf : out) {
            const double corr = wf.fit.correlation;
            wf.fit = FitAt(x, y, wf.fit.delay, wf.start, w, common);
            wf.fit.correlation = corr;
        }
    }
    return out;
}

WindowSummary Summarize(const std::vector<WindowFit>& all, double lockCorrelation)
{
    WindowSummary s;
    std::size_t from = 0;
    while (from < all.size() && all[from].fit.correlation < lockCorrelation) {
        ++from;
    }
    s.firstLocked = from;
    if (from == all.size()) {
        return s;
    }
    // The pointers in locked point into this copy, so it must not change size below. Its first
    // window is locked, so delays and gains are not empty.
    const std::vector<WindowFit> windows(all.begin() + static_cast<long>(from), all.end());
    s.windows = windows.size();
    std::vector<double> delays, snrs, gains, corrs;
    std::vector<const WindowFit*> locked;
    double sig = 0, noise = 0;
    for (const auto& w : windows) {
        snrs.push_back(w.fit.SnrDb());
        corrs.push_back(w.fit.correlation);
        sig += w.fit.signalEnergy;
        noise += w.fit.noiseEnergy;
        if (w.fit.correlation >= lockCorrelation) {
            locked.push_back(&w);
            delays.push_back(w.fit.delay);
            gains.push_back(w.fit.localGain);
        }
    }
    s.locked = locked.size();
    s.medianDelay = Median(delays);
    // A quarter of the locked windows, but at least 1 and at most 5: 3 delays give 1, 12 give 3,
    // 40 give 5.
    const std::size_t edge = std::max<std::size_t>(1, std::min<std::size_t>(5, delays.size() / 4));
    s.firstDelay = Median({delays.begin(), delays.begin() + static_cast<long>(edge)});
    s.lastDelay = Median({delays.end() - static_cast<long>(edge), delays.end()});
    {
        std::vector<double> sorted = delays;
        std::sort(sorted.begin(), sorted.end());
        const auto at = [&](double q) {
            return sorted[static_cast<std::size_t>(std::lround(q * static_cast<double>(sorted.size() - 1)))];
        };
        s.delayP05 = at(0.05);
        s.delayP95 = at(0.95);
    }
    s.medianSnrDb = Median(snrs);
    s.pooledSnrDb = noise > 0 ? 10 * std::log10(sig / noise) : std::numeric_limits<double>::infinity();
    s.medianGain = Median(gains);
    s.medianCorrelation = Median(corrs);
    if (locked.size() >= 2) {
        double mt = 0, md = 0;
        for (const auto* w : locked) {
            mt += static_cast<double>(w->start);
            md += w->fit.delay;
        }
        mt /= static_cast<double>(locked.size());
        md /= static_cast<double>(locked.size());
        double num = 0, den = 0;
        for (const auto* w : locked) {
            // The slope is the covariance of start and delay over the variance of start; 0.0001
            // means the delay grows by 4.8 samples over 48000.
            const double dt = static_cast<double>(w->start) - mt;
            num += dt * (w->fit.delay - md);
            den += dt * dt;
        }
        s.delaySlope = den > 0 ? num / den : 0.0;
    }
    return s;
}

std::optional<std::size_t> RelockAfter(const std::vector<WindowFit>& windows, std::size_t at, std::size_t span,
                                       std::size_t settle, double lockCorrelation)
{
    std::optional<std::size_t> lastBad;
    std::optional<std::size_t> firstAfter;
    std::size_t lastStart = at;
    bool any = false;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const std::size_t start = windows[i].start;
        if (start < at || start >= at + span) {
            continue;
        }
        any = true;
        lastStart = start;
        // Each failure discards the recovery noted before it, so only a lock that lasts to the end
        // of the span survives.
        if (windows[i].fit.correlation < lockCorrelation) {
            lastBad = i;
            firstAfter.reset();
        } else if (lastBad && !firstAfter) {
            firstAfter = start;
        }
    }
    if (!any) {
        return std::nullopt;
    }
    if (!lastBad) {
        return at;
    }
    // With at 48000, span 48000 and settle 9600, a last failure at 52800 passes and the next
    // window's start is returned, while one at 91200 gives nullopt because 100800 is past 96000.
    if (!firstAfter || windows[*lastBad].start + settle > at + span || *firstAfter > lastStart) {
        return std::nullopt;
    }
    return firstAfter;
}

long FirstSound(const std::vector<float>& y, float threshold)
{
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (std::abs(y[i]) >= threshold) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

} // namespace korvalen::demo
