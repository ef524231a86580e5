// Identifiers from the command line: only the store's own spelling resolves, and nothing can name
// a file outside a calendar folder.
#include "StoreFixture.hpp"

#include "StoreIdentifier.hpp"

#include <map>
#include <set>
#include <tuple>

namespace korvalen::calendarstore::testing {
namespace {

// Checks the textual form of event identifiers and what they lead to in a real folder. The
// parameterised tests feed single strings to StoreIdentifier::Parse and need no files. The others
// build a store on disk, take identifiers from it or write them out, and look them up, often
// through a newly opened store so that nothing rests on what an earlier one remembered. The last
// group shares one file with several UIDs, where an identifier must pick out one event and leave
// its neighbours alone.
struct IdentifierCase {
    std::string text;
    bool valid;
};

class IdentifierParse : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(IdentifierParse, AcceptsOnlyTheStoresOwnSpelling) {
    const auto& c = GetParam();
    // Parse returns an empty optional for a bad string, so has_value is the whole verdict. For a
    // good one, writing it out again must give the same characters, which is why an equivalent but
    // different spelling has to be refused.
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
        IdentifierCase{"acc//x.ics", false}, IdentifierCase{"acc\\..\\x.ics", false},
        // The UID within a file of several: after the file, before the slot.
        IdentifierCase{"acc/cal/e.ics/UID=abc", true}, IdentifierCase{"acc/cal/e.ics/UID=a%2Fb/RID=5", true},
        IdentifierCase{"acc/cal/e.ics/UID=", true}, IdentifierCase{"acc/cal/e.ics/UID=..%2F..%2Fx", true},
        IdentifierCase{"acc/cal/e.ics/UID=x@example.org/RID=-1", true},
        IdentifierCase{"acc/cal/e.ics/RID=5/UID=a", false}, IdentifierCase{"acc/cal/e.ics/UID=a/UID=b", false},
        IdentifierCase{"acc/cal/e.ics/UID=a b", false}, IdentifierCase{"acc/cal/e.ics/UID=a%2fb", false},
        IdentifierCase{"acc/cal/e.ics/UID=a/b", false}, IdentifierCase{"acc/cal/e.ics/UID=a/RID=1/x", false},
        IdentifierCase{"acc/cal/e.ics/UID=a/RID=1/x/y", false}, IdentifierCase{"acc/cal/e.ics/uid=a", false},
        IdentifierCase{"acc/cal/e.ics/UID=a/RID=", false}, IdentifierCase{"acc/cal/UID=a/e.ics", false}));

using IdentifierStore = StoreFixture;

TEST_F(IdentifierStore, NothingOutsideACalendarFolderResolves) {
    // Every file below holds this same valid event, so a lookup that wrongly reached one of them
    // would succeed and be noticed.
    const std::string item = Ics("BEGIN:VEVENT\nUID:x\nDTSTAMP:20250101T000000Z\nDTSTART:20250701T090000Z\nEND:VEVENT\n");
    const fs::path dir = calendar("acc", "cal");
    write(dir / "inside.ics", item);
    // Calendar files placed where an escaping identifier would land.
    write(base_ / "outside.ics", item);
    write(root_ / "top.ics", item);
    write(root_ / "acc" / "account.ics", item);
    write(root_ / ".access", "authorized\n");
    // Three kinds of link are tried: a file link inside a calendar, a folder link in the place of
    // a calendar, and a link in the place of an account. Through the last, up/elsewhere/far.ics
    // has the right shape of account, calendar and file, and no dots give it away.
    fs::create_symlink(base_ / "outside.ics", dir / "link.ics");
    fs::create_directories(base_ / "elsewhere");
    write(base_ / "elsewhere" / "far.ics", item);
    fs::create_directory_symlink(base_ / "elsewhere", root_ / "acc" / "linked");
    fs::create_directory_symlink(base_, root_ / "up");
    VdirStore store = open();

    // The counterpart to the loop below: an ordinary file with the same content does resolve, so
    // the refusals come from the path and not from the event or from access.
    EXPECT_TRUE(store.eventWithIdentifier("acc/cal/inside.ics"));
    // The last entry stays inside the calendar but asks for a slot of an event that doesn't
    // repeat, which names nothing.
    for (const std::string text :
         {"acc/cal/../../outside.ics", "acc/cal/%2E%2E/%2E%2E/outside.ics", "acc/../top.ics", "acc/cal/link.ics",
          "acc/linked/far.ics", "up/elsewhere/far.ics", "acc/cal/inside.ics/../../account.ics",
          "acc/cal/%2E%2E%2F%2E%2E%2Ftop.ics", "/work/main/x.ics", "acc/cal/inside.ics/RID=0"}) {
        EXPECT_FALSE(store.eventWithIdentifier(text)) << text;
    }
    // Listing follows the same rule: links to elsewhere are not part of the store.
    const auto events = list(store, Utc("2025-01-01T00:00:00"), Utc("2026-01-01T00:00:00"));
    // Four of the five files must be missing from the list, although the window covers their date.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0]->eventIdentifier(), "acc/cal/inside.ics/UID=x");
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
        // Taken after the save, once the event has a file. The store is closed at the end of this
        // block, so the lookup further down can rely only on the disk.
        id = *event->eventIdentifier();
    }
    const auto parsed = StoreIdentifier::Parse(id);
    ASSERT_TRUE(parsed);
    // The parsed parts, put together again, must give the path of a regular file below the root.
    EXPECT_TRUE(fs::is_regular_file(root_ / parsed->account() / parsed->calendar() / parsed->file()));
    VdirStore again = open();
    auto found = again.eventWithIdentifier(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->title(), "Kept");
    EXPECT_EQ(found->eventIdentifier(), id);
}

// A file of several UIDs, as other programs write them: every UID's events get an identifier of
// their own, the first UID's (and a one-event file's) stay the file's, and each can be looked up,
// saved, moved and removed on its own.
class SharedFile : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        dir_ = calendar("acc", "cal");
        calendar("acc", "other");
        authorize();
        // Five blocks with four UIDs. The weekly series has two occurrences, 2 and 9 July; the
        // block with RECURRENCE-ID moves the second from 09:00 to 14:00 and renames it. The UID
        // x/y contains a slash, which has to be escaped in an identifier.
        write(dir_ / "shared.ics",
              Ics(Vevent("first", "First", "DTSTART:20250701T090000Z\nDTEND:20250701T100000Z\n") +
                  Vevent("weekly", "Weekly", "DTSTART:20250702T090000Z\nDTEND:20250702T100000Z\nRRULE:FREQ=WEEKLY;COUNT=2\n") +
                  Vevent("weekly", "Moved", "RECURRENCE-ID:20250709T090000Z\nDTSTART:20250709T140000Z\nDTEND:20250709T150000Z\n") +
                  Vevent("x/y", "Slashed", "DTSTART:20250703T090000Z\nDTEND:20250703T100000Z\n") +
                  Vevent("third", "Third", "DTSTART:20250704T090000Z\nDTEND:20250704T100000Z\n")));
        write(dir_ / "alone.ics", Ics(Vevent("alone", "Alone", "DTSTART:20250705T090000Z\nDTEND:20250705T100000Z\n")));
    }

    static std::string Vevent(const std::string& uid, const std::string& title, const std::string& lines) {
        // END:VEVENT follows the given lines directly, so they must end with a line feed.
        return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20250101T000000Z\nSUMMARY:" + title + "\n" + lines + "END:VEVENT\n";
    }

    // Title -> identifier of every event listed in July 2025 (a series' occurrences share theirs).
    std::map<std::string, std::set<std::string>> Listed() {
        // Opens a store of its own at every call, so the result shows what is on disk and not what
        // the test's other stores hold.
        VdirStore store = open();
        std::map<std::string, std::set<std::string>> out;
        for (const auto& e : list(store, Utc("2025-07-01T00:00:00"), Utc("2025-08-01T00:00:00"))) {
            out[*e->title()].insert(*e->eventIdentifier());
        }
        return out;
    }

    Calendar Other(VdirStore& store) {
        for (const Calendar& c : store.calendarsForEvents()) {
            if (c.calendarIdentifier == "acc/other") return c;
        }
        // A function that returns a value can't use the ASSERT macros, so the failure is recorded
        // and an empty calendar returned.
        ADD_FAILURE() << "no calendar acc/other";
        return {};
    }

    fs::path dir_;
};

TEST_F(SharedFile, EveryUidHasItsOwnIdentifierAndResolvesToItsEvent) {
    // The slot in RID is the original start in seconds since 1 January 2001 UTC: 8955 days * 86400
    // + 9 hours * 3600 = 773744400, which is 9 July 2025 09:00. It doesn't follow the move to
    // 14:00, so the identifier stays the same however often the occurrence is moved.
    const std::map<std::string, std::set<std::string>> expected = {
        {"First", {"acc/cal/shared.ics/UID=first"}},
        {"Weekly", {"acc/cal/shared.ics/UID=weekly"}},
        {"Moved", {"acc/cal/shared.ics/UID=weekly/RID=773744400"}},
        {"Slashed", {"acc/cal/shared.ics/UID=x%2Fy"}},
        {"Third", {"acc/cal/shared.ics/UID=third"}},
        {"Alone", {"acc/cal/alone.ics"}},
    };
    EXPECT_EQ(Listed(), expected);
    VdirStore store = open();
    for (const auto& [title, ids] : expected) {
        // Each set holds exactly one identifier, as the comparison above has already asked for.
        const std::string& id = *ids.begin();
        auto event = store.eventWithIdentifier(id);
        ASSERT_TRUE(event) << id;
        EXPECT_EQ(event->title(), title) << id;
        EXPECT_EQ(event->eventIdentifier(), id);
    }
    // The short form names a file's one event, never one of several; a UID the file lacks names
    // nothing.
    for (const char* missing : {"acc/cal/shared.ics", "acc/cal/shared.ics/UID=nobody", "acc/cal/shared.ics/UID=..%2Falone.ics",
                                "acc/cal/alone.ics/UID=first", "acc/cal/shared.ics/UID=third/RID=773744400"}) {
        EXPECT_FALSE(store.eventWithIdentifier(missing)) << missing;
    }
}

TEST_F(SharedFile, SavingOrRemovingOneUidLeavesTheOthers) {
    {
        VdirStore store = open();
        auto third = store.eventWithIdentifier("acc/cal/shared.ics/UID=third");
        ASSERT_TRUE(third);
        third->setTitle("Third, renamed");
        ASSERT_FALSE(store.saveEvent(*third, Span::ThisEvent, true));
        // The identifier rests on the UID, so a new title leaves it unchanged.
        EXPECT_EQ(third->eventIdentifier(), "acc/cal/shared.ics/UID=third");
        auto weekly = store.eventWithIdentifier("acc/cal/shared.ics/UID=weekly");
        ASSERT_TRUE(weekly);
        // Removing from the first occurrence onwards takes the whole series, the moved occurrence
        // included; neither Weekly nor Moved is expected afterwards.
        ASSERT_FALSE(store.removeEvent(*weekly, Span::FutureEvents, true));
    }
    const std::map<std::string, std::set<std::string>> expected = {
        {"First", {"acc/cal/shared.ics/UID=first"}},
        {"Slashed", {"acc/cal/shared.ics/UID=x%2Fy"}},
        {"Third, renamed", {"acc/cal/shared.ics/UID=third"}},
        {"Alone", {"acc/cal/alone.ics"}},
    };
    EXPECT_EQ(Listed(), expected);
    {
        VdirStore store = open();
        auto first = store.eventWithIdentifier("acc/cal/shared.ics/UID=first");
        ASSERT_TRUE(first);
        ASSERT_FALSE(store.removeEvent(*first, Span::ThisEvent, true));
    }
    // The next UID now comes first; the identifier it was listed by still finds it.
    VdirStore store = open();
    // The identifier still carries the UID, so it doesn't depend on the block's position in the
    // file.
    auto slashed = store.eventWithIdentifier("acc/cal/shared.ics/UID=x%2Fy");
    ASSERT_TRUE(slashed);
    EXPECT_EQ(slashed->title(), "Slashed");
    EXPECT_EQ(Listed().count("First"), 0u);
}

TEST_F(SharedFile, MovingOneUidTakesOnlyItsEventsToAFileOfTheirOwn) {
    // The third value is the expected file name. It is empty for x/y, because a slash can't stand
    // in a file name and the test leaves the store's choice open.
    for (const auto& [id, title, file] :
         {std::tuple{"acc/cal/shared.ics/UID=third", "Third", "third.ics"},
          std::tuple{"acc/cal/shared.ics/UID=x%2Fy", "Slashed", ""}}) {
        SCOPED_TRACE(id);
        VdirStore store = open();
        auto event = store.eventWithIdentifier(id);
        ASSERT_TRUE(event);
        event->setCalendar(Other(store));
        ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
        // After the save the event itself carries its new identifier, so the new place is read
        // from it.
        const auto moved = StoreIdentifier::Parse(*event->eventIdentifier());
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->calendar(), "other");
        EXPECT_FALSE(moved->uid()) << "alone in its new file";
        if (*file) {
            EXPECT_EQ(moved->file(), file);
        }
        const std::string text = read(root_ / "acc" / "other" / moved->file());
        // Both files are checked in both directions: the event is in the new one and gone from the
        // old one, and First has stayed behind. A copy in place of a move would fail here.
        EXPECT_NE(text.find(std::string("SUMMARY:") + title), std::string::npos);
        EXPECT_EQ(text.find("SUMMARY:First"), std::string::npos);
        const std::string rest = read(dir_ / "shared.ics");
        EXPECT_EQ(rest.find(std::string("SUMMARY:") + title), std::string::npos);
        EXPECT_NE(rest.find("SUMMARY:First"), std::string::npos);
        auto again = open().eventWithIdentifier(*event->eventIdentifier());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->title(), title);
    }
    // The second pass took another event from the same file, so this also shows that the moves
    // didn't disturb each other. A missing title makes at() throw, which fails the test.
    const auto listed = Listed();
    EXPECT_EQ(listed.at("First"), std::set<std::string>{"acc/cal/shared.ics/UID=first"});
    EXPECT_EQ(listed.at("Weekly"), std::set<std::string>{"acc/cal/shared.ics/UID=weekly"});
    EXPECT_EQ(listed.at("Third"), std::set<std::string>{"acc/other/third.ics"});
}

} // namespace
} // namespace korvalen::calendarstore::testing
