// A stream of a device: direction, starting channel, physical and virtual formats, and the
// volume and mute controls whose default processing the IO hooks apply.
#pragma once

#include <aspl/Direction.hpp>
#include <aspl/DoubleBuffer.hpp>
#include <aspl/MuteControl.hpp>
#include <aspl/Object.hpp>
#include <aspl/VolumeControl.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace aspl {

class Device;

struct StreamParameters {
    // Spelled with the namespace: g++ rejects a member that changes the meaning of its type.
    aspl::Direction Direction = aspl::Direction::Output;

    UInt32 StartingChannel = 1;

    // 44100 Hz, two channels of packed native-endian 16-bit signed integers.
    AudioStreamBasicDescription Format = DefaultFormat();

    UInt32 Latency = 0;

    static constexpr AudioStreamBasicDescription DefaultFormat()
    {
        AudioStreamBasicDescription format{};
        format.mSampleRate = 44100.0;
        format.mFormatID = kAudioFormatLinearPCM;
        format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagsNativeEndian |
                              kAudioFormatFlagIsPacked;
        format.mBytesPerPacket = 4;
        format.mFramesPerPacket = 1;
        format.mBytesPerFrame = 4;
        format.mChannelsPerFrame = 2;
        format.mBitsPerChannel = 16;
        format.mReserved = 0;
        return format;
    }
};

class Stream : public Object {
public:
    explicit Stream(std::shared_ptr<const Context> context, std::shared_ptr<Device> device,
                    const StreamParameters& params = {});

    AudioClassID GetClass() const override;
    AudioClassID GetBaseClass() const override;
    bool IsInstance(AudioClassID classID) const override;

    // Backs kAudioStreamPropertyIsActive.
    virtual bool GetIsActive() const;
    OSStatus SetIsActive(bool isActive);

    // Backs kAudioStreamPropertyDirection (0 output, 1 input).
    virtual Direction GetDirection() const;

    // Backs kAudioStreamPropertyTerminalType ('micr' for input, 'spkr' for output).
    virtual UInt32 GetTerminalType() const;

    // Backs kAudioStreamPropertyStartingChannel.
    virtual UInt32 GetStartingChannel() const;

    // From the physical format. Lock-free.
    UInt32 GetChannelCount() const;
    Float64 GetSampleRate() const;

    // Backs kAudioStreamPropertyLatency.
    virtual UInt32 GetLatency() const;
    OSStatus SetLatencyAsync(UInt32 latency);

    // Backs kAudioStreamPropertyPhysicalFormat. Lock-free.
    virtual AudioStreamBasicDescription GetPhysicalFormat() const;
    OSStatus SetPhysicalFormatAsync(AudioStreamBasicDescription format);

    // Backs kAudioStreamPropertyAvailablePhysicalFormats (default: the format at its rate).
    virtual std::vector<AudioStreamRangedDescription> GetAvailablePhysicalFormats() const;
    OSStatus SetAvailablePhysicalFormatsAsync(std::vector<AudioStreamRangedDescription> formats);

    // Backs kAudioStreamPropertyVirtualFormat.
    virtual AudioStreamBasicDescription GetVirtualFormat() const;
    OSStatus SetVirtualFormatAsync(AudioStreamBasicDescription format);

    // Backs kAudioStreamPropertyAvailableVirtualFormats.
    virtual std::vector<AudioStreamRangedDescription> GetAvailableVirtualFormats() const;
    OSStatus SetAvailableVirtualFormatsAsync(std::vector<AudioStreamRangedDescription> formats);

    // Frames times the physical bytes per frame, and back. Lock-free.
    virtual UInt32 ConvertFramesToBytes(UInt32 numFrames) const;
    virtual UInt32 ConvertBytesToFrames(UInt32 numBytes) const;

    void AttachVolumeControl(std::shared_ptr<VolumeControl> control);
    void AttachMuteControl(std::shared_ptr<MuteControl> control);

    // The attached volume control's processing, then the mute control's. Real-time safe.
    virtual void ApplyProcessing(Float32* frames, UInt32 frameCount, UInt32 channelCount) const;

    // Runs func now or when the host allows the device to change (see Device).
    void RequestConfigurationChange(std::function<void()> func = {});

protected:
    virtual OSStatus SetIsActiveImpl(bool isActive);
    virtual OSStatus SetLatencyImpl(UInt32 latency);
    virtual OSStatus SetPhysicalFormatImpl(const AudioStreamBasicDescription& format);
    virtual OSStatus SetAvailablePhysicalFormatsImpl(
        std::vector<AudioStreamRangedDescription> formats);
    virtual OSStatus SetVirtualFormatImpl(const AudioStreamBasicDescription& format);
    virtual OSStatus SetAvailableVirtualFormatsImpl(
        std::vector<AudioStreamRangedDescription> formats);

    const detail::PropertyEntry* FindProperty(
        const AudioObjectPropertyAddress& address) const override;

private:
    const std::weak_ptr<Device> device_;
    const StreamParameters params_;

    std::atomic<bool> isActive_{true};
    std::atomic<UInt32> latency_;
    DoubleBuffer<AudioStreamBasicDescription> physicalFormat_;
    DoubleBuffer<AudioStreamBasicDescription> virtualFormat_;

    mutable std::mutex mutex_;
    std::vector<AudioStreamRangedDescription> availablePhysicalFormats_;
    std::vector<AudioStreamRangedDescription> availableVirtualFormats_;
    std::shared_ptr<VolumeControl> volume_;
    std::shared_ptr<MuteControl> mute_;
    // What the IO path reads; the shared pointers above keep the controls alive.
    std::atomic<const VolumeControl*> volumeForIO_{nullptr};
    std::atomic<const MuteControl*> muteForIO_{nullptr};
};

}  // namespace aspl
