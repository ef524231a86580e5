// Calendar files as other programs write them: odd but legal spellings of BEGIN lines and
// property names, a byte-order mark, CR-only line ends, private permissions, and a writer that
// changes a file while the store is writing it.
#include "StoreFixture.hpp"
#include "VdirFiles.hpp"

#include <sys/stat.h>

namespace korvalen::calendarstore::testing {
namespace {

// Writes calendar files by hand in unusual but readable forms, lets the store list, save, move or
// remove an event in them, and then compares the raw bytes, the permissions or a new listing. Most
// tests take the same path: put a file into a calendar folder, open a store, fetch the event
// through only(), change it, save it and read the file again. What the change didn't concern must
// still be there afterwards. The tests with a second writer use a hook that runs just before the
// store replaces a file.
class ForeignFiles : public StoreFixture {
protected:
    // The one event listed in July 2025.
    std::unique_ptr<CalendarEvent> only(VdirStore& store) {
        // The window leaves out dates outside July, so a test can keep a further event in August
        // without disturbing the count. The listing gives only the identifier; the event handed
        // out comes from a lookup by it. The result is null when the count isn't one, so callers
        // assert on it before use.
        auto events = list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-31T00:00:00"));
        EXPECT_EQ(events.size(), 1u);
        if (events.size() != 1) return nullptr;
        return store.eventWithIdentifier(*events.front()->eventIdentifier());
    }
};

// Two blocks that libical and a simpler reading of BEGIN lines take the other way round: the
// first is a VEVENT to libical only, the second looks like one but libical reads it as
// something else. The event listed is the first; a save or remove must touch that block alone.
TEST_F(ForeignFiles, WritesFindTheBlockLibicalReadsAsTheEvent) {
    struct Case {
        const char* listed;  // a BEGIN line libical reads as VEVENT
        const char* other;   // one it reads as another component
    };
    const Case cases[] = {
        {"BEGIN:VEVENT,X", "BEGIN;X-A=1:VEVENT"},
        {"BEGIN:VEVENT-X", "BEGIN: VEVENT"},
    };
    authorize();
    const fs::path dir = calendar("acc", "cal");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        // Written with CRLF from the start, so the block can later be searched for byte for byte.
        // Its date, 2 July, lies in the window of only(): if the store took it for an event, the
        // count would be two.
        const std::string otherBlock = std::string(c.other) +
                                       "\r\nUID:other\r\nDTSTART:20250702T090000Z\r\nSUMMARY:Other\r\nEND:VEVENT\r\n";
        const std::string text = Ics(std::string(c.listed) +
                                     "\nUID:listed\nDTSTAMP:20250101T000000Z\nDTSTART:20250701T090000Z\n"
                                     "DTEND:20250701T100000Z\nSUMMARY:Listed\nEND:VEVENT\n") ;
        // The 15 characters cut off are END:VCALENDAR and its CRLF (13 + 2). They are put back
        // after the other block, which thus ends up inside the calendar and not behind it.
        const std::string file = text.substr(0, text.size() - 15) + otherBlock + "END:VCALENDAR\r\n";
        write(dir / "two.ics", file);
        VdirStore store = open();
        auto event = only(store);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->title(), "Listed");
        event->setTitle("Renamed");
        ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
        const std::string saved = read(dir / "two.ics");
        EXPECT_NE(saved.find("SUMMARY:Renamed"), std::string::npos) << saved;
        // The whole block is searched for, not just its summary, so a changed line end or a
        // reordered property would show.
        EXPECT_NE(saved.find(otherBlock), std::string::npos) << saved;
        auto back = only(store);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->title(), "Renamed");

        ASSERT_FALSE(store.removeEvent(*back, Span::ThisEvent, true));
        // The file must outlive the removal of its only event, because the other block is still in
        // it.
        const std::string left = read(dir / "two.ics");
        EXPECT_NE(left.find(otherBlock), std::string::npos) << left;
        EXPECT_EQ(left.find("Renamed"), std::string::npos) << left;
        EXPECT_TRUE(list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-31T00:00:00")).empty());
    }
}

// Files the text pre-filter must not pass over: each has an event in January 2026 to libical,
// though its plain dates lie in 2020.
TEST_F(ForeignFiles, ThePreFilterSkipsOnlyWhatItReadsForCertain) {
    struct Case {
        const char* name;
        std::string text;
        const char* from;  // a window with an occurrence
        const char* to;
    };
    const std::string plain = "BEGIN:VEVENT\nUID:plain\nDTSTART:20200106T090000Z\nDTEND:20200106T100000Z\nEND:VEVENT\n";
    // The first three hide what carries the event into 2026 behind a blank before the colon: a
    // weekly rule from Monday 6 January 2020 reaches Monday 12 January 2026, and 3000 days from
    // the same start last until March 2028. In the third, the plain event alone would suggest that
    // the file ends in 2020. In the last, -9900 means 99 hours behind UTC, so 10 January 12:00
    // local time is 14 January 15:00 UTC, outside a margin of a day or two around the written
    // date.
    const Case cases[] = {
        {"blank before the colon of RRULE",
         Ics("BEGIN:VEVENT\nUID:a\nDTSTART:20200106T090000Z\nDTEND:20200106T100000Z\nRRULE :FREQ=WEEKLY\nEND:VEVENT\n"),
         "2026-01-12T00:00:00", "2026-01-13T00:00:00"},
        {"blank before the colon of DURATION",
         Ics("BEGIN:VEVENT\nUID:b\nDTSTART:20200106T090000Z\nDURATION :P3000D\nEND:VEVENT\n"), "2026-01-12T00:00:00",
         "2026-01-13T00:00:00"},
        {"blank before the colon of BEGIN",
         Ics(plain + "BEGIN :VEVENT\nUID:c\nDTSTART:20200106T090000Z\nDTEND:20200106T100000Z\nRRULE:FREQ=WEEKLY\n"
                     "END:VEVENT\n"), "2026-01-12T00:00:00", "2026-01-13T00:00:00"},
        {"a UTC offset of four days",
         Ics("BEGIN:VEVENT\nUID:d\nDTSTART;TZID=Far:20260110T120000\nDTEND;TZID=Far:20260110T130000\nEND:VEVENT\n",
             "BEGIN:VTIMEZONE\nTZID:Far\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:-9900\n"
             "TZOFFSETTO:-9900\nEND:STANDARD\nEND:VTIMEZONE\n"), "2026-01-14T00:00:00", "2026-01-15T00:00:00"},
    };
    authorize();
    const fs::path dir = calendar("acc", "cal");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(dir / "x.ics", c.text);
        VdirStore store = open();
        // A file wrongly skipped by the filter gives an empty list, not an error, so only the list
        // can reveal it.
        EXPECT_FALSE(list(store, Utc(c.from), Utc(c.to)).empty());
        fs::remove(dir / "x.ics");
    }
}

// A byte-order mark and CR-only line ends: the events are listed, saved and removed, and the
// mark and the line ends stay as they were.
TEST_F(ForeignFiles, AByteOrderMarkAndCrLineEndsStay) {
    struct Case {
        const char* name;
        std::string head;
        const char* lineEnd;
    };
    const Case cases[] = {
        {"byte-order mark, CRLF", "\xEF\xBB\xBF", "\r\n"},
        {"CR only", "", "\r"},
        {"byte-order mark, CR only", "\xEF\xBB\xBF", "\r"},
        {"LF only", "", "\n"},
    };
    authorize();
    const fs::path dir = calendar("acc", "cal");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.head;
        // The text is joined line by line because the line end is what is being tested. The VTODO
        // gives the later removal something that must stay.
        for (const char* line : {"BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", "UID:one", "DTSTAMP:20250101T000000Z",
                                 "DTSTART:20250701T090000Z", "DTEND:20250701T100000Z", "SUMMARY:Mine", "END:VEVENT",
                                 "BEGIN:VTODO", "UID:todo", "SUMMARY:Keep me", "END:VTODO", "END:VCALENDAR"}) {
            text += std::string(line) + c.lineEnd;
        }
        write(dir / "one.ics", text);
        VdirStore store = open();
        auto event = only(store);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->title(), "Mine");
        event->setTitle("Yours");
        ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
        const std::string saved = read(dir / "one.ics");
        EXPECT_EQ(saved.substr(0, c.head.size()), c.head);
        // Picks the character that must not appear: a line feed in a CR-only file, a carriage
        // return in an LF-only one. CRLF files contain both, so the check is left out for them.
        const std::string lf = std::string(c.lineEnd) == "\r" ? "\n" : std::string(c.lineEnd) == "\n" ? "\r" : "";
        if (!lf.empty()) {
            EXPECT_EQ(saved.find(lf), std::string::npos) << saved;
        }
        // Covers a block the save had no reason to touch, including the line end between its first
        // two lines.
        EXPECT_NE(saved.find(std::string("BEGIN:VTODO") + c.lineEnd + "UID:todo"), std::string::npos) << saved;
        auto back = only(store);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->title(), "Yours");
        ASSERT_FALSE(store.removeEvent(*back, Span::ThisEvent, true));
        const std::string left = read(dir / "one.ics");
        // The mark belongs to the file and not to the event, so it must survive the removal as
        // well.
        EXPECT_EQ(left.substr(0, c.head.size()), c.head);
        EXPECT_NE(left.find("Keep me"), std::string::npos);
        EXPECT_EQ(left.find("Yours"), std::string::npos);
        fs::remove(dir / "one.ics");
    }
}

TEST_F(ForeignFiles, ASaveKeepsTheFilesPermissions) {
    authorize();
    const fs::path dir = calendar("acc", "cal");
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}}) {
        write(dir / "one.ics", Ics("BEGIN:VEVENT\nUID:one\nDTSTART:20250701T090000Z\nDTEND:20250701T100000Z\n"
                                   "SUMMARY:Private\nEND:VEVENT\n"));
        // Set explicitly, since the mode of a newly created file depends on the umask. A save that
        // replaces the file by a rename brings in a new file, which has the old mode only if the
        // store carries it over.
        ASSERT_EQ(::chmod((dir / "one.ics").c_str(), mode), 0);
        VdirStore store = open();
        auto event = only(store);
        ASSERT_TRUE(event);
        event->setTitle("Still private");
        ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
        struct stat st {};
        ASSERT_EQ(::stat((dir / "one.ics").c_str(), &st), 0);
        // The mask drops the file type bits of st_mode and keeps the permission bits, including
        // set-user-ID, set-group-ID and sticky.
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, ::getuid());
    }
}

// A private event moved to another calendar stays private, whether its file moves whole or the
// event leaves a task behind in it.
TEST_F(ForeignFiles, AMovedEventKeepsItsFilesPermissions) {
    authorize();
    const fs::path from = calendar("acc", "from");
    const fs::path to = calendar("acc", "to");
    for (const bool withTask : {false, true}) {
        SCOPED_TRACE(withTask ? "with a task" : "alone");
        // Empties the target between the cases; otherwise the one.ics moved by the first would
        // still be there for the second and would be listed as another event.
        fs::remove_all(to);
        fs::create_directories(to);
        write(from / "one.ics", Ics("BEGIN:VEVENT\nUID:one\nDTSTART:20250701T090000Z\nDTEND:20250701T100000Z\n"
                                    "SUMMARY:Private\nEND:VEVENT\n" +
                                    std::string(withTask ? "BEGIN:VTODO\nUID:task\nEND:VTODO\n" : "")));
        ASSERT_EQ(::chmod((from / "one.ics").c_str(), 0600), 0);
        VdirStore store = open();
        auto event = only(store);
        ASSERT_TRUE(event);
        std::optional<Calendar> target;
        // The calendar is taken from the store by its title, because setCalendar needs a Calendar
        // object and not a path.
        for (const Calendar& c : store.calendarsForEvents()) {
            if (c.title == "to") target = c;
        }
        ASSERT_TRUE(target);
        event->setCalendar(*target);
        ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
        struct stat st {};
        // The moved event is expected under its old file name in the target folder, in both cases.
        ASSERT_EQ(::stat((to / "one.ics").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // With a task the source file is still there, without one it has moved away; fs::remove
        // accepts a missing file, so one line serves both.
        fs::remove(from / "one.ics");
    }
}

// Another program writes the file between the store's read and its rename.
class ConcurrentWriter : public ForeignFiles {
protected:
    // The hook is set through a free function and outlives the test, while the lambdas given to it
    // refer to local variables of the test body. Clearing it here also covers a test that stops at
    // a failed assertion.
    void TearDown() override {
        files::SetBeforeReplaceHook(nullptr);
        ForeignFiles::TearDown();
    }
    // The event lies in July and is the one only() finds; the other writer's lies in August and
    // stays out of that listing.
    const std::string mine = "BEGIN:VEVENT\nUID:mine\nDTSTAMP:20250101T000000Z\nDTSTART:20250701T090000Z\n"
                             "DTEND:20250701T100000Z\nSUMMARY:Mine\nEND:VEVENT\n";
    std::string theirs(const std::string& title) {
        return "BEGIN:VEVENT\nUID:theirs\nDTSTAMP:20250101T000000Z\nDTSTART:20250801T090000Z\n"
               "DTEND:20250801T100000Z\nSUMMARY:" + title + "\nEND:VEVENT\n";
    }
};

TEST_F(ConcurrentWriter, AChangeMadeDuringASaveIsKeptAndTheSaveMadeOnceMore) {
    authorize();
    const fs::path dir = calendar("acc", "cal");
    write(dir / "shared.ics", Ics(mine + theirs("Theirs")));
    VdirStore store = open();
    auto event = only(store);
    ASSERT_TRUE(event);
    int calls = 0;
    files::SetBeforeReplaceHook([&] {
        // Writes only before the first replacement. The store must notice that the file has
        // changed since it was read, start again from the new text and find it unchanged the
        // second time.
        if (calls++ == 0) write(dir / "shared.ics", Ics(mine + theirs("Theirs edited elsewhere")));
    });
    event->setTitle("Mine edited here");
    ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
    // One attempt given up and one that went through. A single call would mean that the other
    // program's edit had been overwritten unnoticed.
    EXPECT_EQ(calls, 2);
    const std::string text = read(dir / "shared.ics");
    EXPECT_NE(text.find("SUMMARY:Mine edited here"), std::string::npos) << text;
    EXPECT_NE(text.find("SUMMARY:Theirs edited elsewhere"), std::string::npos) << text;
}

TEST_F(ConcurrentWriter, AWriterThatKeepsChangingTheFileWinsAndTheStoreSaysSo) {
    authorize();
    const fs::path dir = calendar("acc", "cal");
    write(dir / "shared.ics", Ics(mine + theirs("Theirs")));
    VdirStore store = open();
    auto event = only(store);
    ASSERT_TRUE(event);
    int calls = 0;
    std::string last;
    files::SetBeforeReplaceHook([&] {
        // The growing number makes each text differ from the one before, so the store finds a
        // changed file at every attempt. The final text is kept in last for comparison.
        last = Ics(mine + theirs("Theirs " + std::to_string(++calls)));
        write(dir / "shared.ics", last);
    });
    event->setTitle("Mine edited here");
    const auto error = store.saveEvent(*event, Span::ThisEvent, true);
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription.find("changed by another program"), std::string::npos);
    // An exact comparison: a save that gives up may leave no part of its own change in the file.
    EXPECT_EQ(read(dir / "shared.ics"), last);
    // The hook is still in place, so the removal meets the same persistent writer and must report
    // an error as well.
    const auto removed = store.removeEvent(*event, Span::ThisEvent, true);
    ASSERT_TRUE(removed);
    EXPECT_EQ(read(dir / "shared.ics"), last);
}

// Moving the one event of a file to another calendar takes only the event: a task in the same
// file stays where it was.
TEST_F(ForeignFiles, MovingAFilesOnlyEventLeavesTheRestBehind) {
    authorize();
    const fs::path from = calendar("acc", "from");
    const fs::path to = calendar("acc", "to");
    write(from / "one.ics", Ics("BEGIN:VEVENT\nUID:one\nDTSTART:20250701T090000Z\nDTEND:20250701T100000Z\n"
                                "SUMMARY:Moving\nEND:VEVENT\nBEGIN:VTODO\nUID:task\nSUMMARY:Staying\nEND:VTODO\n"));
    VdirStore store = open();
    auto event = only(store);
    ASSERT_TRUE(event);
    std::optional<Calendar> target;
    for (const Calendar& c : store.calendarsForEvents()) {
        if (c.title == "to") target = c;
    }
    ASSERT_TRUE(target);
    event->setCalendar(*target);
    ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
    // The source file has to exist still, now with the task alone.
    const std::string left = read(from / "one.ics");
    EXPECT_NE(left.find("Staying"), std::string::npos) << left;
    EXPECT_EQ(left.find("Moving"), std::string::npos) << left;
    // Also shows that the event isn't in both calendars, since only() would then count two and
    // return null.
    auto moved = only(store);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(moved->calendar());
    EXPECT_EQ(moved->calendar()->title, "to");
}

} // namespace
} // namespace korvalen::calendarstore::testing
