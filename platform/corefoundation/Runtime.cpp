/*
 * Implements the shared retain, release, equality, hash and type calls on top of a process-wide
 * registry of object addresses. A counted object enters through RegisterObject with one reference,
 * and the CFRelease that drops the last one removes it from its shard and then deletes it.
 * Immortal objects sit in a separate set that retain and release consult only after the shard
 * lookup misses. The accessors go through Checked instead, which tests the object's own marker and
 * type rather than the registry.
 */
#include "Runtime.hpp"

#include <CoreFoundation/CFTesting.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_set>

extern "C" {
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = nullptr;
}

namespace cf {
namespace {

// Live objects, sharded by address so that unrelated threads rarely meet on one lock. Retain
// and release check membership under the shard's lock, so a release of an object that is
// already gone is recognised before its memory is touched.
struct Shard {
    std::mutex mutex;
    std::unordered_set<const Object*> objects;
};

constexpr size_t kShardCount = 16;

struct Registry {
    std::array<Shard, kShardCount> shards;
    // Kept apart from the sets so that the total can be read without taking all sixteen shard
    // locks.
    std::atomic<CFIndex> live{0};
    // Immortal objects (CFSTR strings, constant UUIDs), known by address so that a release
    // can be judged without reading memory that might already be freed.
    std::mutex constantsMutex;
    std::unordered_set<const Object*> constants;

    Shard& For(const void* p)
    {
        // Drops the low four bits, which heap alignment usually leaves zero, before picking a
        // shard: 0x1230 becomes 0x123, which is 291, and 291 % 16 gives shard 3.
        return shards[(reinterpret_cast<uintptr_t>(p) >> 4) % kShardCount];
    }
};

// Never destroyed: objects may be released from other images' static destructors.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

bool IsRegistered(const Object* object)
{
    Shard& shard = TheRegistry().For(object);
    std::lock_guard lock(shard.mutex);
    return shard.objects.count(object) != 0;
}

bool IsConstant(const Object* object)
{
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.constantsMutex);
    return registry.constants.count(object) != 0;
}

}  // namespace

std::string Object::Describe() const
{
    // With 64-bit values the longest text is 8 + 20 + 1 + 18 + 1 = 48 characters, so it fits with
    // its terminator.
    char text[64];
    std::snprintf(text, sizeof text, "<CFType %lu %p>", static_cast<unsigned long>(type),
                  static_cast<const void*>(this));
    return text;
}

// Leaves the live count alone, so constants never show up in CFTestingLiveObjectCount. Adding the
// same address twice has no further effect.
void RegisterConstant(Object* object)
{
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.constantsMutex);
    registry.constants.insert(object);
}

void Fatal(const char* function, const char* what, const void* cf)
{
    std::fprintf(stderr, "%s: %s (%p)\n", function, what, cf);
    std::fflush(stderr);
    std::abort();
}

void RegisterObject(Object* object)
{
    Registry& registry = TheRegistry();
    Shard& shard = registry.For(object);
    {
        std::lock_guard lock(shard.mutex);
        shard.objects.insert(object);
    }
    registry.live.fetch_add(1, std::memory_order_relaxed);
}

const Object* Checked(CFTypeRef cf, CFTypeID type, const char* function)
{
    if (cf == nullptr) {
        Fatal(function, "NULL is not an object", cf);
    }
    const auto* object = static_cast<const Object*>(cf);
    if (object->marker != kObjectMarker) {
        Fatal(function, "not a live CoreFoundation object", cf);
    }
    if (type != 0 && object->type != type) {
        Fatal(function, "object of the wrong type", cf);
    }
    return object;
}

}  // namespace cf

using cf::Object;

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf)
{
    if (cf == nullptr) {
        cf::Fatal("CFRetain", "NULL is not an object", cf);
    }
    const auto* object = static_cast<const Object*>(cf);
    auto& registry = cf::TheRegistry();
    cf::Shard& shard = registry.For(object);
    {
        std::lock_guard lock(shard.mutex);
        // Lookup and increment share one lock, so no other thread can drop the last reference
        // between them.
        if (shard.objects.count(object) != 0) {
            const_cast<Object*>(object)->refs.fetch_add(1, std::memory_order_relaxed);
            return cf;
        }
    }
    // The shard lock is already released here, so the shard and constants locks are never held
    // together.
    if (cf::IsConstant(object)) {
        return cf;
    }
    cf::Fatal("CFRetain", "retain of a released object", cf);
}

void CFRelease(CFTypeRef cf)
{
    if (cf == nullptr) {
        cf::Fatal("CFRelease", "NULL is not an object", cf);
    }
    const auto* object = static_cast<const Object*>(cf);
    auto& registry = cf::TheRegistry();
    cf::Shard& shard = registry.For(object);
    bool last = false;
    {
        std::lock_guard lock(shard.mutex);
        auto it = shard.objects.find(object);
        if (it != shard.objects.end()) {
            auto* mutableObject = const_cast<Object*>(object);
            // fetch_sub returns the count before the decrement: 2 means one reference remains, 1
            // means this was the last. Erasing under the same lock makes any later retain or
            // release of this address miss the shard.
            if (mutableObject->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                shard.objects.erase(it);
                last = true;
            } else {
                return;
            }
        }
    }
    // Deletion waits until the shard is unlocked: a destructor that releases another object in the
    // same shard would otherwise lock a non-recursive mutex twice.
    if (last) {
        registry.live.fetch_sub(1, std::memory_order_relaxed);
        delete object;
        return;
    }
    // Not live: a constant (immortal), or a pointer that is no longer (or never was) an object.
    if (cf::IsConstant(object)) {
        return;
    }
    cf::Fatal("CFRelease", "double release (object already freed) or not a CoreFoundation object",
              cf);
}

CFIndex CFGetRetainCount(CFTypeRef cf)
{
    const Object* object = cf::Checked(cf, 0, "CFGetRetainCount");
    // A constant's refs field stays at its initial 1, so a fixed maximum is reported instead.
    if (object->constant) {
        return LONG_MAX;
    }
    return object->refs.load(std::memory_order_relaxed);
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2)
{
    const Object* a = cf::Checked(cf1, 0, "CFEqual");
    const Object* b = cf::Checked(cf2, 0, "CFEqual");
    if (a == b) {
        return true;
    }
    // Types are compared first, so an Equals override is only handed an object with its own type
    // ID.
    return a->type == b->type && a->Equals(*b);
}

CFHashCode CFHash(CFTypeRef cf)
{
    return cf::Checked(cf, 0, "CFHash")->Hash();
}

CFTypeID CFGetTypeID(CFTypeRef cf)
{
    return cf::Checked(cf, 0, "CFGetTypeID")->type;
}

CFIndex CFTestingLiveObjectCount(void)
{
    return cf::TheRegistry().live.load(std::memory_order_relaxed);
}

Boolean CFTestingIsLive(CFTypeRef cf)
{
    if (cf == nullptr) {
        return false;
    }
    const auto* object = static_cast<const Object*>(cf);
    // Looks up the address without reading the memory behind it, so a freed pointer can be asked
    // about. Another thread may change the answer once the locks are released.
    return cf::IsRegistered(object) || cf::IsConstant(object);
}

}  // extern "C"
