// One audio device as the server sees it, whatever is behind it: a simulated hardware device or a
// device of a loaded driver. The server's property tables, the IO engine (DeviceIO) and the
// controls work on this interface only.
#pragma once

#include "DeviceIO.hpp"
#include "Realtime.hpp"

#include <CoreAudio/AudioServerPlugIn.h>

#include <memory>
#include <string>
#include <vector>

namespace korvalen::audio {

class Device {
public:
    explicit Device(AudioObjectID id, uint32_t bufferFrames) : id_(id), io_(*this, bufferFrames) {}
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The object id clients use.
    AudioObjectID ID() const { return id_; }

    // 'lnam'
    virtual std::string Name() const = 0;
    // 'uid '
    virtual std::string UID() const = 0;
    // 'nsrt'
    virtual Float64 NominalRate() const = 0;
    // Channels of all input streams together, 0 without one.
    virtual uint32_t InputChannels() const = 0;
    // Channels of all output streams together.
    virtual uint32_t OutputChannels() const = 0;
    // 'slay': the channel count of each stream of one direction, in the device's stream order.
    virtual std::vector<uint32_t> StreamChannels(bool input) const
    {
        const uint32_t channels = input ? InputChannels() : OutputChannels();
        return channels > 0 ? std::vector<uint32_t>{channels} : std::vector<uint32_t>{};
    }
    virtual bool IsHardware() const = 0;
    // 'hidn': a hidden device is left out of the system's device list, yet found by its UID.
    // Simulated hardware is never hidden; a driver's device answers for itself.
    virtual bool IsHidden() const { return false; }
    // Whether the device may become the default input (or output) device.
    virtual bool CanBeDefault(bool input) const = 0;

    // Control side: a client's IO procedure starts or stops on this device.
    virtual OSStatus StartClient(uint32_t clientID, pid_t pid, const std::string& bundleID) = 0;
    virtual void StopClient(uint32_t clientID, pid_t pid, const std::string& bundleID) = 0;
    // Control side, while no IO runs: read again what the device publishes (rate, streams), as a
    // driver may have changed it since. Hardware: nothing changes.
    virtual void Reprobe() {}
    // The driver's view of running: first client starting / last one stopping. Hardware: nothing.
    virtual OSStatus WillStartIO() { return kAudioHardwareNoError; }
    // Control side: the most channels a direction can carry while IO runs (the room of the clients'
    // blocks), and the streams IO starts with. Called while no IO runs.
    virtual uint32_t ChannelRoom(bool input) const { return input ? InputChannels() : OutputChannels(); }
    virtual void StartShape(bool input, SharedShape& shape) const
    {
        const std::vector<uint32_t> channels = StreamChannels(input);
        shape = SharedShape{};
        for (uint32_t c : channels) {
            if (shape.streams < kMaxStreams) {
                shape.channels[shape.streams++] = c;
            }
        }
    }

    // ---- Real time: called on the device's IO thread only. ----
    // The device's clock now: the last zero time stamp and the host ticks per frame.
    virtual bool Clock(Float64& zeroSample, UInt64& zeroHost, Float64& ticksPerFrame) KORVALEN_NONBLOCKING = 0;
    // Between two cycles: takes a format change the control side asked for, effective from sample
    // time `boundary` on (the first frame of the next input span). True when the running format
    // changed: the clock and the shapes (filled in then) follow it from the next cycle on.
    virtual bool TakeFormatChange(Float64 /*boundary*/, SharedShape& /*input*/, SharedShape& /*output*/) KORVALEN_NONBLOCKING
    {
        return false;
    }
    // Once per cycle before the clients are fed.
    virtual void BeginCycle(const AudioServerPlugInIOCycleInfo& cycle) KORVALEN_NONBLOCKING = 0;
    // Frames of a direction are 32-bit float, stream after stream in the device's stream order, each
    // stream's `frameCount` frames interleaved.
    // Input frames of one client for the cycle's input time.
    virtual void ReadInput(uint32_t clientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                           uint32_t frameCount) KORVALEN_NONBLOCKING = 0;
    // The clients' mixed output for the cycle's output time; may be changed in place.
    virtual void WriteMix(uint32_t anyClientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                          uint32_t frameCount) KORVALEN_NONBLOCKING = 0;

    DeviceIO& IO() { return io_; }

private:
    AudioObjectID id_;
    DeviceIO io_;
};

}  // namespace korvalen::audio
