// Stand-in for the CoreAudio object model shared by plug-ins and clients: object identifiers,
// property addresses, selectors, scopes, class identifiers and status codes. Four-character codes
// are written as numbers: the first character in the most significant byte.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>

typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef AudioObjectID AudioDeviceID;
typedef AudioObjectID AudioStreamID;
typedef UInt32 AudioDeviceClockAlgorithmSelector;
typedef UInt32 AudioServerPlugInIOOperation;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};

// Objects
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectPlugInObject = 1;

// Elements
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMaster = 0;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFU;

// Scopes
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = 0x676C6F62U;  // 'glob'
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = 0x696E7074U;  // 'inpt'
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = 0x6F757470U;  // 'outp'
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = 0x70747275U;  // 'ptru'
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = 0x2A2A2A2AU;  // '****'

// Selectors of every object
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = 0x2A2A2A2AU;  // '****'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = 0x62636C73U;  // 'bcls'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = 0x636C6173U;  // 'clas'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = 0x73746476U;  // 'stdv'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = 0x6C6E616DU;  // 'lnam'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyModelName = 0x6C6D6F64U;  // 'lmod'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = 0x6C6D616BU;  // 'lmak'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyElementName = 0x6C63686EU;  // 'lchn'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyElementCategoryName = 0x6C63636EU;  // 'lccn'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyElementNumberName = 0x6C636E6EU;  // 'lcnn'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = 0x6F776E64U;  // 'ownd'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyIdentify = 0x6964656EU;  // 'iden'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySerialNumber = 0x736E756DU;  // 'snum'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyFirmwareVersion = 0x6677766EU;  // 'fwvn'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = 0x6374726CU;  // 'ctrl'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyCustomPropertyInfoList = 0x63757374U;  // 'cust'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyCreator = 0x6F706C67U;  // 'oplg'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyListenerAdded = 0x6C697361U;  // 'lisa'
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyListenerRemoved = 0x6C697372U;  // 'lisr'

// Selectors of plug-in objects
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBundleID = 0x70696964U;  // 'piid'
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = 0x64657623U;  // 'dev#'
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = 0x75696464U;  // 'uidd'
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = 0x626F7823U;  // 'box#'
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyClockDeviceList = 0x636C6B23U;  // 'clk#'
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = 0x72737263U;  // 'rsrc'

// Selectors of devices
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyConfigurationApplication = 0x63617070U;  // 'capp'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = 0x75696420U;  // 'uid '
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = 0x6D756964U;  // 'muid'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = 0x7472616EU;  // 'tran'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = 0x616B696EU;  // 'akin'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = 0x636C6B64U;  // 'clkd'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = 0x6C69766EU;  // 'livn'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = 0x676F696EU;  // 'goin'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = 0x676F6E65U;  // 'gone'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = 0x64666C74U;  // 'dflt'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = 0x73666C74U;  // 'sflt'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = 0x6C746E63U;  // 'ltnc'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = 0x73746D23U;  // 'stm#'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = 0x73616674U;  // 'saft'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = 0x6E737274U;  // 'nsrt'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = 0x6E737223U;  // 'nsr#'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIcon = 0x69636F6EU;  // 'icon'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = 0x6869646EU;  // 'hidn'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = 0x64636832U;  // 'dch2'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = 0x73726E64U;  // 'srnd'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = 0x72696E67U;  // 'ring'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockIsStable = 0x63737462U;  // 'cstb'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockAlgorithm = 0x636C6F6BU;  // 'clok'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = 0x6673697AU;  // 'fsiz'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = 0x66737A23U;  // 'fsz#'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = 0x736C6179U;  // 'slay'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyActualSampleRate = 0x61737274U;  // 'asrt'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyHogMode = 0x6F696E6BU;  // 'oink'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeScalar = 0x766F6C6DU;  // 'volm'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeDecibels = 0x766F6C64U;  // 'vold'
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyMute = 0x6D757465U;  // 'mute'

// Selectors of streams
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = 0x73616374U;  // 'sact'
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = 0x73646972U;  // 'sdir'
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = 0x7465726DU;  // 'term'
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = 0x7363686EU;  // 'schn'
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = 0x6C746E63U;  // 'ltnc'
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = 0x73666D74U;  // 'sfmt'
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = 0x73666D61U;  // 'sfma'
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = 0x70667420U;  // 'pft '
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = 0x70667461U;  // 'pfta'

// Selectors of controls
inline constexpr AudioObjectPropertySelector kAudioControlPropertyScope = 0x63736370U;  // 'cscp'
inline constexpr AudioObjectPropertySelector kAudioControlPropertyElement = 0x63656C6DU;  // 'celm'
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = 0x6C637376U;  // 'lcsv'
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelValue = 0x6C636476U;  // 'lcdv'
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelRange = 0x6C636472U;  // 'lcdr'
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertScalarToDecibels = 0x6C637364U;  // 'lcsd'
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertDecibelsToScalar = 0x6C636473U;  // 'lcds'
inline constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = 0x6263766CU;  // 'bcvl'

// Class identifiers
inline constexpr AudioClassID kAudioObjectClassID = 0x616F626AU;  // 'aobj'
inline constexpr AudioClassID kAudioPlugInClassID = 0x61706C67U;  // 'aplg'
inline constexpr AudioClassID kAudioTransportManagerClassID = 0x7472706DU;  // 'trpm'
inline constexpr AudioClassID kAudioBoxClassID = 0x61626F78U;  // 'abox'
inline constexpr AudioClassID kAudioDeviceClassID = 0x61646576U;  // 'adev'
inline constexpr AudioClassID kAudioClockDeviceClassID = 0x61636C6BU;  // 'aclk'
inline constexpr AudioClassID kAudioEndPointDeviceClassID = 0x65646576U;  // 'edev'
inline constexpr AudioClassID kAudioStreamClassID = 0x61737472U;  // 'astr'
inline constexpr AudioClassID kAudioControlClassID = 0x6163746CU;  // 'actl'
inline constexpr AudioClassID kAudioLevelControlClassID = 0x6C65766CU;  // 'levl'
inline constexpr AudioClassID kAudioVolumeControlClassID = 0x766C6D65U;  // 'vlme'
inline constexpr AudioClassID kAudioBooleanControlClassID = 0x746F676CU;  // 'togl'
inline constexpr AudioClassID kAudioMuteControlClassID = 0x6D757465U;  // 'mute'

// Device transport types
inline constexpr UInt32 kAudioDeviceTransportTypeUnknown = 0;
inline constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = 0x626C746EU;  // 'bltn'
inline constexpr UInt32 kAudioDeviceTransportTypeAggregate = 0x67727570U;  // 'grup'
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = 0x76697274U;  // 'virt'
inline constexpr UInt32 kAudioDeviceTransportTypePCI = 0x70636920U;  // 'pci '
inline constexpr UInt32 kAudioDeviceTransportTypeUSB = 0x75736220U;  // 'usb '
inline constexpr UInt32 kAudioDeviceTransportTypeFireWire = 0x31333934U;  // '1394'
inline constexpr UInt32 kAudioDeviceTransportTypeBluetooth = 0x626C7565U;  // 'blue'
inline constexpr UInt32 kAudioDeviceTransportTypeHDMI = 0x68646D69U;  // 'hdmi'
inline constexpr UInt32 kAudioDeviceTransportTypeDisplayPort = 0x64707274U;  // 'dprt'
inline constexpr UInt32 kAudioDeviceTransportTypeAirPlay = 0x61697270U;  // 'airp'
inline constexpr UInt32 kAudioDeviceTransportTypeThunderbolt = 0x7468756EU;  // 'thun'

// Clock algorithms
inline constexpr AudioDeviceClockAlgorithmSelector kAudioDeviceClockAlgorithmRaw = 0x72617777U;  // 'raww'
inline constexpr AudioDeviceClockAlgorithmSelector kAudioDeviceClockAlgorithmSimpleIIR = 0x69697266U;  // 'iirf'
inline constexpr AudioDeviceClockAlgorithmSelector kAudioDeviceClockAlgorithm12PtMovingWindowAverage = 0x6D617667U;  // 'mavg'

// Stream terminal types
inline constexpr UInt32 kAudioStreamTerminalTypeUnknown = 0;
inline constexpr UInt32 kAudioStreamTerminalTypeLine = 0x6C696E65U;  // 'line'
inline constexpr UInt32 kAudioStreamTerminalTypeDigitalAudioInterface = 0x73706466U;  // 'spdf'
inline constexpr UInt32 kAudioStreamTerminalTypeSpeaker = 0x73706B72U;  // 'spkr'
inline constexpr UInt32 kAudioStreamTerminalTypeHeadphones = 0x68647068U;  // 'hdph'
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = 0x6D696372U;  // 'micr'
inline constexpr UInt32 kAudioStreamTerminalTypeHeadsetMicrophone = 0x686D6963U;  // 'hmic'

// Status codes
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = 0x73746F70;  // 'stop'
inline constexpr OSStatus kAudioHardwareUnspecifiedError = 0x77686174;  // 'what'
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = 0x77686F3F;  // 'who?'
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = 0x2173697A;  // '!siz'
inline constexpr OSStatus kAudioHardwareIllegalOperationError = 0x6E6F7065;  // 'nope'
inline constexpr OSStatus kAudioHardwareBadObjectError = 0x216F626A;  // '!obj'
inline constexpr OSStatus kAudioHardwareBadDeviceError = 0x21646576;  // '!dev'
inline constexpr OSStatus kAudioHardwareBadStreamError = 0x21737472;  // '!str'
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = 0x756E6F70;  // 'unop'
inline constexpr OSStatus kAudioHardwareNotReadyError = 0x6E726479;  // 'nrdy'
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = 0x21646174;  // '!dat'
inline constexpr OSStatus kAudioDevicePermissionsError = 0x21686F67;  // '!hog'

// Custom property data types (plug-in custom properties)
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeNone = 0;
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFString = 0x63667374U;  // 'cfst'
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = 0x706C7374U;  // 'plst'

// IO operations a plug-in is asked to do (AudioServerPlugInIOOperation)
inline constexpr UInt32 kAudioServerPlugInIOOperationThread = 0x74687264U;  // 'thrd'
inline constexpr UInt32 kAudioServerPlugInIOOperationCycle = 0x6379636CU;  // 'cycl'
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = 0x72656164U;  // 'read'
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertInput = 0x63696E70U;  // 'cinp'
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessInput = 0x70696E70U;  // 'pinp'
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessOutput = 0x706F7574U;  // 'pout'
inline constexpr UInt32 kAudioServerPlugInIOOperationMixOutput = 0x6D69786FU;  // 'mixo'
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessMix = 0x706D6978U;  // 'pmix'
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertMix = 0x636D6978U;  // 'cmix'
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = 0x72697465U;  // 'rite'
