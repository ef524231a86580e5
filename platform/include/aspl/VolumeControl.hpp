// A volume control: raw steps mapped linearly to decibels and by a square-law curve to the
// scalar value, which is the gain the default processing applies.
#pragma once

#include <aspl/Object.hpp>

#include <atomic>

namespace aspl {

struct VolumeControlParameters {
    AudioObjectPropertyScope Scope = kAudioObjectPropertyScopeOutput;
    SInt32 MinRawVolume = 0;
    SInt32 MaxRawVolume = 96;
    Float32 MinDecibelVolume = -96.0f;
    Float32 MaxDecibelVolume = 0.0f;
};

class VolumeControl : public Object {
public:
    explicit VolumeControl(std::shared_ptr<const Context> context,
                           const VolumeControlParameters& params = {});

    AudioClassID GetClass() const override;
    AudioClassID GetBaseClass() const override;
    bool IsInstance(AudioClassID classID) const override;

    // Backs kAudioControlPropertyScope.
    virtual AudioObjectPropertyScope GetScope() const;
    // Backs kAudioControlPropertyElement (the main element).
    virtual AudioObjectPropertyElement GetElement() const;

    // The raw step; starts at the maximum (scalar 1, 0 dB). Lock-free.
    virtual SInt32 GetRawValue() const;
    // Clamps to the raw range; notifies scalar and decibel value when it changes.
    OSStatus SetRawValue(SInt32 value);

    // Backs kAudioLevelControlPropertyDecibelValue.
    virtual Float32 GetDecibelValue() const;
    virtual OSStatus SetDecibelValue(Float32 value);

    // Backs kAudioLevelControlPropertyScalarValue. Lock-free.
    virtual Float32 GetScalarValue() const;
    virtual OSStatus SetScalarValue(Float32 value);

    virtual AudioValueRange GetRawRange() const;
    // Backs kAudioLevelControlPropertyDecibelRange.
    virtual AudioValueRange GetDecibelRange() const;

    // Back kAudioLevelControlPropertyConvertScalarToDecibels / ConvertDecibelsToScalar.
    virtual Float32 ConvertScalarToDecibels(Float32 value) const;
    virtual Float32 ConvertDecibelsToScalar(Float32 value) const;

    // Multiplies every sample by the scalar value, then clips to [-1, 1]. Real-time safe.
    virtual void ApplyProcessing(Float32* frames, UInt32 frameCount, UInt32 channelCount) const;

protected:
    virtual OSStatus SetRawValueImpl(SInt32 value);
    const detail::PropertyEntry* FindProperty(
        const AudioObjectPropertyAddress& address) const override;

private:
    Float32 RawToScalar(SInt32 raw) const;
    SInt32 ScalarToRaw(Float32 scalar) const;

    const VolumeControlParameters params_;
    std::atomic<SInt32> raw_;
};

}  // namespace aspl
