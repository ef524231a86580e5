/*
 * Answers CoreAudio property calls from one table keyed by object, selector and scope, so agent
 * code linked against these definitions runs without a real device. A test puts values in; the
 * size and data reads look them up, while data reads and writes are also logged for the test to
 * inspect. Writes don't feed back into the table. Creating an IO procedure or adding a listener
 * fails, so nothing here ever calls back into the agent.
 */
#include "FakeAudioSystem.hpp"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace fake {

AudioSystem& AudioSystem::Get()
{
    // Built on first use and kept for the whole process, so values and logs carry over between
    // tests until Clear.
    static AudioSystem system;
    return system;
}

void AudioSystem::Clear()
{
    values_.clear();
    gets.clear();
    sets.clear();
}

void AudioSystem::Put(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                      Value value)
{
    // A second Put for the same key replaces the value. The address's element is not part of the
    // key, so all elements share one value.
    values_[{object, selector, scope}] = std::move(value);
}

const Value* AudioSystem::Find(AudioObjectID object, AudioObjectPropertySelector selector,
                               AudioObjectPropertyScope scope) const
{
    // The pointer refers into the map: Clear invalidates it, and a Put on the same key changes
    // what it shows.
    const auto found = values_.find({object, selector, scope});
    return found == values_.end() ? nullptr : &found->second;
}

}  // namespace fake

using fake::AudioSystem;

// The client library's contract: a read copies at most the size offered and reports what it
// copied; a string property hands over a new CFString.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32, const void*, UInt32* outDataSize)
{
    const fake::Value* value = AudioSystem::Get().Find(inObjectID, inAddress->mSelector, inAddress->mScope);
    if (value == nullptr) {
        return kAudioHardwareUnknownPropertyError;
    }
    *outDataSize = value->isString ? UInt32(sizeof(CFStringRef)) : value->reportedSize;
    return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData)
{
    AudioSystem& system = AudioSystem::Get();
    // Logged before the lookup, so failed reads count too, and before *ioDataSize is overwritten
    // with the copied size.
    system.gets.push_back({inObjectID, inAddress->mSelector, *ioDataSize, {}});
    const fake::Value* value = system.Find(inObjectID, inAddress->mSelector, inAddress->mScope);
    if (value == nullptr) {
        return kAudioHardwareUnknownPropertyError;
    }
    if (value->isString) {
        if (*ioDataSize < sizeof(CFStringRef)) {
            return kAudioHardwareBadPropertySizeError;
        }
        // The caller owns this reference and must release it.
        CFStringRef s = CFStringCreateWithCString(nullptr, value->text.c_str(), kCFStringEncodingUTF8);
        std::memcpy(outData, &s, sizeof s);
        *ioDataSize = sizeof s;
        return kAudioHardwareNoError;
    }
    // Bounded by the bytes held, not by reportedSize: with 8 bytes stored and 4096 reported and
    // offered, 8 are copied and *ioDataSize becomes 8; an offer of 4 gets 4.
    const UInt32 n = std::min<UInt32>(*ioDataSize, UInt32(value->bytes.size()));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (n > 0) {
        std::memcpy(outData, value->bytes.data(), n);
    }
    *ioDataSize = n;
    return kAudioHardwareNoError;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, UInt32,
                                    const void*, UInt32 inDataSize, const void* inData)
{
    const auto* bytes = static_cast<const std::uint8_t*>(inData);
    // The bytes are copied, since the caller's buffer may be gone when the test looks.
    AudioSystem::Get().sets.push_back({inObjectID, inAddress->mSelector, inDataSize, {bytes, bytes + inDataSize}});
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID*)
{
    return kAudioHardwareUnspecifiedError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID, AudioDeviceIOProcID)
{
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceStart(AudioObjectID, AudioDeviceIOProcID)
{
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceStop(AudioObjectID, AudioDeviceIOProcID)
{
    return kAudioHardwareNoError;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID, const AudioObjectPropertyAddress*,
                                        AudioObjectPropertyListenerProc, void*)
{
    return kAudioHardwareUnspecifiedError;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID, const AudioObjectPropertyAddress*,
                                           AudioObjectPropertyListenerProc, void*)
{
    return kAudioHardwareIllegalOperationError;
}
