// A small kit tree (plug-in, one device with an input and an output stream, each with volume
// and mute) behind a driver that a fake host has initialized, plus helpers that speak to it
// only through the driver interface table, as the audio server does.
#pragma once

#include "FakeHost.hpp"

#include <CoreFoundation/CFTesting.h>
#include <aspl/Driver.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

inline AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Member order matters: host is declared first, so it exists before the constructor body passes it
// to Initialize, and it is destroyed last, after the driver that was given it.
struct KitTree {
    explicit KitTree(aspl::DeviceParameters params = DefaultParameters())
    {
        context = std::make_shared<aspl::Context>();
        plugin = std::make_shared<aspl::Plugin>(context);
        device = std::make_shared<aspl::Device>(context, params);
        aspl::StreamParameters in;
        in.Direction = aspl::Direction::Input;
        in.Format = Float32Stereo();
        input = device->AddStreamWithControlsAsync(in);
        aspl::StreamParameters out;
        out.Direction = aspl::Direction::Output;
        out.Format = Float32Stereo();
        output = device->AddStreamWithControlsAsync(out);
        driver = std::make_shared<aspl::Driver>(context, plugin);
        ref = driver->GetReference();
        // A fatal gtest assertion can't be used in a constructor, so a failed Initialize is
        // recorded and the test still runs on.
        EXPECT_EQ((*ref)->Initialize(ref, host.Ref()), kAudioHardwareNoError);
    }

    // The streams take their rate from Float32Stereo whatever params say, so a test that passes
    // another device rate must allow for the 48000 there.
    static aspl::DeviceParameters DefaultParameters()
    {
        aspl::DeviceParameters p;
        p.Name = "Test Device";
        p.DeviceUID = "test.device";
        p.SampleRate = 48000;
        return p;
    }

    // Interleaved stereo: 2 channels of 32 bits make 8 bytes a frame, and with one frame a packet
    // the packet is 8 bytes too. Change one of these fields and the others must follow.
    static AudioStreamBasicDescription Float32Stereo()
    {
        AudioStreamBasicDescription f{};
        f.mSampleRate = 48000;
        f.mFormatID = kAudioFormatLinearPCM;
        f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
        f.mBytesPerPacket = 8;
        f.mFramesPerPacket = 1;
        f.mBytesPerFrame = 8;
        f.mChannelsPerFrame = 2;
        f.mBitsPerChannel = 32;
        return f;
    }

    OSStatus Get(AudioObjectID object, AudioObjectPropertyAddress address, UInt32 inSize,
                 UInt32* outSize, void* data, UInt32 qualifierSize = 0,
                 const void* qualifier = nullptr)
    {
        return (*ref)->GetPropertyData(ref, object, 0, &address, qualifierSize, qualifier, inSize,
                                       outSize, data);
    }

    // For values of fixed size only: the driver must report exactly sizeof(T) bytes. A failed call
    // doesn't stop the test; if it wrote nothing, the zeroed value is returned.
    template <class T>
    T Read(AudioObjectID object, AudioObjectPropertyAddress address)
    {
        T value{};
        UInt32 size = 0;
        EXPECT_EQ(Get(object, address, sizeof(T), &size, &value), kAudioHardwareNoError);
        EXPECT_EQ(size, sizeof(T));
        return value;
    }

    std::string ReadString(AudioObjectID object, AudioObjectPropertyAddress address)
    {
        CFStringRef s = Read<CFStringRef>(object, address);
        if (s == nullptr) {
            return "<null>";
        }
        char buffer[256] = {};
        CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
        // The reference that came with the string belongs to the caller, so it is given up here,
        // once the text is in the buffer.
        CFRelease(s);
        return buffer;
    }

    // Asks for the size first, then for the data with a buffer of just that size: 12 bytes give 3
    // IDs. Both answers must agree. A size of 0 gives an empty list.
    std::vector<AudioObjectID> ReadIDs(AudioObjectID object, AudioObjectPropertyAddress address)
    {
        UInt32 size = 0;
        EXPECT_EQ((*ref)->GetPropertyDataSize(ref, object, 0, &address, 0, nullptr, &size),
                  kAudioHardwareNoError);
        std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
        UInt32 used = 0;
        EXPECT_EQ(Get(object, address, size, &used, ids.data()), kAudioHardwareNoError);
        EXPECT_EQ(used, size);
        return ids;
    }

    OSStatus Set(AudioObjectID object, AudioObjectPropertyAddress address, UInt32 size,
                 const void* data)
    {
        return (*ref)->SetPropertyData(ref, object, 0, &address, 0, nullptr, size, data);
    }

    FakeHost host;
    std::shared_ptr<aspl::Context> context;
    std::shared_ptr<aspl::Plugin> plugin;
    std::shared_ptr<aspl::Device> device;
    std::shared_ptr<aspl::Stream> input;
    std::shared_ptr<aspl::Stream> output;
    std::shared_ptr<aspl::Driver> driver;
    AudioServerPlugInDriverRef ref = nullptr;
};

// Only the sample times are filled in; host times and flags stay zero, and the counter is 1 in
// each cycle built here.
inline AudioServerPlugInIOCycleInfo Cycle(Float64 inputTime, Float64 outputTime, UInt32 frames)
{
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mIOCycleCounter = 1;
    cycle.mNominalIOBufferFrameSize = frames;
    cycle.mInputTime.mSampleTime = inputTime;
    cycle.mOutputTime.mSampleTime = outputTime;
    return cycle;
}
