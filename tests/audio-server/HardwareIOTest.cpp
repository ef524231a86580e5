// IO on simulated hardware devices: cycles paced by the device's own (drifting) clock, the
// signal placed by sample time, and a device unplugged while a client runs on it.
#include "ServerFixture.hpp"

#include <atomic>
#include <cmath>
#include <mutex>

using namespace korvalen::test;

namespace {

// Drives a simulated device through the HAL client calls and checks what its IO callbacks are
// given or what the server makes of their output. Each test starts its own server, creates and
// starts a procedure, then polls with Eventually until enough cycles or the wanted state is seen.
// CaptureProc stores time stamps and samples under the mutex and keeps its counters atomic, so a
// test can poll the counters while IO runs. The drift test reads the stored vectors once the
// procedure has been stopped and destroyed.
struct Capture {
    std::mutex mutex;
    std::vector<AudioTimeStamp> times;
    std::vector<float> firstSamples;  // per cycle: the cycle's samples, concatenated
    std::atomic<int> cycles{0};
    std::atomic<int> badBuffers{0};
};

OSStatus CaptureProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                     AudioBufferList* out, const AudioTimeStamp*, void* data)
{
    auto& c = *static_cast<Capture*>(data);
    // The devices captured here are mono and input only, so a cycle must carry one buffer with
    // data and either no output list or an empty one. Another shape is counted and not stored,
    // which keeps the vectors free of samples the checks could not place.
    if (!in || in->mNumberBuffers != 1 || in->mBuffers[0].mNumberChannels != 1 || !in->mBuffers[0].mData ||
        (out && out->mNumberBuffers != 0)) {
        c.badBuffers.fetch_add(1);
    } else {
        const auto* s = static_cast<const float*>(in->mBuffers[0].mData);
        const size_t n = in->mBuffers[0].mDataByteSize / sizeof(float);
        std::lock_guard lock(c.mutex);
        // Stamp and samples go in under one lock, so the two vectors stay in step: with 512 frames
        // a cycle, the samples of times[k] begin at index 512 * k.
        c.times.push_back(*inTime);
        c.firstSamples.insert(c.firstSamples.end(), s, s + n);
    }
    // Raised last, after the data is stored, so a test that sees 120 cycles also finds their
    // records. Malformed cycles count too, hence the separate check of badBuffers.
    c.cycles.fetch_add(1);
    return 0;
}

}  // namespace

TEST(HardwareIO, InputFollowsTheDevicesDriftingClockAndItsSignalBySampleTime)
{
    // 5000 ppm is 0.5 %, so the nominal 32000 Hz device delivers 32160 frames per host second. At
    // 1000 Hz the sine has 32 samples per period by sample time, however fast the clock runs.
    AudioServer server(ServerOptions{
        false,
        {"--no-default-devices", "--device",
         R"({"name":"Drifty","uid":"drifty","direction":"input","rate":32000,"channels":1,"ppm":5000,)"
         R"("signal":{"type":"sine","frequency":1000,"amplitude":0.5}})"}});
    ASSERT_TRUE(server.Ready());
    const AudioObjectID device = DeviceByUID("drifty");
    ASSERT_NE(device, kAudioObjectUnknown);
    Capture capture;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, CaptureProc, &capture, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(device, proc), 0);
    const auto start = std::chrono::steady_clock::now();
    // 120 cycles of 512 frames are 61440 frames, a little under two seconds at 32160 Hz.
    ASSERT_TRUE(Eventually([&] { return capture.cycles.load() >= 120; }, std::chrono::seconds(30)));
    // The wall time also holds start-up and polling delay, so it can only support the loose 25 %
    // check further down.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(AudioDeviceStop(device, proc), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), 0);
    std::lock_guard lock(capture.mutex);
    EXPECT_EQ(capture.badBuffers.load(), 0);
    ASSERT_GE(capture.times.size(), 100U);

    // Consecutive cycles of 512 frames, sample and host times from one clock running 0.5 % fast.
    const auto& first = capture.times.front();
    const auto& last = capture.times.back();
    for (size_t i = 1; i < capture.times.size(); ++i) {
        EXPECT_EQ(capture.times[i].mSampleTime - capture.times[i - 1].mSampleTime, 512.0) << i;
    }
    const double frames = last.mSampleTime - first.mSampleTime;
    const double seconds = double(last.mHostTime - first.mHostTime) * 1e-9;  // the host clock ticks in ns here
    // The quotient needs no wall clock: 120 stamps span 119 cycles, 60928 frames. A device running
    // at its nominal rate would be 160 Hz off and fail the 0.5 Hz tolerance.
    EXPECT_NEAR(frames / seconds, 32000.0 * 1.005, 0.5);
    // Cycles are paced by that clock: the count over the wall time says so, roughly.
    EXPECT_NEAR(double(capture.times.size()) * 512.0 / wall, 32160.0, 32160.0 * 0.25);

    // The sine is a function of the sample time, whatever cycles this client saw.
    size_t at = 0;
    // The index `at` runs on across cycles while the phase starts afresh from each stamp. Eight
    // frames past a multiple of 32 the phase is pi/2, so the sample must be 0.5. A lost or shifted
    // frame shows as a mismatch.
    for (const auto& t : capture.times) {
        for (int i = 0; i < 512; ++i, ++at) {
            const double phase = std::fmod((t.mSampleTime + i) * 2.0 * M_PI * 1000.0 / 32000.0, 2.0 * M_PI);
            ASSERT_NEAR(capture.firstSamples[at], 0.5 * std::sin(phase), 1e-6) << "at sample time " << t.mSampleTime + i;
        }
    }
}

TEST(HardwareIO, UnpluggingARunningDeviceStopsItsIOAndLeavesTheClientWhole)
{
    AudioServer server;
    ASSERT_TRUE(server.Ready());
    korvalen::audio::ControlClient control;
    std::string error;
    auto usb = control.AddDevice({{"name", "USB Mic"}, {"uid", "usb"}, {"direction", "input"}, {"channels", 1}}, error);
    ASSERT_TRUE(usb) << error;
    Capture capture;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(*usb, CaptureProc, &capture, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(*usb, proc), 0);
    // A few cycles first, so that the removal hits a device that is really running.
    ASSERT_TRUE(Eventually([&] { return capture.cycles.load() >= 5; }, std::chrono::seconds(10)));
    ASSERT_TRUE(control.RemoveDevice("usb"));
    const int seen = capture.cycles.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One more cycle is allowed because a callback may already be under way when the count is
    // read.
    EXPECT_LE(capture.cycles.load(), seen + 1) << "no cycles after the device left";
    EXPECT_EQ(server.State()["devices"].size(), 2U);
    // Stopping and destroying the procedure of a device that left still cleans up.
    EXPECT_EQ(AudioDeviceStop(*usb, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(*usb, proc), 0);
    EXPECT_TRUE(server.Process().Alive());
}

TEST(HardwareIO, OutputOfTwoClientsIsMixed)
{
    AudioServer server;
    ASSERT_TRUE(server.Ready());
    const AudioObjectID speakers = DeviceByUID("BuiltInSpeakerDevice");
    // Writes its value to every sample of the first output buffer, so neither channel count nor
    // cycle length matters to the mix.
    struct Constant {
        float value;
        static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                             AudioBufferList* out, const AudioTimeStamp*, void* data)
        {
            auto* self = static_cast<Constant*>(data);
            auto* s = static_cast<float*>(out->mBuffers[0].mData);
            for (size_t i = 0; i < out->mBuffers[0].mDataByteSize / sizeof(float); ++i) {
                s[i] = self->value;
            }
            return 0;
        }
    } a{0.25f}, b{0.5f};
    AudioDeviceIOProcID pa = nullptr;
    AudioDeviceIOProcID pb = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(speakers, Constant::Proc, &a, &pa), 0);
    ASSERT_EQ(AudioDeviceCreateIOProcID(speakers, Constant::Proc, &b, &pb), 0);
    ASSERT_EQ(AudioDeviceStart(speakers, pa), 0);
    ASSERT_EQ(AudioDeviceStart(speakers, pb), 0);
    // 0.25 + 0.5 is exactly 0.75 in binary floating point, so the peak can be compared with ==.
    EXPECT_TRUE(Eventually([&] { return server.State()["devices"][1]["peak"] == 0.75; }, std::chrono::seconds(10)));
    EXPECT_EQ(AudioDeviceStop(speakers, pb), 0);
    // The peak has to fall back to what the remaining client plays, so a maximum held since the
    // start would not pass.
    EXPECT_TRUE(Eventually([&] { return server.State()["devices"][1]["peak"] == 0.25; }, std::chrono::seconds(10)));
    AudioDeviceDestroyIOProcID(speakers, pa);
    AudioDeviceDestroyIOProcID(speakers, pb);
}
