// Throughput of the driver's two IO paths, write-mix on the output device and read-input on the
// microphone device, through the driver interface as the audio server calls them, against
// memcpy of the same bytes measured in the same run. Prints the ratio of each to memcpy.

#include "DriverHost.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace korvalen::test;

namespace {

struct Devices
{
    AudioObjectID mic = 0;
    AudioObjectID output = 0;
    AudioObjectID micStream = 0;
    AudioObjectID outputStream = 0;
};

const Devices& Setup()
{
    static const Devices devices = [] {
        const auto& host = DriverHost::Get();
        host.Heartbeat("on");
        Devices d;
        d.mic = host.DeviceByUID("com.korvalen.audio.microphone");
        d.output = host.DeviceByUID("com.korvalen.audio.output");
        d.micStream = host.StreamOf(d.mic);
        d.outputStream = host.StreamOf(d.output);
        host.AddClient(d.mic, 7, 7000);
        host.Table().StartIO(host.Ref(), d.output, 0);
        host.Table().StartIO(host.Ref(), d.mic, 7);
        return d;
    }();
    return devices;
}

void SetBytes(benchmark::State& state, UInt32 frames)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * frames * 8);
}

void Memcpy(benchmark::State& state)
{
    const auto frames = UInt32(state.range(0));
    std::vector<Float32> from(2 * frames, 0.25f);
    std::vector<Float32> to(2 * frames);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), frames * 8);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, frames);
}

void WriteMix(benchmark::State& state)
{
    const auto& d = Setup();
    const auto& host = DriverHost::Get();
    const auto frames = UInt32(state.range(0));
    std::vector<Float32> mix(2 * frames, 0.25f);
    Float64 t = 0;
    for (auto _ : state) {
        host.DoIO(d.output, d.outputStream, 0, kAudioServerPlugInIOOperationWriteMix, t, mix.data(), frames);
        t += frames;
    }
    SetBytes(state, frames);
}

void ReadInput(benchmark::State& state)
{
    const auto& d = Setup();
    const auto& host = DriverHost::Get();
    const auto frames = UInt32(state.range(0));
    std::vector<Float32> mix(2 * 512, 0.25f);
    std::vector<Float32> buffer(2 * frames);
    // Every read finds its frames: the store holds the whole span being read.
    for (Float64 t = 0; t < 65536 + 4096; t += 512) {
        host.DoIO(d.output, d.outputStream, 0, kAudioServerPlugInIOOperationWriteMix, t, mix.data(), 512);
    }
    Float64 t = 0;
    for (auto _ : state) {
        host.DoIO(d.mic, d.micStream, 7, kAudioServerPlugInIOOperationReadInput, t, buffer.data(), frames);
        benchmark::DoNotOptimize(buffer.data());
        t = t + frames >= 65536 ? 0 : t + frames;
    }
    SetBytes(state, frames);
}

// Frames per IO cycle: a small hardware buffer, the common 512, and a large one; 0 frames is
// the fixed cost of one IO step through the driver interface.
BENCHMARK(Memcpy)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(WriteMix)->Arg(0)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(ReadInput)->Arg(0)->Arg(64)->Arg(512)->Arg(4096);

// Keeps the smallest CPU time per iteration of each benchmark over its repetitions (the machine
// is shared, so the least disturbed run; the median when only aggregates are reported) and
// prints each IO path against memcpy at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type == Run::RT_Iteration || median) && run.error_message.empty()) {
                const std::string name = run.run_name.str();
                const double time = run.GetAdjustedCPUTime();
                const auto it = times.find(name);
                if (it == times.end() || time < it->second) {
                    times[name] = time;
                }
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nCPU time per IO cycle relative to memcpy of the same bytes (same run):\n");
        for (const char* path : {"WriteMix", "ReadInput"}) {
            const auto fixed = times.find(std::string(path) + "/0");
            if (fixed != times.end()) {
                std::printf("  %-9s    0 frames: %.0f ns per cycle (dispatch alone)\n", path, fixed->second);
            }
        }
        for (const char* frames : {"64", "512", "4096"}) {
            const auto base = times.find(std::string("Memcpy/") + frames);
            if (base == times.end() || base->second <= 0) {
                continue;
            }
            for (const char* path : {"WriteMix", "ReadInput"}) {
                const auto it = times.find(std::string(path) + "/" + frames);
                if (it != times.end()) {
                    std::printf("  %-9s %4s frames: %.2fx memcpy\n", path, frames, it->second / base->second);
                }
            }
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
