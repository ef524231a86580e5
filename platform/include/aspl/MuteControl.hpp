// A mute control: while muted the default processing silences the buffer.
#pragma once

#include <aspl/Object.hpp>

#include <atomic>

namespace aspl {

struct MuteControlParameters {
    AudioObjectPropertyScope Scope = kAudioObjectPropertyScopeOutput;
};

class MuteControl : public Object {
public:
    explicit MuteControl(std::shared_ptr<const Context> context,
                         const MuteControlParameters& params = {});

    AudioClassID GetClass() const override;
    AudioClassID GetBaseClass() const override;
    bool IsInstance(AudioClassID classID) const override;

    // Backs kAudioControlPropertyScope.
    virtual AudioObjectPropertyScope GetScope() const;
    // Backs kAudioControlPropertyElement (the main element).
    virtual AudioObjectPropertyElement GetElement() const;

    // Backs kAudioBooleanControlPropertyValue; starts false. Lock-free.
    virtual bool GetIsMuted() const;
    // Notifies the value when it changes.
    OSStatus SetIsMuted(bool isMuted);

    // Zeroes the buffer while muted. Real-time safe.
    virtual void ApplyProcessing(Float32* frames, UInt32 frameCount, UInt32 channelCount) const;

protected:
    virtual OSStatus SetIsMutedImpl(bool isMuted);
    const detail::PropertyEntry* FindProperty(
        const AudioObjectPropertyAddress& address) const override;

private:
    const MuteControlParameters params_;
    std::atomic<bool> muted_{false};
};

}  // namespace aspl
