// Hooks a device calls from its IO operations, on the host's real-time IO thread: they must not
// allocate, lock or block. Write hooks see the stream's own format; process hooks see
// interleaved native Float32.
#pragma once

#include <aspl/Client.hpp>

#include <CoreAudio/AudioHardwareBase.h>

#include <memory>

namespace aspl {

class Stream;

class IORequestHandler {
public:
    IORequestHandler() = default;
    IORequestHandler(const IORequestHandler&) = delete;
    IORequestHandler& operator=(const IORequestHandler&) = delete;
    virtual ~IORequestHandler();

    // Read-input of one client: fill bytes (default: silence). client may be null.
    virtual void OnReadClientInput(const std::shared_ptr<Client>& client,
                                   const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                   Float64 timestamp, void* bytes, UInt32 bytesCount);

    // Process-input of one client (default: the stream's volume, then its mute).
    virtual void OnProcessClientInput(const std::shared_ptr<Client>& client,
                                      const std::shared_ptr<Stream>& stream,
                                      Float64 zeroTimestamp, Float64 timestamp, Float32* frames,
                                      UInt32 frameCount, UInt32 channelCount);

    // Output of one client when mixing is disabled (default: volume, then mute).
    virtual void OnProcessClientOutput(const std::shared_ptr<Client>& client,
                                       const std::shared_ptr<Stream>& stream,
                                       Float64 zeroTimestamp, Float64 timestamp, Float32* frames,
                                       UInt32 frameCount, UInt32 channelCount);

    // Writes one client's processed output when mixing is disabled (default: nothing).
    virtual void OnWriteClientOutput(const std::shared_ptr<Client>& client,
                                     const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                     Float64 timestamp, const Float32* frames, UInt32 frameCount,
                                     UInt32 channelCount);

    // Process-mix of all clients' output (default: volume, then mute).
    virtual void OnProcessMixedOutput(const std::shared_ptr<Stream>& stream,
                                      Float64 zeroTimestamp, Float64 timestamp, Float32* frames,
                                      UInt32 frameCount, UInt32 channelCount);

    // Write-mix: the device's mixed output (default: nothing).
    virtual void OnWriteMixedOutput(const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                    Float64 timestamp, const void* bytes, UInt32 bytesCount);
};

}  // namespace aspl
