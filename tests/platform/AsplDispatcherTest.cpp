// Object ids of the kit: a destroyed object's id is not handed out again at once, so a host or
// client that still holds it reaches no object instead of a newer one.
#include <aspl/Context.hpp>
#include <aspl/Dispatcher.hpp>
#include <aspl/Object.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace {

std::shared_ptr<aspl::Context> ContextWithSoftMaximum(AudioObjectID hintMaximumID)
{
    return std::make_shared<aspl::Context>(std::shared_ptr<aspl::Tracer>(),
                                           std::make_shared<aspl::Dispatcher>(std::shared_ptr<aspl::Tracer>(),
                                                                              hintMaximumID));
}

TEST(AsplDispatcher, AFreedIdIsNotTakenWhileOthersAreFree)
{
    // A soft maximum of 20: ids 2..20 fill it, so the allocator has wrapped around at once.
    auto context = ContextWithSoftMaximum(20);
    std::vector<std::shared_ptr<aspl::Object>> objects;
    for (int i = 0; i < 19; ++i) {
        objects.push_back(std::make_shared<aspl::Object>(context));
    }
    EXPECT_EQ(objects.front()->GetID(), 2U);
    EXPECT_EQ(objects.back()->GetID(), 20U);

    const AudioObjectID freed = objects[3]->GetID();
    objects.erase(objects.begin() + 3);
    EXPECT_EQ(context->Dispatcher->FindObject(freed), nullptr);
    auto next = std::make_shared<aspl::Object>(context);
    EXPECT_NE(next->GetID(), freed);
    EXPECT_EQ(context->Dispatcher->FindObject(freed), nullptr) << "a stale id reached a new object";
    EXPECT_EQ(context->Dispatcher->FindObject(next->GetID()), next);
}

TEST(AsplDispatcher, SeveralHundredChurnedIdsAreAllDistinct)
{
    // Created and destroyed one at a time under a small soft maximum: without a quarantine the
    // same few ids would come round again and again.
    auto context = ContextWithSoftMaximum(20);
    std::set<AudioObjectID> seen;
    std::vector<AudioObjectID> order;
    for (int i = 0; i < 400; ++i) {
        auto object = std::make_shared<aspl::Object>(context);
        order.push_back(object->GetID());
        EXPECT_TRUE(seen.insert(object->GetID()).second) << "id " << object->GetID() << " handed out again after "
                                                         << i << " objects";
    }
    // With nothing else destroyed, the ids stay within what the dispatcher can hold.
    for (AudioObjectID id : order) {
        EXPECT_GE(id, 2U);
        EXPECT_LT(id, 4096U);
    }
}

TEST(AsplDispatcher, WhenOnlyRecentlyFreedIdsAreLeftTheOldestComesBack)
{
    auto context = ContextWithSoftMaximum(20);
    std::vector<std::shared_ptr<aspl::Object>> objects;
    // Every id the dispatcher has (2..4095) in use.
    for (AudioObjectID i = 2; i < 4096; ++i) {
        objects.push_back(std::make_shared<aspl::Object>(context));
    }
    const AudioObjectID first = objects[100]->GetID();
    const AudioObjectID second = objects[200]->GetID();
    objects[100].reset();
    objects[200].reset();
    auto reuse = std::make_shared<aspl::Object>(context);
    EXPECT_EQ(reuse->GetID(), first);
    auto reuse2 = std::make_shared<aspl::Object>(context);
    EXPECT_EQ(reuse2->GetID(), second);
}

TEST(AsplDispatcher, AnObjectMayNameARecentlyFreedIdItself)
{
    auto context = ContextWithSoftMaximum(20);
    auto object = std::make_shared<aspl::Object>(context, "Object", AudioObjectID(7));
    EXPECT_EQ(object->GetID(), 7U);
    object.reset();
    object = std::make_shared<aspl::Object>(context, "Object", AudioObjectID(7));
    EXPECT_EQ(object->GetID(), 7U);
    EXPECT_EQ(context->Dispatcher->FindObject(7), object);
    // And 7 is then no longer counted as freed: freeing it again works as before.
    object.reset();
    auto other = std::make_shared<aspl::Object>(context);
    EXPECT_NE(other->GetID(), 7U);
}

}  // namespace
