// Property listeners of the client library: called on a thread of the client once per change the
// server makes (devices appearing and disappearing, default devices, running state), never after
// removal; a listener may remove itself; a process that exits with listeners leaves none behind.
#include "ServerFixture.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

using namespace korvalen::test;

namespace {

// Registers property listeners through the client library, makes the server change something, and
// counts the calls that arrive. Count records each call in a Counter under its mutex, because the
// calls come on a library thread while the test thread reads. Settled waits for the expected
// number and then a little longer, so both a missing call and a surplus one are caught. The
// Listeners fixture changes the device list through a control client, while DriverListeners makes
// a loaded driver's devices come and go by heartbeat. Counters are mostly locals, so a listener
// has to be removed before its Counter goes out of scope.
constexpr const char* kMicUID = "com.korvalen.audio.microphone";
constexpr const char* kBundleID = "com.korvalen.audio.KorvalenMic";
// Both selectors are used on the plug-in object: setting kHeartbeat to "on" makes the driver's
// devices appear, and kReaders is read as a string with the process ids of those reading the
// microphone.
constexpr AudioObjectPropertySelector kHeartbeat = 0x6B776862;  // 'kwhb'
constexpr AudioObjectPropertySelector kReaders = 0x6B777264;    // 'kwrd'

// Counts its calls and remembers the threads they came on and the addresses they carried.
struct Counter {
    // Guards all the fields below. It is not recursive, so Calls() and Threads() must not be used
    // by a thread that already holds it.
    std::mutex mutex;
    int calls = 0;
    std::set<std::thread::id> threads;
    std::vector<AudioObjectPropertyAddress> addresses;
    // The object of the latest call only, while the addresses pile up over all calls.
    AudioObjectID object = kAudioObjectUnknown;

    int Calls()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Returns a copy, so the caller can compare it without the lock while calls keep arriving.
    std::set<std::thread::id> Threads()
    {
        std::lock_guard lock(mutex);
        return threads;
    }
};

// The listener the tests register, with a Counter as its client data. The same function serves
// many registrations, which then differ only in object, address and that pointer.
OSStatus Count(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data)
{
    auto* counter = static_cast<Counter*>(data);
    std::lock_guard lock(counter->mutex);
    ++counter->calls;
    counter->threads.insert(std::this_thread::get_id());
    counter->object = object;
    // One call may carry several addresses. All of them are kept, yet the call counts once, so
    // `calls` and `addresses.size()` can differ.
    counter->addresses.insert(counter->addresses.end(), addresses, addresses + count);
    return kAudioHardwareNoError;
}

AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector) { return Address(selector); }

// Waits until the count reaches at least `want`, then a little longer so that a surplus shows.
int Settled(Counter& counter, int want, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    // The result is ignored on purpose: after a timeout the returned count is simply below `want`,
    // and the caller's comparison reports it.
    Eventually([&] { return counter.Calls() >= want; }, timeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return counter.Calls();
}

// Adds a mono 48 kHz input and returns its uid, or the error text if that failed. Comparing the
// result with the uid therefore prints the reason when the device could not be added. The uid
// serves as the name as well.
std::string AddHardwareInput(const char* uid)
{
    korvalen::audio::ControlClient control;
    std::string error;
    const auto id = control.AddDevice({{"name", uid}, {"uid", uid}, {"direction", "input"}, {"rate", 48000},
                                       {"channels", 1}},
                                      error);
    return id ? std::string(uid) : error;
}

class Listeners : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can take a started
    // server for granted.
    void SetUp() override { ASSERT_TRUE(server.Ready()) << "audio server did not start"; }
    // One server per test, so devices added by one test are not seen by the next and the counts
    // start from the same state.
    AudioServer server;
};

TEST_F(Listeners, ADefaultInputSwitchAndANewDeviceAreToldOnceEachOnAThreadOfTheLibrary)
{
    // One Counter per property shows not only that a change is told but that it is told to the
    // right listener and to no other.
    Counter devices;
    Counter defaultInput;
    Counter defaultOutput;
    auto devicesAddress = Global(kAudioHardwarePropertyDevices);
    auto inputAddress = Global(kAudioHardwarePropertyDefaultInputDevice);
    auto outputAddress = Global(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devicesAddress, Count, &devices),
              kAudioHardwareNoError);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &inputAddress, Count, &defaultInput),
              kAudioHardwareNoError);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &outputAddress, Count, &defaultOutput),
              kAudioHardwareNoError);

    ASSERT_EQ(AddHardwareInput("usb-mic"), "usb-mic");
    EXPECT_EQ(Settled(devices, 1), 1);
    // Read after Settled has paused, so a stray call for the default input would have had time to
    // arrive.
    EXPECT_EQ(defaultInput.Calls(), 0) << "the default input did not change";

    AudioObjectID usb = DeviceByUID("usb-mic");
    ASSERT_NE(usb, kAudioObjectUnknown);
    // Changes the default from this very process, so the one who makes a change is told about it
    // like anyone else.
    ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &inputAddress, 0, nullptr, sizeof usb, &usb),
              kAudioHardwareNoError);
    EXPECT_EQ(Settled(defaultInput, 1), 1);
    // Still 1 from the added device: switching the default does not count as a change of the
    // device list.
    EXPECT_EQ(devices.Calls(), 1);
    EXPECT_EQ(defaultOutput.Calls(), 0);
    {
        // The block ends the lock before Threads() below takes the same mutex again, which would
        // otherwise hang.
        std::lock_guard lock(defaultInput.mutex);
        EXPECT_EQ(defaultInput.object, kAudioObjectSystemObject);
        // Fatal, because the next line indexes the first element.
        ASSERT_EQ(defaultInput.addresses.size(), 1U);
        EXPECT_EQ(defaultInput.addresses[0].mSelector, kAudioHardwarePropertyDefaultInputDevice);
    }

    // Every call came on one thread of this process, not on the thread that made the changes.
    const auto threads = devices.Threads();
    ASSERT_EQ(threads.size(), 1U);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    // Equal sets mean that listeners for different properties share one thread, so a listener that
    // blocks would hold up the others.
    EXPECT_EQ(defaultInput.Threads(), threads);

    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devicesAddress, Count, &devices),
              kAudioHardwareNoError);
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &inputAddress, Count, &defaultInput),
              kAudioHardwareNoError);
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &outputAddress, Count, &defaultOutput),
              kAudioHardwareNoError);
}

TEST_F(Listeners, NoneIsCalledAfterItsRemoval)
{
    Counter removed;
    Counter kept;
    auto address = Global(kAudioHardwarePropertyDevices);
    // Two registrations with the same object, address and function. Only the client data tells
    // them apart, so the removal below must match on that pointer and leave the other in place.
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, Count, &removed), kAudioHardwareNoError);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, Count, &kept), kAudioHardwareNoError);
    ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, Count, &removed),
              kAudioHardwareNoError);
    ASSERT_EQ(AddHardwareInput("usb-mic"), "usb-mic");
    // The kept listener is the proof that the change was delivered. Without it, zero calls to the
    // removed one could just mean that nothing had been sent yet.
    EXPECT_EQ(Settled(kept, 1), 1);
    EXPECT_EQ(removed.Calls(), 0);
    // Removing it twice: it is no longer there.
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, Count, &removed),
              kAudioHardwareIllegalOperationError);
    // The failed second removal must not have taken this registration with it.
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, Count, &kept),
              kAudioHardwareNoError);
}

// Client data for RemoveSelf. The address is kept here because the listener has to name the same
// registration again when it removes itself.
struct SelfRemoving {
    Counter counter;
    AudioObjectPropertyAddress address = Global(kAudioHardwarePropertyDevices);
    // Starts as something other than kAudioHardwareNoError, so a listener that never ran cannot
    // pass for a successful removal.
    OSStatus removal = 1;
};

// Counts its call, then removes its own registration from within that call. The triple given must
// be the one registered: this address, this function and `data`, not the inner Counter.
OSStatus RemoveSelf(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data)
{
    auto* self = static_cast<SelfRemoving*>(data);
    // Count takes the mutex and lets it go before it returns, so no lock of the test is held
    // during the removal that follows.
    Count(object, count, addresses, &self->counter);
    const OSStatus status = AudioObjectRemovePropertyListener(object, &self->address, RemoveSelf, data);
    // The test thread reads `removal` under this same mutex.
    std::lock_guard lock(self->counter.mutex);
    self->removal = status;
    return kAudioHardwareNoError;
}

TEST_F(Listeners, AListenerMayRemoveItself)
{
    SelfRemoving self;
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &self.address, RemoveSelf, &self),
              kAudioHardwareNoError);
    // Stays registered throughout and shows when a change has been delivered, which the
    // self-removing listener can no longer do after its first call.
    Counter witness;
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &self.address, Count, &witness),
              kAudioHardwareNoError);
    ASSERT_EQ(AddHardwareInput("first"), "first");
    ASSERT_EQ(Settled(witness, 1), 1);
    // The second change separates the two: the witness must reach 2 while the self-removing
    // listener stays at 1.
    ASSERT_EQ(AddHardwareInput("second"), "second");
    EXPECT_EQ(Settled(witness, 2), 2);
    EXPECT_EQ(self.counter.Calls(), 1);
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &self.address, Count, &witness),
              kAudioHardwareNoError);
    // Taken only after the call to Calls() above, which locks the same mutex.
    std::lock_guard lock(self.counter.mutex);
    EXPECT_EQ(self.removal, kAudioHardwareNoError);
}

TEST_F(Listeners, ADevicesRunningStateIsToldWhenItStartsAndStops)
{
    const AudioObjectID mic = DeviceByUID("BuiltInMicrophoneDevice");
    ASSERT_NE(mic, kAudioObjectUnknown);
    // 'goin' and 'gone' alike: here the device runs exactly when some process runs it.
    Counter running;
    Counter somewhere;
    auto runningAddress = Global(kAudioDevicePropertyDeviceIsRunning);
    auto somewhereAddress = Global(kAudioDevicePropertyDeviceIsRunningSomewhere);
    ASSERT_EQ(AudioObjectAddPropertyListener(mic, &runningAddress, Count, &running), kAudioHardwareNoError);
    ASSERT_EQ(AudioObjectAddPropertyListener(mic, &somewhereAddress, Count, &somewhere), kAudioHardwareNoError);
    auto somewhereNow = [&] {
        // Neither 0 nor 1, so a read that left the value untouched would not look like a valid
        // state.
        UInt32 value = 99;
        UInt32 size = sizeof value;
        EXPECT_EQ(AudioObjectGetPropertyData(mic, &somewhereAddress, 0, nullptr, &size, &value), kAudioHardwareNoError);
        return value;
    };
    EXPECT_EQ(somewhereNow(), 0U);
    AudioDeviceIOProcID proc = nullptr;
    // Captures nothing, so it converts to a plain IOProc pointer. What the device records is of no
    // interest here, only that it runs.
    auto ignore = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return kAudioHardwareNoError; };
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, ignore, nullptr, &proc), kAudioHardwareNoError);
    ASSERT_EQ(AudioDeviceStart(mic, proc), kAudioHardwareNoError);
    // Each selector is counted by itself, and each must be told exactly once for the start.
    EXPECT_EQ(Settled(running, 1), 1);
    EXPECT_EQ(Settled(somewhere, 1), 1);
    EXPECT_EQ(somewhereNow(), 1U);
    ASSERT_EQ(AudioDeviceStop(mic, proc), kAudioHardwareNoError);
    // The counts are cumulative: one call for the start and one for the stop make 2.
    EXPECT_EQ(Settled(running, 2), 2);
    EXPECT_EQ(Settled(somewhere, 2), 2);
    EXPECT_EQ(somewhereNow(), 0U);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioObjectRemovePropertyListener(mic, &runningAddress, Count, &running), kAudioHardwareNoError);
    EXPECT_EQ(AudioObjectRemovePropertyListener(mic, &somewhereAddress, Count, &somewhere), kAudioHardwareNoError);
}

TEST_F(Listeners, OnlyObjectsThatExistTakeListeners)
{
    Counter counter;
    auto address = Global(kAudioDevicePropertyDeviceIsAlive);
    // An identifier that belongs to no object. Address and function are valid, so the object alone
    // is the reason for the refusal.
    EXPECT_EQ(AudioObjectAddPropertyListener(0xDEAD, &address, Count, &counter), kAudioHardwareBadObjectError);
    // Here the object exists and a single argument is null, first the address and then the
    // function. Both give an illegal operation, not a bad object.
    EXPECT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, nullptr, Count, &counter),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, nullptr, &counter),
              kAudioHardwareIllegalOperationError);
}

// Run by the test below in a process of its own: registers a listener, then exits normally once
// told to (the file named by KORVALEN_TEST_GO appears), without removing it.
TEST(ListenerChild, DISABLED_RegistersAndExits)
{
    const char* go = std::getenv("KORVALEN_TEST_GO");
    ASSERT_NE(go, nullptr);
    // Never freed: the library's thread may still call the listener while the process exits.
    auto* counter = new Counter;
    auto address = Global(kAudioHardwarePropertyDevices);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, Count, counter),
              kAudioHardwareNoError);
    // Returning from here lets the child's test run end normally with the listener still
    // registered.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(go); }, std::chrono::seconds(30)));
}

// Reads the count of listening connections from the server's own state. If the field is absent the
// result is the largest size_t, so it cannot be taken for a count of zero.
size_t ListeningConnections(AudioServer& server)
{
    const auto state = server.State();
    return state.contains("listeners") ? state["listeners"].get<size_t>() : size_t(-1);
}

TEST_F(Listeners, AProcessThatExitsWithListenersLeavesNoneInTheServer)
{
    // This process listens too (its own connection settled first), so the child's is the only one
    // that comes and goes.
    Counter counter;
    auto address = Global(kAudioHardwarePropertyDevices);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, Count, &counter),
              kAudioHardwareNoError);
    // Lets this process's own connection show up in the state, so that `before` already includes
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t before = ListeningConnections(server);
    EXPECT_GE(before, 1U);
    const std::string go = (server.Dir() / "go").string();
    // Set before the child starts so that it inherits the path, and removed once it has been
    // started so that later code in this process does not see it.
    setenv("KORVALEN_TEST_GO", go.c_str(), 1);
    // Starts this same test binary again. The filter picks the one child test, and the extra flag
    // is needed because its DISABLED_ prefix would otherwise have it skipped.
    Child child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                 "--gtest_filter=ListenerChild.DISABLED_RegistersAndExits"},
                (server.Dir() / "child.log").string());
    unsetenv("KORVALEN_TEST_GO");
    ASSERT_TRUE(child.Started());
    // Waits until the child has registered. Letting it go earlier could mean that its connection
    // was never counted, and the return to `before` would then prove nothing.
    EXPECT_TRUE(Eventually([&] { return ListeningConnections(server) == before + 1; }, std::chrono::seconds(20)))
        << server.State().dump();
    // The temporary stream is closed at the end of the statement. The child looks only for the
    // file's existence, not at its content.
    std::ofstream(go).put('y');
    // Exit code 0 means that the child's own assertions held and that it ended by itself, not by a
    // signal.
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), std::optional<int>(0));
    // Back to the earlier count although the child never removed its listener: the server has to
    // notice that the process is gone.
    EXPECT_TRUE(Eventually([&] { return ListeningConnections(server) == before; }, std::chrono::seconds(10)))
        << server.State().dump();

    // The server goes on telling the listeners that remain.
    ASSERT_EQ(AddHardwareInput("usb-mic"), "usb-mic");
    // Exactly 1, since neither the child's arrival nor its exit changes the device list.
    EXPECT_EQ(Settled(counter, 1), 1);
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, Count, &counter),
              kAudioHardwareNoError);
}

// Like Listeners, but with a server that has the KorvalenMic driver loaded. The plug-in is looked
// up by its bundle identifier, because its object is the one that takes the heartbeat and holds
// the reader list.
class DriverListeners : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Ready()) << "audio server did not start";
        plugIn = Translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, kBundleID);
        ASSERT_NE(plugIn, kAudioObjectUnknown) << "KorvalenMic.driver not loaded";
    }
    AudioServer server{ServerOptions{true, {}}};
    AudioObjectID plugIn = kAudioObjectUnknown;
};

TEST_F(DriverListeners, DevicesAppearingOnAHeartbeatAndDisappearingOnItsTimeoutAreTold)
{
    Counter devices;
    auto address = Global(kAudioHardwarePropertyDevices);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, Count, &devices),
              kAudioHardwareNoError);

    // One heartbeat: the driver attaches its two devices one after the other, so the list changes
    // once or twice, never more, depending on whether the server saw them apart.
    ASSERT_EQ(SetString(plugIn, kHeartbeat, "on"), kAudioHardwareNoError);
    const AudioObjectID mic = DeviceByUID(kMicUID);
    ASSERT_NE(mic, kAudioObjectUnknown);
    // Kept as the base for the second half, since the Counter is never reset.
    const int appeared = Settled(devices, 1);
    EXPECT_GE(appeared, 1);
    EXPECT_LE(appeared, 2);

    Counter alive;
    auto aliveAddress = Global(kAudioDevicePropertyDeviceIsAlive);
    // Registered on the microphone itself, not on the system object, so this listener has to be
    // served while its own object is disappearing.
    ASSERT_EQ(AudioObjectAddPropertyListener(mic, &aliveAddress, Count, &alive), kAudioHardwareNoError);

    // No more heartbeats: the driver hides both devices after its timeout.
    ASSERT_TRUE(Eventually([] { return DeviceByUID(kMicUID) == kAudioObjectUnknown; }, std::chrono::seconds(15)));
    EXPECT_EQ(Settled(alive, 1), 1);
    // Waits for one call beyond the base and subtracts it. If two calls came for the appearance,
    // it waits for the third; a total of 4 then gives 2 for the disappearance.
    const int disappeared = Settled(devices, appeared + 1) - appeared;
    EXPECT_GE(disappeared, 1);
    EXPECT_LE(disappeared, 2);

    const auto threads = devices.Threads();
    // One thread even though these changes come from the driver, and the alive listener must have
    // been called on that same thread.
    ASSERT_EQ(threads.size(), 1U);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_EQ(alive.Threads(), threads);
    // The microphone has already left the device list by now, and no particular status is expected
    // of this removal.
    AudioObjectRemovePropertyListener(mic, &aliveAddress, Count, &alive);
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, Count, &devices),
              kAudioHardwareNoError);
}

}  // namespace

// How a controller learns at once that somebody opened "Korvalen Microphone": the server tells
// 'gone' as the first client starts, the driver tells its 'kwrd' once the reader's first cycle
// is in its list, and again when the reader drops out of it, 1.5 s after its last cycle.
TEST_F(DriverListeners, ARecorderOpeningTheMicrophoneIsToldByItsRunningStateAndByTheReaderList)
{
    ASSERT_EQ(SetString(plugIn, kHeartbeat, "on"), kAudioHardwareNoError);
    // The devices appear some time after the heartbeat is set, so the identifier is fetched only
    // once the lookup succeeds.
    ASSERT_TRUE(Eventually([] { return DeviceByUID(kMicUID) != kAudioObjectUnknown; }, std::chrono::seconds(5)));
    const AudioObjectID mic = DeviceByUID(kMicUID);
    Counter somewhere;
    Counter readers;
    auto somewhereAddress = Global(kAudioDevicePropertyDeviceIsRunningSomewhere);
    auto readersAddress = Global(kReaders);
    ASSERT_EQ(AudioObjectAddPropertyListener(mic, &somewhereAddress, Count, &somewhere), kAudioHardwareNoError);
    // The reader list belongs to the plug-in, while the running state belongs to the device, so
    // the two listeners sit on different objects.
    ASSERT_EQ(AudioObjectAddPropertyListener(plugIn, &readersAddress, Count, &readers), kAudioHardwareNoError);

    AudioDeviceIOProcID proc = nullptr;
    auto ignore = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return kAudioHardwareNoError; };
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, ignore, nullptr, &proc), kAudioHardwareNoError);
    ASSERT_EQ(AudioDeviceStart(mic, proc), kAudioHardwareNoError);
    EXPECT_EQ(Settled(somewhere, 1), 1);
    // Told once for the new reader, and not again while it goes on reading.
    EXPECT_EQ(Settled(readers, 1, std::chrono::seconds(3)), 1);
    // This process is the only reader, so the whole list is its own process id in decimal.
    EXPECT_EQ(GetString(plugIn, kReaders), std::to_string(getpid()));
    {
        // The library's thread may still write to the Counter, so object and addresses are read
        // under its mutex.
        std::lock_guard lock(readers.mutex);
        EXPECT_EQ(readers.object, plugIn);
        ASSERT_FALSE(readers.addresses.empty());
        EXPECT_EQ(readers.addresses[0].mSelector, kReaders);
    }
    // Renews the heartbeat before the second half. Without it the driver could time out and hide
    // the microphone while the test still waits for the reader to drop out.
    ASSERT_EQ(SetString(plugIn, kHeartbeat, "on"), kAudioHardwareNoError);

    // Taken before the stop, so the whole time the reader takes to drop out is inside the measured
    // span.
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(AudioDeviceStop(mic, proc), kAudioHardwareNoError);
    EXPECT_EQ(Settled(somewhere, 2), 2);
    // The second call comes only after the reader has been silent for 1.5 s, so the limit is 4 s.
    // The running state above needs no such delay.
    EXPECT_EQ(Settled(readers, 2, std::chrono::seconds(4)), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1500))
        << "the reader dropped out before 1.5 s without a cycle";
    EXPECT_EQ(GetString(plugIn, kReaders), "");

    EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, proc), kAudioHardwareNoError);
    EXPECT_EQ(AudioObjectRemovePropertyListener(mic, &somewhereAddress, Count, &somewhere), kAudioHardwareNoError);
    EXPECT_EQ(AudioObjectRemovePropertyListener(plugIn, &readersAddress, Count, &readers), kAudioHardwareNoError);
}
