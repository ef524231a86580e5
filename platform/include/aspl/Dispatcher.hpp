// Object ids: allocated here and resolved back to objects. Lookups are lock-free, so the
// driver interface may resolve a device on an IO thread.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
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
    // New ids count up from the last one handed out, so a freed id comes back only once the
    // count has gone round. The round is the maximum-id hint: at the hint the count starts again
    // from the lowest free id, unless more than half the ids below the hint are in use, in which
    // case the hint doubles instead. Ids so stay near the number of live objects.
    AudioObjectID RegisterObject(Object& object, AudioObjectID objectID = kAudioObjectUnknown);
    void UnregisterObject(AudioObjectID objectID);

private:
    const std::shared_ptr<Tracer> tracer_;
    // Slot i holds the object with id i. Fixed capacity: never reallocated, so readers need
    // no lock.
    std::vector<std::atomic<Object*>> objects_;
    std::mutex writeMutex_;
    // Guarded by writeMutex_: the current round's end, the last id handed out, ids in use.
    AudioObjectID desiredMaximumID_;
    AudioObjectID lastID_ = 1;
    size_t allocated_ = 0;
};

}  // namespace aspl
