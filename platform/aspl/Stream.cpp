/*
 * Serves the properties of one audio stream from a table that pairs each selector with a getter
 * and, for the writable ones, a setter. Changes of latency, formats and format lists go to the
 * owning device as a closure, which stores the value through an Impl method and notifies only when
 * that succeeded; activity is switched directly. The format lists and the attached controls are
 * guarded by mutex_, the current formats have read locks of their own, and latency and activity
 * are atomics. ApplyProcessing reaches the controls through atomic raw pointers, so it does not
 * take mutex_.
 */
#include "Properties.hpp"
#include "Realtime.hpp"

#include <aspl/Device.hpp>
#include <aspl/Stream.hpp>

#include <algorithm>

namespace aspl {

using detail::PropertyEntry;
using detail::PropertyQuery;
using detail::PropertyScope;
using detail::PropertyValue;

namespace {

// Fits a format setter to the table's untyped signature. The member is a template argument, so
// each instantiation is a plain function with nothing to capture. The cast to Stream holds because
// only Stream::FindProperty searches the table.
template <OSStatus (Stream::*Setter)(AudioStreamBasicDescription)>
OSStatus SetFormat(Object& self, const void* data, UInt32 size)
{
    return detail::SetFixed<AudioStreamBasicDescription>(data, size, [&](const auto& format) {
        return (static_cast<Stream&>(self).*Setter)(format);
    });
}

// A null last field means the property has no setter.
const PropertyEntry kStreamProperties[] = {
    {kAudioStreamPropertyIsActive, PropertyScope::Any, detail::Get<&Stream::GetIsActive>,
     [](Object& self, const void* data, UInt32 size) {
         // The value travels as a UInt32, so 2 switches the stream on just as 1 does.
         return detail::SetFixed<UInt32>(data, size, [&](UInt32 v) {
             return static_cast<Stream&>(self).SetIsActive(v != 0);
         });
     }},
    {kAudioStreamPropertyDirection, PropertyScope::Any,
     [](const Object& self, const PropertyQuery&, PropertyValue& out) -> OSStatus {
         out = PropertyValue::From(
             static_cast<UInt32>(static_cast<const Stream&>(self).GetDirection()));
         return kAudioHardwareNoError;
     },
     nullptr},
    {kAudioStreamPropertyTerminalType, PropertyScope::Any, detail::Get<&Stream::GetTerminalType>,
     nullptr},
    {kAudioStreamPropertyStartingChannel, PropertyScope::Any,
     detail::Get<&Stream::GetStartingChannel>, nullptr},
    {kAudioStreamPropertyLatency, PropertyScope::Any, detail::Get<&Stream::GetLatency>, nullptr},
    {kAudioStreamPropertyPhysicalFormat, PropertyScope::Any,
     detail::Get<&Stream::GetPhysicalFormat>, SetFormat<&Stream::SetPhysicalFormatAsync>},
    {kAudioStreamPropertyVirtualFormat, PropertyScope::Any, detail::Get<&Stream::GetVirtualFormat>,
     SetFormat<&Stream::SetVirtualFormatAsync>},
    {kAudioStreamPropertyAvailablePhysicalFormats, PropertyScope::Any,
     detail::Get<&Stream::GetAvailablePhysicalFormats>, nullptr},
    {kAudioStreamPropertyAvailableVirtualFormats, PropertyScope::Any,
     detail::Get<&Stream::GetAvailableVirtualFormats>, nullptr},
};

std::vector<AudioStreamRangedDescription> OneFormat(const AudioStreamBasicDescription& format)
{
    // Both ends of the range are the format's own rate: 48000 Hz gives 48000 to 48000, so no other
    // rate passes IsAvailable until a wider list is set.
    return {{format, {format.mSampleRate, format.mSampleRate}}};
}

// Whether the format is one of the list's (equal fields, rate inside the range).
bool IsAvailable(const std::vector<AudioStreamRangedDescription>& list,
                 const AudioStreamBasicDescription& f)
{
    // Both range ends are included: with 44100 to 96000, a rate of 96000 passes and 96001 does
    // not. The rate inside r.mFormat is not compared. An empty list matches nothing, so every
    // format is refused.
    return std::any_of(list.begin(), list.end(), [&f](const AudioStreamRangedDescription& r) {
        const AudioStreamBasicDescription& a = r.mFormat;
        return a.mFormatID == f.mFormatID && a.mFormatFlags == f.mFormatFlags &&
               a.mBytesPerPacket == f.mBytesPerPacket && a.mFramesPerPacket == f.mFramesPerPacket &&
               a.mBytesPerFrame == f.mBytesPerFrame && a.mChannelsPerFrame == f.mChannelsPerFrame &&
               a.mBitsPerChannel == f.mBitsPerChannel &&
               f.mSampleRate >= r.mSampleRateRange.mMinimum &&
               f.mSampleRate <= r.mSampleRateRange.mMaximum;
    });
}

}  // namespace

// Both formats and both lists start from params.Format, so a new stream offers just the format it
// is using. The latency gets its own atomic because it can change later, while direction and
// starting channel are read from params_.
Stream::Stream(std::shared_ptr<const Context> context, std::shared_ptr<Device> device,
               const StreamParameters& params)
    : Object(std::move(context), "Stream")
    , device_(device)
    , params_(params)
    , latency_(params.Latency)
    , physicalFormat_(params.Format)
    , virtualFormat_(params.Format)
    , availablePhysicalFormats_(OneFormat(params.Format))
    , availableVirtualFormats_(OneFormat(params.Format))
{
}

AudioClassID Stream::GetClass() const
{
    return kAudioStreamClassID;
}

AudioClassID Stream::GetBaseClass() const
{
    return kAudioObjectClassID;
}

bool Stream::IsInstance(AudioClassID classID) const
{
    return classID == kAudioStreamClassID || Object::IsInstance(classID);
}

bool Stream::GetIsActive() const
{
    // Relaxed order is enough, since no other data is published through this flag.
    return isActive_.load(std::memory_order_relaxed);
}

// Setting the present value succeeds without a notification.
OSStatus Stream::SetIsActive(bool isActive)
{
    if (isActive == GetIsActive()) {
        return kAudioHardwareNoError;
    }
    const OSStatus status = SetIsActiveImpl(isActive);
    if (status == kAudioHardwareNoError) {
        // Sent after the store, so a listener that reads the property back finds the new value.
        NotifyPropertyChanged(kAudioStreamPropertyIsActive);
    }
    return status;
}

OSStatus Stream::SetIsActiveImpl(bool isActive)
{
    isActive_.store(isActive, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

Direction Stream::GetDirection() const
{
    return params_.Direction;
}

UInt32 Stream::GetTerminalType() const
{
    return params_.Direction == Direction::Input ? kAudioStreamTerminalTypeMicrophone
                                                 : kAudioStreamTerminalTypeSpeaker;
}

UInt32 Stream::GetStartingChannel() const
{
    return params_.StartingChannel;
}

// Follows the physical format; changing the virtual one does not affect the result.
UInt32 Stream::GetChannelCount() const
{
    auto lock = physicalFormat_.GetReadLock();
    return lock.GetReference().mChannelsPerFrame;
}

Float64 Stream::GetSampleRate() const
{
    auto lock = physicalFormat_.GetReadLock();
    return lock.GetReference().mSampleRate;
}

UInt32 Stream::GetLatency() const
{
    return latency_.load(std::memory_order_relaxed);
}

// Success means only that the request was handed over: the result of SetLatencyImpl decides about
// the notification and does not reach the caller.
OSStatus Stream::SetLatencyAsync(UInt32 latency)
{
    RequestConfigurationChange([this, latency] {
        if (SetLatencyImpl(latency) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioStreamPropertyLatency);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Stream::SetLatencyImpl(UInt32 latency)
{
    latency_.store(latency, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

AudioStreamBasicDescription Stream::GetPhysicalFormat() const
{
    auto lock = physicalFormat_.GetReadLock();
    return lock.GetReference();
}

OSStatus Stream::SetPhysicalFormatAsync(AudioStreamBasicDescription format)
{
    // Checked before the request, so an unsupported format is refused to the caller directly. The
    // list is a copy, and mutex_ is free again by the time the closure is handed on.
    if (!IsAvailable(GetAvailablePhysicalFormats(), format)) {
        return kAudioDeviceUnsupportedFormatError;
    }
    RequestConfigurationChange([this, format] {
        if (SetPhysicalFormatImpl(format) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioStreamPropertyPhysicalFormat);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Stream::SetPhysicalFormatImpl(const AudioStreamBasicDescription& format)
{
    physicalFormat_.Set(format);
    return kAudioHardwareNoError;
}

std::vector<AudioStreamRangedDescription> Stream::GetAvailablePhysicalFormats() const
{
    std::lock_guard lock(mutex_);
    return availablePhysicalFormats_;
}

OSStatus Stream::SetAvailablePhysicalFormatsAsync(std::vector<AudioStreamRangedDescription> formats)
{
    // The lambda is mutable so that the captured list can be moved out; a const capture would be
    // copied instead. It can therefore deliver the list only once.
    RequestConfigurationChange([this, formats = std::move(formats)]() mutable {
        if (SetAvailablePhysicalFormatsImpl(std::move(formats)) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioStreamPropertyAvailablePhysicalFormats);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Stream::SetAvailablePhysicalFormatsImpl(std::vector<AudioStreamRangedDescription> formats)
{
    // Locked here and not in the calling closure, so mutex_ is released before the notification
    // and a listener may call the getter, which takes it again.
    std::lock_guard lock(mutex_);
    availablePhysicalFormats_ = std::move(formats);
    return kAudioHardwareNoError;
}

AudioStreamBasicDescription Stream::GetVirtualFormat() const
{
    auto lock = virtualFormat_.GetReadLock();
    return lock.GetReference();
}

// Checked against the virtual list only, independently of the physical format.
OSStatus Stream::SetVirtualFormatAsync(AudioStreamBasicDescription format)
{
    if (!IsAvailable(GetAvailableVirtualFormats(), format)) {
        return kAudioDeviceUnsupportedFormatError;
    }
    RequestConfigurationChange([this, format] {
        if (SetVirtualFormatImpl(format) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioStreamPropertyVirtualFormat);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Stream::SetVirtualFormatImpl(const AudioStreamBasicDescription& format)
{
    virtualFormat_.Set(format);
    return kAudioHardwareNoError;
}

std::vector<AudioStreamRangedDescription> Stream::GetAvailableVirtualFormats() const
{
    std::lock_guard lock(mutex_);
    return availableVirtualFormats_;
}

OSStatus Stream::SetAvailableVirtualFormatsAsync(std::vector<AudioStreamRangedDescription> formats)
{
    RequestConfigurationChange([this, formats = std::move(formats)]() mutable {
        if (SetAvailableVirtualFormatsImpl(std::move(formats)) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioStreamPropertyAvailableVirtualFormats);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Stream::SetAvailableVirtualFormatsImpl(std::vector<AudioStreamRangedDescription> formats)
{
    std::lock_guard lock(mutex_);
    availableVirtualFormats_ = std::move(formats);
    return kAudioHardwareNoError;
}

// Uses the physical format: 512 frames of 8 bytes are 4096 bytes. The product is a UInt32, so at 8
// bytes per frame the count must stay below 536870912.
UInt32 Stream::ConvertFramesToBytes(UInt32 numFrames) const
{
    auto lock = physicalFormat_.GetReadLock();
    return numFrames * lock.GetReference().mBytesPerFrame;
}

UInt32 Stream::ConvertBytesToFrames(UInt32 numBytes) const
{
    auto lock = physicalFormat_.GetReadLock();
    const UInt32 bytesPerFrame = lock.GetReference().mBytesPerFrame;
    // A format without a fixed frame size has 0 here, which gives 0 frames instead of a division
    // by zero. A partial frame is dropped: 4100 bytes at 8 per frame are 512 frames.
    return bytesPerFrame == 0 ? 0 : numBytes / bytesPerFrame;
}

void Stream::AttachVolumeControl(std::shared_ptr<VolumeControl> control)
{
    std::lock_guard lock(mutex_);
    // The pointer is taken before the move below empties control. The release store pairs with the
    // acquire load in ApplyProcessing, which thus sees a fully built control. A null control makes
    // ApplyProcessing skip the step.
    volumeForIO_.store(control.get(), std::memory_order_release);
    volume_ = std::move(control);
}

void Stream::AttachMuteControl(std::shared_ptr<MuteControl> control)
{
    std::lock_guard lock(mutex_);
    muteForIO_.store(control.get(), std::memory_order_release);
    mute_ = std::move(control);
}

// Works in place, volume first and then mute on the result.
void Stream::ApplyProcessing(Float32* frames, UInt32 frameCount, UInt32 channelCount) const
{
    if (const VolumeControl* volume = volumeForIO_.load(std::memory_order_acquire)) {
        volume->ApplyProcessing(frames, frameCount, channelCount);
    }
    if (const MuteControl* mute = muteForIO_.load(std::memory_order_acquire)) {
        mute->ApplyProcessing(frames, frameCount, channelCount);
    }
}

void Stream::RequestConfigurationChange(std::function<void()> func)
{
    // The device is held weakly; locking it keeps it alive during the call. Once it is gone, the
    // change runs at once on the calling thread, so setters still take effect.
    if (auto device = device_.lock()) {
        device->RequestConfigurationChange(std::move(func));
    } else if (func) {
        func();
    }
}

// The stream's own table goes first, so its entry wins over one of the base class for the same
// address.
const PropertyEntry* Stream::FindProperty(const AudioObjectPropertyAddress& address) const
{
    if (const PropertyEntry* entry = detail::Lookup(kStreamProperties, address)) {
        return entry;
    }
    return Object::FindProperty(address);
}

}  // namespace aspl
