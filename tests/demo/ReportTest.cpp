// korvalen-demo-analyze report, run as scripts/demo runs it, on recordings made to measure: a
// hardware microphone whose clock runs 200 ppm fast, and a virtual microphone that delivers its
// sound a known time later, with known noise.

#include "TestSignals.hpp"

#include "analysis/Resampler.hpp"
#include "analysis/Wav.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace korvalen::demo {
namespace {

namespace fs = std::filesystem;

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("kw-demo-report-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string P(const std::string& name) const { return (dir / name).string(); }

    static void WriteCycles(const std::string& path, double t0Ns, double rate, std::size_t frames, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> late(0, 0.2e6); // up to 0.2 ms of scheduling delay
        std::ofstream out(path);
        out << "arrival_ns,frames\n";
        for (std::size_t k = 0; (k + 1) * 512 <= frames; ++k) {
            out << std::fixed << t0Ns + static_cast<double>((k + 1) * 512) / rate * 1e9 + late(gen) << ",512\n";
        }
    }

    int Run(const std::string& args)
    {
        const std::string cmd = std::string(KORVALEN_DEMO_ANALYZE) + " report " + args + " >" + P("out.txt") +
                                " 2>" + P("err.txt");
        const int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    std::string Read(const std::string& name) const
    {
        std::ifstream in(P(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::map<std::string, double> Summary() const
    {
        std::map<std::string, double> m;
        std::ifstream in(P("summary.txt"));
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) {
                m[line.substr(0, eq)] = std::atof(line.c_str() + eq + 1);
            }
        }
        return m;
    }

    fs::path dir;
};

TEST_F(ReportTest, MeasuresLatencySnrClockAndReadsTheAgentLog)
{
    const double hwRate = 44100 * (1 + 200e-6);
    const double latency = 0.0853;   // seconds from the hardware microphone to the virtual one
    const double t0Ref = 7.0e12;     // ns, when the reference's sample 0 arrived (less one frame)
    const double t0Rec = t0Ref + 0.123e9;
    const double captureStart = t0Rec - 0.010e9;

    Signal ref;
    ref.rate = 44100;
    ref.samples = test::BandLimitedNoise(44100, 6.0, 21);
    WriteWavMono(P("ref.wav"), ref);
    WriteCycles(P("ref.csv"), t0Ref, hwRate, ref.samples.size(), 1);

    // The virtual microphone: sample j carries what the hardware delivered `latency` earlier.
    const std::size_t count = static_cast<std::size_t>(5.5 * 48000);
    const double step = hwRate / 48000;
    const double offset = ((t0Rec - t0Ref) / 1e9 + 1.0 / 48000 - latency) * hwRate - 1;
    Signal rec;
    rec.rate = 48000;
    rec.samples = ResampleAt(ref.samples, offset, step, count);
    // Silence until the pass-through starts, half a second in; then noise 30 dB down.
    const std::size_t silentUntil = 24000;
    const double power = test::Power(rec.samples, silentUntil, count);
    std::mt19937 gen(5);
    std::normal_distribution<double> noise(0.0, std::sqrt(power / 1000));
    for (std::size_t j = 0; j < count; ++j) {
        rec.samples[j] = j < silentUntil ? 0.0f : static_cast<float>(rec.samples[j] + noise(gen));
    }
    WriteWavMono(P("rec.wav"), rec);
    WriteCycles(P("rec.csv"), t0Rec, 48000, count, 2);

    {
        std::ofstream log(P("kw-pt.log"));
        log << "100 ring=9.0ms smooth=9.0ms target=9.0ms drift=+0.900% gain=1.00 dry=7 cut=7 inRate=1 legacy=0\n";
    }
    const auto logOffset = fs::file_size(P("kw-pt.log"));
    {
        std::ofstream log(P("kw-pt.log"), std::ios::app);
        log << "150 ring=1.0ms smooth=1.0ms target=1.0ms drift=+0.400% gain=1.00 dry=5 cut=5 inRate=48000 legacy=0\n"
            << "200 ring=40.0ms smooth=60.0ms target=60.0ms drift=+0.000% gain=1.00 dry=0 cut=0 inRate=44100 legacy=0\n"
            << "201 ring=55.1ms smooth=52.3ms target=52.4ms drift=+0.012% gain=1.00 dry=1 cut=0 inRate=44100 legacy=0\n"
            << "202 ring=53.0ms smooth=52.5ms target=52.4ms drift=+0.019% gain=1.00 dry=1 cut=0 inRate=44100 legacy=0\n";
    }

    const bool plot = std::system("command -v gnuplot >/dev/null 2>&1") == 0;
    std::ostringstream args;
    args << std::fixed << "--recording " << P("rec.wav") << " --recording-cycles " << P("rec.csv")
         << " --reference " << P("ref.wav") << " --reference-cycles " << P("ref.csv")
         << " --capture-start-ns " << captureStart << " --log " << P("kw-pt.log") << " --log-offset " << logOffset
         << " --in-rate 44100 --set-ppm 200 --summary " << P("summary.txt");
    if (plot) {
        args << " --plot " << P("plot.png");
    }
    ASSERT_EQ(Run(args.str()), 0) << Read("out.txt") << Read("err.txt");

    auto s = Summary();
    EXPECT_NEAR(s["latency_ms"], latency * 1e3, 0.1) << Read("out.txt");
    EXPECT_NEAR(s["latency_first_ms"], latency * 1e3, 0.1);
    EXPECT_NEAR(s["latency_last_ms"], latency * 1e3, 0.1);
    EXPECT_NEAR(s["snr_db"], 30.0, 1.0);
    EXPECT_NEAR(s["snr_short_db"], 30.0, 1.0); // no wander here: short windows see the same noise
    EXPECT_NEAR(s["gain"], 1.0, 0.01);
    EXPECT_NEAR(s["hardware_clock_ppm"], 200.0, 10.0);
    // Sample 24000 came with the cycle of samples 23552 to 24063, which arrived 24064 frames
    // after the recording's time origin (plus up to 0.2 ms of scheduling delay); the recorder
    // had started 10 ms before that origin.
    EXPECT_NEAR(s["first_sound_ms"], 24064.0 / 48 + 10 + 0.1, 0.15);
    // The agent's figures come from the lines after the offset only, without the line of another
    // agent (input rate 48000).
    EXPECT_NE(Read("out.txt").find("skipped 1 debug lines with another input rate"), std::string::npos);
    EXPECT_EQ(s["log_lines"], 3);
    EXPECT_EQ(s["underruns"], 1);
    EXPECT_EQ(s["cuts"], 0);
    EXPECT_DOUBLE_EQ(s["target_ms"], 52.4);
    EXPECT_NEAR(s["drift_ppm"], 190, 1e-6);
    // The mean since the target was learned (the lines after the first, whose target is 60 ms).
    EXPECT_NEAR(s["drift_mean_ppm"], 155, 1e-6);
    if (plot) {
        EXPECT_TRUE(fs::exists(P("plot.png")));
    }
}

TEST_F(ReportTest, MeasuresEachSideOfAHardwareRateSwitch)
{
    // The sound the hardware microphone picks up: noise below 4 kHz, which both 44.1 and 24 kHz
    // carry, made at 48 kHz. Its sample k is the sound of the instant t0Ref + (k + 1) / 48000 s.
    const double t0Ref = 9.0e12;
    const double t0Rec = t0Ref + 0.2e9;
    const double captureStart = t0Rec - 0.010e9;
    std::vector<float> white = test::BandLimitedNoise(8000, 9.0, 33);
    const auto sound = Resample(white, 8000, 48000);

    // The microphone: 4 s at 44.1 kHz (whole cycles of 512), then 24 kHz mono; each sample is
    // the sound of the instant it reached the recorder.
    const std::size_t countA = 344 * 512; // 3.99 s
    const std::size_t countB = 200 * 512; // 4.27 s
    Signal ref;
    ref.rate = 44100;
    ref.samples = ResampleAt(sound, 48000.0 / 44100 - 1, 48000.0 / 44100, countA);
    const double switchS = static_cast<double>(countA) / 44100; // the last frame at 44.1 kHz arrived
    const auto b = ResampleAt(sound, switchS * 48000 + 2 - 1, 2, countB);
    ref.samples.insert(ref.samples.end(), b.begin(), b.end());
    WriteWavMono(P("ref.wav"), ref);
    {
        std::ofstream out(P("ref.csv"));
        out << "arrival_ns,frames\n" << std::fixed;
        for (std::size_t k = 1; k <= countA / 512; ++k) {
            out << t0Ref + static_cast<double>(k * 512) / 44100 * 1e9 << ",512\n";
        }
        for (std::size_t k = 1; k <= countB / 512; ++k) {
            out << t0Ref + (switchS + static_cast<double>(k * 512) / 24000) * 1e9 << ",512\n";
        }
    }

    // The virtual microphone: silent for 300 ms until the pass-through starts, 70 ms behind the
    // hardware until the switch reaches it, then silent for 150 ms while the pass-through starts
    // again, then 90 ms behind.
    const std::size_t count = static_cast<std::size_t>(7.5 * 48000);
    const double switchNs = t0Ref + switchS * 1e9;
    Signal rec;
    rec.rate = 48000;
    rec.samples.assign(count, 0.0f);
    for (std::size_t j = 0; j < count; ++j) {
        const double t = t0Rec + static_cast<double>(j + 1) / 48000 * 1e9; // when sample j arrived
        double latency = 0;
        if (t < t0Rec + 0.3e9) {
            continue;
        } else if (t < switchNs + 0.070e9) {
            latency = 0.070;
        } else if (t >= switchNs + 0.220e9) {
            latency = 0.090;
        } else {
            continue;
        }
        const double k = (t - latency * 1e9 - t0Ref) / 1e9 * 48000 - 1;
        const auto i = static_cast<std::size_t>(std::llround(k));
        rec.samples[j] = k >= 0 && i < sound.size() ? sound[i] : 0.0f;
    }
    WriteWavMono(P("rec.wav"), rec);
    WriteCycles(P("rec.csv"), t0Rec, 48000, count, 2);
    {
        std::ofstream log(P("kw-pt.log"));
        log << "300 ring=40.0ms smooth=60.0ms target=60.0ms drift=+0.000% gain=1.00 dry=0 cut=0 inRate=44100 legacy=0\n"
            << "301 ring=55.1ms smooth=52.3ms target=52.4ms drift=+0.012% gain=1.00 dry=0 cut=0 inRate=44100 legacy=0\n"
            << "302 ring=40.0ms smooth=60.0ms target=60.0ms drift=+0.000% gain=1.00 dry=1 cut=0 inRate=24000 legacy=0\n"
            << "303 ring=61.0ms smooth=60.1ms target=61.2ms drift=+0.002% gain=1.00 dry=1 cut=0 inRate=24000 legacy=0\n";
    }

    std::ostringstream args;
    args << std::fixed << "--recording " << P("rec.wav") << " --recording-cycles " << P("rec.csv")
         << " --reference " << P("ref.wav") << " --reference-cycles " << P("ref.csv")
         << " --capture-start-ns " << captureStart << " --log " << P("kw-pt.log")
         << " --in-rate 44100,24000 --set-ppm 0 --summary " << P("summary.txt");
    ASSERT_EQ(Run(args.str()), 0) << Read("out.txt") << Read("err.txt");
    auto s = Summary();
    const std::string out = Read("out.txt");
    EXPECT_NEAR(s["rate_switch_at_s"], (switchNs - captureStart) / 1e9, 0.002) << out;
    EXPECT_EQ(s["rate_after_switch_hz"], 24000);
    // 220 ms after the switch the recording carries the hardware again; 20-ms windows.
    EXPECT_NEAR(s["rate_switch_recovery_ms"], 220, 21) << out;
    // Each side's latency from its own windows, unspoilt by the other's.
    EXPECT_NEAR(s["latency_ms"], 70, 0.2) << out;
    EXPECT_NEAR(s["latency_first_ms"], 70, 0.2);
    EXPECT_NEAR(s["latency_last_ms"], 70, 0.2);
    EXPECT_NEAR(s["latency_after_switch_ms"], 90, 0.2);
    EXPECT_GT(s["snr_db"], 60);
    EXPECT_GT(s["snr_pooled_db"], 60) << out;
    EXPECT_GT(s["snr_after_switch_db"], 60);
    EXPECT_NE(out.find("rate switch"), std::string::npos);
    // Both runs of the agent's lines are its own: none is skipped as another agent's.
    EXPECT_EQ(s["log_lines"], 4) << out;
    EXPECT_EQ(s["underruns"], 1);
    // The drift since learning is that of the run after the switch (its learned line alone).
    EXPECT_NEAR(s["drift_mean_ppm"], 20, 1e-6);
}

TEST_F(ReportTest, SilentRecordingIsReportedAsNotMeasured)
{
    Signal ref;
    ref.rate = 44100;
    ref.samples = test::BandLimitedNoise(44100, 2.0, 3);
    WriteWavMono(P("ref.wav"), ref);
    WriteCycles(P("ref.csv"), 1e12, 44100, ref.samples.size(), 1);
    Signal rec;
    rec.rate = 48000;
    rec.samples.assign(96000, 0.0f);
    WriteWavMono(P("rec.wav"), rec);
    WriteCycles(P("rec.csv"), 1e12, 48000, rec.samples.size(), 2);
    const std::string args = "--recording " + P("rec.wav") + " --recording-cycles " + P("rec.csv") + " --reference " +
                             P("ref.wav") + " --reference-cycles " + P("ref.csv") + " --log " + P("missing.log");
    EXPECT_EQ(Run(args), 1);
    const std::string err = Read("err.txt");
    EXPECT_NE(err.find("not measured: first sound"), std::string::npos) << err;
    EXPECT_NE(err.find("not measured: latency and SNR"), std::string::npos) << err;
    EXPECT_NE(err.find("not measured: controller figures"), std::string::npos) << err;
}

TEST_F(ReportTest, MissingInputsAreUsageErrors)
{
    EXPECT_EQ(Run("--recording " + P("rec.wav")), 2);
}

} // namespace
} // namespace korvalen::demo
