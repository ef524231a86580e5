// Identifiers from the command line: only the store's own spelling resolves, and nothing can name
// a file outside a calendar folder.
#include "StoreFixture.hpp"

#include "StoreIdentifier.hpp"

namespace korvalen::calendarstore::testing {
namespace {

struct IdentifierCase {
    std::string text;
    bool valid;
};

class IdentifierParse : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(IdentifierParse, AcceptsOnlyTheStoresOwnSpelling) {
    const auto& c = GetParam();
    const auto id = StoreIdentifier::Parse(c.text);
    EXPECT_EQ(id.has_value(), c.valid) << c.text;
    if (id) {
        EXPECT_EQ(id->text(), c.text);  // one spelling per event
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifierParse,
    ::testing::Values(
        IdentifierCase{"acc/cal/event.ics", true}, IdentifierCase{"acc/cal/a%20b.ics", true},
        IdentifierCase{"acc/cal/uid@example.org.ics", true}, IdentifierCase{"acc/cal/e.ics/RID=-86400", true},
        IdentifierCase{"acc/cal/e.ics/RID=0", true}, IdentifierCase{"", false}, IdentifierCase{"acc/cal", false},
        IdentifierCase{"acc/cal/", false}, IdentifierCase{"/etc/passwd", false},
        IdentifierCase{"acc/cal/../../x.ics", false}, IdentifierCase{"../cal/x.ics", false},
        IdentifierCase{"acc/../x.ics", false}, IdentifierCase{"acc/cal/..", false},
        IdentifierCase{"acc/cal/%2E%2E", false}, IdentifierCase{"acc/cal/..%2Fx.ics", false},
        IdentifierCase{"acc/cal/%2E%2E%2Fsecret.ics", false}, IdentifierCase{"acc/%2E%2E/x.ics", false},
        IdentifierCase{"acc/cal/.access.ics", false}, IdentifierCase{"acc/cal/%2Ehidden.ics", false},
        IdentifierCase{".lock/cal/x.ics", false}, IdentifierCase{"acc/cal/x.txt", false},
        IdentifierCase{"acc/cal/.ics", false}, IdentifierCase{std::string("acc/cal/x.ics\0y", 15), false},
        IdentifierCase{"acc/cal/x%00.ics", false}, IdentifierCase{"acc/cal/a b.ics", false},
        IdentifierCase{"acc/cal/a%2fb.ics", false}, IdentifierCase{"acc/cal/a%41.ics", false},
        IdentifierCase{"acc/cal/a%4.ics", false}, IdentifierCase{"acc/cal/x.ics/RID=", false},
        IdentifierCase{"acc/cal/x.ics/RID=01", false}, IdentifierCase{"acc/cal/x.ics/RID=1x", false},
        IdentifierCase{"acc/cal/x.ics/RID=99999999999999999999", false},
        IdentifierCase{"acc/cal/x.ics/y.ics", false}, IdentifierCase{"acc/cal/x.ics/RID=1/z", false},
        IdentifierCase{"acc//x.ics", false}, IdentifierCase{"acc\\..\\x.ics", false}));

using IdentifierStore = StoreFixture;

TEST_F(IdentifierStore, NothingOutsideACalendarFolderResolves) {
    const std::string item = Ics("BEGIN:VEVENT\nUID:x\nDTSTAMP:20250101T000000Z\nDTSTART:20250701T090000Z\nEND:VEVENT\n");
    const fs::path dir = calendar("acc", "cal");
    write(dir / "inside.ics", item);
    // Calendar files placed where an escaping identifier would land.
    write(base_ / "outside.ics", item);
    write(root_ / "top.ics", item);
    write(root_ / "acc" / "account.ics", item);
    write(root_ / ".access", "authorized\n");
    fs::create_symlink(base_ / "outside.ics", dir / "link.ics");
    fs::create_directories(base_ / "elsewhere");
    write(base_ / "elsewhere" / "far.ics", item);
    fs::create_directory_symlink(base_ / "elsewhere", root_ / "acc" / "linked");
    fs::create_directory_symlink(base_, root_ / "up");
    VdirStore store = open();

    EXPECT_TRUE(store.eventWithIdentifier("acc/cal/inside.ics"));
    for (const std::string text :
         {"acc/cal/../../outside.ics", "acc/cal/%2E%2E/%2E%2E/outside.ics", "acc/../top.ics", "acc/cal/link.ics",
          "acc/linked/far.ics", "up/elsewhere/far.ics", "acc/cal/inside.ics/../../account.ics",
          "acc/cal/%2E%2E%2F%2E%2E%2Ftop.ics", "/work/main/x.ics", "acc/cal/inside.ics/RID=0"}) {
        EXPECT_FALSE(store.eventWithIdentifier(text)) << text;
    }
    // Listing follows the same rule: links to elsewhere are not part of the store.
    const auto events = list(store, Utc("2025-01-01T00:00:00"), Utc("2026-01-01T00:00:00"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0]->eventIdentifier(), "acc/cal/inside.ics");
}

TEST_F(IdentifierStore, ASavedEventsIdentifierNamesItsFileAndSurvivesARestart) {
    calendar("acc", "cal");
    authorize();
    std::string id;
    {
        VdirStore store = open();
        auto event = store.newEvent();
        event->setCalendar(*store.defaultCalendarForNewEvents());
        event->setTitle("Kept");
        event->setStartDate(Utc("2025-07-01T09:00:00"));
        event->setEndDate(Utc("2025-07-01T10:00:00"));
        ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
        id = *event->eventIdentifier();
    }
    const auto parsed = StoreIdentifier::Parse(id);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(fs::is_regular_file(root_ / parsed->account() / parsed->calendar() / parsed->file()));
    VdirStore again = open();
    auto found = again.eventWithIdentifier(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->title(), "Kept");
    EXPECT_EQ(found->eventIdentifier(), id);
}

} // namespace
} // namespace korvalen::calendarstore::testing
