// korvalen-soak: a day of a Mac in minutes. One audio server and one agent for the whole run; a
// seeded random sequence of recordings starting and stopping (one to three at once, foreign or
// declared the application's own), the agent's commands and every device event the server
// models, with gaps of 0 to 5 s. Every recording is judged as the scenario runner judges one
// (analysis/RecordingJudge), around every event it lived through; the agent's memory, descriptors
// and threads are sampled every 10 s.
//
//   korvalen-soak [--minutes N] [--seed S] [--until STEP] [--agent PATH] [--out DIR]
//
// Writes OUT/report.txt (default build/soak):
//   seed= minutes= events= recordings= violations= rss_growth_kb= fd_growth= thread_growth=
//   event=<name> count= recovery_p50_ms= recovery_p95_ms= recovery_max_ms= judged=
// and OUT/steps.txt (every step as it ran), OUT/events.txt (every event, and on each recording
// that lived through it its recovery or why it was not judged), OUT/violations.txt, and for each
// late recovery OUT/violations/step<N>-recording<R>.csv (its windows as judged). Each violation
// names its seed and step; `--until STEP` runs the same sequence up to that step and stops there.
//
// What is judged, and why it is fair:
// - The microphones play tones of their own (997, 1499 and 1249 Hz), each well below a quarter of the
//   lowest rate drawn (8 kHz): a tone near 2 kHz from an 8 kHz microphone comes out of the agent's
//   conversion with images at 6 kHz less than 20 dB down, which the tone check counts as garbled,
//   though the pitch is right. Each recording's 10 ms windows
//   are judged against the tone of the default input the pass-through should read (as the
//   system's state said after each step), with the 150 ms of audio already under way at a
//   change judged against the tone from before, as in the scenarios.
// - An event is judged on a recording that is foreign (the agent must feed it), lived from a
//   second before the event to the end of its observation, was clean over that second, and whose
//   observation (until the next event, the recording's end or a stretch where the pass-through is
//   meant to be off) is at least the event's budget plus a second, so that a recovery within the
//   budget can be confirmed. Its recovery is JudgeRecovery's, as in the scenarios; an event judged
//   on several recordings counts with the worst. A recovery later than the budget (or none) is a
//   violation. Events that could not be judged are counted (count against judged).
// - Not judged: while "default on" stands (the pass-through is off by design) and 5.5 s after it is
//   withdrawn, and 5.5 s after the first foreign recorder of a quiet spell starts (the agent notices
//   a reader within a second, then learns its fill for about 3.5 s).
// - A quiet step stops every recorder: the agent's IO procedures must be gone within 4 s, and the
//   default input must not be left on "Korvalen Microphone" unless "default on" stands. Both are
//   checked again at the end.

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
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr double kAmplitude = 0.25;
constexpr double kSettleNs = 5.5e9;
// The recorder keeps its whole take in memory: it is told a length it never reaches (40 steps take
// about 150 s), and stopped before that. A recording's life is counted in steps, not seconds, so
// that the same seed makes the same choices again (--until).
constexpr double kRecorderSeconds = 300;
constexpr int kLongestRecordingSteps = 40;

// The agent's IO procedures, started or only registered, as the server's state shows them.
int ProcsOf(const json& state, pid_t pid)
{
    int n = 0;
    for (const auto& process : state.value("processes", json::array())) {
        if (process.value("pid", 0) == pid) {
            n += static_cast<int>(process.value("ioProcs", json::array()).size());
        }
    }
    return n;
}

// ---- The world of the soak ---------------------------------------------------------------------

struct Input {
    std::string name, uid;
    double rate;
    int channels;
    double hz;
    json Json() const
    {
        return {{"name", name},     {"uid", uid}, {"direction", "input"}, {"rate", rate}, {"channels", channels},
                {"signal", {{"type", "sine"}, {"frequency", hz}, {"amplitude", kAmplitude}}}};
    }
};

const std::vector<Input> kInputs = {{"Headset", "kw-soak-headset", 48000, 2, 997},
                                    {"Built-in Microphone", "BuiltInMicrophoneDevice", 44100, 1, 1499},
                                    {"USB Microphone", "kw-soak-usb", 48000, 1, 1249}};
const json kSpeakers = {{"name", "Built-in Output"}, {"uid", "BuiltInSpeakerDevice"}, {"direction", "output"},
                        {"rate", 48000},             {"channels", 2}};
const double kRates[] = {8000, 16000, 24000, 44100, 48000, 96000};
const int kChannels[] = {1, 2, 4};

double ToneOf(const std::string& uid)
{
    for (const auto& i : kInputs) {
        if (i.uid == uid) {
            return i.hz;
        }
    }
    return 0;
}

struct Recording {
    int id = 0;
    int step = 0;
    pid_t pid = -1;
    std::string dir;
    bool own = false;
    double startNs = 0;
    double stopNs = -1;
    int earliestStopStep = 0;
};

struct Event {
    int step = 0;
    std::string kind;
    double askedNs = 0;
    double fromNs = 0;
    double budgetMs = 0;
    double worstMs = -2;  // -2 not judged, -1 not recovered
    std::string detail;
    std::vector<std::string> notes;  // per recording that lived through it: judged, or why not
};

struct Sample {
    double ns;
    long rssKb, fds, threads;
};

std::optional<Sample> SampleOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) {
        return std::nullopt;
    }
    Sample s{MonotonicNs(), -1, 0, -1};
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            s.rssKb = std::atol(line.c_str() + 6);
        } else if (line.rfind("Threads:", 0) == 0) {
            s.threads = std::atol(line.c_str() + 8);
        }
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++s.fds;
    }
    return s;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    const std::size_t k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(k, v.size() - 1)];
}

class Soak {
public:
    Soak(std::string bin, std::string plugins, std::string agentPath, std::string out, uint64_t seed, double minutes,
         int until)
        : bin_(std::move(bin)), plugins_(std::move(plugins)), agentPath_(std::move(agentPath)), out_(std::move(out)),
          seed_(seed), minutes_(minutes), until_(until), random_(seed), control_{bin_ + "/audio-server-ctl"}
    {
    }

    int Run();

private:
    double Uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(random_); }
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    void Log(const std::string& line)
    {
        char at[32];
        std::snprintf(at, sizeof at, "t=%.3f ", (MonotonicNs() - startNs_) / 1e9);
        steps_ << at << line << '\n';
        steps_.flush();
    }
    void Violation(int step, const std::string& what)
    {
        const std::string line = "violation seed=" + std::to_string(seed_) + " step=" + std::to_string(step) + " " + what;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        violations_ << line << '\n';
        violations_.flush();
        ++violationCount_;
    }
    // The default input as the server has it now, and the tone the pass-through should carry from
    // `ns` on (0 while nothing is to be judged).
    void NoteDefault(double ns)
    {
        if (const auto s = control_.State()) {
            const json d = s->value("defaultInput", json());
            defaultInput_ = d.is_string() ? d.get<std::string>() : "";
        }
        tones_.emplace_back(ns, ToneOf(defaultInput_));
    }
    double ToneAt(double ns) const
    {
        double hz = 0;
        for (const auto& [at, tone] : tones_) {
            if (at > ns) {
                break;
            }
            hz = tone;
        }
        return hz;
    }
    void Unjudged(double from, double to) { unjudged_.emplace_back(from, to); }
    bool Overlaps(double from, double to) const
    {
        return std::any_of(unjudged_.begin(), unjudged_.end(),
                           [&](const auto& u) { return u.first < to && u.second > from; });
    }
    int LiveForeign() const
    {
        return static_cast<int>(std::count_if(recordings_.begin(), recordings_.end(),
                                              [](const Recording& r) { return r.stopNs < 0 && !r.own; }));
    }
    std::vector<Recording*> Live()
    {
        std::vector<Recording*> live;
        for (auto& r : recordings_) {
            if (r.stopNs < 0) {
                live.push_back(&r);
            }
        }
        return live;
    }
    void Say(const std::string& line)
    {
        const std::string l = line + "\n";
        [[maybe_unused]] const ssize_t n = write(agentIn_, l.data(), l.size());
    }
    void SendOwn()
    {
        std::string pids;
        for (auto* r : Live()) {
            if (r->own) {
                pids += (pids.empty() ? "" : ",") + std::to_string(r->pid);
            }
        }
        Say("own " + pids);
    }
    std::vector<std::string> PresentInputs()
    {
        std::vector<std::string> present;
        if (const auto s = control_.State()) {
            for (const auto& i : kInputs) {
                if (Listed(*s, i.uid)) {
                    present.push_back(i.uid);
                }
            }
        }
        return present;
    }
    void SampleAgent()
    {
        if (MonotonicNs() < nextSampleNs_) {
            return;
        }
        nextSampleNs_ = MonotonicNs() + 10e9;
        if (auto s = SampleOf(agent_)) {
            samples_.push_back(*s);
        }
    }
    void SleepS(double seconds)
    {
        const double until = MonotonicNs() + seconds * 1e9;
        while (!gInterrupted && MonotonicNs() < until) {
            SampleAgent();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool StartServer();
    bool StartAgent();
    void StartRecording(int step);
    void StopRecording(Recording& r, int step);
    void JudgeRecording(const Recording& r);
    void Quiet(int step, bool end);
    void Step(int step);
    void EventStep(int step, const std::string& kind);
    void Report();

    std::string bin_, plugins_, agentPath_, out_;
    uint64_t seed_;
    double minutes_;
    int until_;
    std::mt19937_64 random_;
    Control control_;
    pid_t server_ = -1, agent_ = -1;
    int agentIn_ = -1;
    std::ofstream steps_, violations_;
    int violationCount_ = 0;
    std::string defaultInput_;
    std::vector<std::pair<double, double>> tones_;
    std::vector<std::pair<double, double>> unjudged_;
    std::vector<Recording> recordings_;
    std::vector<Event> events_;
    std::vector<Sample> samples_;
    double nextSampleNs_ = 0;
    double startNs_ = 0;
    bool wantDefault_ = false;
    std::size_t defaultOnIndex_ = 0;
    std::string unplugged_;  // one of our inputs, out for now
    // Until when the machine sleeps, and until when each input stalls or refuses to start: nothing
    // can be heard from it before, so an event asked meanwhile is timed from then.
    double awakeNs_ = 0;
    std::map<std::string, double> readyNs_;
    int recordingsMade_ = 0;
};

bool Soak::StartServer()
{
    json devices = json::array();
    for (const auto& i : kInputs) {
        devices.push_back(i.Json());
    }
    devices.push_back(kSpeakers);
    {
        std::ofstream cfg(out_ + "/hardware.json");
        cfg << json{{"devices", devices}}.dump(2) << '\n';
    }
    server_ = Spawn({bin_ + "/audio-server", "--plugins", plugins_, "--config", out_ + "/hardware.json"},
                    out_ + "/server.out", out_ + "/server.log");
    return WaitFor(10, [&] {
        const auto s = control_.State();
        return s && s->value("driverLoaded", false);
    });
}

bool Soak::StartAgent()
{
    agent_ = Spawn({agentPath_}, out_ + "/agent.out", out_ + "/agent.err", &agentIn_);
    return WaitFor(5, [&] {
        const auto s = control_.State();
        return s && Listed(*s, kMicrophoneUID) && Listed(*s, kOutputUID);
    });
}

void Soak::StartRecording(int step)
{
    Recording r;
    r.id = ++recordingsMade_;
    r.step = step;
    r.own = Uniform(0, 1) < 0.3;
    r.dir = out_ + "/recordings/" + std::to_string(r.id);
    fs::create_directories(r.dir);
    const bool firstForeign = !r.own && LiveForeign() == 0;
    r.startNs = MonotonicNs();
    r.earliestStopStep = step + 4 + Pick(13);
    r.pid = Spawn({bin_ + "/korvalen-demo-capture", "--device", kMicrophoneUID, "--reference", "none", "--seconds",
                   std::to_string(static_cast<int>(kRecorderSeconds)), "--out", r.dir},
                  r.dir + "/capture.out", r.dir + "/capture.err");
    if (firstForeign) {
        Unjudged(r.startNs, r.startNs + kSettleNs);
    }
    recordings_.push_back(r);
    if (r.own) {
        SendOwn();
    }
    Log("step=" + std::to_string(step) + " start_recording id=" + std::to_string(r.id) + " pid=" +
        std::to_string(r.pid) + (r.own ? " own" : " foreign"));
}

void Soak::StopRecording(Recording& r, int step)
{
    // The observation ends as the recorder is told to stop: it writes its files before it exits.
    r.stopNs = MonotonicNs();
    kill(r.pid, SIGTERM);
    if (!WaitExit(r.pid, 10)) {
        Stop(r.pid);
    }
    Log("step=" + std::to_string(step) + " stop_recording id=" + std::to_string(r.id));
    if (r.own) {
        SendOwn();
    }
    JudgeRecording(r);
}

void Soak::JudgeRecording(const Recording& r)
{
    if (r.own) {
        return;  // nobody feeds it unless a foreign one is heard too: nothing to expect of it alone
    }
    Signal rec;
    try {
        rec = ReadWavMono(r.dir + "/recording.wav");
    } catch (const std::exception& e) {
        Violation(r.step, "recording=" + std::to_string(r.id) + " no recording: " + e.what());
        return;
    }
    const auto cycles = ReadCycles(r.dir + "/recording-cycles.csv");
    std::vector<double> tones;
    for (const auto& i : kInputs) {
        tones.push_back(i.hz);
    }
    const ToneOptions tone = RecordingToneOptions(rec.rate, kAmplitude, tones);
    const auto windows =
        CheckRecording(rec.samples, cycles, tone, [&](double at) { return ToneAt(at - 150e6); });
    for (std::size_t k = 0; k < events_.size(); ++k) {
        Event& e = events_[k];
        double end = r.stopNs;
        if (k + 1 < events_.size()) {
            end = std::min(end, events_[k + 1].askedNs);
        }
        for (const auto& u : unjudged_) {
            if (u.first > e.fromNs) {
                end = std::min(end, u.first);
            }
        }
        if (e.askedNs < r.startNs || e.askedNs > r.stopNs) {
            continue;
        }
        const std::string who = "recording " + std::to_string(r.id) + ": ";
        if (e.askedNs - 1e9 < r.startNs || e.fromNs > r.stopNs) {
            e.notes.push_back(who + "not alive across it");
            continue;
        }
        if ((end - e.fromNs) < (e.budgetMs + 1000) * 1e6) {
            e.notes.push_back(who + "observed " + std::to_string(static_cast<int>((end - e.fromNs) / 1e6)) +
                              " ms only");
            continue;
        }
        if (Overlaps(e.askedNs - 1e9, end) || ToneAt(e.askedNs - 1e9) == 0 || ToneAt(end) == 0) {
            e.notes.push_back(who + "the pass-through was meant to be off or settling");
            continue;
        }
        if (const auto before = CleanInSecondBefore(windows, cycles, e.askedNs); !before.Enough()) {
            // A break before it is the previous event's (or the start's) to answer for.
            e.notes.push_back(who + "not clean before (" + std::to_string(before.clean) + " of " +
                              std::to_string(before.windows) + ")");
            continue;
        }
        RecoveryOptions ro;
        ro.eventNs = e.fromNs;
        ro.endNs = end;
        const auto got = JudgeRecovery(windows, cycles, tone, ro);
        const double ms = got.recovered ? got.recoveryMs : -1;
        e.notes.push_back(who + "recovery_ms=" + std::to_string(static_cast<int>(ms)) +
                          " wrong_ms=" + std::to_string(static_cast<int>(got.wrongMs)));
        if (e.worstMs != -1 && (ms < 0 || ms > e.worstMs)) {
            e.worstMs = ms;  // the worst listener's
        }
        if (ms < 0 || ms > e.budgetMs) {
            char what[256];
            std::snprintf(what, sizeof what,
                          "event=%s recording=%d recovery_ms=%.0f budget_ms=%.0f wrong_ms=%.0f silent_ms=%.0f "
                          "observed_ms=%.0f",
                          e.kind.c_str(), r.id, ms, e.budgetMs, got.wrongMs, got.silentMs, (end - e.fromNs) / 1e6);
            Violation(e.step, what);
            // Every window from a second before the event to the end of its observation, as judged.
            std::ofstream csv(out_ + "/violations/step" + std::to_string(e.step) + "-recording" +
                              std::to_string(r.id) + ".csv");
            csv << "ms_from_event,kind,expected_hz,frequency_hz,residual_db,rms\n";
            static const char* const kKinds[] = {"clean", "silent", "wrong", "elsewhere"};
            const auto at = WindowArrivals(windows, cycles);
            for (std::size_t i = 0; i < windows.size(); ++i) {
                if (at[i] >= e.askedNs - 1e9 && at[i] <= end) {
                    const auto& w = windows[i];
                    char row[160];
                    std::snprintf(row, sizeof row, "%.1f,%s,%.0f,%.1f,%.1f,%.4f\n", (at[i] - e.fromNs) / 1e6,
                                  kKinds[static_cast<int>(w.kind)], ToneAt(at[i] - 150e6), w.frequency, w.residualDb,
                                  w.rms);
                    csv << row;
                }
            }
        }
    }
}

void Soak::Quiet(int step, bool end)
{
    for (auto* r : Live()) {
        StopRecording(*r, step);
    }
    const bool gone = WaitFor(4, [&] {
        const auto s = control_.State();
        return s && ProcsOf(*s, agent_) == 0;
    });
    if (!gone) {
        Violation(step, "stuck: the agent's IO procedures stayed 4 s after every recorder stopped");
    }
    if (const auto s = control_.State(); s && !wantDefault_ && s->value("defaultInput", json()) == kMicrophoneUID) {
        Violation(step, "stuck: the default input is left on \"Korvalen Microphone\"");
    }
    Log("step=" + std::to_string(step) + (end ? " end" : " quiet"));
}

void Soak::EventStep(int step, const std::string& kind)
{
    const std::string input = defaultInput_;
    const bool ours = ToneOf(input) > 0;
    Event e;
    e.step = step;
    e.kind = kind;
    e.budgetMs = 1500;
    e.askedNs = MonotonicNs();
    e.fromNs = e.askedNs;
    std::string detail;
    auto format = [&](bool handsFree) {
        const double rate = handsFree ? (Pick(2) == 0 ? 16000 : 24000) : kRates[Pick(6)];
        const int channels = handsFree ? 1 : kChannels[Pick(3)];
        detail += " rate=" + std::to_string(static_cast<int>(rate)) + " channels=" + std::to_string(channels);
        return std::pair{std::to_string(static_cast<int>(rate)), std::to_string(channels)};
    };
    bool ok = true;
    if (kind == "rate_switch" || kind == "rate_switch_late_notice" || kind == "procs_stop_after_rate_change") {
        if (!ours) {
            return;
        }
        const auto [rate, channels] = format(false);
        std::vector<std::string> args{"set-format", input, rate, channels};
        if (kind == "rate_switch_late_notice") {
            const int late = 100 + Pick(700);
            args.insert(args.end(), {"--late-notice", std::to_string(late)});
            detail += " late_notice_ms=" + std::to_string(late);
        }
        if (kind == "procs_stop_after_rate_change") {
            args.push_back("--procs-stop");
        } else {
            e.budgetMs = 300;
        }
        e.askedNs = e.fromNs = MonotonicNs();
        ok = control_.Do(args);
    } else if (kind == "music_profile_on_close") {
        if (!ours) {
            return;
        }
        const auto [rate, channels] = format(true);
        e.askedNs = e.fromNs = MonotonicNs();
        ok = control_.Do({"switch-on-close", input, "48000", "2"}) && control_.Do({"set-format", input, rate, channels});
    } else if (kind == "device_unplugged") {
        if (!ours || !unplugged_.empty() || PresentInputs().size() < 2) {
            return;
        }
        ok = control_.Do({"remove-device", input});
        unplugged_ = input;
    } else if (kind == "device_returns") {
        if (unplugged_.empty()) {
            return;
        }
        json device;
        for (const auto& i : kInputs) {
            if (i.uid == unplugged_) {
                device = i.Json();
            }
        }
        detail += " uid=" + unplugged_;
        ok = control_.Do({"add-device", device.dump()}) && SetDefaultInput(unplugged_, 5);
        unplugged_.clear();
    } else if (kind == "server_restart" || kind == "armed_over_restart") {
        if (kind == "armed_over_restart") {
            if (!ours) {
                return;
            }
            const auto [rate, channels] = format(true);
            ok = control_.Do({"switch-on-io", input, rate, channels});
        }
        const auto before = control_.State();
        const unsigned restarts = before ? before->value("restarts", 0U) : 0U;
        e.askedNs = MonotonicNs();
        control_.Do({"restart"});
        ok = ok && WaitFor(10, [&] {
                 const auto s = control_.State();
                 return s && s->value("restarts", 0U) > restarts;
             });
        e.fromNs = MonotonicNs();
    } else if (kind == "sleep_wake") {
        const double seconds = Uniform(1, 3);
        detail += " seconds=" + std::to_string(seconds);
        ok = control_.Do({"sleep", std::to_string(seconds)});
        e.fromNs = e.askedNs + seconds * 1e9;
    } else if (kind == "stall") {
        if (!ours) {
            return;
        }
        const int periods = 5 + Pick(26);
        // A period is a buffer at the device's rate now: 20 of them are 213 ms at 48 kHz and 1.3 s at
        // 8 kHz. As a sleep from the wake, a stall is timed from the late cycle's arrival.
        double periodS = 512.0 / 48000;
        if (const auto s = control_.State()) {
            for (const auto& d : s->value("devices", json::array())) {
                if (d.value("uid", "") == input && d.value("ioRate", 0.0) > 0) {
                    periodS = s->value("bufferFrames", 512.0) / d.value("ioRate", 48000.0);
                }
            }
        }
        detail += " periods=" + std::to_string(periods);
        e.askedNs = MonotonicNs();
        ok = control_.Do({"stall", input, std::to_string(periods)});
        e.fromNs = e.askedNs + periods * periodS * 1e9;
    } else if (kind == "refuses_start") {
        std::vector<std::string> others;
        for (const auto& uid : PresentInputs()) {
            if (uid != input) {
                others.push_back(uid);
            }
        }
        if (others.empty()) {
            return;
        }
        const std::string target = others[static_cast<std::size_t>(Pick(static_cast<int>(others.size())))];
        const double seconds = Uniform(1, 3);
        detail += " uid=" + target + " seconds=" + std::to_string(seconds);
        e.askedNs = MonotonicNs();
        ok = control_.Do({"refuse-start", target, std::to_string(seconds)}) && SetDefaultInput(target, 5);
        e.fromNs = e.askedNs + seconds * 1e9;
        readyNs_[target] = e.fromNs;
    }
    if (!ok) {
        Log("step=" + std::to_string(step) + " " + kind + " REFUSED" + detail);
        return;
    }
    if (kind == "sleep_wake") {
        awakeNs_ = e.fromNs;  // the server wakes at the latest sleep's end, even an earlier one
    } else if (kind == "stall") {
        readyNs_[input] = e.fromNs;
    }
    const double readyNs = std::max(awakeNs_, readyNs_[input]);
    if (e.fromNs < readyNs) {
        detail += " timed_from_ms=" + std::to_string(static_cast<int>((readyNs - e.askedNs) / 1e6));
        e.fromNs = readyNs;
    }
    NoteDefault(e.askedNs);
    e.detail = "input=" + input + detail;
    events_.push_back(e);
    Log("step=" + std::to_string(step) + " event=" + kind + " input=" + input + detail);
}

void Soak::Step(int step)
{
    struct Choice {
        std::string kind;
        double weight;
    };
    const auto live = Live();
    for (auto* r : live) {
        if (step - r->step > kLongestRecordingSteps) {
            StopRecording(*r, step);  // before the recorder's own end
            return;
        }
    }
    std::vector<Choice> choices{
        // Mostly someone records: events with nobody to hear them are judged by nothing.
        {"start_recording", live.empty() ? 12.0 : live.size() < 3 ? 2.0 : 0.0},
        {"stop_recording", std::any_of(live.begin(), live.end(), [&](auto* r) { return step >= r->earliestStopStep; })
                               ? 2.0
                               : 0.0},
        {"quiet", 0.2},
        {"default", wantDefault_ ? 2.0 : 0.4},  // the application gives the default back soon
        {"probe", 0.4},
        {"rate_switch", 1},
        {"rate_switch_late_notice", 1},
        {"device_unplugged", 0.7},
        {"device_returns", unplugged_.empty() ? 0.0 : 1.5},
        {"server_restart", 0.5},
        {"sleep_wake", 0.6},
        {"stall", 1},
        {"music_profile_on_close", 1},
        {"procs_stop_after_rate_change", 1},
        {"armed_over_restart", 0.5},
        {"refuses_start", 0.8},
    };
    double total = 0;
    for (const auto& c : choices) {
        total += c.weight;
    }
    double x = Uniform(0, total);
    std::string kind = choices.back().kind;
    for (const auto& c : choices) {
        if (x < c.weight) {
            kind = c.kind;
            break;
        }
        x -= c.weight;
    }
    if (kind == "start_recording") {
        StartRecording(step);
    } else if (kind == "stop_recording") {
        std::vector<Recording*> ready;
        for (auto* r : live) {
            if (step >= r->earliestStopStep) {
                ready.push_back(r);
            }
        }
        StopRecording(*ready[static_cast<std::size_t>(Pick(static_cast<int>(ready.size())))], step);
    } else if (kind == "quiet") {
        Quiet(step, false);
    } else if (kind == "default") {
        const double t = MonotonicNs();
        if (!wantDefault_) {
            Say("default on");
            wantDefault_ = true;
            // Open until the wish is withdrawn: whatever the default input is meanwhile, the
            // pass-through is off.
            defaultOnIndex_ = unjudged_.size();
            Unjudged(t, 1e300);
            Log("step=" + std::to_string(step) + " default on");
        } else {
            Say("default off");
            wantDefault_ = false;
            unjudged_[defaultOnIndex_].second = t + kSettleNs;
            Log("step=" + std::to_string(step) + " default off");
        }
        SleepS(0.3);
        NoteDefault(t);
    } else if (kind == "probe") {
        for (const char* mode : {"--probe", "--calls"}) {
            int rc = 0;
            const std::string text = ::Run({agentPath_, mode}, rc);
            const auto j = json::parse(text, nullptr, false);
            if (rc != 0 || j.is_discarded() || std::count(text.begin(), text.end(), '\n') != 1) {
                Violation(step, std::string("probe ") + mode + " answered \"" + text + "\" (status " +
                                    std::to_string(rc) + ")");
            }
        }
        Log("step=" + std::to_string(step) + " probe");
    } else {
        EventStep(step, kind);
    }
}

void Soak::Report()
{
    long rssGrowth = 0, fdGrowth = 0, threadGrowth = 0;
    if (!samples_.empty()) {
        const Sample* first = &samples_.front();
        for (const auto& s : samples_) {
            if (s.ns >= startNs_ + 60e9) {
                first = &s;
                break;
            }
        }
        const Sample& last = samples_.back();
        rssGrowth = last.rssKb - first->rssKb;
        fdGrowth = last.fds - first->fds;
        threadGrowth = last.threads - first->threads;
    }
    std::ofstream report(out_ + "/report.txt");
    char line[512];
    std::snprintf(line, sizeof line,
                  "seed=%llu minutes=%.1f events=%zu recordings=%d violations=%d rss_growth_kb=%ld fd_growth=%ld "
                  "thread_growth=%ld",
                  static_cast<unsigned long long>(seed_), (MonotonicNs() - startNs_) / 60e9, events_.size(), recordingsMade_,
                  violationCount_, rssGrowth, fdGrowth, threadGrowth);
    report << line << '\n';
    std::printf("%s\n", line);
    std::map<std::string, std::pair<int, std::vector<double>>> kinds;
    for (const auto& e : events_) {
        auto& k = kinds[e.kind];
        ++k.first;
        if (e.worstMs != -2) {
            // A recovery that never came counts as the observation's length would not be honest;
            // it is a violation of its own and shows here as -1 through the maximum.
            k.second.push_back(e.worstMs < 0 ? 1e9 : e.worstMs);
        }
    }
    for (const auto& [name, k] : kinds) {
        const auto& v = k.second;
        auto shown = [](double ms) { return ms >= 1e9 ? -1.0 : ms; };
        std::snprintf(line, sizeof line,
                      "event=%s count=%d recovery_p50_ms=%.0f recovery_p95_ms=%.0f recovery_max_ms=%.0f judged=%zu",
                      name.c_str(), k.first, shown(Percentile(v, 0.5)), shown(Percentile(v, 0.95)),
                      shown(Percentile(v, 1.0)), v.size());
        report << line << '\n';
        std::printf("%s\n", line);
    }
    std::ofstream judged(out_ + "/events.txt");
    for (const auto& e : events_) {
        judged << "step=" << e.step << " event=" << e.kind << ' ' << e.detail << '\n';
        for (const auto& n : e.notes) {
            judged << "  " << n << '\n';
        }
    }
    std::ofstream samples(out_ + "/samples.csv");
    samples << "seconds,rss_kb,fds,threads\n";
    for (const auto& s : samples_) {
        samples << (s.ns - startNs_) / 1e9 << ',' << s.rssKb << ',' << s.fds << ',' << s.threads << '\n';
    }
}

int Soak::Run()
{
    fs::remove_all(out_);
    fs::create_directories(out_ + "/recordings");
    fs::create_directories(out_ + "/violations");
    steps_.open(out_ + "/steps.txt");
    violations_.open(out_ + "/violations.txt");
    if (!StartServer()) {
        std::fprintf(stderr, "korvalen-soak: the audio server did not load the driver within 10 s (%s/server.log)\n",
                     out_.c_str());
        return 1;
    }
    SetDefaultInput(kInputs.front().uid, 5);
    if (!StartAgent()) {
        std::fprintf(stderr, "korvalen-soak: the agent's heartbeat did not show the devices within 5 s\n");
        return 1;
    }
    startNs_ = MonotonicNs();
    NoteDefault(startNs_);
    std::printf("soak: seed=%llu minutes=%.1f%s, out %s\n", static_cast<unsigned long long>(seed_), minutes_,
                until_ > 0 ? (" until step " + std::to_string(until_)).c_str() : "", out_.c_str());
    std::fflush(stdout);
    int step = 0;
    while (!gInterrupted && MonotonicNs() < startNs_ + minutes_ * 60e9 && (until_ <= 0 || step < until_)) {
        ++step;
        Step(step);
        if (gChildren.count(agent_) == 0 || waitpid(agent_, nullptr, WNOHANG) == agent_) {
            gChildren.erase(agent_);
            Violation(step, "the agent died");
            break;
        }
        SleepS(Uniform(0, 5));
    }
    Quiet(step, true);
    if (const auto s = SampleOf(agent_)) {
        samples_.push_back(*s);
    }
    close(agentIn_);
    if (!WaitExit(agent_, 5)) {
        Violation(step, "the agent did not exit within 5 s of the end of its input");
        Stop(agent_);
    }
    Stop(server_);
    Report();
    return violationCount_ == 0 ? 0 : 1;
}

int Usage()
{
    std::fprintf(stderr, "usage: korvalen-soak [--minutes N] [--seed S] [--until STEP] [--agent PATH] [--out DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path self = fs::canonical("/proc/self/exe").parent_path();
    std::string agent = (self / "korvalen-mic-agent").string();
    std::string out = (self.parent_path() / "soak").string();
    double minutes = 20;
    bool minutesGiven = false;
    uint64_t seed = 1;
    int until = 0;
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (i + 1 >= argc) {
            return Usage();
        }
        const std::string value = argv[i + 1];
        if (key == "--minutes") {
            minutes = std::atof(value.c_str());
            minutesGiven = true;
        } else if (key == "--seed") {
            seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "--until") {
            until = std::atoi(value.c_str());
        } else if (key == "--agent") {
            agent = fs::absolute(value).string();
        } else if (key == "--out") {
            out = fs::absolute(value).string();
        } else {
            return Usage();
        }
    }
    if (!(minutes > 0) || (until < 0)) {
        return Usage();
    }
    if (until > 0 && !minutesGiven) {
        minutes = 24 * 60;  // the steps say when it ends
    }
    for (const char* program : {"audio-server", "audio-server-ctl", "korvalen-demo-capture"}) {
        if (access((self / program).c_str(), X_OK) != 0) {
            std::fprintf(stderr, "korvalen-soak: %s/%s is missing (build the target korvalen-soak-all)\n",
                         self.c_str(), program);
            return 1;
        }
    }
    if (access(agent.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "korvalen-soak: no agent at %s\n", agent.c_str());
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // A private server folder: the soak meets no other server of yours.
    char folder[] = "/tmp/korvalen-soak.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("korvalen-soak: mkdtemp");
        return 1;
    }
    const std::string serverDir = std::string(folder) + "/audio";
    mkdir(serverDir.c_str(), 0700);
    setenv("KORVALEN_AUDIO_SERVER_DIR", serverDir.c_str(), 1);

    // The agent writes the shared debug log while the marker exists. Runs that read that log hold
    // this lock alone while they do; soaks do not read it, so they share it with each other, and
    // none of their agents writes into another run's log.
    const int lock = open("/tmp/kw-agent-e2e.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
        std::perror("korvalen-soak: /tmp/kw-agent-e2e.lock");
        return 1;
    }
    if (flock(lock, LOCK_SH | LOCK_NB) != 0) {
        std::printf("waiting (at most 5 min) for a run that uses the agent's debug log (/tmp/kw-agent-e2e.lock)\n");
        std::fflush(stdout);
        const double waitUntil = MonotonicNs() + 300e9;
        while (flock(lock, LOCK_SH | LOCK_NB) != 0) {
            if (gInterrupted || MonotonicNs() > waitUntil) {
                std::fprintf(stderr, "korvalen-soak: cannot take /tmp/kw-agent-e2e.lock\n");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    Soak soak(self.string(), (self.parent_path() / "plugins").string(), agent, out, seed, minutes, until);
    const int rc = soak.Run();
    for (pid_t pid : std::set<pid_t>(gChildren)) {
        Stop(pid);
    }
    fs::remove_all(folder);
    if (gInterrupted) {
        std::fprintf(stderr, "korvalen-soak: interrupted (the report covers what ran)\n");
        return 130;
    }
    std::printf("report: %s/report.txt\n", out.c_str());
    return rc;
}
