// IO procedures: a client's procedure on a device, and the shared block its IO runs through.
#include "Server.hpp"
#include "SharedIO.hpp"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace korvalen::audio {

// Only registers the procedure on this connection; the device is not touched until StartIOProc.
OSStatus Server::CreateIOProc(Connection& c, AudioObjectID deviceID, uint32_t& id)
{
    std::lock_guard lock(mutex_);
    if (!DeviceLocked(deviceID)) {
        return kAudioHardwareBadDeviceError;
    }
    // One connection can hold at most 256 procedures; the next request is refused before an id is
    // used up.
    if (c.procs.size() >= 256) {
        return kAudioHardwareIllegalOperationError;
    }
    IOProc proc;
    proc.id = nextProcID_++;
    proc.device = deviceID;
    c.procs[proc.id] = proc;
    id = proc.id;
    return kAudioHardwareNoError;
}

// The id must exist on this connection and belong to the named device; either mismatch gives the
// same error.
OSStatus Server::DestroyIOProc(Connection& c, AudioObjectID deviceID, uint32_t id)
{
    std::lock_guard lock(mutex_);
    auto it = c.procs.find(id);
    if (it == c.procs.end() || it->second.device != deviceID) {
        return kAudioHardwareIllegalOperationError;
    }
    // Stopping comes before erasing, because it needs the entry's clientID to find the running
    // client.
    StopProcLocked(c, it->second);
    c.procs.erase(it);
    return kAudioHardwareNoError;
}

// Builds the shared block, starts the client on the device, then adds it to the device's IO. On
// success the caller receives the descriptor in fd; each failure after its creation closes it here
// and leaves the procedure unstarted.
OSStatus Server::StartIOProc(Connection& c, AudioObjectID deviceID, uint32_t id, IOShape& shape, int& fd)
{
    std::lock_guard lock(mutex_);
    auto it = c.procs.find(id);
    if (it == c.procs.end() || it->second.device != deviceID) {
        return kAudioHardwareIllegalOperationError;
    }
    IOProc& proc = it->second;
    auto device = DeviceLocked(deviceID);
    if (!device) {
        return kAudioHardwareBadDeviceError;
    }
    // Starting twice succeeds without a second block; shape and fd are not written then.
    if (proc.started) {
        return kAudioHardwareNoError;
    }
    if (RefusesStartLocked(*device)) {
        // Another process holds the device for itself: the start fails, nothing else happens.
        return kAudioDevicePermissionsError;
    }
    // The armed format is taken only while no client runs, and before the streams and channel room
    // are read below, so that the block is sized for the device as it will run.
    if (!device->IO().Running()) {
        TakeArmedFormatLocked(*device);
        device->Reprobe();
    }
    const std::vector<uint32_t> inputStreams = device->StreamChannels(true);
    const std::vector<uint32_t> outputStreams = device->StreamChannels(false);
    if (inputStreams.size() > kMaxStreams || outputStreams.size() > kMaxStreams) {
        return kAudioDeviceUnsupportedFormatError;
    }
    // Room for the most channels the device can take: its format may change while this runs.
    SharedLayout layout{options_.bufferFrames, device->ChannelRoom(true), device->ChannelRoom(false)};
    const size_t bytes = layout.Bytes();
    const int memfd = memfd_create("korvalen-io", MFD_CLOEXEC);
    if (memfd < 0) {
        return kAudioHardwareUnspecifiedError;
    }
    void* mapping = MAP_FAILED;
    // A new memfd is empty, and touching mapped pages beyond the file's end raises SIGBUS, so it
    // is sized before it is mapped.
    if (ftruncate(memfd, off_t(bytes)) == 0) {
        mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    }
    if (mapping == MAP_FAILED) {
        close(memfd);
        return kAudioHardwareUnspecifiedError;
    }
    auto* header = new (mapping) SharedHeader{};
    header->magic = kSharedMagic;
    header->frames = layout.frames;
    header->inputChannels = layout.inputChannels;
    header->outputChannels = layout.outputChannels;
    header->slotCount = kSharedSlots;
    // Stream choices already held by the procedure are carried into the block before any IO runs
    // through it.
    header->inputOn.store(proc.inputOn);
    header->outputOn.store(proc.outputOn);

    auto client = std::make_unique<IOClient>();
    client->clientID = nextClientID_++;
    client->pid = c.pid;
    client->bundleID = c.bundleID;
    client->block = header;
    client->layout = layout;
    client->blockBytes = bytes;
    const OSStatus status = device->StartClient(client->clientID, c.pid, c.bundleID);
    if (status != kAudioHardwareNoError) {
        close(memfd);
        return status;
    }
    // The id is copied first, since client is null after the move.
    const uint32_t clientID = client->clientID;
    if (!device->IO().Add(std::move(client))) {
        // The device was already told of this client, so a refused Add has to be balanced with a
        // StopClient.
        device->StopClient(clientID, c.pid, c.bundleID);
        close(memfd);
        return kAudioHardwareIllegalOperationError;
    }
    proc.started = true;
    proc.clientID = clientID;
    shape = IOShape{layout.frames, layout.inputChannels, layout.outputChannels, kSharedSlots, bytes};
    fd = memfd;
    return kAudioHardwareNoError;
}

// Does nothing for a procedure that isn't started, so destroying a stopped one is harmless. The
// caller holds mutex_.
void Server::StopProcLocked(Connection& c, IOProc& proc)
{
    if (!proc.started) {
        return;
    }
    // Cleared before the device is looked up, so the procedure counts as stopped even when its
    // device has gone.
    proc.started = false;
    auto device = DeviceLocked(proc.device);
    if (!device) {
        return;
    }
    // The client leaves the IO first and only then is the device told to stop it, the reverse of
    // the order at start.
    if (auto client = device->IO().Remove(proc.clientID)) {
        device->StopClient(client->clientID, c.pid, client->bundleID);
    }
    // Reached by the last client to stop; while others still run, the format is left alone.
    if (!device->IO().Running()) {
        TakeCloseFormatLocked(*device);
    }
}

// The procedure stays registered and can be started again under the same id.
OSStatus Server::StopIOProc(Connection& c, AudioObjectID deviceID, uint32_t id)
{
    std::lock_guard lock(mutex_);
    auto it = c.procs.find(id);
    if (it == c.procs.end() || it->second.device != deviceID) {
        return kAudioHardwareIllegalOperationError;
    }
    StopProcLocked(c, it->second);
    return kAudioHardwareNoError;
}

}  // namespace korvalen::audio
