// A host for kit tests: answers the host interface table the way the audio server does and
// records what the driver tells it. Configuration changes are queued until PerformPending.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <mutex>
#include <utility>
#include <vector>

// The driver's calls arrive through the static functions in the table and append to two lists,
// which a test reads back through the member functions. One mutex guards both lists, because the
// driver may call from a thread other than the test's.
struct FakeHost {
    struct Change {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
    };

    // First member: the host reference the driver gets is the address of this table.
    AudioServerPlugInHostInterface table{PropertiesChanged, CopyFromStorage, WriteToStorage,
                                         DeleteFromStorage, RequestDeviceConfigurationChange};

    AudioServerPlugInHostRef Ref() const { return &table; }

    // Returns a copy, so the caller can walk it without the lock while further notifications come
    // in.
    std::vector<Change> Changes()
    {
        std::lock_guard lock(mutex);
        return changes;
    }

    void ClearChanges()
    {
        std::lock_guard lock(mutex);
        changes.clear();
    }

    // Scope and element are not compared: one selector announced for both input and output scope
    // counts as 2.
    size_t CountChanges(AudioObjectID object, AudioObjectPropertySelector selector)
    {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const Change& c : changes) {
            n += (c.object == object && c.address.mSelector == selector) ? 1 : 0;
        }
        return n;
    }

    // Runs the configuration changes the driver asked for, as the host does when it is ready.
    void PerformPending(AudioServerPlugInDriverRef driver)
    {
        // The requests are moved out under the lock and carried out without it. The driver may
        // call back into the table from inside the change, and taking this non-recursive mutex
        // again on the same thread would deadlock. A request made meanwhile stays queued for the
        // next call.
        std::vector<std::pair<AudioObjectID, UInt64>> pending;
        {
            std::lock_guard lock(mutex);
            pending.swap(requests);
        }
        for (auto [device, action] : pending) {
            (*driver)->PerformDeviceConfigurationChange(driver, device, action, nullptr);
        }
    }

    size_t PendingCount()
    {
        std::lock_guard lock(mutex);
        return requests.size();
    }

    std::mutex mutex;
    std::vector<Change> changes;
    std::vector<std::pair<AudioObjectID, UInt64>> requests;

private:
    // The cast holds only while the table sits at offset zero; a member placed before it or a
    // virtual function would break it.
    static FakeHost& Self(AudioServerPlugInHostRef host)
    {
        return *const_cast<FakeHost*>(reinterpret_cast<const FakeHost*>(host));
    }

    static OSStatus PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object,
                                      UInt32 count, const AudioObjectPropertyAddress* addresses)
    {
        FakeHost& self = Self(host);
        std::lock_guard lock(self.mutex);
        for (UInt32 i = 0; i < count; ++i) {
            // Each address is copied, so the driver's array need not outlive the call.
            self.changes.push_back({object, addresses[i]});
        }
        return kAudioHardwareNoError;
    }

    static OSStatus CopyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out)
    {
        *out = nullptr;
        return kAudioHardwareUnknownPropertyError;
    }

    static OSStatus WriteToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef)
    {
        return kAudioHardwareUnsupportedOperationError;
    }

    static OSStatus DeleteFromStorage(AudioServerPlugInHostRef, CFStringRef)
    {
        return kAudioHardwareUnsupportedOperationError;
    }

    // The context pointer is dropped; PerformPending hands back the device and action with a null
    // one.
    static OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef host,
                                                     AudioObjectID device, UInt64 action, void*)
    {
        FakeHost& self = Self(host);
        std::lock_guard lock(self.mutex);
        self.requests.emplace_back(device, action);
        return kAudioHardwareNoError;
    }
};
