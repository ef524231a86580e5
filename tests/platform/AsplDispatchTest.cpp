// Property dispatch of the kit, seen from the host's side of the driver interface table.
#include "AsplTestSupport.hpp"

#include <functional>

namespace {

// Fixture that gives each test its own plug-in tree and checks afterwards that no CoreFoundation
// object was left behind. SetUp takes a baseline count, the test builds the tree through Tree(),
// and TearDown drops the tree and counts again. A string that a test receives from a getter and
// does not release therefore fails the test in TearDown, even when its own expectations passed.
class AsplDispatchTest : public ::testing::Test {
protected:
    // Runs before the tree exists, so whatever the tree creates is counted on top of this
    // baseline.
    void SetUp() override { liveBefore_ = CFTestingLiveObjectCount(); }
    void TearDown() override
    {
        // The tree has to go before the count is taken, or CoreFoundation objects it still holds
        // would be reported as leaks.
        tree_.reset();
        EXPECT_EQ(CFTestingLiveObjectCount(), liveBefore_) << "CoreFoundation objects leaked";
    }

    // Builds the tree on the first call and returns the same one afterwards, so changes made
    // through one reference are seen through the next. The reference must not be used after the
    // test body, as TearDown destroys the tree.
    KitTree& Tree()
    {
        if (!tree_) {
            tree_ = std::make_unique<KitTree>();
        }
        return *tree_;
    }

private:
    // Compared as a difference rather than against zero, so objects already alive before the test
    // do not count against it.
    CFIndex liveBefore_ = 0;
    // Empty until Tree() is called; resetting an empty pointer does nothing, so TearDown also
    // works for a test that never asks for a tree.
    std::unique_ptr<KitTree> tree_;
};

// Takes one device through add, repeated add, remove, repeated remove and add again, reading the
// plug-in's list through the interface table. The device has its id before it is attached, so the
// id can be taken first and compared each time the device returns.
TEST_F(AsplDispatchTest, PluginListsDevicesOnlyOnceAddedAndTellsTheHost)
{
    KitTree& t = Tree();
    const AudioObjectID dev = t.device->GetID();
    EXPECT_TRUE(t.ReadIDs(kAudioObjectPlugInObject, Address(kAudioPlugInPropertyDeviceList)).empty());
    EXPECT_FALSE(t.device->HasOwner());

    t.plugin->AddDevice(t.device);
    EXPECT_EQ(t.ReadIDs(kAudioObjectPlugInObject, Address(kAudioPlugInPropertyDeviceList)),
              std::vector<AudioObjectID>{dev});
    EXPECT_EQ(t.ReadIDs(kAudioObjectPlugInObject, Address(kAudioObjectPropertyOwnedObjects)),
              std::vector<AudioObjectID>{dev});
    EXPECT_EQ(t.Read<AudioObjectID>(dev, Address(kAudioObjectPropertyOwner)),
              kAudioObjectPlugInObject);
    // Attaching changes two properties of the plug-in, so one AddDevice gives one notice for each
    // of the two selectors.
    EXPECT_EQ(t.host.CountChanges(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList), 1U);
    EXPECT_EQ(t.host.CountChanges(kAudioObjectPlugInObject, kAudioObjectPropertyOwnedObjects), 1U);

    t.plugin->AddDevice(t.device);  // already attached: ignored, no second notification
    EXPECT_EQ(t.plugin->GetDeviceCount(), 1U);
    EXPECT_EQ(t.host.CountChanges(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList), 1U);

    t.plugin->RemoveDevice(t.device);
    EXPECT_TRUE(t.ReadIDs(kAudioObjectPlugInObject, Address(kAudioPlugInPropertyDeviceList)).empty());
    EXPECT_FALSE(t.device->HasOwner());
    // The count runs on from the start of the test: one notice for the add plus one for the
    // removal makes 2.
    EXPECT_EQ(t.host.CountChanges(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList), 2U);
    t.plugin->RemoveDevice(t.device);  // not attached: ignored
    EXPECT_EQ(t.host.CountChanges(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList), 2U);

    t.plugin->AddDevice(t.device);  // the same object comes back under the same id
    EXPECT_EQ(t.ReadIDs(kAudioObjectPlugInObject, Address(kAudioPlugInPropertyDeviceList)),
              std::vector<AudioObjectID>{dev});
    EXPECT_EQ(t.host.PendingCount(), 0U) << "attaching is not a device configuration change";
}

// Reads the default values of plug-in, device, streams and controls by object id, as a host does.
// Four-byte values go through the table; wider or floating-point ones are read one by one below
// it, each with its own type.
TEST_F(AsplDispatchTest, ScalarPropertiesOfTheTree)
{
    KitTree& t = Tree();
    t.plugin->AddDevice(t.device);
    const AudioObjectID plugin = kAudioObjectPlugInObject;
    const AudioObjectID dev = t.device->GetID();
    const AudioObjectID in = t.input->GetID();
    const AudioObjectID out = t.output->GetID();
    // Controls are indexed within their scope, so index 0 names a different control for input than
    // for output. Taking the volume from one side and the mute from the other covers both scopes
    // with two controls.
    const AudioObjectID inVolume = t.device->GetVolumeControlByIndex(kAudioObjectPropertyScopeInput, 0)->GetID();
    const AudioObjectID outMute = t.device->GetMuteControlByIndex(kAudioObjectPropertyScopeOutput, 0)->GetID();
    const auto inScope = kAudioObjectPropertyScopeInput;
    const auto outScope = kAudioObjectPropertyScopeOutput;

    // The expected value is a UInt32, which fits class ids, object ids, scopes and flags alike; a
    // property of another width cannot be added here.
    struct Case {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        UInt32 expected;
    };
    // The zero time stamp period is counted in frames: 48000 frames at the default rate of 48000
    // Hz put the stamps one second apart. The latency and safety offset rows ask in a given scope,
    // as these properties can differ between input and output.
    const Case cases[] = {
        {"plug-in class", plugin, Address(kAudioObjectPropertyClass), kAudioPlugInClassID},
        {"device class", dev, Address(kAudioObjectPropertyClass), kAudioDeviceClassID},
        {"device base class", dev, Address(kAudioObjectPropertyBaseClass), kAudioObjectClassID},
        {"transport", dev, Address(kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeVirtual},
        {"alive", dev, Address(kAudioDevicePropertyDeviceIsAlive), 1},
        {"running", dev, Address(kAudioDevicePropertyDeviceIsRunning), 0},
        {"hidden", dev, Address(kAudioDevicePropertyIsHidden), 0},
        {"can be default (input)", dev, Address(kAudioDevicePropertyDeviceCanBeDefaultDevice, inScope), 1},
        {"can be system default (output)", dev,
         Address(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, outScope), 1},
        {"latency (input)", dev, Address(kAudioDevicePropertyLatency, inScope), 0},
        {"safety offset (output)", dev, Address(kAudioDevicePropertySafetyOffset, outScope), 0},
        {"period from the rate", dev, Address(kAudioDevicePropertyZeroTimeStampPeriod), 48000},
        {"clock stable", dev, Address(kAudioDevicePropertyClockIsStable), 1},
        {"clock algorithm", dev, Address(kAudioDevicePropertyClockAlgorithm), kAudioDeviceClockAlgorithmSimpleIIR},
        {"clock domain", dev, Address(kAudioDevicePropertyClockDomain), 0},
        {"identify", dev, Address(kAudioObjectPropertyIdentify), 0},
        {"stream owner", in, Address(kAudioObjectPropertyOwner), dev},
        {"input direction", in, Address(kAudioStreamPropertyDirection), 1},
        {"output direction", out, Address(kAudioStreamPropertyDirection), 0},
        {"input terminal", in, Address(kAudioStreamPropertyTerminalType), kAudioStreamTerminalTypeMicrophone},
        {"output terminal", out, Address(kAudioStreamPropertyTerminalType), kAudioStreamTerminalTypeSpeaker},
        {"starting channel", in, Address(kAudioStreamPropertyStartingChannel), 1},
        {"stream active", out, Address(kAudioStreamPropertyIsActive), 1},
        {"volume class", inVolume, Address(kAudioObjectPropertyClass), kAudioVolumeControlClassID},
        {"volume base class", inVolume, Address(kAudioObjectPropertyBaseClass), kAudioLevelControlClassID},
        {"volume scope", inVolume, Address(kAudioControlPropertyScope), kAudioObjectPropertyScopeInput},
        {"volume element", inVolume, Address(kAudioControlPropertyElement), kAudioObjectPropertyElementMain},
        {"mute class", outMute, Address(kAudioObjectPropertyClass), kAudioMuteControlClassID},
        {"mute scope", outMute, Address(kAudioControlPropertyScope), kAudioObjectPropertyScopeOutput},
        {"mute value", outMute, Address(kAudioBooleanControlPropertyValue), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // HasProperty and the read must agree: a property that can be read but is not announced
        // would fail here, with the trace naming the row.
        EXPECT_TRUE((*t.ref)->HasProperty(t.ref, c.object, 0, &c.address));
        EXPECT_EQ(t.Read<UInt32>(c.object, c.address), c.expected);
    }

    EXPECT_EQ(t.Read<Float64>(dev, Address(kAudioDevicePropertyNominalSampleRate)), 48000.0);
    const auto rates = t.Read<AudioValueRange>(dev, Address(kAudioDevicePropertyAvailableNominalSampleRates));
    // A single fixed rate is expressed as a range whose two ends are equal.
    EXPECT_EQ(rates.mMinimum, 48000.0);
    EXPECT_EQ(rates.mMaximum, 48000.0);
    EXPECT_EQ(t.Read<Float32>(inVolume, Address(kAudioLevelControlPropertyScalarValue)), 1.0f);
    // Scalar 1.0 is the top of the volume range, and the top is 0 dB, so a new control leaves the
    // signal unattenuated.
    EXPECT_EQ(t.Read<Float32>(inVolume, Address(kAudioLevelControlPropertyDecibelValue)), 0.0f);
    const auto format = t.Read<AudioStreamBasicDescription>(out, Address(kAudioStreamPropertyPhysicalFormat));
    EXPECT_EQ(format.mFormatFlags, kAudioFormatFlagsNativeFloatPacked);
    // Two packed 32-bit floats make one interleaved frame: 2 * 4 = 8 bytes.
    EXPECT_EQ(format.mBytesPerFrame, 8U);
    const auto stereo = t.Read<std::array<UInt32, 2>>(dev, Address(kAudioDevicePropertyPreferredChannelsForStereo, outScope));
    // Channel numbers count from 1, not 0, so the default stereo pair is 1 and 2.
    EXPECT_EQ(stereo[0], 1U);
    EXPECT_EQ(stereo[1], 2U);
}

// Checks both the text and the ownership of each string property. The host releases what it reads,
// so a getter that handed out its stored string without a new reference would soon leave the
// object with a dangling one.
TEST_F(AsplDispatchTest, StringPropertiesAreNewReferencesForTheCaller)
{
    KitTree& t = Tree();
    const AudioObjectID dev = t.device->GetID();
    struct Case {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        std::string expected;
    };
    const Case cases[] = {
        {kAudioObjectPlugInObject, kAudioObjectPropertyManufacturer, "libASPL"},
        {kAudioObjectPlugInObject, kAudioPlugInPropertyResourceBundle, ""},
        {dev, kAudioObjectPropertyName, "Test Device"},
        {dev, kAudioObjectPropertyManufacturer, "libASPL"},
        {dev, kAudioDevicePropertyDeviceUID, "test.device"},
        {dev, kAudioDevicePropertyModelUID, "libaspl"},
        {dev, kAudioObjectPropertySerialNumber, ""},
        {dev, kAudioDevicePropertyConfigurationApplication, ""},
    };
    // Taken after the tree is built, so only strings made by the reads below can raise it. Each
    // pass releases its string and so returns to this count for the next pass.
    const CFIndex live = CFTestingLiveObjectCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        CFStringRef s = t.Read<CFStringRef>(c.object, Address(c.selector));
        // A property without a value still yields an empty string, not null. ASSERT stops here
        // because CFGetRetainCount and CFRelease must not be given null.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(CFGetRetainCount(s), 1) << "the caller owns it";
        // Together with the retain count of 1 this shows a newly created object: handing out a
        // retained stored string would leave the live count unchanged.
        EXPECT_EQ(CFTestingLiveObjectCount(), live + 1);
        char text[128] = {};
        CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
        EXPECT_EQ(text, c.expected);
        CFRelease(s);
    }
    // The icon exists only when the record names one.
    const auto icon = Address(kAudioDevicePropertyIcon);
    // Absence is reported by HasProperty itself, so a host can ask before it tries to read.
    EXPECT_FALSE((*t.ref)->HasProperty(t.ref, dev, 0, &icon));

    // Left at its defaults, without a UID, to make the device produce one.
    aspl::DeviceParameters generated;
    auto other = std::make_shared<aspl::Device>(t.context, generated);
    // With a start position of 0, rfind can only match at index 0, which makes this a test of the
    // prefix. The prefix has 8 characters, so the whole UID is 8 + 36 = 44 characters long.
    EXPECT_EQ(other->GetDeviceUID().rfind("libaspl:", 0), 0U) << other->GetDeviceUID();
    EXPECT_EQ(other->GetDeviceUID().size(), std::string("libaspl:").size() + 36);
}

// Gathers refused calls and the status each one returns, then checks that the refusals had no
// effect, that a size query creates nothing, and how settability is reported.
TEST_F(AsplDispatchTest, ErrorsAndSizeRules)
{
    KitTree& t = Tree();
    const AudioObjectID dev = t.device->GetID();
    const auto name = Address(kAudioObjectPropertyName);
    const auto rate = Address(kAudioDevicePropertyNominalSampleRate);
    const auto unknown = Address(0x7A7A7A7A);
    UInt32 size = 0;
    UInt32 u32 = 0;
    Float64 f64 = 0;

    // Holds a status already returned, not a call to make. The calls run in order while the table
    // is being initialised, sharing the scratch variables above; the loop only compares.
    struct Case {
        const char* what;
        OSStatus status;
        OSStatus expected;
    };
    // The sizes decide several rows: the rate is a Float64 and a string is an 8-byte reference, so
    // 4 bytes are too few for either. In the unsupported-rate row the assignment to f64 runs
    // before the call, so Set sees 44100, which the default list of rates does not contain.
    const Case cases[] = {
        {"null address", (*t.ref)->GetPropertyData(t.ref, dev, 0, nullptr, 0, nullptr, 4, &size, &u32),
         kAudioHardwareIllegalOperationError},
        {"unknown object", t.Get(4000, name, 8, &size, &u32), kAudioHardwareBadObjectError},
        {"unknown selector", t.Get(dev, unknown, 4, &size, &u32), kAudioHardwareUnknownPropertyError},
        {"small buffer", t.Get(dev, rate, 4, &size, &f64), kAudioHardwareBadPropertySizeError},
        {"string in 4 bytes", t.Get(dev, name, 4, &size, &u32), kAudioHardwareBadPropertySizeError},
        {"input-only property in the global scope",
         t.Get(dev, Address(kAudioDevicePropertyDeviceCanBeDefaultDevice), 4, &size, &u32),
         kAudioHardwareUnknownPropertyError},
        {"set a read-only property", t.Set(dev, name, 8, &u32), kAudioHardwareUnknownPropertyError},
        {"set the rate with 4 bytes", t.Set(dev, rate, 4, &u32), kAudioHardwareBadPropertySizeError},
        {"set the rate from null", t.Set(dev, rate, 8, nullptr), kAudioHardwareIllegalOperationError},
        {"set an unsupported rate", t.Set(dev, rate, 8, &(f64 = 44100.0)),
         kAudioHardwareUnsupportedOperationError},
        {"size of unknown selector",
         (*t.ref)->GetPropertyDataSize(t.ref, dev, 0, &unknown, 0, nullptr, &size),
         kAudioHardwareUnknownPropertyError},
        {"settable of unknown object",
         (*t.ref)->IsPropertySettable(t.ref, 4000, 0, &name, nullptr), kAudioHardwareBadObjectError},
        {"client of a stream", (*t.ref)->AddDeviceClient(t.ref, t.input->GetID(), nullptr),
         kAudioHardwareBadDeviceError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, c.expected);
    }
    // HasProperty returns a Boolean and has no status to report, so an unknown selector and a null
    // address both come back as plain false.
    EXPECT_FALSE((*t.ref)->HasProperty(t.ref, dev, 0, &unknown));
    EXPECT_FALSE((*t.ref)->HasProperty(t.ref, dev, 0, nullptr));
    EXPECT_EQ(t.device->GetNominalSampleRate(), 48000.0) << "a refused write changes nothing";

    // Null outData: only the size is reported, nothing is created.
    const CFIndex live = CFTestingLiveObjectCount();
    EXPECT_EQ(t.Get(dev, name, 8, &size, nullptr), kAudioHardwareNoError);
    // The reported size is that of the reference, not of the text behind it.
    EXPECT_EQ(size, sizeof(CFStringRef));
    EXPECT_EQ(CFTestingLiveObjectCount(), live);

    // Starts as true so that the false below must have been written by the call; the second query
    // then has to turn it back to true.
    Boolean settable = true;
    EXPECT_EQ((*t.ref)->IsPropertySettable(t.ref, dev, 0, &name, &settable), kAudioHardwareNoError);
    EXPECT_FALSE(settable);
    EXPECT_EQ((*t.ref)->IsPropertySettable(t.ref, dev, 0, &rate, &settable), kAudioHardwareNoError);
    EXPECT_TRUE(settable);
}

// Covers list properties: how the scope narrows them, how a class qualifier filters owned objects,
// and what a buffer that is too short receives.
TEST_F(AsplDispatchTest, ArraysAreTruncatedToWholeElementsAndFilteredByScope)
{
    KitTree& t = Tree();
    const AudioObjectID dev = t.device->GetID();
    const AudioObjectID in = t.input->GetID();
    const AudioObjectID out = t.output->GetID();
    // The global scope joins both directions, with the input stream first; the two reads after it
    // return just the stream of their own scope.
    EXPECT_EQ(t.ReadIDs(dev, Address(kAudioDevicePropertyStreams)), (std::vector<AudioObjectID>{in, out}));
    EXPECT_EQ(t.ReadIDs(dev, Address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput)),
              std::vector<AudioObjectID>{in});
    EXPECT_EQ(t.ReadIDs(dev, Address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput)),
              std::vector<AudioObjectID>{out});
    EXPECT_EQ(t.ReadIDs(dev, Address(kAudioObjectPropertyControlList)).size(), 4U);
    EXPECT_EQ(t.ReadIDs(dev, Address(kAudioObjectPropertyControlList, kAudioObjectPropertyScopeInput)).size(), 2U);
    // Streams and controls are both owned objects: 2 + 4 = 6.
    EXPECT_EQ(t.ReadIDs(dev, Address(kAudioObjectPropertyOwnedObjects)).size(), 6U);

    // Owned objects filtered by a class-id qualifier.
    const AudioClassID streamClass = kAudioStreamClassID;
    AudioObjectID ids[8] = {};
    UInt32 size = 0;
    // The buffer has 8 slots for 6 owned objects, so getting only 2 back is the work of the
    // qualifier and not of a lack of room.
    ASSERT_EQ(t.Get(dev, Address(kAudioObjectPropertyOwnedObjects), sizeof ids, &size, ids,
                    sizeof streamClass, &streamClass),
              kAudioHardwareNoError);
    EXPECT_EQ(size, 2 * sizeof(AudioObjectID));
    EXPECT_EQ(ids[0], in);
    EXPECT_EQ(ids[1], out);

    // Room for one and a half ids: one id, no error.
    ids[1] = 0xDEADBEEF;
    // An id takes 4 bytes, so 6 bytes hold 6 / 4 = 1 whole id and the reported size is 4. Lists
    // are cut short like this, whereas a single value that does not fit is refused.
    ASSERT_EQ(t.Get(dev, Address(kAudioDevicePropertyStreams), 6, &size, ids), kAudioHardwareNoError);
    EXPECT_EQ(size, sizeof(AudioObjectID));
    EXPECT_EQ(ids[0], in);
    EXPECT_EQ(ids[1], 0xDEADBEEFU) << "nothing written past the whole elements";
}

// Looks up a device by UID. The UID travels as the qualifier, which is the address of a
// CFStringRef and therefore has the size of a pointer.
TEST_F(AsplDispatchTest, TranslateUIDToDevice)
{
    KitTree& t = Tree();
    t.plugin->AddDevice(t.device);
    const auto address = Address(kAudioPlugInPropertyTranslateUIDToDevice);
    CFStringRef known = CFSTR("test.device");
    CFStringRef unknown = CFSTR("nobody");
    // Starts at a value that neither lookup should return, so the device id must have been written
    // by the call.
    AudioObjectID id = 99;
    UInt32 size = 0;
    EXPECT_EQ(t.Get(kAudioObjectPlugInObject, address, 4, &size, &id, sizeof known, &known), kAudioHardwareNoError);
    EXPECT_EQ(id, t.device->GetID());
    // An unmatched UID is an answer, not an error: the call succeeds and the id is
    // kAudioObjectUnknown.
    EXPECT_EQ(t.Get(kAudioObjectPlugInObject, address, 4, &size, &id, sizeof unknown, &unknown), kAudioHardwareNoError);
    EXPECT_EQ(id, kAudioObjectUnknown);
    // Qualifier and output are each checked for size: first a 4-byte qualifier where a pointer is
    // needed, then 2 bytes of room for a 4-byte id.
    EXPECT_EQ(t.Get(kAudioObjectPlugInObject, address, 4, &size, &id, 4, &known), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(t.Get(kAudioObjectPlugInObject, address, 2, &size, &id, sizeof known, &known), kAudioHardwareBadPropertySizeError);
}

// Writes volume, mute and sample rate through the interface table and counts the notices to the
// host. The rate is written twice, before and after the device is attached, because attachment
// decides whether the change applies at once or waits.
TEST_F(AsplDispatchTest, SettableBuiltInsNotifyTheHost)
{
    KitTree& t = Tree();
    // Adds 44100 to the accepted rates; with the default list a write of that rate is refused.
    t.device->SetAvailableSampleRatesAsync({{44100, 44100}, {48000, 48000}});
    const AudioObjectID volume = t.device->GetVolumeControlByIndex(kAudioObjectPropertyScopeOutput, 0)->GetID();
    const AudioObjectID mute = t.device->GetMuteControlByIndex(kAudioObjectPropertyScopeOutput, 0)->GetID();

    const Float32 half = 0.5f;
    EXPECT_EQ(t.Set(volume, Address(kAudioLevelControlPropertyScalarValue), 4, &half), kAudioHardwareNoError);
    // Square-law curve over 96 one-decibel steps: 0.5 lands on step 68, -28 dB.
    EXPECT_NEAR(t.Read<Float32>(volume, Address(kAudioLevelControlPropertyScalarValue)), 0.5017f, 1e-4f);
    EXPECT_EQ(t.Read<Float32>(volume, Address(kAudioLevelControlPropertyDecibelValue)), -28.0f);
    // One step of the curve fixes both the scalar and the decibel value, so a single write gives a
    // notice for each of them.
    EXPECT_EQ(t.host.CountChanges(volume, kAudioLevelControlPropertyScalarValue), 1U);
    EXPECT_EQ(t.host.CountChanges(volume, kAudioLevelControlPropertyDecibelValue), 1U);
    // 0.5 lands on step 68 again. The stored volume does not move, even though 0.5 differs from
    // the 0.5017 that reads back.
    EXPECT_EQ(t.Set(volume, Address(kAudioLevelControlPropertyScalarValue), 4, &half), kAudioHardwareNoError);
    EXPECT_EQ(t.host.CountChanges(volume, kAudioLevelControlPropertyScalarValue), 1U) << "unchanged: no notice";

    const Float32 loud = -3.0f;
    EXPECT_EQ(t.Set(volume, Address(kAudioLevelControlPropertyDecibelValue), 4, &loud), kAudioHardwareNoError);
    // Whole decibels fall exactly on a step, here 96 - 3 = 93, so the value reads back unrounded.
    EXPECT_EQ(t.Read<Float32>(volume, Address(kAudioLevelControlPropertyDecibelValue)), -3.0f);
    // The buffer works in both directions: it carries the scalar in and receives the decibel
    // value.
    Float32 converted = 0.25f;
    UInt32 size = 0;
    EXPECT_EQ(t.Get(volume, Address(kAudioLevelControlPropertyConvertScalarToDecibels), 4, &size, &converted), kAudioHardwareNoError);
    // The curve in numbers: the square root of 0.25 is 0.5, 0.5 * 96 = 48 steps, and -96 + 48 =
    // -48 dB.
    EXPECT_EQ(converted, -48.0f);

    const UInt32 on = 1;
    EXPECT_EQ(t.Set(mute, Address(kAudioBooleanControlPropertyValue), 4, &on), kAudioHardwareNoError);
    // Looked up by id on the device, to see that the write reached the control object itself.
    EXPECT_TRUE(t.device->GetMuteControlByID(mute)->GetIsMuted());
    EXPECT_EQ(t.host.CountChanges(mute, kAudioBooleanControlPropertyValue), 1U);

    const Float64 rate = 44100;
    EXPECT_EQ(t.Set(t.device->GetID(), Address(kAudioDevicePropertyNominalSampleRate), 8, &rate), kAudioHardwareNoError);
    EXPECT_EQ(t.device->GetNominalSampleRate(), 44100.0) << "not attached yet: changes at once";
    EXPECT_EQ(t.host.CountChanges(t.device->GetID(), kAudioDevicePropertyNominalSampleRate), 1U);

    // Attached to the plug-in and with a host: the change waits for the host's go-ahead.
    t.plugin->AddDevice(t.device);
    const Float64 back = 48000;
    // Success here means only that the request was accepted; the old rate stays in force until the
    // pending change is performed.
    EXPECT_EQ(t.Set(t.device->GetID(), Address(kAudioDevicePropertyNominalSampleRate), 8, &back), kAudioHardwareNoError);
    EXPECT_EQ(t.device->GetNominalSampleRate(), 44100.0);
    EXPECT_EQ(t.host.PendingCount(), 1U);
    // Plays the host's part by calling back into the driver, and only then does the device take
    // the new rate.
    t.host.PerformPending(t.ref);
    EXPECT_EQ(t.device->GetNominalSampleRate(), 48000.0);
}

// The four registration forms, and what the host sees of custom properties.
class Settings {
public:
    // Returns a new reference that the caller must release, as the kit expects of a property
    // getter.
    CFStringRef Label() const { return CFStringCreateCopy(nullptr, label_); }
    // Stores a copy of its own because the value is only borrowed for the call, and gives up the
    // previous label so that repeated writes do not leak.
    void SetLabel(CFStringRef value)
    {
        CFRelease(label_);
        label_ = CFStringCreateCopy(nullptr, value);
    }
    // Releases the last label; without this the fixture would count it as leaked.
    ~Settings() { CFRelease(label_); }

private:
    // Starts with a real string because CFRelease must not be given null, and both SetLabel and
    // the destructor release it unconditionally.
    CFStringRef label_ = CFStringCreateWithCString(nullptr, "first", kCFStringEncodingUTF8);
};

// True when a call with this getter and setter compiles. An ambiguous overload makes the
// expression invalid, which turns the concept false instead of stopping the build; the call is
// never run. A lambda returning CFStringRef also fits a getter of CFPropertyListRef, a plain const
// void pointer, and a null setter fits either form, so nothing decides between them.
template <class Getter, class Setter>
concept CanRegister = requires(aspl::Object& o, Getter g, Setter s) {
    o.RegisterCustomProperty(AudioObjectPropertySelector{}, g, s);
};

using StringGetter = decltype([]() -> CFStringRef { return nullptr; });

// A lambda getter with a null setter is ambiguous, as with the real kit; an explicit empty
// setter of the CFString form is not.
static_assert(!CanRegister<StringGetter, std::nullptr_t>);
// A function taking CFStringRef cannot be called with a CFPropertyListRef, so the setter's type
// leaves only the CFString form.
static_assert(CanRegister<StringGetter, std::function<void(CFStringRef)>>);

// Registers five properties on the plug-in, then checks in turn the list the host sees, presence
// and settability, reads, size errors, writes and replacement.
TEST_F(AsplDispatchTest, CustomPropertiesInAllFourForms)
{
    KitTree& t = Tree();
    Settings settings;
    std::string lastWritten;
    // Callbacks refer to these locals while the tree lives on until TearDown, so the callbacks may
    // only be invoked from within this body.
    int getterCalls = 0;

    // An empty std::function as setter marks the property read-only.
    t.plugin->RegisterCustomProperty(
        0x6B777262 /* 'kwrb' */,
        [&getterCalls]() -> CFStringRef {
            ++getterCalls;
            return CFStringCreateWithCString(nullptr, "12,34", kCFStringEncodingUTF8);
        },
        std::function<void(CFStringRef)>());
    t.plugin->RegisterCustomProperty(
        0x6B776161 /* 'kwaa' */, [] { return CFStringCreateCopy(nullptr, CFSTR("a")); },
        [&lastWritten](CFStringRef v) {
            char text[32] = {};
            // A null string does reach the setter, and recording it as its own marker keeps it
            // apart from an empty string or no call at all.
            if (v != nullptr) {
                CFStringGetCString(v, text, sizeof text, kCFStringEncodingUTF8);
            }
            lastWritten = v != nullptr ? text : "<null>";
        });
    // The object and two member pointers stand in for the lambdas; Label already follows the
    // ownership rule for getters.
    t.plugin->RegisterCustomProperty(0x6B776D6D /* 'kwmm' */, settings, &Settings::Label,
                                     &Settings::SetLabel);
    t.plugin->RegisterCustomProperty(0x6B77726F /* 'kwro' */,
                                     [] { return CFStringCreateCopy(nullptr, CFSTR("ro")); });
    // The std::function types pick the property-list form. A CFString is itself a valid property
    // list, so the value can still be read as a string below.
    t.plugin->RegisterCustomProperty(
        0x6B77706C /* 'kwpl' */, std::function<CFPropertyListRef()>([]() -> CFPropertyListRef {
            return CFStringCreateCopy(nullptr, CFSTR("plist"));
        }),
        std::function<void(CFPropertyListRef)>());

    const AudioObjectID plugin = kAudioObjectPlugInObject;
    // Listed in selector order with their data types.
    AudioServerPlugInCustomPropertyInfo infos[8] = {};
    UInt32 size = 0;
    ASSERT_EQ(t.Get(plugin, Address(kAudioObjectPropertyCustomPropertyInfoList), sizeof infos, &size, infos), kAudioHardwareNoError);
    // There is room for 8 entries, so a size of 5 shows the true number and not a truncated list.
    ASSERT_EQ(size, 5 * sizeof(AudioServerPlugInCustomPropertyInfo));
    // Ascending numeric order, which differs from the order of registration above.
    const AudioObjectPropertySelector order[] = {0x6B776161, 0x6B776D6D, 0x6B77706C, 0x6B777262, 0x6B77726F};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(infos[i].mSelector, order[i]);
        EXPECT_EQ(infos[i].mPropertyDataType, order[i] == 0x6B77706C ? kAudioServerPlugInCustomPropertyDataTypeCFPropertyList
                                                                     : kAudioServerPlugInCustomPropertyDataTypeCFString);
        EXPECT_EQ(infos[i].mQualifierDataType, kAudioServerPlugInCustomPropertyDataTypeNone);
    }

    // Present in any scope and element; size of one reference; settable only with a setter.
    const AudioObjectPropertyAddress anywhere{0x6B777262, kAudioObjectPropertyScopeOutput, 7};
    EXPECT_TRUE((*t.ref)->HasProperty(t.ref, plugin, 0, &anywhere));
    EXPECT_EQ((*t.ref)->GetPropertyDataSize(t.ref, plugin, 0, &anywhere, 0, nullptr, &size), kAudioHardwareNoError);
    EXPECT_EQ(size, 8U);
    Boolean settable = true;
    EXPECT_EQ((*t.ref)->IsPropertySettable(t.ref, plugin, 0, &anywhere, &settable), kAudioHardwareNoError);
    // Follows from the empty setter; the next query, with a real setter, must flip the same
    // variable.
    EXPECT_FALSE(settable);
    const auto writable = Address(0x6B776161);
    EXPECT_EQ((*t.ref)->IsPropertySettable(t.ref, plugin, 0, &writable, &settable), kAudioHardwareNoError);
    EXPECT_TRUE(settable);

    EXPECT_EQ(t.ReadString(plugin, anywhere), "12,34");
    EXPECT_EQ(t.ReadString(plugin, Address(0x6B77726F)), "ro");
    EXPECT_EQ(t.ReadString(plugin, Address(0x6B77706C)), "plist");

    // A small buffer fails before the getter runs; a null buffer reports the size only.
    getterCalls = 0;
    UInt32 small = 0;
    // The check has to come first: a string created by the getter could not be delivered in 4
    // bytes and nobody would release it.
    EXPECT_EQ(t.Get(plugin, anywhere, 4, &size, &small), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(t.Get(plugin, anywhere, 8, &size, nullptr), kAudioHardwareNoError);
    EXPECT_EQ(getterCalls, 0);

    // Writes: exact size, non-null data, borrowed value.
    CFStringRef value = CFStringCreateWithCString(nullptr, "on", kCFStringEncodingUTF8);
    EXPECT_EQ(t.Set(plugin, writable, 8, &value), kAudioHardwareNoError);
    EXPECT_EQ(lastWritten, "on");
    EXPECT_EQ(CFGetRetainCount(value), 1) << "the setter borrows";
    // Cleared so that a refused write that still reached the setter would show up.
    lastWritten.clear();
    EXPECT_EQ(t.Set(plugin, writable, 4, &value), kAudioHardwareBadPropertySizeError);
    // Too large is refused as well as too small, as a write must be exactly one reference long.
    EXPECT_EQ(t.Set(plugin, writable, 16, &value), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(t.Set(plugin, writable, 8, nullptr), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(lastWritten, "") << "refused writes never reach the setter";
    CFStringRef nullString = nullptr;
    // Unlike the null data pointer above, this is a valid 8-byte buffer whose content is a null
    // reference, and it is passed on.
    EXPECT_EQ(t.Set(plugin, writable, 8, &nullString), kAudioHardwareNoError);
    EXPECT_EQ(lastWritten, "<null>");
    EXPECT_EQ(t.Set(plugin, Address(0x6B777262), 8, &value), kAudioHardwareUnknownPropertyError)
        << "read-only custom property";

    // The member-pointer form reads and writes through the object.
    CFStringRef second = CFSTR("second");
    // Goes through SetLabel, and the read after it through Label, so the text survives one copy in
    // each direction.
    EXPECT_EQ(t.Set(plugin, Address(0x6B776D6D), 8, &second), kAudioHardwareNoError);
    EXPECT_EQ(t.ReadString(plugin, Address(0x6B776D6D)), "second");
    // Balances the create above; the setters took no reference over, so the test still owns it.
    CFRelease(value);

    // Registering a selector again replaces it.
    t.plugin->RegisterCustomProperty(0x6B77726F, [] { return CFStringCreateCopy(nullptr, CFSTR("new")); });
    EXPECT_EQ(t.ReadString(plugin, Address(0x6B77726F)), "new");
    // Still 5: the selector is the key, so the second registration took the place of the first.
    EXPECT_EQ(t.plugin->GetCustomProperties().size(), 5U);
}

}  // namespace
