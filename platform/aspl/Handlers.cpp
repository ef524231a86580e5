// Default hooks of the request handlers.
#include "Realtime.hpp"

#include <aspl/ControlRequestHandler.hpp>
#include <aspl/DriverRequestHandler.hpp>
#include <aspl/IORequestHandler.hpp>
#include <aspl/Stream.hpp>

#include <cstring>

namespace aspl {

ControlRequestHandler::~ControlRequestHandler() = default;

// Accepts the start; an override can return an error code in its place.
OSStatus ControlRequestHandler::OnStartIO()
{
    return kAudioHardwareNoError;
}

void ControlRequestHandler::OnStopIO() {}

// Builds a plain Client from the given info. An override can return a subclass that carries its
// own state for each client.
std::shared_ptr<Client> ControlRequestHandler::OnAddClient(const ClientInfo& clientInfo)
{
    return std::make_shared<Client>(clientInfo);
}

void ControlRequestHandler::OnRemoveClient(std::shared_ptr<Client>) {}

IORequestHandler::~IORequestHandler() = default;

// Supplies silence: all-zero bytes are zero samples in both signed integer and float PCM. The
// count is in bytes, not frames, because the buffer is untyped at this stage.
void IORequestHandler::OnReadClientInput(const std::shared_ptr<Client>&,
                                         const std::shared_ptr<Stream>&, Float64, Float64,
                                         void* bytes, UInt32 bytesCount)
{
    std::memset(bytes, 0, bytesCount);
}

// Works in place on float frames. An override that does not call this version also skips the
// stream's own processing.
void IORequestHandler::OnProcessClientInput(const std::shared_ptr<Client>&,
                                            const std::shared_ptr<Stream>& stream, Float64,
                                            Float64, Float32* frames, UInt32 frameCount,
                                            UInt32 channelCount)
{
    stream->ApplyProcessing(frames, frameCount, channelCount);
}

void IORequestHandler::OnProcessClientOutput(const std::shared_ptr<Client>&,
                                             const std::shared_ptr<Stream>& stream, Float64,
                                             Float64, Float32* frames, UInt32 frameCount,
                                             UInt32 channelCount)
{
    stream->ApplyProcessing(frames, frameCount, channelCount);
}

// Drops the client's frames, so an override is needed to receive each client's audio separately.
void IORequestHandler::OnWriteClientOutput(const std::shared_ptr<Client>&,
                                           const std::shared_ptr<Stream>&, Float64, Float64,
                                           const Float32*, UInt32, UInt32)
{
}

// Takes no client, since the frames are already a mix of them.
void IORequestHandler::OnProcessMixedOutput(const std::shared_ptr<Stream>& stream, Float64,
                                            Float64, Float32* frames, UInt32 frameCount,
                                            UInt32 channelCount)
{
    stream->ApplyProcessing(frames, frameCount, channelCount);
}

// Discards the mix; an override is where the output would leave the driver.
void IORequestHandler::OnWriteMixedOutput(const std::shared_ptr<Stream>&, Float64, Float64,
                                          const void*, UInt32)
{
}

DriverRequestHandler::~DriverRequestHandler() = default;

// Driver::Initialize returns this value to the host, so the default lets the driver load without
// any setup.
OSStatus DriverRequestHandler::OnInitialize()
{
    return kAudioHardwareNoError;
}

}  // namespace aspl
