/*
 * Adapts a device published by a loaded driver to the Device interface that the IO engine uses. A
 * probe reads the identity and the stream shape through the plug-in; starting a client registers
 * it with the driver and, when no IO thread runs yet, asks which IO operations the driver
 * performs. On the IO thread, Clock supplies the time base, while ReadInput and WriteMix walk the
 * streams and convert between physical and float frames. The shape and the operation flags are
 * plain members without a lock, so they are rewritten only while no IO thread runs.
 */
#include "DriverDevice.hpp"

#include "SharedIO.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_time.h>

#include <algorithm>
#include <cstdio>

namespace korvalen::audio {

namespace {

inline constexpr UInt32 kInputDirection = 1;

}  // namespace

DriverDevice::DriverDevice(AudioObjectID id, uint32_t bufferFrames, PlugIn& plugIn, AudioObjectID local)
    : Device(id, bufferFrames), plugIn_(plugIn), local_(local)
{
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    // The timebase turns ticks into nanoseconds as numer / denom, so its inverse is used here:
    // with 125/3 this gives 3 / 125 * 1e9 = 24,000,000 ticks per second.
    hostTicksPerSecond_ = Float64(tb.denom) / Float64(tb.numer) * 1000000000.0;
}

std::unique_ptr<DriverDevice> DriverDevice::Probe(PlugIn& plugIn, AudioObjectID local, uint32_t bufferFrames)
{
    std::unique_ptr<DriverDevice> device(new DriverDevice(plugIn.ToGlobal(local), bufferFrames, plugIn, local));
    auto uid = plugIn.ReadString(local, kAudioDevicePropertyDeviceUID);
    // The UID is the one property a device cannot do without. A missing name becomes empty and an
    // unreadable hidden flag counts as visible.
    if (!uid) {
        return nullptr;
    }
    device->uid_ = *uid;
    device->name_ = plugIn.ReadString(local, kAudioObjectPropertyName).value_or("");
    UInt32 hidden = 0;
    device->hidden_ = plugIn.Read(local, kAudioDevicePropertyIsHidden, hidden) && hidden != 0;
    device->ReadShape(bufferFrames);
    return device;
}

void DriverDevice::ReadShape(uint32_t bufferFrames)
{
    // Cleared before the read, since a rate that stays at 0 makes Clock fail rather than divide by
    // zero.
    rate_ = 0;
    plugIn_.Read(local_, kAudioDevicePropertyNominalSampleRate, rate_);
    streams_.clear();
    inputChannels_ = 0;
    outputChannels_ = 0;
    for (AudioObjectID id : plugIn_.ReadIDs(local_, kAudioDevicePropertyStreams)) {
        UInt32 direction = 0;
        // A stream without a readable direction is dropped and takes no channels; one without a
        // readable format is kept, with its refusal recorded.
        if (!plugIn_.Read(id, kAudioStreamPropertyDirection, direction)) {
            continue;
        }
        Stream stream;
        stream.id = id;
        stream.input = direction == kInputDirection;
        AudioStreamBasicDescription format{};
        if (plugIn_.Read(id, kAudioStreamPropertyPhysicalFormat, format)) {
            stream.format = StreamFormat::From(format, stream.refusal);
            // A format that cannot be carried still shows its channels (its IO is refused), unless
            // the count itself is absurd.
            stream.channels = format.mChannelsPerFrame <= StreamFormat::kMaxChannels ? format.mChannelsPerFrame : 0;
        } else {
            stream.refusal = "no physical format";
        }
        // Each direction numbers its channels separately: two stereo output streams get first
        // channels 0 and 2 and a total of 4, even with an input stream listed between them.
        uint32_t& total = stream.input ? inputChannels_ : outputChannels_;
        stream.firstChannel = total;
        total += stream.channels;
        // Sized for a whole cycle here, so that the IO thread can convert without allocating.
        stream.physical.assign(stream.format.Bytes(bufferFrames), 0);
        streams_.push_back(std::move(stream));
    }
}

void DriverDevice::Reprobe()
{
    // A running IO thread walks streams_ and uses the physical buffers, so rebuilding them then
    // would pull them away in the middle of a cycle. The old shape stays until a call that finds
    // no IO running.
    if (!IO().Running()) {
        ReadShape(IO().BufferFrames());
    }
}

bool DriverDevice::CanBeDefault(bool input) const
{
    UInt32 can = 0;
    const AudioObjectPropertyScope scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    if (!plugIn_.Read(local_, kAudioDevicePropertyDeviceCanBeDefaultDevice, can, scope)) {
        return false;
    }
    // The driver's consent is not enough: a device without channels in that direction is turned
    // down too.
    return can != 0 && (input ? inputChannels_ : outputChannels_) > 0;
}

std::vector<uint32_t> DriverDevice::StreamChannels(bool input) const
{
    std::vector<uint32_t> channels;
    for (const Stream& s : streams_) {
        if (s.input == input) {
            channels.push_back(s.channels);
        }
    }
    return channels;
}

OSStatus DriverDevice::StartClient(uint32_t clientID, pid_t pid, const std::string& bundleID)
{
    // A stream the server cannot carry is refused here, before the driver hears of the client.
    for (const Stream& s : streams_) {
        if (!s.format.Valid()) {
            std::fprintf(stderr, "audio-server: %s: stream %u: cannot carry the physical format: %s\n", name_.c_str(),
                         unsigned(s.id), s.refusal.c_str());
            return kAudioDeviceUnsupportedFormatError;
        }
    }
    // The limit holds for each direction separately, so a device may have kMaxStreams inputs and
    // as many outputs.
    if (StreamChannels(true).size() > kMaxStreams || StreamChannels(false).size() > kMaxStreams) {
        std::fprintf(stderr, "audio-server: %s: more than %u streams in one direction\n", name_.c_str(),
                     unsigned(kMaxStreams));
        return kAudioDeviceUnsupportedFormatError;
    }
    const auto& driver = plugIn_.Driver();
    CFStringRef bundle = CFStringCreateWithCString(nullptr, bundleID.c_str(), kCFStringEncodingUTF8);
    AudioServerPlugInClientInfo info{clientID, pid, 1, bundle};
    OSStatus status = driver.AddDeviceClient(plugIn_.Ref(), local_, &info);
    if (status == kAudioHardwareNoError) {
        status = driver.StartIO(plugIn_.Ref(), local_, clientID);
        if (status != kAudioHardwareNoError) {
            // Undoes the registration, so that a failed start leaves no client behind in the
            // driver. The caller gets the StartIO status, not the result of this call.
            driver.RemoveDeviceClient(plugIn_.Ref(), local_, &info);
        }
    }
    if (bundle) {
        CFRelease(bundle);
    }
    if (status != kAudioHardwareNoError) {
        return status;
    }
    auto willDo = [&](UInt32 operation) {
        Boolean will = 0;
        Boolean inPlace = 1;
        return driver.WillDoIOOperation(plugIn_.Ref(), local_, clientID, operation, &will, &inPlace) ==
                   kAudioHardwareNoError &&
               will;
    };
    // Asked while no IO thread runs a cycle for this client yet; DeviceIO publishes the client
    // afterwards, which orders these writes before the thread's reads.
    if (!IO().Running()) {
        // The answers hold for the whole device: clients that join while IO runs share what was
        // answered for the client that found it stopped.
        doRead_ = willDo(kAudioServerPlugInIOOperationReadInput);
        doProcessInput_ = willDo(kAudioServerPlugInIOOperationProcessInput);
        doProcessMix_ = willDo(kAudioServerPlugInIOOperationProcessMix);
        doWriteMix_ = willDo(kAudioServerPlugInIOOperationWriteMix);
    }
    return kAudioHardwareNoError;
}

void DriverDevice::StopClient(uint32_t clientID, pid_t pid, const std::string& bundleID)
{
    const auto& driver = plugIn_.Driver();
    // The reverse of StartClient: IO stops before the client is removed, and the client info is
    // built again from the same ID, pid and bundle.
    driver.StopIO(plugIn_.Ref(), local_, clientID);
    CFStringRef bundle = CFStringCreateWithCString(nullptr, bundleID.c_str(), kCFStringEncodingUTF8);
    AudioServerPlugInClientInfo info{clientID, pid, 1, bundle};
    driver.RemoveDeviceClient(plugIn_.Ref(), local_, &info);
    if (bundle) {
        CFRelease(bundle);
    }
}

bool DriverDevice::Clock(Float64& zeroSample, UInt64& zeroHost, Float64& ticksPerFrame)
{
    UInt64 seed = 0;
    if (plugIn_.Driver().GetZeroTimeStamp(plugIn_.Ref(), local_, kAudioServerPlugInHostClientID, &zeroSample,
                                          &zeroHost, &seed) != kAudioHardwareNoError ||
        !(rate_ > 0)) {
        return false;
    }
    // Uses the nominal rate, for example 24,000,000 / 48,000 = 500 ticks per frame. Any drift of
    // the real clock shows only in the zero time stamps the driver returns.
    ticksPerFrame = hostTicksPerSecond_ / rate_;
    return true;
}

void DriverDevice::Operation(uint32_t clientID, UInt32 operation, AudioObjectID stream, uint32_t frameCount,
                             const AudioServerPlugInIOCycleInfo& cycle, void* buffer)
{
    const auto& driver = plugIn_.Driver();
    driver.BeginIOOperation(plugIn_.Ref(), local_, clientID, operation, frameCount, &cycle);
    // The one buffer serves as source or destination: physical bytes for ReadInput and WriteMix,
    // floats for the two process operations. There is no secondary buffer.
    driver.DoIOOperation(plugIn_.Ref(), local_, stream, clientID, operation, frameCount, &cycle, buffer, nullptr);
    driver.EndIOOperation(plugIn_.Ref(), local_, clientID, operation, frameCount, &cycle);
}

void DriverDevice::ReadInput(uint32_t clientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                             uint32_t frameCount)
{
    for (Stream& s : streams_) {
        if (!s.input) {
            continue;
        }
        // Streams lie one after another, not interleaved with each other: with 512 frames, a
        // stream whose first channel is 2 starts at float 1024.
        float* floats = frames + size_t(frameCount) * s.firstChannel;
        if (doRead_) {
            Operation(clientID, kAudioServerPlugInIOOperationReadInput, s.id, frameCount, cycle, s.physical.data());
            s.format.ToFloat(s.physical.data(), floats, frameCount);
        } else {
            // Silence replaces whatever the buffer held, so the process step and the client do not
            // get old samples.
            std::fill(floats, floats + size_t(frameCount) * s.channels, 0.0f);
        }
        if (doProcessInput_) {
            Operation(clientID, kAudioServerPlugInIOOperationProcessInput, s.id, frameCount, cycle, floats);
        }
    }
}

void DriverDevice::WriteMix(uint32_t anyClientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                            uint32_t frameCount)
{
    for (Stream& s : streams_) {
        if (s.input) {
            continue;
        }
        float* floats = frames + size_t(frameCount) * s.firstChannel;
        // Processing works on the floats and so must come before the conversion below; on the
        // input side the order is the opposite.
        if (doProcessMix_) {
            Operation(anyClientID, kAudioServerPlugInIOOperationProcessMix, s.id, frameCount, cycle, floats);
        }
        if (doWriteMix_) {
            s.format.FromFloat(floats, s.physical.data(), frameCount);
            Operation(anyClientID, kAudioServerPlugInIOOperationWriteMix, s.id, frameCount, cycle, s.physical.data());
        }
    }
}

}  // namespace korvalen::audio
