// What the agent's end-to-end tests run against: the real agent binary, an isolated audio
// server of its own (or none at all), the recorder, and the fixed debug-log paths in /tmp.
#pragma once

#include "Process.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

using Env = std::map<std::string, std::optional<std::string>>;

// A private folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The environment of a machine where no audio server runs: the server folder is empty.
class NoServer {
public:
    Env Environment() const;

private:
    TempDir dir_;
};

// A simulated hardware device as the server's configuration describes it.
struct HardwareDevice {
    std::string uid;
    std::string name;
    bool input = true;
    double rate = 48000.0;
    unsigned channels = 2;
    double ppm = 0.0;        // the true clock's offset from the nominal rate
    double sineHz = 440.0;   // input signal; 0: silence
    double amplitude = 0.25;

    nlohmann::json ToJson() const;
};

struct ServerOptions {
    bool withDriver = true;
    std::vector<HardwareDevice> devices;  // empty: the server's defaults (a microphone and speakers)
};

// One audio server in its own folder; stopped (and waited for) on destruction.
class AudioServer {
public:
    explicit AudioServer(const ServerOptions& options = {});
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    Env Environment() const;
    const std::string& Dir() const { return dir_.Path(); }

    // Test controls: what a Mac offers through its user interface.
    nlohmann::json State();
    void AddDevice(const HardwareDevice& device);
    void RemoveDevice(const std::string& uid);
    void RefuseDefaultInput(bool refuse);
    // What a Mac's audio world does during a recording (the server's README, "Device events").
    void SetFormat(const std::string& uid, double rate, unsigned channels, unsigned lateNoticeMs = 0);
    void SwitchFormatOnIOStart(const std::string& uid, double rate, unsigned channels, unsigned lateNoticeMs = 0);
    // As the last IO on the device stops (a headset going back to music as its microphone closes).
    void SwitchFormatOnClose(const std::string& uid, double rate, unsigned channels);
    // The change now, after which the procedures running on the device are no longer called.
    void SetFormatStoppingProcedures(const std::string& uid, double rate, unsigned channels);
    // AudioDeviceStart on the device fails for that long; 0 ends a refusal early.
    void RefuseStart(const std::string& uid, double seconds);
    void Restart(unsigned downMs);  // returns once the server answers again
    void Sleep(double seconds);     // returns at once; the devices sleep for that long
    void Stall(const std::string& uid, unsigned periods);

    // The system's view, as any other program sees it.
    std::string DefaultInputUID();
    // What a user does by picking an input in the system settings.
    bool SetDefaultInput(const std::string& uid);
    // Writes the driver's heartbeat as a controller does; false when the driver is not there.
    bool Heartbeat(const char* value);
    // The driver's reader list ('kwrd'), as a controller reads it; nullopt when it cannot be read.
    std::optional<std::string> Readers();
    bool DevicesShown();   // both of the driver's devices are attached
    bool DevicesHidden();  // neither is
    // Pids of the processes that run IO on the device.
    std::vector<int> Clients(const std::string& uid);
    double Peak(const std::string& uid);  // of the device's last cycles
    std::string Log() const;              // what the server wrote to its standard error

private:
    int DriverDevicesListed();

    TempDir dir_;
    std::unique_ptr<Process> server_;
};

inline const std::string kMicrophoneUID = "com.korvalen.audio.microphone";
inline const std::string kOutputUID = "com.korvalen.audio.output";
inline const std::string kBuiltInMicUID = "BuiltInMicrophoneDevice";
inline const std::string kBuiltInMicName = "Built-in Microphone";
inline const std::string kBuiltInOutputName = "Built-in Output";

std::string AgentPath();
std::string RecorderPath();

std::unique_ptr<Process> StartAgent(const Env& env, const std::vector<std::string>& args = {});

// korvalen-record on a device for some seconds into a WAV file. A gated recorder waits for a
// line on its standard input before it starts, so that a test knows its pid beforehand.
std::unique_ptr<Process> StartRecorder(const Env& env, const std::string& device, double seconds,
                                       const std::string& wavPath, bool gated = false,
                                       const std::map<std::string, std::string>& extraEnv = {});

// The first channel of a recorded WAV file.
struct Recording {
    std::vector<float> samples;
    double rate = 0;
};
Recording ReadWav(const std::string& path);
// Seconds from the start of the recording to its first sample above the threshold; -1 if none.
double Onset(const Recording& r, float threshold);
// Largest magnitude, and frequency from the rising zero crossings, within [from, to) seconds.
float PeakBetween(const Recording& r, double from, double to);
double FrequencyBetween(const Recording& r, double from, double to);

// "--probe" / "--calls" of the agent, parsed.
nlohmann::json Probe(const Env& env, const std::vector<std::string>& extraArgs = {});
nlohmann::json Calls(const Env& env);
bool IsCapturing(const Env& env, pid_t pid);

}  // namespace e2e
