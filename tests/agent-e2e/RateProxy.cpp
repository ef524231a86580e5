/*
 * Listens on a Unix socket in a temporary folder and gives each connection a thread that hands
 * requests to the server and replies back, one pair at a time. The acceptor thread records client
 * sockets and relay threads, and each relay records its server socket, all under one mutex.
 * Replies pass unchanged except successful nominal rate reads, whose value is overwritten and
 * counted. Teardown depends on those records to wake, join and close everything.
 */
#include "RateProxy.h"

#include "Protocol.hpp"
#include "Transport.hpp"

#include <CoreAudio/AudioHardware.h>

#include <gtest/gtest.h>

#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace e2e {

using namespace korvalen::audio;

RateProxy::RateProxy(double reportedRate) : rate_(reportedRate)
{
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_.Path() + "/" + kSocketName;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listen_, 16) != 0) {
        ADD_FAILURE() << "relay socket: " << std::strerror(errno);
        return;
    }
    acceptor_ = std::thread([this] { Accept(); });
}

// The acceptor is joined first, so that no further relay starts while the lists are walked.
// Shutting the sockets down ends the receives that block in Relay; closing waits for the joins, so
// that no relay uses a descriptor number that has been reused.
RateProxy::~RateProxy()
{
    stop_ = true;
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    {
        std::lock_guard lock(mutex_);
        for (int s : sockets_) {
            shutdown(s, SHUT_RDWR);
        }
    }
    for (auto& t : relays_) {
        t.join();
    }
    for (int s : sockets_) {
        close(s);
    }
    if (listen_ >= 0) {
        close(listen_);
    }
}

Env RateProxy::Environment() const
{
    return {{"KORVALEN_AUDIO_SERVER_DIR", dir_.Path()}, {"KW_PT_LEGACY", std::nullopt}, {"KW_PT_GAIN", std::nullopt},
            {"KORVALEN_BUNDLE_ID", std::nullopt}};
}

void RateProxy::Accept()
{
    while (!stop_) {
        pollfd p = {listen_, POLLIN, 0};
        // The 100 ms limit lets the loop notice stop_ even when no client connects.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        sockets_.push_back(client);
        relays_.emplace_back([this, client] { Relay(client); });
    }
}

void RateProxy::Relay(int client)
{
    const int server = ConnectToServer(1000, 10000);
    if (server < 0) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        sockets_.push_back(server);
    }
    for (;;) {
        MessageHeader header{};
        std::vector<uint8_t> request;
        if (ReceiveMessage(client, header, request, nullptr) != ReceiveResult::Ok) {
            break;
        }
        // Taken from bytes 4 to 7 of the request, since the reply is judged by what was asked. It
        // stays 0 for other requests.
        uint32_t selector = 0;
        if (header.op == uint32_t(Op::GetData) && request.size() >= 8) {
            std::memcpy(&selector, request.data() + 4, sizeof(selector));
        }
        if (!SendMessage(server, header.op, header.status, request)) {
            break;
        }
        std::vector<uint8_t> reply;
        int fd = -1;
        if (ReceiveMessage(server, header, reply, &fd) != ReceiveResult::Ok) {
            break;
        }
        // The value of a 64-bit float read: u32 kind, u32 length 8, the eight bytes.
        if (selector == kAudioDevicePropertyNominalSampleRate && header.status == 0 && reply.size() == 16) {
            std::memcpy(reply.data() + 8, &rate_, sizeof(rate_));
            ++reads_;
        }
        const bool sent = SendMessage(client, header.op, header.status, reply, fd);
        if (fd >= 0) {
            close(fd);
        }
        if (!sent) {
            break;
        }
    }
    // Ends both peers' connections at once; the descriptors stay open until the destructor closes
    // them from sockets_.
    shutdown(client, SHUT_RDWR);
    shutdown(server, SHUT_RDWR);
}

}  // namespace e2e
