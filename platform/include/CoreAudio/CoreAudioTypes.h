// Stand-in for the CoreAudio base types: buffers, stream formats, time stamps, channel layouts.
#pragma once

#include <CoreFoundation/CFBase.h>

// Status codes shared by every CoreAudio interface.
KORVALEN_CONSTANT(OSStatus, kAudio_NoError, 0);
// The failures are negative, but callers should compare with kAudio_NoError, since other CoreAudio
// codes are positive four-character values.
KORVALEN_CONSTANT(OSStatus, kAudio_UnimplementedError, -4);
KORVALEN_CONSTANT(OSStatus, kAudio_FileNotFoundError, -43);
KORVALEN_CONSTANT(OSStatus, kAudio_ParamError, -50);
KORVALEN_CONSTANT(OSStatus, kAudio_MemFullError, -108);

// Both ends are included. A single supported value is written as an empty span, such as 48000 to
// 48000.
typedef struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
} AudioValueRange;

// Lets one property read carry an input and an output: the caller provides both memory areas, and
// the property's data is this structure, not the memory it points to.
typedef struct AudioValueTranslation {
    void* mInputData;
    UInt32 mInputDataSize;
    void* mOutputData;
    UInt32 mOutputDataSize;
} AudioValueTranslation;

typedef struct AudioBuffer {
    UInt32 mNumberChannels;
    // A size in bytes for all channels of this buffer: 512 frames of two interleaved Float32
    // channels give 4096.
    UInt32 mDataByteSize;
    void* mData;
} AudioBuffer;

// Variable length: mNumberBuffers entries follow in mBuffers.
typedef struct AudioBufferList {
    UInt32 mNumberBuffers;
    // Declared with one entry, so sizeof already counts one. Allocate offsetof(AudioBufferList,
    // mBuffers) plus n * sizeof(AudioBuffer): with 64-bit pointers, two buffers need 8 + 2 * 16 =
    // 40 bytes.
    AudioBuffer mBuffers[1];
} AudioBufferList;

typedef Float32 AudioSampleType;

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

// The size fields depend on each other and must be changed together. For packed, interleaved
// stereo Float32, 32 bits and 2 channels give 8 bytes per frame, and with one frame per packet
// also 8 bytes per packet.
typedef struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
} AudioStreamBasicDescription;

#if defined(__cplusplus)
// A wildcard and not a usable rate, so it must be ruled out before dividing by the sample rate.
inline constexpr Float64 kAudioStreamAnyRate = 0.0;
#else
#define kAudioStreamAnyRate ((Float64)0.0)
#endif

KORVALEN_CONSTANT(AudioFormatID, kAudioFormatLinearPCM, 0x6C70636D);  // 'lpcm'

KORVALEN_CONSTANT(AudioFormatFlags, kAudioFormatFlagIsFloat, 1U << 0);
KORVALEN_CONSTANT(AudioFormatFlags, kAudioFormatFlagIsBigEndian, 1U << 1);
KORVALEN_CONSTANT(AudioFormatFlags, kAudioFormatFlagIsSignedInteger, 1U << 2);
KORVALEN_CONSTANT(AudioFormatFlags, kAudioFormatFlagIsPacked, 1U << 3);
// Matters only where samples do not fill their container, as with 24 valid bits in four bytes:
// set, they sit in the high bits, otherwise in the low ones.
KORVALEN_CONSTANT(AudioFormatFlags, kAudioFormatFlagIsAlignedHigh, 1U << 4);
// Changes how the byte sizes are read: they then describe one channel, so stereo Float32 has 4
// bytes per frame instead of 8, with a separate buffer for each channel.
KORVALEN_CONSTANT(AudioFormatFlags, kAudioFormatFlagIsNonInterleaved, 1U << 5);
KORVALEN_CONSTANT(AudioFormatFlags, kAudioFormatFlagIsNonMixable, 1U << 6);
#if defined(__cplusplus)
// Stands for a format with no flags set, because a plain 0 in the flags field is taken as
// unspecified.
inline constexpr AudioFormatFlags kAudioFormatFlagsAreAllClear = 0x80000000U;
#else
#define kAudioFormatFlagsAreAllClear ((AudioFormatFlags)0x80000000U)
#endif

KORVALEN_CONSTANT(AudioFormatFlags, kLinearPCMFormatFlagIsFloat, kAudioFormatFlagIsFloat);
KORVALEN_CONSTANT(AudioFormatFlags, kLinearPCMFormatFlagIsBigEndian, kAudioFormatFlagIsBigEndian);
KORVALEN_CONSTANT(AudioFormatFlags, kLinearPCMFormatFlagIsSignedInteger, kAudioFormatFlagIsSignedInteger);
KORVALEN_CONSTANT(AudioFormatFlags, kLinearPCMFormatFlagIsPacked, kAudioFormatFlagIsPacked);
KORVALEN_CONSTANT(AudioFormatFlags, kLinearPCMFormatFlagIsAlignedHigh, kAudioFormatFlagIsAlignedHigh);
KORVALEN_CONSTANT(AudioFormatFlags, kLinearPCMFormatFlagIsNonInterleaved, kAudioFormatFlagIsNonInterleaved);
KORVALEN_CONSTANT(AudioFormatFlags, kLinearPCMFormatFlagIsNonMixable, kAudioFormatFlagIsNonMixable);

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
KORVALEN_CONSTANT(AudioFormatFlags, kAudioFormatFlagsNativeEndian, kAudioFormatFlagIsBigEndian);
#else
// Zero on little-endian machines, so testing this flag with & cannot detect native order there.
// Compare the big-endian bit with this value instead.
KORVALEN_CONSTANT(AudioFormatFlags, kAudioFormatFlagsNativeEndian, 0);
#endif
// Evaluates to 1 | 0 | 8 = 9 on a little-endian machine and to 1 | 2 | 8 = 11 on a big-endian one.
KORVALEN_CONSTANT(AudioFormatFlags, kAudioFormatFlagsNativeFloatPacked, kAudioFormatFlagIsFloat | kAudioFormatFlagsNativeEndian | kAudioFormatFlagIsPacked);
KORVALEN_CONSTANT(AudioFormatFlags, kAudioFormatFlagsCanonical, kAudioFormatFlagIsFloat | kAudioFormatFlagsNativeEndian | kAudioFormatFlagIsPacked);

typedef UInt32 SMPTETimeType;
typedef UInt32 SMPTETimeFlags;

typedef struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    SMPTETimeType mType;
    SMPTETimeFlags mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
} SMPTETime;

typedef UInt32 AudioTimeStampFlags;

KORVALEN_CONSTANT(AudioTimeStampFlags, kAudioTimeStampNothingValid, 0);
KORVALEN_CONSTANT(AudioTimeStampFlags, kAudioTimeStampSampleTimeValid, 1U << 0);
KORVALEN_CONSTANT(AudioTimeStampFlags, kAudioTimeStampHostTimeValid, 1U << 1);
KORVALEN_CONSTANT(AudioTimeStampFlags, kAudioTimeStampRateScalarValid, 1U << 2);
KORVALEN_CONSTANT(AudioTimeStampFlags, kAudioTimeStampWordClockTimeValid, 1U << 3);
KORVALEN_CONSTANT(AudioTimeStampFlags, kAudioTimeStampSMPTETimeValid, 1U << 4);
// Two bits, value 3. To require both times, compare (mFlags & 3) with 3, as a nonzero result
// proves only one of them.
KORVALEN_CONSTANT(AudioTimeStampFlags, kAudioTimeStampSampleHostTimeValid, kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid);

typedef struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    // Says which of the fields above hold a value. A field whose bit is clear must not be read,
    // even if it looks plausible.
    AudioTimeStampFlags mFlags;
    UInt32 mReserved;
} AudioTimeStamp;

typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelBitmap;
typedef UInt32 AudioChannelFlags;

#if defined(__cplusplus)
inline constexpr AudioChannelLabel kAudioChannelLabel_Unknown = 0xFFFFFFFFU;
#else
#define kAudioChannelLabel_Unknown ((AudioChannelLabel)0xFFFFFFFFU)
#endif
KORVALEN_CONSTANT(AudioChannelLabel, kAudioChannelLabel_Unused, 0);
KORVALEN_CONSTANT(AudioChannelLabel, kAudioChannelLabel_Left, 1);
KORVALEN_CONSTANT(AudioChannelLabel, kAudioChannelLabel_Right, 2);
KORVALEN_CONSTANT(AudioChannelLabel, kAudioChannelLabel_Center, 3);
KORVALEN_CONSTANT(AudioChannelLabel, kAudioChannelLabel_Mono, 42);

// With this tag the channels are given by the descriptions at the end of AudioChannelLayout, and
// with the next one by mChannelBitmap.
KORVALEN_CONSTANT(AudioChannelLayoutTag, kAudioChannelLayoutTag_UseChannelDescriptions, 0);
KORVALEN_CONSTANT(AudioChannelLayoutTag, kAudioChannelLayoutTag_UseChannelBitmap, 1U << 16);
KORVALEN_CONSTANT(AudioChannelLayoutTag, kAudioChannelLayoutTag_Mono, (100U << 16) | 1);
// The low 16 bits hold the channel count and the high 16 bits the layout's number: (101 << 16) | 2
// is 6619138, and masking it with 0xFFFF gives 2.
KORVALEN_CONSTANT(AudioChannelLayoutTag, kAudioChannelLayoutTag_Stereo, (101U << 16) | 2);

typedef struct AudioChannelDescription {
    AudioChannelLabel mChannelLabel;
    AudioChannelFlags mChannelFlags;
    Float32 mCoordinates[3];
} AudioChannelDescription;

// Variable length: mNumberChannelDescriptions entries follow in mChannelDescriptions.
typedef struct AudioChannelLayout {
    AudioChannelLayoutTag mChannelLayoutTag;
    AudioChannelBitmap mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    // The header takes 12 bytes and each description 20, so a layout with two descriptions needs
    // 52 bytes, more than sizeof reports.
    AudioChannelDescription mChannelDescriptions[1];
} AudioChannelLayout;
