// Stand-in for the CoreAudio hardware client interface: what a program calls to reach the audio
// server's objects (the system object, plug-ins, devices, processes) and to run IO procedures on a
// device. Served by the audio server stand-in over its socket; with no server running every call
// fails at once with kAudioHardwareNotRunningError.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

// The system object, the root of every other object a client sees.
KORVALEN_CONSTANT(AudioObjectID, kAudioObjectSystemObject, 1);
KORVALEN_CONSTANT(AudioClassID, kAudioSystemObjectClassID, 0x61737973U);  // 'asys'

// Selectors of the system object
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyDevices, 0x64657623U);  // 'dev#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyDefaultInputDevice, 0x64496E20U);  // 'dIn '
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyDefaultOutputDevice, 0x644F7574U);  // 'dOut'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyDefaultSystemOutputDevice, 0x734F7574U);  // 'sOut'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyTranslateUIDToDevice, 0x75696464U);  // 'uidd'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyPlugInList, 0x706C6723U);  // 'plg#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyTranslateBundleIDToPlugIn, 0x62696470U);  // 'bidp'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyProcessObjectList, 0x70727323U);  // 'prs#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyTranslatePIDToProcessObject, 0x69643270U);  // 'id2p'
// Told (never read) when the audio server has restarted: every listener, IO procedure and cached
// value of the process is gone and must be set up again; only listeners of this one remain.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyServiceRestarted, 0x73727374U);  // 'srst'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyBoxList, 0x626F7823U);  // 'box#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyTranslateUIDToBox, 0x75696462U);  // 'uidb'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyClockDeviceList, 0x636C6B23U);  // 'clk#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioHardwarePropertyTranslateUIDToClockDevice, 0x75696463U);  // 'uidc'

// Process objects: one per client process of the audio server
KORVALEN_CONSTANT(AudioClassID, kAudioProcessClassID, 0x636C6E74U);  // 'clnt'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioProcessPropertyPID, 0x70706964U);  // 'ppid'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioProcessPropertyBundleID, 0x70626964U);  // 'pbid'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioProcessPropertyDevices, 0x70647623U);  // 'pdv#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioProcessPropertyIsRunning, 0x7069723FU);  // 'pir?'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioProcessPropertyIsRunningInput, 0x70697269U);  // 'piri'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioProcessPropertyIsRunningOutput, 0x7069726FU);  // 'piro'

// Per IO procedure: which of a device's streams the procedure wants (scope input or output).
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyIOProcStreamUsage, 0x73757365U);  // 'suse'

// Device properties that clients read for the device's controls (data source, clock source, pan)
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyStereoPan, 0x7370616EU);  // 'span'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyStereoPanChannels, 0x73706E23U);  // 'spn#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyDataSource, 0x73737263U);  // 'ssrc'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyDataSources, 0x73736323U);  // 'ssc#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyDataSourceNameForIDCFString, 0x6C73636EU);  // 'lscn'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyDataSourceKindForID, 0x7373636BU);  // 'ssck'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyClockSource, 0x63737263U);  // 'csrc'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyClockSources, 0x63736323U);  // 'csc#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyClockSourceNameForIDCFString, 0x6C63736EU);  // 'lcsn'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyClockSourceKindForID, 0x6373636BU);  // 'csck'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyPlayThruDestination, 0x6D646473U);  // 'mdds'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyPlayThruDestinations, 0x6D646423U);  // 'mdd#'

typedef struct AudioHardwareIOProcStreamUsage {
    void* mIOProc;
    UInt32 mNumberStreams;
    UInt32 mStreamIsOn[1];
} AudioHardwareIOProcStreamUsage;

typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID,
                                                    UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses,
                                                    void* inClientData);

// Called once per IO cycle of the device on a thread of the client process. Buffers of streams
// switched off with 'suse' arrive with mData NULL; output buffers arrive zeroed.
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData,
                                      const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData,
                                      const AudioTimeStamp* inOutputTime, void* inClientData);
typedef AudioDeviceIOProc AudioDeviceIOProcID;

CF_EXTERN_C_BEGIN

CF_EXPORT Boolean AudioObjectHasProperty(AudioObjectID inObjectID,
                                         const AudioObjectPropertyAddress* inAddress);
CF_EXPORT OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID,
                                                 const AudioObjectPropertyAddress* inAddress,
                                                 Boolean* outIsSettable);
CF_EXPORT OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                                  const AudioObjectPropertyAddress* inAddress,
                                                  UInt32 inQualifierDataSize,
                                                  const void* inQualifierData,
                                                  UInt32* outDataSize);
// ioDataSize: the buffer's size in, the bytes written out. A CFString in the result is new and
// belongs to the caller.
CF_EXPORT OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                              const AudioObjectPropertyAddress* inAddress,
                                              UInt32 inQualifierDataSize,
                                              const void* inQualifierData, UInt32* ioDataSize,
                                              void* outData);
CF_EXPORT OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                              const AudioObjectPropertyAddress* inAddress,
                                              UInt32 inQualifierDataSize,
                                              const void* inQualifierData, UInt32 inDataSize,
                                              const void* inData);

// Listeners are called on a thread of the client library, once per change the server reports,
// with the changed addresses that match. A listener may add or remove listeners, itself too; one
// removed from another thread is not called afterwards, and the removal waits for a call that is
// under way. The object must exist ('!obj' otherwise); removing a listener that is not registered
// is refused with 'nope'.
CF_EXPORT OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID,
                                                  const AudioObjectPropertyAddress* inAddress,
                                                  AudioObjectPropertyListenerProc inListener,
                                                  void* inClientData);
CF_EXPORT OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID,
                                                     const AudioObjectPropertyAddress* inAddress,
                                                     AudioObjectPropertyListenerProc inListener,
                                                     void* inClientData);

CF_EXPORT OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc,
                                             void* inClientData,
                                             AudioDeviceIOProcID* outIOProcID);
CF_EXPORT OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice,
                                              AudioDeviceIOProcID inIOProcID);
CF_EXPORT OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
CF_EXPORT OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);

CF_EXTERN_C_END
