// Property-change notifications from the server to its clients' listeners. A client process that
// registers a listener opens a second connection and asks to listen on it; from then on the
// server pushes every change of the objects it serves down that connection, and the client's
// library calls the listeners that match. The connection's own thread is the only writer to its
// socket, so a client that reads slowly holds up nobody else; one that stops reading altogether
// is dropped once its queue is full, and it reconnects.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace korvalen::audio {

class Notifier {
public:
    struct Peer;

    // Registers a connection as listening: changes published from now on are queued for it.
    // Null when the system refuses the means to wake it.
    std::shared_ptr<Peer> Add(int fd);

    // Serves a listening connection until its peer closes it (or sends anything: a listening
    // connection carries no requests) or falls hopelessly behind, then forgets it. Runs on the
    // connection's thread.
    void Serve(const std::shared_ptr<Peer>& peer);

    // Queues the change for every listening connection. Never blocks on a client.
    void Publish(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses);

    // Listening connections open now.
    size_t Count();

    struct Peer {
        int fd = -1;
        int wake = -1;  // eventfd: written when the queue gets something
        std::mutex mutex;
        std::deque<std::vector<uint8_t>> queue;
        bool overflowed = false;
    };

private:
    std::mutex mutex_;
    std::set<std::shared_ptr<Peer>> peers_;
};

}  // namespace korvalen::audio
