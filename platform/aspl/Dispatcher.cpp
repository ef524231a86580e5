#include <aspl/Dispatcher.hpp>
#include <aspl/Object.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace aspl {

namespace {
// Ids beyond the soft maximum are still handed out up to this many.
constexpr AudioObjectID kCapacity = 4096;
// A freed id stays out of use until this many other ids have been freed after it, so that a
// host or client still holding it gets "no such object" rather than whatever came next.
constexpr size_t kQuarantine = 512;
}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<Tracer> tracer, AudioObjectID hintMaximumID)
    : tracer_(std::move(tracer))
    , hintMaximumID_(hintMaximumID < 2 ? 2 : (hintMaximumID >= kCapacity ? kCapacity - 1 : hintMaximumID))
    , objects_(kCapacity)
    , quarantined_(kCapacity, false)
{
}

Dispatcher::~Dispatcher() = default;

std::shared_ptr<Object> Dispatcher::FindObject(AudioObjectID objectID) const
{
    if (objectID >= objects_.size()) {
        return nullptr;
    }
    Object* object = objects_[objectID].load(std::memory_order_acquire);
    if (object == nullptr) {
        return nullptr;
    }
    // Empty while the object is still being constructed or already being destroyed.
    return object->weak_from_this().lock();
}

AudioObjectID Dispatcher::RegisterObject(Object& object, AudioObjectID objectID)
{
    std::lock_guard lock(writeMutex_);
    if (objectID == kAudioObjectUnknown) {
        // Increasing from the last id up to the soft maximum; then the lowest free id from 2;
        // past the soft maximum only when everything below it is taken. Recently freed ids
        // count as taken; only when nothing else is left does the oldest of them come back.
        auto firstFree = [this](AudioObjectID from, AudioObjectID to) -> AudioObjectID {
            for (AudioObjectID id = from; id < to; ++id) {
                if (objects_[id].load(std::memory_order_relaxed) == nullptr && !quarantined_[id]) {
                    return id;
                }
            }
            return kAudioObjectUnknown;
        };
        objectID = firstFree(lastID_ + 1, hintMaximumID_ + 1);
        if (objectID == kAudioObjectUnknown) {
            objectID = firstFree(2, hintMaximumID_ + 1);
        }
        if (objectID == kAudioObjectUnknown) {
            objectID = firstFree(hintMaximumID_ + 1, kCapacity);
        }
        while (objectID == kAudioObjectUnknown && !recentlyFreed_.empty()) {
            const AudioObjectID oldest = recentlyFreed_.front();
            recentlyFreed_.pop_front();
            quarantined_[oldest] = false;
            if (objects_[oldest].load(std::memory_order_relaxed) == nullptr) {
                objectID = oldest;
            }
        }
        if (objectID == kAudioObjectUnknown) {
            std::fprintf(stderr, "aspl::Dispatcher: no free object id\n");
            std::abort();
        }
        lastID_ = objectID;
    } else if (objectID >= kCapacity || objects_[objectID].load() != nullptr) {
        std::fprintf(stderr, "aspl::Dispatcher: object id %u is taken or out of range\n", objectID);
        std::abort();
    } else if (quarantined_[objectID]) {
        // A caller that names its id (the plug-in's is fixed) may take it back at once.
        quarantined_[objectID] = false;
        recentlyFreed_.erase(std::find(recentlyFreed_.begin(), recentlyFreed_.end(), objectID));
    }
    objects_[objectID].store(&object, std::memory_order_release);
    return objectID;
}

void Dispatcher::UnregisterObject(AudioObjectID objectID)
{
    std::lock_guard lock(writeMutex_);
    if (objectID < objects_.size() && objects_[objectID].load(std::memory_order_relaxed) != nullptr) {
        objects_[objectID].store(nullptr, std::memory_order_release);
        if (recentlyFreed_.size() == kQuarantine) {
            quarantined_[recentlyFreed_.front()] = false;
            recentlyFreed_.pop_front();
        }
        recentlyFreed_.push_back(objectID);
        quarantined_[objectID] = true;
    }
}

}  // namespace aspl
