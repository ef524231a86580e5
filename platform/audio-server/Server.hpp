// The audio server: hosts the driver plug-ins and the simulated hardware, keeps the system object
// and the process objects, answers the CoreAudio hardware calls and the test controls on its
// socket, and runs IO on the devices that clients start.
//
// Threads: the main thread accepts connections; one thread per connection serves its requests in
// order; one thread re-reads the drivers' device lists when a driver reports a change; each running
// device has its IO thread (DeviceIO). `mutex_` guards every table of the server. It may be held
// while calling into a driver, never the other way round: a driver's change notification only
// takes `changeMutex_`, which is never held across a call.
#pragma once

#include "Device.hpp"
#include "HardwareDevice.hpp"
#include "Notifier.hpp"
#include "PlugIn.hpp"
#include "Protocol.hpp"
#include "Scheduler.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvalen::audio {

struct ServerOptions {
    std::string plugInsDir;
    std::vector<HardwareConfig> hardware;
    uint32_t bufferFrames = 512;
    bool verbose = false;
    // The restart control runs the program anew (with these arguments); a server inside another
    // program refuses it.
    bool restartable = false;
    std::vector<std::string> arguments;
    // A scripted timeline of device events, started with the server.
    nlohmann::json timeline = nlohmann::json::array();
    // Carried over a restart (RestartState in ServerEvents.cpp).
    nlohmann::json resumed;
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the socket and serves until SIGTERM, SIGINT or SIGHUP. Returns the exit status.
    int Run();

    // One device event of a control or a timeline (ServerEvents.cpp).
    struct DeviceEvent;

    // A property value on its way to or from the socket.
    struct Value {
        ValueKind kind = ValueKind::Bytes;
        std::string bytes;  // raw bytes, or the UTF-8 text of a string
    };

private:
    struct IOProc {
        uint32_t id = 0;
        AudioObjectID device = 0;
        bool started = false;
        uint32_t clientID = 0;
        uint32_t inputOn = ~0U;  // 'suse': bit i for stream i of the direction
        uint32_t outputOn = ~0U;
    };
    struct Connection {
        int fd = -1;
        pid_t pid = 0;
        std::string bundleID;
        bool controlOnly = false;
        bool isProcess = false;
        std::shared_ptr<Notifier::Peer> listener;  // asked to listen: the notifier writes to it from then on
        std::map<uint32_t, IOProc> procs;
        bool restartAfterReply = false;  // asked for a restart: it starts once the reply is out
    };
    struct Process {
        AudioObjectID id = 0;
        pid_t pid = 0;
        std::string bundleID;
        int connections = 0;
    };
    // One property call.
    struct Request {
        Connection& connection;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        ValueKind qualifierKind;
        std::string qualifier;
    };
    // A row of a property table: the selector, how its value travels, and its accessors.
    struct Property {
        AudioObjectPropertySelector selector;
        ValueKind kind;
        bool idList;  // an array of object ids, cut to the caller's buffer
        OSStatus (Server::*get)(const Request&, Value&);
        OSStatus (Server::*set)(const Request&, const Value&);
    };
    enum class ObjectKind { None, System, Device, Process, Driver };

    // Setup.
    void LoadPlugIns();
    void AddDefaultDevices();
    void OnDriverChange();
    void RefreshDriverDevices();
    void RefreshDriverDevicesLocked();  // refreshMutex_ held
    void RefresherMain();

    // Connections.
    void Serve(int fd, pid_t pid);
    bool Handle(Connection& c, const MessageHeader& header, const std::vector<uint8_t>& payload,
                int32_t& status, Writer& reply, int& passFd);
    void CloseConnection(Connection& c);
    void EnsureProcess(Connection& c);

    // Property dispatch.
    ObjectKind Classify(AudioObjectID object, const Property** table, size_t* count);
    const Property* Find(AudioObjectID object, AudioObjectPropertySelector selector, ObjectKind& kind);
    OSStatus HasProperty(Request& r, bool& has);
    OSStatus IsSettable(Request& r, bool& settable);
    OSStatus GetSize(Request& r, UInt32& size);
    OSStatus GetData(Request& r, UInt32 capacity, Value& out);
    OSStatus SetData(Request& r, const Value& in);
    OSStatus KindOf(Request& r, ValueKind& kind);

    // Driver objects: forwarded through the driver table with the caller's pid.
    PlugIn* PlugInOf(AudioObjectID object);
    // Whether a driver object belongs to no device that is hidden now (it may be the device).
    bool DriverObjectShownLocked(PlugIn& plugIn, AudioObjectID object);
    bool IsDriverString(PlugIn& p, AudioObjectID local, AudioObjectPropertySelector selector);
    OSStatus ForwardGet(Request& r, PlugIn& p, UInt32 capacity, Value& out);
    OSStatus ForwardSet(Request& r, PlugIn& p, const Value& in);
    OSStatus ForwardSize(Request& r, PlugIn& p, UInt32& size);

    // System object.
    OSStatus GetDevices(const Request&, Value&);
    OSStatus GetDefaultInput(const Request&, Value&);
    OSStatus SetDefaultInput(const Request&, const Value&);
    OSStatus GetDefaultOutput(const Request&, Value&);
    OSStatus SetDefaultOutput(const Request&, const Value&);
    OSStatus GetTranslateUID(const Request&, Value&);
    OSStatus GetTranslateBundleID(const Request&, Value&);
    OSStatus GetPlugInList(const Request&, Value&);
    OSStatus GetBoxList(const Request&, Value&);
    OSStatus GetTranslateUIDToBox(const Request&, Value&);
    OSStatus GetProcessList(const Request&, Value&);
    OSStatus GetTranslatePID(const Request&, Value&);
    OSStatus GetSystemClass(const Request&, Value&);
    // Process objects.
    OSStatus GetProcessPID(const Request&, Value&);
    OSStatus GetProcessBundleID(const Request&, Value&);
    OSStatus GetProcessRunningInput(const Request&, Value&);
    OSStatus GetProcessRunningOutput(const Request&, Value&);
    OSStatus GetProcessRunning(const Request&, Value&);
    OSStatus GetProcessClass(const Request&, Value&);
    // Devices (every property of a hardware device; the host's own ones of a driver device).
    OSStatus GetDeviceName(const Request&, Value&);
    OSStatus GetDeviceUID(const Request&, Value&);
    OSStatus GetDeviceManufacturer(const Request&, Value&);
    OSStatus GetDeviceRate(const Request&, Value&);
    OSStatus SetDeviceRate(const Request&, const Value&);
    OSStatus GetDeviceRates(const Request&, Value&);
    OSStatus GetDeviceCanBeDefault(const Request&, Value&);
    OSStatus GetDeviceTransport(const Request&, Value&);
    OSStatus GetDeviceClass(const Request&, Value&);
    OSStatus GetDeviceAlive(const Request&, Value&);
    OSStatus GetDeviceHidden(const Request&, Value&);
    OSStatus GetDeviceRunning(const Request&, Value&);
    OSStatus GetStreamUsage(const Request&, Value&);
    OSStatus SetStreamUsage(const Request&, const Value&);
    OSStatus GetStreamConfiguration(const Request&, Value&);
    OSStatus GetBufferFrameSize(const Request&, Value&);

    // IO procedures.
    OSStatus CreateIOProc(Connection& c, AudioObjectID device, uint32_t& id);
    OSStatus DestroyIOProc(Connection& c, AudioObjectID device, uint32_t id);
    OSStatus StartIOProc(Connection& c, AudioObjectID device, uint32_t id, IOShape& shape, int& fd);
    OSStatus StopIOProc(Connection& c, AudioObjectID device, uint32_t id);
    void StopProcLocked(Connection& c, IOProc& proc);

    // Devices coming and going.
    std::shared_ptr<Device> DeviceLocked(AudioObjectID id);
    std::shared_ptr<Device> DeviceByUIDLocked(const std::string& uid);
    void RemoveDeviceLocked(AudioObjectID id);
    void FixDefaultsLocked();
    bool ProcessRunsLocked(pid_t pid, bool input, bool output);

    // Controls.
    nlohmann::json StateLocked();
    nlohmann::json IOProcsLocked(pid_t pid);  // the process's registered IO procedures, for the state

    // Notifications to listeners (ServerNotifications.cpp).
    struct Published {
        std::vector<AudioObjectID> devices;  // ascending
        std::vector<AudioObjectID> listed;   // of those, the ones not hidden: 'dev#'
        std::set<AudioObjectID> running;
        AudioObjectID defaultInput = 0;
        AudioObjectID defaultOutput = 0;
        std::map<AudioObjectID, std::pair<Float64, uint32_t>> formats;  // hardware: rate, channels
    };
    void PublishChangesLocked();
    void PublishFormatsLocked(Published& now);  // ServerEvents.cpp
    void PublishDriverChange(PlugIn& plugIn, AudioObjectID local, UInt32 count,
                             const AudioObjectPropertyAddress* addresses);

    // Device events (ServerEvents.cpp): format changes, restart, sleep, stalls, timelines.
    struct ArmedFormat {
        Float64 rate = 0;
        uint32_t channels = 0;
        uint32_t lateNoticeMs = 0;
    };
    // When a format change happens: now (between two cycles), as IO next starts on the device, or
    // as the last IO on it stops (a headset going back to its music profile).
    enum class SwitchWhen { Now, OnIOStart, OnClose };
    OSStatus SwitchFormat(const std::string& uid, Float64 rate, uint32_t channels, uint32_t lateNoticeMs,
                          SwitchWhen when, bool proceduresStop, std::string& error);
    // Called as IO starts on a device where none ran: a format change armed for that moment happens.
    void TakeArmedFormatLocked(Device& device);
    // Called as the last IO on a device stopped: a change armed for its closing happens.
    void TakeCloseFormatLocked(Device& device);
    // Whether AudioDeviceStart on the device is refused now (refuse-start).
    bool RefusesStartLocked(const Device& device);
    OSStatus RefuseStart(const std::string& uid, uint32_t ms, std::string& error);
    // What clients read of a device's format changes now, or after the late notice.
    void PublishFormatLocked(const std::shared_ptr<HardwareDevice>& device, Float64 rate, uint32_t channels,
                             uint32_t lateNoticeMs);
    // Checks the request; the restart starts at once, or (trigger false) with TriggerRestart().
    OSStatus Restart(uint32_t downMs, std::string& error, bool trigger = true);
    void TriggerRestart();
    OSStatus Sleep(uint32_t ms, std::string& error);
    OSStatus Stall(const std::string& uid, uint32_t periods, std::string& error);
    OSStatus RunTimeline(const nlohmann::json& events, std::string& error);
    OSStatus RunEvent(const DeviceEvent& event, std::string& error);
    OSStatus HandleEventControl(Op op, Reader& in, std::string& error);
    OSStatus AddHardwareLocked(const nlohmann::json& description, AudioObjectID& id, std::string& error);
    OSStatus GetDeviceStreamFormat(const Request&, Value&);
    void PrepareEvents();  // before the devices: the instance, numbers carried over a restart
    void StartEvents();    // after them: the defaults carried over, the timeline
    void EventStateLocked(nlohmann::json& state);
    nlohmann::json RestartStateLocked(uint32_t downMs);
    [[noreturn]] void ExecRestart(const nlohmann::json& state, uint32_t downMs);

    ServerOptions options_;
    std::vector<std::unique_ptr<PlugIn>> plugIns_;

    std::mutex mutex_;
    std::map<AudioObjectID, std::shared_ptr<Device>> devices_;  // visible devices
    std::set<AudioObjectID> driverDevicesSeen_;
    std::map<pid_t, Process> processes_;
    std::set<Connection*> connections_;
    AudioObjectID defaultInput_ = 0;
    AudioObjectID defaultOutput_ = 0;
    bool refuseDefaultInput_ = false;
    AudioObjectID nextHardwareID_ = 0x100;
    AudioObjectID nextProcessID_ = 0x10000;
    uint32_t nextProcID_ = 1;
    uint32_t nextClientID_ = 1;
    Published published_;  // what listeners were last told (mutex_)
    Notifier notifier_;

    std::mutex refreshMutex_;  // one refresh of the driver devices at a time
    uint64_t refreshedUpTo_ = 0;  // the last change a finished refresh covers (refreshMutex_)
    std::mutex changeMutex_;
    std::condition_variable changed_;
    bool dirty_ = false;
    uint64_t changes_ = 0;  // drivers' change notifications so far (changeMutex_)
    bool stopping_ = false;

    // Device events (mutex_ unless said otherwise).
    Scheduler scheduler_;
    uint64_t instance_ = 0;  // told to listening clients: a new one says the server restarted
    uint32_t restarts_ = 0;
    uint64_t sleeps_ = 0;
    int restartFd_ = -1;  // eventfd: the main loop leaves to restart
    std::atomic<uint32_t> restartDownMs_{0};
    std::map<AudioObjectID, ArmedFormat> armedFormats_;
    std::map<AudioObjectID, ArmedFormat> closeFormats_;  // armed for the closing of the device's IO
    std::map<std::string, Scheduler::Clock::time_point> refusals_;  // by UID: starts refused until then
    bool closingAll_ = false;  // the server is going away: its IO stopping is no device closing
    std::map<AudioObjectID, uint64_t> formatChanges_;  // per device, so a late notice tells only the latest
    uint64_t nextTimelineEvent_ = 0;
    std::map<uint64_t, std::pair<Scheduler::Clock::time_point, nlohmann::json>> timeline_;  // not run yet
};

}  // namespace korvalen::audio
