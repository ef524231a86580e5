// korvalen-record and korvalen-play from the command line: what a user sees when the device or
// the server is missing, and a recording of a hardware device whose signal is a looped WAV file.
#include "ServerFixture.hpp"

#include <sndfile.h>

#include <fstream>
#include <iterator>

using namespace korvalen::test;

namespace {

// A file that cannot be opened reads as an empty string, so a search for a message in it fails
// instead of throwing.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes a mono file in which frame i holds i / frames, so a sample's value tells its position: in
// a file of 1000 frames, 0.25 is frame 250. The samples are stored as floats, so they come back
// without any rounding.
bool WriteRamp(const std::string& path, int frames)
{
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        return false;
    }
    std::vector<float> ramp(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        ramp[size_t(i)] = float(i) / float(frames);
    }
    sf_writef_float(f, ramp.data(), frames);
    sf_close(f);
    return true;
}

}  // namespace

TEST(Tools, MissingDeviceOrServerIsAClearError)
{
    const auto dir = MakeTempDir("tools");
    ASSERT_TRUE(WriteRamp((dir / "in.wav").string(), 1000));
    struct Case {
        const char* what;
        bool server;
        std::vector<std::string> argv;
        const char* message;
    };
    // Recording looks only among input devices, so naming the output device must give the same
    // message as naming a device that does not exist.
    const std::vector<Case> cases = {
        {"record, no such device", true,
         {KORVALEN_TEST_RECORD, "--device", "Nowhere Mic", "--seconds", "1", "--out", (dir / "x.wav").string()},
         "no input device with UID or name \"Nowhere Mic\""},
        {"record from an output device", true,
         {KORVALEN_TEST_RECORD, "--device", "Built-in Output", "--seconds", "1", "--out", (dir / "x.wav").string()},
         "no input device with UID or name \"Built-in Output\""},
        {"play, no such device", true,
         {KORVALEN_TEST_PLAY, "--device", "nowhere.uid", "--in", (dir / "in.wav").string()},
         "no output device with UID or name \"nowhere.uid\""},
        {"record, no server", false,
         {KORVALEN_TEST_RECORD, "--device", "Built-in Microphone", "--seconds", "1", "--out", (dir / "x.wav").string()},
         "no audio server is running"},
        {"play, no server", false,
         {KORVALEN_TEST_PLAY, "--device", "Built-in Output", "--in", (dir / "in.wav").string()},
         "no audio server is running"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so the server of one row is gone before the next begins and
        // the last two rows run with none.
        std::optional<AudioServer> server;
        if (c.server) {
            server.emplace();
            ASSERT_TRUE(server->Ready());
        } else {
            // No directory of this name is created, so the tool is pointed at a place where no
            // server can be found.
            setenv("KORVALEN_AUDIO_SERVER_DIR", (dir / "none").c_str(), 1);
        }
        Child tool(c.argv, (dir / "tool.log").string());
        EXPECT_EQ(tool.Wait(std::chrono::seconds(20)), 1) << c.what;
        // The message is looked for in the file with .err added to the log name given to Child.
        // Each row holds only a part of the expected text.
        EXPECT_NE(ReadText(dir / "tool.log.err").find(c.message), std::string::npos)
            << c.what << ": " << ReadText(dir / "tool.log.err");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "x.wav")) << "nothing is written when nothing was recorded";
    // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(Tools, RecordingAHardwareDeviceWhoseSignalIsALoopedWavFile)
{
    const auto dir = MakeTempDir("wav");
    const int length = 1000;  // shorter than a second, so the recording wraps around it many times
    ASSERT_TRUE(WriteRamp((dir / "ramp.wav").string(), length));
    // The device runs at the file's own rate of 16000 but has two channels where the file has one.
    // The path is pasted into the JSON text as it is, so it must not contain characters that JSON
    // would need escaped.
    AudioServer server(ServerOptions{
        false,
        {"--device", R"({"name":"Ramp","uid":"ramp","direction":"input","rate":16000,"channels":2,)"
                     R"("signal":{"type":"wav","path":")" + (dir / "ramp.wav").string() + R"("}})"}});
    ASSERT_TRUE(server.Ready());
    Child recorder({KORVALEN_TEST_RECORD, "--device", "Ramp", "--seconds", "1", "--out", (dir / "rec.wav").string(),
                    "--times", (dir / "rec.times").string()},
                   (dir / "rec.log").string());
    ASSERT_EQ(recorder.Wait(std::chrono::seconds(30)), 0);
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "rec.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 16000);
    ASSERT_EQ(info.channels, 2);
    ASSERT_EQ(info.frames, 16000);
    std::vector<float> rec(size_t(info.frames) * 2);
    sf_readf_float(f, rec.data(), info.frames);
    sf_close(f);
    std::ifstream times(dir / "rec.times");
    int64_t t;
    uint32_t n;
    uint64_t host;
    size_t at = 0;
    // Each line gives a block's sample time, frame count and host time; the host time is read only
    // to reach the next line. The index into the recording runs on across blocks.
    while (times >> t >> n >> host) {
        for (uint32_t i = 0; i < n; ++i, ++at) {
            // The device may be anywhere in its loop when recording starts, so the expected value
            // follows the sample time and not the position in the recording: sample time 2503 is
            // file frame 503, or 0.503. The division is the same as in WriteRamp, so exact
            // equality holds.
            const float want = float((t + i) % length) / float(length);
            ASSERT_EQ(rec[2 * at], want) << "file frame = sample time modulo the file's length, at " << t + i;
            ASSERT_EQ(rec[2 * at + 1], want) << "a mono file feeds every channel";
        }
    }
    // The blocks together must cover the whole second; without this check an empty times file
    // would pass the loop unnoticed.
    EXPECT_EQ(at, 16000U);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
