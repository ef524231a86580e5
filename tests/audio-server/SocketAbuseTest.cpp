// Whatever arrives on the server's socket, the server answers with a status or closes that one
// connection, and goes on serving everyone else.
#include "ServerFixture.hpp"

#include "Protocol.hpp"
#include "Transport.hpp"

#include <cstring>
#include <functional>
#include <random>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace korvalen::test;
using namespace korvalen::audio;

namespace {

// Speaks the server's wire protocol by hand to send what the normal client would not: broken
// frames, malformed requests and unwanted descriptors. Raw holds one connection, sends bytes or
// framed messages on it, and turns each reply into an Outcome. Helpers build payloads word by word
// so that a case can stop short or carry a false length. After the abuse, ExpectServing makes an
// ordinary CoreAudio call to show that the server is alive and still answers others.
struct Outcome {
    bool closed = false;
    int32_t status = 0;
    std::vector<uint8_t> payload;
};

class Raw {
public:
    Raw() { fd_ = ConnectToServer(2000, 5000); }
    ~Raw()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool Ok() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // MSG_NOSIGNAL keeps a connection the server has already closed from killing the test with
    // SIGPIPE. The result is ignored because such a close is an allowed outcome, which the next
    // Read shows.
    void Send(const void* data, size_t size) { (void)!send(fd_, data, size, MSG_NOSIGNAL); }
    // claimedSize lets the header lie about the payload, as in 10 bytes sent with 100 claimed.
    // UINT32_MAX stands for the true size, so that value itself can't be claimed.
    void Message(uint32_t op, const std::vector<uint8_t>& payload, uint32_t claimedSize = UINT32_MAX)
    {
        MessageHeader h{kMagic, op, claimedSize == UINT32_MAX ? uint32_t(payload.size()) : claimedSize, 0};
        Send(&h, sizeof h);
        if (!payload.empty()) {
            Send(payload.data(), payload.size());
        }
    }
    // Ends only the sending side: the server sees the end of the stream in the middle of a
    // message, while its reply can still be read.
    void HalfClose() { shutdown(fd_, SHUT_WR); }
    // The reply, or closed when the server hung up on us.
    Outcome Read()
    {
        Outcome o;
        MessageHeader h{};
        // Any result other than Ok counts as closed, and status then stays 0, so callers must look
        // at closed before status.
        if (ReceiveMessage(fd_, h, o.payload, nullptr) != ReceiveResult::Ok) {
            o.closed = true;
            return o;
        }
        o.status = h.status;
        return o;
    }

private:
    int fd_ = -1;
};

// Builds the part that get, size and set requests share. Without a qualifier the payload ends
// after four words, which lets a case append a broken qualifier of its own; the capacity or value
// is added with Concat.
std::vector<uint8_t> Property(AudioObjectID object, AudioObjectPropertySelector selector, bool withQualifier,
                              uint32_t qualifierKind = 0, const std::string& qualifier = {})
{
    Writer w;
    w.U32(object);
    w.U32(selector);
    w.U32(kAudioObjectPropertyScopeGlobal);
    w.U32(0);
    if (withQualifier) {
        w.U32(qualifierKind);
        w.Str(qualifier);
    }
    return w.Data();
}

// Takes the first part by value and appends the others to that copy from left to right, so the
// order of arguments is the order on the wire.
template <typename... Parts>
std::vector<uint8_t> Concat(std::vector<uint8_t> a, Parts... rest)
{
    (a.insert(a.end(), rest.begin(), rest.end()), ...);
    return a;
}

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values)
{
    Writer w;
    for (uint32_t v : values) {
        w.U32(v);
    }
    return w.Data();
}

class SocketAbuse : public ::testing::Test {
protected:
    // The check sits here because a fatal failure in SetUp makes GoogleTest skip the test body.
    void SetUp() override { ASSERT_TRUE(server.Ready()); }
    // The server still answers a well-formed call on a new connection.
    void ExpectServing(const std::string& after)
    {
        // A fatal assertion in a helper leaves only the helper; the calling test goes on to its
        // next case.
        ASSERT_TRUE(server.Process().Alive()) << "server died after: " << after;
        AudioObjectID in = 0;
        EXPECT_EQ(Get(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, in), 0) << after;
        EXPECT_NE(in, kAudioObjectUnknown) << after;
    }
    // GoogleTest creates a new fixture for each test, so each one abuses a server of its own.
    AudioServer server{ServerOptions{KORVALEN_TEST_WITH_DRIVER, {}}};
};

}  // namespace

TEST_F(SocketAbuse, BrokenFramingClosesOnlyThatConnection)
{
    // The fixed seed gives the same garbage on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<uint8_t> garbage(4096);
    for (auto& b : garbage) {
        b = uint8_t(random());
    }
    struct Case {
        const char* what;
        std::function<void(Raw&)> send;
    };
    // The two size cases send no payload at all, so the claimed size in the header has to be
    // enough to refuse them. 0xFFFFFFF0 is also close enough to the limit that adding 16 in 32
    // bits wraps to 0. The truncated cases need HalfClose, or the server would go on waiting for
    // the rest.
    const Case cases[] = {
        {"random bytes", [&](Raw& r) { r.Send(garbage.data(), garbage.size()); }},
        {"wrong magic", [](Raw& r) { MessageHeader h{0xDEADBEEF, 5, 0, 0}; r.Send(&h, sizeof h); }},
        {"oversized payload", [](Raw& r) { r.Message(uint32_t(Op::GetData), {}, kMaxPayload + 1); }},
        {"size near 4 GiB", [](Raw& r) { r.Message(uint32_t(Op::GetData), {}, 0xFFFFFFF0U); }},
        {"truncated header", [](Raw& r) { MessageHeader h{kMagic, 5, 0, 0}; r.Send(&h, 7); r.HalfClose(); }},
        {"truncated payload", [](Raw& r) { r.Message(uint32_t(Op::GetData), std::vector<uint8_t>(10), 100); r.HalfClose(); }},
        {"hello of another version", [](Raw& r) {
             Writer w;
             w.U32(99);
             w.U32(0);
             w.Str("x");
             r.Message(uint32_t(Op::Hello), w.Data());
         }},
    };
    for (const auto& c : cases) {
        // A new connection for each case, since the one before is expected to be closed.
        Raw raw;
        ASSERT_TRUE(raw.Ok());
        c.send(raw);
        const Outcome o = raw.Read();
        if (!o.closed) {
            // A reply is fine too, as long as it is a failure and the stream then ends.
            EXPECT_NE(o.status, 0) << c.what;
            // The second read proves the stream ended: after a framing error the server can't know
            // where the next message starts.
            EXPECT_TRUE(raw.Read().closed) << c.what;
        }
        ExpectServing(c.what);
    }
}

TEST_F(SocketAbuse, BadRequestsGetAFailureStatus)
{
    const auto dIn = kAudioHardwarePropertyDefaultInputDevice;
    struct Case {
        const char* what;
        Op op;
        std::vector<uint8_t> payload;
    };
    // The claimed size matches the payload in each of these, so only the content is at fault. A
    // get ends with the capacity of the caller's buffer: 2 is too small for a 4-byte object ID. A
    // set ends with a value kind, a length and the value, so 0, 4, 1 is a 4-byte value of 1, while
    // 0, 1, 7 claims a single byte.
    const std::vector<Case> cases = {
        {"unknown operation", Op(999), {}},
        {"get with no payload", Op::GetData, {}},
        {"get cut inside the address", Op::GetData, U32s({1, dIn})},
        {"get without capacity", Op::GetData, Property(1, dIn, true)},
        {"qualifier length past the end", Op::GetData, Concat(Property(1, dIn, false), U32s({0, 0x7FFFFFFF}))},
        {"unknown qualifier kind", Op::GetData, Concat(Property(1, dIn, true, 9), U32s({4}))},
        {"unknown object", Op::GetData, Concat(Property(0xBADBAD, dIn, true), U32s({4}))},
        {"unknown driver object", Op::GetData, Concat(Property(0x01000000 + 999, kAudioObjectPropertyName, true), U32s({8}))},
        {"unknown selector", Op::GetData, Concat(Property(1, 0x21212121, true), U32s({64}))},
        {"buffer too small", Op::GetData, Concat(Property(1, dIn, true), U32s({2}))},
        {"UID qualifier as bytes", Op::GetData,
         Concat(Property(1, kAudioHardwarePropertyTranslateUIDToDevice, true, 0, "12345678"), U32s({4}))},
        {"set with a short value", Op::SetData, Concat(Property(1, dIn, true), U32s({0, 1, 7}))},
        {"set with an unknown value kind", Op::SetData, Concat(Property(1, dIn, true), U32s({77, 4, 1}))},
        {"set of a read-only property", Op::SetData,
         Concat(Property(1, kAudioHardwarePropertyProcessObjectList, true), U32s({0, 4, 1}))},
        {"size of an unknown object", Op::GetSize, Property(0xBADBAD, dIn, true)},
        {"start of an unknown IO proc", Op::StartIOProc, U32s({256, 4242})},
        {"stop of an unknown IO proc", Op::StopIOProc, U32s({256, 4242})},
        {"IO proc on no device", Op::CreateIOProc, U32s({4242})},
        {"stream usage of no IO proc", Op::SetData,
         Concat(Property(256, kAudioDevicePropertyIOProcStreamUsage, true), U32s({0, 16, 7, 0, 1, 1}))},
        {"control: device that is not JSON", Op::ControlAddDevice, [] { Writer w; w.Str("{nope"); return w.Data(); }()},
        {"control: remove nothing", Op::ControlRemoveDevice, [] { Writer w; w.Str("no-such-uid"); return w.Data(); }()},
    };
    // All cases share one connection, so a request that left unread bytes behind or drew an extra
    // reply would upset the cases after it.
    Raw raw;
    ASSERT_TRUE(raw.Ok());
    for (const auto& c : cases) {
        raw.Message(uint32_t(c.op), c.payload);
        const Outcome o = raw.Read();
        ASSERT_FALSE(o.closed) << c.what << ": a bad request inside good framing keeps the connection";
        EXPECT_NE(o.status, 0) << c.what;
    }
    ExpectServing("bad requests");
}

TEST_F(SocketAbuse, DescriptorsSentToTheServerAreNotKept)
{
    const auto countFds = [&] {
        size_t n = 0;
        // Linux lists a process's open descriptors as entries in this folder, so counting them
        // shows a leak from outside the server.
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(server.Process().Pid()) + "/fd")) {
            ++n;
        }
        return n;
    };
    // Stays open for the whole test, so its descriptor is part of the count taken before, along
    // with whatever the server opens for its first request.
    Raw warmup;
    warmup.Message(uint32_t(Op::ControlState), {});
    ASSERT_FALSE(warmup.Read().closed);
    const size_t before = countFds();
    {
        Raw raw;
        ASSERT_TRUE(raw.Ok());
        // If the server kept what it is sent, 20 requests would add 20 descriptors, far above the
        // one allowed for the connection.
        for (int i = 0; i < 20; ++i) {
            // Sends a copy of stdin's descriptor along with each request.
            MessageHeader h{kMagic, uint32_t(Op::ControlState), 0, 0};
            iovec iov{&h, sizeof h};
            // CMSG_SPACE includes the padding after the data and sizes the buffer; CMSG_LEN below
            // leaves it out. The alignment is needed because the buffer is accessed as a cmsghdr.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            const int fd = 0;
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
            ASSERT_EQ(sendmsg(raw.Fd(), &msg, MSG_NOSIGNAL), ssize_t(sizeof h));
            // Waiting for each reply makes sure the server has handled the request before the
            // descriptors are counted.
            ASSERT_FALSE(raw.Read().closed);
        }
        // Counted while raw is still open, which accounts for the one extra descriptor.
        EXPECT_LE(countFds(), before + 1) << "only the connection itself";
    }
    ExpectServing("descriptors");
}
