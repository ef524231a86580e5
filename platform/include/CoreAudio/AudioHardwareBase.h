// Stand-in for the CoreAudio object model shared by plug-ins and clients: object identifiers,
// property addresses, selectors, scopes, class identifiers and status codes. Four-character codes
// are written as numbers: the first character in the most significant byte.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>

// Fixes the numeric vocabulary with which both sides of an audio call name things and report
// results. An object identifier picks the object, an address of selector, scope and element picks
// one property of it, and an OSStatus tells how the request ended. Class identifiers say which
// group of selectors an object can be expected to answer, and the transport, terminal, clock and
// operation codes are values carried inside such requests. The identifier and code types are plain
// 32-bit aliases, so the compiler accepts a scope where a selector belongs. A code has meaning
// only in its own role, because several numbers recur between groups.
typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
// A selector is read relative to the class of the object asked: 'tran' is the transport type of a
// box and of a device alike, so a dispatcher has to settle the object before it switches on the
// selector.
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
// Device and stream identifiers are the same type as any other object identifier and share one
// number space. They pass to every call that takes an AudioObjectID without a cast, and nothing at
// compile time tells a stream from a device.
typedef AudioObjectID AudioDeviceID;
typedef AudioObjectID AudioStreamID;
typedef UInt32 AudioDeviceClockAlgorithmSelector;
typedef UInt32 AudioServerPlugInIOOperation;

// Three 32-bit fields, 12 bytes with no padding. All three take part in identifying a property, so
// two addresses with the same selector but different scopes name different properties.
typedef struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    // Tells apart the input and output sides of an object that has both. Properties that do not
    // depend on a side use the global scope.
    AudioObjectPropertyScope mScope;
    // Zero addresses the object as a whole; in the usual CoreAudio numbering channels count from
    // 1, so the left channel of a stereo pair is normally element 1, not 0.
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// One entry of a stream's list of available formats: a format together with the span of sample
// rates at which it holds. A format that exists at a single rate has equal minimum and maximum,
// for example 48000 to 48000.
typedef struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

// Objects
KORVALEN_CONSTANT(AudioObjectID, kAudioObjectUnknown, 0);
// Has the same number as kAudioObjectSystemObject on the client side. Object 1 therefore means the
// plug-in itself inside a driver and the system object inside a client, and the number must not be
// carried from one side to the other.
KORVALEN_CONSTANT(AudioObjectID, kAudioObjectPlugInObject, 1);

// Elements
KORVALEN_CONSTANT(AudioObjectPropertyElement, kAudioObjectPropertyElementMain, 0);
// A second name for element 0. Both names cannot stand as case labels in one switch, since the
// values are duplicates.
KORVALEN_CONSTANT(AudioObjectPropertyElement, kAudioObjectPropertyElementMaster, 0);
#if defined(__cplusplus)
// With its top bit set, this value does not fit a signed 32-bit int, unlike the character codes
// here, whose first byte is ASCII and so below 0x80. It is defined without KORVALEN_CONSTANT; as
// an inline variable it remains a single typed constant across all sources that include the
// header, which needs C++17.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFU;
#else
// The cast keeps the type the same as in C++, and the outer parentheses keep the expression whole
// wherever it expands. Because of the cast it cannot be used in a preprocessor #if.
#define kAudioObjectPropertyElementWildcard ((AudioObjectPropertyElement)0xFFFFFFFFU)
#endif

// Scopes
KORVALEN_CONSTANT(AudioObjectPropertyScope, kAudioObjectPropertyScopeGlobal, 0x676C6F62U);  // 'glob'
// Worked out by bytes: 'i' is 0x69, 'n' 0x6E, 'p' 0x70, 't' 0x74, giving 0x696E7074. On a
// little-endian machine the bytes lie in memory as "tpni", so printing a code means shifting from
// the top byte down rather than copying the integer.
KORVALEN_CONSTANT(AudioObjectPropertyScope, kAudioObjectPropertyScopeInput, 0x696E7074U);  // 'inpt'
KORVALEN_CONSTANT(AudioObjectPropertyScope, kAudioObjectPropertyScopeOutput, 0x6F757470U);  // 'outp'
KORVALEN_CONSTANT(AudioObjectPropertyScope, kAudioObjectPropertyScopePlayThrough, 0x70747275U);  // 'ptru'
// The same number as the selector wildcard, but not as the element wildcard, which is all ones.
// Wildcards serve to match addresses, as in listener registration; they do not name a property
// that can be read.
KORVALEN_CONSTANT(AudioObjectPropertyScope, kAudioObjectPropertyScopeWildcard, 0x2A2A2A2AU);  // '****'

// Selectors of every object
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertySelectorWildcard, 0x2A2A2A2AU);  // '****'
// Lets a caller handle a class it does not know through the more general one. A volume control of
// class 'vlme', for instance, reports 'levl' here and can be worked with as a level control.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyBaseClass, 0x62636C73U);  // 'bcls'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyClass, 0x636C6173U);  // 'clas'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyOwner, 0x73746476U);  // 'stdv'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyName, 0x6C6E616DU);  // 'lnam'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyModelName, 0x6C6D6F64U);  // 'lmod'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyManufacturer, 0x6C6D616BU);  // 'lmak'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyElementName, 0x6C63686EU);  // 'lchn'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyElementCategoryName, 0x6C63636EU);  // 'lccn'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyElementNumberName, 0x6C636E6EU);  // 'lcnn'
// The reverse direction of the owner property. The two have to agree: an object listed here should
// name the listing object as its owner.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyOwnedObjects, 0x6F776E64U);  // 'ownd'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyIdentify, 0x6964656EU);  // 'iden'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertySerialNumber, 0x736E756DU);  // 'snum'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyFirmwareVersion, 0x6677766EU);  // 'fwvn'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyControlList, 0x6374726CU);  // 'ctrl'
// Lists the selectors a plug-in adds beyond the standard ones, each with the data type codes from
// the custom property group, since a host cannot otherwise know how to transport values of an
// unknown selector.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyCustomPropertyInfoList, 0x63757374U);  // 'cust'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyCreator, 0x6F706C67U);  // 'oplg'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyListenerAdded, 0x6C697361U);  // 'lisa'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioObjectPropertyListenerRemoved, 0x6C697372U);  // 'lisr'

// Selectors of plug-in objects
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioPlugInPropertyBundleID, 0x70696964U);  // 'piid'
// The same code as kAudioHardwarePropertyDevices, just as the box, clock device and UID
// translation selectors here repeat their system object counterparts. The object asked decides
// whether the answer covers one plug-in or the whole system.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioPlugInPropertyDeviceList, 0x64657623U);  // 'dev#'
// The UID to look up travels as the qualifier, a CFString, and the result is an object identifier.
// An unknown UID is normally answered with kAudioObjectUnknown, so a successful status alone does
// not mean a device was found.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioPlugInPropertyTranslateUIDToDevice, 0x75696464U);  // 'uidd'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioPlugInPropertyBoxList, 0x626F7823U);  // 'box#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioPlugInPropertyClockDeviceList, 0x636C6B23U);  // 'clk#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioPlugInPropertyTranslateUIDToBox, 0x75696462U);  // 'uidb'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioPlugInPropertyTranslateUIDToClockDevice, 0x75696463U);  // 'uidc'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioPlugInPropertyResourceBundle, 0x72737263U);  // 'rsrc'

// Selectors of boxes (the hardware a device belongs to; a box a client acquires turns its devices on)
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioBoxPropertyBoxUID, 0x62756964U);  // 'buid'
// Equal to kAudioDevicePropertyTransportType, and its value comes from the same set of transport
// type codes.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioBoxPropertyTransportType, 0x7472616EU);  // 'tran'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioBoxPropertyHasAudio, 0x62686175U);  // 'bhau'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioBoxPropertyHasVideo, 0x62687669U);  // 'bhvi'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioBoxPropertyHasMIDI, 0x62686D69U);  // 'bhmi'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioBoxPropertyIsProtected, 0x6270726FU);  // 'bpro'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioBoxPropertyAcquired, 0x62786F6EU);  // 'bxon'
// Despite its letters this is not the "off" counterpart of 'bxon'. It reports an attempt to
// acquire that failed, while release shows as a change of the acquired property.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioBoxPropertyAcquisitionFailed, 0x62786F66U);  // 'bxof'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioBoxPropertyDeviceList, 0x62647623U);  // 'bdv#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioBoxPropertyClockDeviceList, 0x62636C23U);  // 'bcl#'

// Selectors of devices
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyConfigurationApplication, 0x63617070U);  // 'capp'
// The fourth character is a space, 0x20. Codes shorter than four letters are padded this way, and
// leaving the space out would give a different number. The UID is what a client should store, as
// object identifiers can differ from one run to the next.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyDeviceUID, 0x75696420U);  // 'uid '
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyModelUID, 0x6D756964U);  // 'muid'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyTransportType, 0x7472616EU);  // 'tran'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyRelatedDevices, 0x616B696EU);  // 'akin'
// Devices that report the same nonzero domain are synchronised in hardware. Zero means the domain
// is unknown, so two devices that both report zero must not be taken as synchronised.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyClockDomain, 0x636C6B64U);  // 'clkd'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyDeviceIsAlive, 0x6C69766EU);  // 'livn'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyDeviceIsRunning, 0x676F696EU);  // 'goin'
// Differs from 'goin' in whose IO it counts: this one covers every process using the device, the
// other only the IO of the asking process when a client reads it.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyDeviceIsRunningSomewhere, 0x676F6E65U);  // 'gone'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyDeviceCanBeDefaultDevice, 0x64666C74U);  // 'dflt'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 0x73666C74U);  // 'sflt'
// Counted in frames, not in time: 480 frames at 48000 Hz are 10 ms. Stream latency uses the same
// code on the stream object and comes on top of the device's figure.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyLatency, 0x6C746E63U);  // 'ltnc'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyStreams, 0x73746D23U);  // 'stm#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertySafetyOffset, 0x73616674U);  // 'saft'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyNominalSampleRate, 0x6E737274U);  // 'nsrt'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyAvailableNominalSampleRates, 0x6E737223U);  // 'nsr#'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyIcon, 0x69636F6EU);  // 'icon'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyIsHidden, 0x6869646EU);  // 'hidn'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyPreferredChannelsForStereo, 0x64636832U);  // 'dch2'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyPreferredChannelLayout, 0x73726E64U);  // 'srnd'
// The number of frames between successive zero timestamps of the device. With 16384 frames at
// 48000 Hz they lie about 341 ms apart; a driver's timestamps must advance by exactly this many
// frames, as the host derives the device's true rate from them.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyZeroTimeStampPeriod, 0x72696E67U);  // 'ring'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyClockIsStable, 0x63737462U);  // 'cstb'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyClockAlgorithm, 0x636C6F6BU);  // 'clok'
// The frames handled per IO cycle, which sets how often an IO procedure runs: 512 frames at 48000
// Hz give a cycle of about 10.7 ms.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyBufferFrameSize, 0x6673697AU);  // 'fsiz'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyBufferFrameSizeRange, 0x66737A23U);  // 'fsz#'
// Returns an AudioBufferList, whose length depends on the number of streams in the scope. The size
// has to be asked for first; sizeof(AudioBufferList) has room for one buffer only.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyStreamConfiguration, 0x736C6179U);  // 'slay'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyActualSampleRate, 0x61737274U);  // 'asrt'
// Holds the process identifier of the exclusive owner, or -1 when nobody owns the device, so zero
// is not the free state.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyHogMode, 0x6F696E6BU);  // 'oink'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyVolumeScalar, 0x766F6C6DU);  // 'volm'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyVolumeDecibels, 0x766F6C64U);  // 'vold'
// The same number as kAudioMuteControlClassID. One is used as a selector and the other as a class,
// so they meet only if the two roles are mixed up.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioDevicePropertyMute, 0x6D757465U);  // 'mute'

// Selectors of streams
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioStreamPropertyIsActive, 0x73616374U);  // 'sact'
// 1 stands for input and 0 for output, so a zeroed answer reads as a valid output stream.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioStreamPropertyDirection, 0x73646972U);  // 'sdir'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioStreamPropertyTerminalType, 0x7465726DU);  // 'term'
// Device channels count from 1. When a device has two stereo streams on one side, the first starts
// at channel 1 and the second at 3.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioStreamPropertyStartingChannel, 0x7363686EU);  // 'schn'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioStreamPropertyLatency, 0x6C746E63U);  // 'ltnc'
// The virtual format is what IO procedures see, and the physical format is what the hardware side
// carries. They can differ, for example floating point samples for clients over 24-bit integers at
// the device.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioStreamPropertyVirtualFormat, 0x73666D74U);  // 'sfmt'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioStreamPropertyAvailableVirtualFormats, 0x73666D61U);  // 'sfma'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioStreamPropertyPhysicalFormat, 0x70667420U);  // 'pft '
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioStreamPropertyAvailablePhysicalFormats, 0x70667461U);  // 'pfta'

// Selectors of controls
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioControlPropertyScope, 0x63736370U);  // 'cscp'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioControlPropertyElement, 0x63656C6DU);  // 'celm'
// A position from 0 to 1 on the control's travel. The decibel property describes the same setting,
// so a change to either has to be announced for both.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioLevelControlPropertyScalarValue, 0x6C637376U);  // 'lcsv'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioLevelControlPropertyDecibelValue, 0x6C636476U);  // 'lcdv'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioLevelControlPropertyDecibelRange, 0x6C636472U);  // 'lcdr'
// A get call that also takes input: the scalar is placed in the data buffer beforehand and is
// replaced there by the decibel value. An uninitialised buffer would therefore convert garbage.
// The opposite conversion works the same way.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioLevelControlPropertyConvertScalarToDecibels, 0x6C637364U);  // 'lcsd'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioLevelControlPropertyConvertDecibelsToScalar, 0x6C636473U);  // 'lcds'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioBooleanControlPropertyValue, 0x6263766CU);  // 'bcvl'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioSelectorControlPropertyCurrentItem, 0x73636369U);  // 'scci'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioSelectorControlPropertyAvailableItems, 0x73636169U);  // 'scai'
// The item whose name is wanted goes in as the qualifier, since one selector control has many
// items and the address has no field for them.
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioSelectorControlPropertyItemName, 0x7363696EU);  // 'scin'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioSelectorControlPropertyItemKind, 0x636C6B6BU);  // 'clkk'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioStereoPanControlPropertyValue, 0x73706376U);  // 'spcv'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioStereoPanControlPropertyPanningChannels, 0x73706363U);  // 'spcc'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioSliderControlPropertyValue, 0x73647276U);  // 'sdrv'
KORVALEN_CONSTANT(AudioObjectPropertySelector, kAudioSliderControlPropertyRange, 0x73647272U);  // 'sdrr'
KORVALEN_CONSTANT(UInt32, kAudioSelectorControlItemKindSpacer, 0x73706372U);  // 'spcr'
KORVALEN_CONSTANT(UInt32, kAudioClockSourceItemKindInternal, 0x696E7420U);  // 'int '

// Class identifiers
KORVALEN_CONSTANT(AudioClassID, kAudioObjectClassID, 0x616F626AU);  // 'aobj'
KORVALEN_CONSTANT(AudioClassID, kAudioPlugInClassID, 0x61706C67U);  // 'aplg'
KORVALEN_CONSTANT(AudioClassID, kAudioTransportManagerClassID, 0x7472706DU);  // 'trpm'
KORVALEN_CONSTANT(AudioClassID, kAudioBoxClassID, 0x61626F78U);  // 'abox'
KORVALEN_CONSTANT(AudioClassID, kAudioDeviceClassID, 0x61646576U);  // 'adev'
KORVALEN_CONSTANT(AudioClassID, kAudioClockDeviceClassID, 0x61636C6BU);  // 'aclk'
KORVALEN_CONSTANT(AudioClassID, kAudioEndPointDeviceClassID, 0x65646576U);  // 'edev'
KORVALEN_CONSTANT(AudioClassID, kAudioStreamClassID, 0x61737472U);  // 'astr'
KORVALEN_CONSTANT(AudioClassID, kAudioControlClassID, 0x6163746CU);  // 'actl'
// General class for controls with a scalar and a decibel value; the volume classes 'vlme' and
// 'subv' specialise it. In the same way 'togl' underlies mute, solo and similar switches, and
// 'slct' underlies the data source and clock source choices.
KORVALEN_CONSTANT(AudioClassID, kAudioLevelControlClassID, 0x6C65766CU);  // 'levl'
KORVALEN_CONSTANT(AudioClassID, kAudioVolumeControlClassID, 0x766C6D65U);  // 'vlme'
KORVALEN_CONSTANT(AudioClassID, kAudioBooleanControlClassID, 0x746F676CU);  // 'togl'
KORVALEN_CONSTANT(AudioClassID, kAudioMuteControlClassID, 0x6D757465U);  // 'mute'
KORVALEN_CONSTANT(AudioClassID, kAudioSliderControlClassID, 0x736C6472U);  // 'sldr'
KORVALEN_CONSTANT(AudioClassID, kAudioLFEVolumeControlClassID, 0x73756276U);  // 'subv'
KORVALEN_CONSTANT(AudioClassID, kAudioSoloControlClassID, 0x736F6C6FU);  // 'solo'
KORVALEN_CONSTANT(AudioClassID, kAudioJackControlClassID, 0x6A61636BU);  // 'jack'
KORVALEN_CONSTANT(AudioClassID, kAudioLFEMuteControlClassID, 0x7375626DU);  // 'subm'
KORVALEN_CONSTANT(AudioClassID, kAudioPhantomPowerControlClassID, 0x7068616EU);  // 'phan'
KORVALEN_CONSTANT(AudioClassID, kAudioPhaseInvertControlClassID, 0x70687369U);  // 'phsi'
KORVALEN_CONSTANT(AudioClassID, kAudioClipLightControlClassID, 0x636C6970U);  // 'clip'
KORVALEN_CONSTANT(AudioClassID, kAudioTalkbackControlClassID, 0x74616C62U);  // 'talb'
KORVALEN_CONSTANT(AudioClassID, kAudioListenbackControlClassID, 0x6C736E62U);  // 'lsnb'
KORVALEN_CONSTANT(AudioClassID, kAudioSelectorControlClassID, 0x736C6374U);  // 'slct'
KORVALEN_CONSTANT(AudioClassID, kAudioDataSourceControlClassID, 0x64737263U);  // 'dsrc'
KORVALEN_CONSTANT(AudioClassID, kAudioDataDestinationControlClassID, 0x64657374U);  // 'dest'
KORVALEN_CONSTANT(AudioClassID, kAudioClockSourceControlClassID, 0x636C636BU);  // 'clck'
KORVALEN_CONSTANT(AudioClassID, kAudioHighPassFilterControlClassID, 0x68697066U);  // 'hipf'
// Shares its number with the client selector kAudioDevicePropertyStereoPan; the values of a
// control of this class are read through 'spcv' and 'spcc' instead.
KORVALEN_CONSTANT(AudioClassID, kAudioStereoPanControlClassID, 0x7370616EU);  // 'span'

// Device transport types
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypeUnknown, 0);
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypeBuiltIn, 0x626C746EU);  // 'bltn'
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypeAggregate, 0x67727570U);  // 'grup'
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypeVirtual, 0x76697274U);  // 'virt'
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypePCI, 0x70636920U);  // 'pci '
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypeUSB, 0x75736220U);  // 'usb '
// The four bytes are the ASCII digits '1', '3', '9' and '4', not the integer 1394.
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypeFireWire, 0x31333934U);  // '1394'
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypeBluetooth, 0x626C7565U);  // 'blue'
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypeHDMI, 0x68646D69U);  // 'hdmi'
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypeDisplayPort, 0x64707274U);  // 'dprt'
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypeAirPlay, 0x61697270U);  // 'airp'
KORVALEN_CONSTANT(UInt32, kAudioDeviceTransportTypeThunderbolt, 0x7468756EU);  // 'thun'

// Clock algorithms
KORVALEN_CONSTANT(AudioDeviceClockAlgorithmSelector, kAudioDeviceClockAlgorithmRaw, 0x72617777U);  // 'raww'
KORVALEN_CONSTANT(AudioDeviceClockAlgorithmSelector, kAudioDeviceClockAlgorithmSimpleIIR, 0x69697266U);  // 'iirf'
KORVALEN_CONSTANT(AudioDeviceClockAlgorithmSelector, kAudioDeviceClockAlgorithm12PtMovingWindowAverage, 0x6D617667U);  // 'mavg'

// Stream terminal types
KORVALEN_CONSTANT(UInt32, kAudioStreamTerminalTypeUnknown, 0);
KORVALEN_CONSTANT(UInt32, kAudioStreamTerminalTypeLine, 0x6C696E65U);  // 'line'
KORVALEN_CONSTANT(UInt32, kAudioStreamTerminalTypeDigitalAudioInterface, 0x73706466U);  // 'spdf'
KORVALEN_CONSTANT(UInt32, kAudioStreamTerminalTypeSpeaker, 0x73706B72U);  // 'spkr'
KORVALEN_CONSTANT(UInt32, kAudioStreamTerminalTypeHeadphones, 0x68647068U);  // 'hdph'
KORVALEN_CONSTANT(UInt32, kAudioStreamTerminalTypeMicrophone, 0x6D696372U);  // 'micr'
KORVALEN_CONSTANT(UInt32, kAudioStreamTerminalTypeHeadsetMicrophone, 0x686D6963U);  // 'hmic'

// Status codes
KORVALEN_CONSTANT(OSStatus, kAudioHardwareNoError, 0);
// OSStatus is signed, yet these codes are positive: 0x73746F70 is 1937010544. A failure test has
// to compare with zero for inequality, as a check for negative values would let every error listed
// here pass as success.
KORVALEN_CONSTANT(OSStatus, kAudioHardwareNotRunningError, 0x73746F70);  // 'stop'
KORVALEN_CONSTANT(OSStatus, kAudioHardwareUnspecifiedError, 0x77686174);  // 'what'
// The usual answer for a selector the object does not have, distinct from '!obj', where the object
// itself does not exist. Clients that probe optional properties depend on that difference.
KORVALEN_CONSTANT(OSStatus, kAudioHardwareUnknownPropertyError, 0x77686F3F);  // 'who?'
KORVALEN_CONSTANT(OSStatus, kAudioHardwareBadPropertySizeError, 0x2173697A);  // '!siz'
KORVALEN_CONSTANT(OSStatus, kAudioHardwareIllegalOperationError, 0x6E6F7065);  // 'nope'
KORVALEN_CONSTANT(OSStatus, kAudioHardwareBadObjectError, 0x216F626A);  // '!obj'
KORVALEN_CONSTANT(OSStatus, kAudioHardwareBadDeviceError, 0x21646576);  // '!dev'
KORVALEN_CONSTANT(OSStatus, kAudioHardwareBadStreamError, 0x21737472);  // '!str'
KORVALEN_CONSTANT(OSStatus, kAudioHardwareUnsupportedOperationError, 0x756E6F70);  // 'unop'
KORVALEN_CONSTANT(OSStatus, kAudioHardwareNotReadyError, 0x6E726479);  // 'nrdy'
KORVALEN_CONSTANT(OSStatus, kAudioDeviceUnsupportedFormatError, 0x21646174);  // '!dat'
// Tied to exclusive ownership: the device is held by another process through its hog mode
// property.
KORVALEN_CONSTANT(OSStatus, kAudioDevicePermissionsError, 0x21686F67);  // '!hog'

// Custom property data types (plug-in custom properties)
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInCustomPropertyDataTypeNone, 0);
// The value passed is a CFString reference, so the data size is that of a pointer and not the
// length of the text.
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInCustomPropertyDataTypeCFString, 0x63667374U);  // 'cfst'
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList, 0x706C7374U);  // 'plst'

// IO operations a plug-in is asked to do (AudioServerPlugInIOOperation)
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInIOOperationThread, 0x74687264U);  // 'thrd'
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInIOOperationCycle, 0x6379636CU);  // 'cycl'
// From here to 'rite' the operations follow the path of the samples: input is read, converted and
// processed, then each client's output is processed, mixed, and the mix processed, converted and
// written. The thread and cycle codes bracket work instead of handling samples.
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInIOOperationReadInput, 0x72656164U);  // 'read'
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInIOOperationConvertInput, 0x63696E70U);  // 'cinp'
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInIOOperationProcessInput, 0x70696E70U);  // 'pinp'
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInIOOperationProcessOutput, 0x706F7574U);  // 'pout'
// Marks the change from per-client to shared data: output operations before this one concern a
// single client's samples, those after it the combined mix of all clients.
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInIOOperationMixOutput, 0x6D69786FU);  // 'mixo'
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInIOOperationProcessMix, 0x706D6978U);  // 'pmix'
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInIOOperationConvertMix, 0x636D6978U);  // 'cmix'
// The letters are 'r', 'i', 't', 'e', as a code has room for only four characters. This is the
// final output step, where the finished mix goes to the device.
KORVALEN_CONSTANT(UInt32, kAudioServerPlugInIOOperationWriteMix, 0x72697465U);  // 'rite'
