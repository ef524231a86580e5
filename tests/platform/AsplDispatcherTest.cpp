// Object ids of the kit: a destroyed object's id is not handed out again at once, so a host or
// client that still holds it reaches no object instead of a newer one; yet the ids stay near the
// dispatcher's maximum-id hint, as the host expects of a driver with few objects.
#include <aspl/Context.hpp>
#include <aspl/Dispatcher.hpp>
#include <aspl/Object.hpp>

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(AsplDispatcher, ChurnedIdsGoRoundTheHintBeforeOneComesBack)
{
    // Created and destroyed one at a time: each id is new until the count reaches the hint, and
    // only then do the freed ones come round again, lowest first.
    auto context = ContextWithSoftMaximum(20);
    std::vector<AudioObjectID> order;
    for (int i = 0; i < 60; ++i) {
        order.push_back(std::make_shared<aspl::Object>(context)->GetID());
    }
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i], 2 + i % 18) << "object " << i;
    }
}

TEST(AsplDispatcher, IdsStayNearTheHintWhileSomeObjectsLive)
{
    // Every third object kept: the live ones never fill half a round, so the ids stay within a
    // small multiple of the hint however many objects come and go.
    struct Case {
        AudioObjectID hint;
        int objects;
        AudioObjectID bound;
    };
    for (const Case& c : {Case{50, 300, 300}, Case{50, 3000, 2100}, Case{1000, 300, 1000}}) {
        auto context = ContextWithSoftMaximum(c.hint);
        std::vector<std::shared_ptr<aspl::Object>> kept;
        AudioObjectID highest = 0;
        for (int i = 0; i < c.objects; ++i) {
            auto object = std::make_shared<aspl::Object>(context);
            highest = std::max(highest, object->GetID());
            EXPECT_EQ(context->Dispatcher->FindObject(object->GetID()), object);
            if (i % 3 == 0) {
                kept.push_back(object);
            }
        }
        EXPECT_LE(highest, c.bound) << "hint " << c.hint << ", " << c.objects << " objects";
        // The kept objects still have their own ids.
        std::set<AudioObjectID> ids;
        for (const auto& object : kept) {
            EXPECT_TRUE(ids.insert(object->GetID()).second);
            EXPECT_EQ(context->Dispatcher->FindObject(object->GetID()), object);
        }
    }
}

TEST(AsplDispatcher, AFullRoundMakesTheHintGrow)
{
    // All objects kept: past half the hint in use, the count goes on beyond it instead of
    // searching the few holes below it.
    auto context = ContextWithSoftMaximum(20);
    std::vector<std::shared_ptr<aspl::Object>> objects;
    for (int i = 0; i < 100; ++i) {
        objects.push_back(std::make_shared<aspl::Object>(context));
        EXPECT_EQ(objects.back()->GetID(), AudioObjectID(2 + i));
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
