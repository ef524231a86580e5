// Hook the driver calls when the host initializes it.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

namespace aspl {

class DriverRequestHandler {
public:
    DriverRequestHandler() = default;
    DriverRequestHandler(const DriverRequestHandler&) = delete;
    DriverRequestHandler& operator=(const DriverRequestHandler&) = delete;
    virtual ~DriverRequestHandler();

    // After the host has handed over its interface.
    virtual OSStatus OnInitialize();
};

}  // namespace aspl
