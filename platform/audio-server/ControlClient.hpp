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

private:
    bool Call(uint32_t op, const std::vector<uint8_t>& request, int32_t& status, std::vector<uint8_t>& reply);
    int fd_ = -1;
};

}  // namespace korvalen::audio
