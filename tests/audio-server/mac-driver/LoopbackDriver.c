/* A loopback driver written the way drivers for a Mac are: plain C against the SDK's headers, the raw
 * interface table, blocks on a dispatch queue for configuration changes, the device's name from the
 * bundle's Localizable.strings. It is built with clang -std=c11 -fblocks against the stand-ins'
 * headers alone, exactly as it would be against the SDK.
 *
 * Objects: the plug-in (1) with a box (2) that holds the loopback device (3); the device has an input
 * stream (4), an output stream (5) and a selector control choosing its source (6). A second device
 * (7, with an input stream 8) says it is hidden. What is played into the device's output at a sample
 * time is recorded from its input at the same sample time. */

#include <Accelerate/Accelerate.h>
#include <AvailabilityMacros.h>
#include <CoreAudio/AudioServerPlugIn.h>
#include <dispatch/dispatch.h>
#include <mach/mach_time.h>

#include <stdatomic.h>

#if !TARGET_OS_OSX || MAC_OS_X_VERSION_MIN_REQUIRED < MAC_OS_X_VERSION_10_13
#error "built for macOS 10.13 or later"
#endif

/* Initialize looks the bundle up by this identifier. If no loaded bundle carries it, the device is
   named "(no bundle)" and the channel count stays at its default of 2. */
#define kBundleID "com.korvalen.tests.MacLoopback"
#define kDeviceUID "KorvalenMacLoopback"
#define kHiddenUID "KorvalenMacLoopbackHidden"
#define kBoxUID "KorvalenMacLoopbackBox"

/* Object numbers are fixed at build time and are the AudioObjectIDs handed to the host. Property,
   IsDevice and IsStream route calls by them, so a new object needs a number here, a branch there
   and an entry in its owner's lists. The ring's length is eight time stamp periods (65536 / 8192),
   about 1.37 s at 48000 Hz, which bounds how far the input may lag behind the output before its
   frames are overwritten. */
enum {
    kObjectPlugIn = kAudioObjectPlugInObject,
    kObjectBox = 2,
    kObjectDevice = 3,
    kObjectInput = 4,
    kObjectOutput = 5,
    kObjectSelector = 6,
    kObjectHidden = 7,
    kObjectHiddenInput = 8,
    kPeriod = 8192,  /* zero time stamp period, frames */
    kRingFrames = 65536
};

/* The selector's items: where the input comes from. */
enum { kSourceLoopback = 'loop', kSourceSilence = 'sile' };

/* Set by Initialize and used for PropertiesChanged and RequestDeviceConfigurationChange, so
   nothing that notifies may run before Initialize. */
static AudioServerPlugInHostRef gHost;
/* Serial, so the blocks that SetData queues run one after another in the order they were made.
   PerformChange recognises this queue by its label. */
static dispatch_queue_t gConfigQueue;
static CFStringRef gDeviceName; /* from Localizable.strings */
static CFStringRef gBoxName;
/* Frames in the ring and in the IO buffers are this many samples wide. Initialize accepts 1 to 8,
   which matches the 8 samples per frame that the ring reserves. */
static UInt32 gChannels = 2;    /* from Info.plist */
/* Ticks of mach_absolute_time in one second, worked out once in Initialize. ZeroTimeStamp divides
   by the rate to get the ticks per frame. */
static Float64 gTicksPerSecond;
/* The rate in force: formats, the nominal rate property and the clock all read it. After this
   initial value it is written in PerformChange alone, so a requested rate stays invisible until
   the host goes ahead with the change. */
static _Atomic Float64 gRate = 48000.0;
/* The rate a client asked for, parked between SetData and PerformChange. The request to the host
   passes action 0 and no info, so this variable is what carries the value across. */
static _Atomic Float64 gPendingRate = 48000.0;
/* Number of StartIO calls not yet matched by StopIO. The step from 0 to 1 restarts the clock and
   clears the ring. */
static atomic_uint gClients;
/* Host time of sample 0, in mach_absolute_time ticks. ZeroTimeStamp measures its periods from
   here. */
static atomic_ullong gAnchor;
/* Whether the box is acquired, kept as 0 or 1. It decides if the loopback device appears in the
   device lists of the plug-in and the box. */
static atomic_uint gAcquired = 1;
/* Written by property calls and read in DoIO, which may be on different threads, hence atomic. */
static atomic_uint gSource = kSourceLoopback;
static atomic_uint gConfigChanges;
/* Stays -1 until the first change and becomes 0 when a change runs anywhere but on the
   configuration queue. The device's model name spells the three cases out for a client to read. */
static atomic_int gChangeOnQueue = -1; /* 1: the last change ran on the configuration queue */

/* The loopback store: frames by sample time. Written by the output's IO, read by the input's. */
static Float32 gRing[kRingFrames * 8];

/* Clients may set just these two rates, and SetData compares with them exactly. The loops that
   list rates and formats count to 2, and Answer has room for two ranges, so a third rate means
   changing those as well. */
static const Float64 kRates[] = {44100.0, 48000.0};

/* ---- property values ---- */

typedef struct Answer {
    /* Number of valid bytes in the union, which is what GetSize reports and GetData copies. 0 is a
       valid answer and stands for an empty list. */
    UInt32 size;
    union {
        UInt32 u32;
        Float64 f64;
        CFStringRef string;
        AudioObjectID ids[4];
        UInt32 items[2];
        AudioValueRange ranges[2];
        AudioStreamBasicDescription format;
        AudioStreamRangedDescription ranged[2];
    } value;
} Answer;

/* These helpers fill in the value and its size together. GetData copies straight from the start of
   the union, so a value set without its size would reach the client as nothing. */
static void U32(Answer* a, UInt32 v) { a->value.u32 = v; a->size = sizeof(UInt32); }
static void F64(Answer* a, Float64 v) { a->value.f64 = v; a->size = sizeof(Float64); }
/* Takes a reference for the receiver: GetData passes it on to the client, while the other callers
   give it back through Forget. CFRetain must not get NULL, so the names made in Initialize have to
   exist before they are asked for. */
static void String(Answer* a, CFStringRef s) { a->value.string = (CFStringRef)CFRetain(s); a->size = sizeof(CFStringRef); }
/* The union holds four IDs, and the longest list passed here has three. A count of 0 yields an
   empty list. */
static void IDs(Answer* a, const AudioObjectID* ids, UInt32 count)
{
    for (UInt32 i = 0; i < count; ++i) {
        a->value.ids[i] = ids[i];
    }
    a->size = count * (UInt32)sizeof(AudioObjectID);
}

/* One format for all three streams, hidden one included: interleaved 32-bit floats at the current
   rate. With 2 channels a frame is 4 * 2 = 8 bytes, and a packet is one frame. */
static AudioStreamBasicDescription Format(void)
{
    AudioStreamBasicDescription f;
    memset(&f, 0, sizeof f);
    f.mSampleRate = atomic_load(&gRate);
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    f.mBytesPerPacket = 4 * gChannels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4 * gChannels;
    f.mChannelsPerFrame = gChannels;
    f.mBitsPerChannel = 32;
    return f;
}

static int IsDevice(AudioObjectID o) { return o == kObjectDevice || o == kObjectHidden; }
static int IsStream(AudioObjectID o) { return o == kObjectInput || o == kObjectOutput || o == kObjectHiddenInput; }

/* Reads a string qualifier by memcpy, since the pointer comes as untyped bytes. A wrong size or
   missing data gives NULL, which the UID lookup answers with the unknown object instead of an
   error. The reference is borrowed, so callers must not release it. */
static CFStringRef QualifierString(UInt32 size, const void* data)
{
    CFStringRef s = NULL;
    if (size == sizeof(CFStringRef) && data != NULL) {
        memcpy(&s, data, sizeof s);
    }
    return s;
}

/* The root of the object tree and the place where the host finds the box and the devices. Apart
   from the selector control, this is the one object whose answers depend on a qualifier. */
static OSStatus PlugInProperty(const AudioObjectPropertyAddress* address, UInt32 qSize, const void* q, Answer* a)
{
    switch (address->mSelector) {
    case kAudioObjectPropertyBaseClass: U32(a, kAudioObjectClassID); return 0;
    case kAudioObjectPropertyClass: U32(a, kAudioPlugInClassID); return 0;
    case kAudioObjectPropertyOwner: U32(a, kAudioObjectUnknown); return 0;
    case kAudioObjectPropertyManufacturer: String(a, CFSTR("Korvalen Tests")); return 0;
    case kAudioObjectPropertyOwnedObjects: {
        const AudioObjectID ids[] = {kObjectBox, kObjectDevice, kObjectHidden};
        IDs(a, ids, 3);
        return 0;
    }
    case kAudioPlugInPropertyBoxList: {
        const AudioObjectID ids[] = {kObjectBox};
        IDs(a, ids, 1);
        return 0;
    }
    case kAudioPlugInPropertyDeviceList: {
        /* A box that is not acquired keeps its device away. */
        const AudioObjectID ids[] = {kObjectDevice, kObjectHidden};
        if (atomic_load(&gAcquired)) {
            IDs(a, ids, 2);
        } else {
            /* Skips the first entry and leaves the hidden device, which does not belong to the box
               and so stays listed whatever the box's state. */
            IDs(a, ids + 1, 1);
        }
        return 0;
    }
    /* Both lookups share one body and differ in the UIDs they compare with. An unknown UID is not
       an error: the answer is kAudioObjectUnknown with status 0. */
    case kAudioPlugInPropertyTranslateUIDToDevice:
    case kAudioPlugInPropertyTranslateUIDToBox: {
        CFStringRef uid = QualifierString(qSize, q);
        AudioObjectID found = kAudioObjectUnknown;
        if (uid != NULL && address->mSelector == kAudioPlugInPropertyTranslateUIDToBox) {
            found = CFStringCompare(uid, CFSTR(kBoxUID), 0) == kCFCompareEqualTo ? kObjectBox : kAudioObjectUnknown;
        } else if (uid != NULL) {
            found = CFStringCompare(uid, CFSTR(kDeviceUID), 0) == kCFCompareEqualTo   ? kObjectDevice
                    : CFStringCompare(uid, CFSTR(kHiddenUID), 0) == kCFCompareEqualTo ? kObjectHidden
                                                                                       : kAudioObjectUnknown;
        }
        U32(a, found);
        return 0;
    }
    case kAudioPlugInPropertyResourceBundle: String(a, CFSTR("")); return 0;
    default: return kAudioHardwareUnknownPropertyError;
    }
}

static OSStatus BoxProperty(const AudioObjectPropertyAddress* address, Answer* a)
{
    switch (address->mSelector) {
    case kAudioObjectPropertyBaseClass: U32(a, kAudioObjectClassID); return 0;
    case kAudioObjectPropertyClass: U32(a, kAudioBoxClassID); return 0;
    case kAudioObjectPropertyOwner: U32(a, kObjectPlugIn); return 0;
    case kAudioObjectPropertyName: String(a, gBoxName); return 0;
    case kAudioObjectPropertyManufacturer: String(a, CFSTR("Korvalen Tests")); return 0;
    case kAudioObjectPropertyOwnedObjects: a->size = 0; return 0;
    case kAudioBoxPropertyBoxUID: String(a, CFSTR(kBoxUID)); return 0;
    case kAudioBoxPropertyTransportType: U32(a, kAudioDeviceTransportTypeVirtual); return 0;
    case kAudioBoxPropertyHasAudio: U32(a, 1); return 0;
    case kAudioBoxPropertyHasVideo:
    case kAudioBoxPropertyHasMIDI:
    case kAudioBoxPropertyIsProtected:
    case kAudioBoxPropertyAcquisitionFailed: U32(a, 0); return 0;
    case kAudioBoxPropertyAcquired: U32(a, atomic_load(&gAcquired)); return 0;
    /* Must agree with the plug-in's device list: both read gAcquired, and SetData announces both
       when it changes. The count of 0 makes the list empty while the box is not acquired. */
    case kAudioBoxPropertyDeviceList: {
        const AudioObjectID ids[] = {kObjectDevice};
        IDs(a, ids, atomic_load(&gAcquired) ? 1 : 0);
        return 0;
    }
    case kAudioBoxPropertyClockDeviceList: a->size = 0; return 0;
    default: return kAudioHardwareUnknownPropertyError;
    }
}

/* Serves both devices. The hidden one differs in its name, UID, streams and controls, cannot be a
   default device and never reports that it runs, as StartIO refuses it. */
static OSStatus DeviceProperty(AudioObjectID device, const AudioObjectPropertyAddress* address, Answer* a)
{
    const int hidden = device == kObjectHidden;
    switch (address->mSelector) {
    case kAudioObjectPropertyBaseClass: U32(a, kAudioObjectClassID); return 0;
    case kAudioObjectPropertyClass: U32(a, kAudioDeviceClassID); return 0;
    case kAudioObjectPropertyOwner: U32(a, kObjectPlugIn); return 0;
    case kAudioObjectPropertyName: String(a, hidden ? CFSTR("Hidden Loopback") : gDeviceName); return 0;
    case kAudioObjectPropertyManufacturer: String(a, CFSTR("Korvalen Tests")); return 0;
    case kAudioObjectPropertyOwnedObjects: {
        const AudioObjectID ids[] = {kObjectInput, kObjectOutput, kObjectSelector};
        const AudioObjectID hiddenIds[] = {kObjectHiddenInput};
        if (hidden) {
            IDs(a, hiddenIds, 1);
        } else {
            IDs(a, ids, 3);
        }
        return 0;
    }
    case kAudioDevicePropertyDeviceUID: String(a, hidden ? CFSTR(kHiddenUID) : CFSTR(kDeviceUID)); return 0;
    case kAudioDevicePropertyModelUID: String(a, CFSTR("KorvalenMacLoopbackModel")); return 0;
    /* CFStringCreateWithFormat already returns a reference the receiver owns, so the value is
       stored directly. Going through String would add a second reference that nobody gives back. */
    case kAudioObjectPropertyModelName:
        /* Tells how its configuration changes were made, for whoever looks. */
        a->value.string = CFStringCreateWithFormat(NULL, NULL, CFSTR("Loopback, %u changes, the last one %s"),
                                                   atomic_load(&gConfigChanges),
                                                   atomic_load(&gChangeOnQueue) == 1   ? "on its queue"
                                                   : atomic_load(&gChangeOnQueue) == 0 ? "elsewhere"
                                                                                       : "none");
        a->size = sizeof(CFStringRef);
        return 0;
    case kAudioDevicePropertyTransportType: U32(a, kAudioDeviceTransportTypeVirtual); return 0;
    case kAudioDevicePropertyRelatedDevices: {
        const AudioObjectID ids[] = {device};
        IDs(a, ids, 1);
        return 0;
    }
    case kAudioDevicePropertyClockDomain: U32(a, 0); return 0;
    case kAudioDevicePropertyDeviceIsAlive: U32(a, 1); return 0;
    /* gClients counts the loopback device's clients, so the hidden device has to be excluded by
       hand. */
    case kAudioDevicePropertyDeviceIsRunning: U32(a, !hidden && atomic_load(&gClients) > 0); return 0;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice: U32(a, hidden ? 0 : 1); return 0;
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice: U32(a, 0); return 0;
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset: U32(a, 0); return 0;
    /* The scope selects the streams. For the loopback device, global gives 4 and 5, input gives 4
       and output gives 5. The hidden device has no output, so its output scope is an empty list. */
    case kAudioDevicePropertyStreams: {
        AudioObjectID ids[2];
        UInt32 n = 0;
        const AudioObjectPropertyScope s = address->mScope;
        if (s == kAudioObjectPropertyScopeGlobal || s == kAudioObjectPropertyScopeInput) {
            ids[n++] = hidden ? kObjectHiddenInput : kObjectInput;
        }
        if (!hidden && (s == kAudioObjectPropertyScopeGlobal || s == kAudioObjectPropertyScopeOutput)) {
            ids[n++] = kObjectOutput;
        }
        IDs(a, ids, n);
        return 0;
    }
    case kAudioObjectPropertyControlList: {
        const AudioObjectID ids[] = {kObjectSelector};
        IDs(a, ids, hidden ? 0 : 1);
        return 0;
    }
    case kAudioDevicePropertyNominalSampleRate: F64(a, atomic_load(&gRate)); return 0;
    /* Each rate is given as a range whose two ends are equal, which tells clients that the rates
       are discrete and nothing between them can be set. */
    case kAudioDevicePropertyAvailableNominalSampleRates:
        for (int i = 0; i < 2; ++i) {
            a->value.ranges[i].mMinimum = kRates[i];
            a->value.ranges[i].mMaximum = kRates[i];
        }
        a->size = 2 * sizeof(AudioValueRange);
        return 0;
    case kAudioDevicePropertyIsHidden: U32(a, hidden ? 1 : 0); return 0;
    case kAudioDevicePropertyZeroTimeStampPeriod: U32(a, kPeriod); return 0;
    case kAudioDevicePropertyPreferredChannelsForStereo:
        a->value.items[0] = 1;
        a->value.items[1] = 2;
        a->size = 2 * sizeof(UInt32);
        return 0;
    default: return kAudioHardwareUnknownPropertyError;
    }
}

static OSStatus StreamProperty(AudioObjectID stream, const AudioObjectPropertyAddress* address, Answer* a)
{
    switch (address->mSelector) {
    case kAudioObjectPropertyBaseClass: U32(a, kAudioObjectClassID); return 0;
    case kAudioObjectPropertyClass: U32(a, kAudioStreamClassID); return 0;
    case kAudioObjectPropertyOwner: U32(a, stream == kObjectHiddenInput ? kObjectHidden : kObjectDevice); return 0;
    case kAudioObjectPropertyOwnedObjects: a->size = 0; return 0;
    case kAudioStreamPropertyIsActive: U32(a, 1); return 0;
    /* Direction is 1 for input and 0 for output, so both input streams take the second branch. */
    case kAudioStreamPropertyDirection: U32(a, stream == kObjectOutput ? 0 : 1); return 0;
    case kAudioStreamPropertyTerminalType:
        U32(a, stream == kObjectOutput ? kAudioStreamTerminalTypeSpeaker : kAudioStreamTerminalTypeMicrophone);
        return 0;
    case kAudioStreamPropertyStartingChannel: U32(a, 1); return 0;
    case kAudioStreamPropertyLatency: U32(a, 0); return 0;
    /* Virtual and physical format are the same, so the host has no conversion to do between them. */
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
        a->value.format = Format();
        a->size = sizeof(AudioStreamBasicDescription);
        return 0;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
        for (int i = 0; i < 2; ++i) {
            a->value.ranged[i].mFormat = Format();
            /* Format fills in the current rate, so it must be replaced with the listed one.
               Otherwise both entries would carry the same rate and contradict their own ranges. */
            a->value.ranged[i].mFormat.mSampleRate = kRates[i];
            a->value.ranged[i].mSampleRateRange.mMinimum = kRates[i];
            a->value.ranged[i].mSampleRateRange.mMaximum = kRates[i];
        }
        a->size = 2 * sizeof(AudioStreamRangedDescription);
        return 0;
    default: return kAudioHardwareUnknownPropertyError;
    }
}

/* The control sits in the input scope because it chooses what the input delivers. Its class is
   data source, built on the selector class, which is why the base class here is not the plain
   object class. */
static OSStatus SelectorProperty(const AudioObjectPropertyAddress* address, UInt32 qSize, const void* q, Answer* a)
{
    switch (address->mSelector) {
    case kAudioObjectPropertyBaseClass: U32(a, kAudioSelectorControlClassID); return 0;
    case kAudioObjectPropertyClass: U32(a, kAudioDataSourceControlClassID); return 0;
    case kAudioObjectPropertyOwner: U32(a, kObjectDevice); return 0;
    case kAudioObjectPropertyOwnedObjects: a->size = 0; return 0;
    case kAudioControlPropertyScope: U32(a, kAudioObjectPropertyScopeInput); return 0;
    case kAudioControlPropertyElement: U32(a, kAudioObjectPropertyElementMain); return 0;
    case kAudioSelectorControlPropertyCurrentItem: U32(a, atomic_load(&gSource)); return 0;
    case kAudioSelectorControlPropertyAvailableItems:
        a->value.items[0] = kSourceLoopback;
        a->value.items[1] = kSourceSilence;
        a->size = 2 * sizeof(UInt32);
        return 0;
    /* The item to name comes in the qualifier, so a missing or wrongly sized one is an error here.
       HasProperty has to supply a valid item for that reason. */
    case kAudioSelectorControlPropertyItemName: {
        UInt32 item = 0;
        if (qSize != sizeof item || q == NULL) {
            return kAudioHardwareBadPropertySizeError;
        }
        memcpy(&item, q, sizeof item);
        if (item != kSourceLoopback && item != kSourceSilence) {
            return kAudioHardwareIllegalOperationError;
        }
        a->value.string = CFStringCreateWithFormat(NULL, NULL, CFSTR("%s (%@)"),
                                                   item == kSourceLoopback ? "Loopback" : "Silence", gDeviceName);
        a->size = sizeof(CFStringRef);
        return 0;
    }
    case kAudioSelectorControlPropertyItemKind: U32(a, 0); return 0;
    default: return kAudioHardwareUnknownPropertyError;
    }
}

/* The single source of property answers, shared by HasProperty, GetSize, GetData and the fallback
   in SetData. On success the caller owns any string in the answer and must hand it to the client
   or pass it to Forget. */
static OSStatus Property(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qSize,
                         const void* q, Answer* a)
{
    /* Clearing first leaves size 0 on each failing path, so Forget finds nothing to release even
       when it is called after an error, as SetData does. */
    memset(a, 0, sizeof *a);
    if (address == NULL) {
        return kAudioHardwareIllegalOperationError;
    }
    if (object == kObjectPlugIn) {
        return PlugInProperty(address, qSize, q, a);
    }
    if (object == kObjectBox) {
        return BoxProperty(address, a);
    }
    if (IsDevice(object)) {
        return DeviceProperty(object, address, a);
    }
    if (IsStream(object)) {
        return StreamProperty(object, address, a);
    }
    if (object == kObjectSelector) {
        return SelectorProperty(address, qSize, q, a);
    }
    return kAudioHardwareBadObjectError;
}

/* Releases the string in an answer that is not going to a client. The size alone cannot tell a
   string: two object IDs take 8 bytes, just like a 64-bit pointer, so the selector is checked too.
   A new string property must be added to this list, or each size query leaks one reference. */
static void Forget(Answer* a, const AudioObjectPropertyAddress* address)
{
    /* Sizes are asked with the same code: a string made for it is let go at once. */
    if (a->size == sizeof(CFStringRef) &&
        (address->mSelector == kAudioObjectPropertyName || address->mSelector == kAudioObjectPropertyManufacturer ||
         address->mSelector == kAudioDevicePropertyDeviceUID || address->mSelector == kAudioDevicePropertyModelUID ||
         address->mSelector == kAudioBoxPropertyBoxUID || address->mSelector == kAudioPlugInPropertyResourceBundle ||
         address->mSelector == kAudioSelectorControlPropertyItemName ||
         address->mSelector == kAudioObjectPropertyModelName)) {
        CFRelease(a->value.string);
    }
}

/* ---- the interface ---- */

static AudioServerPlugInDriverInterface gInterface;
/* A driver reference is a pointer to a pointer to the function table, the COM layout the host
   expects. gDriver is therefore the address of this variable, and the entry points compare against
   it to recognise their own driver. */
static AudioServerPlugInDriverInterface* gInterfacePointer = &gInterface;
static AudioServerPlugInDriverRef gDriver = &gInterfacePointer;

/* Accepts IUnknown and the driver interface and answers both with the same reference. For another
   interface it stores NULL in the result and returns E_NOINTERFACE. The UUID object is made here
   and released before any return. */
static HRESULT QueryInterface(void* driver, REFIID iid, LPVOID* out)
{
    CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(NULL, iid);
    const bool known = CFEqual(asked, IUnknownUUID) || CFEqual(asked, kAudioServerPlugInDriverInterfaceUUID);
    CFRelease(asked);
    if (driver != gDriver || out == NULL) {
        return E_POINTER;
    }
    *out = known ? gDriver : NULL;
    return known ? S_OK : E_NOINTERFACE;
}

/* The driver is static and lives as long as the process, so references are not counted and Release
   frees nothing. */
static ULONG AddRef(void* driver) { (void)driver; return 1; }
static ULONG Release(void* driver) { (void)driver; return 1; }

/* Must complete before the host uses the other entry points: it provides the host reference, the
   queue, the clock scale and the names they rely on. */
static OSStatus Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host)
{
    if (driver != gDriver) {
        return kAudioHardwareBadObjectError;
    }
    gHost = host;
    mach_timebase_info_data_t tb;
    mach_timebase_info(&tb);
    /* The timebase turns ticks into nanoseconds as ticks * numer / denom, so the inverse is needed
       here. With numer 125 and denom 3 this gives 1e9 * 3 / 125 = 24,000,000 ticks per second. */
    gTicksPerSecond = 1e9 * (Float64)tb.denom / (Float64)tb.numer;
    gConfigQueue = dispatch_queue_create("com.korvalen.tests.MacLoopback.config", DISPATCH_QUEUE_SERIAL);

    /* What a driver reads from its own bundle. */
    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR(kBundleID));
    gDeviceName = bundle != NULL ? CFBundleCopyLocalizedString(bundle, CFSTR("DeviceName"), NULL, NULL)
                                 : CFSTR("(no bundle)");
    /* The value is borrowed from the bundle and is not released. A missing key, a value that is
       not a number or one outside 1 to 8 leaves the default of 2; the upper limit keeps a frame
       within its share of the ring. */
    CFTypeRef channels = bundle != NULL ? CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("KWChannels")) : NULL;
    if (channels != NULL && CFGetTypeID(channels) == CFNumberGetTypeID()) {
        SInt32 n = 0;
        if (CFNumberGetValue((CFNumberRef)channels, kCFNumberSInt32Type, &n) && n > 0 && n <= 8) {
            gChannels = (UInt32)n;
        }
    }
    /* Comes last because the text uses both the device name and the final channel count. */
    gBoxName = CFStringCreateWithFormat(NULL, NULL, CFSTR("%@ Box (%u channels)"), gDeviceName, (unsigned)gChannels);
    return kAudioHardwareNoError;
}

static OSStatus CreateDevice(AudioServerPlugInDriverRef d, CFDictionaryRef desc, const AudioServerPlugInClientInfo* c,
                             AudioObjectID* out)
{
    (void)d; (void)desc; (void)c; (void)out;
    return kAudioHardwareUnsupportedOperationError;
}

static OSStatus DestroyDevice(AudioServerPlugInDriverRef d, AudioObjectID device)
{
    (void)d; (void)device;
    return kAudioHardwareUnsupportedOperationError;
}

/* Stands in the table twice, for adding and for removing a client. Clients are not tracked here,
   so it just checks the driver and the device. */
static OSStatus Client(AudioServerPlugInDriverRef d, AudioObjectID device, const AudioServerPlugInClientInfo* c)
{
    (void)c;
    return d == gDriver && IsDevice(device) ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
}

/* The host calls this after the driver asked for it: the new rate takes effect here. */
static OSStatus PerformChange(AudioServerPlugInDriverRef d, AudioObjectID device, UInt64 action, void* info)
{
    (void)action; (void)info;
    if (d != gDriver || device != kObjectDevice) {
        return kAudioHardwareBadDeviceError;
    }
    /* Records which queue the host made the change on: 1 when the label is that of gConfigQueue.
       The text must stay equal to the label given to dispatch_queue_create in Initialize. */
    const char* label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
    atomic_store(&gChangeOnQueue, strcmp(label, "com.korvalen.tests.MacLoopback.config") == 0 ? 1 : 0);
    /* The new rate is stored before the notification goes out, so a client that reads the property
       in response gets the new value. */
    atomic_store(&gRate, atomic_load(&gPendingRate));
    atomic_fetch_add(&gConfigChanges, 1);
    const AudioObjectPropertyAddress changed[] = {
        {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
    };
    gHost->PropertiesChanged(gHost, kObjectDevice, 1, changed);
    return kAudioHardwareNoError;
}

static OSStatus AbortChange(AudioServerPlugInDriverRef d, AudioObjectID device, UInt64 action, void* info)
{
    (void)d; (void)device; (void)action; (void)info;
    return kAudioHardwareNoError;
}

/* Finds out by actually asking for the value, so it cannot disagree with GetData about what
   exists. */
static Boolean HasProperty(AudioServerPlugInDriverRef d, AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress* address)
{
    (void)client;
    if (d != gDriver || address == NULL) {
        return false;
    }
    Answer a;
    /* The qualifier is a valid selector item, which lets the item name property succeed. For the
       UID lookups its 4 bytes are not the size of a 64-bit string reference, so they answer with
       the unknown object and still count as present. */
    const OSStatus status = Property(object, address, sizeof(UInt32), &(UInt32){kSourceLoopback}, &a);
    if (status == kAudioHardwareNoError) {
        Forget(&a, address);
    }
    return status != kAudioHardwareUnknownPropertyError && status != kAudioHardwareBadObjectError;
}

/* Names the three properties that SetData handles; the two must be kept in step. Any other
   combination is answered with false and no error, without checking that the object exists. */
static OSStatus IsSettable(AudioServerPlugInDriverRef d, AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress* address, Boolean* out)
{
    (void)client;
    if (d != gDriver || out == NULL || address == NULL) {
        return kAudioHardwareIllegalOperationError;
    }
    *out = (object == kObjectDevice && address->mSelector == kAudioDevicePropertyNominalSampleRate) ||
           (object == kObjectBox && address->mSelector == kAudioBoxPropertyAcquired) ||
           (object == kObjectSelector && address->mSelector == kAudioSelectorControlPropertyCurrentItem);
    return kAudioHardwareNoError;
}

/* Builds the whole answer to learn its size, then drops it. The size can change between this call
   and GetData, for example when the box is released and the device list shrinks from 8 bytes to 4. */
static OSStatus GetSize(AudioServerPlugInDriverRef d, AudioObjectID object, pid_t client,
                        const AudioObjectPropertyAddress* address, UInt32 qSize, const void* q, UInt32* out)
{
    (void)client;
    if (d != gDriver || out == NULL) {
        return kAudioHardwareIllegalOperationError;
    }
    Answer a;
    const OSStatus status = Property(object, address, qSize, q, &a);
    if (status == kAudioHardwareNoError) {
        *out = a.size;
        Forget(&a, address);
    }
    return status;
}

static OSStatus GetData(AudioServerPlugInDriverRef d, AudioObjectID object, pid_t client,
                        const AudioObjectPropertyAddress* address, UInt32 qSize, const void* q, UInt32 size,
                        UInt32* outSize, void* out)
{
    (void)client;
    if (d != gDriver || outSize == NULL || out == NULL) {
        return kAudioHardwareIllegalOperationError;
    }
    Answer a;
    const OSStatus status = Property(object, address, qSize, q, &a);
    if (status != kAudioHardwareNoError) {
        return status;
    }
    /* Lists are not cut to fit: room for one ID when the answer has two is an error. The string,
       if there is one, is released because it will not reach the client. */
    if (size < a.size) {
        Forget(&a, address);
        return kAudioHardwareBadPropertySizeError;
    }
    /* For a string this copies the pointer, and the reference taken for it goes to the client.
       Calling Forget here would leave the client with a reference it does not own. */
    memcpy(out, &a.value, a.size);
    *outSize = a.size;
    return kAudioHardwareNoError;
}

static void Notify(AudioObjectID object, AudioObjectPropertySelector selector)
{
    const AudioObjectPropertyAddress address = {selector, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    gHost->PropertiesChanged(gHost, object, 1, &address);
}

/* Handles the three settable properties in turn. Each checks the size first, then copies the value
   out with memcpy, as the data pointer has no promised alignment. */
static OSStatus SetData(AudioServerPlugInDriverRef d, AudioObjectID object, pid_t client,
                        const AudioObjectPropertyAddress* address, UInt32 qSize, const void* q, UInt32 size,
                        const void* data)
{
    (void)client; (void)qSize; (void)q;
    if (d != gDriver || address == NULL || data == NULL) {
        return kAudioHardwareIllegalOperationError;
    }
    if (object == kObjectDevice && address->mSelector == kAudioDevicePropertyNominalSampleRate) {
        Float64 rate;
        if (size != sizeof rate) {
            return kAudioHardwareBadPropertySizeError;
        }
        memcpy(&rate, data, sizeof rate);
        if (rate != kRates[0] && rate != kRates[1]) {
            return kAudioHardwareIllegalOperationError;
        }
        /* Asking for the rate already in force does nothing. Otherwise the call returns success
           before the change is made, and reading the rate gives the old value until PerformChange
           has run. */
        if (rate != atomic_load(&gRate)) {
            /* As on a Mac: ask the host for the change from a queue of one's own, and make it
             * when the host says so. */
            atomic_store(&gPendingRate, rate);
            dispatch_async(gConfigQueue, ^{
                gHost->RequestDeviceConfigurationChange(gHost, kObjectDevice, 0, NULL);
            });
        }
        return kAudioHardwareNoError;
    }
    if (object == kObjectBox && address->mSelector == kAudioBoxPropertyAcquired) {
        UInt32 on;
        if (size != sizeof on) {
            return kAudioHardwareBadPropertySizeError;
        }
        memcpy(&on, data, sizeof on);
        /* atomic_exchange stores the new state and returns the old one in a single step, so
           notifications go out just on a real change. Writing 5 while acquired stores 1, compares
           1 with 1 and announces nothing. */
        if (atomic_exchange(&gAcquired, on != 0) != (on != 0)) {
            dispatch_async(gConfigQueue, ^{
                Notify(kObjectBox, kAudioBoxPropertyAcquired);
                Notify(kObjectBox, kAudioBoxPropertyDeviceList);
                Notify(kObjectPlugIn, kAudioPlugInPropertyDeviceList);
            });
        }
        return kAudioHardwareNoError;
    }
    if (object == kObjectSelector && address->mSelector == kAudioSelectorControlPropertyCurrentItem) {
        UInt32 item;
        if (size != sizeof item) {
            return kAudioHardwareBadPropertySizeError;
        }
        memcpy(&item, data, sizeof item);
        if (item != kSourceLoopback && item != kSourceSilence) {
            return kAudioHardwareIllegalOperationError;
        }
        atomic_store(&gSource, item);
        /* Sent on the calling thread, unlike the box's notifications, and also when the item is
           the one already chosen. The store comes first so that a listener reads the new item. */
        Notify(kObjectSelector, kAudioSelectorControlPropertyCurrentItem);
        return kAudioHardwareNoError;
    }
    /* Nothing else can be set. Asking for the value tells the reasons apart: a property that
       exists gives an unsupported operation, an unknown property or object gives its own error. */
    Answer a;
    const OSStatus status = Property(object, address, 0, NULL, &a);
    Forget(&a, address);
    return status == kAudioHardwareNoError ? kAudioHardwareUnsupportedOperationError : status;
}

static OSStatus StartIO(AudioServerPlugInDriverRef d, AudioObjectID device, UInt32 client)
{
    (void)client;
    if (d != gDriver || device != kObjectDevice) {
        return kAudioHardwareBadDeviceError;
    }
    /* fetch_add returns the count before the addition, so 0 means this is the first client. It
       clears the ring, so that no sound from an earlier run is heard, and puts sample 0 at the
       present moment. Later clients join the running timeline. */
    if (atomic_fetch_add(&gClients, 1) == 0) {
        vDSP_vclr(gRing, 1, kRingFrames * 8);
        atomic_store(&gAnchor, mach_absolute_time());
    }
    return kAudioHardwareNoError;
}

static OSStatus StopIO(AudioServerPlugInDriverRef d, AudioObjectID device, UInt32 client)
{
    (void)client;
    if (d != gDriver || device != kObjectDevice) {
        return kAudioHardwareBadDeviceError;
    }
    /* The count is unsigned, so each call must pair with an earlier successful StartIO; one too
       many would wrap it around and the device would report that it is running. */
    atomic_fetch_sub(&gClients, 1);
    return kAudioHardwareNoError;
}

static OSStatus ZeroTimeStamp(AudioServerPlugInDriverRef d, AudioObjectID device, UInt32 client, Float64* sample,
                              UInt64* host, UInt64* seed)
{
    (void)client;
    if (d != gDriver || device != kObjectDevice) {
        return kAudioHardwareBadDeviceError;
    }
    const UInt64 anchor = atomic_load(&gAnchor);
    const UInt64 now = mach_absolute_time();
    /* Example with 1e9 ticks per second at 48000 Hz: a period is 1e9 / 48000 * 8192, about
       170,666,667 ticks. At 400,000,000 ticks after the anchor two whole periods have passed, so
       the sample is 16384 and the host time is the anchor plus 341,333,333. */
    const Float64 ticksPerPeriod = gTicksPerSecond / atomic_load(&gRate) * kPeriod;
    /* Truncation gives the last period boundary at or before now. Both values are worked out from
       the anchor each time, so rounding does not add up from one period to the next. The
       comparison keeps the unsigned subtraction from wrapping. */
    const UInt64 periods = now > anchor ? (UInt64)((Float64)(now - anchor) / ticksPerPeriod) : 0;
    *sample = (Float64)periods * kPeriod;
    *host = anchor + (UInt64)((Float64)periods * ticksPerPeriod);
    *seed = 1;
    return kAudioHardwareNoError;
}

/* Announces the two operations DoIO implements, reading input and writing the mix. Both work in
   place, so DoIO uses the main buffer and ignores the secondary one. */
static OSStatus WillDo(AudioServerPlugInDriverRef d, AudioObjectID device, UInt32 client, UInt32 operation,
                       Boolean* will, Boolean* inPlace)
{
    (void)client;
    if (d != gDriver || device != kObjectDevice) {
        return kAudioHardwareBadDeviceError;
    }
    *will = operation == kAudioServerPlugInIOOperationReadInput || operation == kAudioServerPlugInIOOperationWriteMix;
    *inPlace = 1;
    return kAudioHardwareNoError;
}

/* Fills the table's entries for both the beginning and the end of an operation. There is nothing
   to prepare or finish, so it checks the arguments and succeeds. */
static OSStatus Boundary(AudioServerPlugInDriverRef d, AudioObjectID device, UInt32 client, UInt32 operation,
                         UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle)
{
    (void)client; (void)operation; (void)frames; (void)cycle;
    return d == gDriver && device == kObjectDevice ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
}

/* Output and input meet in gRing under the sample time alone: a frame written for time t is found
   again by a read for time t. An operation or stream outside the two branches succeeds without
   touching the buffer. */
static OSStatus DoIO(AudioServerPlugInDriverRef d, AudioObjectID device, AudioObjectID stream, UInt32 client,
                     UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* main,
                     void* secondary)
{
    (void)client; (void)secondary;
    if (d != gDriver || device != kObjectDevice || main == NULL) {
        return kAudioHardwareBadDeviceError;
    }
    Float32* buffer = (Float32*)main;
    const UInt32 channels = gChannels;
    if (operation == kAudioServerPlugInIOOperationWriteMix && stream == kObjectOutput) {
        const SInt64 first = (SInt64)cycle->mOutputTime.mSampleTime;
        for (UInt32 f = 0; f < frames; ++f) {
            /* In C the remainder of a negative number is negative, so the ring length is added and
               the remainder taken again. Sample time -1 gives -1, then 65535; sample time 65541
               gives 5. */
            const SInt64 slot = ((first + f) % kRingFrames + kRingFrames) % kRingFrames;
            /* Moves one row of gChannels samples, that is, one frame. Working frame by frame means
               a buffer that crosses the end of the ring needs no splitting. */
            vDSP_mmov(buffer + f * channels, gRing + slot * channels, channels, 1, channels, channels);
        }
    } else if (operation == kAudioServerPlugInIOOperationReadInput && stream == kObjectInput) {
        /* Silence leaves the ring alone and the output keeps writing to it, so switching back to
           loopback picks up what is being played at once. */
        if (atomic_load(&gSource) == kSourceSilence) {
            vDSP_vclr(buffer, 1, (vDSP_Length)frames * channels);
            return kAudioHardwareNoError;
        }
        const SInt64 first = (SInt64)cycle->mInputTime.mSampleTime;
        const Float32 unity = 1.0f;
        for (UInt32 f = 0; f < frames; ++f) {
            const SInt64 slot = ((first + f) % kRingFrames + kRingFrames) % kRingFrames;
            /* Multiplying by 1.0 copies the samples unchanged. The slot must be computed just as
               in the write branch, or the input would no longer match the output at the same
               sample time. */
            vDSP_vsmul(gRing + slot * channels, 1, &unity, buffer + f * channels, 1, channels);
        }
    }
    return kAudioHardwareNoError;
}

/* The order of the entries is fixed by the SDK's structure. Client appears for adding and removing
   clients, and Boundary on both sides of DoIO for the begin and end of an operation; the first
   entry is reserved. */
static AudioServerPlugInDriverInterface gInterface = {
    NULL,         QueryInterface, AddRef,      Release,     Initialize,    CreateDevice, DestroyDevice, Client,
    Client,       PerformChange,  AbortChange, HasProperty, IsSettable,    GetSize,      GetData,       SetData,
    StartIO,      StopIO,         ZeroTimeStamp, WillDo,    Boundary,      DoIO,         Boundary,
};

/* Exported explicitly because the plug-in loader finds the factory by its name, so the symbol must
   remain visible even if the build hides symbols by default. */
__attribute__((visibility("default"))) void* MacLoopbackFactory(CFAllocatorRef allocator, CFUUIDRef type);

void* MacLoopbackFactory(CFAllocatorRef allocator, CFUUIDRef type)
{
    (void)allocator;
    /* A factory is asked for a plug-in type, and NULL says that this one does not provide it. */
    if (!CFEqual(type, kAudioServerPlugInTypeUUID)) {
        return NULL;
    }
    static dispatch_once_t once;
    dispatch_once(&once, ^{
        CFShow(CFSTR("MacLoopback: factory called"));
    });
    /* Repeated calls get the same static driver, so there is one set of device state however often
       the factory runs. */
    return gDriver;
}
