// Process objects: one per client process with a connection.
#include "Server.hpp"
#include "ServerValues.hpp"

#include <CoreAudio/AudioHardware.h>

namespace korvalen::audio {

using namespace values;

namespace {
// The map is keyed by pid, so finding an object id means walking the entries. The result points
// into the map and is valid only while mutex_ keeps the entry in place; null means no such
// process.
template <typename Map>
auto* ProcessByID(Map& processes, AudioObjectID id)
{
    for (auto& [pid, process] : processes) {
        if (process.id == id) {
            return &process;
        }
    }
    return static_cast<typename Map::mapped_type*>(nullptr);
}
}  // namespace

OSStatus Server::GetProcessClass(const Request&, Value& out)
{
    out = Scalar<AudioClassID>(kAudioProcessClassID);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessPID(const Request& r, Value& out)
{
    // The result is used without a null check because Find matched this id in processes_ earlier
    // in the same request, under the same hold of mutex_.
    out = Scalar<pid_t>(ProcessByID(processes_, r.object)->pid);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessBundleID(const Request& r, Value& out)
{
    out = Text(ProcessByID(processes_, r.object)->bundleID);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessRunning(const Request& r, Value& out)
{
    // The two flags select input and output. The answer is widened to a UInt32 of 1 or 0, the form
    // CoreAudio clients read.
    out = Scalar<UInt32>(ProcessRunsLocked(ProcessByID(processes_, r.object)->pid, true, true) ? 1 : 0);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessRunningInput(const Request& r, Value& out)
{
    out = Scalar<UInt32>(ProcessRunsLocked(ProcessByID(processes_, r.object)->pid, true, false) ? 1 : 0);
    return kAudioHardwareNoError;
}

OSStatus Server::GetProcessRunningOutput(const Request& r, Value& out)
{
    out = Scalar<UInt32>(ProcessRunsLocked(ProcessByID(processes_, r.object)->pid, false, true) ? 1 : 0);
    return kAudioHardwareNoError;
}

}  // namespace korvalen::audio
