// korvalen-scenarios: how the agent comes through the changes of a Mac's audio world during a
// recording, measured one event at a time.
//
//   korvalen-scenarios [--only NAME[,NAME...]] [--agent PATH] [--out DIR] [--observe-scale X]
//
// For each scenario: a fresh audio server (the driver and simulated hardware whose microphones
// play steady tones), the agent as the application starts it, and the demo's recorder on
// "Korvalen Microphone". Once the pass-through has learned its fill target the event happens once
// (through the server's test controls); the recording goes on for a few seconds, is stopped, and
// the agent and the server are ended. One line per scenario goes to OUT/report.txt and to
// standard output:
//   scenario=<name> recovery_ms=<n> wrong_rate_ms=<n> underruns=<n> cuts=<n> stuck=<0|1>
// with the reasons and the raw figures on an indented line below it (OUT/details.txt), and each
// scenario's recording, cycle times, agent and server output in OUT/<name>/.
//
// Before the events, the start: a recorder opens the microphone a dozen times from idle, and
//   scenario=first_sound first_sound_ms=<median> first_sound_max_ms=<worst> opens=<n>
// says how soon it heard the hardware microphone (RunFirstSound says how). The same with the
// agent deaf to the news of a reader, left to its once-a-second pass, is the line
// first_sound_by_pass: the baseline, measured in the same run.
//
// Why the figures are honest:
// - The microphones play tones (997 Hz on the device the event is about, 1499 Hz on the
//   other one), and every 10 ms of the recording is judged on its own (analysis/ToneCheck): the
//   expected tone at its pitch within 2 %, with no jump of phase, or silence, or wrong. Audio
//   converted at a stale rate is off in pitch by at least 8 % (24 against 44.1 or 48 kHz: 46 %),
//   cuts and stale stretches are jumps, underruns are silence, so none of them can pass for clean.
// - Times are on one clock: the recorder notes CLOCK_MONOTONIC at every IO cycle, the runner
//   notes it just before it asks the server for the event (so the server's own reaction time
//   counts against the agent, never for it). recovery_ms runs from the event to the start of the
//   first clean stretch that lasts a second (or half a second up to the end of the observation),
//   as the recording app heard it (the pass-through's latency included); a break later on does
//   not move it but is listed, and makes the scenario stuck if it falls in the last 500 ms. Audio
//   already under way when the event came (the first 150 ms) is judged against the tone from
//   before.
// - wrong_rate_ms counts heard but wrong windows after the event (another pitch, garbled),
//   leaving out the single windows at the edges of a silence (an underrun's or a restart's own
//   start and end): silence is counted in the recovery, not as wrong audio, and so is the clean
//   tone of the microphone the pass-through should have left (the right audio of the wrong
//   device).
// - underruns and cuts are the agent's own counts (its debug lines), from the last line before
//   the event to the last line of the scenario.
// - stuck=1 when the recording is not clean over the last 500 ms of the observation, when an IO
//   procedure of the agent sits anywhere but on the input it should use and "Korvalen Output" (or
//   twice on one), when the agent's procedures stay after the recorder has stopped, or when the
//   default input is left on "Korvalen Microphone".
// - The scenario counts only if the pass-through was clean before the event; if not, the details
//   line says so and the scenario is stuck.

#include "analysis/AgentLog.hpp"
#include "analysis/Alignment.hpp"
#include "analysis/RecordingJudge.hpp"
#include "analysis/Timing.hpp"
#include "analysis/ToneCheck.hpp"
#include "analysis/Wav.hpp"

#include "Rig.hpp"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvalen::demo;
using namespace korvalen::rig;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kMicrophoneUID = "com.korvalen.audio.microphone";
const std::string kOutputUID = "com.korvalen.audio.output";
const char* const kMarker = "/tmp/kw-pt-debug";
const char* const kAgentLog = "/tmp/kw-pt.log";
const char* const kMachineLock = "/tmp/kw-agent-e2e.lock";

constexpr double kToneHz = 997;      // the device the event is about (prime against 48000)
constexpr double kOtherToneHz = 1499; // the other microphone
constexpr double kAmplitude = 0.25;

struct Paths {
    std::string bin;     // audio-server, audio-server-ctl, korvalen-demo-capture
    std::string plugins; // the driver bundle's folder
    std::string agent;   // the agent measured
    std::string out;
};

// The agent's IO procedures per device UID, as the server's state shows them.
std::map<std::string, int> ProcsOf(const json& state, pid_t pid)
{
    std::map<std::string, int> procs;
    for (const auto& d : state.value("devices", json::array())) {
        for (const auto& p : d.value("clients", json::array())) {
            if (p.is_number_integer() && p.get<pid_t>() == pid) {
                ++procs[d.value("uid", "?")];
            }
        }
    }
    // Registered but not running, where the server shows those.
    for (const auto& process : state.value("processes", json::array())) {
        if (process.value("pid", 0) != pid) {
            continue;
        }
        for (const auto& p : process.value("ioProcs", json::array())) {
            if (!p.value("running", true)) {
                const auto& device = p.contains("device") ? p["device"] : json();
                ++procs[device.is_string() ? device.get<std::string>() : device.dump()];
            }
        }
    }
    return procs;
}

// ------------------------------------------------------------------------------------------
// The scenarios.

json Input(const std::string& name, const std::string& uid, double rate, int channels, double hz)
{
    return {{"name", name},     {"uid", uid}, {"direction", "input"}, {"rate", rate}, {"channels", channels},
            {"signal", {{"type", "sine"}, {"frequency", hz}, {"amplitude", kAmplitude}}}};
}

const json kSpeakers = {{"name", "Built-in Output"}, {"uid", "BuiltInSpeakerDevice"}, {"direction", "output"},
                        {"rate", 48000},             {"channels", 2}};
// A headset as it plays music: 48 kHz stereo, until its microphone opens.
const json kHeadset = Input("Headset", "kw-scenario-headset", 48000, 2, kToneHz);
const json kUsbMic = Input("USB Microphone", "kw-scenario-usb", 48000, 1, kToneHz);
const json kBuiltInMic = Input("Built-in Microphone", "BuiltInMicrophoneDevice", 44100, 1, kOtherToneHz);
const json kMic = Input("Microphone", "kw-scenario-mic", 44100, 1, kToneHz);

struct Context {
    const Control& control;
    pid_t agent;
};

struct Moments {
    double askedNs = -1;
    double fromNs = -1;
};

struct Scenario {
    std::string name;
    std::vector<json> devices;  // the first input is the default input at the start
    double observeS;            // after the event
    double goalMs;              // recovery wanted within this
    double beforeHz, afterHz;   // the tone heard before and after the event
    std::string inputAfter;     // the device the pass-through should read after the event
    std::function<bool(const Context&)> setup;  // before the recording starts; may be empty
    // Makes the event happen; returns when it was asked for and the moment the recovery is
    // timed from (CLOCK_MONOTONIC ns), or a negative time when the server refused it.
    std::function<Moments(const Context&)> event;
};

std::function<Moments(const Context&)> Ctl(std::vector<std::string> args, double delayS = 0)
{
    return [args, delayS](const Context& c) {
        const double t = MonotonicNs();
        return c.control.Do(args) ? Moments{t, t + delayS * 1e9} : Moments{};
    };
}

// The restart: asked for, then timed from the moment the new server answers (the control's own
// connection drops with the old server, so its answer may be lost: the server's count of
// restarts tells).
Moments Restart(const Context& c)
{
    const auto before = c.control.State();
    const unsigned restarts = before ? before->value("restarts", 0U) : 0U;
    const double asked = MonotonicNs();
    c.control.Do({"restart"});
    double back = -1;
    WaitFor(10, [&] {
        const auto s = c.control.State();
        if (s && s->value("restarts", 0U) > restarts) {
            back = MonotonicNs();
            return true;
        }
        return false;
    });
    return back < 0 ? Moments{} : Moments{asked, back};
}

std::vector<Scenario> Scenarios()
{
    const std::string headset = kHeadset["uid"], usb = kUsbMic["uid"], builtIn = kBuiltInMic["uid"],
                      mic = kMic["uid"];
    std::vector<Scenario> s;
    // A headset's microphone opens: hands-free profile, 24 kHz mono.
    s.push_back({"rate_switch", {kHeadset, kSpeakers}, 4, 300, kToneHz, kToneHz, headset, {},
                 Ctl({"set-format", headset, "24000", "1"})});
    // The same, with the nominal rate still reading 48 kHz for 500 ms after the IO has switched.
    s.push_back({"rate_switch_late_notice", {kHeadset, kSpeakers}, 4, 300, kToneHz, kToneHz, headset, {},
                 Ctl({"set-format", headset, "24000", "1", "--late-notice", "500"})});
    // Stereo to mono at the same rate.
    s.push_back({"channel_switch", {kHeadset, kSpeakers}, 4, 300, kToneHz, kToneHz, headset, {},
                 Ctl({"set-format", headset, "48000", "1"})});
    // The default input is unplugged; the system moves the default to the built-in microphone.
    s.push_back({"device_unplugged", {kUsbMic, kBuiltInMic, kSpeakers}, 5, 1500, kToneHz, kOtherToneHz, builtIn,
                 {}, Ctl({"remove-device", usb})});
    // It comes back (a new object) and the system makes it the default input again.
    s.push_back({"device_returns", {kUsbMic, kBuiltInMic, kSpeakers}, 5, 1500, kOtherToneHz, kToneHz, usb,
                 [usb](const Context& c) { return c.control.Do({"remove-device", usb}); },
                 [usb](const Context& c) {
                     const double t = MonotonicNs();
                     return c.control.Do({"add-device", kUsbMic.dump()}) && SetDefaultInput(usb) ? Moments{t, t}
                                                                                                 : Moments{};
                 }});
    // The audio server restarts; measured from the moment the new server answers again.
    s.push_back({"server_restart", {kMic, kSpeakers}, 5, 1500, kToneHz, kToneHz, mic, {}, Restart});
    // Two seconds asleep; measured from the wake.
    s.push_back({"sleep_wake", {kMic, kSpeakers}, 6, 1500, kToneHz, kToneHz, mic, {}, Ctl({"sleep", "2"}, 2.0)});
    // One cycle of the microphone 20 periods late (about 230 ms).
    s.push_back({"stall", {kMic, kSpeakers}, 4, 1500, kToneHz, kToneHz, mic, {}, Ctl({"stall", mic, "20"})});
    // The headset goes hands-free under the pass-through and back to music (48 kHz stereo) as
    // soon as nobody has its microphone open: when the agent closes it to set up again, the
    // format it has just read is gone.
    s.push_back({"music_profile_on_close", {kHeadset, kSpeakers}, 5, 1500, kToneHz, kToneHz, headset, {},
                 [headset](const Context& c) {
                     const double t = MonotonicNs();
                     return c.control.Do({"switch-on-close", headset, "48000", "2"}) &&
                                    c.control.Do({"set-format", headset, "24000", "1"})
                                ? Moments{t, t}
                                : Moments{};
                 }});
    // A rate change after which the agent's procedures are no longer called.
    s.push_back({"procs_stop_after_rate_change", {kHeadset, kSpeakers}, 5, 1500, kToneHz, kToneHz, headset, {},
                 Ctl({"set-format", headset, "24000", "1", "--procs-stop"})});
    // The headset's switch to hands-free is armed for its next start when the server restarts:
    // the agent's first start on the new server changes the rate it has just read.
    s.push_back({"armed_over_restart", {kHeadset, kSpeakers}, 5, 1500, kToneHz, kToneHz, headset, {},
                 [headset](const Context& c) {
                     return c.control.Do({"switch-on-io", headset, "24000", "1"}) ? Restart(c) : Moments{};
                 }});
    // The user picks another microphone that another application holds for itself for 2 s:
    // measured from the moment it accepts a start.
    s.push_back({"refuses_start", {kUsbMic, kBuiltInMic, kSpeakers}, 5, 1500, kToneHz, kOtherToneHz, builtIn, {},
                 [builtIn](const Context& c) {
                     const double t = MonotonicNs();
                     return c.control.Do({"refuse-start", builtIn, "2"}) && SetDefaultInput(builtIn)
                                ? Moments{t, t + 2e9}
                                : Moments{};
                 }});
    return s;
}

// ------------------------------------------------------------------------------------------

struct Result {
    std::string line;
    std::string details;
    bool missed = true;  // the goal was not met, or nothing could be measured
};

std::string Fmt(const char* format, double v)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), format, v);
    return buffer;
}

long FileSize(const char* path)
{
    struct stat st{};
    return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// The shared log's bytes [from, to) (to < 0: to its end), appended to a file of ours.
void CopyLog(long from, long to, const std::string& path)
{
    std::ifstream in(kAgentLog, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!in) {
        return;
    }
    in.seekg(0, std::ios::end);
    const long size = static_cast<long>(in.tellg());
    if (from > size) {
        from = 0; // the log was started anew meanwhile
    }
    const long end = to < 0 || to > size ? size : to;
    if (end <= from) {
        return;
    }
    std::string buffer(static_cast<std::size_t>(end - from), '\0');
    in.seekg(from);
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out.write(buffer.data(), in.gcount());
}

// A fresh server with the given hardware (its first input the default input) and the agent as
// the application starts it, its standard input a pipe that stays open, once its heartbeat shows
// the devices. Empty when all is up, else why not (and nothing is left running).
struct World {
    pid_t server = -1;
    pid_t agent = -1;
    int agentIn = -1;
};

std::string StartWorld(const std::string& dir, const std::vector<json>& devices, const Paths& paths,
                       const Control& control, World& world,
                       const std::vector<std::pair<std::string, std::string>>& agentEnv = {})
{
    {
        std::ofstream cfg(dir + "/hardware.json");
        cfg << json{{"devices", devices}}.dump(2) << '\n';
    }
    world.server = Spawn({paths.bin + "/audio-server", "--plugins", paths.plugins, "--config", dir + "/hardware.json"},
                         dir + "/server.out", dir + "/server.log");
    if (!WaitFor(10, [&] {
            const auto s = control.State();
            return s && s->value("driverLoaded", false);
        })) {
        StopAll();
        return "the audio server did not load the driver within 10 s (" + dir + "/server.log)";
    }
    const std::string firstInput = devices.front()["uid"];
    if (const auto s = control.State(); !s || s->value("defaultInput", json()) != firstInput) {
        SetDefaultInput(firstInput);
    }
    for (const auto& [name, value] : agentEnv) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    world.agent = Spawn({paths.agent}, dir + "/agent.out", dir + "/agent.err", &world.agentIn);
    for (const auto& [name, value] : agentEnv) {
        unsetenv(name.c_str());
    }
    if (!WaitFor(5, [&] {
            const auto s = control.State();
            return s && Listed(*s, kMicrophoneUID) && Listed(*s, kOutputUID);
        })) {
        close(world.agentIn);
        StopAll();
        return "the agent's heartbeat did not show the devices within 5 s";
    }
    return {};
}

Result RunScenario(const Scenario& sc, const Paths& paths, double observeScale)
{
    Result result;
    std::vector<std::string> notes; // what made it stuck, and what else is worth knowing
    bool stuck = false;
    auto fail = [&](const std::string& why) {
        result.line = "scenario=" + sc.name + " recovery_ms=-1 wrong_rate_ms=0 underruns=0 cuts=0 stuck=1";
        result.details = "  not measured: " + why;
        return result;
    };

    const std::string dir = paths.out + "/" + sc.name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const Control control{paths.bin + "/audio-server-ctl"};

    World world;
    if (const std::string why = StartWorld(dir, sc.devices, paths, control, world); !why.empty()) {
        return fail(why);
    }
    const pid_t server = world.server;
    const pid_t agent = world.agent;
    const int agentIn = world.agentIn;
    const Context context{control, agent};
    if (sc.setup && !sc.setup(context)) {
        close(agentIn);
        StopAll();
        return fail("the setup was refused by the server");
    }

    // The recording, long enough to outlast the observation whatever the event takes (a sleep,
    // a restart); it is stopped when the observation is over.
    const long logStart = FileSize(kAgentLog);
    const double leadS = 5.0; // the agent notices the reader within a second, then learns for ~3.5 s
    const double observeS = sc.observeS * observeScale;
    const pid_t recorder =
        Spawn({paths.bin + "/korvalen-demo-capture", "--device", kMicrophoneUID, "--reference", "none", "--seconds",
               Fmt("%.1f", leadS + observeS + 20.0), "--out", dir},
              dir + "/capture.out", dir + "/capture.err");
    SleepS(leadS);

    const long logAtEvent = FileSize(kAgentLog);
    const Moments moments = sc.event(context);
    const double eventNs = moments.fromNs;
    if (eventNs < 0) {
        close(agentIn);
        StopAll();
        return fail("the server refused the event (does it offer this control yet?)");
    }
    while (!gInterrupted && MonotonicNs() < eventNs + observeS * 1e9) {
        SleepS(0.05);
    }
    const double endNs = MonotonicNs();

    // What is left behind, while the recording still runs...
    const auto during = control.State();
    if (!during) {
        stuck = true;
        notes.push_back("no server state at the end of the observation");
    } else {
        const auto procs = ProcsOf(*during, agent);
        for (const auto& [uid, n] : procs) {
            const bool expected = uid == sc.inputAfter || uid == kOutputUID;
            if (!expected || n > 1) {
                stuck = true;
                notes.push_back(std::to_string(n) + " IO procedure(s) of the agent on " + uid);
            }
        }
        if (procs.count(sc.inputAfter) == 0 || procs.count(kOutputUID) == 0) {
            notes.push_back("the pass-through does not run on " + sc.inputAfter + " and " + kOutputUID);
        }
        if (during->value("defaultInput", json()) == kMicrophoneUID) {
            stuck = true;
            notes.push_back("the default input is \"Korvalen Microphone\"");
        }
    }
    // ...and once nobody records any more: the reader leaves the driver's list after 1.5 s, the
    // agent's next pass stops the pass-through.
    kill(recorder, SIGTERM); // it writes its files and exits
    if (!WaitExit(recorder, 10)) {
        Stop(recorder);
        notes.push_back("the recorder did not finish within 10 s of SIGTERM");
    }
    const bool stopped = WaitFor(4, [&] {
        const auto s = control.State();
        return s && ProcsOf(*s, agent).empty();
    });
    if (!stopped) {
        stuck = true;
        notes.push_back("the agent's IO procedures stayed 4 s after the recorder stopped");
    }
    if (const auto s = control.State(); s && s->value("defaultInput", json()) == kMicrophoneUID) {
        stuck = true;
        notes.push_back("the default input is left on \"Korvalen Microphone\"");
    }
    close(agentIn); // the application went away: the agent ends
    if (!WaitExit(agent, 5)) {
        Stop(agent);
        notes.push_back("the agent did not exit within 5 s of the end of its input");
    }
    Stop(server);
    CopyLog(logStart, logAtEvent, dir + "/agent-before-event.log");
    CopyLog(logStart, -1, dir + "/agent.log");

    // The recording, judged.
    Signal rec;
    try {
        rec = ReadWavMono(dir + "/recording.wav");
    } catch (const std::exception& e) {
        return fail(std::string("no recording: ") + e.what());
    }
    const auto cycles = ReadCycles(dir + "/recording-cycles.csv");
    const ToneOptions tone = RecordingToneOptions(rec.rate, kAmplitude, {sc.beforeHz, sc.afterHz});
    // The tone expected in each window: the one from before until 150 ms after the event (audio
    // already in the ring and the devices' buffers), the one from after thereafter.
    const double switchNs = eventNs + 150e6;
    const auto windows = CheckRecording(rec.samples, cycles, tone,
                                        [&](double at) { return at < switchNs ? sc.beforeHz : sc.afterHz; });
    // Every window as judged, on the event's clock, for whoever wants to see why.
    {
        std::ofstream times(dir + "/event.txt");
        times << std::fixed << "asked_ns=" << moments.askedNs << "\nfrom_ns=" << eventNs << "\nend_ns=" << endNs << '\n';
        std::ofstream csv(dir + "/windows.csv");
        csv << "ms_from_event,kind,frequency_hz,residual_db,rms\n";
        std::size_t k = 0;
        double before = 0;
        for (const auto& w : windows) {
            while (k < cycles.size() && static_cast<double>(w.start) >= before + cycles[k].frames) {
                before += cycles[k++].frames;
            }
            if (k == cycles.size()) {
                break;
            }
            static const char* const kKinds[] = {"clean", "silent", "wrong", "elsewhere"};
            csv << Fmt("%.1f", (cycles[k].arrivalNs - eventNs) / 1e6) << ',' << kKinds[static_cast<int>(w.kind)] << ','
                << Fmt("%.1f", w.frequency) << ',' << Fmt("%.1f", w.residualDb) << ',' << Fmt("%.4f", w.rms) << '\n';
        }
    }
    RecoveryOptions ro;
    ro.eventNs = eventNs;
    ro.endNs = endNs;
    const auto r = JudgeRecovery(windows, cycles, tone, ro);

    // Was the pass-through clean over the second before the event?
    if (const auto before = CleanInSecondBefore(windows, cycles, moments.askedNs); !before.Enough()) {
        stuck = true;
        notes.push_back("NOT CLEAN BEFORE THE EVENT (" + std::to_string(before.clean) + " of " +
                        std::to_string(before.windows) + " windows in the last second): this scenario measures nothing");
    }
    if (!r.cleanAtEnd) {
        stuck = true;
        notes.push_back("the recording was not clean over the last 500 ms of the observation");
    }
    if (r.badAfterMs > 0) {
        notes.push_back(Fmt("%.0f", r.badAfterMs) + " ms not clean after the recovery");
    }

    // The agent's counts between the event and the end.
    auto lastLine = [](const std::string& path) -> std::optional<AgentLogLine> {
        auto lines = ReadAgentLog(path);
        if (lines.empty()) {
            return std::nullopt;
        }
        return lines.back();
    };
    const auto atEvent = lastLine(dir + "/agent-before-event.log");
    const auto atEnd = lastLine(dir + "/agent.log");
    unsigned underruns = 0, cuts = 0;
    if (atEnd) {
        underruns = atEnd->dry - (atEvent ? atEvent->dry : 0);
        cuts = atEnd->cut - (atEvent ? atEvent->cut : 0);
    } else {
        notes.push_back("no debug line of the agent");
    }

    result.line = "scenario=" + sc.name + " recovery_ms=" + (r.recovered ? Fmt("%.0f", r.recoveryMs) : "-1") +
                  " wrong_rate_ms=" + Fmt("%.0f", r.wrongMs) + " underruns=" + std::to_string(underruns) +
                  " cuts=" + std::to_string(cuts) + " stuck=" + (stuck ? "1" : "0");
    result.missed = !(r.recovered && r.recoveryMs <= sc.goalMs && !stuck);
    std::ostringstream d;
    d << "  goal " << sc.goalMs << " ms" << (result.missed ? " MISSED" : " met")
      << "; silent " << Fmt("%.0f", r.silentMs) << " ms, the other microphone's tone " << Fmt("%.0f", r.elsewhereMs)
      << " ms, longest pause in delivery " << Fmt("%.0f", r.gapMs) << " ms";
    if (std::ifstream reopens(dir + "/recording-reopens.csv"); reopens) {
        std::string line;
        int n = -1;
        while (std::getline(reopens, line)) {
            ++n;
        }
        if (n > 0) {
            d << "; the recorder opened its device again " << n << " time(s)";
        }
    }
    for (const auto& n : notes) {
        d << "; " << n;
    }
    result.details = d.str();
    return result;
}

// ------------------------------------------------------------------------------------------
// The first sound: a recorder opens "Korvalen Microphone" again and again, at random moments
// against the agent's once-a-second pass, while the hardware microphone plays a steady tone.
// Each open is timed from the moment the recorder starts its device (just before its
// AudioDeviceStart, as the demo times it) to the arrival of the IO cycle that holds the first
// sample above -50 dBFS: what the recording app hears of the start. Between two opens the agent
// must have stopped its pass-through, so every open starts from idle.

struct FirstSoundOptions {
    std::string name = "first_sound";
    int opens = 12;
    double goalMedianMs = 150;
    double goalWorstMs = 250;
    std::vector<std::pair<std::string, std::string>> agentEnv;  // a baseline runs the agent otherwise
    bool baseline = false;  // measured for comparison; no goal
};

// The agent's line on standard error (with the debug marker) that says where a run's start went: CLOCK_MONOTONIC ns of the news of
// the reader (0: none), the setup, the devices started, the first input and output cycles and
// the first output played from the ring.
struct StartLine {
    double news = 0, setup = 0, started = 0, firstIn = 0, firstOut = 0, primed = 0;
};

std::optional<StartLine> LastStartLine(const std::string& text)
{
    std::optional<StartLine> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        StartLine l;
        long long news = 0, setup = 0, started = 0;
        if (std::sscanf(line.c_str(),
                        "start news_ns=%lld setup_ns=%lld started_ns=%lld first_in_ns=%lf first_out_ns=%lf primed_ns=%lf",
                        &news, &setup, &started, &l.firstIn, &l.firstOut, &l.primed) == 6) {
            l.news = static_cast<double>(news);
            l.setup = static_cast<double>(setup);
            l.started = static_cast<double>(started);
            found = l;
        }
    }
    return found;
}

double Median(std::vector<double> values)
{
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Result RunFirstSound(const FirstSoundOptions& o, const Paths& paths)
{
    Result result;
    auto fail = [&](const std::string& why) {
        result.line = "scenario=" + o.name + " first_sound_ms=-1 first_sound_max_ms=-1 opens=0";
        result.details = "  not measured: " + why;
        result.missed = !o.baseline;
        return result;
    };
    const std::string dir = paths.out + "/" + o.name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const Control control{paths.bin + "/audio-server-ctl"};
    World world;
    if (const std::string why = StartWorld(dir, {kMic, kSpeakers}, paths, control, world, o.agentEnv); !why.empty()) {
        return fail(why);
    }
    const long logStart = FileSize(kAgentLog);
    std::random_device seedSource;
    const unsigned seed = seedSource();
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> phase(0.0, 1.0);  // one pass period

    std::vector<double> firsts;
    std::vector<std::string> notes;
    // Where the time went, per open, in ms from the recorder's start.
    std::map<std::string, std::vector<double>> phases;
    const char* const kPhases[] = {"news", "setup", "started", "first_in", "first_out", "primed", "heard"};
    for (int k = 0; k < o.opens && !gInterrupted; ++k) {
        // From idle: no procedure of the agent left, then a random part of a pass period.
        if (!WaitFor(6, [&] {
                const auto st = control.State();
                return st && ProcsOf(*st, world.agent).empty();
            })) {
            notes.push_back("open " + std::to_string(k + 1) + ": the pass-through still ran 6 s after the last open");
        }
        SleepS(phase(random));
        const long logBefore = FileSize(kAgentLog);
        const std::string take = dir + "/open-" + std::to_string(k + 1);
        fs::create_directories(take);
        const pid_t recorder = Spawn({paths.bin + "/korvalen-demo-capture", "--device", kMicrophoneUID, "--reference",
                                      "none", "--seconds", "2.0", "--out", take},
                                     take + "/capture.out", take + "/capture.err");
        if (!WaitExit(recorder, 15)) {
            Stop(recorder);
            notes.push_back("open " + std::to_string(k + 1) + ": the recorder did not finish");
            continue;
        }
        double startNs = -1;
        {
            std::ifstream out(take + "/capture.out");
            for (std::string line; std::getline(out, line);) {
                if (line.rfind("capture-start-ns=", 0) == 0) {
                    startNs = std::atof(line.c_str() + 17);
                }
            }
        }
        try {
            const Signal rec = ReadWavMono(take + "/recording.wav");
            const auto cycles = ReadCycles(take + "/recording-cycles.csv");
            const long first = FirstSound(rec.samples, static_cast<float>(std::pow(10.0, -50.0 / 20)));
            const auto arrival = first < 0 ? std::nullopt : ArrivalOf(cycles, static_cast<double>(first));
            if (startNs < 0 || !arrival) {
                notes.push_back("open " + std::to_string(k + 1) + ": no sound within 2 s");
                firsts.push_back(2000);  // counted as the whole recording: a silent open is the worst
                continue;
            }
            firsts.push_back((*arrival - startNs) / 1e6);
            CopyLog(logBefore, -1, take + "/agent.log");
            std::ifstream err(dir + "/agent.err");
            std::stringstream text;
            text << err.rdbuf();
            if (const auto l = LastStartLine(text.str()); l && l->setup > startNs) {
                const auto ms = [startNs](double ns) { return (ns - startNs) / 1e6; };
                if (l->news > 0) {
                    phases["news"].push_back(ms(l->news));
                }
                phases["setup"].push_back(ms(l->setup));
                phases["started"].push_back(ms(l->started));
                phases["first_in"].push_back(ms(l->firstIn));
                phases["first_out"].push_back(ms(l->firstOut));
                phases["primed"].push_back(ms(l->primed));
                phases["heard"].push_back(firsts.back());
            }
        } catch (const std::exception& e) {
            notes.push_back("open " + std::to_string(k + 1) + ": " + e.what());
        }
    }
    close(world.agentIn);
    if (!WaitExit(world.agent, 5)) {
        Stop(world.agent);
        notes.push_back("the agent did not exit within 5 s of the end of its input");
    }
    Stop(world.server);
    CopyLog(logStart, -1, dir + "/agent.log");
    if (firsts.empty()) {
        return fail("no open was measured");
    }
    // Underruns while starting: the agent's own count over all the opens.
    unsigned underruns = 0;
    if (const auto lines = ReadAgentLog(dir + "/agent.log"); lines.size() >= 2) {
        underruns = lines.back().dry - lines.front().dry;
    }
    const double median = Median(firsts);
    const double worst = *std::max_element(firsts.begin(), firsts.end());
    result.line = "scenario=" + o.name + " first_sound_ms=" + Fmt("%.0f", median) +
                  " first_sound_max_ms=" + Fmt("%.0f", worst) + " opens=" + std::to_string(firsts.size());
    const bool met = median <= o.goalMedianMs && worst <= o.goalWorstMs && underruns == 0 &&
                     static_cast<int>(firsts.size()) == o.opens;
    result.missed = !o.baseline && !met;
    std::ostringstream d;
    if (o.baseline) {
        d << "  baseline, no goal";
    } else {
        d << "  goal median " << o.goalMedianMs << " ms, worst " << o.goalWorstMs << " ms, 0 underruns"
          << (met ? " met" : " MISSED");
    }
    d << "; underruns " << underruns << "; seed " << seed << "; where the time goes (median ms from the recorder's start,"
      << " of the opens whose start the agent's log shows):";
    for (const char* name : kPhases) {
        if (!phases[name].empty()) {
            d << ' ' << name << ' ' << Fmt("%.1f", Median(phases[name]));
        }
    }
    d << "; each open (ms):";
    for (const double ms : firsts) {
        d << ' ' << Fmt("%.0f", ms);
    }
    for (const auto& n : notes) {
        d << "; " << n;
    }
    result.details = d.str();
    return result;
}

// The debug marker and log are shared by every agent on the machine: the agent tests and the
// demo hold this lock while they use them, and so does the runner, for the whole run.
int TakeMachineLock()
{
    const int fd = open(kMachineLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::printf("waiting (at most 5 min) for another run that uses the agent's debug log (%s)\n", kMachineLock);
        std::fflush(stdout);
        const double until = MonotonicNs() + 300e9;
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (gInterrupted || MonotonicNs() > until) {
                close(fd);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return fd;
}

int Usage()
{
    std::fprintf(stderr, "usage: korvalen-scenarios [--only NAME[,NAME...]] [--agent PATH] [--out DIR] "
                         "[--observe-scale X]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Paths paths;
    const fs::path self = fs::canonical("/proc/self/exe").parent_path();
    paths.bin = self.string();
    paths.plugins = (self.parent_path() / "plugins").string();
    paths.agent = (self / "korvalen-mic-agent").string();
    paths.out = (self.parent_path() / "scenarios").string();
    std::set<std::string> only;
    double observeScale = 1.0;
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc) {
            return Usage();
        }
        const std::string value = argv[i + 1];
        if (key == "--only") {
            std::stringstream list(value);
            for (std::string name; std::getline(list, name, ',');) {
                only.insert(name);
            }
        } else if (key == "--agent") {
            paths.agent = fs::absolute(value).string();
        } else if (key == "--out") {
            paths.out = fs::absolute(value).string();
        } else if (key == "--observe-scale") {
            observeScale = std::atof(value.c_str());
            if (!(observeScale >= 0.5 && observeScale <= 10)) {
                return Usage();
            }
        } else {
            return Usage();
        }
    }
    // The start first, then one line per event.
    std::vector<std::pair<std::string, std::function<Result()>>> jobs;
    const FirstSoundOptions firstSound;
    FirstSoundOptions byPass;
    byPass.name = "first_sound_by_pass";
    byPass.baseline = true;  // the agent hears of readers only on its pass, as it did before it listened
    byPass.agentEnv = {{"KORVALEN_AGENT_IGNORE_READER_NEWS", "1"}};
    for (const FirstSoundOptions& o : {firstSound, byPass}) {
        jobs.emplace_back(o.name, [o, &paths] { return RunFirstSound(o, paths); });
    }
    for (const Scenario& sc : Scenarios()) {
        jobs.emplace_back(sc.name, [sc, &paths, &observeScale] { return RunScenario(sc, paths, observeScale); });
    }
    for (const auto& name : only) {
        if (std::none_of(jobs.begin(), jobs.end(), [&](const auto& job) { return job.first == name; })) {
            std::fprintf(stderr, "korvalen-scenarios: no scenario \"%s\"\n", name.c_str());
            return 2;
        }
    }
    for (const char* program : {"audio-server", "audio-server-ctl", "korvalen-demo-capture"}) {
        if (access((paths.bin + "/" + program).c_str(), X_OK) != 0) {
            std::fprintf(stderr, "korvalen-scenarios: %s/%s is missing (build the target korvalen-scenarios-all)\n",
                         paths.bin.c_str(), program);
            return 1;
        }
    }
    if (access(paths.agent.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "korvalen-scenarios: no agent at %s\n", paths.agent.c_str());
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // A private server folder for the whole run: no scenario meets another server of yours.
    char folder[] = "/tmp/korvalen-scenarios.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("korvalen-scenarios: mkdtemp");
        return 1;
    }
    const std::string serverDir = std::string(folder) + "/audio";
    mkdir(serverDir.c_str(), 0700);
    setenv("KORVALEN_AUDIO_SERVER_DIR", serverDir.c_str(), 1);

    const int lock = TakeMachineLock();
    if (lock < 0) {
        std::fprintf(stderr, "korvalen-scenarios: cannot take %s\n", kMachineLock);
        fs::remove_all(folder);
        return 1;
    }
    struct stat st{};
    if (lstat(kAgentLog, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != getuid())) {
        std::fprintf(stderr, "korvalen-scenarios: %s is not a regular file of yours; remove it\n", kAgentLog);
        fs::remove_all(folder);
        return 1;
    }
    bool madeMarker = false;
    if (access(kMarker, F_OK) != 0) {
        const int fd = open(kMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        madeMarker = fd >= 0;
        if (fd >= 0) {
            close(fd);
        }
    }

    fs::create_directories(paths.out);
    std::ofstream report(paths.out + "/report.txt");
    std::ofstream details(paths.out + "/details.txt");
    std::printf("agent: %s\n", paths.agent.c_str());
    std::fflush(stdout);
    details << "agent: " << paths.agent << '\n';
    int missed = 0;
    for (const auto& [name, run] : jobs) {
        if (gInterrupted) {
            break;
        }
        if (!only.empty() && only.count(name) == 0) {
            continue;
        }
        Result r;
        try {
            r = run();
        } catch (const std::exception& e) {
            StopAll();
            r.line = "scenario=" + name + " not measured";
            r.details = std::string("  not measured: ") + e.what();
        }
        missed += r.missed ? 1 : 0;
        std::printf("%s\n%s\n", r.line.c_str(), r.details.c_str());
        std::fflush(stdout);
        report << r.line << '\n';
        report.flush();
        details << r.line << '\n' << r.details << '\n';
        details.flush();
    }
    StopAll();
    if (madeMarker) {
        unlink(kMarker);
    }
    close(lock);
    fs::remove_all(folder);
    if (gInterrupted) {
        std::fprintf(stderr, "korvalen-scenarios: interrupted\n");
        return 130;
    }
    std::printf("report: %s/report.txt (details: %s/details.txt)\n", paths.out.c_str(), paths.out.c_str());
    return missed == 0 ? 0 : 1;
}
