/*
 * Starts and steers the programs of an end-to-end test and measures what they record. An
 * AudioServer runs the server in its own folder and points this process's environment at it, so
 * one must exist before the controls or CoreAudio calls are used. Controls open a fresh
 * ControlClient per call, while default input changes and driver properties go through CoreAudio
 * as in any other program. Agents and recorders are child processes given an Env that names the
 * server folder. Recordings come back as one channel of samples, which the analysis functions
 * search by time in seconds. Failures are reported to gtest, mostly without stopping the test.
 */
#include "Rig.h"

#include "ControlClient.hpp"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace e2e {

// Set by the build: where the programs under test are.
std::string AgentPath() { return KORVALEN_AGENT_PATH; }
std::string RecorderPath() { return KORVALEN_RECORD_PATH; }

TempDir::TempDir()
{
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-agent-e2e.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The overload with an error code reports a failed removal without a filesystem exception,
    // which must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Env NoServer::Environment() const
{
    // The nullopt entries unset variables that the test's own environment may carry, so that a
    // developer's settings do not reach the child.
    return {{"KORVALEN_AUDIO_SERVER_DIR", dir_.Path()}, {"KW_PT_LEGACY", std::nullopt}, {"KW_PT_GAIN", std::nullopt},
            {"KORVALEN_BUNDLE_ID", std::nullopt}};
}

nlohmann::json HardwareDevice::ToJson() const
{
    nlohmann::json j = {{"name", name}, {"uid", uid}, {"direction", input ? "input" : "output"},
                        {"rate", rate}, {"channels", channels}, {"ppm", ppm}};
    if (input) {
        // The signal is an object for a sine but a plain string for silence: sineHz 440 gives
        // type, frequency and amplitude, while 0 gives "silence". Outputs carry no signal key at
        // all.
        j["signal"] = sineHz > 0 ? nlohmann::json{{"type", "sine"}, {"frequency", sineHz}, {"amplitude", amplitude}}
                                 : nlohmann::json("silence");
    }
    return j;
}

// The folder variable is set for the whole test process, so the server constructed last is the one
// that later controls reach. The constructor returns once the server answers and its driver state
// matches the options, or after 30 seconds with a failure that includes the log.
AudioServer::AudioServer(const ServerOptions& options)
{
    // This process's own CoreAudio calls and controls go to this server too.
    setenv("KORVALEN_AUDIO_SERVER_DIR", Dir().c_str(), 1);
    Process::Options run;
    run.pipeStdin = false;
    run.pipeStdout = false;
    run.stderrPath = Dir() + "/server.log";
    run.env = {{"KORVALEN_AUDIO_SERVER_DIR", Dir()}};
    run.args = {"--plugins", options.withDriver ? std::string(KORVALEN_PLUGIN_DIR) : Dir() + "/no-plugins"};
    if (!options.devices.empty()) {
        run.args.push_back("--no-default-devices");
        for (const auto& d : options.devices) {
            run.args.push_back("--device");
            // Each device travels as one argument holding its JSON text; no shell is involved, so
            // quotes and spaces need no escaping.
            run.args.push_back(d.ToJson().dump());
        }
    }
    server_ = std::make_unique<Process>(KORVALEN_SERVER_PATH, run);
    // A connection alone is not enough: the driver may load later than the socket opens. Comparing
    // driverLoaded with the option also catches a driver that is present in a test that asked for
    // none.
    const bool up = Eventually(
        [&] {
            korvalen::audio::ControlClient control;
            auto state = control.Connected() ? control.State() : std::nullopt;
            return state && (*state)["driverLoaded"].get<bool>() == options.withDriver;
        },
        30s);
    if (!up) {
        ADD_FAILURE() << "the audio server did not come up:\n" << Log();
    }
}

// After a SIGTERM that goes unanswered for 15 seconds the test fails, and the Process destructor
// then kills the child. Because server_ is declared after dir_, it is destroyed first, so the
// folder is removed when the server is already gone.
AudioServer::~AudioServer()
{
    if (server_ && server_->Running()) {
        kill(server_->Pid(), SIGTERM);
        if (!server_->Wait(15s)) {
            ADD_FAILURE() << "the audio server did not stop on SIGTERM";
        }
    }
}

Env AudioServer::Environment() const
{
    return {{"KORVALEN_AUDIO_SERVER_DIR", Dir()}, {"KW_PT_LEGACY", std::nullopt}, {"KW_PT_GAIN", std::nullopt},
            {"KORVALEN_BUNDLE_ID", std::nullopt}};
}

std::string AudioServer::Log() const
{
    std::ifstream in(Dir() + "/server.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

nlohmann::json AudioServer::State()
{
    korvalen::audio::ControlClient control;
    auto state = control.Connected() ? control.State() : std::nullopt;
    EXPECT_TRUE(state) << "no state from the audio server";
    // An empty object rather than null: value() throws on null, but on an object without the key
    // it returns the default. Callers therefore go on after a failed read with no devices and no
    // default input.
    return state ? *state : nlohmann::json::object();
}

void AudioServer::AddDevice(const HardwareDevice& device)
{
    korvalen::audio::ControlClient control;
    std::string error;
    EXPECT_TRUE(control.AddDevice(device.ToJson(), error)) << error;
}

void AudioServer::RemoveDevice(const std::string& uid)
{
    korvalen::audio::ControlClient control;
    EXPECT_TRUE(control.RemoveDevice(uid));
}

void AudioServer::RefuseDefaultInput(bool refuse)
{
    korvalen::audio::ControlClient control;
    EXPECT_TRUE(control.RefuseDefaultInput(refuse));
}

void AudioServer::SetFormat(const std::string& uid, double rate, unsigned channels, unsigned lateNoticeMs)
{
    korvalen::audio::ControlClient control;
    std::string error;
    EXPECT_TRUE(control.SetFormat(uid, rate, channels, lateNoticeMs, error)) << error;
}

void AudioServer::SwitchFormatOnIOStart(const std::string& uid, double rate, unsigned channels, unsigned lateNoticeMs)
{
    korvalen::audio::ControlClient control;
    std::string error;
    EXPECT_TRUE(control.SwitchFormatOnIOStart(uid, rate, channels, lateNoticeMs, error)) << error;
}

void AudioServer::SwitchFormatOnClose(const std::string& uid, double rate, unsigned channels)
{
    korvalen::audio::ControlClient control;
    std::string error;
    EXPECT_TRUE(control.SwitchFormatOnClose(uid, rate, channels, 0, error)) << error;
}

// Differs from SetFormat by the last argument, true, and by a late notice fixed at 0 ms.
void AudioServer::SetFormatStoppingProcedures(const std::string& uid, double rate, unsigned channels)
{
    korvalen::audio::ControlClient control;
    std::string error;
    EXPECT_TRUE(control.SetFormat(uid, rate, channels, 0, error, true)) << error;
}

void AudioServer::RefuseStart(const std::string& uid, double seconds)
{
    korvalen::audio::ControlClient control;
    std::string error;
    EXPECT_TRUE(control.RefuseStart(uid, seconds, error)) << error;
}

// Waits out the downtime plus 50 ms before polling, so with downMs 200 the first question is asked
// after 250 ms. Asking sooner could take an answer from the old server for the new one. The poll
// accepts any state and does not look at driverLoaded.
void AudioServer::Restart(unsigned downMs)
{
    {
        korvalen::audio::ControlClient control;
        std::string error;
        EXPECT_TRUE(control.Restart(downMs, error)) << error;
    }
    // The old server may still answer for a moment before it goes down.
    std::this_thread::sleep_for(std::chrono::milliseconds(downMs) + 50ms);
    const bool up = Eventually(
        [] {
            korvalen::audio::ControlClient control;
            return control.Connected() && control.State().has_value();
        },
        30s);
    EXPECT_TRUE(up) << "the audio server did not come back:\n" << Log();
}

void AudioServer::Sleep(double seconds)
{
    korvalen::audio::ControlClient control;
    std::string error;
    EXPECT_TRUE(control.Sleep(seconds, error)) << error;
}

void AudioServer::Stall(const std::string& uid, unsigned periods)
{
    korvalen::audio::ControlClient control;
    std::string error;
    EXPECT_TRUE(control.Stall(uid, periods, error)) << error;
}

std::string AudioServer::DefaultInputUID()
{
    const auto state = State();
    // value() returns a temporary, which the const reference keeps alive to the end of the
    // function. A missing key gives null and so an empty string.
    const auto& uid = state.value("defaultInput", nlohmann::json());
    return uid.is_string() ? uid.get<std::string>() : std::string();
}

namespace {

// Looks the device up by UID, then makes it the default input. The UID goes in as the qualifier,
// whose size is that of the CFStringRef itself, not of the text. An unknown UID can come back as
// success with kAudioObjectUnknown, so that case is turned into an error before anything is
// written.
OSStatus WriteDefaultInput(const std::string& uid)
{
    CFStringRef qualifier = CFStringCreateWithCString(kCFAllocatorDefault, uid.c_str(), kCFStringEncodingUTF8);
    const AudioObjectPropertyAddress translate = {kAudioHardwarePropertyTranslateUIDToDevice,
                                                  kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof(device);
    OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof(qualifier), &qualifier,
                                                 &size, &device);
    CFRelease(qualifier);
    if (status != kAudioHardwareNoError) {
        return status;
    }
    if (device == kAudioObjectUnknown) {
        return kAudioHardwareBadDeviceError;
    }
    const AudioObjectPropertyAddress defaultInput = {kAudioHardwarePropertyDefaultInputDevice,
                                                     kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultInput, 0, nullptr, sizeof(device), &device);
}

}  // namespace

// Retries once, and just for the not-running status; other errors, such as an unknown UID, are
// final and give false.
bool AudioServer::SetDefaultInput(const std::string& uid)
{
    OSStatus status = WriteDefaultInput(uid);
    if (status == kAudioHardwareNotRunningError) {
        // The connection of this process may still point at an earlier test's server.
        status = WriteDefaultInput(uid);
    }
    return status == kAudioHardwareNoError;
}

namespace {
// The status is not looked at: the result starts as kAudioObjectUnknown, and callers test for that
// value.
AudioObjectID DriverPlugIn()
{
    CFStringRef bundle = CFStringCreateWithCString(kCFAllocatorDefault, "com.korvalen.audio.KorvalenMic",
                                                   kCFStringEncodingUTF8);
    const AudioObjectPropertyAddress translate = {kAudioHardwarePropertyTranslateBundleIDToPlugIn,
                                                  kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    AudioObjectID plugIn = kAudioObjectUnknown;
    UInt32 size = sizeof(plugIn);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof(bundle), &bundle, &size, &plugIn);
    CFRelease(bundle);
    return plugIn;
}
}  // namespace

std::optional<std::string> AudioServer::Readers()
{
    const AudioObjectID plugIn = DriverPlugIn();
    const AudioObjectPropertyAddress readers = {0x6B777264 /* 'kwrd' */, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    CFStringRef text = nullptr;
    UInt32 size = sizeof(text);
    // The order matters: the property is read only from a plug-in that was found, and text is
    // examined only after a successful read. The string then belongs to this function, hence the
    // CFRelease below.
    if (plugIn == kAudioObjectUnknown ||
        AudioObjectGetPropertyData(plugIn, &readers, 0, nullptr, &size, &text) != kAudioHardwareNoError ||
        text == nullptr) {
        return std::nullopt;
    }
    char buffer[256] = {};
    CFStringGetCString(text, buffer, sizeof(buffer), kCFStringEncodingUTF8);
    CFRelease(text);
    return std::string(buffer);
}

bool AudioServer::Heartbeat(const char* value)
{
    const AudioObjectID plugIn = DriverPlugIn();
    if (plugIn == kAudioObjectUnknown) {
        return false;
    }
    const AudioObjectPropertyAddress heartbeat = {0x6B776862 /* 'kwhb' */, kAudioObjectPropertyScopeGlobal,
                                                  kAudioObjectPropertyElementMain};
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingUTF8);
    const OSStatus status = AudioObjectSetPropertyData(plugIn, &heartbeat, 0, nullptr, sizeof(text), &text);
    CFRelease(text);
    return status == kAudioHardwareNoError;
}

// The driver attaches and detaches its two devices one after the other, so a look in between
// may find one of them; shown means both, hidden means neither.
int AudioServer::DriverDevicesListed()
{
    const auto state = State();
    int listed = 0;
    for (const auto& d : state.value("devices", nlohmann::json::array())) {
        // Adds 1 when the UID is either of the driver's two and 0 otherwise, so both attached
        // gives 2 and one of them gives 1, which is neither shown nor hidden.
        listed += d.value("uid", "") == kMicrophoneUID || d.value("uid", "") == kOutputUID;
    }
    return listed;
}

bool AudioServer::DevicesShown()
{
    return DriverDevicesListed() == 2;
}

bool AudioServer::DevicesHidden()
{
    return DriverDevicesListed() == 0;
}

// An empty list means either that nobody runs IO on the device or that the device is not listed;
// callers who care must check for the device separately.
std::vector<int> AudioServer::Clients(const std::string& uid)
{
    const auto state = State();
    for (const auto& d : state.value("devices", nlohmann::json::array())) {
        if (d.value("uid", "") == uid) {
            return d.value("clients", std::vector<int>());
        }
    }
    return {};
}

double AudioServer::Peak(const std::string& uid)
{
    const auto state = State();
    for (const auto& d : state.value("devices", nlohmann::json::array())) {
        if (d.value("uid", "") == uid) {
            return d.value("peak", 0.0);
        }
    }
    return 0.0;
}

std::unique_ptr<Process> StartAgent(const Env& env, const std::vector<std::string>& args)
{
    Process::Options options;
    options.args = args;
    options.env = env;
    return std::make_unique<Process>(AgentPath(), options);
}

// extraEnv is applied after env and wins where both name a variable. The duration is passed with
// six decimals, 2.5 as "2.500000". The result is the running child, with its standard output not
// piped.
std::unique_ptr<Process> StartRecorder(const Env& env, const std::string& device, double seconds,
                                       const std::string& wavPath, bool gated,
                                       const std::map<std::string, std::string>& extraEnv)
{
    Process::Options options;
    options.env = env;
    for (const auto& [k, v] : extraEnv) {
        options.env[k] = v;
    }
    options.pipeStdout = false;
    options.pipeStdin = gated;
    const std::vector<std::string> args = {"--device", device, "--seconds", std::to_string(seconds), "--out", wavPath};
    if (!gated) {
        options.args = args;
        return std::make_unique<Process>(RecorderPath(), options);
    }
    // The shell becomes the recorder (same pid) once it has read its go line.
    options.args = {"-c", "read go && exec \"$0\" \"$@\"", RecorderPath()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return std::make_unique<Process>("/bin/sh", options);
}

// A file that cannot be opened fails the test and yields no samples and a rate of 0.
Recording ReadWav(const std::string& path)
{
    Recording r;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return r;
    }
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    r.rate = info.samplerate;
    for (sf_count_t i = 0; i < got; ++i) {
        // Frames are interleaved, so stepping by the channel count picks the first channel:
        // indices 0, 2, 4 for stereo. The loop stops at the frames actually read, which can be
        // fewer than the header announces.
        r.samples.push_back(frames[size_t(i) * size_t(info.channels)]);
    }
    return r;
}

double Onset(const Recording& r, float threshold)
{
    for (size_t i = 0; i < r.samples.size(); ++i) {
        if (std::fabs(r.samples[i]) > threshold) {
            // Sample index over rate: index 24000 at 48000 Hz is 0.5 seconds. An empty recording
            // never gets here, so its zero rate is not divided by.
            return double(i) / r.rate;
        }
    }
    return -1;
}

namespace {

// Turns seconds into sample indices limited to the recording. With 96000 samples at 48000 Hz, -1
// to 5 becomes 0 to 96000. A range that starts past the end comes out empty, and the loops that
// use it do nothing.
std::pair<size_t, size_t> Span(const Recording& r, double from, double to)
{
    const auto clamp = [&](double t) { return std::min(r.samples.size(), size_t(std::max(0.0, t) * r.rate)); };
    return {clamp(from), clamp(to)};
}

}  // namespace

float PeakBetween(const Recording& r, double from, double to)
{
    const auto [a, b] = Span(r, from, to);
    float peak = 0;
    for (size_t i = a; i < b; ++i) {
        peak = std::max(peak, std::fabs(r.samples[i]));
    }
    return peak;
}

// From the median distance between rising zero crossings, so that a dropout (a stretch of
// silence while the machine is loaded) does not bend the estimate.
double FrequencyBetween(const Recording& r, double from, double to)
{
    const auto [a, b] = Span(r, from, to);
    std::vector<size_t> periods;
    size_t last = 0;
    for (size_t i = a + 1; i < b; ++i) {
        if (r.samples[i - 1] < 0 && r.samples[i] >= 0) {
            // Zero stands for no crossing yet. It cannot be mistaken for a real one, because i
            // starts at 1 or later. The first crossing just sets the starting point.
            if (last != 0) {
                periods.push_back(i - last);
            }
            last = i;
        }
    }
    if (periods.empty()) {
        return 0.0;
    }
    // Only the middle element has to be in place, so a full sort is not needed. A 440 Hz tone at
    // 48000 Hz has distances of 109 or 110 samples; a median of 109 gives about 440.4 Hz, so
    // results are as coarse as whole samples. One distance of 5000 from a dropout sorts to the end
    // and leaves the median alone.
    std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
    return r.rate / double(periods[periods.size() / 2]);
}

namespace {

// Runs the agent to its end and checks for exit status 0 and a single line of JSON. Output is
// drained before the wait, since a child blocked on a full pipe would never exit.
nlohmann::json OneShot(const Env& env, const std::vector<std::string>& args)
{
    Process::Options options;
    options.args = args;
    options.env = env;
    Process p(AgentPath(), options);
    const std::string out = p.ReadAll(20s);
    const auto exit = p.Wait(20s);
    EXPECT_TRUE(exit && !exit->signalled && exit->code == 0) << "agent " << args.front() << " did not exit cleanly";
    // The first LF must also be the last character, which rules out empty output, a missing LF and
    // a second line.
    EXPECT_TRUE(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1)
        << "not exactly one line: " << out;
    // With exceptions off, bad JSON yields a discarded value instead of a throw; IsCapturing meets
    // it with its is_array check.
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << out;
    return parsed;
}

}  // namespace

nlohmann::json Probe(const Env& env, const std::vector<std::string>& extraArgs)
{
    std::vector<std::string> args = {"--probe"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return OneShot(env, args);
}

nlohmann::json Calls(const Env& env)
{
    return OneShot(env, {"--calls"});
}

bool IsCapturing(const Env& env, pid_t pid)
{
    const auto calls = Calls(env);
    if (!calls.is_array()) {
        return false;
    }
    for (const auto& entry : calls) {
        // An entry without a pid counts as 0, which matches no real child process.
        if (entry.value("pid", 0) == pid) {
            return true;
        }
    }
    return false;
}

}  // namespace e2e
