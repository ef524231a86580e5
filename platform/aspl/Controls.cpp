// Volume and mute controls.
#include "Properties.hpp"
#include "Realtime.hpp"

#include <aspl/MuteControl.hpp>
#include <aspl/VolumeControl.hpp>

#include <algorithm>
#include <cmath>

namespace aspl {

using detail::PropertyEntry;
using detail::PropertyQuery;
using detail::PropertyScope;
using detail::PropertyValue;

namespace {

// The decibel spans above which the scalar follows a square law (below: linear).
constexpr Float32 kSquareLawAboveDecibels = 30.0f;

// kAudioLevelControlPropertyConvertScalarToDecibels and back: the input arrives in the buffer.
template <Float32 (VolumeControl::*Convert)(Float32) const>
OSStatus ConvertInPlace(const Object& self, const PropertyQuery& query, PropertyValue& out)
{
    // A query that brings no input is answered with 0, still a Float32 in size; input shorter than
    // a Float32 is refused before anything is read from it.
    Float32 value = 0;
    if (query.data != nullptr) {
        if (query.dataSize < sizeof(Float32)) {
            return kAudioHardwareBadPropertySizeError;
        }
        // Copied bytewise, since nothing here promises that the caller's buffer is aligned for a
        // Float32.
        std::memcpy(&value, query.data, sizeof value);
        value = (static_cast<const VolumeControl&>(self).*Convert)(value);
    }
    out = PropertyValue::Of(value);
    return kAudioHardwareNoError;
}

// Only VolumeControl::FindProperty looks rows up here, which keeps the casts from Object to
// VolumeControl valid. The scalar and decibel setters both end in SetRawValue, so they move the
// same stored value; the other rows have no setter.
const PropertyEntry kVolumeProperties[] = {
    {kAudioControlPropertyScope, PropertyScope::Any, detail::Get<&VolumeControl::GetScope>,
     nullptr},
    {kAudioControlPropertyElement, PropertyScope::Any, detail::Get<&VolumeControl::GetElement>,
     nullptr},
    {kAudioLevelControlPropertyScalarValue, PropertyScope::Any,
     detail::Get<&VolumeControl::GetScalarValue>,
     [](Object& self, const void* data, UInt32 size) {
         return detail::SetFixed<Float32>(data, size, [&](Float32 v) {
             return static_cast<VolumeControl&>(self).SetScalarValue(v);
         });
     }},
    {kAudioLevelControlPropertyDecibelValue, PropertyScope::Any,
     detail::Get<&VolumeControl::GetDecibelValue>,
     [](Object& self, const void* data, UInt32 size) {
         return detail::SetFixed<Float32>(data, size, [&](Float32 v) {
             return static_cast<VolumeControl&>(self).SetDecibelValue(v);
         });
     }},
    {kAudioLevelControlPropertyDecibelRange, PropertyScope::Any,
     detail::Get<&VolumeControl::GetDecibelRange>, nullptr},
    {kAudioLevelControlPropertyConvertScalarToDecibels, PropertyScope::Any,
     ConvertInPlace<&VolumeControl::ConvertScalarToDecibels>, nullptr},
    {kAudioLevelControlPropertyConvertDecibelsToScalar, PropertyScope::Any,
     ConvertInPlace<&VolumeControl::ConvertDecibelsToScalar>, nullptr},
};

// Looked up only by MuteControl::FindProperty, so the cast holds. The value travels as a UInt32,
// and any nonzero number means muted.
const PropertyEntry kMuteProperties[] = {
    {kAudioControlPropertyScope, PropertyScope::Any, detail::Get<&MuteControl::GetScope>, nullptr},
    {kAudioControlPropertyElement, PropertyScope::Any, detail::Get<&MuteControl::GetElement>,
     nullptr},
    {kAudioBooleanControlPropertyValue, PropertyScope::Any, detail::Get<&MuteControl::GetIsMuted>,
     [](Object& self, const void* data, UInt32 size) {
         return detail::SetFixed<UInt32>(data, size, [&](UInt32 v) {
             return static_cast<MuteControl&>(self).SetIsMuted(v != 0);
         });
     }},
};

}  // namespace

// raw_ starts at the top of its range, so a new control stands at full volume until a setter runs.
VolumeControl::VolumeControl(std::shared_ptr<const Context> context,
                             const VolumeControlParameters& params)
    : Object(std::move(context), "VolumeControl"), params_(params), raw_(params.MaxRawVolume)
{
}

AudioClassID VolumeControl::GetClass() const
{
    return kAudioVolumeControlClassID;
}

AudioClassID VolumeControl::GetBaseClass() const
{
    return kAudioLevelControlClassID;
}

// Answers for the whole class chain, so a search by the level or the general control class finds a
// volume control too.
bool VolumeControl::IsInstance(AudioClassID classID) const
{
    return classID == kAudioVolumeControlClassID || classID == kAudioLevelControlClassID ||
           classID == kAudioControlClassID || Object::IsInstance(classID);
}

AudioObjectPropertyScope VolumeControl::GetScope() const
{
    return params_.Scope;
}

AudioObjectPropertyElement VolumeControl::GetElement() const
{
    return kAudioObjectPropertyElementMain;
}

// raw_ is the one stored volume; the scalar and decibel values are worked out from it on each
// read. It publishes no other data, so relaxed order is enough.
SInt32 VolumeControl::GetRawValue() const
{
    return raw_.load(std::memory_order_relaxed);
}

// Setting the present value again succeeds without a notification. Otherwise the store comes
// first, so a listener that reads back meets the new value; both selectors are named because both
// derive from raw_.
OSStatus VolumeControl::SetRawValue(SInt32 value)
{
    if (value == GetRawValue()) {
        return kAudioHardwareNoError;
    }
    const OSStatus status = SetRawValueImpl(value);
    if (status == kAudioHardwareNoError) {
        NotifyPropertiesChanged(
            {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue},
            GetScope(), GetElement());
    }
    return status;
}

// Out-of-range values are pulled to the nearest end, not refused: with a range of 0 to 100, 130 is
// stored as 100. std::clamp requires that MinRawVolume does not exceed MaxRawVolume.
OSStatus VolumeControl::SetRawValueImpl(SInt32 value)
{
    raw_.store(std::clamp(value, params_.MinRawVolume, params_.MaxRawVolume),
               std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

// Maps raw steps onto decibels in a straight line: with raw 0 to 100 and -60 to 0 dB, raw 50 gives
// -30 dB. A range without steps would divide by zero, so it reports the maximum.
Float32 VolumeControl::GetDecibelValue() const
{
    const SInt32 span = params_.MaxRawVolume - params_.MinRawVolume;
    if (span <= 0) {
        return params_.MaxDecibelVolume;
    }
    const Float32 fraction = static_cast<Float32>(GetRawValue() - params_.MinRawVolume) /
                             static_cast<Float32>(span);
    return params_.MinDecibelVolume +
           fraction * (params_.MaxDecibelVolume - params_.MinDecibelVolume);
}

// The inverse of GetDecibelValue: with raw 0 to 100 and -60 to 0 dB, -30 dB is half way and
// becomes raw 50. Rounding to the nearest step means the value read back can differ a little from
// the one set.
OSStatus VolumeControl::SetDecibelValue(Float32 value)
{
    const Float32 dbSpan = params_.MaxDecibelVolume - params_.MinDecibelVolume;
    if (dbSpan <= 0) {
        return SetRawValue(params_.MaxRawVolume);
    }
    const Float32 clamped = std::clamp(value, params_.MinDecibelVolume, params_.MaxDecibelVolume);
    const Float32 fraction = (clamped - params_.MinDecibelVolume) / dbSpan;
    const auto raw = static_cast<SInt32>(std::lround(
        fraction * static_cast<Float32>(params_.MaxRawVolume - params_.MinRawVolume)));
    return SetRawValue(params_.MinRawVolume + raw);
}

// Must stay the inverse of ScalarToRaw. With raw 0 to 100, raw 50 is the fraction 0.5: over a 60
// dB span that gives 0.25 by the square law, over a 20 dB span it stays 0.5.
Float32 VolumeControl::RawToScalar(SInt32 raw) const
{
    const SInt32 span = params_.MaxRawVolume - params_.MinRawVolume;
    if (span <= 0) {
        return 1.0f;
    }
    const Float32 fraction =
        static_cast<Float32>(raw - params_.MinRawVolume) / static_cast<Float32>(span);
    if (params_.MaxDecibelVolume - params_.MinDecibelVolume > kSquareLawAboveDecibels) {
        return fraction * fraction;
    }
    return fraction;
}

// The square root undoes the square in RawToScalar: over a 60 dB span scalar 0.25 becomes 0.5,
// thus raw 50 of 0 to 100, while over 20 dB it becomes raw 25.
SInt32 VolumeControl::ScalarToRaw(Float32 scalar) const
{
    const Float32 clamped = std::clamp(scalar, 0.0f, 1.0f);
    const Float32 fraction =
        params_.MaxDecibelVolume - params_.MinDecibelVolume > kSquareLawAboveDecibels
            ? std::sqrt(clamped)
            : clamped;
    const auto steps = static_cast<SInt32>(std::lround(
        fraction * static_cast<Float32>(params_.MaxRawVolume - params_.MinRawVolume)));
    return params_.MinRawVolume + steps;
}

Float32 VolumeControl::GetScalarValue() const
{
    return RawToScalar(GetRawValue());
}

// The scalar is stored as a whole raw step: with raw 0 to 100 and the square law, 0.3 has the root
// 0.548, is kept as raw 55 and reads back as 0.3025.
OSStatus VolumeControl::SetScalarValue(Float32 value)
{
    return SetRawValue(ScalarToRaw(value));
}

AudioValueRange VolumeControl::GetRawRange() const
{
    return {static_cast<Float64>(params_.MinRawVolume), static_cast<Float64>(params_.MaxRawVolume)};
}

AudioValueRange VolumeControl::GetDecibelRange() const
{
    return {params_.MinDecibelVolume, params_.MaxDecibelVolume};
}

// Pure arithmetic that neither reads nor moves raw_, and so is not rounded to raw steps. On -60 to
// 0 dB, 0.25 has the root 0.5 and gives -30 dB.
Float32 VolumeControl::ConvertScalarToDecibels(Float32 value) const
{
    const Float32 clamped = std::clamp(value, 0.0f, 1.0f);
    const Float32 dbSpan = params_.MaxDecibelVolume - params_.MinDecibelVolume;
    const Float32 fraction = dbSpan > kSquareLawAboveDecibels ? std::sqrt(clamped) : clamped;
    return params_.MinDecibelVolume + fraction * dbSpan;
}

// Undoes ConvertScalarToDecibels: -30 dB on -60 to 0 is the fraction 0.5, squared to 0.25. An
// empty decibel range has no slope to invert and counts as full volume.
Float32 VolumeControl::ConvertDecibelsToScalar(Float32 value) const
{
    const Float32 dbSpan = params_.MaxDecibelVolume - params_.MinDecibelVolume;
    if (dbSpan <= 0) {
        return 1.0f;
    }
    const Float32 clamped = std::clamp(value, params_.MinDecibelVolume, params_.MaxDecibelVolume);
    const Float32 fraction = (clamped - params_.MinDecibelVolume) / dbSpan;
    return dbSpan > kSquareLawAboveDecibels ? fraction * fraction : fraction;
}

void VolumeControl::ApplyProcessing(Float32* frames, UInt32 frameCount, UInt32 channelCount) const
{
    // Read once, so the whole buffer gets one gain even if the volume is set meanwhile. The scalar
    // is itself the linear factor: at 0.25 a sample of 0.8 becomes 0.2.
    const Float32 gain = GetScalarValue();
    // Widened before the multiplication, so the product is not cut to 32 bits. The count covers
    // interleaved samples of all channels.
    const size_t samples = size_t{frameCount} * channelCount;
    for (size_t i = 0; i < samples; ++i) {
        // Samples beyond full scale are cut to the range -1 to 1 even when the gain is 1.
        frames[i] = std::clamp(frames[i] * gain, -1.0f, 1.0f);
    }
}

// The control's own rows win; what they lack is left to Object, which answers for the properties
// common to all objects.
const PropertyEntry* VolumeControl::FindProperty(const AudioObjectPropertyAddress& address) const
{
    if (const PropertyEntry* entry = detail::Lookup(kVolumeProperties, address)) {
        return entry;
    }
    return Object::FindProperty(address);
}

MuteControl::MuteControl(std::shared_ptr<const Context> context,
                         const MuteControlParameters& params)
    : Object(std::move(context), "MuteControl"), params_(params)
{
}

AudioClassID MuteControl::GetClass() const
{
    return kAudioMuteControlClassID;
}

AudioClassID MuteControl::GetBaseClass() const
{
    return kAudioBooleanControlClassID;
}

bool MuteControl::IsInstance(AudioClassID classID) const
{
    return classID == kAudioMuteControlClassID || classID == kAudioBooleanControlClassID ||
           classID == kAudioControlClassID || Object::IsInstance(classID);
}

AudioObjectPropertyScope MuteControl::GetScope() const
{
    return params_.Scope;
}

AudioObjectPropertyElement MuteControl::GetElement() const
{
    return kAudioObjectPropertyElementMain;
}

bool MuteControl::GetIsMuted() const
{
    return muted_.load(std::memory_order_relaxed);
}

// Repeating the present state succeeds silently. A change is stored before the notification, and a
// failed store sends none.
OSStatus MuteControl::SetIsMuted(bool isMuted)
{
    if (isMuted == GetIsMuted()) {
        return kAudioHardwareNoError;
    }
    const OSStatus status = SetIsMutedImpl(isMuted);
    if (status == kAudioHardwareNoError) {
        NotifyPropertyChanged(kAudioBooleanControlPropertyValue, GetScope(), GetElement());
    }
    return status;
}

OSStatus MuteControl::SetIsMutedImpl(bool isMuted)
{
    muted_.store(isMuted, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

// Zero bytes are 0.0f, so memset silences the interleaved samples; while not muted the buffer is
// left untouched.
void MuteControl::ApplyProcessing(Float32* frames, UInt32 frameCount, UInt32 channelCount) const
{
    if (GetIsMuted()) {
        std::memset(frames, 0, size_t{frameCount} * channelCount * sizeof(Float32));
    }
}

const PropertyEntry* MuteControl::FindProperty(const AudioObjectPropertyAddress& address) const
{
    if (const PropertyEntry* entry = detail::Lookup(kMuteProperties, address)) {
        return entry;
    }
    return Object::FindProperty(address);
}

}  // namespace aspl
