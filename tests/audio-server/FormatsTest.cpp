// A driver with the kit's default stream parameters (16-bit integer, stereo, 44100 Hz) and its
// variants, through the server: what a recorder reads and what a player's samples become on their
// way out to the device and back, sample by sample; the stream configuration clients see; formats
// the server refuses; a device paced at its own rate.
#include "FormatShape.hpp"
#include "ServerFixture.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <mach/mach_time.h>

namespace korvalen::test {
namespace {

using namespace formats;

// The server of one test, its driver publishing `shape`.
class FormatServer {
public:
    // The shape reaches the driver through an environment variable that is set only while the
    // AudioServer is being constructed, so whatever reads it must read it, or inherit a copy, by
    // the time emplace returns.
    explicit FormatServer(const std::string& shape)
    {
        // Has to come before emplace; the last argument of 1 replaces a value that is already in
        // the environment.
        setenv(kShapeVariable, shape.c_str(), 1);
        ServerOptions options;
        options.plugInsDir = KORVALEN_TEST_FORMAT_PLUGIN_DIR;
        server_.emplace(options);
        // Cleared so that a server built later in this test process does not inherit this shape.
        unsetenv(kShapeVariable);
    }
    AudioServer& Server() { return *server_; }
    // Polls for up to five seconds, with the lambda storing each lookup in id. On a timeout the
    // result is kAudioObjectUnknown, which callers have to check before using the device.
    AudioObjectID Device(const char* uid)
    {
        AudioObjectID id = kAudioObjectUnknown;
        Eventually([&] { return (id = DeviceByUID(uid)) != kAudioObjectUnknown; }, std::chrono::seconds(5));
        return id;
    }

private:
    // An optional so that construction can wait until the constructor body has set the variable;
    // it stays filled for the rest of this object's life.
    std::optional<AudioServer> server_;
};

// The buffers of 'slay' in one scope: channels per stream.
std::vector<UInt32> StreamConfiguration(AudioObjectID device, AudioObjectPropertyScope scope)
{
    // The list varies in length, so its size is asked for first and the data second. An empty
    // result stands for a failed query as well as for a scope without streams.
    auto address = Address(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != kAudioHardwareNoError) {
        return {};
    }
    // Raw bytes, because AudioBufferList declares just one element in mBuffers and further buffers
    // lie beyond sizeof the struct.
    std::vector<unsigned char> bytes(size);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, bytes.data()) != kAudioHardwareNoError) {
        return {};
    }
    const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
    std::vector<UInt32> channels;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        // Checks that buffer i ends within the bytes returned. With 64-bit layout mBuffers starts
        // at 8 and an AudioBuffer takes 16, so a two-stream list needs 8 + 2 * 16 = 40 bytes.
        EXPECT_LE(offsetof(AudioBufferList, mBuffers) + (i + 1) * sizeof(AudioBuffer), size_t(size));
        channels.push_back(list->mBuffers[i].mNumberChannels);
    }
    return channels;
}

// What an IO procedure saw: per cycle, its input sample time and the frames of every input
// buffer; on output it plays Played().
struct Capture {
    // Upper bound on recorded cycles. The slots exist before IO starts, and once they are full
    // Proc goes on playing but records nothing more.
    static constexpr size_t kMaxCycles = 4096;
    struct Cycle {
        Float64 inputTime = 0;
        UInt64 inputHost = 0;
        UInt64 arrived = 0;  // host time the procedure ran
        std::vector<std::vector<float>> buffers;  // per stream, interleaved
        std::vector<UInt32> channels;
    };
    // A plain bool that the IO thread reads, so set it before the device is started.
    bool play = false;
    std::vector<Cycle> cycles = std::vector<Cycle>(kMaxCycles);
    // Number of completely filled slots; entries of cycles at or beyond this index hold no
    // recorded data.
    std::atomic<size_t> count{0};

    // Called on the IO thread once per cycle. It fills the output first and records the input
    // afterwards, so neither a full capture nor a missing input list stops playback.
    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                         AudioBufferList* out, const AudioTimeStamp* outTime, void* data)
    {
        auto& self = *static_cast<Capture*>(data);
        if (self.play && out) {
            for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
                auto* frames = static_cast<float*>(out->mBuffers[b].mData);
                const UInt32 ch = out->mBuffers[b].mNumberChannels;
                // A buffer without data has nowhere to write, and zero channels would make the
                // frame count below divide by zero.
                if (!frames || ch == 0) {
                    continue;
                }
                // Bytes to frames: a stereo buffer of 4096 bytes holds 4096 / (4 * 2) = 512
                // frames.
                const UInt32 n = out->mBuffers[b].mDataByteSize / UInt32(sizeof(float) * ch);
                for (UInt32 i = 0; i < n; ++i) {
                    for (UInt32 c = 0; c < ch; ++c) {
                        // The sample depends only on its absolute output time and channel, so the
                        // test can work out what to expect from the input time stamp without
                        // searching for an offset between playback and recording.
                        frames[size_t(i) * ch + c] = Played(uint64_t(outTime->mSampleTime) + i, c);
                    }
                }
            }
        }
        // Relaxed is enough here because this procedure is the only writer of count.
        const size_t at = self.count.load(std::memory_order_relaxed);
        if (at >= kMaxCycles || !in) {
            return 0;
        }
        Cycle& cycle = self.cycles[at];
        cycle.inputTime = inTime->mSampleTime;
        cycle.inputHost = inTime->mHostTime;
        cycle.arrived = mach_absolute_time();
        cycle.buffers.clear();
        cycle.channels.clear();
        for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
            const auto* frames = static_cast<const float*>(in->mBuffers[b].mData);
            cycle.channels.push_back(in->mBuffers[b].mNumberChannels);
            // A null mData becomes an empty vector while its channel count is still recorded, so
            // buffers and channels keep the same indexes. The stream usage test relies on this to
            // see a stream that is turned off.
            cycle.buffers.emplace_back(frames, frames + (frames ? in->mBuffers[b].mDataByteSize / sizeof(float) : 0));
        }
        // Published after the slot is filled, with release order, so a thread that loads the new
        // count also sees the finished cycle.
        self.count.store(at + 1, std::memory_order_release);
        return 0;
    }
};

// Runs an IO procedure on the device for about `seconds`.
OSStatus RunIO(AudioObjectID device, Capture& capture, double seconds)
{
    // Blocks the caller for the whole run. The status returned is that of creating or starting the
    // procedure; results of stopping and destroying it are not reported.
    AudioDeviceIOProcID proc = nullptr;
    OSStatus status = AudioDeviceCreateIOProcID(device, &Capture::Proc, &capture, &proc);
    if (status != kAudioHardwareNoError) {
        return status;
    }
    status = AudioDeviceStart(device, proc);
    if (status == kAudioHardwareNoError) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        AudioDeviceStop(device, proc);
    }
    // Reached after a failed start too, so a refused device does not keep the procedure
    // registered.
    AudioDeviceDestroyIOProcID(device, proc);
    return status;
}

// The parameter is the shape string. The same text goes to ParseShape and to the server, so the
// expected values and the driver's format come from one source.
class Formats : public ::testing::TestWithParam<const char*> {};

// Two passes over one server: the pattern device is recorded and compared for exact equality, then
// the loopback device plays and records in a single procedure. Both passes find the expected
// sample from the cycle's input time plus the frame index.
TEST_P(Formats, RecorderReadsEveryStreamsPatternAndPlayedSamplesComeBackConvertedOnce)
{
    const Shape shape = ParseShape(GetParam());
    FormatServer server(GetParam());
    ASSERT_TRUE(server.Server().Ready());
    const AudioObjectID pattern = server.Device(kPatternUID);
    const AudioObjectID loopback = server.Device(kLoopbackUID);
    ASSERT_NE(pattern, kAudioObjectUnknown);
    ASSERT_NE(loopback, kAudioObjectUnknown);

    // One buffer per stream, in the driver's order, with the stream's channels.
    EXPECT_EQ(StreamConfiguration(pattern, kAudioObjectPropertyScopeInput), shape.inputStreams);
    EXPECT_TRUE(StreamConfiguration(pattern, kAudioObjectPropertyScopeOutput).empty());
    EXPECT_EQ(StreamConfiguration(loopback, kAudioObjectPropertyScopeOutput), std::vector<UInt32>{2});
    Float64 rate = 0;
    ASSERT_EQ(Get(pattern, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, Float64(shape.rate));

    // The recorder: every frame of every stream is the driver's sample converted exactly.
    auto recorded = std::make_unique<Capture>();
    ASSERT_EQ(RunIO(pattern, *recorded, 0.4), kAudioHardwareNoError);
    const size_t cycles = recorded->count.load();
    ASSERT_GT(cycles, 5U);
    size_t checked = 0;
    size_t wrong = 0;
    std::string first;
    for (size_t k = 0; k < cycles; ++k) {
        const auto& cycle = recorded->cycles[k];
        // Fatal, since the loops below use these counts as divisor and stride and to pick the
        // expected stream.
        ASSERT_EQ(cycle.channels, shape.inputStreams);
        for (size_t s = 0; s < cycle.buffers.size(); ++s) {
            const UInt32 ch = cycle.channels[s];
            const auto& frames = cycle.buffers[s];
            for (size_t i = 0; i < frames.size() / ch; ++i) {
                for (UInt32 c = 0; c < ch; ++c) {
                    const uint64_t t = uint64_t(cycle.inputTime) + i;
                    const float want = PatternSeen(shape, t, uint32_t(s), c);
                    const float got = frames[i * ch + c];
                    ++checked;
                    // The increment runs only on a mismatch, and the text is built only for the
                    // first one, so a wholly wrong format gives one readable message and a total.
                    if (got != want && wrong++ == 0) {
                        first = "t " + std::to_string(t) + " stream " + std::to_string(s) + " channel " +
                                std::to_string(c) + ": got " + std::to_string(got) + ", want " + std::to_string(want);
                    }
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0U) << "of " << checked << "; first: " << first;

    // The player and the recorder at once on the loopback device: what comes back is the played
    // sample converted to the format and back: exact when the format carries it, within one step
    // of the format otherwise, clipped at full scale by integer formats.
    auto trip = std::make_unique<Capture>();
    // Must be set before RunIO, as the procedure reads it from its first cycle.
    trip->play = true;
    ASSERT_EQ(RunIO(loopback, *trip, 0.6), kAudioHardwareNoError);
    // One quantization step in the -1 to 1 range: 16 bits give 1 / 32768, 24 bits 1 / 8388608. The
    // 64-bit shift keeps 1 << 31 positive for 32-bit samples. Float shapes get 0, which demands
    // equality.
    const double step = shape.isFloat ? 0.0 : 1.0 / double(int64_t(1) << (shape.bits - 1));
    size_t matched = 0;
    size_t silent = 0;
    size_t total = 0;
    // Only the counter is reset: first is printed only when wrong is nonzero, and by then the
    // first mismatch of this pass has overwritten it.
    wrong = 0;
    for (size_t k = 0; k < trip->count.load(); ++k) {
        const auto& cycle = trip->cycles[k];
        ASSERT_EQ(cycle.buffers.size(), 1U);
        const auto& frames = cycle.buffers[0];
        for (size_t i = 0; i < frames.size() / 2; ++i) {
            for (UInt32 c = 0; c < 2; ++c) {
                const uint64_t t = uint64_t(cycle.inputTime) + i;
                const float got = frames[i * 2 + c];
                ++total;
                // Exact zeros are counted apart from errors, so a sample that legitimately comes
                // back as zero lands here too; the majority check at the end limits how many there
                // may be.
                if (got == 0.0f) {
                    ++silent;  // nothing played for that time yet (or a late cycle)
                    continue;
                }
                // Arbitrary values may be rounded by the format, so they get one step of
                // tolerance. The other kinds have an exact expected result from PlayedSeen and
                // must equal it.
                const bool ok = PlayedKind(t) == Kind::Arbitrary
                                    ? std::fabs(double(got) - double(Played(t, c))) <= step
                                    : got == PlayedSeen(shape, t, c);
                matched += ok;
                if (!ok && wrong++ == 0) {
                    first = "t " + std::to_string(t) + " channel " + std::to_string(c) + ": played " +
                            std::to_string(Played(t, c)) + ", got " + std::to_string(got);
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0U) << "first: " << first;
    // Without this, a loopback that returned nothing but silence would pass, because silent
    // samples are not counted as wrong.
    EXPECT_GT(matched, total / 2) << silent << " silent of " << total;
}

INSTANTIATE_TEST_SUITE_P(Shapes, Formats,
                         ::testing::Values("", "int24", "int32", "float32", "float64", "int16,noninterleaved",
                                           "int24,noninterleaved", "int16,streams=2", "int32,noninterleaved,streams=2"),
                         [](const auto& param) {
                             // GoogleTest needs nonempty, unique names of letters, digits and
                             // underscores. The empty shape is therefore named, and
                             // "int16,streams=2" becomes "int16_streams_2".
                             std::string name = *param.param ? param.param : "kitDefault";
                             std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                             return name;
                         });

TEST(FormatStreams, StreamUsageTurnsOneStreamOffAndLeavesTheOther)
{
    FormatServer server("int16,streams=2");
    ASSERT_TRUE(server.Server().Ready());
    const AudioObjectID pattern = server.Device(kPatternUID);
    ASSERT_NE(pattern, kAudioObjectUnknown);
    auto capture = std::make_unique<Capture>();
    AudioDeviceIOProcID proc = nullptr;
    // Stream usage belongs to one IO procedure on the device, so the procedure has to be created
    // before the property can be read or set.
    ASSERT_EQ(AudioDeviceCreateIOProcID(pattern, &Capture::Proc, capture.get(), &proc), kAudioHardwareNoError);

    auto input = Address(kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeInput);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(pattern, &input, 0, nullptr, &size), kAudioHardwareNoError);
    // Counted from offsetof because the struct already declares one flag: with 64-bit pointers
    // that is 12 + 2 * 4 = 20 bytes for two streams.
    EXPECT_EQ(size, offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn) + 2 * sizeof(UInt32));
    std::vector<unsigned char> block(size, 0);
    auto* usage = reinterpret_cast<AudioHardwareIOProcStreamUsage*>(block.data());
    // An input to the read as well as the write: it tells which procedure's flags are meant, so it
    // is filled in before the first get.
    usage->mIOProc = reinterpret_cast<void*>(proc);
    ASSERT_EQ(AudioObjectGetPropertyData(pattern, &input, 0, nullptr, &size, usage), kAudioHardwareNoError);
    ASSERT_EQ(usage->mNumberStreams, 2U);
    EXPECT_EQ(usage->mStreamIsOn[0], 1U);
    EXPECT_EQ(usage->mStreamIsOn[1], 1U);
    usage->mStreamIsOn[0] = 0;
    ASSERT_EQ(AudioObjectSetPropertyData(pattern, &input, 0, nullptr, size, usage), kAudioHardwareNoError);
    // A value neither expected result has, so the 0 read back below must come from the server and
    // not from what was left in the block.
    usage->mStreamIsOn[0] = 7;
    ASSERT_EQ(AudioObjectGetPropertyData(pattern, &input, 0, nullptr, &size, usage), kAudioHardwareNoError);
    EXPECT_EQ(usage->mStreamIsOn[0], 0U);
    EXPECT_EQ(usage->mStreamIsOn[1], 1U);

    ASSERT_EQ(AudioDeviceStart(pattern, proc), kAudioHardwareNoError);
    // Waits for a number of cycles instead of a fixed time, so the loop below has data to check
    // even on a slow machine.
    ASSERT_TRUE(Eventually([&] { return capture->count.load() >= 5; }, std::chrono::seconds(10)));
    AudioDeviceStop(pattern, proc);
    AudioDeviceDestroyIOProcID(pattern, proc);
    for (size_t k = 0; k < capture->count.load(); ++k) {
        const auto& cycle = capture->cycles[k];
        // The disabled stream keeps its place and its channel count, so the second stream is still
        // at index 1.
        ASSERT_EQ(cycle.channels, (std::vector<UInt32>{2, 1}));
        EXPECT_TRUE(cycle.buffers[0].empty()) << "the stream turned off has no data";
        ASSERT_FALSE(cycle.buffers[1].empty());
        // The stream left on is the second stream's own pattern, not the first one's.
        for (size_t i = 0; i < cycle.buffers[1].size(); ++i) {
            // This stream is mono, so the sample index i is also the frame index.
            ASSERT_EQ(cycle.buffers[1][i], PatternSeen(ParseShape("int16"), uint64_t(cycle.inputTime) + i, 1, 0)) << i;
        }
    }
}

TEST(FormatStreams, TheRecorderToolRecordsEveryStreamsChannels)
{
    const Shape shape = ParseShape("int24,streams=2");
    FormatServer server("int24,streams=2");
    ASSERT_TRUE(server.Server().Ready());
    ASSERT_NE(server.Device(kPatternUID), kAudioObjectUnknown);
    const auto wav = server.Server().Dir() / "rec.wav";
    const auto times = server.Server().Dir() / "rec.times";
    Child recorder({KORVALEN_TEST_RECORD, "--device", kPatternUID, "--seconds", "0.5", "--out", wav.string(), "--times",
                    times.string()},
                   (server.Server().Dir() / "rec.log").string());
    ASSERT_EQ(recorder.Wait(std::chrono::seconds(20)), 0);

    SF_INFO info{};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(info.channels, 3);  // a stereo stream and a mono one
    // Three interleaved channels per frame: 0 and 1 come from the stereo stream, 2 from the mono
    // one.
    std::vector<float> frames(size_t(info.frames) * 3);
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);

    // Each cycle's frames follow one another in the file, from the sample time the times file names.
    std::ifstream lines(times);
    double sampleTime = 0;
    size_t count = 0;
    unsigned long long host = 0;
    size_t at = 0;
    size_t checked = 0;
    while (lines >> sampleTime >> count >> host) {
        // The file position at runs on across lines while i restarts with each cycle; the bound
        // keeps a times file that lists more frames than the recording from indexing past the end.
        for (size_t i = 0; i < count && at < size_t(info.frames); ++i, ++at) {
            const uint64_t t = uint64_t(sampleTime) + i;
            ASSERT_EQ(frames[at * 3 + 0], PatternSeen(shape, t, 0, 0)) << t;
            ASSERT_EQ(frames[at * 3 + 1], PatternSeen(shape, t, 0, 1)) << t;
            ASSERT_EQ(frames[at * 3 + 2], PatternSeen(shape, t, 1, 0)) << t;
            ++checked;
        }
    }
    // Shows that the times file accounts for the whole recording; frames it left out would
    // otherwise go unchecked.
    EXPECT_EQ(checked, size_t(info.frames));
    // Half a second at 44100 Hz is 22050 frames.
    EXPECT_GE(checked, 44100U / 2);
}

TEST(FormatRefusal, AFormatTheServerCannotCarryIsRefusedAtStartNeverGuessed)
{
    // A new server for each shape, since the shape is fixed when the server is constructed.
    for (const char* shape : {"uint16", "int8", "float16"}) {
        SCOPED_TRACE(shape);
        FormatServer server(shape);
        ASSERT_TRUE(server.Server().Ready());
        const AudioObjectID pattern = server.Device(kPatternUID);
        ASSERT_NE(pattern, kAudioObjectUnknown);
        Capture capture;
        EXPECT_EQ(RunIO(pattern, capture, 0.05), kAudioDeviceUnsupportedFormatError);
        // The refusal has to come before the procedure runs, so no cycle with guessed samples
        // reaches the client.
        EXPECT_EQ(capture.count.load(), 0U);
        // The refusal leaves nothing running.
        const nlohmann::json state = server.Server().State();
        for (const auto& device : state["devices"]) {
            EXPECT_FALSE(device["running"].get<bool>()) << device["name"];
        }
    }
}

TEST(FormatRate, ADeviceRunsAtTheRateItPublishesAndFollowsAChangeMadeWhileIdle)
{
    FormatServer server("int16,rate=96000");
    ASSERT_TRUE(server.Server().Ready());
    const AudioObjectID pattern = server.Device(kPatternUID);
    ASSERT_NE(pattern, kAudioObjectUnknown);
    Float64 rate = 0;
    ASSERT_EQ(Get(pattern, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 96000.0);

    auto capture = std::make_unique<Capture>();
    ASSERT_EQ(RunIO(pattern, *capture, 1.5), kAudioHardwareNoError);
    const size_t cycles = capture->count.load();
    ASSERT_GT(cycles, 10U);
    // Measured from the third cycle, leaving out the first two. The check for more than 10 cycles
    // ensures that the last one comes later.
    const auto& a = capture->cycles[2];
    const auto& b = capture->cycles[cycles - 1];
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    // Host ticks times numer / denom are nanoseconds. With a timebase of 125 / 3, for example,
    // 24000000 ticks make 1 second. The subtraction is unsigned, so from must not be later than
    // to.
    auto seconds = [&](UInt64 from, UInt64 to) { return double(to - from) * tb.numer / tb.denom / 1e9; };
    // The time stamps follow the device's rate...
    EXPECT_NEAR((b.inputTime - a.inputTime) / seconds(a.inputHost, b.inputHost), 96000.0, 96.0);
    // ...and so do the cycles: sample time advanced against the client's own clock.
    EXPECT_NEAR((b.inputTime - a.inputTime) / seconds(a.arrived, b.arrived), 96000.0, 96000.0 * 0.05);

    // A client changes the rate while the device is idle: the next IO runs at the new one.
    const Float64 newRate = 48000;
    auto address = Address(kAudioDevicePropertyNominalSampleRate);
    // RunIO has already stopped and destroyed its procedure, so this test has no IO running on the
    // device here.
    ASSERT_EQ(AudioObjectSetPropertyData(pattern, &address, 0, nullptr, sizeof newRate, &newRate), kAudioHardwareNoError);
    ASSERT_EQ(Get(pattern, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 48000.0);
    // A new Capture, because Proc appends after count and the old one would mix cycles of both
    // rates.
    auto again = std::make_unique<Capture>();
    ASSERT_EQ(RunIO(pattern, *again, 1.0), kAudioHardwareNoError);
    const size_t count = again->count.load();
    ASSERT_GT(count, 10U);
    const auto& c = again->cycles[2];
    const auto& d = again->cycles[count - 1];
    // Allows 5 percent, 45600 to 50400 frames per second, as arrival times include the scheduling
    // delay of the client's thread.
    EXPECT_NEAR((d.inputTime - c.inputTime) / seconds(c.arrived, d.arrived), 48000.0, 48000.0 * 0.05);
}

}  // namespace
}  // namespace korvalen::test
