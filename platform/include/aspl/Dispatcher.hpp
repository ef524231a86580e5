// Object ids: allocated here and resolved back to objects. Lookups are lock-free, so the
// driver interface may resolve a device on an IO thread.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace aspl {

class Object;
class Tracer;

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<Tracer> tracer = {}, AudioObjectID hintMaximumID = 1000);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    ~Dispatcher();

    // Null when no object has the id (or it is being destroyed). Lock-free, allocation-free.
    std::shared_ptr<Object> FindObject(AudioObjectID objectID) const;

    // Registers the object under objectID, or under a newly allocated id when objectID is
    // kAudioObjectUnknown. Ids 0 and 1 are reserved (1 is the plug-in's). Returns the id.
    // A newly allocated id is never one of the last several hundred freed while another is free.
    AudioObjectID RegisterObject(Object& object, AudioObjectID objectID = kAudioObjectUnknown);
    void UnregisterObject(AudioObjectID objectID);

private:
    const std::shared_ptr<Tracer> tracer_;
    const AudioObjectID hintMaximumID_;
    // Slot i holds the object with id i. Fixed capacity: never reallocated, so readers need
    // no lock.
    std::vector<std::atomic<Object*>> objects_;
    std::mutex writeMutex_;
    AudioObjectID lastID_ = 1;
    // Ids freed lately, oldest first, kept out of use for a while (guarded by writeMutex_).
    std::vector<bool> quarantined_;
    std::deque<AudioObjectID> recentlyFreed_;
};

}  // namespace aspl
