// Cost of the pass-through engine's IO procedures per frame, against libspeexdsp doing the same
// 44100 -> 48000 Hz conversion in the same run, and the quality of both converters on a 1 kHz
// tone. The engine converts by linear interpolation on purpose (cheap, no latency beyond one
// frame); the figures show what that costs in quality and saves in time.
#include "KorvalenMicAgent.h"

#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr double kInRate = 44100.0;
constexpr UInt32 kFrames = 512;   // input frames per callback
constexpr double kTone = 1000.0;  // Hz
constexpr float kAmplitude = 0.5f;

std::vector<float> Tone(std::size_t frames, std::size_t channels, double rate)
{
    std::vector<float> samples(frames * channels);
    for (std::size_t k = 0; k < frames; ++k) {
        const auto s = static_cast<float>(kAmplitude * std::sin(2.0 * std::numbers::pi * kTone * static_cast<double>(k) / rate));
        for (std::size_t c = 0; c < channels; ++c) {
            samples[k * channels + c] = s;
        }
    }
    return samples;
}

// A one-buffer list over interleaved samples.
struct OneBufferList {
    UInt32 mNumberBuffers = 1;
    AudioBuffer mBuffer;
    OneBufferList(std::vector<float>& samples, UInt32 channels)
        : mBuffer{channels, static_cast<UInt32>(samples.size() * sizeof(float)), samples.data()}
    {
    }
    AudioBufferList* Get() { return reinterpret_cast<AudioBufferList*>(this); }
};

void StartEngine(float gain, bool legacy)
{
    pt::gLegacy = legacy;
    pt::gFixedGain = gain;
    pt::gGain = gain;
    pt::Reset(kInRate);
}

// pt::InIO on stereo 44100 Hz input. Nothing reads the ring: the controller soon sits at its
// limit, which costs the same as any other correction.
void BM_InIO(benchmark::State& state, float gain, bool legacy)
{
    std::vector<float> samples = Tone(kFrames, 2, kInRate);
    OneBufferList in(samples, 2);
    StartEngine(gain, legacy);
    for (auto _ : state) {
        pt::InIO(0, nullptr, in.Get(), nullptr, nullptr, nullptr, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
}
BENCHMARK_CAPTURE(BM_InIO, gain_1_hard_clip, 1.0f, false);
BENCHMARK_CAPTURE(BM_InIO, gain_2_soft_clip, 2.0f, false);
BENCHMARK_CAPTURE(BM_InIO, legacy_automatic_gain, 2.0f, true);

// pt::OutIO on a stereo 512-frame buffer, per output frame. The write position is moved on by
// one buffer per callback, as the input would, so that the output keeps playing at a steady fill.
void BM_OutIO(benchmark::State& state)
{
    std::vector<float> samples(std::size_t{kFrames} * 2);
    OneBufferList out(samples, 2);
    StartEngine(1.0f, false);
    pt::gW.fetch_add(4000);
    const std::uint32_t dry = pt::gDry.load();
    const std::uint32_t cuts = pt::gCut.load();
    for (auto _ : state) {
        pt::gW.fetch_add(kFrames, std::memory_order_release);
        pt::OutIO(0, nullptr, nullptr, nullptr, out.Get(), nullptr, nullptr);
        benchmark::ClobberMemory();
    }
    if (pt::gDry.load() != dry || pt::gCut.load() != cuts) {
        state.SkipWithError("the output did not play steadily");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
}
BENCHMARK(BM_OutIO);

// The baseline: libspeexdsp converting the same 44100 Hz signal (mixed to mono beforehand, as the
// engine does inside InIO) to 48000 Hz. Quality 0 is the cheapest setting (used for drift
// correction by web browsers), 3 the VoIP setting.
void BM_Speex(benchmark::State& state)
{
    const int quality = static_cast<int>(state.range(0));
    int error = 0;
    SpeexResamplerState* resampler = speex_resampler_init(1, 44100, 48000, quality, &error);
    if (resampler == nullptr) {
        state.SkipWithError("speex_resampler_init failed");
        return;
    }
    std::vector<float> in = Tone(kFrames, 1, kInRate);
    std::vector<float> out(2 * kFrames);
    for (auto _ : state) {
        spx_uint32_t inLength = kFrames;
        auto outLength = static_cast<spx_uint32_t>(out.size());
        speex_resampler_process_float(resampler, 0, in.data(), &inLength, out.data(), &outLength);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    speex_resampler_destroy(resampler);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
}
BENCHMARK(BM_Speex)->Arg(0)->Arg(3)->ArgName("quality");

// ---- Quality: SINAD of a 1 kHz tone at half scale ---------------------------------------------

// Signal to noise and distortion of a tone of known frequency: a least-squares fit of
// a·sin + b·cos + c, then fitted power over residual power, in dB.
double Sinad(const std::vector<float>& x, double frequency, double rate)
{
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    // Normal equations of the three-parameter fit.
    double m[3][4] = {};
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n);
        const double basis[3] = {std::sin(w * t), std::cos(w * t), 1.0};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                m[i][j] += basis[i] * basis[j];
            }
            m[i][3] += basis[i] * x[n];
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int r = 0; r < 3; ++r) {
            if (r != i) {
                const double f = m[r][i] / m[i][i];
                for (int c = 0; c < 4; ++c) {
                    m[r][c] -= f * m[i][c];
                }
            }
        }
    }
    const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], c = m[2][3] / m[2][2];
    double signal = 0.0, residual = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n);
        const double fit = a * std::sin(w * t) + b * std::cos(w * t) + c;
        signal += fit * fit;
        residual += (x[n] - fit) * (x[n] - fit);
    }
    return 10.0 * std::log10(signal / residual);
}

// The analysis window: 1 s from 0.25 s on, past any start-up.
std::vector<float> Window(const std::vector<float>& x)
{
    return {x.begin() + 12000, x.begin() + 12000 + 48000};
}

// 1.5 s of the tone through the engine, read straight from the ring. Stays within the first 300
// callbacks, where the conversion ratio is the nominal one.
double EngineSinad()
{
    std::vector<float> samples = Tone(std::size_t{kFrames} * 130, 2, kInRate);
    StartEngine(1.0f, false);
    std::vector<float> ring;
    for (std::size_t b = 0; b < 130; ++b) {
        std::vector<float> chunk(samples.begin() + b * kFrames * 2, samples.begin() + (b + 1) * kFrames * 2);
        OneBufferList in(chunk, 2);
        const std::uint64_t from = pt::gW.load();
        pt::InIO(0, nullptr, in.Get(), nullptr, nullptr, nullptr, nullptr);
        for (std::uint64_t p = from; p < pt::gW.load(); ++p) {
            ring.push_back(pt::gRing[p % pt::kRingLength].load());
        }
    }
    return Sinad(Window(ring), kTone, 48000.0);
}

double SpeexSinad(int quality)
{
    int error = 0;
    SpeexResamplerState* resampler = speex_resampler_init(1, 44100, 48000, quality, &error);
    if (resampler == nullptr) {
        return NAN;
    }
    std::vector<float> in = Tone(std::size_t{kFrames} * 130, 1, kInRate);
    std::vector<float> out;
    std::vector<float> block(2 * kFrames);
    for (std::size_t b = 0; b < 130; ++b) {
        spx_uint32_t inLength = kFrames;
        auto outLength = static_cast<spx_uint32_t>(block.size());
        speex_resampler_process_float(resampler, 0, in.data() + b * kFrames, &inLength, block.data(), &outLength);
        out.insert(out.end(), block.begin(), block.begin() + outLength);
    }
    speex_resampler_destroy(resampler);
    return Sinad(Window(out), kTone, 48000.0);
}

// Keeps the console report and remembers nanoseconds per frame of each benchmark (the median
// when repetitions are asked for).
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) {
                continue;
            }
            const std::string name = run.run_name.str();
            if (mFromMedian.count(name) != 0 && !median) {
                continue;
            }
            const auto it = run.counters.find("items_per_second");
            if (!run.error_occurred && it != run.counters.end() && it->second.value > 0.0) {
                mNsPerFrame[name] = 1e9 / it->second.value;
                if (median) {
                    mFromMedian.insert(name);
                }
            }
        }
    }
    double NsPerFrame(const std::string& name) const
    {
        const auto it = mNsPerFrame.find(name);
        return it == mNsPerFrame.end() ? NAN : it->second;
    }

private:
    std::map<std::string, double> mNsPerFrame;
    std::set<std::string> mFromMedian;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double speex0 = reporter.NsPerFrame("BM_Speex/quality:0");
    const double speex3 = reporter.NsPerFrame("BM_Speex/quality:3");
    std::printf("\nns per frame (input frames for InIO and speexdsp, output frames for OutIO)\n");
    std::printf("%-36s %8s %12s %12s\n", "", "ns", "/speex q0", "/speex q3");
    for (const char* name : {"BM_InIO/gain_1_hard_clip", "BM_InIO/gain_2_soft_clip", "BM_InIO/legacy_automatic_gain",
                             "BM_OutIO", "BM_Speex/quality:0", "BM_Speex/quality:3"}) {
        const double ns = reporter.NsPerFrame(name);
        std::printf("%-36s %8.2f %12.2f %12.2f\n", name, ns, ns / speex0, ns / speex3);
    }

    std::printf("\nSINAD of a 1 kHz tone at half scale, 44100 -> 48000 Hz\n");
    std::printf("  engine (linear interpolation)  %6.1f dB\n", EngineSinad());
    std::printf("  speexdsp quality 0             %6.1f dB\n", SpeexSinad(0));
    std::printf("  speexdsp quality 3             %6.1f dB\n", SpeexSinad(3));
    benchmark::Shutdown();
    return 0;
}
