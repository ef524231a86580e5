// A stand-in for a device that reports a nominal rate the audio server would never configure
// (0 Hz, say) while its clock runs: a relay on a socket of its own that passes every message to
// the real server and back, descriptors included, and answers 'nsrt' reads with the given rate.
#pragma once

#include "Rig.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace e2e {

class RateProxy {
public:
    // Relays to the server of this process's KORVALEN_AUDIO_SERVER_DIR.
    explicit RateProxy(double reportedRate);
    ~RateProxy();
    RateProxy(const RateProxy&) = delete;
    RateProxy& operator=(const RateProxy&) = delete;

    // The environment of a program that should see the rewritten rate.
    Env Environment() const;
    int NominalRateReads() const { return reads_.load(); }

private:
    void Accept();
    void Relay(int client);

    double rate_;
    TempDir dir_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> reads_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> relays_;
};

}  // namespace e2e
