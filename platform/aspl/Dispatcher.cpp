/*
 * Maps audio object ids to live objects through a table of atomic pointers. Registering and
 * unregistering change the table under one mutex, while lookups read a slot without that mutex and
 * turn the raw pointer into a shared one. The table owns nothing, so an object has to be
 * unregistered before it is destroyed.
 */
#include <aspl/Dispatcher.hpp>
#include <aspl/Object.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace aspl {

namespace {
// Ids beyond the hint are still handed out up to this many.
constexpr AudioObjectID kCapacity = 4096;
constexpr AudioObjectID kFirstFreeID = 2;
}  // namespace

// The table has its full size from the start; the hint only sets where the first round of ids
// ends. A hint of 0 is raised to 2 and one of 5000 is cut to 4096.
Dispatcher::Dispatcher(std::shared_ptr<Tracer> tracer, AudioObjectID hintMaximumID)
    : tracer_(std::move(tracer))
    , objects_(kCapacity)
    , desiredMaximumID_(std::clamp<AudioObjectID>(hintMaximumID, kFirstFreeID, kCapacity))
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
        auto firstFree = [this](AudioObjectID from, AudioObjectID to) -> AudioObjectID {
            for (AudioObjectID id = from; id < to; ++id) {
                if (objects_[id].load(std::memory_order_relaxed) == nullptr) {
                    return id;
                }
            }
            return kAudioObjectUnknown;
        };
        AudioObjectID next = lastID_ + 1;
        // With a limit of 100, reaching id 100 with 51 objects registered moves the limit to 200
        // and tries 100 itself; with 50 registered the search restarts at id 2.
        if (next >= desiredMaximumID_ && allocated_ > desiredMaximumID_ / 2) {
            // Too few ids would be free in another round: make the round longer.
            desiredMaximumID_ = std::min<AudioObjectID>(desiredMaximumID_ * 2, kCapacity);
        }
        if (next >= desiredMaximumID_) {
            next = firstFree(kFirstFreeID, kCapacity);
        } else if (objects_[next].load(std::memory_order_relaxed) != nullptr) {
            // Looks up to the end of the table, past the current limit if need be, before wrapping
            // to the ids below next.
            const AudioObjectID after = firstFree(next + 1, kCapacity);
            next = after != kAudioObjectUnknown ? after : firstFree(kFirstFreeID, next);
        }
        if (next == kAudioObjectUnknown) {
            std::fprintf(stderr, "aspl::Dispatcher: no free object id\n");
            std::abort();
        }
        objectID = next;
        lastID_ = objectID;
    } else if (objectID >= kCapacity || objects_[objectID].load() != nullptr) {
        std::fprintf(stderr, "aspl::Dispatcher: object id %u is taken or out of range\n", objectID);
        std::abort();
    }
    ++allocated_;
    // The release store pairs with the acquire load in FindObject, so a reader that sees the
    // pointer also sees what was written before registration.
    objects_[objectID].store(&object, std::memory_order_release);
    return objectID;
}

void Dispatcher::UnregisterObject(AudioObjectID objectID)
{
    std::lock_guard lock(writeMutex_);
    if (objectID < objects_.size() && objects_[objectID].load(std::memory_order_relaxed) != nullptr) {
        objects_[objectID].store(nullptr, std::memory_order_release);
        --allocated_;
    }
}

}  // namespace aspl
