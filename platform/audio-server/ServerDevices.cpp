// Device properties: every property of a simulated hardware device, and the host's own ones
// (stream usage, stream configuration, buffer size) of a driver device.
#include "Server.hpp"
#include "ServerValues.hpp"
#include "SharedIO.hpp"

#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace korvalen::audio {

using namespace values;

OSStatus Server::GetDeviceClass(const Request&, Value& out)
{
    out = Scalar<AudioClassID>(kAudioDeviceClassID);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceName(const Request& r, Value& out)
{
    out = Text(DeviceLocked(r.object)->Name());
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceUID(const Request& r, Value& out)
{
    out = Text(DeviceLocked(r.object)->UID());
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceManufacturer(const Request&, Value& out)
{
    out = Text("Korvalen");
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceRate(const Request& r, Value& out)
{
    out = Scalar<Float64>(DeviceLocked(r.object)->NominalRate());
    return kAudioHardwareNoError;
}

// Stores nothing: writing back the rate the device already has succeeds, and a different one is
// turned down. On a 48000 Hz device, setting 48000 returns no error and setting 44100 returns the
// unsupported format error.
OSStatus Server::SetDeviceRate(const Request& r, const Value& in)
{
    Float64 rate = 0;
    if (!ReadScalar(in, rate)) {
        return kAudioHardwareBadPropertySizeError;
    }
    // A simulated device has the one rate of its configuration.
    return rate == DeviceLocked(r.object)->NominalRate() ? kAudioHardwareNoError : kAudioDeviceUnsupportedFormatError;
}

OSStatus Server::GetDeviceRates(const Request& r, Value& out)
{
    const Float64 rate = DeviceLocked(r.object)->NominalRate();
    out = Scalar<AudioValueRange>(AudioValueRange{rate, rate});
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceCanBeDefault(const Request& r, Value& out)
{
    auto device = DeviceLocked(r.object);
    // With the global scope, a device that has input channels is asked about as an input; the
    // output scope asks about output whatever the channels are. A microphone queried globally
    // therefore answers for the default input.
    const bool input = r.address.mScope != kAudioObjectPropertyScopeOutput && device->InputChannels() > 0;
    out = Scalar<UInt32>(device->CanBeDefault(input) ? 1 : 0);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceTransport(const Request&, Value& out)
{
    out = Scalar<UInt32>(kAudioDeviceTransportTypeBuiltIn);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceAlive(const Request&, Value& out)
{
    out = Scalar<UInt32>(1);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceHidden(const Request& r, Value& out)
{
    out = Scalar<UInt32>(DeviceLocked(r.object)->IsHidden() ? 1 : 0);
    return kAudioHardwareNoError;
}

OSStatus Server::GetDeviceRunning(const Request& r, Value& out)
{
    out = Scalar<UInt32>(DeviceLocked(r.object)->IO().Running() ? 1 : 0);
    return kAudioHardwareNoError;
}

namespace {
// The streams of one direction; the global scope has none.
std::vector<uint32_t> StreamsOf(Device& d, AudioObjectPropertyScope scope)
{
    if (scope != kAudioObjectPropertyScopeInput && scope != kAudioObjectPropertyScopeOutput) {
        return {};
    }
    return d.StreamChannels(scope == kAudioObjectPropertyScopeInput);
}
UInt32 StreamCount(Device& d, AudioObjectPropertyScope scope)
{
    return UInt32(StreamsOf(d, scope).size());
}
// Bytes in front of the flag array: the procedure pointer (8 on a 64-bit build) and the stream
// count (4), so 12. Two streams then make 12 + 2 * 4 = 20 bytes. sizeof of the structure would
// already include one flag.
constexpr size_t kUsageHeader = offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn);
}  // namespace

// 'suse': the client library sends the IO procedure's server number in place of its pointer
// (as the qualifier when reading, in mIOProc when writing) and puts its own pointer back.
OSStatus Server::GetStreamUsage(const Request& r, Value& out)
{
    auto device = DeviceLocked(r.object);
    const UInt32 streams = StreamCount(*device, r.address.mScope);
    // Without a procedure number of exactly 8 bytes no flags can be looked up, so the reply is
    // zeros of the right length. It succeeds for an empty qualifier and is an error for one of
    // another length.
    if (r.qualifier.size() != sizeof(uint64_t)) {
        // The size request carries no procedure: the size depends on the scope only.
        out.bytes.assign(kUsageHeader + streams * sizeof(UInt32), '\0');
        return r.qualifier.empty() ? kAudioHardwareNoError : kAudioHardwareBadPropertySizeError;
    }
    uint64_t procID;
    std::memcpy(&procID, r.qualifier.data(), sizeof procID);
    // The search covers this connection's own procedures only, so a number held by another client
    // is not found. The device is compared too, because a procedure's stream masks belong to the
    // device it was made on.
    auto it = r.connection.procs.find(uint32_t(procID));
    if (it == r.connection.procs.end() || it->second.device != r.object) {
        return kAudioHardwareIllegalOperationError;
    }
    // A scope that is neither input nor output lands on the output mask, but it has no streams, so
    // the loop below reads no bit of it.
    const uint32_t on = r.address.mScope == kAudioObjectPropertyScopeInput ? it->second.inputOn : it->second.outputOn;
    out.bytes.assign(kUsageHeader + streams * sizeof(UInt32), '\0');
    std::memcpy(out.bytes.data(), &procID, sizeof procID);
    std::memcpy(out.bytes.data() + sizeof(void*), &streams, sizeof streams);
    for (UInt32 i = 0; i < streams; ++i) {
        // The index is tested before the shift, so a stream beyond the mask's range reads as off
        // instead of shifting too far. With on = 5 (binary 101) and three streams the flags come
        // out as 1, 0, 1.
        const UInt32 flag = i < kMaxStreams && (on >> i & 1U) != 0 ? 1 : 0;
        std::memcpy(out.bytes.data() + kUsageHeader + i * sizeof(UInt32), &flag, sizeof flag);
    }
    return kAudioHardwareNoError;
}

OSStatus Server::SetStreamUsage(const Request& r, const Value& in)
{
    // The fixed header has to be there before the number and the count are copied out of it. The
    // length of the flags can be checked only once the count is known, further down.
    if (in.kind != ValueKind::Bytes || in.bytes.size() < kUsageHeader) {
        return kAudioHardwareBadPropertySizeError;
    }
    uint64_t procID;
    UInt32 streams;
    std::memcpy(&procID, in.bytes.data(), sizeof procID);
    std::memcpy(&streams, in.bytes.data() + sizeof(void*), sizeof streams);
    auto device = DeviceLocked(r.object);
    // The count must equal the device's own for this scope, which also bounds the size computed
    // from it. Extra bytes after the last flag are accepted and ignored.
    if (streams != StreamCount(*device, r.address.mScope) || in.bytes.size() < kUsageHeader + streams * sizeof(UInt32)) {
        return kAudioHardwareBadPropertySizeError;
    }
    auto it = r.connection.procs.find(uint32_t(procID));
    if (it == r.connection.procs.end() || it->second.device != r.object) {
        return kAudioHardwareIllegalOperationError;
    }
    // The global scope ends here, with zero streams. Going on would build an empty mask and store
    // it as the output mask, switching off all output streams of the procedure.
    if (streams == 0) {
        return kAudioHardwareNoError;
    }
    uint32_t on = 0;
    for (UInt32 i = 0; i < streams && i < kMaxStreams; ++i) {
        UInt32 flag;
        std::memcpy(&flag, in.bytes.data() + kUsageHeader + i * sizeof(UInt32), sizeof flag);
        // Any nonzero flag counts as on: flags 1, 0, 7 give the mask 5.
        on |= flag != 0 ? 1U << i : 0U;
    }
    (r.address.mScope == kAudioObjectPropertyScopeInput ? it->second.inputOn : it->second.outputOn) = on;
    // A started procedure learns it through its block, read by its IO thread each cycle.
    if (it->second.started) {
        // Without a block there is nothing to tell, and the new mask stays in the procedure's
        // record alone. Both masks are stored although only one direction has changed; the other
        // is written with its present value.
        if (SharedHeader* block = device->IO().BlockOf(it->second.clientID)) {
            block->inputOn.store(it->second.inputOn);
            block->outputOn.store(it->second.outputOn);
        }
    }
    return kAudioHardwareNoError;
}

OSStatus Server::GetStreamConfiguration(const Request& r, Value& out)
{
    // One AudioBuffer per stream, as the clients' buffer lists have them; the list is never shorter
    // than the declared structure.
    const std::vector<uint32_t> streams = StreamsOf(*DeviceLocked(r.object), r.address.mScope);
    // The declared structure already holds one AudioBuffer. On a 64-bit build no streams and one
    // stream both give 24 bytes, and two streams give 8 + 2 * 16 = 40.
    const size_t bytes = std::max(sizeof(AudioBufferList),
                                  offsetof(AudioBufferList, mBuffers) + streams.size() * sizeof(AudioBuffer));
    out.kind = ValueKind::Bytes;
    out.bytes.assign(bytes, '\0');
    const UInt32 count = UInt32(streams.size());
    std::memcpy(out.bytes.data() + offsetof(AudioBufferList, mNumberBuffers), &count, sizeof count);
    for (size_t i = 0; i < streams.size(); ++i) {
        AudioBuffer buffer{};
        buffer.mNumberChannels = streams[i];
        // Size of one cycle's data in this stream: 2 channels at 512 frames make 2 * 512 * 4 =
        // 4096 bytes. The data pointer stays null, since the reply describes a layout and carries
        // no audio.
        buffer.mDataByteSize = streams[i] * options_.bufferFrames * UInt32(sizeof(float));
        buffer.mData = nullptr;
        std::memcpy(out.bytes.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &buffer,
                    sizeof buffer);
    }
    return kAudioHardwareNoError;
}

OSStatus Server::GetBufferFrameSize(const Request&, Value& out)
{
    out = Scalar<UInt32>(options_.bufferFrames);
    return kAudioHardwareNoError;
}

}  // namespace korvalen::audio
