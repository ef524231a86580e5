// korvalen-demo-analyze: the numbers behind scripts/demo.
//
//   korvalen-demo-analyze sentence IN.wav OUT.wav [RATE] [PAUSE_SECONDS]
//       The demo's spoken sentence: IN (espeak-ng's output) converted to RATE (44100), its peak
//       set to -6 dBFS, and PAUSE_SECONDS (0.5) of silence added, so that the loop has a gap.
//   korvalen-demo-analyze report --recording V.wav --recording-cycles V.csv
//                                --reference R.wav --reference-cycles R.csv
//                                [--capture-start-ns NS] [--log FILE] [--log-offset BYTES]
//                                [--set-ppm PPM] [--plot PNG] [--summary FILE] [--window-ms 100]
//                                [--in-rate HZ[,HZ...]]
//       V is what "Korvalen Microphone" delivered, R what the hardware microphone delivered to the
//       same recorder at the same time (korvalen-demo-capture writes all four files). Prints the
//       report; exits 1 when a figure the demo promises could not be measured, saying why.
//
//       When the hardware microphone switched its rate during the recording (a headset opening
//       its microphone), its cycle times show where: R is then two recordings one after the
//       other, each brought onto the virtual microphone's instants by its own time base. Latency
//       and SNR are given on each side of the switch, from the windows wholly before it and from
//       the windows after the recording matched the hardware again; the recovery is the time from
//       the switch to that moment. --in-rate lists every input rate the agent's lines may show.

#include "analysis/AgentLog.hpp"
#include "analysis/Alignment.hpp"
#include "analysis/Resampler.hpp"
#include "analysis/Plot.hpp"
#include "analysis/Timing.hpp"
#include "analysis/Wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace korvalen::demo;

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: korvalen-demo-analyze sentence IN.wav OUT.wav [RATE] [PAUSE_SECONDS]\n"
                 "       korvalen-demo-analyze report --recording V.wav --recording-cycles V.csv\n"
                 "              --reference R.wav --reference-cycles R.csv [--capture-start-ns NS]\n"
                 "              [--log FILE] [--log-offset BYTES] [--set-ppm PPM] [--plot PNG]\n"
                 "              [--summary FILE] [--window-ms MS] [--in-rate HZ[,HZ...]]\n");
    return 2;
}

int Sentence(int argc, char** argv)
{
    if (argc < 4) {
        return Usage();
    }
    const double rate = argc > 4 ? std::atof(argv[4]) : 44100.0;
    const double pause = argc > 5 ? std::atof(argv[5]) : 0.5;
    if (!(rate >= 8000 && rate <= 192000) || !(pause >= 0 && pause <= 10)) {
        return Usage();
    }
    const Signal in = ReadWavMono(argv[2]);
    Signal out;
    out.rate = rate;
    out.samples = Resample(in.samples, in.rate, rate);
    float peak = 0;
    for (float v : out.samples) {
        peak = std::max(peak, std::abs(v));
    }
    if (!(peak > 0)) {
        std::fprintf(stderr, "korvalen-demo-analyze: %s is silent\n", argv[2]);
        return 1;
    }
    for (float& v : out.samples) {
        v *= 0.5f / peak;
    }
    out.samples.resize(out.samples.size() + static_cast<std::size_t>(pause * rate), 0.0f);
    WriteWavMono(argv[3], out);
    std::printf("%s: %.2f s at %.0f Hz\n", argv[3], static_cast<double>(out.samples.size()) / rate, rate);
    return 0;
}

struct Options {
    std::map<std::string, std::string> values;
    std::string Get(const std::string& key, const std::string& fallback = {}) const
    {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
};

int Report(int argc, char** argv)
{
    Options opt;
    for (int i = 2; i < argc; i += 2) {
        const std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
            return Usage();
        }
        opt.values[key.substr(2)] = argv[i + 1];
    }
    for (const char* needed : {"recording", "recording-cycles", "reference", "reference-cycles"}) {
        if (opt.Get(needed).empty()) {
            return Usage();
        }
    }
    const double setPpm = std::atof(opt.Get("set-ppm", "200").c_str());
    std::vector<std::string> missing; // figures that could not be measured, with the reason
    std::map<std::string, double> summary;

    const Signal rec = ReadWavMono(opt.Get("recording"));
    const Signal ref = ReadWavMono(opt.Get("reference"));
    const auto recCycles = ReadCycles(opt.Get("recording-cycles"));
    const auto recBase = FitTimeBase(recCycles);
    // The hardware's cycles, split where its rate changed: A before, B after.
    const auto refCycles = ReadCycles(opt.Get("reference-cycles"));
    const auto change = FindRateChange(refCycles);
    const auto splitAt = change ? refCycles.begin() + static_cast<long>(*change) : refCycles.end();
    const std::vector<Cycle> cyclesA(refCycles.begin(), splitAt), cyclesB(splitAt, refCycles.end());
    double framesA = 0;
    for (const auto& c : cyclesA) {
        framesA += c.frames;
    }
    const auto refBase = FitTimeBase(cyclesA);
    const auto refBaseB = FitTimeBase(change ? cyclesB : std::vector<Cycle>());
    const double rateB = refBaseB ? refBaseB->RateHz() : 0;
    const auto splitSample = std::min(ref.samples.size(), static_cast<std::size_t>(framesA));
    const std::vector<float> refA(ref.samples.begin(), ref.samples.begin() + static_cast<long>(splitSample));
    const std::vector<float> refB(ref.samples.begin() + static_cast<long>(splitSample), ref.samples.end());
    const double recRate = rec.rate;
    std::printf("  recording          %.1f s from \"Korvalen Microphone\" at %.0f Hz\n",
                static_cast<double>(rec.samples.size()) / recRate, recRate);
    if (refBase && refBaseB) {
        std::printf("  reference          %.1f s from the hardware microphone at %.0f Hz, then %.1f s at %.0f Hz\n",
                    static_cast<double>(refA.size()) / ref.rate, ref.rate,
                    static_cast<double>(refB.size()) / rateB, std::round(rateB / 100) * 100);
    } else {
        std::printf("  reference          %.1f s from the hardware microphone at %.0f Hz\n",
                    static_cast<double>(ref.samples.size()) / ref.rate, ref.rate);
    }

    // The first sound, against the moment the recorder started its device.
    const long first = FirstSound(rec.samples, static_cast<float>(std::pow(10.0, -50.0 / 20)));
    const std::string startText = opt.Get("capture-start-ns");
    if (first < 0) {
        missing.push_back("first sound: the recording stayed below -50 dBFS");
    } else if (const auto arrival = ArrivalOf(recCycles, static_cast<double>(first)); arrival && !startText.empty()) {
        // The moment the recorder got the cycle with that sample, as an app would hear it.
        const double ms = (*arrival - std::atof(startText.c_str())) / 1e6;
        summary["first_sound_ms"] = ms;
        std::printf("  first sound        %.0f ms after the recorder started its device (the IO cycle with the "
                    "first sample above -50 dBFS)\n", ms);
    } else {
        const double ms = static_cast<double>(first) / recRate * 1e3;
        summary["first_sound_ms"] = ms;
        std::printf("  first sound        %.0f ms into the recording (first sample above -50 dBFS)\n", ms);
    }

    if (!recBase || !refBase) {
        missing.push_back("latency and SNR: the recorder's cycle times could not be fitted");
    } else {
        // The reference, sampled at the instants the recording's samples arrived; after a rate
        // switch, from the second run of the hardware's samples on its own time base.
        const double offset = refBase->IndexAt(recBase->TimeNs(0));
        const double step = recBase->nsPerFrame / refBase->nsPerFrame;
        auto x = ResampleAt(refA, offset, step, rec.samples.size());
        // The switch: when the last frame at the old rate reached the recorder, and the first
        // sample of the recording that arrived after it.
        std::optional<double> switchNs;
        std::size_t switchSample = rec.samples.size();
        if (refBaseB) {
            switchNs = refBase->TimeNs(framesA - 1);
            const auto xB = ResampleAt(refB, refBaseB->IndexAt(recBase->TimeNs(0)),
                                       recBase->nsPerFrame / refBaseB->nsPerFrame, rec.samples.size());
            switchSample = static_cast<std::size_t>(std::clamp(std::ceil(recBase->IndexAt(*switchNs)), 0.0,
                                                               static_cast<double>(rec.samples.size())));
            std::copy(xB.begin() + static_cast<long>(switchSample), xB.end(), x.begin() + static_cast<long>(switchSample));
        }
        const double hwPpm = (refBase->RateHz() / ref.rate) / (recBase->RateHz() / recRate) * 1e6 - 1e6;
        summary["hardware_clock_ppm"] = hwPpm;
        std::printf("  hardware clock     %+.0f ppm against the virtual devices' clock, as the recorder saw it "
                    "(%.1f Hz against %.1f Hz)\n",
                    hwPpm, refBase->RateHz(), recBase->RateHz());
        WindowOptions wo;
        const double windowMs = std::atof(opt.Get("window-ms", "100").c_str());
        if (!(windowMs >= 5 && windowMs <= 2000)) {
            return Usage();
        }
        wo.length = static_cast<std::size_t>(windowMs / 1e3 * recRate);
        wo.trackRadius = static_cast<long>(0.002 * recRate);
        wo.minLag = -static_cast<long>(0.01 * recRate);
        wo.maxLag = static_cast<long>(1.0 * recRate);
        const double coarse = FindDelay(x, rec.samples, wo.minLag, wo.maxLag);
        if (coarse < static_cast<double>(wo.minLag)) {
            missing.push_back("latency and SNR: nothing in the recording matches the hardware microphone");
        } else {
            const auto all = AnalyzeWindows(x, rec.samples, coarse, wo);
            // With a switch, the figures below are those of the windows wholly before it; the
            // other side follows, from the moment the recording matched the hardware again.
            auto before = [&](const std::vector<WindowFit>& ws, std::size_t length) {
                std::vector<WindowFit> out;
                for (const auto& w : ws) {
                    if (w.start + length <= switchSample) {
                        out.push_back(w);
                    }
                }
                return out;
            };
            std::optional<std::size_t> relocked;
            if (switchNs) {
                summary["rate_switch_at_s"] =
                    startText.empty() ? recBase->IndexAt(*switchNs) / recRate
                                      : (*switchNs - std::atof(startText.c_str())) / 1e9;
                summary["rate_after_switch_hz"] = std::round(rateB / 100) * 100;
                // 20 ms windows, so that a short break is not averaged away; up to 5 s after the
                // switch, the last 500 ms of which must be clean.
                WindowOptions quick = wo;
                quick.length = static_cast<std::size_t>(0.02 * recRate);
                const auto q = AnalyzeWindows(x, rec.samples, coarse, quick);
                relocked = RelockAfter(q, switchSample, static_cast<std::size_t>(5 * recRate),
                                       static_cast<std::size_t>(0.5 * recRate));
                if (relocked) {
                    const double ms = (recBase->TimeNs(static_cast<double>(*relocked)) - *switchNs) / 1e6;
                    summary["rate_switch_recovery_ms"] = std::max(0.0, ms);
                    std::printf("  rate switch        %.1f s in, %.0f Hz to %.0f Hz: the recording matched the hardware "
                                "again %.0f ms after it\n",
                                summary["rate_switch_at_s"], ref.rate, summary["rate_after_switch_hz"],
                                std::max(0.0, ms));
                } else {
                    summary["rate_switch_recovery_ms"] = -1;
                    std::printf("  rate switch        %.1f s in, %.0f Hz to %.0f Hz: the recording DID NOT match the "
                                "hardware again within 5 s\n",
                                summary["rate_switch_at_s"], ref.rate, summary["rate_after_switch_hz"]);
                }
            }
            const auto windows = switchNs ? before(all, wo.length) : all;
            const auto s = Summarize(windows);
            if (s.windows == 0) {
                missing.push_back("latency and SNR: no window of the recording matches the hardware microphone");
            } else {
                const double msPerSample = recBase->nsPerFrame / 1e6;
                summary["latency_ms"] = s.medianDelay * msPerSample;
                summary["latency_first_ms"] = s.firstDelay * msPerSample;
                summary["latency_last_ms"] = s.lastDelay * msPerSample;
                summary["latency_p05_ms"] = s.delayP05 * msPerSample;
                summary["latency_p95_ms"] = s.delayP95 * msPerSample;
                summary["snr_db"] = s.medianSnrDb;
                summary["snr_pooled_db"] = s.pooledSnrDb;
                summary["gain"] = s.medianGain;
                summary["correlation"] = s.medianCorrelation;
                summary["windows"] = static_cast<double>(s.windows);
                summary["windows_locked"] = static_cast<double>(s.locked);
                std::printf("  latency            %.1f ms (cross-correlation, median of %zu windows of %.0f ms); "
                            "%.1f ms at the start, %.1f ms at the end\n",
                            s.medianDelay * msPerSample, s.locked, windowMs, s.firstDelay * msPerSample,
                            s.lastDelay * msPerSample);
                std::printf("                     90 %% of the windows within %.2f to %.2f ms\n",
                            s.delayP05 * msPerSample, s.delayP95 * msPerSample);
                if (s.locked < s.windows) {
                    std::printf("                     %zu of %zu windows with sound did not match the hardware "
                                "microphone (dropouts or glitches; they count as noise below)\n",
                                s.windows - s.locked, s.windows);
                }
                std::printf("  SNR                %.1f dB (median per window after alignment and gain matching; "
                            "%.1f dB over all of them), gain %.3f, correlation %.4f\n",
                            s.medianSnrDb, s.pooledSnrDb, s.medianGain, s.medianCorrelation);
                // The same over windows five times shorter: what the delay's wander within a
                // window costs shows as the difference.
                WindowOptions shortWindows = wo;
                shortWindows.length = wo.length / 5;
                shortWindows.trackRadius = wo.trackRadius / 2;
                const auto fine = Summarize(before(AnalyzeWindows(x, rec.samples, coarse, shortWindows),
                                                   shortWindows.length));
                if (fine.windows > 0) {
                    summary["snr_short_db"] = fine.medianSnrDb;
                    std::printf("                     %.1f dB over windows of %.0f ms (median): the rest is the delay "
                                "wandering within a window\n",
                                fine.medianSnrDb, windowMs / 5);
                }
                if (switchNs && relocked) {
                    std::vector<WindowFit> after;
                    for (const auto& w : all) {
                        if (w.start >= *relocked) {
                            after.push_back(w);
                        }
                    }
                    const auto a = Summarize(after);
                    if (a.windows > 0) {
                        summary["latency_after_switch_ms"] = a.medianDelay * msPerSample;
                        summary["snr_after_switch_db"] = a.medianSnrDb;
                        std::printf("  after the switch   latency %.1f ms (median of %zu windows), SNR %.1f dB\n",
                                    a.medianDelay * msPerSample, a.locked, a.medianSnrDb);
                    } else {
                        std::printf("  after the switch   no window of %.0f ms matched the hardware\n", windowMs);
                    }
                }
            }
        }
    }

    const std::string log = opt.Get("log");
    std::vector<AgentLogLine> lines;
    if (!log.empty()) {
        lines = ReadAgentLog(log, std::atol(opt.Get("log-offset", "0").c_str()));
        // The log is a shared file: lines of another agent running at the same time (a test, say)
        // give themselves away by an input rate other than our microphone's.
        std::vector<double> rates;
        if (const std::string rate = opt.Get("in-rate"); !rate.empty()) {
            std::stringstream list(rate);
            for (std::string one; std::getline(list, one, ',');) {
                rates.push_back(std::atof(one.c_str()));
            }
            const auto before = lines.size();
            std::erase_if(lines, [&](const AgentLogLine& l) {
                return std::none_of(rates.begin(), rates.end(), [&](double r) { return std::abs(l.inRate - r) <= 0.5; });
            });
            if (lines.size() < before) {
                std::printf("  (skipped %zu debug lines with another input rate: another agent wrote the same log)\n",
                            before - lines.size());
            }
        }
        // An agent that followed its microphone's rate switch started its pass-through afresh
        // and learned a new target: each run of lines at one input rate is looked at on its own.
        std::size_t foreign = 0;
        std::size_t lastRun = 0; // first line of the pass-through's last run
        if (rates.size() > 1 && !lines.empty()) {
            const auto firstOther = std::find_if(lines.begin(), lines.end(), [&](const AgentLogLine& l) {
                return std::abs(l.inRate - lines.front().inRate) > 0.5;
            });
            std::vector<AgentLogLine> runA(lines.begin(), firstOther), runB(firstOther, lines.end());
            foreign = KeepOneAgent(runA) + KeepOneAgent(runB);
            lines = runA;
            lines.insert(lines.end(), runB.begin(), runB.end());
            lastRun = runB.empty() ? 0 : runA.size();
        } else {
            foreign = KeepOneAgent(lines);
        }
        if (foreign > 0) {
            std::printf("  (skipped %zu debug lines of another agent: their learned fill target differs; another "
                        "agent wrote the same log)\n", foreign);
            summary["log_lines_skipped"] = static_cast<double>(foreign);
        }
        if (lines.empty()) {
            missing.push_back("controller figures: the agent wrote no debug line to " + log);
        } else {
            const auto& last = lines.back();
            summary["log_lines"] = static_cast<double>(lines.size());
            summary["underruns"] = last.dry;
            summary["cuts"] = last.cut;
            summary["target_ms"] = last.targetMs;
            summary["drift_ppm"] = last.driftPercent * 1e4;
            summary["in_rate"] = last.inRate;
            std::printf("  underruns, cuts    %u, %u (since the agent started)\n", last.dry, last.cut);
            std::printf("  fill target        %.1f ms learned (ring %.1f ms, smoothed %.1f ms at the last line)\n",
                        last.targetMs, last.ringMs, last.smoothMs);
            std::printf("  drift correction   %+.0f ppm at the end (%+.3f %%), for a clock set %+.0f ppm fast; "
                        "input rate %.0f Hz, %zu log lines\n",
                        last.driftPercent * 1e4, last.driftPercent, setPpm, last.inRate, lines.size());
            // The integral term wanders around its mean: the mean over the lines after the target
            // was learned is the fairer comparison with the clock.
            // After a rate switch, the pass-through's second run, which learned a target of its own.
            std::size_t from = lastRun;
            while (from < lines.size() && lines[from].targetMs == lines[lastRun].targetMs) {
                ++from;
            }
            if (from > lastRun && from < lines.size()) {
                double sum = 0, lo = lines[from].driftPercent, hi = lo;
                for (std::size_t i = from; i < lines.size(); ++i) {
                    sum += lines[i].driftPercent;
                    lo = std::min(lo, lines[i].driftPercent);
                    hi = std::max(hi, lines[i].driftPercent);
                }
                const double mean = sum / static_cast<double>(lines.size() - from) * 1e4;
                summary["drift_mean_ppm"] = mean;
                std::printf("                     %+.0f ppm on average over the %zu lines since the target was "
                            "learned%s (from %+.0f to %+.0f ppm)\n",
                            mean, lines.size() - from, lastRun > 0 ? " after the switch" : "", lo * 1e4, hi * 1e4);
            }
        }
    }

    const std::string png = opt.Get("plot");
    if (!png.empty() && !lines.empty()) {
        PlotRequest req;
        req.png = png;
        req.dataFile = png.substr(0, png.rfind('.')) + ".dat";
        req.scriptFile = png.substr(0, png.rfind('.')) + ".gp";
        req.setPpm = setPpm;
        const std::string err = PlotAgentLog(lines, req);
        if (err.empty()) {
            std::printf("  plot               %s\n", png.c_str());
        } else {
            missing.push_back("plot: " + err);
        }
    }

    const std::string summaryPath = opt.Get("summary");
    if (!summaryPath.empty()) {
        std::ofstream out(summaryPath);
        for (const auto& [k, v] : summary) {
            out << k << '=' << v << '\n';
        }
    }
    for (const auto& m : missing) {
        std::fprintf(stderr, "korvalen-demo-analyze: not measured: %s\n", m.c_str());
    }
    return missing.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return Usage();
    }
    try {
        const std::string cmd = argv[1];
        if (cmd == "sentence") {
            return Sentence(argc, argv);
        }
        if (cmd == "report") {
            return Report(argc, argv);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalen-demo-analyze: %s\n", e.what());
        return 1;
    }
    return Usage();
}
