/* A driver written the way many are: plain C on the AudioServerPlugIn interface table alone, no
 * kit. One device with one input stream (interleaved 32-bit float, stereo, 48000 Hz, or 44100 Hz
 * when a client sets 'nsrt' so; the driver tells its host) whose samples are a function of the
 * sample time, so a recorder can check every frame it gets:
 *   left  = ((t mod 1000) - 500) / 1024
 *   right = -left
 * Object ids: the plug-in is 1, the device 2, its stream 3. */

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_time.h>

#include <stdatomic.h>
#include <string.h>

/* Answers the audio server's calls through a static function table, and synthesises its microphone
   samples from the sample time alone. The factory hands out gDriverRef, and Initialize then stores
   the host and the tick rate that the clock needs. Property calls go through Describe, which finds
   a getter in kProperties and lets it fill a PropertyValue. StartIO and StopIO count running
   clients in gIOClients; the first start sets the anchor from which GetZeroTimeStamp computes the
   timeline, and DoIOOperation fills buffers from SignalAt. The rate in gRate feeds both the
   published formats and the clock, so SetPropertyData refuses to change it while clients run. */
#define EXPORTED __attribute__((visibility("default")))

/* kChannels sizes both the published format and the interleaving in DoIOOperation.
   kZeroTimeStampPeriod is in frames: 4096 frames last about 85.3 ms at 48000 Hz and about 92.9 ms
   at 44100 Hz. */
enum {
    kObjectPlugIn = kAudioObjectPlugInObject,
    kObjectDevice = 2,
    kObjectStream = 3,
    kChannels = 2,
    kZeroTimeStampPeriod = 4096
};

/* Keep these ascending: GetFormats publishes the first as the minimum and the second as the
   maximum. A third rate would also need a larger ranges array in PropertyValue, a longer loop and
   size in GetSampleRates, and another comparison in SetPropertyData. */
static const Float64 kRates[] = {44100.0, 48000.0};

/* ---- the signal ---- */

static Float32 SignalAt(SInt64 sampleTime, UInt32 channel)
{
    /* The remainder in C takes the sign of the dividend, so a negative time needs the correction
       below to keep the ramp continuous across zero. Time -1 gives -1, then 999, the same phase as
       time 999. */
    SInt64 phase = sampleTime % 1000;
    if (phase < 0) {
        phase += 1000;
    }
    /* The phase is a small whole number and 1024 a power of two, so each sample is exact in
       Float32 and can be compared for equality. Phase 0 gives -0.48828125 and phase 999 gives
       499/1024. */
    const Float32 left = (Float32)(phase - 500) / 1024.0f;
    return channel == 0 ? left : -left;
}

/* ---- state shared by the host's threads ---- */

static AudioServerPlugInHostRef gHost = NULL;
/* Starts at 1 for the driver itself; the factory, QueryInterface and AddRef each add one. Nothing
   is freed when it reaches zero. */
static atomic_uint gRefCount = 1;
/* Counts successful StartIO calls not yet matched by StopIO. It decides whether the device reports
   itself running, whether the clock answers and whether the rate may change. */
static atomic_uint gIOClients = 0;
/* Host time of sample 0 in the current run, in mach ticks. StartIO rewrites it only when the
   client count leaves zero. */
static atomic_uint_fast64_t gAnchorHostTime = 0;
static Float64 gHostTicksPerSecond = 0.0; /* set in Initialize, before any other call */
/* Whole hertz, and one of the values in kRates. An integer atomic lets property calls and the
   clock read it without a lock. */
static atomic_uint gRate = 48000;

static Float64 SampleRate(void)
{
    return (Float64)atomic_load(&gRate);
}

/* ---- property values ---- */

/* Strings are CFSTR constants: they live forever, so the host's release of what it gets is
 * harmless, and nothing here has to track them. */

/* Room for the largest value this driver answers with. */
typedef union PropertyValue {
    /* Every member of a union starts at offset 0, so GetPropertyData can copy from the start of
       the union whichever member a getter filled. A getter that returns a longer list must have
       its array enlarged here first. */
    UInt32 u32;
    Float64 f64;
    CFStringRef string;
    AudioObjectID ids[2];
    AudioValueRange ranges[2];
    AudioStreamBasicDescription format;
    AudioStreamRangedDescription rangedFormat;
} PropertyValue;

static AudioStreamBasicDescription StreamFormat(void)
{
    AudioStreamBasicDescription format;
    /* Clears the reserved field too, so no stack bytes reach the host with the format. */
    memset(&format, 0, sizeof format);
    format.mSampleRate = SampleRate();
    format.mFormatID = kAudioFormatLinearPCM;
    /* The non-interleaved flag is absent, so one frame holds both channels side by side: 4 bytes
       times 2 channels makes 8 bytes per frame, and with one frame per packet also 8 per packet. */
    format.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    format.mBytesPerPacket = 4 * kChannels;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4 * kChannels;
    format.mChannelsPerFrame = kChannels;
    format.mBitsPerChannel = 32;
    return format;
}

/* What a getter may need beyond the object and selector that chose it. The pointers are the
   caller's and are used only during the call. */
typedef struct PropertyQuery {
    const AudioObjectPropertyAddress* address;
    UInt32 qualifierSize;
    const void* qualifier;
} PropertyQuery;

/* A getter fills one member of the value and returns how many bytes of it count. It has no way to
   report an error; 0 means an empty list. */
typedef UInt32 (*PropertyGetter)(const PropertyQuery* query, PropertyValue* value);

static UInt32 GetClassAObj(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = kAudioObjectClassID;
    return sizeof(UInt32);
}
static UInt32 GetClassPlugIn(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = kAudioPlugInClassID;
    return sizeof(UInt32);
}
static UInt32 GetClassDevice(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = kAudioDeviceClassID;
    return sizeof(UInt32);
}
static UInt32 GetClassStream(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = kAudioStreamClassID;
    return sizeof(UInt32);
}
static UInt32 GetNoOwner(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = kAudioObjectUnknown;
    return sizeof(UInt32);
}
static UInt32 GetOwnerPlugIn(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = kObjectPlugIn;
    return sizeof(UInt32);
}
static UInt32 GetOwnerDevice(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = kObjectDevice;
    return sizeof(UInt32);
}
static UInt32 GetManufacturer(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->string = CFSTR("Korvalen Tests");
    return sizeof(CFStringRef);
}
static UInt32 GetDeviceList(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->ids[0] = kObjectDevice;
    return sizeof(AudioObjectID);
}
/* Looks up a device by UID: the qualifier carries the string and the answer is an object id. An
   unknown UID, or a missing or wrongly sized qualifier, gives kAudioObjectUnknown with a success
   status. The literal must stay equal to the one in GetDeviceUID, or the device can't be found by
   its own UID. */
static UInt32 GetTranslateUID(const PropertyQuery* q, PropertyValue* v)
{
    CFStringRef uid = NULL;
    if (q->qualifierSize == sizeof(CFStringRef) && q->qualifier != NULL) {
        /* The qualifier points to a string reference, not to the characters, so the reference
           itself is copied out. The size was checked first, so exactly one pointer is read. */
        memcpy(&uid, q->qualifier, sizeof uid);
    }
    v->u32 = uid != NULL && CFStringCompare(uid, CFSTR("KorvalenCTestDevice"), 0) == kCFCompareEqualTo
                 ? (AudioObjectID)kObjectDevice
                 : (AudioObjectID)kAudioObjectUnknown;
    return sizeof(AudioObjectID);
}
static UInt32 GetDeviceName(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->string = CFSTR("C Test Microphone");
    return sizeof(CFStringRef);
}
static UInt32 GetDeviceUID(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->string = CFSTR("KorvalenCTestDevice");
    return sizeof(CFStringRef);
}
static UInt32 GetModelUID(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->string = CFSTR("KorvalenCTestModel");
    return sizeof(CFStringRef);
}
static UInt32 GetTransport(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = kAudioDeviceTransportTypeVirtual;
    return sizeof(UInt32);
}
/* Shared by four table rows: device alive, stream active, stream direction, where 1 means input,
   and starting channel, where 1 is the first. Changing the value here changes them all. */
static UInt32 GetOne(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = 1;
    return sizeof(UInt32);
}
/* Shared by the rows for latency, safety offset, hidden and default system device, so a row that
   needs another value needs its own getter. */
static UInt32 GetZero(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = 0;
    return sizeof(UInt32);
}
static UInt32 GetIsRunning(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = atomic_load(&gIOClients) > 0 ? 1U : 0U;
    return sizeof(UInt32);
}
/* An input device: it may be the default input, never an output. */
static UInt32 GetCanBeDefault(const PropertyQuery* q, PropertyValue* v)
{
    v->u32 = q->address->mScope == kAudioObjectPropertyScopeInput ? 1U : 0U;
    return sizeof(UInt32);
}
static UInt32 GetDeviceStreams(const PropertyQuery* q, PropertyValue* v)
{
    /* The lookup ignores scope, so the getter must apply it. Output scope gets an empty list,
       while input and global scope both list the stream. */
    if (q->address->mScope == kAudioObjectPropertyScopeOutput) {
        return 0;
    }
    v->ids[0] = kObjectStream;
    return sizeof(AudioObjectID);
}
static UInt32 GetNoObjects(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    (void)v;
    return 0;
}
static UInt32 GetSampleRate(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->f64 = SampleRate();
    return sizeof(Float64);
}
static UInt32 GetSampleRates(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    /* Each rate becomes a range whose ends are equal, which publishes two discrete rates and not
       everything between them. */
    for (size_t i = 0; i < 2; ++i) {
        v->ranges[i].mMinimum = kRates[i];
        v->ranges[i].mMaximum = kRates[i];
    }
    return sizeof(AudioValueRange) * 2;
}
static UInt32 GetPeriod(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    /* Must be the same constant GetZeroTimeStamp steps by, since the host expects its time stamps
       this many frames apart. */
    v->u32 = kZeroTimeStampPeriod;
    return sizeof(UInt32);
}
static UInt32 GetTerminal(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->u32 = kAudioStreamTerminalTypeMicrophone;
    return sizeof(UInt32);
}
static UInt32 GetFormat(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->format = StreamFormat();
    return sizeof(AudioStreamBasicDescription);
}
static UInt32 GetFormats(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    /* The format carries the current rate, so the answer changes after a rate change, while the
       range beside it stays the same. */
    v->rangedFormat.mFormat = StreamFormat();
    v->rangedFormat.mSampleRateRange.mMinimum = kRates[0];
    v->rangedFormat.mSampleRateRange.mMaximum = kRates[1];
    return sizeof(AudioStreamRangedDescription);
}
static UInt32 GetOwnedByDevice(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->ids[0] = kObjectStream;
    return sizeof(AudioObjectID);
}
static UInt32 GetOwnedByPlugIn(const PropertyQuery* q, PropertyValue* v)
{
    (void)q;
    v->ids[0] = kObjectDevice;
    return sizeof(AudioObjectID);
}

/* One row per object and selector pair. Scope and element are not part of the key; a getter that
   depends on the scope reads it from the query. */
typedef struct Property {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    PropertyGetter get;
} Property;

/* The single source for which properties exist: HasProperty, IsPropertySettable, Describe and
   SetPropertyData all consult it. A new row is readable at once, but if its value is a list, its
   selector must also join the list test in GetPropertyData, with the right entry size, or a short
   buffer is refused instead of getting a shortened list. */
static const Property kProperties[] = {
    {kObjectPlugIn, kAudioObjectPropertyBaseClass, GetClassAObj},
    {kObjectPlugIn, kAudioObjectPropertyClass, GetClassPlugIn},
    {kObjectPlugIn, kAudioObjectPropertyOwner, GetNoOwner},
    {kObjectPlugIn, kAudioObjectPropertyManufacturer, GetManufacturer},
    {kObjectPlugIn, kAudioObjectPropertyOwnedObjects, GetOwnedByPlugIn},
    {kObjectPlugIn, kAudioPlugInPropertyDeviceList, GetDeviceList},
    {kObjectPlugIn, kAudioPlugInPropertyTranslateUIDToDevice, GetTranslateUID},

    {kObjectDevice, kAudioObjectPropertyBaseClass, GetClassAObj},
    {kObjectDevice, kAudioObjectPropertyClass, GetClassDevice},
    {kObjectDevice, kAudioObjectPropertyOwner, GetOwnerPlugIn},
    {kObjectDevice, kAudioObjectPropertyName, GetDeviceName},
    {kObjectDevice, kAudioObjectPropertyManufacturer, GetManufacturer},
    {kObjectDevice, kAudioObjectPropertyOwnedObjects, GetOwnedByDevice},
    {kObjectDevice, kAudioDevicePropertyDeviceUID, GetDeviceUID},
    {kObjectDevice, kAudioDevicePropertyModelUID, GetModelUID},
    {kObjectDevice, kAudioDevicePropertyTransportType, GetTransport},
    {kObjectDevice, kAudioDevicePropertyDeviceIsAlive, GetOne},
    {kObjectDevice, kAudioDevicePropertyDeviceIsRunning, GetIsRunning},
    {kObjectDevice, kAudioDevicePropertyDeviceCanBeDefaultDevice, GetCanBeDefault},
    {kObjectDevice, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, GetZero},
    {kObjectDevice, kAudioDevicePropertyLatency, GetZero},
    {kObjectDevice, kAudioDevicePropertySafetyOffset, GetZero},
    {kObjectDevice, kAudioDevicePropertyStreams, GetDeviceStreams},
    {kObjectDevice, kAudioObjectPropertyControlList, GetNoObjects},
    {kObjectDevice, kAudioDevicePropertyNominalSampleRate, GetSampleRate},
    {kObjectDevice, kAudioDevicePropertyAvailableNominalSampleRates, GetSampleRates},
    {kObjectDevice, kAudioDevicePropertyIsHidden, GetZero},
    {kObjectDevice, kAudioDevicePropertyZeroTimeStampPeriod, GetPeriod},

    {kObjectStream, kAudioObjectPropertyBaseClass, GetClassAObj},
    {kObjectStream, kAudioObjectPropertyClass, GetClassStream},
    {kObjectStream, kAudioObjectPropertyOwner, GetOwnerDevice},
    {kObjectStream, kAudioObjectPropertyOwnedObjects, GetNoObjects},
    {kObjectStream, kAudioStreamPropertyIsActive, GetOne},
    {kObjectStream, kAudioStreamPropertyDirection, GetOne},
    {kObjectStream, kAudioStreamPropertyTerminalType, GetTerminal},
    {kObjectStream, kAudioStreamPropertyStartingChannel, GetOne},
    {kObjectStream, kAudioStreamPropertyLatency, GetZero},
    {kObjectStream, kAudioStreamPropertyVirtualFormat, GetFormat},
    {kObjectStream, kAudioStreamPropertyPhysicalFormat, GetFormat},
    {kObjectStream, kAudioStreamPropertyAvailableVirtualFormats, GetFormats},
    {kObjectStream, kAudioStreamPropertyAvailablePhysicalFormats, GetFormats},
};

/* Linear search over the table; the first match wins. A null address counts as no match, so
   callers may use the address freely once this has returned a row. */
static const Property* FindProperty(AudioObjectID object, const AudioObjectPropertyAddress* address)
{
    if (address == NULL) {
        return NULL;
    }
    for (size_t i = 0; i < sizeof kProperties / sizeof kProperties[0]; ++i) {
        if (kProperties[i].object == object && kProperties[i].selector == address->mSelector) {
            return &kProperties[i];
        }
    }
    return NULL;
}

/* Lets callers tell a bad object from an unknown property, which FindProperty alone reports the
   same way. A new object id must be added here as well as to the table. */
static int KnownObject(AudioObjectID object)
{
    return object == kObjectPlugIn || object == kObjectDevice || object == kObjectStream;
}

/* ---- the interface table ---- */

static AudioServerPlugInDriverInterface gInterface;
/* The host holds a pointer to a pointer to the table, the COM layout. The address of this variable
   is therefore the driver's identity, and the entry points that check their driver argument
   compare it with gDriverRef. */
static AudioServerPlugInDriverInterface* gInterfacePointer = &gInterface;
static AudioServerPlugInDriverRef const gDriverRef = &gInterfacePointer;

static int SameUUID(REFIID a, CFUUIDRef b)
{
    /* The interface id arrives by value as 16 raw bytes while the constants are CFUUID objects, so
       the constant is turned into bytes before comparing. */
    const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(b);
    return memcmp(&a, &bytes, sizeof bytes) == 0;
}

/* Both accepted ids lead to the same reference, and the count goes up before it is handed out, so
   the caller owes one Release. An unsupported id clears the output; a wrong driver or null output
   returns before anything is written. */
static HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* out)
{
    if (driver != (void*)gDriverRef || out == NULL) {
        return E_POINTER;
    }
    if (SameUUID(uuid, IUnknownUUID) || SameUUID(uuid, kAudioServerPlugInDriverInterfaceUUID)) {
        atomic_fetch_add(&gRefCount, 1);
        *out = gDriverRef;
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

static ULONG AddRef(void* driver)
{
    if (driver != (void*)gDriverRef) {
        return 0;
    }
    /* The atomic add returns the old value, so one is added to report the new count. */
    return atomic_fetch_add(&gRefCount, 1) + 1;
}

/* The driver is static: its count only tells how many references are out. */
static ULONG Release(void* driver)
{
    if (driver != (void*)gDriverRef) {
        return 0;
    }
    /* A failed exchange reloads count, so the empty loop tests the fresh value again and the
       counter can't wrap below zero. On success count still holds the value before the decrement:
       from 2 the stored value becomes 1 and 1 is returned. */
    unsigned int count = atomic_load(&gRefCount);
    while (count > 0 && !atomic_compare_exchange_weak(&gRefCount, &count, count - 1)) {
    }
    return count > 0 ? count - 1 : 0;
}

static OSStatus Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host)
{
    if (driver != gDriverRef) {
        return kAudioHardwareBadObjectError;
    }
    gHost = host;
    mach_timebase_info_data_t timebase;
    mach_timebase_info(&timebase);
    /* The timebase gives nanoseconds per tick as numer/denom, so its inverse times 1e9 is ticks
       per second. With 125/3 this is 1e9 * 3 / 125 = 24,000,000. */
    gHostTicksPerSecond = 1e9 * (Float64)timebase.denom / (Float64)timebase.numer;
    return kAudioHardwareNoError;
}

static OSStatus CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                             const AudioServerPlugInClientInfo* client, AudioObjectID* outDevice)
{
    (void)driver;
    (void)description;
    (void)client;
    (void)outDevice;
    return kAudioHardwareUnsupportedOperationError;
}

static OSStatus DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID device)
{
    (void)driver;
    (void)device;
    return kAudioHardwareUnsupportedOperationError;
}

/* Serves for both adding and removing a client. Nothing is recorded per client; gIOClients counts
   starts of IO, not clients known to the device. */
static OSStatus DeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                             const AudioServerPlugInClientInfo* client)
{
    (void)client;
    if (driver != gDriverRef) {
        return kAudioHardwareBadObjectError;
    }
    return device == kObjectDevice ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
}

static OSStatus ConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                    UInt64 action, void* info)
{
    (void)action;
    (void)info;
    if (driver != gDriverRef) {
        return kAudioHardwareBadObjectError;
    }
    return device == kObjectDevice ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
}

static Boolean HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress* address)
{
    (void)client;
    /* No separate object check is needed: an unknown object has no row and so gives false. */
    return driver == gDriverRef && FindProperty(object, address) != NULL;
}

static OSStatus IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                   pid_t client, const AudioObjectPropertyAddress* address,
                                   Boolean* outSettable)
{
    (void)client;
    if (driver != gDriverRef) {
        return kAudioHardwareBadObjectError;
    }
    if (!KnownObject(object)) {
        return kAudioHardwareBadObjectError;
    }
    if (FindProperty(object, address) == NULL) {
        return kAudioHardwareUnknownPropertyError;
    }
    if (outSettable == NULL) {
        return kAudioHardwareIllegalOperationError;
    }
    *outSettable = object == kObjectDevice && address->mSelector == kAudioDevicePropertyNominalSampleRate;
    return kAudioHardwareNoError;
}

/* Common path of both property readers. The checks run from driver to object to property, so the
   error names the first thing that was wrong. On failure neither value nor size is written, which
   is why callers start size at 0. */
static OSStatus Describe(AudioServerPlugInDriverRef driver, AudioObjectID object,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                         const void* qualifier, PropertyValue* value, UInt32* size)
{
    if (driver != gDriverRef) {
        return kAudioHardwareBadObjectError;
    }
    if (!KnownObject(object)) {
        return kAudioHardwareBadObjectError;
    }
    const Property* property = FindProperty(object, address);
    if (property == NULL) {
        return kAudioHardwareUnknownPropertyError;
    }
    const PropertyQuery query = {address, qualifierSize, qualifier};
    *size = property->get(&query, value);
    return kAudioHardwareNoError;
}

static OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                    pid_t client, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* outSize)
{
    (void)client;
    if (outSize == NULL) {
        return kAudioHardwareIllegalOperationError;
    }
    PropertyValue value;
    UInt32 size = 0;
    /* Runs the real getter and drops the value, so the size can't disagree with the data. It is
       the full size, before any shortening to a caller's buffer; on error the caller gets 0. */
    const OSStatus status = Describe(driver, object, address, qualifierSize, qualifier, &value, &size);
    *outSize = size;
    return status;
}

static OSStatus GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                pid_t client, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                UInt32* outSize, void* outData)
{
    (void)client;
    if (outSize == NULL || outData == NULL) {
        return kAudioHardwareIllegalOperationError;
    }
    PropertyValue value;
    UInt32 size = 0;
    const OSStatus status = Describe(driver, object, address, qualifierSize, qualifier, &value, &size);
    if (status != kAudioHardwareNoError) {
        return status;
    }
    /* Fixed-size values need their whole size; lists are cut to whole entries that fit. */
    if (address->mSelector == kAudioPlugInPropertyDeviceList ||
        address->mSelector == kAudioObjectPropertyOwnedObjects ||
        address->mSelector == kAudioDevicePropertyStreams ||
        address->mSelector == kAudioObjectPropertyControlList ||
        address->mSelector == kAudioDevicePropertyAvailableNominalSampleRates ||
        address->mSelector == kAudioStreamPropertyAvailableVirtualFormats ||
        address->mSelector == kAudioStreamPropertyAvailablePhysicalFormats) {
        /* Object lists are the common case; the two branches below replace the entry size for rate
           ranges and stream formats. */
        UInt32 entry = sizeof(AudioObjectID);
        if (address->mSelector == kAudioDevicePropertyAvailableNominalSampleRates) {
            entry = sizeof(AudioValueRange);
        } else if (address->mSelector == kAudioStreamPropertyAvailableVirtualFormats ||
                   address->mSelector == kAudioStreamPropertyAvailablePhysicalFormats) {
            entry = sizeof(AudioStreamRangedDescription);
        }
        if (dataSize < size) {
            /* Integer division drops a partial entry. The two rates take 32 bytes; a 20-byte
               buffer gives 20 / 16 * 16 = 16, one whole range. A buffer smaller than one entry
               gives 0 and still succeeds. */
            size = dataSize / entry * entry;
        }
    } else if (dataSize < size) {
        return kAudioHardwareBadPropertySizeError;
    }
    memcpy(outData, &value, size);
    *outSize = size;
    return kAudioHardwareNoError;
}

static OSStatus SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                pid_t client, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                const void* data)
{
    (void)client;
    (void)qualifierSize;
    (void)qualifier;
    if (driver != gDriverRef || !KnownObject(object)) {
        return kAudioHardwareBadObjectError;
    }
    if (FindProperty(object, address) == NULL) {
        return kAudioHardwareUnknownPropertyError;
    }
    if (object != kObjectDevice || address->mSelector != kAudioDevicePropertyNominalSampleRate) {
        return kAudioHardwareUnsupportedOperationError;
    }
    Float64 rate = 0.0;
    /* Checked before the copy, and for exact size: a larger buffer is refused too. */
    if (dataSize != sizeof rate || data == NULL) {
        return kAudioHardwareBadPropertySizeError;
    }
    memcpy(&rate, data, sizeof rate);
    /* Exact comparison works because both rates are whole numbers that Float64 holds exactly.
       Anything else, NaN included, fails both comparisons, so the conversion to an integer below
       loses nothing. */
    if (rate != kRates[0] && rate != kRates[1]) {
        return kAudioDeviceUnsupportedFormatError;
    }
    /* The clock follows the rate: no change while IO runs. */
    if (atomic_load(&gIOClients) > 0) {
        return kAudioHardwareIllegalOperationError;
    }
    const unsigned int hz = (unsigned int)rate;
    /* The exchange returns the old rate, so setting the current rate again succeeds without
       notifying anyone. The new rate is stored before the host is told, so a host that reads it
       back from the callback sees the new value. */
    if (atomic_exchange(&gRate, hz) != hz && gHost != NULL) {
        const AudioObjectPropertyAddress changed[] = {
            {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
            {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
        };
        gHost->PropertiesChanged(gHost, kObjectDevice, 1, changed);
        /* The stream's format contains the rate, so it changes too and is announced on the stream
           object; changed + 1 selects the second address. */
        gHost->PropertiesChanged(gHost, kObjectStream, 1, changed + 1);
    }
    return kAudioHardwareNoError;
}

static OSStatus StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client)
{
    (void)client;
    if (driver != gDriverRef) {
        return kAudioHardwareBadObjectError;
    }
    if (device != kObjectDevice) {
        return kAudioHardwareBadDeviceError;
    }
    /* The add returns the count before it, so only the first client sets the anchor. Later clients
       join the running timeline; moving the anchor then would make sample time jump back for those
       already reading. After the last stop, the next start begins again at sample 0. */
    if (atomic_fetch_add(&gIOClients, 1) == 0) {
        atomic_store(&gAnchorHostTime, mach_absolute_time());
    }
    return kAudioHardwareNoError;
}

static OSStatus StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client)
{
    (void)client;
    if (driver != gDriverRef) {
        return kAudioHardwareBadObjectError;
    }
    if (device != kObjectDevice) {
        return kAudioHardwareBadDeviceError;
    }
    /* Same loop as in Release: count keeps the value before the decrement. From 1 the stored value
       becomes 0 and the call succeeds; a stop without a matching start finds 0, changes nothing
       and returns an error. */
    unsigned int count = atomic_load(&gIOClients);
    while (count > 0 && !atomic_compare_exchange_weak(&gIOClients, &count, count - 1)) {
    }
    return count > 0 ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
}

/* The clock: one zero time stamp per period since IO started, on the host clock. */
static OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 UInt32 client, Float64* outSampleTime, UInt64* outHostTime,
                                 UInt64* outSeed)
{
    (void)client;
    if (driver != gDriverRef || device != kObjectDevice) {
        return kAudioHardwareBadDeviceError;
    }
    if (atomic_load(&gIOClients) == 0) {
        return kAudioHardwareNotRunningError;
    }
    const UInt64 anchor = atomic_load(&gAnchorHostTime);
    const UInt64 now = mach_absolute_time();
    /* Ticks per frame times frames per period. At 24,000,000 ticks per second and 48000 Hz that is
       500 * 4096 = 2,048,000 ticks. */
    const Float64 ticksPerPeriod = gHostTicksPerSecond / SampleRate() * (Float64)kZeroTimeStampPeriod;
    /* The times are unsigned, so a current time before the anchor would wrap to a huge difference;
       it counts as period 0 instead. */
    const Float64 periods = now > anchor ? (Float64)(now - anchor) / ticksPerPeriod : 0.0;
    /* Truncation picks the latest period already begun. With 2,048,000 ticks per period, 5,000,000
       ticks after the anchor is 2.44 periods, so the stamp is sample 8192 at anchor + 4,096,000.
       Each stamp is computed from the anchor, not from the previous stamp, so rounding doesn't add
       up. */
    const UInt64 whole = (UInt64)periods;
    *outSampleTime = (Float64)whole * (Float64)kZeroTimeStampPeriod;
    *outHostTime = anchor + (UInt64)((Float64)whole * ticksPerPeriod);
    *outSeed = 1;
    return kAudioHardwareNoError;
}

/* Claims only the read-input operation, which must match the one DoIOOperation fills. In place
   means the main buffer alone is used, so the secondary buffer can be ignored there. */
static OSStatus WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  UInt32 client, UInt32 operation, Boolean* outWillDo,
                                  Boolean* outInPlace)
{
    (void)client;
    if (driver != gDriverRef || device != kObjectDevice) {
        return kAudioHardwareBadDeviceError;
    }
    *outWillDo = operation == kAudioServerPlugInIOOperationReadInput ? 1 : 0;
    *outInPlace = 1;
    return kAudioHardwareNoError;
}

/* Fills both the begin and the end slot of the table. No work is needed around an operation
   because the samples depend on no state kept between cycles. */
static OSStatus IOBoundary(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                           UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle)
{
    (void)client;
    (void)operation;
    (void)frames;
    (void)cycle;
    if (driver != gDriverRef || device != kObjectDevice) {
        return kAudioHardwareBadDeviceError;
    }
    return kAudioHardwareNoError;
}

static OSStatus DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              AudioObjectID stream, UInt32 client, UInt32 operation, UInt32 frames,
                              const AudioServerPlugInIOCycleInfo* cycle, void* main,
                              void* secondary)
{
    (void)client;
    (void)secondary;
    if (driver != gDriverRef || device != kObjectDevice) {
        return kAudioHardwareBadDeviceError;
    }
    if (stream != kObjectStream) {
        return kAudioHardwareBadStreamError;
    }
    if (operation == kAudioServerPlugInIOOperationReadInput && main != NULL) {
        Float32* samples = (Float32*)main;
        /* The absolute input time of the cycle, not a running counter, so cycles of different
           lengths, repeated reads and several clients all get the same sample for the same time. */
        const SInt64 first = (SInt64)cycle->mInputTime.mSampleTime;
        for (UInt32 frame = 0; frame < frames; ++frame) {
            for (UInt32 channel = 0; channel < kChannels; ++channel) {
                /* Frame 3, channel 1 lands at index 7. If first is 1498, its time is 1501, phase
                   501, so left is 1/1024 and right -1/1024. */
                samples[frame * kChannels + channel] = SignalAt(first + frame, channel);
            }
        }
    }
    return kAudioHardwareNoError;
}

/* The initialiser is positional, so the order must follow the interface struct; the leading NULL
   is its reserved field. DeviceClient, ConfigurationChange and IOBoundary each fill two slots, and
   a change to one of them affects both. The table comes last because the functions it names must
   be declared first. */
static AudioServerPlugInDriverInterface gInterface = {
    NULL,
    QueryInterface,
    AddRef,
    Release,
    Initialize,
    CreateDevice,
    DestroyDevice,
    DeviceClient,
    DeviceClient,
    ConfigurationChange,
    ConfigurationChange,
    HasProperty,
    IsPropertySettable,
    GetPropertyDataSize,
    GetPropertyData,
    SetPropertyData,
    StartIO,
    StopIO,
    GetZeroTimeStamp,
    WillDoIOOperation,
    IOBoundary,
    DoIOOperation,
    IOBoundary,
};

/* The visibility attribute given on this declaration also holds for the definition below, so the
   symbol can be found by name when the bundle is loaded. */
EXPORTED void* KorvalenCTestDriverFactory(CFAllocatorRef allocator, CFUUIDRef type);

/* Entry point of the plug-in. A null type is tested before CFEqual, which doesn't accept null, and
   any type but the audio server's gets NULL. Each successful call returns the same static driver
   with one more reference, which the caller releases. */
void* KorvalenCTestDriverFactory(CFAllocatorRef allocator, CFUUIDRef type)
{
    (void)allocator;
    if (type == NULL || !CFEqual(type, kAudioServerPlugInTypeUUID)) {
        return NULL;
    }
    atomic_fetch_add(&gRefCount, 1);
    return (void*)gDriverRef;
}
