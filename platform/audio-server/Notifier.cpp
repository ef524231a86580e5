/*
 * Encodes a published change once and copies the bytes into a queue per connection, which that
 * connection's thread drains to its socket. Add comes first, then Serve blocks until the
 * connection ends and takes the peer out again. mutex_ guards the set of peers and each peer's own
 * mutex guards its queue; Publish takes them in that order, while Serve holds one at a time.
 */
#include "Notifier.hpp"

#include "Protocol.hpp"
#include "Transport.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvalen::audio {

namespace {
// Notifications a client may owe before it is taken for stuck. Far more than any burst of changes.
constexpr size_t kMaxQueued = 4096;
}  // namespace

std::shared_ptr<Notifier::Peer> Notifier::Add(int fd)
{
    auto peer = std::make_shared<Peer>();
    peer->fd = fd;
    // Non-blocking, so a write in Publish cannot stall the publisher.
    peer->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (peer->wake < 0) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    peers_.insert(peer);
    return peer;
}

void Notifier::Serve(const std::shared_ptr<Peer>& peer)
{
    const int fd = peer->fd;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {peer->wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The peer closed the connection, or broke the rule that it only listens.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            // Emptying the counter before taking the queue matters: a change queued after the swap
            // makes the eventfd readable again, so the next poll returns at once.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(peer->wake, &count, sizeof count);
        }
        std::deque<std::vector<uint8_t>> batch;
        bool overflowed = false;
        {
            std::lock_guard lock(peer->mutex);
            // Swapped out so that the sends below run without the lock.
            batch.swap(peer->queue);
            overflowed = peer->overflowed;
        }
        if (overflowed) {
            break;
        }
        bool sent = true;
        for (const auto& payload : batch) {
            if (!SendMessage(fd, uint32_t(Op::Notify), 0, payload)) {
                sent = false;
                break;
            }
        }
        if (!sent) {
            break;
        }
    }
    {
        // Forgotten before wake is closed: Publish writes to it under mutex_, and a closed
        // descriptor's number may be reused. The socket itself is not closed here.
        std::lock_guard lock(mutex_);
        peers_.erase(peer);
    }
    close(peer->wake);
}

void Notifier::Publish(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses)
{
    if (addresses.empty()) {
        return;
    }
    Writer w;
    w.U32(object);
    w.U32(uint32_t(addresses.size()));
    for (const auto& a : addresses) {
        w.U32(a.mSelector);
        w.U32(a.mScope);
        w.U32(a.mElement);
    }
    std::lock_guard lock(mutex_);
    for (const auto& peer : peers_) {
        {
            std::lock_guard peerLock(peer->mutex);
            if (peer->queue.size() >= kMaxQueued) {
                // The flag is never cleared: Serve ends the connection rather than send a sequence
                // with a gap.
                peer->overflowed = true;
            } else {
                peer->queue.push_back(w.Data());
            }
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(peer->wake, &one, sizeof one);
    }
}

size_t Notifier::Count()
{
    std::lock_guard lock(mutex_);
    return peers_.size();
}

}  // namespace korvalen::audio
