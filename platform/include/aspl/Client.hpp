// A client of a device: one per process-side connection that the host adds to the device.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <sys/types.h>

namespace aspl {

struct ClientInfo {
    UInt32 ClientID = 0;
    pid_t ProcessID = 0;
    bool IsNativeEndian = false;
    std::string BundleID = "";
};

class Client {
public:
    Client(const ClientInfo& clientInfo);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    virtual ~Client();

    // The host's id of the client, unique per device.
    UInt32 GetClientID() const;
    // The process that opened the client. Lock-free: callable from IO hooks.
    pid_t GetProcessID() const;
    bool GetIsNativeEndian() const;
    std::string GetBundleID() const;

private:
    const ClientInfo info_;
};

}  // namespace aspl
