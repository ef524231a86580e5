/*
 * Carries messages between a client and the server over a Unix stream socket. A message is a fixed
 * header, which gives the payload size, followed by the payload; one file descriptor may travel
 * with the header. SendMessage and ReceiveMessage are the two ends of that framing and cope with
 * partial transfers and interrupted calls. ConnectToServer finds the socket through SocketPath and
 * returns a blocking descriptor with timeouts set, which the receiving side reports as TimedOut.
 * The stream has no message boundaries of its own, so both ends must agree on the header exactly.
 */
#include "Transport.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvalen::audio {

// The first variable that is set and not empty decides; an empty one counts as unset. The last
// resort includes the user ID, so that users sharing /tmp get different folders.
std::string ServerDirectory()
{
    if (const char* dir = std::getenv("KORVALEN_AUDIO_SERVER_DIR"); dir && *dir) {
        return dir;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return std::string(runtime) + "/korvalen-audio";
    }
    return "/tmp/korvalen-audio-" + std::to_string(getuid());
}

std::string SocketPath() { return ServerDirectory() + "/" + kSocketName; }

bool PreparePrivateDirectory(const std::string& dir, std::string& error)
{
    // A folder that already exists is accepted for now; the checks below decide whether it may be
    // used.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    // lstat does not follow a symlink, so a link fails the directory test even if it points to a
    // proper directory.
    if (lstat(dir.c_str(), &st) != 0) {
        error = "cannot inspect " + dir + ": " + std::strerror(errno);
        return false;
    }
    // In a shared /tmp somebody else may have made the folder first: never use one that another
    // user owns or can enter, or a symlink pointing elsewhere.
    if (!S_ISDIR(st.st_mode)) {
        error = dir + " is not a directory";
        return false;
    }
    if (st.st_uid != getuid()) {
        error = dir + " belongs to another user";
        return false;
    }
    // The mask covers the permission bits of group and others. Mode 0750 leaves 0050 and is
    // tightened to 0700; mode 0700 leaves zero and nothing is changed.
    if ((st.st_mode & 0077) != 0) {
        if (chmod(dir.c_str(), 0700) != 0) {
            error = dir + " is open to other users and cannot be made private";
            return false;
        }
    }
    return true;
}

namespace {

bool WriteAll(int socket, const uint8_t* data, size_t size)
{
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which ends
        // the process by default. With it the call fails and false is returned. send may also take
        // only part of the data, hence the loop.
        const ssize_t n = send(socket, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// 0: done; 1: peer closed before the first byte; -1: error or closed midway; -2: timed out.
int ReadAll(int socket, uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(socket, data + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A receive timeout set on the socket shows up as EAGAIN. It can strike after some
            // bytes have arrived, and those are then already taken from the stream.
            return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
        }
        if (n == 0) {
            return done == 0 ? 1 : -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

bool SendMessage(int socket, uint32_t op, int32_t status, const std::vector<uint8_t>& payload,
                 int passFd)
{
    MessageHeader header{kMagic, op, static_cast<uint32_t>(payload.size()), status};
    if (passFd < 0) {
        // Header and payload are joined so that the usual case takes a single send call.
        std::vector<uint8_t> all(sizeof header + payload.size());
        std::memcpy(all.data(), &header, sizeof header);
        if (!payload.empty()) {
            std::memcpy(all.data() + sizeof header, payload.data(), payload.size());
        }
        return WriteAll(socket, all.data(), all.size());
    }
    iovec iov{&header, sizeof header};
    // CMSG_SPACE includes the padding after the data and sizes the buffer; CMSG_LEN below leaves
    // it out and goes into the header field. The buffer is aligned because it is accessed as a
    // cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &passFd, sizeof(int));
    ssize_t n;
    do {
        n = sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return false;
    }
    // sendmsg may take only part of the header. The descriptor has gone with those first bytes, so
    // the remainder is sent as plain data; sending the control data again would pass it twice.
    const auto* rest = reinterpret_cast<const uint8_t*>(&header) + n;
    if (!WriteAll(socket, rest, sizeof header - static_cast<size_t>(n))) {
        return false;
    }
    return WriteAll(socket, payload.data(), payload.size());
}

ReceiveResult ReceiveMessage(int socket, MessageHeader& header, std::vector<uint8_t>& payload,
                             int* receivedFd)
{
    if (receivedFd) {
        *receivedFd = -1;
    }
    // Only the header is read here, so the payload stays in the socket until its size has been
    // checked.
    iovec iov{&header, sizeof header};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // The flag marks received descriptors close-on-exec as they arrive, leaving no moment in
        // which another thread's fork and exec could inherit them.
        n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return ReceiveResult::TimedOut;
    }
    // Zero means the peer closed the connection. Other receive errors are reported the same way.
    if (n <= 0) {
        return ReceiveResult::Closed;
    }
    // Keep a passed descriptor only where one is expected; close any other so that a peer cannot
    // make us leak descriptors.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // cmsg_len counts the control header as well. Where CMSG_LEN(0) is 16, a length of 24
        // means two 4-byte descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (receivedFd && *receivedFd < 0) {
                *receivedFd = fd;
            } else {
                close(fd);
            }
        }
    }
    // Each failure from here on goes through this, so the caller owns a descriptor only when the
    // result is Ok.
    auto fail = [&](ReceiveResult r) {
        if (receivedFd && *receivedFd >= 0) {
            close(*receivedFd);
            *receivedFd = -1;
        }
        return r;
    };
    if (static_cast<size_t>(n) < sizeof header) {
        const int r = ReadAll(socket, reinterpret_cast<uint8_t*>(&header) + n, sizeof header - static_cast<size_t>(n));
        if (r != 0) {
            return fail(r == -2 ? ReceiveResult::TimedOut : ReceiveResult::Closed);
        }
    }
    // Checked before the resize, since the size comes from the peer and would otherwise decide how
    // much memory is allocated. The payload of a malformed message is left unread.
    if (header.magic != kMagic || header.size > kMaxPayload) {
        return fail(ReceiveResult::Malformed);
    }
    payload.resize(header.size);
    if (header.size > 0) {
        const int r = ReadAll(socket, payload.data(), header.size);
        if (r != 0) {
            return fail(r == -2 ? ReceiveResult::TimedOut : ReceiveResult::Closed);
        }
    }
    return ReceiveResult::Ok;
}

int ConnectToServer(int timeoutMs, int replyTimeoutMs)
{
    const std::string path = SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating zero: an array of 108 bytes takes at most 107
    // characters.
    if (path.size() >= sizeof addr.sun_path) {
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The socket starts out non-blocking so that poll can limit the wait for the connection to
    // timeoutMs.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // poll returns 0 on a timeout and -1 on an error. A writable socket only means the attempt
        // has ended, so SO_ERROR is read to learn whether it succeeded.
        if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
            err != 0) {
            close(fd);
            return -1;
        }
    }
    const int flags = fcntl(fd, F_GETFL);
    // Back to blocking mode, because SendMessage and ReceiveMessage have no poll of their own and
    // rely on the socket timeouts set next.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // 2500 ms becomes 2 s and 500000 µs. A value of 0 switches the timeouts off, so calls may then
    // block without limit.
    timeval tv{replyTimeoutMs / 1000, (replyTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace korvalen::audio
