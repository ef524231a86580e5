/*
 * Sends requests to the audio server over a single socket and turns the replies into return
 * values. A request packs its arguments with a Writer, in an order that is part of the wire
 * format, and goes through Call; the device events go by way of Event, which also takes the
 * server's error text from the reply. The state kept between calls is fd_, where -1 means not
 * connected. Call closes and resets it on failure, so a later request can connect again.
 */
#include "ControlClient.hpp"

#include "Protocol.hpp"
#include "Transport.hpp"

#include <unistd.h>

namespace korvalen::audio {

ControlClient::ControlClient() { Connect(); }

// Leaves fd_ either usable or at -1, with no half-open state between. A socket alone is not
// enough: the server has to answer the hello with the same op and status 0, else the descriptor is
// closed here.
void ControlClient::Connect()
{
    fd_ = ConnectToServer(1000, 10000);
    if (fd_ < 0) {
        return;
    }
    Writer hello;
    hello.U32(kProtocolVersion);
    hello.U32(kHelloControlOnly);
    hello.Str("audio-server-control");
    MessageHeader header{};
    std::vector<uint8_t> reply;
    if (!SendMessage(fd_, uint32_t(Op::Hello), 0, hello.Data()) ||
        ReceiveMessage(fd_, header, reply, nullptr) != ReceiveResult::Ok || header.op != uint32_t(Op::Hello) ||
        header.status != 0) {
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

// True means that an answer to this op arrived, not that the server agreed: its verdict is in
// status, which callers check themselves. On false, status has not been set.
bool ControlClient::Call(uint32_t op, const std::vector<uint8_t>& request, int32_t& status,
                         std::vector<uint8_t>& reply)
{
    // A connection to a server that has since restarted is made anew, and a request it never
    // answered is tried once more, as the CoreAudio library does.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Only a connection left from an earlier call may be stale, so only that one earns a
        // second attempt.
        const bool reused = attempt == 0 && fd_ >= 0;
        if (fd_ < 0) {
            Connect();
            if (fd_ < 0) {
                return false;
            }
        }
        MessageHeader header{};
        const bool sent = SendMessage(fd_, op, 0, request);
        // A failed send counts as Closed, so a stale connection is retried whether it shows on
        // sending or on receiving.
        const ReceiveResult result = sent ? ReceiveMessage(fd_, header, reply, nullptr) : ReceiveResult::Closed;
        if (result == ReceiveResult::Ok && header.op == op) {
            status = header.status;
            return true;
        }
        // After a failure or a reply with another op the stream may be out of step, and a late
        // answer could be taken for that of the next request. The socket is therefore given up in
        // every such case.
        close(fd_);
        fd_ = -1;
        if (!reused || result != ReceiveResult::Closed) {
            return false;
        }
    }
    return false;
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
    // With exceptions switched off, malformed text gives a discarded value, which the check below
    // turns into nullopt together with a reply that was too short.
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
    // The text follows the id in the reply and has to be read in that order. It replaces error on
    // success too, so callers should go by the returned optional.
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
    // False covers both an unreachable server and a refusal; the reply's contents are not looked
    // at.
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

// Success rests on the status alone. The caller's error is overwritten either way, with the
// server's text or with the fixed message when no answer came.
bool ControlClient::Event(uint32_t op, const std::vector<uint8_t>& request, std::string& error)
{
    int32_t status = 0;
    std::vector<uint8_t> reply;
    if (!Call(op, request, status, reply)) {
        error = "no audio server";
        return false;
    }
    Reader r(reply.data(), reply.size());
    error = r.Str();
    return status == 0;
}

bool ControlClient::SetFormat(const std::string& uid, double rate, uint32_t channels, uint32_t lateNoticeMs,
                              std::string& error, bool proceduresStop)
{
    Writer w;
    w.Str(uid);
    w.F64(rate);
    w.U32(channels);
    w.U32(lateNoticeMs);
    // The last word tells apart the three requests that share this op and field order: a plain
    // change (0 or procedures stop), one on IO start and one on close. A field added here has to
    // be added to all three.
    w.U32(proceduresStop ? kFormatProcsStop : 0);
    return Event(uint32_t(Op::ControlSetFormat), w.Data(), error);
}

bool ControlClient::SwitchFormatOnIOStart(const std::string& uid, double rate, uint32_t channels,
                                          uint32_t lateNoticeMs, std::string& error)
{
    Writer w;
    w.Str(uid);
    w.F64(rate);
    w.U32(channels);
    w.U32(lateNoticeMs);
    w.U32(kFormatOnIOStart);
    return Event(uint32_t(Op::ControlSetFormat), w.Data(), error);
}

bool ControlClient::SwitchFormatOnClose(const std::string& uid, double rate, uint32_t channels,
                                        uint32_t lateNoticeMs, std::string& error)
{
    Writer w;
    w.Str(uid);
    w.F64(rate);
    w.U32(channels);
    w.U32(lateNoticeMs);
    w.U32(kFormatOnClose);
    return Event(uint32_t(Op::ControlSetFormat), w.Data(), error);
}

bool ControlClient::RefuseStart(const std::string& uid, double seconds, std::string& error)
{
    // 0 ends a refusal early.
    if (!(seconds >= 0) || seconds > 3600) {
        error = "a refusal lasts an hour at most";
        return false;
    }
    Writer w;
    w.Str(uid);
    // Seconds become whole milliseconds, rounded to nearest: 0.0026 s gives 2.6 + 0.5 = 3.1, cut
    // to 3. The upper limit of 3600 s gives 3,600,000, well within 32 bits.
    w.U32(uint32_t(seconds * 1000.0 + 0.5));
    return Event(uint32_t(Op::ControlRefuseStart), w.Data(), error);
}

bool ControlClient::Restart(uint32_t downMs, std::string& error)
{
    Writer w;
    w.U32(downMs);
    return Event(uint32_t(Op::ControlRestart), w.Data(), error);
}

bool ControlClient::Sleep(double seconds, std::string& error)
{
    // Unlike a refusal, zero is turned down here: there is nothing to end early.
    if (!(seconds > 0) || seconds > 3600) {
        error = "a sleep lasts from 1 ms to an hour";
        return false;
    }
    Writer w;
    w.U32(uint32_t(seconds * 1000.0 + 0.5));
    return Event(uint32_t(Op::ControlSleep), w.Data(), error);
}

bool ControlClient::Stall(const std::string& uid, uint32_t periods, std::string& error)
{
    Writer w;
    w.Str(uid);
    w.U32(periods);
    return Event(uint32_t(Op::ControlStall), w.Data(), error);
}

bool ControlClient::RunTimeline(const nlohmann::json& events, std::string& error)
{
    Writer w;
    w.Str(events.dump());
    return Event(uint32_t(Op::ControlTimeline), w.Data(), error);
}

}  // namespace korvalen::audio
