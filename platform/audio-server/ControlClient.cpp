#include "ControlClient.hpp"

#include "Protocol.hpp"
#include "Transport.hpp"

#include <unistd.h>

namespace korvalen::audio {

ControlClient::ControlClient()
{
    fd_ = ConnectToServer(1000, 10000);
    if (fd_ < 0) {
        return;
    }
    Writer hello;
    hello.U32(kProtocolVersion);
    hello.U32(kHelloControlOnly);
    hello.Str("audio-server-control");
    int32_t status = 0;
    std::vector<uint8_t> reply;
    if (!Call(uint32_t(Op::Hello), hello.Data(), status, reply) || status != 0) {
        close(fd_);
        fd_ = -1;
    }
}

ControlClient::~ControlClient()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool ControlClient::Call(uint32_t op, const std::vector<uint8_t>& request, int32_t& status,
                         std::vector<uint8_t>& reply)
{
    MessageHeader header{};
    if (fd_ < 0 || !SendMessage(fd_, op, 0, request) ||
        ReceiveMessage(fd_, header, reply, nullptr) != ReceiveResult::Ok || header.op != op) {
        return false;
    }
    status = header.status;
    return true;
}

std::optional<nlohmann::json> ControlClient::State()
{
    int32_t status = 0;
    std::vector<uint8_t> reply;
    if (!Call(uint32_t(Op::ControlState), {}, status, reply) || status != 0) {
        return std::nullopt;
    }
    Reader r(reply.data(), reply.size());
    const std::string text = r.Str();
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!r.Ok() || j.is_discarded()) {
        return std::nullopt;
    }
    return j;
}

std::optional<uint32_t> ControlClient::AddDevice(const nlohmann::json& device, std::string& error)
{
    Writer w;
    w.Str(device.dump());
    int32_t status = 0;
    std::vector<uint8_t> reply;
    if (!Call(uint32_t(Op::ControlAddDevice), w.Data(), status, reply)) {
        error = "no audio server";
        return std::nullopt;
    }
    Reader r(reply.data(), reply.size());
    const uint32_t id = r.U32();
    error = r.Str();
    if (status != 0 || !r.Ok()) {
        return std::nullopt;
    }
    return id;
}

bool ControlClient::RemoveDevice(const std::string& uid)
{
    Writer w;
    w.Str(uid);
    int32_t status = 0;
    std::vector<uint8_t> reply;
    return Call(uint32_t(Op::ControlRemoveDevice), w.Data(), status, reply) && status == 0;
}

bool ControlClient::RefuseDefaultInput(bool refuse)
{
    Writer w;
    w.U32(refuse ? 1 : 0);
    int32_t status = 0;
    std::vector<uint8_t> reply;
    return Call(uint32_t(Op::ControlRefuseDefaultInput), w.Data(), status, reply) && status == 0;
}

}  // namespace korvalen::audio
