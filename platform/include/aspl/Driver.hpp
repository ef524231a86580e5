// The driver: the AudioServerPlugIn driver interface table over the object tree. The host gets
// GetReference() from the plug-in's factory and from then on calls only through the table.
#pragma once

#include <aspl/Context.hpp>
#include <aspl/DoubleBuffer.hpp>
#include <aspl/DriverRequestHandler.hpp>
#include <aspl/Plugin.hpp>
#include <aspl/Storage.hpp>

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <memory>

namespace aspl {

class Driver {
public:
    // Missing parts are made: a context, a plug-in with default parameters, a storage.
    explicit Driver(std::shared_ptr<Context> context = {}, std::shared_ptr<Plugin> plugin = {},
                    std::shared_ptr<Storage> storage = {});
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    virtual ~Driver();

    std::shared_ptr<const Context> GetContext() const;
    std::shared_ptr<Plugin> GetPlugin() const;
    std::shared_ptr<Storage> GetStorage() const;

    const AudioServerPlugInDriverInterface& GetPluginInterface() const;

    // What the factory returns: points at a pointer to the interface table.
    AudioServerPlugInDriverRef GetReference();

    // The driver behind a reference that GetReference() gave out (null for anything else).
    static Driver* GetDriver(AudioServerPlugInDriverRef driverRef);

    void SetDriverHandler(std::shared_ptr<DriverRequestHandler> handler);
    void SetDriverHandler(DriverRequestHandler* handler);

protected:
    // Called when the host initializes the driver, after Context::Host is set.
    virtual OSStatus Initialize();
    // Default: 'unop' (this kit's devices are made by the driver, not on request).
    virtual OSStatus CreateDevice(CFDictionaryRef description,
                                  const AudioServerPlugInClientInfo* clientInfo,
                                  AudioObjectID* outDeviceObjectID);
    virtual OSStatus DestroyDevice(AudioObjectID objectID);

private:
    struct Reference {
        AudioServerPlugInDriverInterface* table;
        Driver* driver;
    };

    friend struct DriverEntry;

    const std::shared_ptr<Context> context_;
    const std::shared_ptr<Plugin> plugin_;
    const std::shared_ptr<Storage> storage_;

    AudioServerPlugInDriverInterface table_;
    Reference reference_;
    std::atomic<ULONG> refCount_{1};

    std::shared_ptr<DriverRequestHandler> handlerOwned_;
    std::atomic<DriverRequestHandler*> handler_{nullptr};
};

}  // namespace aspl
