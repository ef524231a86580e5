// Hooks a device calls when IO starts and stops and when clients come and go. Not real-time:
// they run on the host's request threads.
#pragma once

#include <aspl/Client.hpp>

#include <CoreAudio/AudioHardwareBase.h>

#include <memory>

namespace aspl {

class ControlRequestHandler {
public:
    ControlRequestHandler() = default;
    ControlRequestHandler(const ControlRequestHandler&) = delete;
    ControlRequestHandler& operator=(const ControlRequestHandler&) = delete;
    virtual ~ControlRequestHandler();

    // When the first client starts IO. An error aborts the start.
    virtual OSStatus OnStartIO();

    // When the last client stops IO.
    virtual void OnStopIO();

    // When the host adds a client; the result is the device's record of it (null refuses).
    virtual std::shared_ptr<Client> OnAddClient(const ClientInfo& clientInfo);

    // When the host removes a client; receives the device's last reference to it.
    virtual void OnRemoveClient(std::shared_ptr<Client> client);
};

}  // namespace aspl
