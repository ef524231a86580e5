// A simulated hardware device: a microphone or speakers with their own clock. The clock runs at
// the nominal rate shifted by `ppm` parts per million, so that a device may drift against the
// host clock and against other devices, as real converters do. An input device produces a signal
// defined by sample time (silence, a sine, or a WAV file played in a loop), so a reader can tell
// exactly which frames it got.
//
// Its format (rate, channels) may change while IO runs, as a headset's does when it changes
// profile. What clients read ('nsrt', 'slay', 'sfmt') is the published format, kept by the control
// side; what the IO thread runs with is the running format, changed between two cycles. The two
// differ for a while when the device is slow to tell (SwitchFormat, then PublishFormat later).
// The signal is a function of time: after a change of rate a sine keeps its pitch and a file its
// speed, sampled anew.
#pragma once

#include "Device.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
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
    static constexpr uint32_t kMaxChannels = 32;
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
    // The published format (rate and channels as clients read them); the rest never changes.
    const HardwareConfig& Config() const { return config_; }

    // ---- Format changes (control side, under the server's lock). ----
    // Asks the running format to change: at once while no IO runs, else between two cycles.
    void SwitchFormat(Float64 rate, uint32_t channels);
    // Whether a change asked for is still waiting for the IO thread.
    bool SwitchPending() const;
    // A change still waiting when IO stopped meanwhile is carried out now.
    void FinishSwitch();
    // What clients read from now on.
    void PublishFormat(Float64 rate, uint32_t channels);
    // The running format, for the controls' view (any thread).
    Float64 RunningRate() const { return ioRate_.load(std::memory_order_relaxed); }
    uint32_t RunningChannels() const { return ioChannels_.load(std::memory_order_relaxed); }

    uint32_t ChannelRoom(bool input) const override { return input == config_.input ? HardwareConfig::kMaxChannels : 0; }
    void StartShape(bool input, SharedShape& shape) const override;

    OSStatus StartClient(uint32_t, pid_t, const std::string&) override { return kAudioHardwareNoError; }
    void StopClient(uint32_t, pid_t, const std::string&) override {}

    bool Clock(Float64& zeroSample, UInt64& zeroHost, Float64& ticksPerFrame) KORVALEN_NONBLOCKING override;
    bool TakeFormatChange(Float64 boundary, SharedShape& input, SharedShape& output) KORVALEN_NONBLOCKING override;
    void BeginCycle(const AudioServerPlugInIOCycleInfo& cycle) KORVALEN_NONBLOCKING override;
    void ReadInput(uint32_t clientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                   uint32_t frameCount) KORVALEN_NONBLOCKING override;
    void WriteMix(uint32_t anyClientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                  uint32_t frameCount) KORVALEN_NONBLOCKING override;

private:
    HardwareDevice(AudioObjectID id, uint32_t bufferFrames, HardwareConfig config);

    // Moves the running format to (rate, channels) from sample time `boundary` on; the clock and
    // the signal continue where they were. The IO thread's, or the control side's while none runs.
    void Reanchor(Float64 boundary, Float64 rate, uint32_t channels) KORVALEN_NONBLOCKING;

    HardwareConfig config_;
    Float64 ticksPerSecond_;

    // The running format and the clock (the IO thread's while it runs).
    Float64 runRate_;
    uint32_t runChannels_;
    Float64 anchorSample_ = 0;   // the clock: sample time anchorSample_ fell at host time anchorHost_
    UInt64 anchorHost_;
    Float64 ticksPerFrame_;      // of the true (drifting) clock
    Float64 sinePhase_ = 0;      // the sine's phase at anchorSample_
    Float64 wavPosition_ = 0;    // the file frame at anchorSample_
    Float64 wavStep_ = 1;        // file frames per device frame
    std::vector<float> wav_;     // interleaved, wavChannels_ per frame
    uint32_t wavChannels_ = 0;
    std::vector<float> cycleInput_;  // the cycle's signal, shared by every client

    // A change asked for while IO runs: a sequence lock (odd while written), taken by the IO thread.
    std::atomic<uint32_t> pendingSequence_{0};
    std::atomic<Float64> pendingRate_{0};
    std::atomic<uint32_t> pendingChannels_{0};
    uint32_t takenSequence_ = 0;  // the IO thread's (or the control side's while none runs)
    std::atomic<uint32_t> appliedSequence_{0};
    std::atomic<Float64> ioRate_{0};
    std::atomic<uint32_t> ioChannels_{0};
};

}  // namespace korvalen::audio
