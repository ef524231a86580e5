// The KorvalenMic driver's properties through the plug-in interface table, as the audio server
// calls them for any process: random object ids (mostly the driver's own), selectors (mostly
// 'kwhb' and 'kwrd', then the standard ones, then any four bytes), scopes, elements, qualifiers
// and data of random sizes and bytes, for has-property, is-settable, get-size, get and set.
//
// The buffers given to the driver are exactly the size the call states, so that a read or write
// past them is caught. Where the interface carries a CFString by reference (the 'uidd'
// qualifier, values of CFString properties) the driver gets a real string, or a null one, as the
// host would give it; anything else there would be a fault of the host, not of the driver.
#include "DriverHost.hpp"
#include "FuzzInput.hpp"

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using korvalen::fuzz::FuzzInput;
using korvalen::test::DriverHost;

constexpr AudioObjectPropertySelector kHeartbeat = korvalen::test::kHeartbeat;
constexpr AudioObjectPropertySelector kReaders = korvalen::test::kReaders;

// Properties whose value is a CF object returned +1 to the caller (or taken by reference on set).
const std::set<AudioObjectPropertySelector> kObjectValued = {
    kHeartbeat, kReaders, kAudioObjectPropertyName, kAudioObjectPropertyModelName,
    kAudioObjectPropertyManufacturer, kAudioObjectPropertyElementName, kAudioObjectPropertyElementCategoryName,
    kAudioObjectPropertyElementNumberName, kAudioObjectPropertySerialNumber, kAudioObjectPropertyFirmwareVersion,
    kAudioPlugInPropertyBundleID, kAudioPlugInPropertyResourceBundle, kAudioDevicePropertyConfigurationApplication,
    kAudioDevicePropertyDeviceUID, kAudioDevicePropertyModelUID, kAudioDevicePropertyIcon,
};

const AudioObjectPropertySelector kSelectors[] = {
    kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner, kAudioObjectPropertyName,
    kAudioObjectPropertyModelName, kAudioObjectPropertyManufacturer, kAudioObjectPropertyElementName,
    kAudioObjectPropertyElementCategoryName, kAudioObjectPropertyElementNumberName, kAudioObjectPropertyOwnedObjects,
    kAudioObjectPropertyIdentify, kAudioObjectPropertySerialNumber, kAudioObjectPropertyFirmwareVersion,
    kAudioObjectPropertyControlList, kAudioObjectPropertyCustomPropertyInfoList, kAudioObjectPropertyCreator,
    kAudioPlugInPropertyBundleID, kAudioPlugInPropertyDeviceList, kAudioPlugInPropertyTranslateUIDToDevice,
    kAudioPlugInPropertyBoxList, kAudioPlugInPropertyClockDeviceList, kAudioPlugInPropertyResourceBundle,
    kAudioDevicePropertyConfigurationApplication, kAudioDevicePropertyDeviceUID, kAudioDevicePropertyModelUID,
    kAudioDevicePropertyTransportType, kAudioDevicePropertyRelatedDevices, kAudioDevicePropertyClockDomain,
    kAudioDevicePropertyDeviceIsAlive, kAudioDevicePropertyDeviceIsRunning,
    kAudioDevicePropertyDeviceIsRunningSomewhere, kAudioDevicePropertyDeviceCanBeDefaultDevice,
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, kAudioDevicePropertyLatency, kAudioDevicePropertyStreams,
    kAudioDevicePropertySafetyOffset, kAudioDevicePropertyNominalSampleRate,
    kAudioDevicePropertyAvailableNominalSampleRates, kAudioDevicePropertyIcon, kAudioDevicePropertyIsHidden,
    kAudioDevicePropertyPreferredChannelsForStereo, kAudioDevicePropertyPreferredChannelLayout,
    kAudioDevicePropertyZeroTimeStampPeriod, kAudioDevicePropertyClockIsStable, kAudioDevicePropertyClockAlgorithm,
    kAudioDevicePropertyBufferFrameSize, kAudioDevicePropertyBufferFrameSizeRange,
    kAudioDevicePropertyStreamConfiguration, kAudioDevicePropertyActualSampleRate, kAudioDevicePropertyHogMode,
    kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyVolumeDecibels, kAudioDevicePropertyMute,
    kAudioStreamPropertyIsActive, kAudioStreamPropertyDirection, kAudioStreamPropertyTerminalType,
    kAudioStreamPropertyStartingChannel, kAudioStreamPropertyLatency, kAudioStreamPropertyVirtualFormat,
    kAudioStreamPropertyAvailableVirtualFormats, kAudioStreamPropertyPhysicalFormat,
    kAudioStreamPropertyAvailablePhysicalFormats, kAudioControlPropertyScope, kAudioControlPropertyElement,
    kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue,
    kAudioLevelControlPropertyDecibelRange, kAudioLevelControlPropertyConvertScalarToDecibels,
    kAudioLevelControlPropertyConvertDecibelsToScalar, kAudioBooleanControlPropertyValue,
    kAudioObjectPropertySelectorWildcard,
};

const AudioObjectPropertyScope kScopes[] = {
    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput,
    kAudioObjectPropertyScopePlayThrough, kAudioObjectPropertyScopeWildcard,
};

// Every object of the driver reachable from the plug-in object while the devices are shown.
std::vector<AudioObjectID> gObjects;

void Collect(const DriverHost& host, AudioObjectID object, int depth)
{
    if (depth > 4 || std::find(gObjects.begin(), gObjects.end(), object) != gObjects.end()) {
        return;
    }
    gObjects.push_back(object);
    for (const AudioObjectID owned : host.IDs(object, kAudioObjectPropertyOwnedObjects)) {
        Collect(host, owned, depth + 1);
    }
}


// A heartbeat value: mostly "on" and "off" in their usual spellings and near misses.
CFStringRef MakeString(FuzzInput& in)
{
    static const char* const kWords[] = {"on", "off", "On", "on ", "", "o", "onn", "\xC3\xB6n", "1"};
    const uint8_t pick = in.Byte();
    if (pick < 2 * std::size(kWords)) {
        return CFStringCreateWithCString(kCFAllocatorDefault, kWords[pick % std::size(kWords)],
                                         kCFStringEncodingUTF8);
    }
    const std::string bytes = in.Piece(512);
    const CFStringEncoding encoding = pick & 1 ? kCFStringEncodingUTF8 : kCFStringEncodingUnicode;
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                   CFIndex(bytes.size()), encoding, false);
}

// A buffer of exactly `size` bytes, filled from the input; a CFString reference in it where the
// interface carries one.
std::vector<uint8_t> Buffer(FuzzInput& in, UInt32 size, bool holdsString, std::vector<CFTypeRef>& strings)
{
    std::vector<uint8_t> bytes(size);
    if (holdsString && size == sizeof(CFStringRef)) {
        CFStringRef s = in.Byte() % 16 == 0 ? nullptr : MakeString(in);
        if (s) {
            strings.push_back(s);
        }
        std::memcpy(bytes.data(), &s, sizeof s);
        return bytes;
    }
    const std::string fill = in.Bytes(size);
    std::copy(fill.begin(), fill.end(), bytes.begin());
    return bytes;
}

// Sizes around the ones properties have, and now and then anything up to 4 KiB.
UInt32 Size(FuzzInput& in)
{
    static const UInt32 kSizes[] = {0, 1, 2, 3, 4, 7, 8, 12, 16, 24, 40, 56, 64};
    const uint8_t pick = in.Byte();
    if (pick < 3 * std::size(kSizes)) {
        return kSizes[pick % std::size(kSizes)];
    }
    return in.Scalar<uint16_t>() % 4097;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const DriverHost& host = DriverHost::Get();
    host.Heartbeat("on");
    Collect(host, kAudioObjectPlugInObject, 0);
    std::fprintf(stderr, "driver_properties: %zu objects, readers \"%s\"\n", gObjects.size(),
                 host.Readers().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const DriverHost& host = DriverHost::Get();
    const AudioServerPlugInDriverRef ref = host.Ref();
    const AudioServerPlugInDriverInterface& table = host.Table();
    FuzzInput in(data, size);

    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        const uint8_t objectPick = in.Byte();
        AudioObjectID object = objectPick < 224 ? gObjects[objectPick % gObjects.size()] : in.Scalar<uint32_t>();
        const uint8_t selectorPick = in.Byte();
        AudioObjectPropertyAddress address{};
        if (selectorPick < 96) {
            address.mSelector = selectorPick % 2 ? kReaders : kHeartbeat;
            if (selectorPick < 64) {
                object = kAudioObjectPlugInObject;
            }
        } else if (selectorPick < 224) {
            address.mSelector = kSelectors[selectorPick % std::size(kSelectors)];
        } else {
            address.mSelector = in.Scalar<uint32_t>();
        }
        const uint8_t scopePick = in.Byte();
        address.mScope = scopePick < 250 ? kScopes[scopePick % std::size(kScopes)] : in.Scalar<uint32_t>();
        const uint8_t elementPick = in.Byte();
        address.mElement = elementPick < 200 ? elementPick % 3 : (elementPick < 250 ? 0xFFFFFFFFU : in.Scalar<uint32_t>());
        const pid_t pid = in.Byte() % 4 == 0 ? pid_t(in.Scalar<int32_t>()) : pid_t(1000 + in.Byte() % 8);

        std::vector<CFTypeRef> strings;
        const bool stringValued = kObjectValued.count(address.mSelector) != 0;
        const UInt32 qualifierSize = in.Byte() % 4 == 0 ? Size(in) : 0;
        std::vector<uint8_t> qualifier = Buffer(
            in, qualifierSize, address.mSelector == kAudioPlugInPropertyTranslateUIDToDevice, strings);
        const void* qualifierData = qualifierSize == 0 && in.Bool() ? nullptr : qualifier.data();

        switch (op % 5) {
        case 0:
            (void)table.HasProperty(ref, object, pid, &address);
            break;
        case 1: {
            Boolean settable = 0;
            (void)table.IsPropertySettable(ref, object, pid, &address, &settable);
            break;
        }
        case 2: {
            UInt32 out = 0;
            (void)table.GetPropertyDataSize(ref, object, pid, &address, qualifierSize, qualifierData, &out);
            break;
        }
        case 3: {
            const UInt32 capacity = in.Bool() && stringValued ? UInt32(sizeof(CFTypeRef)) : Size(in);
            std::vector<uint8_t> out(capacity, 0xA5);
            UInt32 written = 0;
            const OSStatus status = table.GetPropertyData(ref, object, pid, &address, qualifierSize, qualifierData,
                                                          capacity, &written, capacity ? out.data() : nullptr);
            if (status == kAudioHardwareNoError && written > capacity) {
                std::fprintf(stderr, "driver_properties: %u bytes written into %u\n", written, capacity);
                std::abort();
            }
            // A CF value handed out belongs to the caller.
            if (status == kAudioHardwareNoError && stringValued && written == sizeof(CFTypeRef)) {
                CFTypeRef value = nullptr;
                std::memcpy(&value, out.data(), sizeof value);
                if (value) {
                    CFRelease(value);
                }
            }
            break;
        }
        default: {
            const UInt32 length = in.Bool() && stringValued ? UInt32(sizeof(CFTypeRef)) : Size(in);
            std::vector<uint8_t> value = Buffer(in, length, stringValued, strings);
            (void)table.SetPropertyData(ref, object, pid, &address, qualifierSize, qualifierData, length,
                                        length || in.Bool() ? value.data() : nullptr);
            break;
        }
        }
        for (CFTypeRef s : strings) {
            CFRelease(s);
        }
    }
    return 0;
}
