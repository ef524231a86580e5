// The driver interface table. Every entry finds the driver behind the reference, then the
// object by id through the dispatcher, and forwards to it.
//
// Real-time boundary: the GetZeroTimeStamp, WillDoIOOperation, BeginIOOperation,
// DoIOOperation and EndIOOperation entries run on the host's IO thread; they and everything
// below them (down to the IO handler's hooks) take no lock and allocate nothing.
#include "Realtime.hpp"

#include <aspl/Driver.hpp>

namespace aspl {

// Static functions with the signatures the interface table needs. They hold no state and recover
// the driver from the reference passed to each call. Client, configuration and IO entries need a
// device and use FindDevice, while property entries accept any registered object and use Find. The
// shared pointer from either lookup stays in a local until the forwarded call returns, so the
// object cannot be destroyed midway when its other owners let go.
struct DriverEntry {
    // Takes void* because the three IUnknown entries receive an untyped reference; the other
    // entries convert to it implicitly. A null reference gives a null driver, which each entry
    // checks before going further.
    static Driver* From(void* ref) { return Driver::GetDriver(static_cast<AudioServerPlugInDriverRef>(ref)); }

    // The result is empty for an id out of range, for a free slot, and for an object that no
    // shared pointer owns. The driver must not be null.
    static std::shared_ptr<Object> Find(Driver* driver, AudioObjectID id)
    {
        return driver->context_->Dispatcher->FindObject(id);
    }

    // The device with the id, without taking a reference count lock (a plain atomic).
    static std::shared_ptr<Device> FindDevice(Driver* driver, AudioObjectID id, OSStatus& status)
        KORVALEN_NONBLOCKING
    {
        std::shared_ptr<Object> object = Find(driver, id);
        if (!object) {
            // Two errors keep the cases apart: this one means that no object answers to the id,
            // the one below that an object exists but is not a Device. Callers return status only
            // when the device is empty.
            status = kAudioHardwareBadObjectError;
            return nullptr;
        }
        auto device = std::dynamic_pointer_cast<Device>(object);
        status = device ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
        return device;
    }

    // Answers for two interface ids, IUnknown and the audio driver interface, with the same
    // reference, since the table begins with the IUnknown functions and serves both.
    static HRESULT QueryInterface(void* ref, REFIID uuid, LPVOID* outInterface)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return E_UNEXPECTED;
        }
        if (outInterface == nullptr) {
            return E_POINTER;
        }
        // The created id is released before the result is tested, so the refusal and the success
        // path both leave nothing behind.
        CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid);
        const bool known = CFEqual(requested, IUnknownUUID) ||
                           CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
        CFRelease(requested);
        if (!known) {
            *outInterface = nullptr;
            return E_NOINTERFACE;
        }
        // A successful query counts as one AddRef, as COM requires, so the caller owes one Release
        // for it.
        driver->refCount_.fetch_add(1);
        *outInterface = driver->GetReference();
        return S_OK;
    }

    // fetch_add returns the old value, hence the added 1: a count of 1 becomes 2 and 2 is
    // returned.
    static ULONG AddRef(void* ref)
    {
        Driver* driver = From(ref);
        return driver != nullptr ? driver->refCount_.fetch_add(1) + 1 : 0;
    }

    // Counts only: the driver lives as long as whoever made it keeps it.
    static ULONG Release(void* ref)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return 0;
        }
        // A plain fetch_sub would wrap an unsigned count of 0 to its maximum, so the loop
        // subtracts only while the count is above 0. A failed exchange reloads count and the test
        // runs again. From 2 it stores and returns 1; from 0 it stores nothing and returns 0.
        ULONG count = driver->refCount_.load();
        while (count > 0 && !driver->refCount_.compare_exchange_weak(count, count - 1)) {
        }
        return count > 0 ? count - 1 : 0;
    }

    static OSStatus Initialize(AudioServerPlugInDriverRef ref, AudioServerPlugInHostRef host)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        // The host is stored before the driver is initialized, so that a handler's OnInitialize
        // already finds it in the context.
        driver->context_->Host.store(host);
        return driver->Initialize();
    }

    // Goes to the driver itself and not through the dispatcher, because no device id exists yet.
    // Driver's own implementation refuses the request.
    static OSStatus CreateDevice(AudioServerPlugInDriverRef ref, CFDictionaryRef description,
                                 const AudioServerPlugInClientInfo* clientInfo,
                                 AudioObjectID* outDeviceObjectID)
    {
        Driver* driver = From(ref);
        return driver != nullptr ? driver->CreateDevice(description, clientInfo, outDeviceObjectID)
                                 : kAudioHardwareUnspecifiedError;
    }

    // Passes the id on without looking it up, so an unknown id gets the driver's answer and not a
    // bad-object error.
    static OSStatus DestroyDevice(AudioServerPlugInDriverRef ref, AudioObjectID deviceID)
    {
        Driver* driver = From(ref);
        return driver != nullptr ? driver->DestroyDevice(deviceID) : kAudioHardwareUnspecifiedError;
    }

    // The id serves twice: it selects the device here and is passed on as an argument of the
    // device's own method. The other device entries follow the same pattern.
    static OSStatus AddDeviceClient(AudioServerPlugInDriverRef ref, AudioObjectID deviceID,
                                    const AudioServerPlugInClientInfo* clientInfo)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        OSStatus status = kAudioHardwareNoError;
        auto device = FindDevice(driver, deviceID, status);
        return device ? device->AddClient(deviceID, clientInfo) : status;
    }

    static OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef ref, AudioObjectID deviceID,
                                       const AudioServerPlugInClientInfo* clientInfo)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        OSStatus status = kAudioHardwareNoError;
        auto device = FindDevice(driver, deviceID, status);
        return device ? device->RemoveClient(deviceID, clientInfo) : status;
    }

    // action and info are handed to the device untouched; nothing here reads them or takes
    // ownership of info.
    static OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef ref,
                                                     AudioObjectID deviceID, UInt64 action,
                                                     void* info)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        OSStatus status = kAudioHardwareNoError;
        auto device = FindDevice(driver, deviceID, status);
        return device ? device->PerformConfigurationChange(deviceID, action, info) : status;
    }

    // The counterpart of PerformDeviceConfigurationChange, with the same lookup and arguments, for
    // a change that will not be carried out.
    static OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef ref,
                                                   AudioObjectID deviceID, UInt64 action,
                                                   void* info)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        OSStatus status = kAudioHardwareNoError;
        auto device = FindDevice(driver, deviceID, status);
        return device ? device->AbortConfigurationChange(deviceID, action, info) : status;
    }

    // The Boolean result leaves no room for an error code, so a missing driver or object reads as
    // a property that does not exist.
    static Boolean HasProperty(AudioServerPlugInDriverRef ref, AudioObjectID objectID, pid_t pid,
                               const AudioObjectPropertyAddress* address)
    {
        Driver* driver = From(ref);
        auto object = driver != nullptr ? Find(driver, objectID) : nullptr;
        return object ? object->HasProperty(objectID, pid, address) : false;
    }

    // From here on the property entries can report why they failed: an unspecified error when
    // there is no driver, a bad-object error when the id finds nothing. In both cases the output
    // parameter is left unwritten.
    static OSStatus IsPropertySettable(AudioServerPlugInDriverRef ref, AudioObjectID objectID,
                                       pid_t pid, const AudioObjectPropertyAddress* address,
                                       Boolean* outIsSettable)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        auto object = Find(driver, objectID);
        return object ? object->IsPropertySettable(objectID, pid, address, outIsSettable)
                      : kAudioHardwareBadObjectError;
    }

    static OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef ref, AudioObjectID objectID,
                                        pid_t pid, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierDataSize, const void* qualifierData,
                                        UInt32* outDataSize)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        auto object = Find(driver, objectID);
        return object ? object->GetPropertyDataSize(objectID, pid, address, qualifierDataSize,
                                                    qualifierData, outDataSize)
                      : kAudioHardwareBadObjectError;
    }

    // inDataSize is the room in outData, and outDataSize receives how much of it was used. Both go
    // to the object unchecked, so honouring the limit is the object's duty.
    static OSStatus GetPropertyData(AudioServerPlugInDriverRef ref, AudioObjectID objectID,
                                    pid_t pid, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData,
                                    UInt32 inDataSize, UInt32* outDataSize, void* outData)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        auto object = Find(driver, objectID);
        return object ? object->GetPropertyData(objectID, pid, address, qualifierDataSize,
                                                qualifierData, inDataSize, outDataSize, outData)
                      : kAudioHardwareBadObjectError;
    }

    // Nothing is copied here: inData and the qualifier are passed as the caller's own pointers.
    static OSStatus SetPropertyData(AudioServerPlugInDriverRef ref, AudioObjectID objectID,
                                    pid_t pid, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData,
                                    UInt32 inDataSize, const void* inData)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        auto object = Find(driver, objectID);
        return object ? object->SetPropertyData(objectID, pid, address, qualifierDataSize,
                                                qualifierData, inDataSize, inData)
                      : kAudioHardwareBadObjectError;
    }

    // Keyed by client as well as device, since several clients can run IO on one device; any
    // counting of them is left to the device.
    static OSStatus StartIO(AudioServerPlugInDriverRef ref, AudioObjectID deviceID,
                            UInt32 clientID)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        OSStatus status = kAudioHardwareNoError;
        auto device = FindDevice(driver, deviceID, status);
        return device ? device->StartIO(deviceID, clientID) : status;
    }

    static OSStatus StopIO(AudioServerPlugInDriverRef ref, AudioObjectID deviceID, UInt32 clientID)
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        OSStatus status = kAudioHardwareNoError;
        auto device = FindDevice(driver, deviceID, status);
        return device ? device->StopIO(deviceID, clientID) : status;
    }

    // The three outputs are filled by the device alone. If the lookup fails they keep whatever the
    // caller had in them, and only the status tells.
    static OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef ref, AudioObjectID deviceID,
                                     UInt32 clientID, Float64* outSampleTime,
                                     UInt64* outHostTime, UInt64* outSeed) KORVALEN_NONBLOCKING
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        OSStatus status = kAudioHardwareNoError;
        auto device = FindDevice(driver, deviceID, status);
        return device ? device->GetZeroTimeStamp(deviceID, clientID, outSampleTime, outHostTime,
                                                 outSeed)
                      : status;
    }

    // The host asks this to learn which operations to run for a client, and whether each works in
    // the main buffer. As above, a failed lookup writes neither answer.
    static OSStatus WillDoIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID deviceID,
                                      UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                                      Boolean* outWillDoInPlace) KORVALEN_NONBLOCKING
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        OSStatus status = kAudioHardwareNoError;
        auto device = FindDevice(driver, deviceID, status);
        return device ? device->WillDoIOOperation(deviceID, clientID, operationID, outWillDo,
                                                  outWillDoInPlace)
                      : status;
    }

    static OSStatus BeginIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID deviceID,
                                     UInt32 clientID, UInt32 operationID, UInt32 frames,
                                     const AudioServerPlugInIOCycleInfo* cycle) KORVALEN_NONBLOCKING
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        OSStatus status = kAudioHardwareNoError;
        auto device = FindDevice(driver, deviceID, status);
        return device ? device->BeginIOOperation(deviceID, clientID, operationID, frames, cycle)
                      : status;
    }

    // The only IO entry that names a stream. The lookup is still by device, and streamID is handed
    // over for the device to resolve. The buffers are the host's and are passed through as they
    // are.
    static OSStatus DoIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID deviceID,
                                  AudioObjectID streamID, UInt32 clientID, UInt32 operationID,
                                  UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                                  void* mainBuffer, void* secondaryBuffer) KORVALEN_NONBLOCKING
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        OSStatus status = kAudioHardwareNoError;
        auto device = FindDevice(driver, deviceID, status);
        return device ? device->DoIOOperation(deviceID, streamID, clientID, operationID, frames,
                                              cycle, mainBuffer, secondaryBuffer)
                      : status;
    }

    // Has the same signature as BeginIOOperation and closes the operation that call opened.
    static OSStatus EndIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID deviceID,
                                   UInt32 clientID, UInt32 operationID, UInt32 frames,
                                   const AudioServerPlugInIOCycleInfo* cycle) KORVALEN_NONBLOCKING
    {
        Driver* driver = From(ref);
        if (driver == nullptr) {
            return kAudioHardwareUnspecifiedError;
        }
        OSStatus status = kAudioHardwareNoError;
        auto device = FindDevice(driver, deviceID, status);
        return device ? device->EndIOOperation(deviceID, clientID, operationID, frames, cycle)
                      : status;
    }
};

// Null arguments are replaced by defaults. The plugin and storage defaults are built from context_
// and not from the parameter, which may have been moved from, so context_ must be declared before
// them in the class. The table is filled by position, so its order must match
// AudioServerPlugInDriverInterface, whose first slot is reserved. Entries with equal signatures,
// such as StartIO and StopIO, would swap without a compile error. reference_ holds the addresses
// of this driver and its table, so the driver must stay where it was built.
Driver::Driver(std::shared_ptr<Context> context, std::shared_ptr<Plugin> plugin,
               std::shared_ptr<Storage> storage)
    : context_(context ? std::move(context) : std::make_shared<Context>())
    , plugin_(plugin ? std::move(plugin) : std::make_shared<Plugin>(context_))
    , storage_(storage ? std::move(storage) : std::make_shared<Storage>(context_))
    , table_{nullptr,
             DriverEntry::QueryInterface,
             DriverEntry::AddRef,
             DriverEntry::Release,
             DriverEntry::Initialize,
             DriverEntry::CreateDevice,
             DriverEntry::DestroyDevice,
             DriverEntry::AddDeviceClient,
             DriverEntry::RemoveDeviceClient,
             DriverEntry::PerformDeviceConfigurationChange,
             DriverEntry::AbortDeviceConfigurationChange,
             DriverEntry::HasProperty,
             DriverEntry::IsPropertySettable,
             DriverEntry::GetPropertyDataSize,
             DriverEntry::GetPropertyData,
             DriverEntry::SetPropertyData,
             DriverEntry::StartIO,
             DriverEntry::StopIO,
             DriverEntry::GetZeroTimeStamp,
             DriverEntry::WillDoIOOperation,
             DriverEntry::BeginIOOperation,
             DriverEntry::DoIOOperation,
             DriverEntry::EndIOOperation}
    , reference_{&table_, this}
{
}

Driver::~Driver()
{
    // A reference that outlives the driver must not lead back to it.
    reference_.driver = nullptr;
}

// The constructor supplies a context when none is given, so this is not null. The caller shares
// ownership and can keep the context beyond the driver's life.
std::shared_ptr<const Context> Driver::GetContext() const
{
    return context_;
}

std::shared_ptr<Plugin> Driver::GetPlugin() const
{
    return plugin_;
}

std::shared_ptr<Storage> Driver::GetStorage() const
{
    return storage_;
}

// The functions in the table still need the value from GetReference as their first argument; the
// table alone does not lead to a driver.
const AudioServerPlugInDriverInterface& Driver::GetPluginInterface() const
{
    return table_;
}

// The host sees a pointer to a table pointer, the usual COM layout. It points into this object and
// does not keep the driver alive.
AudioServerPlugInDriverRef Driver::GetReference()
{
    return &reference_.table;
}

// Undoes GetReference. The cast holds only while table is the first member of Reference, because
// then its address is also that of the record; a member placed before it would make the driver
// pointer be read from the wrong place.
Driver* Driver::GetDriver(AudioServerPlugInDriverRef driverRef)
{
    if (driverRef == nullptr) {
        return nullptr;
    }
    // The reference is the address of the first member of a Reference record.
    return reinterpret_cast<Reference*>(driverRef)->driver;
}

// The raw pointer is taken before the move empties handler, and it replaces the old one before the
// assignment releases the previous owned handler. Swapping the two lines would store null.
void Driver::SetDriverHandler(std::shared_ptr<DriverRequestHandler> handler)
{
    handler_.store(handler.get());
    handlerOwned_ = std::move(handler);
}

// The caller keeps ownership and must keep the handler alive while it is set. Passing null removes
// the handler, and any handler owned from an earlier call is let go after the switch.
void Driver::SetDriverHandler(DriverRequestHandler* handler)
{
    handler_.store(handler);
    handlerOwned_.reset();
}

OSStatus Driver::Initialize()
{
    // Loaded once, so the pointer that is tested is the one that is called. Without a handler
    // initialization succeeds; otherwise the handler's status goes back to the host.
    if (DriverRequestHandler* handler = handler_.load()) {
        return handler->OnInitialize();
    }
    return kAudioHardwareNoError;
}

// Devices cannot be created at the host's request by default; the output id is left unwritten.
OSStatus Driver::CreateDevice(CFDictionaryRef, const AudioServerPlugInClientInfo*, AudioObjectID*)
{
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus Driver::DestroyDevice(AudioObjectID)
{
    return kAudioHardwareUnsupportedOperationError;
}

}  // namespace aspl
