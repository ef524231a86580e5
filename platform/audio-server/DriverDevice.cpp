#include "DriverDevice.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_time.h>

namespace korvalen::audio {

namespace {

inline constexpr UInt32 kInputDirection = 1;

// Channels of a stream whose format the IO engine can carry: interleaved packed 32-bit float.
uint32_t FloatChannels(PlugIn& plugIn, AudioObjectID stream)
{
    AudioStreamBasicDescription format{};
    if (!plugIn.Read(stream, kAudioStreamPropertyVirtualFormat, format)) {
        return 0;
    }
    const bool usable = format.mFormatID == kAudioFormatLinearPCM &&
                        (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0 &&
                        (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0 &&
                        format.mBitsPerChannel == 32 && format.mChannelsPerFrame > 0 &&
                        format.mBytesPerFrame == 4 * format.mChannelsPerFrame;
    return usable ? format.mChannelsPerFrame : 0;
}

}  // namespace

DriverDevice::DriverDevice(AudioObjectID id, uint32_t bufferFrames, PlugIn& plugIn, AudioObjectID local)
    : Device(id, bufferFrames), plugIn_(plugIn), local_(local)
{
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    hostTicksPerSecond_ = Float64(tb.denom) / Float64(tb.numer) * 1000000000.0;
}

std::unique_ptr<DriverDevice> DriverDevice::Probe(PlugIn& plugIn, AudioObjectID local, uint32_t bufferFrames)
{
    std::unique_ptr<DriverDevice> device(new DriverDevice(plugIn.ToGlobal(local), bufferFrames, plugIn, local));
    auto uid = plugIn.ReadString(local, kAudioDevicePropertyDeviceUID);
    if (!uid) {
        return nullptr;
    }
    device->uid_ = *uid;
    device->name_ = plugIn.ReadString(local, kAudioObjectPropertyName).value_or("");
    plugIn.Read(local, kAudioDevicePropertyNominalSampleRate, device->rate_);
    for (AudioObjectID stream : plugIn.ReadIDs(local, kAudioDevicePropertyStreams)) {
        UInt32 direction = 0;
        if (!plugIn.Read(stream, kAudioStreamPropertyDirection, direction)) {
            continue;
        }
        if (direction == kInputDirection && device->inputStream_ == 0) {
            device->inputStream_ = stream;
            device->inputChannels_ = FloatChannels(plugIn, stream);
        } else if (direction != kInputDirection && device->outputStream_ == 0) {
            device->outputStream_ = stream;
            device->outputChannels_ = FloatChannels(plugIn, stream);
        }
    }
    return device;
}

bool DriverDevice::CanBeDefault(bool input) const
{
    UInt32 can = 0;
    const AudioObjectPropertyScope scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    if (!plugIn_.Read(local_, kAudioDevicePropertyDeviceCanBeDefaultDevice, can, scope)) {
        return false;
    }
    return can != 0 && (input ? inputChannels_ : outputChannels_) > 0;
}

OSStatus DriverDevice::StartClient(uint32_t clientID, pid_t pid, const std::string& bundleID)
{
    if ((inputStream_ != 0 && inputChannels_ == 0) || (outputStream_ != 0 && outputChannels_ == 0)) {
        return kAudioDeviceUnsupportedFormatError;
    }
    const auto& driver = plugIn_.Driver();
    CFStringRef bundle = CFStringCreateWithCString(nullptr, bundleID.c_str(), kCFStringEncodingUTF8);
    AudioServerPlugInClientInfo info{clientID, pid, 1, bundle};
    OSStatus status = driver.AddDeviceClient(plugIn_.Ref(), local_, &info);
    if (status == kAudioHardwareNoError) {
        status = driver.StartIO(plugIn_.Ref(), local_, clientID);
        if (status != kAudioHardwareNoError) {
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
    ticksPerFrame = hostTicksPerSecond_ / rate_;
    return true;
}

void DriverDevice::Operation(uint32_t clientID, UInt32 operation, AudioObjectID stream, uint32_t frameCount,
                             const AudioServerPlugInIOCycleInfo& cycle, void* buffer)
{
    const auto& driver = plugIn_.Driver();
    driver.BeginIOOperation(plugIn_.Ref(), local_, clientID, operation, frameCount, &cycle);
    driver.DoIOOperation(plugIn_.Ref(), local_, stream, clientID, operation, frameCount, &cycle, buffer, nullptr);
    driver.EndIOOperation(plugIn_.Ref(), local_, clientID, operation, frameCount, &cycle);
}

void DriverDevice::ReadInput(uint32_t clientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                             uint32_t frameCount)
{
    if (doRead_) {
        Operation(clientID, kAudioServerPlugInIOOperationReadInput, inputStream_, frameCount, cycle, frames);
    }
    if (doProcessInput_) {
        Operation(clientID, kAudioServerPlugInIOOperationProcessInput, inputStream_, frameCount, cycle, frames);
    }
}

void DriverDevice::WriteMix(uint32_t anyClientID, const AudioServerPlugInIOCycleInfo& cycle, float* frames,
                            uint32_t frameCount)
{
    if (doProcessMix_) {
        Operation(anyClientID, kAudioServerPlugInIOOperationProcessMix, outputStream_, frameCount, cycle, frames);
    }
    if (doWriteMix_) {
        Operation(anyClientID, kAudioServerPlugInIOOperationWriteMix, outputStream_, frameCount, cycle, frames);
    }
}

}  // namespace korvalen::audio
