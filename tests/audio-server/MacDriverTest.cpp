// A driver written for a Mac in plain C with blocks (mac-driver/LoopbackDriver.c), built unchanged
// against the stand-ins and loaded by the audio server from its bundle: its devices listed (the
// hidden one only by UID), its box and selector control read and set by a client, its loopback
// frame-exact, and a rate change a client asks for carried out through its dispatch queue.
#include "ServerFixture.hpp"

#include <atomic>
#include <mutex>

using namespace korvalen::test;

namespace {

// Loads a Mac driver into a server that has no devices of its own and exercises it purely as a
// client. IDList and Set wrap the property calls for lists and single values. For the loopback,
// PlayAndRecord plays Signal, a pure function of sample time and channel, and keeps the input with
// its time stamps in a Loop; the test then recomputes what each recorded frame should be. Changes
// that the driver carries out later are awaited with Eventually, often through CountCall, a
// listener that only counts.
constexpr const char* kUID = "KorvalenMacLoopback";
constexpr const char* kHiddenUID = "KorvalenMacLoopbackHidden";
constexpr const char* kBoxUID = "KorvalenMacLoopbackBox";
constexpr const char* kName = "Korvalen \"Mac\" Loopback";  // from its Localizable.strings
constexpr UInt32 kChannels = 2;
// Identifiers of the selector control's two items, each a four-character code packed into 32 bits.
// The control starts on kLoopback.
constexpr UInt32 kLoopback = 0x6C6F6F70;  // 'loop'
constexpr UInt32 kSilence = 0x73696C65;   // 'sile'

// Reads a property that holds a list of object identifiers by asking for its size first and then
// for the data. A failed call gives an empty list, just as a list without entries does, so callers
// that need entries check the size themselves.
std::vector<AudioObjectID> IDList(AudioObjectID object, AudioObjectPropertySelector selector,
                                  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    auto address = Address(selector, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != kAudioHardwareNoError) {
        return {};
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    // Nothing is fetched for an empty list, as there is no buffer to receive it.
    if (!ids.empty() &&
        AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data()) != kAudioHardwareNoError) {
        return {};
    }
    // The second call writes back how many bytes it filled. If the list shrank between the two
    // calls, this drops the unused zero entries at the end.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

bool Contains(const std::vector<AudioObjectID>& ids, AudioObjectID id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Sets a fixed-size property in the global scope. The byte count comes from T, so callers name the
// type: Set<UInt32>(..., 1) sends 4 bytes and Set<Float64> sends 8.
template <typename T>
OSStatus Set(AudioObjectID object, AudioObjectPropertySelector selector, T value)
{
    auto address = Address(selector);
    return AudioObjectSetPropertyData(object, &address, 0, nullptr, sizeof value, &value);
}

// What the test plays at a sample time; exactly representable, different on the two channels.
Float32 Signal(int64_t sampleTime, UInt32 channel)
{
    // For times from 0 on, the numerator runs from -498 to 498, and dividing by 1024 loses
    // nothing, so samples can be compared with !=. Time 0 gives -0.486328125 on channel 0 and
    // 0.2431640625 on channel 1. The pattern repeats only after 997 frames, so a shift by one
    // 512-frame cycle is noticed.
    const Float32 v = Float32(sampleTime % 997 - 498) / 1024.0f;
    return channel == 0 ? v : -v / 2;
}

// What PlayAndRecord leaves for the test. The played frames cover the times from firstOutput up
// to, but not including, lastOutputEnd; -1 means that nothing has been played yet.
struct Loop {
    std::mutex mutex;
    int64_t firstOutput = -1;
    int64_t lastOutputEnd = -1;
    std::vector<std::pair<int64_t, std::vector<Float32>>> inputs;  // sample time, frames
};

OSStatus PlayAndRecord(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* inputTime,
                       AudioBufferList* output, const AudioTimeStamp* outputTime, void* data)
{
    auto* loop = static_cast<Loop*>(data);
    // Held for the whole callback, so the test thread never sees the output range of one cycle
    // without its input.
    std::lock_guard lock(loop->mutex);
    if (output != nullptr && output->mNumberBuffers > 0 && output->mBuffers[0].mData != nullptr) {
        auto* samples = static_cast<Float32*>(output->mBuffers[0].mData);
        const UInt32 channels = output->mBuffers[0].mNumberChannels;
        // Bytes to samples to frames: 4096 bytes are 1024 samples, which on two channels are 512
        // frames.
        const UInt32 frames = output->mBuffers[0].mDataByteSize / UInt32(sizeof(Float32)) / channels;
        // Output is computed from the output time, the moment the frames are to be heard. The
        // input below carries its own, different stamp, and the loopback is right when both refer
        // to the same sample time.
        const auto first = int64_t(outputTime->mSampleTime);
        for (UInt32 f = 0; f < frames; ++f) {
            for (UInt32 c = 0; c < channels; ++c) {
                // Channels are interleaved, so frame f of channel c sits at f * channels + c.
                samples[f * channels + c] = Signal(first + f, c);
            }
        }
        if (loop->firstOutput < 0) {
            loop->firstOutput = first;
        }
        // Moved forward each cycle, while firstOutput keeps its first value. Treating the span
        // between them as fully played relies on output cycles that follow one another without a
        // gap.
        loop->lastOutputEnd = first + frames;
    }
    if (input != nullptr && input->mNumberBuffers > 0 && input->mBuffers[0].mData != nullptr) {
        const auto* samples = static_cast<const Float32*>(input->mBuffers[0].mData);
        // Copied, because the buffer belongs to the caller. The length is in samples of all
        // channels together, 4 bytes each.
        loop->inputs.emplace_back(int64_t(inputTime->mSampleTime),
                                  std::vector<Float32>(samples, samples + input->mBuffers[0].mDataByteSize / 4));
    }
    return kAudioHardwareNoError;
}

// Counts calls, not the addresses they carry. The counter is atomic because the call arrives on
// another thread than the one that polls it.
OSStatus CountCall(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data)
{
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
    return kAudioHardwareNoError;
}

// Starts a server with only the Mac driver's bundle directory and looks up its visible device. The
// device is found by UID, since object identifiers are handed out by the server.
class MacDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Ready()) << "audio server did not start";
        device = DeviceByUID(kUID);
        ASSERT_NE(device, kAudioObjectUnknown) << "the Mac driver's device is not there";
    }
    // Runs before the fixture's members are destroyed, so the log is read while the server object
    // and its directory still exist.
    void TearDown() override { ExpectNoSanitizerReport((server.Dir() / "server.log").string()); }

    // Static because it is called from a member initializer, before the fixture is fully
    // constructed.
    static ServerOptions Options()
    {
        ServerOptions options;
        options.plugInsDir = KORVALEN_TEST_MAC_PLUGIN_DIR;
        // With the default devices left out, the tests can demand that the device list is exactly
        // the driver's visible device.
        options.extraArgs = {"--no-default-devices"};
        return options;
    }

    AudioServer server{Options()};
    AudioObjectID device = kAudioObjectUnknown;
};

TEST_F(MacDriver, ItsDeviceIsListedUnderItsLocalizedNameAndTheHiddenOneOnlyByUID)
{
    EXPECT_EQ(GetString(device, kAudioObjectPropertyName), kName);
    const auto listed = IDList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    // Compares the whole list, so it shows both that the device is there and that nothing else is,
    // the hidden one included.
    EXPECT_EQ(listed, std::vector<AudioObjectID>{device});

    const AudioObjectID hidden = DeviceByUID(kHiddenUID);
    ASSERT_NE(hidden, kAudioObjectUnknown) << "a hidden device is still found by its UID";
    EXPECT_FALSE(Contains(listed, hidden));
    UInt32 isHidden = 0;
    EXPECT_EQ(Get(hidden, kAudioDevicePropertyIsHidden, isHidden), kAudioHardwareNoError);
    EXPECT_EQ(isHidden, 1U);
    EXPECT_EQ(GetString(hidden, kAudioObjectPropertyName), "Hidden Loopback");
    EXPECT_EQ(Get(device, kAudioDevicePropertyIsHidden, isHidden), kAudioHardwareNoError);
    EXPECT_EQ(isHidden, 0U);

    // Both directions, two channels each, as its Info.plist says.
    AudioBufferList config{};
    // An AudioBufferList has room for one buffer, which is enough for a device with a single
    // stream in each direction.
    EXPECT_EQ(Get(device, kAudioDevicePropertyStreamConfiguration, config, kAudioObjectPropertyScopeInput), 0);
    EXPECT_EQ(config.mBuffers[0].mNumberChannels, kChannels);
    EXPECT_EQ(Get(device, kAudioDevicePropertyStreamConfiguration, config, kAudioObjectPropertyScopeOutput), 0);
    EXPECT_EQ(config.mBuffers[0].mNumberChannels, kChannels);
    EXPECT_NE(server.Process().Alive(), false);
}

TEST_F(MacDriver, ItsBoxIsListedReadAndAcquiredByAClient)
{
    const auto boxes = IDList(kAudioObjectSystemObject, kAudioHardwarePropertyBoxList);
    // Fatal, as the next line takes the first entry.
    ASSERT_EQ(boxes.size(), 1U);
    const AudioObjectID box = boxes[0];
    EXPECT_EQ(Translate(kAudioHardwarePropertyTranslateUIDToBox, kBoxUID), box);
    // An unknown UID translates to the unknown object, so the match above is not just the answer
    // to every question.
    EXPECT_EQ(Translate(kAudioHardwarePropertyTranslateUIDToBox, "NoSuchBox"), kAudioObjectUnknown);
    AudioClassID cls = 0;
    EXPECT_EQ(Get(box, kAudioObjectPropertyClass, cls), kAudioHardwareNoError);
    EXPECT_EQ(cls, kAudioBoxClassID);
    EXPECT_EQ(GetString(box, kAudioBoxPropertyBoxUID), kBoxUID);
    EXPECT_EQ(GetString(box, kAudioObjectPropertyName), std::string(kName) + " Box (2 channels)");
    UInt32 value = 0;
    EXPECT_EQ(Get(box, kAudioBoxPropertyHasAudio, value), kAudioHardwareNoError);
    EXPECT_EQ(value, 1U);
    EXPECT_EQ(Get(box, kAudioBoxPropertyAcquired, value), kAudioHardwareNoError);
    EXPECT_EQ(value, 1U);
    EXPECT_EQ(IDList(box, kAudioBoxPropertyDeviceList), std::vector<AudioObjectID>{device});

    auto acquired = Address(kAudioBoxPropertyAcquired);
    Boolean settable = 0;
    EXPECT_EQ(AudioObjectIsPropertySettable(box, &acquired, &settable), kAudioHardwareNoError);
    EXPECT_TRUE(settable);
    // Counts changes of the acquired state. The value is checked separately, because a listener is
    // only told that something changed.
    std::atomic<int> changes{0};
    ASSERT_EQ(AudioObjectAddPropertyListener(box, &acquired, CountCall, &changes), kAudioHardwareNoError);

    // Released: the box's device goes away; acquired again: it comes back.
    ASSERT_EQ(Set<UInt32>(box, kAudioBoxPropertyAcquired, 0), kAudioHardwareNoError);
    // The set call may return before the device has gone, so its disappearance is awaited and not
    // read once.
    EXPECT_TRUE(Eventually([&] { return DeviceByUID(kUID) == kAudioObjectUnknown; }, std::chrono::seconds(10)));
    EXPECT_TRUE(Eventually([&] { return changes.load() >= 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(Get(box, kAudioBoxPropertyAcquired, value), kAudioHardwareNoError);
    EXPECT_EQ(value, 0U);
    EXPECT_TRUE(IDList(box, kAudioBoxPropertyDeviceList).empty());
    ASSERT_EQ(Set<UInt32>(box, kAudioBoxPropertyAcquired, 1), kAudioHardwareNoError);
    // Only its presence is checked, not that it has its old identifier, so `device` must not be
    // relied on after this point.
    EXPECT_TRUE(Eventually([&] { return DeviceByUID(kUID) != kAudioObjectUnknown; }, std::chrono::seconds(10)));
    // The same box object and listener serve both changes: releasing the box removes its device,
    // not the box itself.
    EXPECT_TRUE(Eventually([&] { return changes.load() >= 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(AudioObjectRemovePropertyListener(box, &acquired, CountCall, &changes), kAudioHardwareNoError);
}

TEST_F(MacDriver, ItsSelectorControlListsNamesAndSwitchesItsItems)
{
    const auto controls = IDList(device, kAudioObjectPropertyControlList);
    ASSERT_EQ(controls.size(), 1U);
    const AudioObjectID selector = controls[0];
    AudioClassID cls = 0;
    EXPECT_EQ(Get(selector, kAudioObjectPropertyClass, cls), kAudioHardwareNoError);
    EXPECT_EQ(cls, kAudioDataSourceControlClassID);
    // The control is a data source control, which is a kind of selector control, so it has to
    // report both the specific class and its base.
    EXPECT_EQ(Get(selector, kAudioObjectPropertyBaseClass, cls), kAudioHardwareNoError);
    EXPECT_EQ(cls, kAudioSelectorControlClassID);
    UInt32 items[2] = {};
    EXPECT_EQ(Get(selector, kAudioSelectorControlPropertyAvailableItems, items), kAudioHardwareNoError);
    EXPECT_EQ(items[0], kLoopback);
    EXPECT_EQ(items[1], kSilence);
    UInt32 current = 0;
    EXPECT_EQ(Get(selector, kAudioSelectorControlPropertyCurrentItem, current), kAudioHardwareNoError);
    EXPECT_EQ(current, kLoopback);

    // An item's name: the item is the qualifier.
    auto nameAddress = Address(kAudioSelectorControlPropertyItemName);
    CFStringRef name = nullptr;
    UInt32 size = sizeof name;
    UInt32 item = kSilence;
    // The qualifier size and pointer tell the server which item is meant, while `size` describes
    // the string reference that comes back.
    ASSERT_EQ(AudioObjectGetPropertyData(selector, &nameAddress, sizeof item, &item, &size, &name),
              kAudioHardwareNoError);
    ASSERT_NE(name, nullptr);
    char text[256] = {};
    CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8);
    // The returned string belongs to the caller, so it is released once its text has been copied.
    CFRelease(name);
    EXPECT_EQ(std::string(text), std::string("Silence (") + kName + ")");

    EXPECT_EQ(Set<UInt32>(selector, kAudioSelectorControlPropertyCurrentItem, kSilence), kAudioHardwareNoError);
    EXPECT_EQ(Get(selector, kAudioSelectorControlPropertyCurrentItem, current), kAudioHardwareNoError);
    EXPECT_EQ(current, kSilence);
    // A value that is neither of the two available items has to be refused.
    EXPECT_NE(Set<UInt32>(selector, kAudioSelectorControlPropertyCurrentItem, 0x6E6F6E65), kAudioHardwareNoError);
}

TEST_F(MacDriver, WhatIsPlayedIsRecordedAtTheSameSampleTime)
{
    Loop loop;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, PlayAndRecord, &loop, &proc), kAudioHardwareNoError);
    ASSERT_EQ(AudioDeviceStart(device, proc), kAudioHardwareNoError);
    // Enough cycles that the input has reached frames played well after the start.
    ASSERT_TRUE(Eventually(
        [&] {
            std::lock_guard lock(loop.mutex);
            // Waits until an input cycle starts more than 4096 frames, eight cycles of 512, after
            // the first played frame. That leaves several whole cycles of overlap to compare.
            return loop.firstOutput >= 0 && !loop.inputs.empty() &&
                   loop.inputs.back().first > loop.firstOutput + 8 * 512;
        },
        std::chrono::seconds(30)));
    // Stopped and destroyed before the comparison, so the recorded data is complete and the Loop
    // on the stack is no longer in use when the test ends.
    EXPECT_EQ(AudioDeviceStop(device, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), kAudioHardwareNoError);

    std::lock_guard lock(loop.mutex);
    size_t checked = 0;
    size_t wrong = 0;
    std::string firstWrong;
    for (const auto& [time, samples] : loop.inputs) {
        ASSERT_EQ(samples.size() % kChannels, 0U);
        for (size_t f = 0; f < samples.size() / kChannels; ++f) {
            // The sample time of a frame is the stamp of its cycle plus its position in it, which
            // is the same reckoning PlayAndRecord uses for output.
            const int64_t t = time + int64_t(f);
            if (t < loop.firstOutput || t >= loop.lastOutputEnd) {
                continue;  // nothing was played for this instant (yet)
            }
            for (UInt32 c = 0; c < kChannels; ++c) {
                ++checked;
                // `wrong++` is reached only for a mismatch and yields the old count. All
                // mismatches are counted, but the text is built for the first one alone.
                if (samples[f * kChannels + c] != Signal(t, c) && wrong++ == 0) {
                    firstWrong = "sample time " + std::to_string(t) + " channel " + std::to_string(c) + ": " +
                                 std::to_string(samples[f * kChannels + c]) + " instead of " +
                                 std::to_string(Signal(t, c));
                }
            }
        }
    }
    // At least 4096 samples, four cycles on two channels, must have been compared. Otherwise a
    // recording that never overlapped the output would pass with no mismatch.
    EXPECT_GE(checked, size_t(4 * 512 * kChannels));
    EXPECT_EQ(wrong, 0U) << firstWrong;
}

TEST_F(MacDriver, ARateChangeAClientAsksForIsMadeThroughTheDriversQueue)
{
    std::atomic<int> rateChanges{0};
    auto address = Address(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(AudioObjectAddPropertyListener(device, &address, CountCall, &rateChanges), kAudioHardwareNoError);
    // The driver reports in its model name how many rate changes it has made and where the last
    // one ran. That is how a client can see that the change went through the queue.
    EXPECT_EQ(GetString(device, kAudioObjectPropertyModelName), "Loopback, 0 changes, the last one none");

    ASSERT_EQ(Set<Float64>(device, kAudioDevicePropertyNominalSampleRate, 44100.0), kAudioHardwareNoError);
    // The change may be made after the set call has returned, so the listener is awaited before
    // the rate and the model name are read.
    EXPECT_TRUE(Eventually([&] { return rateChanges.load() >= 1; }, std::chrono::seconds(10)));
    Float64 rate = 0;
    EXPECT_EQ(Get(device, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareNoError);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(GetString(device, kAudioObjectPropertyModelName), "Loopback, 1 changes, the last one on its queue");
    // A rate the driver does not offer is refused at the call itself.
    EXPECT_NE(Set<Float64>(device, kAudioDevicePropertyNominalSampleRate, 96000.0), kAudioHardwareNoError);
    EXPECT_EQ(AudioObjectRemovePropertyListener(device, &address, CountCall, &rateChanges), kAudioHardwareNoError);

    // The server takes the new rate from the device's next start.
    Loop loop;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, PlayAndRecord, &loop, &proc), kAudioHardwareNoError);
    ASSERT_EQ(AudioDeviceStart(device, proc), kAudioHardwareNoError);
    // A few input cycles suffice to show that the device runs after the change; the samples are
    // not compared here.
    EXPECT_TRUE(Eventually(
        [&] {
            std::lock_guard lock(loop.mutex);
            return loop.inputs.size() >= 4;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(AudioDeviceStop(device, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), kAudioHardwareNoError);
    // Without this flag the loop would pass silently if no device in the server's state had the
    // expected uid.
    bool seen = false;
    const auto state = server.State();
    for (const auto& d : state["devices"]) {
        if (d["uid"] == kUID) {
            seen = true;
            EXPECT_EQ(d["rate"], 44100.0);
        }
    }
    EXPECT_TRUE(seen) << state.dump();
}

}  // namespace
