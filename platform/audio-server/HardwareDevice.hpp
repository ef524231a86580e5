// A simulated hardware device: a microphone or speakers with their own clock. The clock runs at
// the nominal rate shifted by `ppm` parts per million, so that a device may drift against the
// host clock and against other devices, as real converters do. An input device produces a signal
// defined by sample time (silence, a sine, or a WAV file played in a loop), so a reader can tell
// exactly which frames it got.
#pragma once

#include "Device.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace korvalen::audio {

struct HardwareConfig {
    std::string name;
    std::string uid;
    bool input = true;
    Float64 rate = 48000;
    uint32_t channels = 2;
    Float64 ppm = 0;  // true clock = rate * (1 + ppm / 1e6)
    enum class Signal { Silence, Sine, Wav } signal = Signal::Silence;
    Float64 frequency = 440;
    Float32 amplitude = 0.25f;
    std::string wavPath;

    // {"name", "uid", "direction": "input"|"output", "rate", "channels", "ppm",
    //  "signal": "silence" | "sine" | {"type": "sine", "frequency", "amplitude"} |
    //            {"type": "wav", "path"}}
    static std::optional<HardwareConfig> FromJson(const nlohmann::json& j, std::string& error);
    nlohmann::json ToJson() const;

    static HardwareConfig DefaultMicrophone();
    static HardwareConfig DefaultSpeakers();
};

class HardwareDevice final : public Device {
public:
    // Loads the WAV file (if any) here, before any IO: nullptr with a reason when it cannot.
    static std::unique_ptr<HardwareDevice> Create(AudioObjectID id, uint32_t bufferFrames,
                                                  const HardwareConfig& config, std::string& error);

    std::string Name() const override { return config_.name; }
    std::string UID() const override { return config_.uid; }
    Float64 NominalRate() const override { return config_.rate; }
    uint32_t InputChannels() const override { return config_.input ? config_.channels : 0; }
    uint32_t OutputChannels() const override { return config_.input ? 0 : config_.channels; }
    bool IsHardware() const override { return true; }
    bool CanBeDefault(bool input) const override { return input == config_.input; }
    const HardwareConfig& Config() const { return config_; }

    OSStatus StartClient(uint32_t, pid_t, const std::string&) override { return kAudioHardwareNoError; }
    void StopClient(uint32_t, pid_t, const std::string&) override {}

    bool Clock(Float64& zeroSample, UInt64& zeroHost, Float64& ticksPerFrame) KORVALEN_NONBLOCKING override;
    void BeginCycle(const AudioServerPlugInIOCycleInfo& cycle) KORVALEN_NONBLOCKING override;
    void ReadInput(uint32_t clientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                   uint32_t frameCount) KORVALEN_NONBLOCKING override;
    void WriteMix(uint32_t anyClientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                  uint32_t frameCount) KORVALEN_NONBLOCKING override;

private:
    HardwareDevice(AudioObjectID id, uint32_t bufferFrames, HardwareConfig config);

    HardwareConfig config_;
    UInt64 anchorHost_;          // host time of sample time 0
    Float64 ticksPerFrame_;      // of the true (drifting) clock
    std::vector<float> wav_;     // interleaved, wavChannels_ per frame
    uint32_t wavChannels_ = 0;
    std::vector<float> cycleInput_;  // the cycle's signal, shared by every client
};

}  // namespace korvalen::audio
