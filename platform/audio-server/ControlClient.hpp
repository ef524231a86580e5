// The test controls of the audio server, on its socket beside the CoreAudio calls: what a Mac
// offers through its user interface. Used by the tests and by the audio-server-ctl program.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace korvalen::audio {

class ControlClient {
public:
    // Connects to the server of ServerDirectory(); Connected() tells whether that worked.
    ControlClient();
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool Connected() const { return fd_ >= 0; }

    // What the server sees: devices (with their clients' pids), processes, plug-ins, default
    // input and output (by UID), whether default-input writes are refused.
    std::optional<nlohmann::json> State();
    // Adds a simulated hardware device (same JSON as audio-server --device); its object id, or
    // nullopt with the server's reason in error.
    std::optional<uint32_t> AddDevice(const nlohmann::json& device, std::string& error);
    // Removes a simulated hardware device by UID, as if it were unplugged.
    bool RemoveDevice(const std::string& uid);
    // While on, every write of the default input device fails ('nope').
    bool RefuseDefaultInput(bool refuse);

    // Device events. Each returns false with the server's reason in error (when it gave one).
    // A hardware device's format changes while IO runs, between two cycles; listeners of 'nsrt',
    // of the stream format ('sfmt', 'pft ') and of 'slay' are told. With lateNoticeMs the IO runs
    // the new format at once while what clients read stays the old one for that long.
    // With proceduresStop, the procedures running at the change are no longer called after it (the
    // client has to stop and start them again); those started later are.
    bool SetFormat(const std::string& uid, double rate, uint32_t channels, uint32_t lateNoticeMs,
                   std::string& error, bool proceduresStop = false);
    // The same change, made when IO next starts on the device (a headset opening its microphone).
    bool SwitchFormatOnIOStart(const std::string& uid, double rate, uint32_t channels, uint32_t lateNoticeMs,
                               std::string& error);
    // The same change, made when the last IO on the device stops (a headset going back to its music
    // profile as its microphone closes).
    bool SwitchFormatOnClose(const std::string& uid, double rate, uint32_t channels, uint32_t lateNoticeMs,
                             std::string& error);
    // AudioDeviceStart on the device fails ('!hog') for that long, as while another process holds
    // it for itself; procedures already running go on. 0 ends a refusal early.
    bool RefuseStart(const std::string& uid, double seconds, std::string& error);
    // The server restarts: down for downMs, then the program anew (connections dropped, drivers
    // loaded afresh, hardware under new ids). Returns once the server has taken the request.
    bool Restart(uint32_t downMs, std::string& error);
    // The machine sleeps: no IO on any device for that long; afterwards time stamps have jumped.
    bool Sleep(double seconds, std::string& error);
    // The device's next cycle comes `periods` periods late.
    bool Stall(const std::string& uid, uint32_t periods, std::string& error);
    // A list of {"at_ms": N, "event": NAME, ...} run by the server from now on (README).
    bool RunTimeline(const nlohmann::json& events, std::string& error);

private:
    void Connect();
    bool Event(uint32_t op, const std::vector<uint8_t>& request, std::string& error);
    bool Call(uint32_t op, const std::vector<uint8_t>& request, int32_t& status, std::vector<uint8_t>& reply);
    int fd_ = -1;
};

}  // namespace korvalen::audio
