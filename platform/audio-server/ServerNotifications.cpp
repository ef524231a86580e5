// What the server tells its clients' listeners about its own objects: the device list, the
// default devices, a device going away ('livn') and a device starting or stopping ('goin', and
// 'gone' as its first client starts IO and its last stops). The
// tables are compared with what was last told after everything that may change them (a request,
// a refresh of the drivers' devices, a connection closing), so each change is told once, however
// it came about. Changes of a driver's own objects are passed on as the driver reports them.
#include "Server.hpp"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>

namespace korvalen::audio {

namespace {
std::vector<AudioObjectPropertyAddress> One(AudioObjectPropertySelector selector)
{
    return {{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}};
}
}  // namespace

void Server::PublishChangesLocked()
{
    Published now;
    for (const auto& [id, device] : devices_) {
        now.devices.push_back(id);
        if (!device->IsHidden()) {
            now.listed.push_back(id);
        }
        if (device->IO().Running()) {
            now.running.insert(id);
        }
    }
    now.defaultInput = defaultInput_;
    now.defaultOutput = defaultOutput_;

    for (AudioObjectID id : published_.devices) {
        if (!std::binary_search(now.devices.begin(), now.devices.end(), id)) {
            notifier_.Publish(id, One(kAudioDevicePropertyDeviceIsAlive));
        }
    }
    for (AudioObjectID id : now.devices) {
        const bool wasRunning = published_.running.count(id) != 0;
        const bool running = now.running.count(id) != 0;
        if (wasRunning != running) {
            // A Mac tells 'gone' to every process: it is how a driver's controller learns that
            // someone opened the device, before the driver sees the first cycle.
            notifier_.Publish(id, {{kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMain},
                                   {kAudioDevicePropertyDeviceIsRunningSomewhere, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMain}});
        }
    }
    if (now.listed != published_.listed) {
        notifier_.Publish(kAudioObjectSystemObject, One(kAudioHardwarePropertyDevices));
    }
    if (now.defaultInput != published_.defaultInput) {
        notifier_.Publish(kAudioObjectSystemObject, One(kAudioHardwarePropertyDefaultInputDevice));
    }
    if (now.defaultOutput != published_.defaultOutput) {
        // The system output follows the default output here.
        notifier_.Publish(kAudioObjectSystemObject,
                          {{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                            kAudioObjectPropertyElementMain},
                           {kAudioHardwarePropertyDefaultSystemOutputDevice, kAudioObjectPropertyScopeGlobal,
                            kAudioObjectPropertyElementMain}});
    }
    PublishFormatsLocked(now);
    published_ = std::move(now);
}

// On the driver's thread, perhaps inside a call the server made with mutex_ held: the notifier
// takes only its own lock.
void Server::PublishDriverChange(PlugIn& plugIn, AudioObjectID local, UInt32 count,
                                 const AudioObjectPropertyAddress* addresses)
{
    if (addresses == nullptr || count == 0) {
        return;
    }
    notifier_.Publish(plugIn.ToGlobal(local), std::vector<AudioObjectPropertyAddress>(addresses, addresses + count));
}

}  // namespace korvalen::audio
