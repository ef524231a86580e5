// Stand-in for the AudioServerPlugIn interface: what the audio server and a driver plug-in say to
// each other. The host loads the bundle, calls its factory with kAudioServerPlugInTypeUUID, and
// from then on speaks only through the driver interface table; the driver speaks back only
// through the host interface table it receives in Initialize.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the plug-in type a host asks the factory for.
#define kAudioServerPlugInTypeUUID                                                              \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,  \
                                   0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)

// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface QueryInterface answers for.
#define kAudioServerPlugInDriverInterfaceUUID                                                   \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E,  \
                                   0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

// The client id the host uses for its own requests (no client record exists for it).
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInHostClientID, 0);

// Three four-byte fields, so a driver that reports n custom properties returns 12 * n bytes, for
// example 24 bytes for two. The two data types tell the host how to carry the value and its
// qualifier between processes.
typedef struct AudioServerPlugInCustomPropertyInfo {
    AudioObjectPropertySelector mSelector;
    UInt32 mPropertyDataType;
    UInt32 mQualifierDataType;
} AudioServerPlugInCustomPropertyInfo;

// mBundleID may be NULL and is not retained for the driver.
typedef struct AudioServerPlugInClientInfo {
    // The IO calls pass only this number, never this record, so a driver that needs the process or
    // bundle of a client later has to store them under this id when the client is added.
    UInt32 mClientID;
    // Property calls identify their caller by this value and not by mClientID, so a per-client
    // property has to be looked up through it.
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    // A driver that keeps the string beyond the call must check for NULL and then retain or copy
    // it, because CFRetain stops the process on NULL.
    CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

// One IO cycle as the host sees it. The cycle counter starts at 1.
typedef struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    // The nominal size only. The frames to process in a given operation are in that call's
    // inIOBufferFrameSize argument.
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mCurrentTime;
    AudioTimeStamp mInputTime;
    // The sample time places the cycle's first output frame on the device's timeline. A driver
    // with a ring buffer takes it modulo the ring length: frame 100000 in a ring of 65536 frames
    // lands at index 34464.
    AudioTimeStamp mOutputTime;
    // Both names share the same eight bytes, so sources written with either one compile and read
    // the same value. At 48000 frames a second and a clock of 1000000000 ticks a second the value
    // is about 20833.33.
    union {
        Float64 mMainHostTicksPerFrame;
        Float64 mMasterHostTicksPerFrame;
    };
    Float64 mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
// A single pointer to the table, unlike the driver reference: a call is
// host->PropertiesChanged(host, ...), with no extra dereference.
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

// Calls a driver may make into its host, in the host table's order.
struct AudioServerPlugInHostInterface {
    // inAddresses is an array of inNumberAddresses entries, so several changes can be reported in
    // one call, but only for one object.
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID,
                                  UInt32 inNumberAddresses,
                                  const AudioObjectPropertyAddress* inAddresses);
    // By the CoreFoundation Copy rule the caller owns the returned value and has to release it.
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey,
                                CFPropertyListRef* outData);
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey,
                               CFPropertyListRef inData);
    OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
    // Starts a handshake: the driver asks here and changes nothing yet, and the host later answers
    // with PerformDeviceConfigurationChange or AbortDeviceConfigurationChange, handing back the
    // same action and info. The meaning of both values is the driver's own.
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost,
                                                 AudioObjectID inDeviceObjectID,
                                                 UInt64 inChangeAction, void* inChangeInfo);
};

typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
// Calls go through both levels and pass the reference back, as in (*ref)->StartIO(ref, ...). The
// pointer variable that the reference addresses must therefore live as long as the host may use
// the driver.
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

// The driver table, in its fixed order: the COM header (reserved slot, QueryInterface, AddRef,
// Release), then the driver calls. A driver reference points at a pointer to this table.
struct AudioServerPlugInDriverInterface {
    // Occupies the first slot, so a table filled in by position has to start with a value for it.
    // Leaving that out would shift every function by one slot.
    void* _reserved;
    // On success the interface handed out carries a reference for the caller, which balances it
    // with Release.
    HRESULT (*QueryInterface)(void* inDriver, REFIID inUUID, LPVOID* outInterface);
    ULONG (*AddRef)(void* inDriver);
    ULONG (*Release)(void* inDriver);
    // No later driver call passes inHost again, so the driver has to store it here to be able to
    // reach the host.
    OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                             const AudioServerPlugInClientInfo* inClientInfo,
                             AudioObjectID* outDeviceObjectID);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                const AudioServerPlugInClientInfo* inClientInfo);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver,
                                   AudioObjectID inDeviceObjectID,
                                   const AudioServerPlugInClientInfo* inClientInfo);
    // The host has stopped IO on the device by now, which makes this the place to change things
    // the IO calls depend on, such as the sample rate.
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                                 AudioObjectID inDeviceObjectID,
                                                 UInt64 inChangeAction, void* inChangeInfo);
    // The other end of a request: the change must not be applied, but anything allocated for
    // inChangeInfo still has to be freed.
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                               AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
    // Returns a truth value and not a status. Returning kAudio_NoError, which is 0, would mean
    // that the property does not exist.
    Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                           pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                   pid_t inClientProcessID,
                                   const AudioObjectPropertyAddress* inAddress,
                                   Boolean* outIsSettable);
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                    pid_t inClientProcessID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* outDataSize);
    // inDataSize is the room in outData and outDataSize receives the bytes really written. For a
    // list of four-byte object ids, room for 10 bytes holds two whole ids, so 8 is reported.
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                UInt32 inQualifierDataSize, const void* inQualifierData,
                                UInt32 inDataSize, UInt32* outDataSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                UInt32 inQualifierDataSize, const void* inQualifierData,
                                UInt32 inDataSize, const void* inData);
    // Arrives per client, so with several clients the device has to keep running until the last of
    // them has called StopIO.
    OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                        UInt32 inClientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                       UInt32 inClientID);
    // Returns a matching pair of sample time and host time, from which the host derives the
    // device's actual rate. The sample time advances in whole periods: with a period of 16384
    // frames, three elapsed periods give 49152. A changed seed tells the host that the timeline
    // was restarted and older pairs no longer apply.
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver,
                                 AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                 Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
    // Gives two separate answers: whether the driver takes part in the operation, and whether it
    // works within the main buffer alone or needs the secondary buffer too.
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver,
                                  AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                  UInt32 inOperationID, Boolean* outWillDo,
                                  Boolean* outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver,
                                 AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                 UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                                 const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
    // Runs on the IO thread between BeginIOOperation and EndIOOperation, under a deadline, so it
    // should not block or allocate. The buffers are untyped: 512 frames of stereo Float32 occupy
    // 512 * 2 * 4 = 4096 bytes.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              AudioObjectID inStreamObjectID, UInt32 inClientID,
                              UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                              const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                              void* ioMainBuffer, void* ioSecondaryBuffer);
    // Host and driver are built separately and find each function by its offset, so reordering,
    // removing or inserting a slot would make them call the wrong function.
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, UInt32 inOperationID,
                               UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};
