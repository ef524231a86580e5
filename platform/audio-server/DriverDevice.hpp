// A device published by a loaded driver. Its properties are the driver's (the server forwards
// them); this class holds what the IO engine needs: the device's streams, their physical formats
// and channel counts, its clock through the driver's zero time stamps, and the IO operations it is
// asked to do. The driver reads and writes each stream in its physical format; its process steps
// and the clients see 32-bit float, converted here on the IO thread.
#pragma once

#include "Device.hpp"
#include "PlugIn.hpp"
#include "StreamFormat.hpp"

#include <memory>
#include <string>
#include <vector>

namespace korvalen::audio {

class DriverDevice final : public Device {
public:
    // Reads the device's description from the driver; nullptr when it is not a usable device.
    static std::unique_ptr<DriverDevice> Probe(PlugIn& plugIn, AudioObjectID local, uint32_t bufferFrames);

    std::string Name() const override { return name_; }
    std::string UID() const override { return uid_; }
    Float64 NominalRate() const override { return rate_; }
    uint32_t InputChannels() const override { return inputChannels_; }
    uint32_t OutputChannels() const override { return outputChannels_; }
    std::vector<uint32_t> StreamChannels(bool input) const override;
    bool IsHardware() const override { return false; }
    bool IsHidden() const override { return hidden_; }
    // Takes over what a fresh probe of the same device read ('hidn' may change at any time).
    void TakeHidden(const DriverDevice& probed) { hidden_ = probed.hidden_; }
    bool CanBeDefault(bool input) const override;

    PlugIn& Owner() const { return plugIn_; }
    AudioObjectID Local() const { return local_; }

    void Reprobe() override;
    OSStatus StartClient(uint32_t clientID, pid_t pid, const std::string& bundleID) override;
    void StopClient(uint32_t clientID, pid_t pid, const std::string& bundleID) override;

    bool Clock(Float64& zeroSample, UInt64& zeroHost, Float64& ticksPerFrame) KORVALEN_NONBLOCKING override;
    void BeginCycle(const AudioServerPlugInIOCycleInfo&) KORVALEN_NONBLOCKING override {}
    void ReadInput(uint32_t clientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                   uint32_t frameCount) KORVALEN_NONBLOCKING override;
    void WriteMix(uint32_t anyClientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                  uint32_t frameCount) KORVALEN_NONBLOCKING override;

private:
    DriverDevice(AudioObjectID id, uint32_t bufferFrames, PlugIn& plugIn, AudioObjectID local);

    // Reads the nominal rate and the streams with their physical formats.
    void ReadShape(uint32_t bufferFrames);

    // One IO operation of the driver, bracketed by Begin and End as the host does it.
    void Operation(uint32_t clientID, UInt32 operation, AudioObjectID stream, uint32_t frameCount,
                   const AudioServerPlugInIOCycleInfo& cycle, void* buffer) KORVALEN_NONBLOCKING;

    // One stream of the device, in the driver's stream order.
    struct Stream {
        AudioObjectID id = 0;
        bool input = false;
        uint32_t channels = 0;       // of the physical format, carried or not
        uint32_t firstChannel = 0;   // of the direction: the stream's floats start at frames × this
        StreamFormat format;         // invalid when the server cannot carry the physical format
        std::string refusal;         // why, then
        std::vector<uint8_t> physical;  // one cycle in the physical format
    };

    PlugIn& plugIn_;
    AudioObjectID local_;
    std::string name_;
    std::string uid_;
    Float64 rate_ = 0;
    bool hidden_ = false;  // the server's tables' lock guards it once the device is listed
    Float64 hostTicksPerSecond_ = 1e9;
    std::vector<Stream> streams_;
    uint32_t inputChannels_ = 0;
    uint32_t outputChannels_ = 0;
    // What the driver said it does, asked when the first client starts.
    bool doRead_ = true;
    bool doProcessInput_ = true;
    bool doProcessMix_ = true;
    bool doWriteMix_ = true;
};

}  // namespace korvalen::audio
