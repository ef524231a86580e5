// The KorvalenMic driver running inside the audio server, reached from separate processes the
// way the agent and a user's recording application reach it on a Mac.
#include "ServerFixture.hpp"

#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

using namespace korvalen::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kBundleID = "com.korvalen.audio.KorvalenMic";
constexpr const char* kMicUID = "com.korvalen.audio.microphone";
constexpr const char* kOutputUID = "com.korvalen.audio.output";
constexpr AudioObjectPropertySelector kHeartbeat = 0x6B776862;  // 'kwhb'
constexpr AudioObjectPropertySelector kReaders = 0x6B777264;    // 'kwrd'

AudioObjectID DriverPlugIn() { return Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, kBundleID); }

// Writes "on" to the heartbeat once a second, like the agent's loop, until destroyed.
class Heartbeat {
public:
    Heartbeat()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              while (!stop_) {
                  lock.unlock();
                  SetString(DriverPlugIn(), kHeartbeat, "on");
                  lock.lock();
                  wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
              }
          })
    {
    }
    ~Heartbeat()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

class Driver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Ready()) << "audio server did not start";
        ASSERT_NE(DriverPlugIn(), kAudioObjectUnknown) << "KorvalenMic.driver not loaded";
    }
    bool DevicesShown()
    {
        return DeviceByUID(kMicUID) != kAudioObjectUnknown && DeviceByUID(kOutputUID) != kAudioObjectUnknown;
    }
    std::vector<pid_t> Readers()
    {
        std::vector<pid_t> pids;
        std::stringstream text(GetString(DriverPlugIn(), kReaders));
        std::string piece;
        while (std::getline(text, piece, ',')) {
            pids.push_back(std::stoi(piece));
        }
        return pids;
    }
    std::string File(const char* name) { return (server.Dir() / name).string(); }

    AudioServer server{ServerOptions{true, {}}};
};

bool Contains(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

struct Frame {
    float left;
    float right;
};

bool WriteWav(const std::string& path, const std::vector<Frame>& frames)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        return false;
    }
    sf_writef_float(f, &frames[0].left, sf_count_t(frames.size()));
    sf_close(f);
    return true;
}

std::vector<Frame> ReadWav(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f || info.channels != 2) {
        if (f) {
            sf_close(f);
        }
        return {};
    }
    std::vector<Frame> frames(size_t(info.frames));
    sf_readf_float(f, &frames[0].left, info.frames);
    sf_close(f);
    return frames;
}

}  // namespace

TEST_F(Driver, PlayerSamplesComeBackToTheRecorderAtTheSameSampleTimes)
{
    Heartbeat heartbeat;
    ASSERT_TRUE(Eventually([&] { return DevicesShown(); }, std::chrono::seconds(5)));

    // Three seconds of distinct values on both channels, within the range the volume stage keeps.
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> value(-0.9f, 0.9f);
    std::vector<Frame> played(3 * 48000);
    for (auto& f : played) {
        f = {value(random), value(random)};
    }
    ASSERT_TRUE(WriteWav(File("play.wav"), played));

    Child recorder({KORVALEN_TEST_RECORD, "--device", "Korvalen Microphone", "--seconds", "4.5", "--out",
                    File("rec.wav"), "--times", File("rec.times")},
                   File("rec.log"));
    ASSERT_TRUE(Eventually([&] { return Contains(Readers(), recorder.Pid()); }, std::chrono::seconds(10)));
    Child player({KORVALEN_TEST_PLAY, "--device", kOutputUID, "--in", File("play.wav"), "--times", File("play.times")},
                 File("play.log"));
    EXPECT_EQ(player.Wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(recorder.Wait(std::chrono::seconds(30)), 0);

    // Which file frame the player put at each output sample time.
    std::map<int64_t, size_t> fileFrameAt;
    {
        std::ifstream times(File("play.times"));
        int64_t t;
        uint64_t first;
        uint32_t n;
        while (times >> t >> first >> n) {
            for (uint32_t i = 0; i < n; ++i) {
                fileFrameAt[t + i] = size_t(first + i);
            }
        }
    }
    ASSERT_EQ(fileFrameAt.size(), played.size()) << "the player played every frame once";

    const std::vector<Frame> recorded = ReadWav(File("rec.wav"));
    std::ifstream times(File("rec.times"));
    int64_t t;
    uint32_t n;
    uint64_t host;
    size_t at = 0;
    size_t matched = 0;
    size_t wrong = 0;
    size_t dropped = 0;
    size_t noise = 0;
    int64_t lastTime = -1;
    while (times >> t >> n >> host) {
        EXPECT_TRUE(lastTime < 0 || t == lastTime) << "the recorder's input times are contiguous";
        lastTime = t + n;
        for (uint32_t i = 0; i < n && at < recorded.size(); ++i, ++at) {
            const Frame& got = recorded[at];
            const bool silent = got.left == 0.0f && got.right == 0.0f;
            auto it = fileFrameAt.find(t + i);
            if (it == fileFrameAt.end()) {
                noise += !silent;
                continue;
            }
            const Frame& want = played[it->second];
            if (std::memcmp(&got, &want, sizeof got) == 0) {
                ++matched;
            } else if (silent) {
                ++dropped;  // the player's answer for this cycle came too late to be mixed
            } else {
                ++wrong;
            }
        }
    }
    EXPECT_EQ(at, recorded.size());
    EXPECT_EQ(wrong, 0U) << "frames that came back different at their sample time";
    EXPECT_EQ(noise, 0U) << "frames at times nothing was played must be silence";
    // The recorder ran all through the playback: every played frame came back, but for cycles the
    // server reports it had to mix without the player (a loaded machine may starve a client).
    uint64_t late = 0;
    const auto state = server.State();
    for (const auto& d : state["devices"]) {
        if (d["uid"] == kOutputUID) {
            late = d["lateOutputs"].get<uint64_t>() + d["overloads"].get<uint64_t>();
        }
    }
    EXPECT_EQ(matched + dropped, played.size());
    EXPECT_LE(dropped, late * 512) << "silence only where the server dropped a late answer";
    EXPECT_GT(matched, played.size() / 2);
}

TEST_F(Driver, ReaderListNamesTheRecorderAndDropsItAfterOneAndAHalfSeconds)
{
    Heartbeat heartbeat;
    ASSERT_TRUE(Eventually([&] { return DevicesShown(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(Readers().empty());
    Child recorder({KORVALEN_TEST_RECORD, "--device", kMicUID, "--seconds", "2", "--out", File("rec.wav"), "--times",
                    File("rec.times")},
                   File("rec.log"));
    ASSERT_TRUE(Eventually([&] { return Readers() == std::vector<pid_t>{recorder.Pid()}; }, std::chrono::seconds(10)));
    const pid_t pid = recorder.Pid();
    ASSERT_EQ(recorder.Wait(std::chrono::seconds(30)), 0);

    // The recorder's last cycle, on the host clock (CLOCK_MONOTONIC, as the steady clock here).
    std::ifstream times(File("rec.times"));
    int64_t t;
    uint32_t n;
    uint64_t host = 0;
    uint64_t lastCycle = 0;
    while (times >> t >> n >> host) {
        lastCycle = host;
    }
    ASSERT_GT(lastCycle, 0U);
    auto sinceLastRead = [&] {
        const auto now = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      Clock::now().time_since_epoch())
                                      .count());
        return double(int64_t(now - lastCycle)) * 1e-9;
    };
    double lastSeen = 0;
    while (Contains(Readers(), pid) && sinceLastRead() < 5) {
        lastSeen = sinceLastRead();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double droppedAt = sinceLastRead();
    // Listed until 1.5 s after the last read, gone right after. The last read comes a little
    // after the last recorded cycle: the cycle runs just after its wake time, and the recorder
    // reads on until it has stopped its IO (a few cycles at most).
    EXPECT_GT(lastSeen, 1.3);
    EXPECT_LE(lastSeen, 1.5 + 0.3);
    EXPECT_GT(droppedAt, 1.5);
    EXPECT_LT(droppedAt, 1.5 + 0.4);
}

TEST_F(Driver, DevicesShowOnHeartbeatAndHideMoreThanFourSecondsAfterTheLastOne)
{
    const AudioObjectID plugIn = DriverPlugIn();
    EXPECT_FALSE(DevicesShown()) << "hidden until the first heartbeat";
    EXPECT_EQ(GetString(plugIn, kHeartbeat), "off");

    const auto before = Clock::now();
    ASSERT_EQ(SetString(plugIn, kHeartbeat, "on"), 0);
    const auto after = Clock::now();
    EXPECT_TRUE(DevicesShown()) << "a writer sees the devices as soon as its write returns";
    EXPECT_EQ(GetString(DeviceByUID(kMicUID), kAudioObjectPropertyName), "Korvalen Microphone");
    EXPECT_EQ(GetString(plugIn, kHeartbeat), "on");

    while (DeviceByUID(kMicUID) != kAudioObjectUnknown && Clock::now() - before < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto gone = Clock::now();
    EXPECT_GT(std::chrono::duration<double>(gone - before).count(), 4.0);
    EXPECT_LE(std::chrono::duration<double>(gone - after).count(), 4.5 + 0.3);
    // The watcher hides the two devices and turns the heartbeat off one after the other, not at
    // one instant: each is waited for, and must follow within a second (two watcher periods).
    EXPECT_TRUE(Eventually([&] { return DeviceByUID(kOutputUID) == kAudioObjectUnknown; }, std::chrono::seconds(1)));
    EXPECT_TRUE(Eventually([&] { return GetString(plugIn, kHeartbeat) == "off"; }, std::chrono::seconds(1)));

    // Shown again at once, and hidden at once by any other value.
    ASSERT_EQ(SetString(plugIn, kHeartbeat, "on"), 0);
    EXPECT_TRUE(DevicesShown());
    ASSERT_EQ(SetString(plugIn, kHeartbeat, "off"), 0);
    EXPECT_FALSE(DevicesShown());
}

TEST_F(Driver, AClientKilledMidIODoesNotDisturbTheServerOrTheOthers)
{
    Heartbeat heartbeat;
    ASSERT_TRUE(Eventually([&] { return DevicesShown(); }, std::chrono::seconds(5)));
    std::vector<Frame> tone(48000);
    for (size_t i = 0; i < tone.size(); ++i) {
        const float v = 0.5f * float(std::sin(2 * M_PI * 440.0 * double(i) / 48000.0));
        tone[i] = {v, v};
    }
    ASSERT_TRUE(WriteWav(File("tone.wav"), tone));
    Child player({KORVALEN_TEST_PLAY, "--device", kOutputUID, "--in", File("tone.wav"), "--loop", "--seconds", "4"},
                 File("play.log"));
    Child victim({KORVALEN_TEST_RECORD, "--device", kMicUID, "--seconds", "30", "--out", File("victim.wav")},
                 File("victim.log"));
    Child survivor({KORVALEN_TEST_RECORD, "--device", kMicUID, "--seconds", "3", "--out", File("survivor.wav")},
                   File("survivor.log"));
    ASSERT_TRUE(Eventually([&] { return Contains(Readers(), victim.Pid()) && Contains(Readers(), survivor.Pid()); },
                           std::chrono::seconds(10)));
    const pid_t victimPid = victim.Pid();
    victim.Signal(SIGKILL);
    EXPECT_FALSE(victim.Wait(std::chrono::seconds(5))) << "killed, not exited";

    EXPECT_EQ(survivor.Wait(std::chrono::seconds(30)), 0) << "the other recorder got all its frames";
    EXPECT_EQ(player.Wait(std::chrono::seconds(30)), 0);
    ASSERT_TRUE(server.Process().Alive());
    // The killed client's IO is gone from the server and its pid from the reader list.
    EXPECT_TRUE(Eventually(
        [&] {
            const auto state = server.State();
            for (const auto& d : state["devices"]) {
                for (const auto& p : d["clients"]) {
                    if (p == victimPid) {
                        return false;
                    }
                }
            }
            return true;
        },
        std::chrono::seconds(5)));
    EXPECT_TRUE(Eventually([&] { return !Contains(Readers(), victimPid); }, std::chrono::seconds(5)));
    // What the survivor heard is the tone, not silence: IO went on for it.
    const auto heard = ReadWav(File("survivor.wav"));
    ASSERT_EQ(heard.size(), 3U * 48000U);
    float peak = 0;
    for (const auto& f : heard) {
        peak = std::max(peak, std::fabs(f.left));
    }
    EXPECT_GT(peak, 0.4f);
    EXPECT_EQ(server.State()["realtimeAllocations"], 0);
}
