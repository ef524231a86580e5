// Device events as a client of the server sees them: a device's format changing under a running IO
// procedure (told at once, told late, or on the next start), a device unplugged and plugged in
// again, the server restarting, the machine sleeping, a cycle coming late, and a timeline of them.
#include "ServerFixture.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <fstream>
#include <set>

#include <time.h>

using namespace korvalen::test;

namespace {

// Provokes device events through the control client and checks what a client of the audio API then
// sees. Recorder and Told collect IO cycles and property notifications with the time each arrived;
// Running and Listening register them and undo that when their scope ends, so a collector is
// declared before the object that uses it. The tests then wait for further cycles or notices and
// compare three views: properties read by the client, recorded cycles, and the server's state as
// JSON. Object ids do not survive a replug or a restart, so a device is looked up by UID again
// after either.
constexpr const char* kHeadset = "headset";
constexpr const char* kHeadsetJson =
    R"({"name":"Headset","uid":"headset","direction":"input","rate":48000,"channels":2,)"
    R"("signal":{"type":"sine","frequency":1000,"amplitude":0.5}})";

// One clock for cycles, notices and the tests' own marks, so that any two of these times can be
// subtracted. It does not go back when the wall clock is set.
uint64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// What one call of an input procedure got.
struct Cycle {
    // Stays 0 when the procedure is handed no buffer list at all.
    uint32_t buffers = 0;
    // Filled in only when there is exactly one buffer with data. A cycle without usable data
    // therefore keeps 0 and fails any check for one or two channels.
    uint32_t channels = 0;
    Float64 sampleTime = 0;
    UInt64 hostTime = 0;
    // When the call really came, by the test's own clock, as opposed to the two time stamps above,
    // which say what the server claims.
    uint64_t arrivedNs = 0;
    std::vector<float> firstChannel;
};

// The count is raised after the cycle is stored and under the same lock, so once WaitFor has seen
// a number, Cycles returns at least that many. The count is atomic so that waiting does not need
// the lock.
struct Recorder {
    std::mutex mutex;
    std::vector<Cycle> cycles;
    std::atomic<int> count{0};

    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                         AudioBufferList*, const AudioTimeStamp*, void* data)
    {
        auto& r = *static_cast<Recorder*>(data);
        Cycle c;
        // Taken first, so that neither copying the samples nor waiting for the lock makes the
        // cycle look later than it came.
        c.arrivedNs = MonotonicNs();
        c.sampleTime = inTime->mSampleTime;
        c.hostTime = inTime->mHostTime;
        c.buffers = in ? in->mNumberBuffers : 0;
        if (in && in->mNumberBuffers == 1 && in->mBuffers[0].mData && in->mBuffers[0].mNumberChannels > 0) {
            const auto& b = in->mBuffers[0];
            c.channels = b.mNumberChannels;
            const auto* s = static_cast<const float*>(b.mData);
            // Bytes to frames: 4096 bytes of stereo floats are 4096 / 4 / 2 = 512 frames. The loop
            // below then takes every second sample, which is the left channel.
            const size_t frames = b.mDataByteSize / sizeof(float) / b.mNumberChannels;
            for (size_t i = 0; i < frames; ++i) {
                c.firstChannel.push_back(s[i * b.mNumberChannels]);
            }
        }
        std::lock_guard lock(r.mutex);
        r.cycles.push_back(std::move(c));
        r.count.fetch_add(1);
        return kAudioHardwareNoError;
    }
    // Returns a copy, so the caller can walk through the cycles while the procedure goes on adding
    // more.
    std::vector<Cycle> Cycles()
    {
        std::lock_guard lock(mutex);
        return cycles;
    }
    // Waits for cycles beyond those already counted when it is called. That is what lets a test
    // call it after an event and know that the cycles it waited for were delivered after that
    // point.
    bool WaitFor(int more, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const int want = count.load() + more;
        return Eventually([&] { return count.load() >= want; }, timeout);
    }
};

// An IO procedure started on a device for the length of a test.
class Running {
public:
    // Does not fail by itself: if creation fails, its error is passed on as the result of the
    // start, and Started reports it. The recorder is held by address and must outlive this object.
    Running(AudioObjectID device, Recorder& recorder) : device_(device)
    {
        created_ = AudioDeviceCreateIOProcID(device, Recorder::Proc, &recorder, &proc_);
        started_ = created_ == kAudioHardwareNoError ? AudioDeviceStart(device, proc_) : created_;
    }
    // Judged by the creation and not by the start, so a procedure whose start was refused is
    // destroyed as well. Stopping comes before destroying, and both before the recorder goes out
    // of scope.
    ~Running()
    {
        if (created_ == kAudioHardwareNoError) {
            AudioDeviceStop(device_, proc_);
            AudioDeviceDestroyIOProcID(device_, proc_);
        }
    }
    OSStatus Started() const { return started_; }

private:
    AudioObjectID device_;
    AudioDeviceIOProcID proc_ = nullptr;
    OSStatus created_ = -1;
    OSStatus started_ = -1;
};

// Remembers every address a listener was told, with the time it was told.
struct Told {
    std::mutex mutex;
    std::vector<std::pair<AudioObjectPropertySelector, uint64_t>> calls;

    // One call may bring several addresses. Each becomes an entry of its own, so Count gives how
    // often a property was told, not how often the listener was called.
    static OSStatus Proc(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data)
    {
        auto& t = *static_cast<Told*>(data);
        std::lock_guard lock(t.mutex);
        for (UInt32 i = 0; i < count; ++i) {
            t.calls.emplace_back(addresses[i].mSelector, MonotonicNs());
        }
        return kAudioHardwareNoError;
    }
    int Count(AudioObjectPropertySelector selector)
    {
        std::lock_guard lock(mutex);
        return int(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == selector; }));
    }
    // Returns 0 if the selector was never told, so callers wait for Count to reach 1 before they
    // subtract from this.
    uint64_t FirstAt(AudioObjectPropertySelector selector)
    {
        std::lock_guard lock(mutex);
        for (const auto& c : calls) {
            if (c.first == selector) {
                return c.second;
            }
        }
        return 0;
    }
};

// A listener on one address for the length of a test.
class Listening {
public:
    // Keeps its own copy of the address, because removing a listener needs the same address,
    // function and data pointer as adding it.
    Listening(AudioObjectID object, AudioObjectPropertyAddress address, Told& told)
        : object_(object), address_(address), told_(&told)
    {
        status_ = AudioObjectAddPropertyListener(object, &address_, Told::Proc, told_);
    }
    // Removes only what was really added. After this the Told object may go, which is why it is
    // declared before the Listening.
    ~Listening()
    {
        if (status_ == kAudioHardwareNoError) {
            AudioObjectRemovePropertyListener(object_, &address_, Told::Proc, told_);
        }
    }
    OSStatus Status() const { return status_; }

private:
    AudioObjectID object_;
    AudioObjectPropertyAddress address_;
    Told* told_;
    OSStatus status_;
};

// Matches every property of an object in any scope and element, for tests that count several kinds
// of notices with one listener, including those that must not come.
AudioObjectPropertyAddress Wildcard()
{
    return {kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
            kAudioObjectPropertyElementWildcard};
}

// Gives -1 when the property cannot be read. No device has that rate, so a comparison with an
// expected rate fails instead of passing by chance.
Float64 Rate(AudioObjectID device)
{
    Float64 rate = 0;
    return Get(device, kAudioDevicePropertyNominalSampleRate, rate) == kAudioHardwareNoError ? rate : -1;
}

// Asks the device itself for the stream property, with the input scope, so the tests need not find
// the stream object first.
AudioStreamBasicDescription Format(AudioObjectID device)
{
    AudioStreamBasicDescription f{};
    Get(device, kAudioStreamPropertyVirtualFormat, f, kAudioObjectPropertyScopeInput);
    return f;
}

// Adds up the channels of all buffers, so one stereo buffer and two mono buffers both give 2. A
// failed read gives 0.
uint32_t ConfiguredChannels(AudioObjectID device)
{
    auto address = Address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != kAudioHardwareNoError) {
        return 0;
    }
    // The list has a variable length, so its storage is sized by the device's own answer and not
    // by sizeof.
    std::vector<std::byte> bytes(size);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, bytes.data()) != kAudioHardwareNoError) {
        return 0;
    }
    const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
    uint32_t channels = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        channels += list->mBuffers[i].mNumberChannels;
    }
    return channels;
}

// Zero crossings per second of device time in a run of cycles: twice the sine's frequency.
double Crossings(const std::vector<Cycle>& cycles, double rate)
{
    // The last sample is carried from one cycle to the next, so a crossing that falls between two
    // cycles counts too. Zero is treated as positive, so a sample of exactly zero on the way up or
    // down makes one crossing and not two. A 1 kHz sine crosses twice per period, which gives 2000
    // per second at any sample rate.
    size_t crossings = 0;
    size_t frames = 0;
    float previous = 0;
    bool first = true;
    for (const auto& c : cycles) {
        for (float v : c.firstChannel) {
            if (!first && ((previous < 0) != (v < 0))) {
                ++crossings;
            }
            previous = v;
            first = false;
            ++frames;
        }
    }
    return frames == 0 ? 0 : double(crossings) / (double(frames) / rate);
}

// Frames per second of the host clock across a run of cycles.
double MeasuredRate(const std::vector<Cycle>& cycles)
{
    // One cycle has no interval to measure, and the division below would be by zero.
    if (cycles.size() < 2) {
        return 0;
    }
    // Both spans run from the start of the first cycle to the start of the last, so the last
    // cycle's frames are left out on both sides. With 21 cycles at 24000 Hz that is 20 * 512 =
    // 10240 frames in about 0.427 s. Using time stamps and not arrival times keeps thread
    // scheduling out of the result.
    const double frames = cycles.back().sampleTime - cycles.front().sampleTime;
    const double seconds = double(cycles.back().hostTime - cycles.front().hostTime) * 1e-9;
    return frames / seconds;
}

// One device of the controls' state, by UID (null when there is none, or no server).
nlohmann::json DeviceState(const nlohmann::json& state, const std::string& uid)
{
    // While the server is down the state may be no object, and the tests poll through restarts, so
    // the shape is checked before anything is read.
    if (state.is_object() && state.contains("devices")) {
        for (const auto& d : state["devices"]) {
            // The default keeps an entry without a UID from throwing; it simply does not match.
            if (d.value("uid", "") == uid) {
                return d;
            }
        }
    }
    return nullptr;
}

// A number of the state, -1 while no server answers.
int64_t StateNumber(AudioServer& server, const char* key)
{
    // The state is fetched once and then checked and read, so that both refer to the same moment
    // even if the server goes down in between.
    const auto state = server.State();
    return state.is_object() && state.contains(key) && state[key].is_number() ? state[key].get<int64_t>() : -1;
}

// Every test gets a fresh server with the headset plugged in, so a format changed, a change armed
// or a device removed in one test does not reach the next.
class DeviceEvents : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Ready()) << "audio server did not start"; }
    AudioServer server{ServerOptions{false, {"--device", kHeadsetJson}}};
    korvalen::audio::ControlClient control;
    std::string error;
};

struct FormatCase {
    const char* name;
    Float64 rate;
    uint32_t channels;
};

class FormatChange : public DeviceEvents, public ::testing::WithParamInterface<FormatCase> {};

// Records across a format change and then finds the switch in the recording itself, by channel
// count or by pace. Everything before that point must match the old format and everything from it
// on the new one.
TEST_P(FormatChange, TakesEffectBetweenTwoCyclesOfARunningProcedureAndIsToldOnce)
{
    const FormatCase& c = GetParam();
    const AudioObjectID headset = DeviceByUID(kHeadset);
    ASSERT_NE(headset, kAudioObjectUnknown);
    Told told;
    // Listens to everything, because the test also checks that a property that did not change is
    // not told.
    Listening listening(headset, Wildcard(), told);
    ASSERT_EQ(listening.Status(), kAudioHardwareNoError);
    Recorder recorder;
    Running running(headset, recorder);
    ASSERT_EQ(running.Started(), kAudioHardwareNoError);
    ASSERT_TRUE(recorder.WaitFor(20));

    ASSERT_TRUE(control.SetFormat(kHeadset, c.rate, c.channels, 0, error)) << error;
    // Told by the time the control returns (the listener thread may still be on its way).
    EXPECT_EQ(Rate(headset), c.rate);
    EXPECT_EQ(ConfiguredChannels(headset), c.channels);
    EXPECT_EQ(Format(headset).mSampleRate, c.rate);
    EXPECT_EQ(Format(headset).mChannelsPerFrame, c.channels);
    ASSERT_TRUE(recorder.WaitFor(20, std::chrono::seconds(20)));
    // Time for a duplicate notice to arrive, since the counts below must be exact and not just
    // reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The format in kHeadsetJson is the base of comparison: 48000 Hz and 2 channels. A change of
    // the JSON must be repeated here and in the checks below.
    const bool rateChanged = c.rate != 48000;
    const bool channelsChanged = c.channels != 2;
    EXPECT_EQ(told.Count(kAudioDevicePropertyNominalSampleRate), rateChanged ? 1 : 0);
    EXPECT_EQ(told.Count(kAudioDevicePropertyStreamConfiguration), channelsChanged ? 1 : 0);
    // Expected once in every case, because a stream format holds both the rate and the channel
    // count. Even with both changed, as in 16000 Hz mono, it is told once and not twice.
    EXPECT_EQ(told.Count(kAudioStreamPropertyVirtualFormat), 1);
    EXPECT_EQ(told.Count(kAudioStreamPropertyPhysicalFormat), 1);

    // One boundary: every cycle before it in the old format, every one after it in the new, and
    // the timeline of sample times goes on without a gap.
    const auto cycles = recorder.Cycles();
    for (size_t i = 0; i < cycles.size(); ++i) {
        ASSERT_EQ(cycles[i].buffers, 1U);
        // The step stays at 512 frames across the change; only the time those frames take differs.
        if (i > 0) {
            ASSERT_EQ(cycles[i].sampleTime - cycles[i - 1].sampleTime, 512.0) << "cycle " << i;
        }
    }
    // The first cycle in the new format: by its channels, or by the host time its frames take.
    size_t boundary = 0;
    // Zero doubles as "not found yet" and ends the loop at the first hit. The last cycle is left
    // out because it has no successor to measure a step to.
    for (size_t i = 0; i + 1 < cycles.size() && boundary == 0; ++i) {
        // How long this cycle's own frames last, from its host time to the next one's. 512 frames
        // take 10.67 ms at 48000 Hz and 21.33 ms at 24000 Hz.
        const double step = double(cycles[i + 1].hostTime - cycles[i].hostTime) * 1e-9;
        // Picks whichever of the two durations the step is closer to, so small variations in the
        // time stamps do not matter. Without the rateChanged test, a change of channels alone
        // would compare a value with itself.
        const bool newRate = rateChanged && std::fabs(step - 512.0 / c.rate) < std::fabs(step - 512.0 / 48000.0);
        if (cycles[i].channels != 2 || newRate) {
            boundary = i;
        }
    }
    std::vector<Cycle> before(cycles.begin(), cycles.begin() + long(boundary));
    std::vector<Cycle> after(cycles.begin() + long(boundary), cycles.end());
    // At least 20 cycles came before the change was asked for, so a real switch lies beyond 10.
    // This also catches the 0 left by a search that found nothing.
    ASSERT_GT(boundary, 10U) << "no switch seen";
    for (const auto& cycle : before) {
        EXPECT_EQ(cycle.channels, 2U);
    }
    for (const auto& cycle : after) {
        EXPECT_EQ(cycle.channels, c.channels);
    }
    // Neither span contains a step across the switch, since the boundary cycle is the first of the
    // second run. A cycle assigned to the wrong side would pull the rate away from its whole
    // value.
    EXPECT_NEAR(MeasuredRate(before), 48000.0, 1.0);
    EXPECT_NEAR(MeasuredRate(after), c.rate, 1.0);
    // The world the microphone hears keeps its pitch: 1 kHz on each side, sampled anew.
    EXPECT_NEAR(Crossings(before, 48000), 2000.0, 40.0);
    // The tolerance has to allow for a recording that does not hold a whole number of periods.
    // Twenty cycles at 48000 Hz last 0.213 s, so one crossing more or less shifts the result by
    // about 4.7 per second.
    EXPECT_NEAR(Crossings(after, c.rate), 2000.0, 40.0);
    EXPECT_EQ(server.State()["realtimeAllocations"], 0);
}

// The first field of each case becomes the end of the test's name, so it may hold only letters and
// digits and must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, FormatChange,
                         ::testing::Values(FormatCase{"RateOnly", 24000, 2}, FormatCase{"ChannelsOnly", 48000, 1},
                                           FormatCase{"HeadsetProfile", 16000, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

// Reads the device during the delay and again after it. The checks in the middle must all be done
// within the 600 ms, which is why only a few cycles are waited for before them.
TEST_F(DeviceEvents, ALateNoticeRunsTheNewFormatAtOnceButTellsItOnlyAfterTheDelay)
{
    const AudioObjectID headset = DeviceByUID(kHeadset);
    Told told;
    Listening listening(headset, Address(kAudioDevicePropertyNominalSampleRate), told);
    Recorder recorder;
    Running running(headset, recorder);
    ASSERT_EQ(running.Started(), kAudioHardwareNoError);
    ASSERT_TRUE(recorder.WaitFor(10));
    // Taken before the request is sent, so the measured delay includes the way to the server and
    // cannot come out too short because of it.
    const uint64_t asked = MonotonicNs();
    ASSERT_TRUE(control.SetFormat(kHeadset, 24000, 1, 600, error)) << error;
    // The IO already runs mono at 24 kHz; what a client reads is still the old format.
    ASSERT_TRUE(recorder.WaitFor(3));
    // The newest cycle is looked at, not all of them, because the recording begins in stereo.
    // Three cycles at 24000 Hz take 64 ms, well inside the delay.
    EXPECT_EQ(recorder.Cycles().back().channels, 1U);
    EXPECT_EQ(Rate(headset), 48000.0);
    EXPECT_EQ(ConfiguredChannels(headset), 2U);
    EXPECT_EQ(told.Count(kAudioDevicePropertyNominalSampleRate), 0);
    const auto state = DeviceState(server.State(), kHeadset);
    // The state keeps two sets of values: the ones with the io prefix are what the procedures get
    // now, and the plain ones are what clients are told.
    EXPECT_EQ(state["ioRate"], 24000.0);
    EXPECT_EQ(state["ioChannels"], 1);
    EXPECT_EQ(state["rate"], 48000.0);

    ASSERT_TRUE(Eventually([&] { return told.Count(kAudioDevicePropertyNominalSampleRate) == 1; },
                           std::chrono::seconds(10)));
    // Nanoseconds to milliseconds. Of the 600 ms asked for, 550 must have passed; the upper bound
    // is wide so that a busy machine does not fail the test.
    const double late = double(told.FirstAt(kAudioDevicePropertyNominalSampleRate) - asked) * 1e-6;
    EXPECT_GE(late, 550.0);
    EXPECT_LT(late, 3000.0);
    EXPECT_EQ(Rate(headset), 24000.0);
    EXPECT_EQ(ConfiguredChannels(headset), 1U);
}

struct OnStartCase {
    const char* name;
    uint32_t lateNoticeMs;
};

class SwitchOnIOStart : public DeviceEvents, public ::testing::WithParamInterface<OnStartCase> {};

// Arms a change while no procedure runs, shows that nothing happens yet, and then starts one. The
// recorder must hold no cycle in the old format, unlike a change made under a running procedure.
TEST_P(SwitchOnIOStart, TheArmedChangeHappensAsTheMicrophoneOpens)
{
    const uint32_t late = GetParam().lateNoticeMs;
    const AudioObjectID headset = DeviceByUID(kHeadset);
    ASSERT_TRUE(control.SwitchFormatOnIOStart(kHeadset, 24000, 1, late, error)) << error;
    // Leaves time for a change that wrongly happens at arming to become visible.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Rate(headset), 48000.0) << "armed only";
    EXPECT_EQ(DeviceState(server.State(), kHeadset)["armedFormat"]["rate"], 24000.0);

    Told told;
    Listening listening(headset, Address(kAudioDevicePropertyNominalSampleRate), told);
    // Read here, as a client would just before it opens the microphone, and judged after the
    // start: this value is out of date by the first cycle.
    const Float64 readBeforeStart = Rate(headset);
    Recorder recorder;
    Running running(headset, recorder);
    ASSERT_EQ(running.Started(), kAudioHardwareNoError);
    ASSERT_TRUE(recorder.WaitFor(10));
    EXPECT_EQ(readBeforeStart, 48000.0);
    for (const auto& cycle : recorder.Cycles()) {
        EXPECT_EQ(cycle.channels, 1U) << "every cycle of the new start is in the new format";
    }
    EXPECT_NEAR(MeasuredRate(recorder.Cycles()), 24000.0, 1.0);
    // Ten cycles at 24000 Hz take about 213 ms. In the late case this read therefore still falls
    // within the 800 ms before the notice.
    if (late == 0) {
        EXPECT_EQ(Rate(headset), 24000.0);
    } else {
        EXPECT_EQ(Rate(headset), 48000.0) << "read right after the start: still the old rate";
    }
    EXPECT_TRUE(Eventually([&] { return told.Count(kAudioDevicePropertyNominalSampleRate) == 1; },
                           std::chrono::seconds(10)));
    EXPECT_EQ(Rate(headset), 24000.0);
    // The entry disappears from the state, so a second start would not set off the change again.
    EXPECT_FALSE(DeviceState(server.State(), kHeadset).contains("armedFormat")) << "used once";
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchOnIOStart,
                         ::testing::Values(OnStartCase{"ToldAtOnce", 0}, OnStartCase{"ToldLate", 800}),
                         [](const auto& param) { return std::string(param.param.name); });

// A headset in its hands-free profile goes back to music (48 kHz stereo) once nobody has its
// microphone open any more: not while one of two procedures still runs, whoever closes last.
TEST_F(DeviceEvents, AChangeArmedForTheClosingHappensWhenTheLastProcedureStops)
{
    const AudioObjectID headset = DeviceByUID(kHeadset);
    // Puts the headset in its hands-free format first, so that going back to 48000 Hz is a real
    // change. The listener is added afterwards and so counts only the change at the closing.
    ASSERT_TRUE(control.SetFormat(kHeadset, 24000, 1, 0, error)) << error;
    ASSERT_TRUE(control.SwitchFormatOnClose(kHeadset, 48000, 2, 0, error)) << error;
    EXPECT_EQ(DeviceState(server.State(), kHeadset)["armedOnClose"]["rate"], 48000.0);
    Told told;
    Listening listening(headset, Address(kAudioDevicePropertyNominalSampleRate), told);
    ASSERT_EQ(listening.Status(), kAudioHardwareNoError);
    {
        Recorder first;
        auto second = std::make_unique<Recorder>();
        // The nested scopes decide the order of stopping: the inner procedure ends at the inner
        // brace while this one runs on, and the outer brace then stops the last one. Both
        // recorders are declared earlier and outlive their procedures.
        Running running(headset, first);
        {
            Running other(headset, *second);
            ASSERT_EQ(other.Started(), kAudioHardwareNoError);
            ASSERT_TRUE(second->WaitFor(5));
        }
        ASSERT_TRUE(first.WaitFor(5)) << "the first procedure runs on after the second stopped";
        EXPECT_EQ(Rate(headset), 24000.0) << "the microphone is still open";
        // Still armed after one of the two stopped, so the stop of a single procedure has not used
        // the change up.
        EXPECT_TRUE(DeviceState(server.State(), kHeadset).contains("armedOnClose"));
        for (const auto& cycle : first.Cycles()) {
            EXPECT_EQ(cycle.channels, 1U);
        }
    }
    // The last one stopped: the change happened with the stop, and is told.
    EXPECT_EQ(Rate(headset), 48000.0);
    EXPECT_EQ(ConfiguredChannels(headset), 2U);
    EXPECT_TRUE(Eventually([&] { return told.Count(kAudioDevicePropertyNominalSampleRate) == 1; },
                           std::chrono::seconds(5)));
    EXPECT_FALSE(DeviceState(server.State(), kHeadset).contains("armedOnClose")) << "used once";
    Recorder again;
    // A new start shows that the restored format is what the IO really runs at, and not only what
    // the properties say.
    Running running(headset, again);
    ASSERT_TRUE(again.WaitFor(10));
    for (const auto& cycle : again.Cycles()) {
        EXPECT_EQ(cycle.channels, 2U);
    }
    EXPECT_NEAR(MeasuredRate(again.Cycles()), 48000.0, 2.0);
}

// Some devices stop calling a client's procedures after a change of rate until it stops and
// starts them again; procedures started after the change are called.
TEST_F(DeviceEvents, AfterAChangeThatStopsProceduresOnlyThoseStartedAgainAreCalled)
{
    const AudioObjectID headset = DeviceByUID(kHeadset);
    Recorder stopped;
    // Held by pointer so the test can stop and destroy the procedure at a chosen point, before the
    // end of the scope.
    auto running = std::make_unique<Running>(headset, stopped);
    ASSERT_TRUE(stopped.WaitFor(5));
    // The last argument asks for the kind of change after which procedures already started are no
    // longer called.
    ASSERT_TRUE(control.SetFormat(kHeadset, 24000, 1, 0, error, true)) << error;
    EXPECT_EQ(Rate(headset), 24000.0) << "told as any change";
    const auto device = DeviceState(server.State(), kHeadset);
    EXPECT_EQ(device["uncalledClients"], 1);
    ASSERT_EQ(device["clients"].size(), 1U) << "still started";
    // Collected over all processes and procedures with "or", because the test needs one match and
    // does not depend on the order in which the state lists them.
    bool listedAsNotRunning = false;
    const auto state = server.State();
    for (const auto& p : state["processes"]) {
        for (const auto& proc : p["ioProcs"]) {
            listedAsNotRunning = listedAsNotRunning || (proc["device"] == kHeadset && proc["running"] == false);
        }
    }
    EXPECT_TRUE(listedAsNotRunning) << "the state shows that the server no longer calls it: " << state["processes"].dump();
    Recorder fresh;
    {
        Running later(headset, fresh);
        ASSERT_TRUE(fresh.WaitFor(1)) << "a procedure started after the change is called";
        const int seen = stopped.count.load();  // cycles of before the change are all handed over by now
        // Ten cycles at 24000 Hz take about 213 ms. That is the time in which the old procedure
        // would have been called again, shown by a procedure that is.
        ASSERT_TRUE(fresh.WaitFor(10));
        EXPECT_EQ(stopped.count.load(), seen) << "not called while another procedure is";
    }
    for (const auto& cycle : stopped.Cycles()) {
        EXPECT_EQ(cycle.channels, 2U) << "the old format to the end";
    }
    for (const auto& cycle : fresh.Cycles()) {
        EXPECT_EQ(cycle.channels, 1U);
    }
    // Stopped and started again, the old procedure is called again, in the new format.
    running.reset();
    // An empty recorder, so that the cycles waited for can only come from the new start.
    Recorder restarted;
    Running again(headset, restarted);
    ASSERT_TRUE(restarted.WaitFor(5));
    EXPECT_EQ(DeviceState(server.State(), kHeadset)["uncalledClients"], 0);
}

// While another process holds the device for itself, AudioDeviceStart fails with '!hog'; what
// already runs goes on, and the first start after the refusal works.
TEST_F(DeviceEvents, ADeviceThatRefusesToStartFailsEveryStartUntilTheTimeIsOver)
{
    // Keeps one procedure running from before the refusal and tries to start a second one until it
    // succeeds. The first shows that a refusal concerns starts only, the second that it ends by
    // itself.
    const AudioObjectID headset = DeviceByUID(kHeadset);
    Recorder before;
    Running runningBefore(headset, before);
    ASSERT_TRUE(before.WaitFor(3));
    // Armed on purpose while IO is running. The later start joins running IO and so must not set
    // this change off, which the rate check near the end confirms.
    ASSERT_TRUE(control.SwitchFormatOnIOStart(kHeadset, 16000, 1, 0, error)) << error;
    const uint64_t asked = MonotonicNs();
    ASSERT_TRUE(control.RefuseStart(kHeadset, 1.5, error)) << error;
    // A remaining time, not the length asked for: of 1500 ms, more than 1000 must be left just
    // after the request.
    EXPECT_GT(DeviceState(server.State(), kHeadset)["refusesStartMs"].get<int>(), 1000);

    Recorder recorder;
    // Handled by hand instead of with Running, because the same registered procedure is started
    // again and again until the device accepts it.
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(headset, Recorder::Proc, &recorder, &proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioDeviceStart(headset, proc), kAudioDevicePermissionsError);
    ASSERT_TRUE(before.WaitFor(5)) << "a procedure that ran before goes on";
    OSStatus status = -1;
    uint64_t startedAt = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            // The attempt itself is repeated, and the time is taken after each one, so after the
            // loop it belongs to the start that succeeded.
            status = AudioDeviceStart(headset, proc);
            startedAt = MonotonicNs();
            return status == kAudioHardwareNoError;
        },
        std::chrono::seconds(10)));
    // Counted from before the request, so this bound holds even if the request itself took a
    // while.
    EXPECT_GE(startedAt - asked, 1500000000ULL) << "not one start before the time is over";
    ASSERT_TRUE(recorder.WaitFor(5));
    EXPECT_EQ(Rate(headset), 48000.0) << "IO ran all along: the change armed for a start where none ran waits";
    EXPECT_FALSE(DeviceState(server.State(), kHeadset).contains("refusesStartMs"));
    AudioDeviceStop(headset, proc);
    AudioDeviceDestroyIOProcID(headset, proc);

    EXPECT_FALSE(control.RefuseStart("nobody", 1, error));
    EXPECT_NE(error.find("no device with UID nobody"), std::string::npos) << error;
    EXPECT_TRUE(control.RefuseStart(kHeadset, 0, error)) << "0 ends a refusal, there or not";
}

// The hardware's own plans do not depend on the server: a change armed for the next start or for
// the closing, and a refusal to start, are there after a restart (under the device's new id).
TEST_F(DeviceEvents, ArmedChangesAndARefusalOutliveARestart)
{
    // Running when the server goes away: its stopping is no closing of the microphone.
    Recorder before;
    // The lookup by UID is made in place because this id is of no use after the restart; the
    // device is looked up again further down.
    Running running(DeviceByUID(kHeadset), before);
    ASSERT_TRUE(before.WaitFor(3));
    ASSERT_TRUE(control.SwitchFormatOnIOStart(kHeadset, 24000, 1, 0, error)) << error;
    ASSERT_TRUE(control.SwitchFormatOnClose(kHeadset, 48000, 2, 0, error)) << error;
    // The refusal's 3 seconds are measured from here, across the restart, to show that it goes on
    // running and does not begin anew.
    const uint64_t asked = MonotonicNs();
    ASSERT_TRUE(control.RefuseStart(kHeadset, 3, error)) << error;
    ASSERT_TRUE(control.Restart(200, error)) << error;
    // Polled because the control returns before the server is back; until then StateNumber gives
    // -1 or the old number.
    ASSERT_TRUE(Eventually([&] { return StateNumber(server, "restarts") == 1; }, std::chrono::seconds(20)));
    const auto device = DeviceState(server.State(), kHeadset);
    EXPECT_EQ(device["armedFormat"]["rate"], 24000.0);
    EXPECT_EQ(device["armedOnClose"]["channels"], 2);
    // Needed before the starts below: if the refusal were lost in the restart, the first start
    // would succeed too early.
    ASSERT_TRUE(device.contains("refusesStartMs"));
    const AudioObjectID headset = DeviceByUID(kHeadset);
    Recorder recorder;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(headset, Recorder::Proc, &recorder, &proc), kAudioHardwareNoError);
    // Creation is accepted during the refusal, and only the start is repeated until the 3 seconds
    // are over.
    ASSERT_TRUE(Eventually([&] { return AudioDeviceStart(headset, proc) == kAudioHardwareNoError; },
                           std::chrono::seconds(10)));
    EXPECT_GE(MonotonicNs() - asked, 3000000000ULL) << "the refusal ran on across the restart";
    ASSERT_TRUE(recorder.WaitFor(10));
    // The very first cycle is checked, because the armed format must be in force before any audio
    // is delivered.
    EXPECT_EQ(recorder.Cycles().front().channels, 1U) << "the armed change happened at the first start";
    EXPECT_EQ(Rate(headset), 24000.0);
    // The procedure from before the restart no longer counts as open, so this stop closes the
    // microphone and sets off the change armed for that.
    AudioDeviceStop(headset, proc);
    AudioDeviceDestroyIOProcID(headset, proc);
    EXPECT_EQ(Rate(headset), 48000.0) << "and the one armed for the closing at the stop";
}

TEST_F(DeviceEvents, FormatControlsRefuseWhatNoDeviceCouldDo)
{
    struct Case {
        const char* uid;
        Float64 rate;
        uint32_t channels;
        uint32_t late;
    };
    // Each case is wrong in one way only: an unknown UID, a rate of 500 Hz, no channel, 33
    // channels, and a notice ten minutes late. The reason for a refusal is therefore not in doubt.
    for (const Case& c : {Case{"nobody", 48000, 1, 0}, Case{kHeadset, 500, 1, 0}, Case{kHeadset, 48000, 0, 0},
                          Case{kHeadset, 48000, 33, 0}, Case{kHeadset, 48000, 1, 600000}}) {
        SCOPED_TRACE(std::string(c.uid) + " " + std::to_string(c.rate) + " " + std::to_string(c.channels));
        EXPECT_FALSE(control.SetFormat(c.uid, c.rate, c.channels, c.late, error));
        EXPECT_FALSE(error.empty());
    }
    // None of the refused requests may have changed the device on the way.
    EXPECT_EQ(Rate(DeviceByUID(kHeadset)), 48000.0);
}

TEST_F(DeviceEvents, AnUnpluggedDefaultInputStopsItsProceduresIsToldAndComesBackAsANewObject)
{
    AudioObjectID headset = DeviceByUID(kHeadset);
    Told system;
    // Registered before the default input is set, so the counts below include that first change:
    // one for choosing the headset, one for falling back when it goes.
    Listening onSystem(kAudioObjectSystemObject, Wildcard(), system);
    auto inputAddress = Address(kAudioHardwarePropertyDefaultInputDevice);
    ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &inputAddress, 0, nullptr, sizeof headset, &headset),
              kAudioHardwareNoError);
    ASSERT_TRUE(Eventually([&] { return system.Count(kAudioHardwarePropertyDefaultInputDevice) == 1; },
                           std::chrono::seconds(5)));
    Told device;
    Listening onDevice(headset, Address(kAudioDevicePropertyDeviceIsAlive), device);
    Recorder recorder;
    Running running(headset, recorder);
    ASSERT_TRUE(recorder.WaitFor(5));

    ASSERT_TRUE(control.RemoveDevice(kHeadset));
    // Read after the removal has returned. One more call is tolerated below, as one may already
    // have been under way.
    const int seen = recorder.count.load();
    // Long enough for about 37 cycles of 10.67 ms, so a procedure that was still being called
    // could not go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LE(recorder.count.load(), seen + 1) << "its procedures are no longer called";
    EXPECT_EQ(system.Count(kAudioHardwarePropertyDevices), 1);
    EXPECT_EQ(system.Count(kAudioHardwarePropertyDefaultInputDevice), 2) << "chosen, then fallen back";
    // An input-only device went away, so the default output must not be reported as changed.
    EXPECT_EQ(system.Count(kAudioHardwarePropertyDefaultOutputDevice), 0);
    EXPECT_EQ(device.Count(kAudioDevicePropertyDeviceIsAlive), 1);
    auto nameAddress = Address(kAudioObjectPropertyName);
    EXPECT_FALSE(AudioObjectHasProperty(headset, &nameAddress));
    Float64 rate = 0;
    // An id whose device is gone gives an error of its own kind, distinct from a property the
    // device does not have.
    EXPECT_EQ(Get(headset, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareBadObjectError);
    AudioObjectID fallback = 0;
    ASSERT_EQ(Get(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, fallback), kAudioHardwareNoError);
    EXPECT_EQ(fallback, DeviceByUID("BuiltInMicrophoneDevice")) << "the default moved on to another input";

    // Plugged in again: the same UID, a new object; the old id still reaches nothing.
    const auto again = control.AddDevice(nlohmann::json::parse(kHeadsetJson), error);
    ASSERT_TRUE(again) << error;
    // The id returned for the new device must differ from the old one, so that a client still
    // holding the old id cannot reach the new device by accident.
    EXPECT_NE(*again, headset);
    EXPECT_EQ(DeviceByUID(kHeadset), *again);
    EXPECT_EQ(Get(headset, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareBadObjectError);
    EXPECT_EQ(Rate(*again), 48000.0);
    // The second change of the device list: the first was the removal, this one the device coming
    // back.
    EXPECT_TRUE(Eventually([&] { return system.Count(kAudioHardwarePropertyDevices) == 2; }, std::chrono::seconds(5)));
}

// What the state shows of this process's IO procedures: how a test sees one left behind.
nlohmann::json OwnIOProcs(const nlohmann::json& state)
{
    // Other processes may be listed too, so the entry is picked by this process's id. Without an
    // entry the result is null, which counts as empty, and the check after the last procedure is
    // destroyed relies on that.
    for (const auto& process : state["processes"]) {
        if (process["pid"] == getpid()) {
            return process["ioProcs"];
        }
    }
    return nullptr;
}

// Follows one procedure through registered, running, left on a removed device and destroyed, and
// reads the server's list after each step.
TEST_F(DeviceEvents, TheStateShowsEveryRegisteredProcedureAndOneLeftOnAnUnpluggedDevice)
{
    const AudioObjectID headset = DeviceByUID(kHeadset);
    Recorder recorder;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(headset, Recorder::Proc, &recorder, &proc), kAudioHardwareNoError);
    auto procs = OwnIOProcs(server.State());
    ASSERT_EQ(procs.size(), 1U) << procs.dump();
    EXPECT_EQ(procs[0]["device"], kHeadset);
    EXPECT_FALSE(procs[0]["running"].get<bool>()) << "registered, never started";

    ASSERT_EQ(AudioDeviceStart(headset, proc), kAudioHardwareNoError);
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_TRUE(OwnIOProcs(server.State())[0]["running"].get<bool>());

    // Unplugged under it: still registered, no longer called, named by the id it had.
    ASSERT_TRUE(control.RemoveDevice(kHeadset));
    procs = OwnIOProcs(server.State());
    ASSERT_EQ(procs.size(), 1U) << procs.dump();
    // A number here instead of the UID string of the earlier check: without a device there is no
    // UID to show, only the id.
    EXPECT_EQ(procs[0]["device"], headset);
    EXPECT_FALSE(procs[0]["running"].get<bool>());

    // Both calls use the id of the removed device. A client cleans up in just this way, and the
    // entry must go even though the device no longer exists.
    AudioDeviceStop(headset, proc);
    AudioDeviceDestroyIOProcID(headset, proc);
    EXPECT_TRUE(OwnIOProcs(server.State()).empty()) << "destroyed, even on a device that is gone";
}

TEST_F(DeviceEvents, SleepStopsEveryDeviceAndWakingJumpsTheTimeStampsByTheTimeSlept)
{
    const AudioObjectID headset = DeviceByUID(kHeadset);
    Recorder recorder;
    Running running(headset, recorder);
    Recorder other;
    // A second device with a procedure of its own shows that the whole machine sleeps and not just
    // the one device.
    Running runningToo(DeviceByUID("BuiltInMicrophoneDevice"), other);
    ASSERT_TRUE(recorder.WaitFor(10));
    ASSERT_TRUE(control.Sleep(1.5, error)) << error;
    // Lets the sleep take hold and any call under way finish, before the counts are taken as the
    // level that must not rise.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.State()["asleep"].get<bool>());
    const int asleepAt = recorder.count.load();
    const int otherAt = other.count.load();
    // Together with the 100 ms before, this ends 1.1 s into a sleep of 1.5 s, so the counts below
    // are still read while asleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(recorder.count.load(), asleepAt) << "no cycle while asleep";
    EXPECT_EQ(other.count.load(), otherAt);
    ASSERT_TRUE(recorder.WaitFor(10));
    EXPECT_FALSE(server.State()["asleep"].get<bool>());
    EXPECT_TRUE(other.WaitFor(2));

    const auto cycles = recorder.Cycles();
    size_t jump = 0;
    for (size_t i = 1; i < cycles.size(); ++i) {
        // Consecutive cycles are 512 frames apart, so any other step marks the wake. Zero stands
        // for "none found", which is possible because the loop starts at 1.
        if (cycles[i].sampleTime - cycles[i - 1].sampleTime != 512.0) {
            EXPECT_EQ(jump, 0U) << "one jump only";
            jump = i;
        }
    }
    ASSERT_GT(jump, 0U);
    // In seconds of device time. A sleep of 1.5 s is 72000 frames; with one ordinary period of 512
    // on top, the step is about 1.51 s and still within the tolerance of 0.1.
    const double sampleJump = (cycles[jump].sampleTime - cycles[jump - 1].sampleTime) / 48000.0;
    const double hostJump = double(cycles[jump].hostTime - cycles[jump - 1].hostTime) * 1e-9;
    // Measured with the test's own clock, so it shows that the calls really paused and that the
    // time stamps did not merely claim it.
    const double arrivalGap = double(cycles[jump].arrivedNs - cycles[jump - 1].arrivedNs) * 1e-9;
    EXPECT_NEAR(sampleJump, 1.5, 0.1);
    EXPECT_NEAR(hostJump, sampleJump, 1e-3) << "sample and host time jumped together";
    EXPECT_GE(arrivalGap, 1.4);
    EXPECT_EQ(DeviceState(server.State(), kHeadset)["overloads"], 0) << "a wake is no overload";
}

// Finds the longest pause between two arrivals and then looks at the cycles right after it. Sample
// times must go on in steps of 512 throughout, since a stall delays cycles but drops none.
TEST_F(DeviceEvents, AStalledCycleArrivesPeriodsLateAndTheMissedOnesFollowBackToBack)
{
    const AudioObjectID headset = DeviceByUID(kHeadset);
    Recorder recorder;
    Running running(headset, recorder);
    ASSERT_TRUE(recorder.WaitFor(10));
    ASSERT_TRUE(control.Stall(kHeadset, 5, error)) << error;
    ASSERT_TRUE(recorder.WaitFor(30));
    const auto cycles = recorder.Cycles();
    // The normal distance between two cycles, about 10.67 ms, used as the unit for all bounds
    // below.
    const double period = 512.0 / 48000.0;
    double longest = 0;
    size_t at = 0;
    for (size_t i = 1; i < cycles.size(); ++i) {
        ASSERT_EQ(cycles[i].sampleTime - cycles[i - 1].sampleTime, 512.0) << "no span skipped";
        const double gap = double(cycles[i].arrivedNs - cycles[i - 1].arrivedNs) * 1e-9;
        if (gap > longest) {
            longest = gap;
            at = i;
        }
    }
    // Five periods were asked for; half a period is allowed for scheduling, which makes 48 ms. The
    // upper bound of 20 periods, about 213 ms, only rules out a much longer pause.
    EXPECT_GE(longest, 4.5 * period);
    EXPECT_LT(longest, 20 * period);
    // The time stamps say when the cycle was due: the late one is behind the clock by the stall.
    ASSERT_LT(at + 3, cycles.size());
    // Three periods would normally take 32 ms. Arriving within 10.67 ms shows that the server is
    // catching up and not keeping its usual pace.
    const double burst = double(cycles[at + 3].arrivedNs - cycles[at].arrivedNs) * 1e-9;
    EXPECT_LT(burst, period) << "the missed cycles come back to back";
    const auto state = server.State();
    EXPECT_EQ(DeviceState(state, kHeadset)["stalls"], 1);
    // Stalls and overloads are counted apart, so a delay made on purpose is not mistaken for a
    // client that is too slow.
    EXPECT_EQ(DeviceState(state, kHeadset)["overloads"], 0);
    EXPECT_EQ(state["realtimeAllocations"], 0);
    EXPECT_FALSE(control.Stall("nobody", 1, error));
    EXPECT_FALSE(control.Stall(kHeadset, 0, error));
}

// A device held by another process: every start is refused with '!hog' while the refusal lasts,
// the procedure stays registered and is started once the device accepts; procedures already
// running go on meanwhile.
TEST_F(DeviceEvents, ARefusedStartFailsUntilTheDeviceAcceptsAndLeavesRunningProceduresAlone)
{
    const AudioObjectID headset = DeviceByUID(kHeadset);
    Recorder early;
    Running running(headset, early);
    ASSERT_EQ(running.Started(), kAudioHardwareNoError);
    ASSERT_TRUE(control.RefuseStart(kHeadset, 1.0, error)) << error;
    // Taken after the control has returned and so later than the refusal began, which makes this a
    // late estimate of its end.
    const auto accepts = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    EXPECT_TRUE(DeviceState(server.State(), kHeadset).contains("refusesStartMs"));

    Recorder late;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(headset, Recorder::Proc, &late, &proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioDeviceStart(headset, proc), kAudioDevicePermissionsError);
    EXPECT_TRUE(early.WaitFor(10)) << "a running procedure stopped";
    // The refused procedure is registered but must not have been called, even though the device
    // was running for the other one all the time.
    EXPECT_EQ(late.count.load(), 0);
    // The small margin keeps the start from falling on the very edge of the refusal. Unlike a
    // polling test, this one expects the first attempt after it to succeed.
    std::this_thread::sleep_until(accepts + std::chrono::milliseconds(20));
    EXPECT_EQ(AudioDeviceStart(headset, proc), kAudioHardwareNoError);
    EXPECT_TRUE(late.WaitFor(5));
    EXPECT_FALSE(DeviceState(server.State(), kHeadset).contains("refusesStartMs"));
    AudioDeviceStop(headset, proc);
    AudioDeviceDestroyIOProcID(headset, proc);

    // Ended early with 0; refused for a device that is not there, or for more than an hour.
    ASSERT_TRUE(control.RefuseStart(kHeadset, 60, error)) << error;
    ASSERT_TRUE(control.RefuseStart(kHeadset, 0, error)) << error;
    EXPECT_FALSE(DeviceState(server.State(), kHeadset).contains("refusesStartMs"));
    EXPECT_FALSE(control.RefuseStart("nobody", 1, error));
    // One second more than an hour, the smallest whole number that must be refused.
    EXPECT_FALSE(control.RefuseStart(kHeadset, 3601, error));
}

TEST_F(DeviceEvents, ARestartDropsConnectionsProceduresAndListenersAndTellsTheRestartOnce)
{
    AudioObjectID headset = DeviceByUID(kHeadset);
    auto inputAddress = Address(kAudioHardwarePropertyDefaultInputDevice);
    ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &inputAddress, 0, nullptr, sizeof headset, &headset),
              kAudioHardwareNoError);
    // Moves the device away from the 48000 Hz it was set up with. Only so can the check after the
    // restart tell a device kept as it was from one built anew from its options.
    ASSERT_TRUE(control.SetFormat(kHeadset, 24000, 1, 0, error)) << error;
    const auto before = server.State();
    Told restarted;
    Listening onRestart(kAudioObjectSystemObject, Address(kAudioHardwarePropertyServiceRestarted), restarted);
    // This listener is meant to be lost. It stays registered from the client's point of view, and
    // its count must still be 0 at the end.
    Told devices;
    Listening onDevices(kAudioObjectSystemObject, Address(kAudioHardwarePropertyDevices), devices);
    ASSERT_EQ(onDevices.Status(), kAudioHardwareNoError);
    Recorder recorder;
    Running running(headset, recorder);
    ASSERT_TRUE(recorder.WaitFor(5));

    ASSERT_TRUE(control.Restart(500, error)) << error;
    // Falls within the 500 ms the server stays down, so the read below meets no server.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    AudioObjectID id = 0;
    EXPECT_EQ(Get(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, id), kAudioHardwareNotRunningError)
        << "down for a while";
    ASSERT_TRUE(Eventually([&] { return restarted.Count(kAudioHardwarePropertyServiceRestarted) == 1; },
                           std::chrono::seconds(20)));
    const auto after = server.State();
    EXPECT_EQ(after["restarts"], 1);
    // The instance changes while the process id does not, so the restart happens inside the same
    // process. To recognise a restart, the instance is therefore the value to compare.
    EXPECT_NE(after["instance"], before["instance"]);
    EXPECT_EQ(after["pid"], before["pid"]);

    // The devices came back under new ids, as they were; the default input is still the headset.
    const AudioObjectID headsetNow = DeviceByUID(kHeadset);
    ASSERT_NE(headsetNow, kAudioObjectUnknown);
    EXPECT_NE(headsetNow, headset);
    EXPECT_EQ(Rate(headsetNow), 24000.0);
    ASSERT_EQ(Get(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, id), kAudioHardwareNoError);
    EXPECT_EQ(id, headsetNow);
    Float64 rate = 0;
    EXPECT_EQ(Get(headset, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareBadObjectError);

    // The procedure is no longer called; the process's listeners but the restart's are gone.
    const int seen = recorder.count.load();
    // About 14 periods at 24000 Hz, enough to notice a procedure that is still being called.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recorder.count.load(), seen);
    Told fresh;
    // Adding and removing a device below changes the list twice. The new listener proves that both
    // changes were really told, which gives the old listener's count of 0 its meaning.
    Listening again(kAudioObjectSystemObject, Address(kAudioHardwarePropertyDevices), fresh);
    ASSERT_EQ(again.Status(), kAudioHardwareNoError);
    ASSERT_TRUE(control.AddDevice({{"name", "USB"}, {"uid", "usb"}, {"direction", "input"}}, error)) << error;
    ASSERT_TRUE(control.RemoveDevice("usb"));
    EXPECT_TRUE(Eventually([&] { return fresh.Count(kAudioHardwarePropertyDevices) == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(devices.Count(kAudioHardwarePropertyDevices), 0) << "a listener of before the restart is not called";
    EXPECT_EQ(restarted.Count(kAudioHardwarePropertyServiceRestarted), 1);
    // This state was read before the USB device was added, so it holds only the devices that came
    // back.
    EXPECT_EQ(after["devices"].size(), 3U);
    for (const auto& d : after["devices"]) {
        EXPECT_TRUE(d["clients"].empty()) << d.dump();
    }
}

TEST_F(DeviceEvents, ATimelineRunsItsEventsInTurnAndIsRefusedWholeWhenAnyIsWrong)
{
    const AudioObjectID headset = DeviceByUID(kHeadset);
    // The first event is valid and due at once, the second has an unknown name. If events were run
    // before the whole list was checked, the headset would be gone by the lookup below.
    EXPECT_FALSE(control.RunTimeline(nlohmann::json::parse(R"([{"at_ms":0,"event":"remove-device","uid":"headset"},
                                                                {"at_ms":10,"event":"explode"}])"),
                                     error));
    // Events are counted from 0, so the message names the second one.
    EXPECT_NE(error.find("event 1"), std::string::npos) << error;
    // Refused because the event does not say when it is due.
    EXPECT_FALSE(control.RunTimeline(nlohmann::json::parse(R"([{"event":"sleep","seconds":1}])"), error));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(DeviceByUID(kHeadset), headset) << "nothing of a refused timeline runs";

    Told told;
    Listening listening(headset, Address(kAudioDevicePropertyNominalSampleRate), told);
    Told system;
    Listening onSystem(kAudioObjectSystemObject, Address(kAudioHardwarePropertyDevices), system);
    // The events are listed out of order on purpose: they are due at 600, 100 and 350 ms, so they
    // must run as format change, removal and return.
    ASSERT_TRUE(control.RunTimeline(nlohmann::json::parse(R"([
        {"at_ms": 600, "event": "add-device", "device": {"name": "Headset", "uid": "headset", "rate": 16000}},
        {"at_ms": 100, "event": "set-format", "uid": "headset", "rate": 24000, "channels": 1},
        {"at_ms": 350, "event": "remove-device", "uid": "headset"}])"),
                                    error))
        << error;
    // Read before the first event is due at 100 ms, so all three must still be waiting.
    EXPECT_EQ(server.State()["timelinePending"], 3);
    ASSERT_TRUE(Eventually([&] { return told.Count(kAudioDevicePropertyNominalSampleRate) == 1; },
                           std::chrono::seconds(5)));
    EXPECT_EQ(Rate(headset), 24000.0);
    // The device is away only from 350 to 600 ms. Waiting for it to vanish first makes sure that
    // the next wait finds the new device and not the old one.
    ASSERT_TRUE(Eventually([&] { return DeviceByUID(kHeadset) == kAudioObjectUnknown; }, std::chrono::seconds(5)));
    ASSERT_TRUE(Eventually([&] { return DeviceByUID(kHeadset) != kAudioObjectUnknown; }, std::chrono::seconds(5)));
    EXPECT_EQ(Rate(DeviceByUID(kHeadset)), 16000.0);
    EXPECT_TRUE(Eventually([&] { return system.Count(kAudioHardwarePropertyDevices) == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(server.State()["timelinePending"], 0);
}

TEST_F(DeviceEvents, TheControlToolMakesEachEventAndRefusesWhatIsWrongWithAReason)
{
    // One run of the tool: its arguments, the exit status and a piece of text its error output
    // must contain. In the table, status 2 goes with a usage message, for arguments that cannot be
    // understood, and status 1 with a reason, for a request that was refused.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // in its error output
    };
    const std::string timeline = (server.Dir() / "t.json").string();
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the tool reads it.
    std::ofstream(timeline) << R"([{"at_ms": 0, "event": "stall", "uid": "headset", "periods": 2}])";
    const std::string broken = (server.Dir() / "broken.json").string();
    // A stall that names no device, which is what makes event 0 wrong.
    std::ofstream(broken) << R"([{"at_ms": 0, "event": "stall"}])";
    // The order matters, because all cases run against one server and the checks after the loop
    // look at what is left. The last format change that succeeds sets 32000 Hz, and the refused
    // ones after it must not alter that.
    const Case cases[] = {
        {{"set-format", kHeadset, "24000", "1"}, 0, ""},
        {{"set-format", kHeadset, "32000", "1", "--late-notice", "50"}, 0, ""},
        {{"switch-on-io", kHeadset, "16000", "1"}, 0, ""},
        {{"stall", kHeadset, "3"}, 0, ""},
        {{"timeline", timeline}, 0, ""},
        {{"switch-on-close", kHeadset, "48000", "2", "--late-notice", "10"}, 0, ""},
        {{"set-format", kHeadset, "32000", "1", "--procs-stop"}, 0, ""},
        {{"refuse-start", kHeadset, "0.2"}, 0, ""},
        {{"switch-on-io", kHeadset, "16000", "1", "--procs-stop"}, 2, "usage"},
        {{"refuse-start", "nobody", "1"}, 1, "no device with UID nobody"},
        {{"refuse-start", kHeadset, "-1"}, 1, "hour"},
        {{"set-format", kHeadset, "24000", "many"}, 2, "usage"},
        {{"set-format", kHeadset, "24000", "1", "--late", "5"}, 2, "usage"},
        {{"set-format", "nobody", "24000", "1"}, 1, "no hardware device with UID nobody"},
        {{"set-format", kHeadset, "24000", "64"}, 1, "channels"},
        {{"stall", "nobody", "3"}, 1, "no device with UID nobody"},
        {{"sleep", "0"}, 1, "sleep"},
        {{"restart", "--down-ms", "-1"}, 2, "usage"},
        {{"timeline", broken}, 1, "event 0"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> argv{KORVALEN_TEST_CTL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A number of its own for each run, so that no run reads the output of the one before.
        const std::string out = (server.Dir() / ("ctl" + std::to_string(n++))).string();
        Child ctl(argv, out);
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        // Compared as an optional, so that a run without an exit status is unequal to every
        // expected one.
        EXPECT_EQ(ctl.Wait(std::chrono::seconds(20)), std::optional<int>(c.status));
        std::ifstream in(out + ".err");
        const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
    const auto headset = DeviceState(server.State(), kHeadset);
    EXPECT_EQ(headset["ioRate"], 32000.0);
    // Still armed at the end, since no procedure was started in this test.
    EXPECT_EQ(headset["armedFormat"]["rate"], 16000.0);
    EXPECT_EQ(headset["armedOnClose"]["lateNoticeMs"], 10);
    EXPECT_TRUE(Eventually([&] { return Rate(DeviceByUID(kHeadset)) == 32000.0; }, std::chrono::seconds(5)));
}

// Needs a server started with options of its own and so does not use the fixture. The first event
// restarts the server; the second is due well after that and must still happen.
TEST(DeviceEventsTimeline, ATimelineGivenAtStartGoesOnAcrossTheRestartItAsksFor)
{
    const auto dir = MakeTempDir("timeline");
    const auto file = dir / "timeline.json";
    std::ofstream(file) << R"([{"at_ms": 300, "event": "restart", "down_ms": 100},
                              {"at_ms": 1500, "event": "set-format", "uid": "BuiltInMicrophoneDevice",
                               "rate": 16000, "channels": 1}])";
    AudioServer server(ServerOptions{false, {"--timeline", file.string()}});
    ASSERT_TRUE(server.Ready());
    ASSERT_TRUE(Eventually([&] { return StateNumber(server, "restarts") == 1; }, std::chrono::seconds(20)));
    // Read between the restart at 300 ms and the format change at 1500 ms, so exactly one event is
    // left.
    EXPECT_EQ(server.State()["timelinePending"], 1) << "the event after the restart is carried over";
    ASSERT_TRUE(Eventually([] { return Rate(DeviceByUID("BuiltInMicrophoneDevice")) == 16000.0; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(StateNumber(server, "restarts"), 1) << "the restart itself is not run again";
    std::error_code ec;
    // The error code overload does not throw, so a failed clean-up cannot fail the test.
    std::filesystem::remove_all(dir, ec);
}

// Follows a driver's device through a restart: made visible by a property set on the plug-in,
// recorded from, gone after the restart, and visible again once the property is set anew.
TEST(DeviceEventsDriver, ARestartLoadsTheDriverAnewWithItsDevicesHiddenUntilTheNextHeartbeat)
{
    if (!KORVALEN_TEST_WITH_DRIVER) {
        GTEST_SKIP() << "no driver bundle in this build";
    }
    constexpr const char* kBundleID = "com.korvalen.audio.KorvalenMic";
    constexpr const char* kMicUID = "com.korvalen.audio.microphone";
    constexpr AudioObjectPropertySelector kHeartbeat = 0x6B776862;  // 'kwhb'
    AudioServer server{ServerOptions{true, {}}};
    ASSERT_TRUE(server.Ready());
    // The property belongs to the plug-in object and not to the device, so the plug-in is looked
    // up by its bundle id first. The device can be found by UID only after this.
    ASSERT_EQ(SetString(Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, kBundleID), kHeartbeat, "on"),
              kAudioHardwareNoError);
    const AudioObjectID mic = DeviceByUID(kMicUID);
    ASSERT_NE(mic, kAudioObjectUnknown);
    // Recording from it when the server goes down: the driver sees its client go first.
    Recorder recorder;
    Running running(mic, recorder);
    ASSERT_EQ(running.Started(), kAudioHardwareNoError);
    ASSERT_TRUE(recorder.WaitFor(5));

    korvalen::audio::ControlClient control;
    std::string error;
    ASSERT_TRUE(control.Restart(100, error)) << error;
    ASSERT_TRUE(Eventually([&] { return StateNumber(server, "restarts") == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(DeviceByUID(kMicUID), kAudioObjectUnknown) << "the driver starts afresh: hidden until a heartbeat";
    // Looked up again, since ids from before the restart are not to be used afterwards.
    const AudioObjectID plugIn = Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, kBundleID);
    ASSERT_NE(plugIn, kAudioObjectUnknown);
    ASSERT_EQ(SetString(plugIn, kHeartbeat, "on"), kAudioHardwareNoError);
    EXPECT_NE(DeviceByUID(kMicUID), kAudioObjectUnknown);
    // Ends the heartbeat while the server is still running; the result does not matter to the test
    // any more.
    SetString(plugIn, kHeartbeat, "off");
}

}  // namespace
