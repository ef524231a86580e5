/*
 * Presents a virtual audio device to the host: it answers property queries, changes its streams
 * and controls on request, and passes IO buffers to a handler. A query goes from FindProperty
 * through the table to a getter. Asynchronous changes are wrapped in closures that
 * RequestConfigurationChange runs at once or parks until the host calls
 * PerformConfigurationChange. The stream and control lists live under mutex_, while the IO path
 * reads atomics and separately published lists. StartIO sets the clock anchor that
 * GetZeroTimeStamp counts from, and the sample time found there travels on to the handler through
 * DoIOOperation.
 */
#include "Properties.hpp"
#include "Realtime.hpp"

#include <aspl/Device.hpp>

#include <mach/mach_time.h>

#include <algorithm>
#include <cstddef>

namespace aspl {

using detail::PropertyEntry;
using detail::PropertyQuery;
using detail::PropertyScope;
using detail::PropertyValue;

namespace {

// Handed to the hooks when the host's request names no client (its own id 0, say).
// Constant-initialised: the IO path must not meet a guarded static.
const std::shared_ptr<Client> kNoClient;

// The device whose configuration change runs on this thread: requests made from inside it
// run at once instead of going back to the host.
thread_local const Device* tChangingDevice = nullptr;

// Adapts a bool setter to a table row: the value arrives as a UInt32 and any nonzero number counts
// as true.
template <OSStatus (Device::*Setter)(bool)>
OSStatus SetFlag(Object& self, const void* data, UInt32 size)
{
    return detail::SetFixed<UInt32>(
        data, size, [&](UInt32 v) { return (static_cast<Device&>(self).*Setter)(v != 0); });
}

// Looked up only by Device::FindProperty, so the casts to Device hold. Only the nominal sample
// rate and the identify flag have setters; other settings change through the methods below.
// Lambdas stand where a getter needs the query's scope or the value needs a special kind.
const PropertyEntry kDeviceProperties[] = {
    {kAudioObjectPropertyName, PropertyScope::Any, detail::Get<&Device::GetName>, nullptr},
    {kAudioObjectPropertyManufacturer, PropertyScope::Any, detail::Get<&Device::GetManufacturer>,
     nullptr},
    {kAudioDevicePropertyDeviceUID, PropertyScope::Any, detail::Get<&Device::GetDeviceUID>,
     nullptr},
    {kAudioDevicePropertyModelUID, PropertyScope::Any, detail::Get<&Device::GetModelUID>, nullptr},
    {kAudioObjectPropertySerialNumber, PropertyScope::Any, detail::Get<&Device::GetSerialNumber>,
     nullptr},
    {kAudioObjectPropertyFirmwareVersion, PropertyScope::Any,
     detail::Get<&Device::GetFirmwareVersion>, nullptr},
    {kAudioDevicePropertyIcon, PropertyScope::Any,
     [](const Object& self, const PropertyQuery&, PropertyValue& out) -> OSStatus {
         out = PropertyValue::StringOf(static_cast<const Device&>(self).GetIconURL(),
                                       PropertyValue::Kind::URL);
         return kAudioHardwareNoError;
     },
     nullptr},
    {kAudioDevicePropertyConfigurationApplication, PropertyScope::Any,
     detail::Get<&Device::GetConfigurationApplicationBundleID>, nullptr},
    {kAudioDevicePropertyTransportType, PropertyScope::Any, detail::Get<&Device::GetTransportType>,
     nullptr},
    {kAudioDevicePropertyRelatedDevices, PropertyScope::Any,
     detail::Get<&Device::GetRelatedDeviceIDs>, nullptr},
    {kAudioDevicePropertyClockDomain, PropertyScope::Any, detail::Get<&Device::GetClockDomain>,
     nullptr},
    {kAudioDevicePropertyDeviceIsAlive, PropertyScope::Any, detail::Get<&Device::GetIsAlive>,
     nullptr},
    {kAudioDevicePropertyDeviceIsRunning, PropertyScope::Any, detail::Get<&Device::GetIsRunning>,
     nullptr},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, PropertyScope::InputOutput,
     detail::Get<&Device::GetCanBeDefaultDevice>, nullptr},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, PropertyScope::InputOutput,
     detail::Get<&Device::GetCanBeDefaultSystemDevice>, nullptr},
    {kAudioDevicePropertyLatency, PropertyScope::InputOutput, detail::Get<&Device::GetLatency>,
     nullptr},
    {kAudioDevicePropertyStreams, PropertyScope::Any,
     [](const Object& self, const PropertyQuery& query, PropertyValue& out) -> OSStatus {
         // The query's scope filters the list: asked in the output scope, the device names its
         // output streams only.
         out = PropertyValue::From(static_cast<const Device&>(self).GetStreamIDs(query.scope));
         return kAudioHardwareNoError;
     },
     nullptr},
    {kAudioObjectPropertyControlList, PropertyScope::Any,
     [](const Object& self, const PropertyQuery& query, PropertyValue& out) -> OSStatus {
         out = PropertyValue::From(static_cast<const Device&>(self).GetControlIDs(query.scope));
         return kAudioHardwareNoError;
     },
     nullptr},
    {kAudioDevicePropertySafetyOffset, PropertyScope::InputOutput,
     detail::Get<&Device::GetSafetyOffset>, nullptr},
    {kAudioDevicePropertyNominalSampleRate, PropertyScope::Any,
     detail::Get<&Device::GetNominalSampleRate>,
     [](Object& self, const void* data, UInt32 size) {
         // Success here means the rate was accepted, not yet in force: the change itself may wait
         // for the host.
         return detail::SetFixed<Float64>(data, size, [&](Float64 rate) {
             return static_cast<Device&>(self).SetNominalSampleRateAsync(rate);
         });
     }},
    {kAudioDevicePropertyAvailableNominalSampleRates, PropertyScope::Any,
     detail::Get<&Device::GetAvailableSampleRates>, nullptr},
    {kAudioDevicePropertyIsHidden, PropertyScope::Any, detail::Get<&Device::GetIsHidden>, nullptr},
    {kAudioDevicePropertyPreferredChannelsForStereo, PropertyScope::InputOutput,
     detail::Get<&Device::GetPreferredChannelsForStereo>, nullptr},
    {kAudioDevicePropertyPreferredChannelLayout, PropertyScope::InputOutput,
     [](const Object& self, const PropertyQuery&, PropertyValue& out) -> OSStatus {
         // The layout is a structure of variable length, so it goes out as raw bytes and not as a
         // fixed-size value.
         out = PropertyValue::Blob(static_cast<const Device&>(self).GetPreferredChannelLayout());
         return kAudioHardwareNoError;
     },
     nullptr},
    {kAudioDevicePropertyZeroTimeStampPeriod, PropertyScope::Any,
     detail::Get<&Device::GetZeroTimeStampPeriod>, nullptr},
    {kAudioDevicePropertyClockIsStable, PropertyScope::Any, detail::Get<&Device::GetClockIsStable>,
     nullptr},
    {kAudioDevicePropertyClockAlgorithm, PropertyScope::Any,
     detail::Get<&Device::GetClockAlgorithm>, nullptr},
    {kAudioObjectPropertyIdentify, PropertyScope::Any, detail::Get<&Device::GetIsIdentifying>,
     SetFlag<&Device::SetIsIdentifying>},
};

AudioObjectPropertyScope ScopeOf(Direction dir)
{
    return dir == Direction::Input ? kAudioObjectPropertyScopeInput
                                    : kAudioObjectPropertyScopeOutput;
}

// Global and wildcard match whatever they are compared with; input and output match only
// themselves. It is not symmetric: a control of global scope is not found when the input scope is
// asked for.
bool InScope(AudioObjectPropertyScope wanted, AudioObjectPropertyScope actual)
{
    return wanted == kAudioObjectPropertyScopeGlobal ||
           wanted == kAudioObjectPropertyScopeWildcard || wanted == actual;
}

// A UID from the parameters is kept as it is. Without one, a fresh UUID is joined to the model
// UID, so each new Device gets another identity; set DeviceUID where the identity must survive a
// restart.
std::string MakeDeviceUID(const DeviceParameters& params)
{
    if (!params.DeviceUID.empty()) {
        return params.DeviceUID;
    }
    CFUUIDRef uuid = CFUUIDCreate(kCFAllocatorDefault);
    CFStringRef text = CFUUIDCreateString(kCFAllocatorDefault, uuid);
    // The text of a UUID has 36 characters, so 64 bytes hold it with its terminator.
    char buffer[64] = {};
    CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8);
    // Both objects come from Create functions and thus belong to this function, which must release
    // them.
    CFRelease(text);
    CFRelease(uuid);
    return params.ModelUID + ":" + buffer;
}

// Null, or text that cannot be converted, becomes an empty string.
std::string ToString(CFStringRef s)
{
    if (s == nullptr) {
        return "";
    }
    // The maximum size does not count the terminating zero, hence the 1 added.
    const CFIndex size =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(s, out.data(), size, kCFStringEncodingUTF8)) {
        return "";
    }
    // The buffer was sized for the worst case. Cutting at the terminator leaves only the text:
    // "abc" may have been given 10 bytes and ends with a length of 3.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

}  // namespace

// Values that can change later are copied from the parameters into members of their own, so
// params_ keeps the starting values and must not be read for them. Both handler pointers start at
// built-in handlers, so callers can use them without a null check.
Device::Device(std::shared_ptr<const Context> context, const DeviceParameters& params)
    : Object(std::move(context), "Device")
    , params_(params)
    , deviceUID_(MakeDeviceUID(params))
    , nominalSampleRate_(static_cast<Float64>(params.SampleRate))
    , latency_(params.Latency)
    , safetyOffset_(params.SafetyOffset)
    , zeroTimeStampPeriod_(params.ZeroTimeStampPeriod)
    , preferredChannelCount_(params.ChannelCount)
    , canBeDefault_(params.CanBeDefault)
    , canBeDefaultSystem_(params.CanBeDefaultForSystemSounds)
    , controlHandler_(&noControlHandler_)
    , ioHandler_(&noIOHandler_)
{
}

Device::~Device() = default;

AudioClassID Device::GetClass() const
{
    return kAudioDeviceClassID;
}

AudioClassID Device::GetBaseClass() const
{
    return kAudioObjectClassID;
}

// A device also answers to the classes that Object accepts.
bool Device::IsInstance(AudioClassID classID) const
{
    return classID == kAudioDeviceClassID || Object::IsInstance(classID);
}

std::string Device::GetName() const
{
    return params_.Name;
}

std::string Device::GetManufacturer() const
{
    return params_.Manufacturer;
}

// Taken from deviceUID_ and not from params_, whose field may be empty: the generated UID must be
// the same on every call.
std::string Device::GetDeviceUID() const
{
    return deviceUID_;
}

std::string Device::GetModelUID() const
{
    return params_.ModelUID;
}

std::string Device::GetSerialNumber() const
{
    return params_.SerialNumber;
}

std::string Device::GetFirmwareVersion() const
{
    return params_.FirmwareVersion;
}

std::string Device::GetIconURL() const
{
    return params_.IconURL;
}

std::string Device::GetConfigurationApplicationBundleID() const
{
    return params_.ConfigurationApplicationBundleID;
}

UInt32 Device::GetTransportType() const
{
    return kAudioDeviceTransportTypeVirtual;
}

// The device is related to itself alone, and the list is never empty.
std::vector<AudioObjectID> Device::GetRelatedDeviceIDs() const
{
    return {GetID()};
}

bool Device::GetClockIsStable() const
{
    return params_.ClockIsStable;
}

AudioDeviceClockAlgorithmSelector Device::GetClockAlgorithm() const
{
    return params_.ClockAlgorithm;
}

UInt32 Device::GetClockDomain() const
{
    return params_.ClockDomain;
}

// The latency stands alone and publishes no other data, so a relaxed load is enough and no lock is
// taken.
UInt32 Device::GetLatency() const
{
    return latency_.load(std::memory_order_relaxed);
}

UInt32 Device::GetSafetyOffset() const
{
    return safetyOffset_.load(std::memory_order_relaxed);
}

// A stored 0 stands for one second's worth of frames: at 44100 Hz the period is 44100, and it
// follows a later change of rate. GetZeroTimeStampImpl reads the period through this method.
UInt32 Device::GetZeroTimeStampPeriod() const
{
    const UInt32 period = zeroTimeStampPeriod_.load(std::memory_order_relaxed);
    if (period != 0) {
        return period;
    }
    return static_cast<UInt32>(GetNominalSampleRate());
}

// Read by GetZeroTimeStampImpl on the IO thread, hence an atomic and not a field under mutex_.
Float64 Device::GetNominalSampleRate() const
{
    return nominalSampleRate_.load(std::memory_order_relaxed);
}

// With no list set, the current rate is offered as a range of one value: at 48000 the answer is
// 48000 to 48000. SetNominalSampleRateAsync checks against this list, so rates must be listed
// before the device can move to them.
std::vector<AudioValueRange> Device::GetAvailableSampleRates() const
{
    {
        std::lock_guard lock(mutex_);
        if (!availableSampleRates_.empty()) {
            return availableSampleRates_;
        }
    }
    const Float64 rate = GetNominalSampleRate();
    return {{rate, rate}};
}

// Returned by value under the lock, so a caller cannot get one channel of an old pair and one of a
// new.
std::array<UInt32, 2> Device::GetPreferredChannelsForStereo() const
{
    std::lock_guard lock(mutex_);
    return preferredChannelsForStereo_;
}

UInt32 Device::GetPreferredChannelCount() const
{
    return preferredChannelCount_.load(std::memory_order_relaxed);
}

// An explicit list wins over the plain count. Without one, as many descriptions are made as the
// count asks for.
std::vector<AudioChannelDescription> Device::GetPreferredChannels() const
{
    {
        std::lock_guard lock(mutex_);
        if (!preferredChannels_.empty()) {
            return preferredChannels_;
        }
    }
    std::vector<AudioChannelDescription> channels(GetPreferredChannelCount());
    for (size_t i = 0; i < channels.size(); ++i) {
        // Labels run from 1, and in Core Audio 1 is left and 2 is right, so a count of 2 gives an
        // ordinary stereo pair. The other fields of the description stay zero.
        channels[i].mChannelLabel = static_cast<AudioChannelLabel>(i + 1);
    }
    return channels;
}

// The order of preference is the raw layout, then the explicit channel list, then the channel
// count. Each is consulted only while those before it are empty.
std::vector<UInt8> Device::GetPreferredChannelLayout() const
{
    {
        std::lock_guard lock(mutex_);
        if (!preferredChannelLayout_.empty()) {
            return preferredChannelLayout_;
        }
    }
    // GetPreferredChannels takes mutex_ too, so it is called only after the block above has
    // released it.
    const std::vector<AudioChannelDescription> channels = GetPreferredChannels();
    // AudioChannelLayout ends in an array declared with one element. The size is therefore the
    // header plus the real number of descriptions: two channels take 12 + 2 * 20 = 52 bytes. The
    // maximum keeps a full structure of 32 bytes even with no channels.
    const size_t header = offsetof(AudioChannelLayout, mChannelDescriptions);
    std::vector<UInt8> bytes(
        std::max(sizeof(AudioChannelLayout), header + channels.size() * sizeof(AudioChannelDescription)));
    AudioChannelLayout layout{};
    layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    layout.mNumberChannelDescriptions = static_cast<UInt32>(channels.size());
    // Only the header is copied from the local structure; the descriptions follow right behind it,
    // where the array begins.
    std::memcpy(bytes.data(), &layout, header);
    if (!channels.empty()) {
        std::memcpy(bytes.data() + header, channels.data(),
                    channels.size() * sizeof(AudioChannelDescription));
    }
    return bytes;
}

// Follows the count kept by StartIO and StopIO: the device runs as long as at least one start has
// not been matched by a stop.
bool Device::GetIsRunning() const
{
    return ioCount_.load(std::memory_order_relaxed) > 0;
}

bool Device::GetIsIdentifying() const
{
    return isIdentifying_.load(std::memory_order_relaxed);
}

bool Device::GetIsAlive() const
{
    return isAlive_.load(std::memory_order_relaxed);
}

bool Device::GetIsHidden() const
{
    return isHidden_.load(std::memory_order_relaxed);
}

bool Device::GetCanBeDefaultDevice() const
{
    return canBeDefault_.load(std::memory_order_relaxed);
}

bool Device::GetCanBeDefaultSystemDevice() const
{
    return canBeDefaultSystem_.load(std::memory_order_relaxed);
}

// IDs come in the order in which the streams were added. Global and wildcard scopes list both
// directions.
std::vector<AudioObjectID> Device::GetStreamIDs(AudioObjectPropertyScope scope) const
{
    std::lock_guard lock(mutex_);
    std::vector<AudioObjectID> ids;
    for (const auto& stream : streams_) {
        if (InScope(scope, ScopeOf(stream->GetDirection()))) {
            ids.push_back(stream->GetID());
        }
    }
    return ids;
}

// Volume controls come before mute controls whatever the order of adding, and each is filtered by
// its own scope.
std::vector<AudioObjectID> Device::GetControlIDs(AudioObjectPropertyScope scope) const
{
    std::lock_guard lock(mutex_);
    std::vector<AudioObjectID> ids;
    for (const auto& control : volumeControls_) {
        if (InScope(scope, control->GetScope())) {
            ids.push_back(control->GetID());
        }
    }
    for (const auto& control : muteControls_) {
        if (InScope(scope, control->GetScope())) {
            ids.push_back(control->GetID());
        }
    }
    return ids;
}

// Asynchronous setters: validate now, change when the host allows it, then notify.

OSStatus Device::SetLatencyAsync(UInt32 latency)
{
    // The value is captured by copy because the closure may run after this call has returned. The
    // error code below therefore tells only that the request was made. The wildcard scope covers
    // input and output, in both of which this property is served.
    RequestConfigurationChange([this, latency] {
        if (SetLatencyImpl(latency) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioDevicePropertyLatency, kAudioObjectPropertyScopeWildcard);
        }
    });
    return kAudioHardwareNoError;
}

// Only stores the value; the notification belongs to SetLatencyAsync, so calling this directly
// changes the latency without telling the host.
OSStatus Device::SetLatencyImpl(UInt32 latency)
{
    latency_.store(latency, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

OSStatus Device::SetSafetyOffsetAsync(UInt32 offset)
{
    // Same course as for the latency: store first, then notify, so that a reader prompted by the
    // notice finds the new offset.
    RequestConfigurationChange([this, offset] {
        if (SetSafetyOffsetImpl(offset) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioDevicePropertySafetyOffset,
                                  kAudioObjectPropertyScopeWildcard);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Device::SetSafetyOffsetImpl(UInt32 offset)
{
    safetyOffset_.store(offset, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

OSStatus Device::SetZeroTimeStampPeriodAsync(UInt32 period)
{
    // A period of 0 is accepted and brings back the default of one second, as
    // GetZeroTimeStampPeriod reads it.
    RequestConfigurationChange([this, period] {
        if (SetZeroTimeStampPeriodImpl(period) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioDevicePropertyZeroTimeStampPeriod);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Device::SetZeroTimeStampPeriodImpl(UInt32 period)
{
    zeroTimeStampPeriod_.store(period, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

// The rate is checked now, so a caller learns at once that it is unsupported. Both ends of a range
// count: with 44100 to 44100 and 48000 to 48000 listed, 48000 passes and 46000 is refused without
// any request to the host.
OSStatus Device::SetNominalSampleRateAsync(Float64 rate)
{
    const std::vector<AudioValueRange> available = GetAvailableSampleRates();
    const bool allowed = available.empty() ||
                         std::any_of(available.begin(), available.end(),
                                     [rate](const AudioValueRange& r) {
                                         return rate >= r.mMinimum && rate <= r.mMaximum;
                                     });
    if (!allowed) {
        return kAudioHardwareUnsupportedOperationError;
    }
    RequestConfigurationChange([this, rate] {
        if (SetNominalSampleRateImpl(rate) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioDevicePropertyNominalSampleRate);
        }
    });
    return kAudioHardwareNoError;
}

// The rate feeds the tick arithmetic in GetZeroTimeStampImpl and, while the stored period is 0,
// the period as well.
OSStatus Device::SetNominalSampleRateImpl(Float64 rate)
{
    nominalSampleRate_.store(rate, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

OSStatus Device::SetAvailableSampleRatesAsync(std::vector<AudioValueRange> rates)
{
    // The lambda is mutable so that the captured list can be moved on instead of copied. Each
    // closure runs at most once, so nothing reads the list after it has been moved out.
    RequestConfigurationChange([this, rates = std::move(rates)]() mutable {
        if (SetAvailableSampleRatesImpl(std::move(rates)) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioDevicePropertyAvailableNominalSampleRates);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Device::SetAvailableSampleRatesImpl(std::vector<AudioValueRange> rates)
{
    // The lists are exchanged under the lock because GetAvailableSampleRates copies from the same
    // vector on other threads.
    std::lock_guard lock(mutex_);
    availableSampleRates_ = std::move(rates);
    return kAudioHardwareNoError;
}

OSStatus Device::SetPreferredChannelsForStereoAsync(std::array<UInt32, 2> channels)
{
    // The pair is captured as a whole, and the notification names every scope since the property
    // is served for input and output alike.
    RequestConfigurationChange([this, channels] {
        if (SetPreferredChannelsForStereoImpl(channels) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioDevicePropertyPreferredChannelsForStereo,
                                  kAudioObjectPropertyScopeWildcard);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Device::SetPreferredChannelsForStereoImpl(std::array<UInt32, 2> channels)
{
    std::lock_guard lock(mutex_);
    preferredChannelsForStereo_ = channels;
    return kAudioHardwareNoError;
}

// The count has no property of its own; it shows through the default channel layout, so that is
// the selector notified. It also sets the channel number of streams made by AddStreamAsync from a
// direction alone.
OSStatus Device::SetPreferredChannelCountAsync(UInt32 channelCount)
{
    RequestConfigurationChange([this, channelCount] {
        if (SetPreferredChannelCountImpl(channelCount) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioDevicePropertyPreferredChannelLayout,
                                  kAudioObjectPropertyScopeWildcard);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Device::SetPreferredChannelCountImpl(UInt32 channelCount)
{
    preferredChannelCount_.store(channelCount, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

// These descriptions take the place of those made up from the channel count, but a raw layout
// still goes before them. An empty list brings the count back into force.
OSStatus Device::SetPreferredChannelsAsync(std::vector<AudioChannelDescription> channels)
{
    RequestConfigurationChange([this, channels = std::move(channels)]() mutable {
        if (SetPreferredChannelsImpl(std::move(channels)) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioDevicePropertyPreferredChannelLayout,
                                  kAudioObjectPropertyScopeWildcard);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Device::SetPreferredChannelsImpl(std::vector<AudioChannelDescription> channels)
{
    std::lock_guard lock(mutex_);
    preferredChannels_ = std::move(channels);
    return kAudioHardwareNoError;
}

// The bytes are passed on unchecked by GetPreferredChannelLayout, so they must form a complete
// AudioChannelLayout with all its descriptions. An empty vector returns to the layout built from
// the channels.
OSStatus Device::SetPreferredChannelLayoutAsync(std::vector<UInt8> channelLayout)
{
    RequestConfigurationChange([this, channelLayout = std::move(channelLayout)]() mutable {
        if (SetPreferredChannelLayoutImpl(std::move(channelLayout)) == kAudioHardwareNoError) {
            NotifyPropertyChanged(kAudioDevicePropertyPreferredChannelLayout,
                                  kAudioObjectPropertyScopeWildcard);
        }
    });
    return kAudioHardwareNoError;
}

OSStatus Device::SetPreferredChannelLayoutImpl(std::vector<UInt8> channelLayout)
{
    // Taken to match GetPreferredChannelLayout, which copies these bytes under the same mutex.
    std::lock_guard lock(mutex_);
    preferredChannelLayout_ = std::move(channelLayout);
    return kAudioHardwareNoError;
}

// Synchronous setters: change now and notify.

OSStatus Device::SetIsIdentifying(bool isIdentifying)
{
    // The Impl decides: only when it accepts does a notification go out, and its status reaches
    // the caller unchanged.
    const OSStatus status = SetIsIdentifyingImpl(isIdentifying);
    if (status == kAudioHardwareNoError) {
        NotifyPropertyChanged(kAudioObjectPropertyIdentify);
    }
    return status;
}

// Refuses whatever is asked and leaves isIdentifying_ alone, so SetIsIdentifying returns this
// error and sends no notification.
OSStatus Device::SetIsIdentifyingImpl(bool)
{
    return kAudioHardwareUnsupportedOperationError;
}

// Takes effect before it returns, without asking the host for a configuration change. The flag is
// stored before the notice, so a listener that reads back sees the new state.
OSStatus Device::SetIsAlive(bool isAlive)
{
    const OSStatus status = SetIsAliveImpl(isAlive);
    if (status == kAudioHardwareNoError) {
        NotifyPropertyChanged(kAudioDevicePropertyDeviceIsAlive);
    }
    return status;
}

OSStatus Device::SetIsAliveImpl(bool isAlive)
{
    isAlive_.store(isAlive, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

// Like SetIsAlive, the change is immediate and announced only if the Impl accepted it.
OSStatus Device::SetIsHidden(bool isHidden)
{
    const OSStatus status = SetIsHiddenImpl(isHidden);
    if (status == kAudioHardwareNoError) {
        NotifyPropertyChanged(kAudioDevicePropertyIsHidden);
    }
    return status;
}

OSStatus Device::SetIsHiddenImpl(bool isHidden)
{
    isHidden_.store(isHidden, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

// Notified with the wildcard scope because the property is served in the input and the output
// scope, both answered from this single flag.
OSStatus Device::SetCanBeDefaultDevice(bool value)
{
    const OSStatus status = SetCanBeDefaultDeviceImpl(value);
    if (status == kAudioHardwareNoError) {
        NotifyPropertyChanged(kAudioDevicePropertyDeviceCanBeDefaultDevice,
                              kAudioObjectPropertyScopeWildcard);
    }
    return status;
}

OSStatus Device::SetCanBeDefaultDeviceImpl(bool value)
{
    canBeDefault_.store(value, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

// Separate from SetCanBeDefaultDevice: a device may be open to ordinary sound and closed to system
// sounds, or the other way round.
OSStatus Device::SetCanBeDefaultSystemDevice(bool value)
{
    const OSStatus status = SetCanBeDefaultSystemDeviceImpl(value);
    if (status == kAudioHardwareNoError) {
        NotifyPropertyChanged(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
                              kAudioObjectPropertyScopeWildcard);
    }
    return status;
}

OSStatus Device::SetCanBeDefaultSystemDeviceImpl(bool value)
{
    canBeDefaultSystem_.store(value, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

// Streams and controls.

UInt32 Device::GetStreamCount(Direction dir) const
{
    // The counts are kept by PublishStreams whenever the list changes, so no lock is needed to
    // read them.
    return dir == Direction::Input ? inputStreamCount_.load() : outputStreamCount_.load();
}

// The index counts streams of the given direction only: with output, input, output in the list,
// output index 1 is the third entry. An index past the end gives null.
std::shared_ptr<Stream> Device::GetStreamByIndex(Direction dir, UInt32 idx) const
{
    std::lock_guard lock(mutex_);
    UInt32 seen = 0;
    for (const auto& stream : streams_) {
        // The && keeps seen from advancing on streams of the other direction; the order of the two
        // tests matters.
        if (stream->GetDirection() == dir && seen++ == idx) {
            return stream;
        }
    }
    return nullptr;
}

// Finds only streams that are in the list: one whose addition still waits for the host is not
// found yet.
std::shared_ptr<Stream> Device::GetStreamByID(AudioObjectID streamID) const
{
    std::lock_guard lock(mutex_);
    for (const auto& stream : streams_) {
        if (stream->GetID() == streamID) {
            return stream;
        }
    }
    return nullptr;
}

// Builds a format that matches the device's present rate and channel count, and leaves the
// remaining format fields at the defaults of StreamParameters.
std::shared_ptr<Stream> Device::AddStreamAsync(Direction dir)
{
    StreamParameters params;
    params.Direction = dir;
    params.Format.mSampleRate = GetNominalSampleRate();
    params.Format.mChannelsPerFrame = GetPreferredChannelCount();
    // Samples are packed and interleaved, so a frame holds one sample of each channel: 2 channels
    // of 32 bits make 8 bytes. The division turns bits into bytes.
    params.Format.mBytesPerFrame = params.Format.mChannelsPerFrame * (params.Format.mBitsPerChannel / 8);
    // Linear PCM has one frame to a packet, which makes the packet size equal to the frame size.
    params.Format.mFramesPerPacket = 1;
    params.Format.mBytesPerPacket = params.Format.mBytesPerFrame;
    UInt32 used = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& stream : streams_) {
            if (stream->GetDirection() == dir) {
                used += stream->GetChannelCount();
            }
        }
    }
    // Channel numbers start at 1 and run on across the streams of one direction: behind an
    // existing stereo stream the next one starts at channel 3.
    params.StartingChannel = 1 + used;
    return AddStreamAsync(params);
}

// shared_from_this needs the device to be held by a shared_ptr already, so streams cannot be added
// from its constructor. The stream is returned at once, though it may enter the list only later.
std::shared_ptr<Stream> Device::AddStreamAsync(const StreamParameters& params)
{
    auto stream = std::make_shared<Stream>(GetContext(),
                                           std::static_pointer_cast<Device>(shared_from_this()),
                                           params);
    AddStreamAsync(stream);
    return stream;
}

// A null stream is ignored without a request to the host.
void Device::AddStreamAsync(std::shared_ptr<Stream> stream)
{
    if (!stream) {
        return;
    }
    RequestConfigurationChange([this, stream] {
        {
            // The lock covers the list and its published copy only. It is released before the
            // object tree is changed and the notification sent, since whoever reacts may ask for
            // the stream IDs and so need mutex_.
            std::lock_guard lock(mutex_);
            // Checked when the change runs and not when it is requested, for the list may have
            // changed in between. A stream already present is left as it is, with no second
            // notification.
            if (std::find(streams_.begin(), streams_.end(), stream) != streams_.end()) {
                return;
            }
            streams_.push_back(stream);
            PublishStreams();
        }
        // Ownership comes before the notification, so that a listener who asks for the owned
        // objects finds the stream among them.
        AddOwnedObject(stream, ScopeOf(stream->GetDirection()));
        NotifyPropertiesChanged({kAudioDevicePropertyStreams, kAudioObjectPropertyOwnedObjects},
                                kAudioObjectPropertyScopeWildcard);
    });
}

// Makes three separate requests: one for the stream, one for a volume and one for a mute control,
// all in the stream's scope. Attaching the controls to the stream does not wait for the host.
std::shared_ptr<Stream> Device::AddStreamWithControlsAsync(Direction dir)
{
    auto stream = AddStreamAsync(dir);
    stream->AttachVolumeControl(AddVolumeControlAsync(ScopeOf(dir)));
    stream->AttachMuteControl(AddMuteControlAsync(ScopeOf(dir)));
    return stream;
}

// Differs from the overload above only in taking the whole stream description from the caller; the
// controls' scope follows params.Direction.
std::shared_ptr<Stream> Device::AddStreamWithControlsAsync(const StreamParameters& params)
{
    auto stream = AddStreamAsync(params);
    stream->AttachVolumeControl(AddVolumeControlAsync(ScopeOf(params.Direction)));
    stream->AttachMuteControl(AddMuteControlAsync(ScopeOf(params.Direction)));
    return stream;
}

void Device::RemoveStreamAsync(std::shared_ptr<Stream> stream)
{
    if (!stream) {
        return;
    }
    // The closure keeps its own reference, so the stream outlives its erasure from the list and
    // can still give its ID below.
    RequestConfigurationChange([this, stream] {
        {
            std::lock_guard lock(mutex_);
            auto it = std::find(streams_.begin(), streams_.end(), stream);
            // Removing a stream that is not in the list does nothing and notifies nobody, so a
            // repeated removal is harmless.
            if (it == streams_.end()) {
                return;
            }
            streams_.erase(it);
            // Must follow the erasure under the same lock, or the IO path would go on finding a
            // stream that the device no longer lists.
            PublishStreams();
        }
        RemoveOwnedObject(stream->GetID());
        NotifyPropertiesChanged({kAudioDevicePropertyStreams, kAudioObjectPropertyOwnedObjects},
                                kAudioObjectPropertyScopeWildcard);
    });
}

// Called with mutex_ held: what the IO path sees follows the stream list.
void Device::PublishStreams()
{
    UInt32 inputs = 0;
    UInt32 outputs = 0;
    // Counted afresh from the list each time, so the counters cannot drift from it through a
    // missed increment or decrement.
    for (const auto& stream : streams_) {
        (stream->GetDirection() == Direction::Input ? inputs : outputs)++;
    }
    // DoIOOperationImpl searches this copy and so never needs mutex_; the two counters serve
    // GetStreamCount and WillDoIOOperationImpl.
    streamsForIO_.Set(streams_);
    inputStreamCount_.store(inputs);
    outputStreamCount_.store(outputs);
}

// The scope must match exactly, unlike in GetControlIDs: asking for the global scope counts only
// controls that were themselves made with the global scope.
UInt32 Device::GetVolumeControlCount(AudioObjectPropertyScope scope) const
{
    std::lock_guard lock(mutex_);
    return static_cast<UInt32>(std::count_if(volumeControls_.begin(), volumeControls_.end(),
                                             [scope](const auto& c) { return c->GetScope() == scope; }));
}

// The index counts the controls of that scope in the order of adding; past the last one the answer
// is null.
std::shared_ptr<VolumeControl> Device::GetVolumeControlByIndex(AudioObjectPropertyScope scope,
                                                               UInt32 idx) const
{
    std::lock_guard lock(mutex_);
    UInt32 seen = 0;
    for (const auto& control : volumeControls_) {
        if (control->GetScope() == scope && seen++ == idx) {
            return control;
        }
    }
    return nullptr;
}

std::shared_ptr<VolumeControl> Device::GetVolumeControlByID(AudioObjectID controlID) const
{
    std::lock_guard lock(mutex_);
    for (const auto& control : volumeControls_) {
        if (control->GetID() == controlID) {
            return control;
        }
    }
    return nullptr;
}

std::shared_ptr<VolumeControl> Device::AddVolumeControlAsync(AudioObjectPropertyScope scope)
{
    VolumeControlParameters params;
    params.Scope = scope;
    return AddVolumeControlAsync(params);
}

// The control is usable as soon as it is returned, while its place in the device's list may still
// wait for the host.
std::shared_ptr<VolumeControl> Device::AddVolumeControlAsync(const VolumeControlParameters& params)
{
    auto control = std::make_shared<VolumeControl>(GetContext(), params);
    AddVolumeControlAsync(control);
    return control;
}

void Device::AddVolumeControlAsync(std::shared_ptr<VolumeControl> control)
{
    if (!control) {
        return;
    }
    RequestConfigurationChange([this, control] {
        {
            // Held just for the list, then released before ownership and notification, as in
            // AddStreamAsync.
            std::lock_guard lock(mutex_);
            volumeControls_.push_back(control);
        }
        AddOwnedObject(control, control->GetScope());
        // Two selectors, because the control appears both in the control list and among the owned
        // objects.
        NotifyPropertiesChanged({kAudioObjectPropertyControlList, kAudioObjectPropertyOwnedObjects},
                                kAudioObjectPropertyScopeWildcard);
    });
}

void Device::RemoveVolumeControlAsync(std::shared_ptr<VolumeControl> control)
{
    if (!control) {
        return;
    }
    // The captured reference keeps the control alive until its ID has been used to take it out of
    // the owned objects.
    RequestConfigurationChange([this, control] {
        {
            std::lock_guard lock(mutex_);
            auto it = std::find(volumeControls_.begin(), volumeControls_.end(), control);
            if (it == volumeControls_.end()) {
                return;
            }
            volumeControls_.erase(it);
        }
        RemoveOwnedObject(control->GetID());
        NotifyPropertiesChanged({kAudioObjectPropertyControlList, kAudioObjectPropertyOwnedObjects},
                                kAudioObjectPropertyScopeWildcard);
    });
}

// Exact scope match, as with the volume controls: global does not stand for all scopes here.
UInt32 Device::GetMuteControlCount(AudioObjectPropertyScope scope) const
{
    std::lock_guard lock(mutex_);
    return static_cast<UInt32>(std::count_if(muteControls_.begin(), muteControls_.end(),
                                             [scope](const auto& c) { return c->GetScope() == scope; }));
}

// Counts only mute controls; volume controls of the same scope have an index sequence of their
// own.
std::shared_ptr<MuteControl> Device::GetMuteControlByIndex(AudioObjectPropertyScope scope,
                                                           UInt32 idx) const
{
    std::lock_guard lock(mutex_);
    UInt32 seen = 0;
    for (const auto& control : muteControls_) {
        if (control->GetScope() == scope && seen++ == idx) {
            return control;
        }
    }
    return nullptr;
}

std::shared_ptr<MuteControl> Device::GetMuteControlByID(AudioObjectID controlID) const
{
    std::lock_guard lock(mutex_);
    for (const auto& control : muteControls_) {
        if (control->GetID() == controlID) {
            return control;
        }
    }
    return nullptr;
}

// Everything but the scope keeps the defaults of MuteControlParameters.
std::shared_ptr<MuteControl> Device::AddMuteControlAsync(AudioObjectPropertyScope scope)
{
    MuteControlParameters params;
    params.Scope = scope;
    return AddMuteControlAsync(params);
}

std::shared_ptr<MuteControl> Device::AddMuteControlAsync(const MuteControlParameters& params)
{
    auto control = std::make_shared<MuteControl>(GetContext(), params);
    AddMuteControlAsync(control);
    return control;
}

void Device::AddMuteControlAsync(std::shared_ptr<MuteControl> control)
{
    if (!control) {
        return;
    }
    // Runs at once or when the host allows it; until then GetControlIDs does not report the
    // control.
    RequestConfigurationChange([this, control] {
        {
            std::lock_guard lock(mutex_);
            muteControls_.push_back(control);
        }
        AddOwnedObject(control, control->GetScope());
        NotifyPropertiesChanged({kAudioObjectPropertyControlList, kAudioObjectPropertyOwnedObjects},
                                kAudioObjectPropertyScopeWildcard);
    });
}

void Device::RemoveMuteControlAsync(std::shared_ptr<MuteControl> control)
{
    if (!control) {
        return;
    }
    // A control missing from the list ends the change early, with neither an ownership change nor
    // a notification.
    RequestConfigurationChange([this, control] {
        {
            std::lock_guard lock(mutex_);
            auto it = std::find(muteControls_.begin(), muteControls_.end(), control);
            if (it == muteControls_.end()) {
                return;
            }
            muteControls_.erase(it);
        }
        RemoveOwnedObject(control->GetID());
        NotifyPropertiesChanged({kAudioObjectPropertyControlList, kAudioObjectPropertyOwnedObjects},
                                kAudioObjectPropertyScopeWildcard);
    });
}

// Handlers.

void Device::SetControlHandler(std::shared_ptr<ControlRequestHandler> handler)
{
    std::lock_guard lock(handlerMutex_);
    // The raw pointer must be taken before the move empties handler. Storing it first also means
    // that, when the assignment below drops the previous handler, controlHandler_ no longer points
    // to it. Null selects the built-in handler.
    controlHandler_.store(handler ? handler.get() : &noControlHandler_);
    controlHandlerOwned_ = std::move(handler);
}

// The device does not own a handler given this way: the caller must keep it alive for as long as
// it is installed. A handler owned from an earlier call is let go, after the pointer has moved on.
void Device::SetControlHandler(ControlRequestHandler* handler)
{
    std::lock_guard lock(handlerMutex_);
    controlHandler_.store(handler != nullptr ? handler : &noControlHandler_);
    controlHandlerOwned_.reset();
}

// Never null, since both setters replace null with the built-in handler.
ControlRequestHandler* Device::GetControlHandler() const
{
    return controlHandler_.load();
}

void Device::SetIOHandler(std::shared_ptr<IORequestHandler> handler)
{
    std::lock_guard lock(handlerMutex_);
    // Same order as in SetControlHandler: publish the pointer, then exchange the owner.
    // handlerMutex_ keeps two setters from mixing their pointer and owner.
    ioHandler_.store(handler ? handler.get() : &noIOHandler_);
    ioHandlerOwned_ = std::move(handler);
}

// The caller keeps ownership, and passing null returns the device to its built-in IO handler.
void Device::SetIOHandler(IORequestHandler* handler)
{
    std::lock_guard lock(handlerMutex_);
    ioHandler_.store(handler != nullptr ? handler : &noIOHandler_);
    ioHandlerOwned_.reset();
}

// A plain atomic load, so the IO path gets its handler without waiting for handlerMutex_.
IORequestHandler* Device::GetIOHandler() const
{
    return ioHandler_.load();
}

// Clients.

OSStatus Device::AddClient(AudioObjectID objectID, const AudioServerPlugInClientInfo* rawClientInfo)
{
    // The host names the object it means; an ID other than this device's is refused before
    // anything else is looked at.
    if (objectID != GetID()) {
        return kAudioHardwareBadObjectError;
    }
    if (rawClientInfo == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    ClientInfo info;
    info.ClientID = rawClientInfo->mClientID;
    info.ProcessID = rawClientInfo->mProcessID;
    info.IsNativeEndian = rawClientInfo->mIsNativeEndian != 0;
    // Turned into a std::string here, so the client keeps no reference to the host's CFString. A
    // missing bundle ID becomes an empty string.
    info.BundleID = ToString(rawClientInfo->mBundleID);
    // The control handler creates the client, and may refuse it by returning null, in which case
    // the host gets an error and the list stays as it was. It is called before clientsMutex_ is
    // taken.
    std::shared_ptr<Client> client = GetControlHandler()->OnAddClient(info);
    if (!client) {
        return kAudioHardwareUnspecifiedError;
    }
    // The list is changed by copying, editing and setting it back. The mutex keeps two such rounds
    // apart; without it the later Set would discard the other's client.
    std::lock_guard lock(clientsMutex_);
    ClientList list = clients_.Get();
    list.push_back(std::move(client));
    clients_.Set(std::move(list));
    return kAudioHardwareNoError;
}

// Clients are matched by the ID the host gave them, and an unknown ID is an error. The handler
// hears of the removal only after it has happened.
OSStatus Device::RemoveClient(AudioObjectID objectID,
                              const AudioServerPlugInClientInfo* rawClientInfo)
{
    if (objectID != GetID()) {
        return kAudioHardwareBadObjectError;
    }
    if (rawClientInfo == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(clientsMutex_);
        ClientList list = clients_.Get();
        auto it = std::find_if(list.begin(), list.end(), [rawClientInfo](const auto& c) {
            return c->GetClientID() == rawClientInfo->mClientID;
        });
        if (it == list.end()) {
            return kAudioHardwareIllegalOperationError;
        }
        // The reference is moved out before the entry is erased, so the client stays alive for the
        // handler.
        client = std::move(*it);
        list.erase(it);
        clients_.Set(std::move(list));
    }
    // Called after the lock is released, so a handler that looks at the client list sees it
    // without this client and does not wait on clientsMutex_.
    GetControlHandler()->OnRemoveClient(std::move(client));
    return kAudioHardwareNoError;
}

// Counts under the read lock instead of copying the whole list for its size.
UInt32 Device::GetClientCount() const
{
    auto lock = clients_.GetReadLock();
    return static_cast<UInt32>(lock.GetReference().size());
}

std::vector<std::shared_ptr<Client>> Device::GetClients() const
{
    return clients_.Get();
}

// The shared_ptr is copied while the read lock is held, so the client stays valid even if it is
// removed right after. An unknown ID gives null.
std::shared_ptr<Client> Device::GetClientByID(UInt32 clientID) const
{
    auto lock = clients_.GetReadLock();
    for (const auto& client : lock.GetReference()) {
        if (client->GetClientID() == clientID) {
            return client;
        }
    }
    return nullptr;
}

// IO. StartIO and StopIO run on request threads; the rest on the IO thread.

OSStatus Device::StartIO(AudioObjectID objectID, UInt32 clientID)
{
    if (objectID != GetID()) {
        return kAudioHardwareBadObjectError;
    }
    bool started = false;
    {
        // Held across StartIOImpl as well, so that a first start and a last stop on different
        // threads cannot overlap and leave the handler's state at odds with the count.
        std::lock_guard lock(ioMutex_);
        const UInt32 count = ioCount_.load();
        // The Impl gets the count from before this start, so 0 marks the first one. If it fails,
        // the count stays unchanged and no matching StopIO is due.
        if (OSStatus status = StartIOImpl(clientID, count); status != kAudioHardwareNoError) {
            return status;
        }
        ioCount_.store(count + 1);
        // Only the step from 0 to 1 changes the running state: a second client's start takes the
        // count from 1 to 2 and is not announced.
        started = count == 0;
    }
    if (started) {
        // Sent after ioMutex_ is released, so a reaction that starts or stops IO does not block on
        // it.
        NotifyPropertyChanged(kAudioDevicePropertyDeviceIsRunning);
    }
    return kAudioHardwareNoError;
}

// Only the first start reaches the control handler and resets the clock; later clients join the
// timeline that is already running.
OSStatus Device::StartIOImpl(UInt32, UInt32 startCount)
{
    if (startCount != 0) {
        return kAudioHardwareNoError;
    }
    if (OSStatus status = GetControlHandler()->OnStartIO(); status != kAudioHardwareNoError) {
        return status;
    }
    // Set only once the handler has agreed. The anchor is the host time of sample 0, and with the
    // counter at 0 GetZeroTimeStampImpl begins a new timeline from this moment.
    anchorHostTime_.store(mach_absolute_time());
    periodCounter_.store(0);
    return kAudioHardwareNoError;
}

OSStatus Device::StopIO(AudioObjectID objectID, UInt32 clientID)
{
    if (objectID != GetID()) {
        return kAudioHardwareBadObjectError;
    }
    bool stopped = false;
    {
        std::lock_guard lock(ioMutex_);
        const UInt32 count = ioCount_.load();
        // Refusing a stop without a start also keeps the unsigned count from wrapping below 0.
        if (count == 0) {
            return kAudioHardwareNotRunningError;
        }
        // The Impl gets the count as it will be after this stop. With two clients the first stop
        // passes 1 and nothing happens; the second passes 0 and ends IO.
        if (OSStatus status = StopIOImpl(clientID, count - 1); status != kAudioHardwareNoError) {
            return status;
        }
        // Lowered only after the Impl agreed, so after a failed stop the device still counts as
        // running.
        ioCount_.store(count - 1);
        stopped = count == 1;
    }
    if (stopped) {
        NotifyPropertyChanged(kAudioDevicePropertyDeviceIsRunning);
    }
    return kAudioHardwareNoError;
}

// The handler is told once, when the last client has stopped, as the counterpart of OnStartIO.
OSStatus Device::StopIOImpl(UInt32, UInt32 startCount)
{
    if (startCount == 0) {
        GetControlHandler()->OnStopIO();
    }
    return kAudioHardwareNoError;
}

// All three results are required; a missing one is refused before the clock is read.
OSStatus Device::GetZeroTimeStamp(AudioObjectID objectID, UInt32 clientID, Float64* outSampleTime,
                                  UInt64* outHostTime, UInt64* outSeed)
{
    if (objectID != GetID()) {
        return kAudioHardwareBadObjectError;
    }
    if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    const OSStatus status = GetZeroTimeStampImpl(clientID, outSampleTime, outHostTime, outSeed);
    if (status == kAudioHardwareNoError) {
        // Kept for DoIOOperationImpl, which passes it to the handler as the zero time, so the
        // handler sees the same reference point the host was given.
        lastZeroSampleTime_.store(*outSampleTime, std::memory_order_relaxed);
    }
    return status;
}

// Builds a clock from the host's own: zero time stamps lie one period apart, counted from the
// anchor that the first start set.
OSStatus Device::GetZeroTimeStampImpl(UInt32, Float64* outSampleTime, UInt64* outHostTime,
                                      UInt64* outSeed)
{
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    // The timebase gives nanoseconds per tick as numer / denom, so the fraction is turned over
    // here. With 125 / 3 this makes 24,000,000 ticks a second; with 1 / 1 it makes 1,000,000,000.
    const Float64 ticksPerSecond =
        static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer) * 1000000000.0;
    const Float64 ticksPerFrame = ticksPerSecond / GetNominalSampleRate();
    const UInt64 period = GetZeroTimeStampPeriod();
    // Continuing with 24,000,000 ticks at 48000 Hz: 500 ticks per frame, and a period of 48000
    // frames lasts 24,000,000 ticks.
    const Float64 ticksPerPeriod = ticksPerFrame * static_cast<Float64>(period);

    const UInt64 anchor = anchorHostTime_.load(std::memory_order_relaxed);
    UInt64 counter = periodCounter_.load(std::memory_order_relaxed);
    const UInt64 now = mach_absolute_time();
    // The counter moves on once the next boundary has been reached, by one step per call. With
    // anchor 1000 and 24,000,000 ticks a period, the first step comes at 24,001,000 and yields
    // sample time 48000. Each host time is computed from the anchor, not from the one before, so
    // rounding errors do not add up.
    if (now >= anchor + static_cast<UInt64>(static_cast<Float64>(counter + 1) * ticksPerPeriod)) {
        ++counter;
        periodCounter_.store(counter, std::memory_order_relaxed);
    }
    *outSampleTime = static_cast<Float64>(counter * period);
    *outHostTime = anchor + static_cast<UInt64>(static_cast<Float64>(counter) * ticksPerPeriod);
    *outSeed = 1;
    return kAudioHardwareNoError;
}

// Both answers are set to false before the Impl runs, so they hold a defined value even when it
// fails.
OSStatus Device::WillDoIOOperation(AudioObjectID objectID, UInt32 clientID, UInt32 operationID,
                                   Boolean* outWillDo, Boolean* outWillDoInPlace)
{
    if (objectID != GetID()) {
        return kAudioHardwareBadObjectError;
    }
    if (outWillDo == nullptr || outWillDoInPlace == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    *outWillDo = false;
    *outWillDoInPlace = false;
    return WillDoIOOperationImpl(clientID, operationID, outWillDo, outWillDoInPlace);
}

// Tells the host which operations to call. With mixing on, output arrives mixed, through
// ProcessMix and WriteMix; with mixing off, each client's output comes by itself through
// MixOutput. An output operation is therefore never enabled on both paths.
OSStatus Device::WillDoIOOperationImpl(UInt32, UInt32 operationID, Boolean* outWillDo,
                                       Boolean* outWillDoInPlace)
{
    // Read from the counters of PublishStreams: a direction without streams has no operations, and
    // no lock is needed to find out.
    const bool hasInput = inputStreamCount_.load(std::memory_order_relaxed) > 0;
    const bool hasOutput = outputStreamCount_.load(std::memory_order_relaxed) > 0;
    bool willDo = false;
    switch (operationID) {
    case kAudioServerPlugInIOOperationReadInput:
    case kAudioServerPlugInIOOperationProcessInput:
        willDo = hasInput;
        break;
    case kAudioServerPlugInIOOperationMixOutput:
        willDo = hasOutput && !params_.EnableMixing;
        break;
    case kAudioServerPlugInIOOperationProcessMix:
    case kAudioServerPlugInIOOperationWriteMix:
        willDo = hasOutput && params_.EnableMixing;
        break;
    // An operation not named above is declined, which matches DoIOOperationImpl doing nothing for
    // it.
    default:
        break;
    }
    *outWillDo = willDo;
    *outWillDoInPlace = true;
    return kAudioHardwareNoError;
}

OSStatus Device::BeginIOOperation(AudioObjectID objectID, UInt32 clientID, UInt32 operationID,
                                  UInt32 ioBufferFrameSize,
                                  const AudioServerPlugInIOCycleInfo* ioCycleInfo)
{
    if (objectID != GetID()) {
        return kAudioHardwareBadObjectError;
    }
    return BeginIOOperationImpl(clientID, operationID, ioBufferFrameSize, ioCycleInfo);
}

// Nothing needs to be prepared, because DoIOOperationImpl finds its stream, client and handler
// anew on each call.
OSStatus Device::BeginIOOperationImpl(UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*)
{
    return kAudioHardwareNoError;
}

// Checks the device ID only; the stream and client IDs are resolved in DoIOOperationImpl.
OSStatus Device::DoIOOperation(AudioObjectID objectID, AudioObjectID streamID, UInt32 clientID,
                               UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                               void* ioMainBuffer, void* ioSecondaryBuffer)
{
    if (objectID != GetID()) {
        return kAudioHardwareBadObjectError;
    }
    return DoIOOperationImpl(streamID, clientID, operationID, ioBufferFrameSize, ioCycleInfo,
                             ioMainBuffer, ioSecondaryBuffer);
}

// Resolves the stream and the client, then hands the main buffer to the IO handler, which works on
// it in place; the secondary buffer is not used.
OSStatus Device::DoIOOperationImpl(AudioObjectID streamID, UInt32 clientID, UInt32 operationID,
                                   UInt32 ioBufferFrameSize,
                                   const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                                   void* ioMainBuffer, void*)
{
    if (ioCycleInfo == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // Held until the function returns. The search keeps a pointer into the list instead of copying
    // the shared_ptr, which spares the reference counting, and that pointer is good only while
    // this lock lasts.
    auto streams = streamsForIO_.GetReadLock();
    const std::shared_ptr<Stream>* stream = nullptr;
    for (const auto& candidate : streams.GetReference()) {
        if (candidate->GetID() == streamID) {
            stream = &candidate;
            break;
        }
    }
    // An unknown stream is an error, since without its format the size of the buffer cannot be
    // worked out.
    if (stream == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // The client list is locked for reading in the same way, so the pointer found below stays
    // valid through the handler calls.
    auto clients = clients_.GetReadLock();
    // Starts at the empty client, so an ID that matches nobody is no error: the handler is called
    // with a null client.
    const std::shared_ptr<Client>* client = &kNoClient;
    for (const auto& candidate : clients.GetReference()) {
        if (candidate->GetClientID() == clientID) {
            client = &candidate;
            break;
        }
    }

    // Loaded once, so both calls of the MixOutput case reach the same handler even if another is
    // installed meanwhile.
    IORequestHandler* handler = GetIOHandler();
    const Float64 zero = lastZeroSampleTime_.load(std::memory_order_relaxed);
    // Input operations are given the cycle's input time and output operations its output time;
    // both are sample times on the device's timeline.
    const Float64 input = ioCycleInfo->mInputTime.mSampleTime;
    const Float64 output = ioCycleInfo->mOutputTime.mSampleTime;
    const AudioStreamBasicDescription format = (*stream)->GetPhysicalFormat();
    // The size follows from the stream's physical format: 512 frames of 8 bytes make 4096 bytes.
    const UInt32 bytes = ioBufferFrameSize * format.mBytesPerFrame;
    const UInt32 channels = format.mChannelsPerFrame;
    auto* samples = static_cast<Float32*>(ioMainBuffer);

    // Settles the buffer before dispatch: the five operations handled below need one, while any
    // other operation succeeds without touching anything.
    switch (operationID) {
    case kAudioServerPlugInIOOperationReadInput:
    case kAudioServerPlugInIOOperationProcessInput:
    case kAudioServerPlugInIOOperationMixOutput:
    case kAudioServerPlugInIOOperationProcessMix:
    case kAudioServerPlugInIOOperationWriteMix:
        if (ioMainBuffer == nullptr) {
            return kAudioHardwareIllegalOperationError;
        }
        break;
    default:
        return kAudioHardwareNoError;
    }

    switch (operationID) {
    case kAudioServerPlugInIOOperationReadInput:
        // Reading input fills the buffer in the physical format, hence the plain pointer and the
        // byte count; the processing hooks get Float32 samples with frame and channel counts.
        handler->OnReadClientInput(*client, *stream, zero, input, ioMainBuffer, bytes);
        break;
    case kAudioServerPlugInIOOperationProcessInput:
        handler->OnProcessClientInput(*client, *stream, zero, input, samples, ioBufferFrameSize,
                                      channels);
        break;
    case kAudioServerPlugInIOOperationMixOutput:
        // Processing comes before writing on the same buffer, so what is written already carries
        // the changes made by the processing hook.
        handler->OnProcessClientOutput(*client, *stream, zero, output, samples, ioBufferFrameSize,
                                       channels);
        handler->OnWriteClientOutput(*client, *stream, zero, output, samples, ioBufferFrameSize,
                                     channels);
        break;
    case kAudioServerPlugInIOOperationProcessMix:
        // Mixed sound belongs to no single client, so the two mix hooks are not given one.
        handler->OnProcessMixedOutput(*stream, zero, output, samples, ioBufferFrameSize, channels);
        break;
    case kAudioServerPlugInIOOperationWriteMix:
        handler->OnWriteMixedOutput(*stream, zero, output, ioMainBuffer, bytes);
        break;
    default:
        break;
    }
    return kAudioHardwareNoError;
}

OSStatus Device::EndIOOperation(AudioObjectID objectID, UInt32 clientID, UInt32 operationID,
                                UInt32 ioBufferFrameSize,
                                const AudioServerPlugInIOCycleInfo* ioCycleInfo)
{
    if (objectID != GetID()) {
        return kAudioHardwareBadObjectError;
    }
    return EndIOOperationImpl(clientID, operationID, ioBufferFrameSize, ioCycleInfo);
}

// Nothing to undo: the read locks of DoIOOperationImpl are gone by the time it returns.
OSStatus Device::EndIOOperationImpl(UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*)
{
    return kAudioHardwareNoError;
}

// Configuration changes.

void Device::RequestConfigurationChange(std::function<void()> func)
{
    // Runs the change on the spot if there is no host to ask, if the device has no owner yet, or
    // if this thread is already inside a change of this device. The last case keeps nested
    // requests, such as a stream added by another change, in the same round.
    AudioServerPlugInHostRef host = GetContext()->Host.load();
    if (host == nullptr || host->RequestDeviceConfigurationChange == nullptr || !HasOwner() ||
        tChangingDevice == this) {
        if (func) {
            func();
        }
        return;
    }
    UInt64 action = 0;
    {
        // The closure is filed under a fresh number before the host is asked. Otherwise
        // PerformConfigurationChange could arrive with a number not yet in the map and be refused.
        std::lock_guard lock(changeMutex_);
        action = nextChangeAction_++;
        pendingChanges_[action] = std::move(func);
    }
    // Called without changeMutex_, because the host may answer with PerformConfigurationChange or
    // AbortConfigurationChange, both of which take it.
    host->RequestDeviceConfigurationChange(host, GetID(), action, nullptr);
}

// Only the raw owner pointer is captured, so the owner must live until the change has run. A null
// owner is ignored.
void Device::RequestOwnershipChange(Object* owner, bool shouldHaveOwnership)
{
    if (owner == nullptr) {
        return;
    }
    RequestConfigurationChange([this, owner, shouldHaveOwnership] {
        if (shouldHaveOwnership) {
            // Hands out a shared reference to this device, which therefore must itself be held by
            // a shared_ptr.
            owner->AddOwnedObject(shared_from_this());
        } else {
            owner->RemoveOwnedObject(GetID());
        }
    });
}

// The host's answer to RequestConfigurationChange, carrying the number given out there. An unknown
// number, or one already performed or aborted, is an error.
OSStatus Device::PerformConfigurationChange(AudioObjectID objectID, UInt64 changeAction, void*)
{
    if (objectID != GetID()) {
        return kAudioHardwareBadObjectError;
    }
    std::function<void()> func;
    {
        std::lock_guard lock(changeMutex_);
        auto it = pendingChanges_.find(changeAction);
        if (it == pendingChanges_.end()) {
            return kAudioHardwareIllegalOperationError;
        }
        // Taken out of the map under the lock but run after its release. Each change thus runs at
        // most once, and the closure is free to use methods that take changeMutex_.
        func = std::move(it->second);
        pendingChanges_.erase(it);
    }
    // The earlier value is kept and put back below, so a change of another device that is under
    // way on this thread keeps its mark when this one ends.
    const Device* outer = tChangingDevice;
    tChangingDevice = this;
    if (func) {
        func();
    }
    tChangingDevice = outer;
    return kAudioHardwareNoError;
}

// Drops the closure without running it, so nothing changes and no notification is sent. The setter
// that made the request has long since returned success, and its caller is not told.
OSStatus Device::AbortConfigurationChange(AudioObjectID objectID, UInt64 changeAction, void*)
{
    if (objectID != GetID()) {
        return kAudioHardwareBadObjectError;
    }
    // erase reports how many entries it removed, 0 or 1, which tells a pending number from an
    // unknown one.
    std::lock_guard lock(changeMutex_);
    return pendingChanges_.erase(changeAction) != 0 ? kAudioHardwareNoError
                                                    : kAudioHardwareIllegalOperationError;
}

const PropertyEntry* Device::FindProperty(const AudioObjectPropertyAddress& address) const
{
    // The icon exists only when the record names one.
    if (address.mSelector == kAudioDevicePropertyIcon && GetIconURL().empty()) {
        // Goes round the device table, whose icon row would otherwise answer with an empty URL.
        return Object::FindProperty(address);
    }
    // The device's rows go before those of Object, so a selector known to both is answered here.
    if (const PropertyEntry* entry = detail::Lookup(kDeviceProperties, address)) {
        return entry;
    }
    return Object::FindProperty(address);
}

}  // namespace aspl
