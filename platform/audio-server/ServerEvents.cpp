// Device events: what happens to a Mac's audio devices while someone records, made to happen on
// purpose by the test controls and by a scripted timeline. A hardware device changes its format
// while running (at once or telling it late, with its procedures left uncalled, when IO next starts
// on it, or when its last IO stops), the server restarts, the machine sleeps, a device's cycle comes
// late, a device refuses to start for a while. Unplugging and plugging in devices are the
// add/remove controls; a timeline may use them too.
#include "Server.hpp"
#include "ServerValues.hpp"
#include "Transport.hpp"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korvalen::audio {

using namespace values;
using nlohmann::json;

// One flat record for every kind of event. ParseEvent fills it from a timeline entry and
// HandleEventControl from a control request; RunEvent picks the action by name and reads just the
// fields that action needs. The others keep their zero defaults.
struct Server::DeviceEvent {
    std::string name;
    std::string uid;
    Float64 rate = 0;
    uint32_t channels = 0;
    uint32_t lateNoticeMs = 0;
    uint32_t downMs = 0;
    uint32_t sleepMs = 0;
    uint32_t periods = 0;
    uint32_t refuseMs = 0;
    bool on = false;
    bool proceduresStop = false;
    // Kept as JSON: ParseEvent only checks that it can be read as a configuration, and
    // AddHardwareLocked reads it again when the event runs.
    json device;
};

namespace {

constexpr uint32_t kMaxLateNoticeMs = 60 * 1000;
constexpr uint32_t kMaxDownMs = 60 * 1000;
constexpr uint32_t kMaxSleepMs = 3600 * 1000;
constexpr uint32_t kMaxStallPeriods = 10000;
constexpr uint32_t kMaxRefuseMs = 3600 * 1000;
constexpr uint32_t kMaxTimelineMs = 24 * 3600 * 1000;
constexpr size_t kMaxTimelineEvents = 1000;
constexpr const char* kRestartStateName = "restart-state.json";

bool ValidFormat(Float64 rate, uint32_t channels, std::string& error)
{
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(rate >= 1000 && rate <= 768000)) {
        error = "rate must lie between 1000 and 768000 Hz";
    } else if (channels < 1 || channels > HardwareConfig::kMaxChannels) {
        error = "channels must lie between 1 and 32";
    } else {
        return true;
    }
    return false;
}

// Reads a number from 0 to max into out. A missing optional key is a success that leaves out at
// its default; a missing required one fails with a message. T is deduced from both out and max, so
// the two must have the same type.
template <typename T>
bool Number(const json& j, const char* key, T& out, T max, bool required, std::string& error)
{
    if (!j.contains(key)) {
        if (required) {
            error = std::string("needs \"") + key + "\"";
        }
        return !required;
    }
    const json& v = j.at(key);
    // The range is checked as a double before the conversion, so -1 or 5000000000 is refused
    // instead of wrapping in a uint32_t. For an integer target a fraction is cut off: 2.7 becomes
    // 2.
    if (!v.is_number() || !(v.get<double>() >= 0) || v.get<double>() > double(max)) {
        error = std::string("\"") + key + "\" must be a number from 0 to " + std::to_string(max);
        return false;
    }
    out = v.get<T>();
    return true;
}

bool Text(const json& j, const char* key, std::string& out, std::string& error)
{
    if (!j.contains(key) || !j.at(key).is_string() || j.at(key).get<std::string>().empty()) {
        error = std::string("needs \"") + key + "\" (text)";
        return false;
    }
    out = j.at(key).get<std::string>();
    return true;
}

// A timeline's event: {"at_ms": N, "event": NAME, ...arguments}; the names are those of
// audio-server-ctl.
bool ParseEvent(const json& j, Server::DeviceEvent& e, std::string& error)
{
    // Each branch stops at its first bad argument, whose message is left in error. RunTimeline
    // puts the event's index in front of it.
    if (!j.is_object() || !j.contains("event") || !j.at("event").is_string()) {
        error = "an event is an object with \"event\"";
        return false;
    }
    e.name = j.at("event").get<std::string>();
    const json args = j;
    if (e.name == "set-format" || e.name == "switch-on-io" || e.name == "switch-on-close") {
        if (!Text(args, "uid", e.uid, error) || !Number(args, "rate", e.rate, 768000.0, true, error) ||
            !Number(args, "channels", e.channels, HardwareConfig::kMaxChannels, true, error) ||
            !Number(args, "late_notice_ms", e.lateNoticeMs, kMaxLateNoticeMs, false, error)) {
            return false;
        }
        if (args.contains("procs_stop")) {
            if (e.name != "set-format" || !args.at("procs_stop").is_boolean()) {
                error = "\"procs_stop\" (true or false) goes with set-format only";
                return false;
            }
            e.proceduresStop = args.at("procs_stop").get<bool>();
        }
        // Number has let through 0 to the upper limit; the lower bounds (1000 Hz, one channel) are
        // checked here.
        return ValidFormat(e.rate, e.channels, error);
    }
    if (e.name == "refuse-start") {
        double seconds = 0;
        if (!Text(args, "uid", e.uid, error) || !Number(args, "seconds", seconds, kMaxRefuseMs / 1000.0, true, error)) {
            return false;
        }
        // Rounds to the nearest millisecond: 1.2346 s gives 1234.6 + 0.5, cut to 1235. A result of
        // 0 is meaningful, as RefuseStart takes it as the end of a refusal.
        e.refuseMs = uint32_t(seconds * 1000.0 + 0.5);
        return true;
    }
    if (e.name == "remove-device") {
        return Text(args, "uid", e.uid, error);
    }
    if (e.name == "add-device") {
        if (!args.contains("device") || !args.at("device").is_object()) {
            error = "needs \"device\" (a device description)";
            return false;
        }
        e.device = args.at("device");
        // The configuration built here is thrown away; only whether it could be built counts.
        // Whether the UID is already taken is checked when the event runs, because devices may
        // come and go before then.
        return HardwareConfig::FromJson(e.device, error).has_value();
    }
    if (e.name == "restart") {
        return Number(args, "down_ms", e.downMs, kMaxDownMs, false, error);
    }
    if (e.name == "sleep") {
        double seconds = 0;
        if (!Number(args, "seconds", seconds, kMaxSleepMs / 1000.0, true, error)) {
            return false;
        }
        // Rounded like a refusal's length. A value that rounds to 0 parses, and Sleep turns it
        // down when the event runs.
        e.sleepMs = uint32_t(seconds * 1000.0 + 0.5);
        return true;
    }
    if (e.name == "stall") {
        return Text(args, "uid", e.uid, error) && Number(args, "periods", e.periods, kMaxStallPeriods, true, error);
    }
    if (e.name == "refuse-default-input") {
        if (!args.contains("on") || !args.at("on").is_boolean()) {
            error = "needs \"on\" (true or false)";
            return false;
        }
        e.on = args.at("on").get<bool>();
        return true;
    }
    // An unknown name is an error, not something to skip, so a misspelt event makes RunTimeline
    // refuse the whole list.
    error = "no event \"" + e.name + "\"";
    return false;
}

}  // namespace

// ---- Format changes ----------------------------------------------------------------------------

OSStatus Server::SwitchFormat(const std::string& uid, Float64 rate, uint32_t channels, uint32_t lateNoticeMs,
                              SwitchWhen when, bool proceduresStop, std::string& error)
{
    // The limits are checked again although ParseEvent knows them, because a control request
    // arrives here through RunEvent without having been parsed by it.
    if (!ValidFormat(rate, channels, error)) {
        return kAudioHardwareIllegalOperationError;
    }
    if (lateNoticeMs > kMaxLateNoticeMs) {
        error = "a late notice lasts at most 60000 ms";
        return kAudioHardwareIllegalOperationError;
    }
    // Declared outside the locked block: the reference keeps the device alive during the wait
    // below, even if it is unplugged while the mutex is free.
    std::shared_ptr<HardwareDevice> device;
    {
        std::lock_guard lock(mutex_);
        auto found = DeviceByUIDLocked(uid);
        if (!found || !found->IsHardware()) {
            error = "no hardware device with UID " + uid;
            return kAudioHardwareBadDeviceError;
        }
        if (when == SwitchWhen::OnIOStart) {
            // One armed change per device: arming again replaces the earlier one. Nothing is
            // switched or published now; TakeArmedFormatLocked does both later.
            armedFormats_[found->ID()] = ArmedFormat{rate, channels, lateNoticeMs};
            return kAudioHardwareNoError;
        }
        if (when == SwitchWhen::OnClose) {
            closeFormats_[found->ID()] = ArmedFormat{rate, channels, lateNoticeMs};
            return kAudioHardwareNoError;
        }
        // The cast has no check of its own and relies on the IsHardware test above.
        device = std::static_pointer_cast<HardwareDevice>(found);
        // Set before the change is asked for, so that the IO thread takes both at one boundary.
        device->IO().SilenceAtNextChange(proceduresStop && device->IO().Running());
        device->SwitchFormat(rate, channels);
    }
    // The IO thread takes the change between two cycles: within a cycle's time, unless the
    // machine sleeps (then it is told now and runs from the wake).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polled with the mutex released, so that other requests and timeline events go on meanwhile.
    // After 2 s the wait ends even if the change is still pending, and the steps below run in both
    // cases.
    while (device->SwitchPending() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mutex_);
    device->IO().SilenceAtNextChange(false);  // taken with the change, or the IO stopped meanwhile
    device->FinishSwitch();
    // The comparison is by pointer, so both an ID with no device and one held by another object
    // end here, without a notice about a device that is gone.
    if (DeviceLocked(device->ID()) != device) {
        return kAudioHardwareNoError;  // unplugged meanwhile
    }
    PublishFormatLocked(device, rate, channels, lateNoticeMs);
    PublishChangesLocked();
    return kAudioHardwareNoError;
}

// Makes the new format the one clients read, at once or after the notice time. When done at once,
// the caller has to call PublishChangesLocked itself; the delayed task does so on its own.
void Server::PublishFormatLocked(const std::shared_ptr<HardwareDevice>& device, Float64 rate, uint32_t channels,
                                 uint32_t lateNoticeMs)
{
    // Numbers the device's changes so that an older late notice cannot overwrite a newer format.
    // If change 1 has a 5 s notice and change 2 is made at once after 1 s, the first task wakes to
    // find 2 instead of 1 and does nothing.
    const uint64_t change = ++formatChanges_[device->ID()];
    if (lateNoticeMs == 0) {
        device->PublishFormat(rate, channels);
        return;
    }
    // A headset tells late: what clients read stays the old format until then.
    scheduler_.After(std::chrono::milliseconds(lateNoticeMs), [this, device, rate, channels, change] {
        // The task runs after the caller's lock is gone, so it takes the mutex itself. The
        // captured pointer keeps the device alive until then, and the test below drops the notice
        // if the device is no longer in place.
        std::lock_guard lock(mutex_);
        if (formatChanges_[device->ID()] != change || DeviceLocked(device->ID()) != device) {
            return;
        }
        device->PublishFormat(rate, channels);
        PublishChangesLocked();
    });
}

// Applies a change armed for the next IO start, once. It must run with the mutex held and before
// the device's IO runs, since it does not wait for an IO thread to take the change as SwitchFormat
// does.
void Server::TakeArmedFormatLocked(Device& device)
{
    auto it = armedFormats_.find(device.ID());
    if (it == armedFormats_.end() || !device.IsHardware()) {
        return;
    }
    // Copied before the erase, which makes the iterator invalid. Erasing first also means that the
    // next start does not repeat the change.
    const ArmedFormat armed = it->second;
    armedFormats_.erase(it);
    auto hardware = std::static_pointer_cast<HardwareDevice>(DeviceLocked(device.ID()));
    hardware->SwitchFormat(armed.rate, armed.channels);  // no IO runs: at once
    PublishFormatLocked(hardware, armed.rate, armed.channels, armed.lateNoticeMs);
}

// The counterpart for a change armed for the last stop. While the device's IO is still running for
// somebody, or while closingAll_ is set, the entry stays armed and nothing is switched.
void Server::TakeCloseFormatLocked(Device& device)
{
    auto it = closeFormats_.find(device.ID());
    if (it == closeFormats_.end() || !device.IsHardware() || device.IO().Running() || closingAll_) {
        return;
    }
    const ArmedFormat armed = it->second;
    closeFormats_.erase(it);
    auto hardware = std::static_pointer_cast<HardwareDevice>(DeviceLocked(device.ID()));
    hardware->SwitchFormat(armed.rate, armed.channels);  // the IO has just stopped: at once
    PublishFormatLocked(hardware, armed.rate, armed.channels, armed.lateNoticeMs);
}

// ---- Refused starts -----------------------------------------------------------------------------

OSStatus Server::RefuseStart(const std::string& uid, uint32_t ms, std::string& error)
{
    if (ms > kMaxRefuseMs) {
        error = "a refusal lasts an hour at most";
        return kAudioHardwareIllegalOperationError;
    }
    // Refusals apply to driver devices as well as hardware ones, so only the existence of the UID
    // is checked. They are kept by UID because object IDs are new after a restart.
    std::lock_guard lock(mutex_);
    if (!DeviceByUIDLocked(uid)) {
        error = "no device with UID " + uid;
        return kAudioHardwareBadDeviceError;
    }
    if (ms == 0) {
        refusals_.erase(uid);  // the other process lets the device go early
        return kAudioHardwareNoError;
    }
    // The end is stored as a point in time, replacing an earlier refusal even when the new one is
    // shorter. A refusal of 10 s followed at 4 s by one of 2 s ends at 6 s.
    refusals_[uid] = Scheduler::Clock::now() + std::chrono::milliseconds(ms);
    return kAudioHardwareNoError;
}

// Also tidies up: an expired refusal is erased when a start asks about it, as no timer does so.
// The end itself no longer counts as refused.
bool Server::RefusesStartLocked(const Device& device)
{
    auto it = refusals_.find(device.UID());
    if (it == refusals_.end()) {
        return false;
    }
    if (Scheduler::Clock::now() >= it->second) {
        refusals_.erase(it);
        return false;
    }
    return true;
}

// Collects the hardware devices' formats into now and notifies clients of those that differ from
// published_. It leaves published_ as it is, so the caller has to replace it afterwards or the
// same differences are found again.
void Server::PublishFormatsLocked(Published& now)
{
    for (const auto& [id, device] : devices_) {
        if (device->IsHardware()) {
            const auto& config = static_cast<const HardwareDevice&>(*device).Config();
            // Config() holds the format clients have been told, which trails the running one
            // during a late notice. That is why a delayed change is not noticed here before
            // PublishFormat.
            now.formats[id] = {config.rate, config.channels};
        }
    }
    for (const auto& [id, format] : now.formats) {
        const auto before = published_.formats.find(id);
        // A device not published before has no old format to compare with, so it causes no format
        // notices.
        if (before == published_.formats.end() || before->second == format) {
            continue;
        }
        const bool input = static_cast<const HardwareDevice&>(*devices_.at(id)).Config().input;
        const AudioObjectPropertyScope scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
        std::vector<AudioObjectPropertyAddress> changed;
        // From 48000 Hz and 2 channels to 16000 Hz and 1 channel, all four addresses are sent.
        // From 48000 to 44100 with the channels unchanged, the stream configuration is left out
        // and three are sent.
        if (before->second.first != format.first) {
            changed.push_back({kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                               kAudioObjectPropertyElementMain});
        }
        // The stream's format carries the rate too; the configuration only the channels.
        changed.push_back({kAudioStreamPropertyVirtualFormat, scope, kAudioObjectPropertyElementMain});
        changed.push_back({kAudioStreamPropertyPhysicalFormat, scope, kAudioObjectPropertyElementMain});
        if (before->second.second != format.second) {
            changed.push_back({kAudioDevicePropertyStreamConfiguration, scope, kAudioObjectPropertyElementMain});
        }
        notifier_.Publish(id, changed);
    }
}

// Describes the format clients have been told, not the one the IO runs in, so both agree only
// after a late notice is over. The cast is unchecked: this getter may be used for hardware devices
// only.
OSStatus Server::GetDeviceStreamFormat(const Request& r, Value& out)
{
    const auto& config = static_cast<const HardwareDevice&>(*DeviceLocked(r.object)).Config();
    const AudioObjectPropertyScope scope = config.input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    // A hardware device has streams in one direction only. The opposite scope and the global one
    // are answered as if the property did not exist.
    if (r.address.mScope != scope) {
        return kAudioHardwareUnknownPropertyError;
    }
    // What the device's one stream carries, as clients get it: 32-bit float, interleaved.
    AudioStreamBasicDescription format{};
    format.mSampleRate = config.rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    format.mChannelsPerFrame = config.channels;
    format.mBitsPerChannel = 32;
    format.mFramesPerPacket = 1;
    // 4 bytes for each channel's float, so stereo has 8 bytes per frame. A packet of linear PCM is
    // one frame, hence the same number for the packet.
    format.mBytesPerFrame = 4 * config.channels;
    format.mBytesPerPacket = format.mBytesPerFrame;
    out = Scalar(format);
    return kAudioHardwareNoError;
}

// ---- Sleep, stalls ---------------------------------------------------------------------------

OSStatus Server::Sleep(uint32_t ms, std::string& error)
{
    if (ms == 0 || ms > kMaxSleepMs) {
        error = "a sleep lasts from 1 ms to an hour";
        return kAudioHardwareIllegalOperationError;
    }
    uint64_t sleep;
    {
        std::lock_guard lock(mutex_);
        // Each sleep gets its own number, and only the task holding the latest may wake the
        // machine. With 10 s asked at 0 and 20 s asked at 5, the task at 10 finds 2 instead of 1,
        // and the wake comes at 25.
        sleep = ++sleeps_;
    }
    // Sleep is one state for all devices, not a property of a single one.
    DeviceIO::SetAsleep(true);
    scheduler_.After(std::chrono::milliseconds(ms), [this, sleep] {
        std::lock_guard lock(mutex_);
        if (sleeps_ == sleep) {  // a later sleep keeps the machine asleep until its own end
            DeviceIO::SetAsleep(false);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Server::Stall(const std::string& uid, uint32_t periods, std::string& error)
{
    // Zero is refused here too, because ParseEvent lets it through for periods and a control
    // request is not checked before. Unlike a format change, a stall works on driver devices as
    // well.
    if (periods == 0 || periods > kMaxStallPeriods) {
        error = "a stall lasts from 1 to 10000 periods";
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard lock(mutex_);
    auto device = DeviceByUIDLocked(uid);
    if (!device) {
        error = "no device with UID " + uid;
        return kAudioHardwareBadDeviceError;
    }
    device->IO().Stall(periods);
    return kAudioHardwareNoError;
}

// ---- Restart ----------------------------------------------------------------------------------

OSStatus Server::Restart(uint32_t downMs, std::string& error, bool trigger)
{
    // The descriptor is negative when eventfd failed in PrepareEvents, and then there would be
    // nothing to signal the restart with.
    if (!options_.restartable || restartFd_ < 0) {
        error = "this server cannot restart itself";
        return kAudioHardwareIllegalOperationError;
    }
    if (downMs > kMaxDownMs) {
        error = "a restart is down for at most 60000 ms";
        return kAudioHardwareIllegalOperationError;
    }
    // Stored before the signal, so that whoever it wakes finds the new down time. With trigger
    // false only the time is kept, and the caller has to call TriggerRestart afterwards.
    restartDownMs_.store(downMs);
    if (trigger) {
        TriggerRestart();
    }
    return kAudioHardwareNoError;
}

// Only raises the signal; the restart is carried out by whoever waits on the descriptor. Writes
// add up in the eventfd's counter, so several triggers before it is read make one wake-up.
void Server::TriggerRestart()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(restartFd_, &one, sizeof one);
}

// Builds what the next run needs to go on; PrepareEvents and StartEvents read it under the same
// keys, so a key changed here must change there too. Devices are named by UID, because their IDs
// do not survive.
json Server::RestartStateLocked(uint32_t downMs)
{
    // The hardware comes back as it is now (in the format it runs), under new ids; the user's
    // choice of default devices and the timeline's events to come are kept.
    json hardware = json::array();
    for (const auto& [id, device] : devices_) {
        if (device->IsHardware()) {
            const auto& hw = static_cast<const HardwareDevice&>(*device);
            HardwareConfig config = hw.Config();
            // The running format replaces the told one in the copy. A change whose late notice was
            // still to come is thus written as the device's format, and the notice itself is not
            // kept.
            config.rate = hw.RunningRate();
            config.channels = hw.RunningChannels();
            hardware.push_back(config.ToJson());
        }
    }
    // A missing default device becomes null, which StartEvents skips because it accepts text only.
    auto uidOf = [&](AudioObjectID id) -> json {
        auto d = DeviceLocked(id);
        return d ? json(d->UID()) : json(nullptr);
    };
    // What the hardware will do next is the hardware's, not the server's: a change armed for the
    // next start or for the closing, and a refusal to start, are there after the restart too.
    json armed = json::array();
    for (const auto& [when, formats] : {std::pair{"io-start", &armedFormats_}, {"close", &closeFormats_}}) {
        for (const auto& [id, format] : *formats) {
            // A change armed for a device that has since gone has no UID to be saved under and is
            // left out.
            if (auto d = DeviceLocked(id)) {
                armed.push_back({{"uid", d->UID()}, {"on", when}, {"rate", format.rate}, {"channels", format.channels},
                                 {"lateNoticeMs", format.lateNoticeMs}});
            }
        }
    }
    const auto now = Scheduler::Clock::now();
    json refusals = json::array();
    for (const auto& [uid, until] : refusals_) {
        // The time down counts: a refusal of 3 s over a restart of 1 s has 2 s left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() - int64_t(downMs);
        if (left > 0) {
            refusals.push_back({{"uid", uid}, {"ms", left}});
        }
    }
    json timeline = json::array();
    const auto resumes = Scheduler::Clock::now() + std::chrono::milliseconds(downMs);
    for (const auto& [n, entry] : timeline_) {
        // The entry's original JSON is written out, not the parsed event, so that RunTimeline can
        // check and schedule it again as it would a new one.
        json event = entry.second;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(entry.first - resumes).count();
        // Times count from the end of the down time. With 2 s down, an event due in 5 s gets 3000,
        // and one due in 1 s would get -1000 and is raised to 0, so it runs as soon as the
        // timeline is resumed.
        event["at_ms"] = std::max<int64_t>(wait, 0);
        timeline.push_back(event);
    }
    return json{{"hardware", hardware},
                {"nextHardwareID", nextHardwareID_},
                {"nextProcessID", nextProcessID_},
                {"nextProcID", nextProcID_},
                {"nextClientID", nextClientID_},
                {"defaultInput", uidOf(defaultInput_)},
                {"defaultOutput", uidOf(defaultOutput_)},
                {"refuseDefaultInput", refuseDefaultInput_},
                {"restarts", restarts_ + 1},
                {"armed", armed},
                {"refusals", refusals},
                {"timeline", timeline}};
}

// Does not return: either execv replaces the program or the process exits with 1. The state is
// passed in ready-made, so that this function needs no lock while it sleeps.
void Server::ExecRestart(const json& state, uint32_t downMs)
{
    const std::string path = ServerDirectory() + "/" + kRestartStateName;
    const std::string text = state.dump();
    // Truncated so that nothing of an earlier, longer state is left behind the new JSON. The file
    // is for the owner alone, and a symbolic link in its place is not followed. A failure is
    // reported and the restart goes on.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) {
        std::fprintf(stderr, "audio-server: cannot keep the state over the restart (%s)\n", std::strerror(errno));
    }
    if (fd >= 0) {
        close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(downMs));
    // The program anew, as launchd starts the audio server again: everything in memory is gone,
    // the drivers are loaded afresh.
    std::vector<std::string> args;
    for (size_t i = 0; i < options_.arguments.size(); ++i) {
        const std::string& a = options_.arguments[i];
        // Both options are dropped together with their values. The state file already holds the
        // timeline's remaining events, so passing --timeline again would play the list from its
        // beginning; the old --resume gives way to the one added below.
        if ((a == "--resume" || a == "--timeline") && i + 1 < options_.arguments.size()) {
            ++i;
            continue;
        }
        args.push_back(a);
    }
    args.push_back("--resume");
    args.push_back(path);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here to execv. The
    // list ends with the null pointer execv requires.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::fprintf(stderr, "audio-server: restarting\n");
    std::fflush(stderr);
    // Starts the same executable whatever the working directory or the first argument says. The
    // process keeps its ID, and descriptors opened with close-on-exec are closed.
    execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "audio-server: cannot restart: %s\n", std::strerror(errno));
    std::fflush(stderr);
    // Leaves without running destructors or exit handlers.
    _exit(1);
}

// ---- Timeline ---------------------------------------------------------------------------------

OSStatus Server::RunTimeline(const json& events, std::string& error)
{
    // Takes both a bare list and an object with an "events" list. The reference binds to either
    // one without copying it.
    const json& list = events.is_object() && events.contains("events") ? events.at("events") : events;
    if (!list.is_array() || list.size() > kMaxTimelineEvents) {
        error = "a timeline is a list of at most 1000 events";
        return kAudioHardwareIllegalOperationError;
    }
    // Checked whole before anything is scheduled.
    std::vector<std::pair<uint32_t, DeviceEvent>> parsed;
    for (size_t i = 0; i < list.size(); ++i) {
        uint32_t at = 0;
        DeviceEvent event;
        if (!Number(list[i], "at_ms", at, kMaxTimelineMs, true, error) || !ParseEvent(list[i], event, error)) {
            error = "event " + std::to_string(i) + ": " + error;
            return kAudioHardwareIllegalOperationError;
        }
        // Refused while loading, so the timeline does not fail halfway at an event that could not
        // work.
        if (event.name == "restart" && !options_.restartable) {
            error = "event " + std::to_string(i) + ": this server cannot restart itself";
            return kAudioHardwareIllegalOperationError;
        }
        parsed.emplace_back(at, std::move(event));
    }
    // One starting point for the whole list, so the distance between events does not depend on how
    // long scheduling takes.
    const auto start = Scheduler::Clock::now();
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < parsed.size(); ++i) {
        // The number goes on from one timeline to the next, so a second timeline adds its events
        // to those still waiting instead of replacing them.
        const uint64_t id = nextTimelineEvent_++;
        const auto when = start + std::chrono::milliseconds(parsed[i].first);
        // Kept beside the scheduled task so that RestartStateLocked can save what has not run yet.
        timeline_[id] = {when, list[i]};
        scheduler_.At(when, [this, id, event = std::move(parsed[i].second)] {
            {
                std::lock_guard held(mutex_);
                // The entry is the event's permission to run: if it is gone, the task does
                // nothing. It is removed before the event runs, so a restart event is not in the
                // state saved for the next run, which would otherwise restart again and again. The
                // lock ends with this block because RunEvent takes the mutex itself.
                if (timeline_.erase(id) == 0) {
                    return;
                }
            }
            std::string why;
            if (RunEvent(event, why) != kAudioHardwareNoError) {
                std::fprintf(stderr, "audio-server: timeline: %s: %s\n", event.name.c_str(), why.c_str());
            } else if (options_.verbose) {
                std::fprintf(stderr, "audio-server: timeline: %s\n", event.name.c_str());
            }
        });
    }
    return kAudioHardwareNoError;
}

// Needs the mutex held and leaves the notices to the caller, as RunEvent does with
// PublishChangesLocked.
OSStatus Server::AddHardwareLocked(const json& description, AudioObjectID& id, std::string& error)
{
    auto config = HardwareConfig::FromJson(description, error);
    std::unique_ptr<HardwareDevice> device;
    if (config && DeviceByUIDLocked(config->uid)) {
        error = "a device with UID " + config->uid + " exists";
    } else if (config) {
        device = HardwareDevice::Create(nextHardwareID_, options_.bufferFrames, *config, error);
    }
    // All three failures meet here: an unreadable description, a UID already in use and a device
    // that could not be created. Nothing has been changed by then, and the ID is not used up.
    if (!device) {
        return kAudioHardwareIllegalOperationError;
    }
    ++nextHardwareID_;
    id = device->ID();
    devices_[id] = std::move(device);
    FixDefaultsLocked();
    return kAudioHardwareNoError;
}

// The events in the first branches go to methods that take the mutex themselves, so it must not be
// held on entry. A format change made now can keep the caller waiting for up to about 2 s.
OSStatus Server::RunEvent(const DeviceEvent& e, std::string& error)
{
    if (e.name == "set-format" || e.name == "switch-on-io" || e.name == "switch-on-close") {
        const SwitchWhen when = e.name == "switch-on-io"      ? SwitchWhen::OnIOStart
                                : e.name == "switch-on-close" ? SwitchWhen::OnClose
                                                              : SwitchWhen::Now;
        return SwitchFormat(e.uid, e.rate, e.channels, e.lateNoticeMs, when, e.proceduresStop, error);
    }
    if (e.name == "refuse-start") {
        return RefuseStart(e.uid, e.refuseMs, error);
    }
    if (e.name == "restart") {
        return Restart(e.downMs, error);
    }
    if (e.name == "sleep") {
        return Sleep(e.sleepMs, error);
    }
    if (e.name == "stall") {
        return Stall(e.uid, e.periods, error);
    }
    // From here on the events change the server directly, and share one lock and one round of
    // notices at the end.
    std::lock_guard lock(mutex_);
    OSStatus status = kAudioHardwareNoError;
    if (e.name == "remove-device") {
        auto device = DeviceByUIDLocked(e.uid);
        // Only hardware can be unplugged this way; the UID of a driver's device is answered as not
        // found.
        if (!device || !device->IsHardware()) {
            error = "no hardware device with UID " + e.uid;
            return kAudioHardwareBadDeviceError;
        }
        RemoveDeviceLocked(device->ID());
    } else if (e.name == "add-device") {
        AudioObjectID id = 0;
        status = AddHardwareLocked(e.device, id, error);
    } else if (e.name == "refuse-default-input") {
        refuseDefaultInput_ = e.on;
    }
    PublishChangesLocked();
    return status;
}

// Reads the arguments in the order they have in the request, so the order of these reads is part
// of the protocol. Values may be incomplete until in.Ok() is checked below, and nothing is acted
// on before that. Their limits are left to the methods that carry out the event.
OSStatus Server::HandleEventControl(Op op, Reader& in, std::string& error)
{
    DeviceEvent e;
    json timeline;
    switch (op) {
    case Op::ControlSetFormat:
        e.uid = in.Str();
        e.rate = in.F64();
        e.channels = in.U32();
        e.lateNoticeMs = in.U32();
        {
            const uint32_t flags = in.U32();
            // If both bits are set, the IO start wins.
            e.name = (flags & kFormatOnIOStart) != 0 ? "switch-on-io"
                     : (flags & kFormatOnClose) != 0 ? "switch-on-close"
                                                     : "set-format";
            e.proceduresStop = (flags & kFormatProcsStop) != 0;
            if (e.proceduresStop && e.name != "set-format") {
                error = "procedures stop with a change made now only";
                return kAudioHardwareIllegalOperationError;
            }
        }
        break;
    case Op::ControlRefuseStart:
        e.name = "refuse-start";
        e.uid = in.Str();
        e.refuseMs = in.U32();
        break;
    case Op::ControlRestart:
        e.name = "restart";
        e.downMs = in.U32();
        break;
    case Op::ControlSleep:
        e.name = "sleep";
        e.sleepMs = in.U32();
        break;
    case Op::ControlStall:
        e.name = "stall";
        e.uid = in.Str();
        e.periods = in.U32();
        break;
    case Op::ControlTimeline:
        // With exceptions turned off, bad text gives a discarded value, which is reported after
        // the check for a short request.
        timeline = json::parse(in.Str(), nullptr, false);
        break;
    default:
        return kAudioHardwareUnsupportedOperationError;
    }
    if (!in.Ok()) {
        error = "short request";
        return kAudioHardwareBadPropertySizeError;
    }
    if (op == Op::ControlTimeline) {
        if (timeline.is_discarded()) {
            error = "a timeline is JSON";
            return kAudioHardwareIllegalOperationError;
        }
        return RunTimeline(timeline, error);
    }
    if (op == Op::ControlRestart) {
        // The asking connection's reply goes out first (the restart closes every connection).
        return Restart(e.downMs, error, false);
    }
    return RunEvent(e, error);
}

// ---- Start and state ------------------------------------------------------------------------------

void Server::PrepareEvents()
{
    std::random_device random;
    // A new number for each run of the program. The process ID alone would not show a restart,
    // since execv keeps it.
    instance_ = (uint64_t(random()) << 32) ^ random() ^ uint64_t(getpid());
    if (options_.restartable) {
        restartFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    // Without a saved state this is a first start, and the counters keep their initial values.
    const json& r = options_.resumed;
    if (!r.is_object()) {
        return;
    }
    // Numbers go on from where the last run left them, so that no id of before the restart
    // reaches an object of after it.
    std::lock_guard lock(mutex_);
    // Taking the larger of both means a counter cannot go back: if this run begins at 100 and the
    // saved value is 140, the next device gets 140.
    nextHardwareID_ = std::max<AudioObjectID>(nextHardwareID_, r.value("nextHardwareID", 0U));
    nextProcessID_ = std::max<AudioObjectID>(nextProcessID_, r.value("nextProcessID", 0U));
    nextProcID_ = std::max<uint32_t>(nextProcID_, r.value("nextProcID", 0U));
    nextClientID_ = std::max<uint32_t>(nextClientID_, r.value("nextClientID", 0U));
    refuseDefaultInput_ = r.value("refuseDefaultInput", false);
    // Taken as it is, because RestartStateLocked has already counted this restart.
    restarts_ = r.value("restarts", 0U);
}

// Restores what refers to devices and starts the timeline. Devices are looked up by UID, so the
// hardware has to exist already, and PrepareEvents must have set the counters before that.
void Server::StartEvents()
{
    const json& r = options_.resumed;
    if (r.is_object()) {
        std::lock_guard lock(mutex_);
        for (const auto& [key, target] : {std::pair{"defaultInput", &defaultInput_}, {"defaultOutput", &defaultOutput_}}) {
            if (r.contains(key) && r.at(key).is_string()) {
                // If the saved default has not come back, the present choice stays.
                if (auto device = DeviceByUIDLocked(r.at(key).get<std::string>())) {
                    *target = device->ID();
                }
            }
        }
        for (const auto& a : r.value("armed", json::array())) {
            auto device = DeviceByUIDLocked(a.value("uid", ""));
            if (device && device->IsHardware()) {
                // Only "close" is compared; another value, such as "io-start", arms the change for
                // the next IO start.
                auto& formats = a.value("on", "") == "close" ? closeFormats_ : armedFormats_;
                formats[device->ID()] =
                    ArmedFormat{a.value("rate", 0.0), a.value("channels", 0U), a.value("lateNoticeMs", 0U)};
            }
        }
        // The saved milliseconds already have the down time taken off, so they count from now.
        for (const auto& refusal : r.value("refusals", json::array())) {
            refusals_[refusal.value("uid", "")] =
                Scheduler::Clock::now() + std::chrono::milliseconds(refusal.value("ms", int64_t(0)));
        }
        PublishChangesLocked();
    }
    // Events left over from the last run come first, followed by those of the command line. Both
    // count their times from the same start in RunTimeline.
    json timeline = r.is_object() ? r.value("timeline", json::array()) : json::array();
    for (const auto& event : options_.timeline) {
        timeline.push_back(event);
    }
    if (!timeline.empty()) {
        std::string error;
        // Called after the locked block above, because RunTimeline takes the mutex. One bad event
        // refuses the whole list; the server then goes on without it.
        if (RunTimeline(timeline, error) != kAudioHardwareNoError) {
            std::fprintf(stderr, "audio-server: timeline: %s\n", error.c_str());
        }
    }
}

// Adds to a state whose "devices" list the caller has already filled, matching each entry to its
// device by "id". Entries with no such device stay as they are.
void Server::EventStateLocked(json& state)
{
    state["instance"] = instance_;
    state["restarts"] = restarts_;
    state["asleep"] = DeviceIO::Asleep();
    state["timelinePending"] = timeline_.size();
    for (auto& d : state["devices"]) {
        auto device = DeviceLocked(d.value("id", 0U));
        if (!device) {
            continue;
        }
        d["stalls"] = device->IO().Stalls();
        if (device->IsHardware()) {
            const auto& hw = static_cast<const HardwareDevice&>(*device);
            // The format the IO runs in. During a late notice it differs from the one clients have
            // been told.
            d["ioRate"] = hw.RunningRate();
            d["ioChannels"] = hw.RunningChannels();
            if (auto armed = armedFormats_.find(device->ID()); armed != armedFormats_.end()) {
                d["armedFormat"] = {{"rate", armed->second.rate},
                                    {"channels", armed->second.channels},
                                    {"lateNoticeMs", armed->second.lateNoticeMs}};
            }
            if (auto armed = closeFormats_.find(device->ID()); armed != closeFormats_.end()) {
                d["armedOnClose"] = {{"rate", armed->second.rate},
                                     {"channels", armed->second.channels},
                                     {"lateNoticeMs", armed->second.lateNoticeMs}};
            }
        }
        // A refusal that has run out may still be in the map, since RefusesStartLocked erases it
        // only when asked. It is left out here by its remaining time.
        if (auto refusal = refusals_.find(device->UID()); refusal != refusals_.end()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(refusal->second -
                                                                                    Scheduler::Clock::now());
            if (left.count() > 0) {
                d["refusesStartMs"] = left.count();
            }
        }
        d["uncalledClients"] = device->IO().SilencedCount();
    }
}

}  // namespace korvalen::audio
