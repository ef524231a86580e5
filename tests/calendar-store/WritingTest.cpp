// Saving and removing: valid iCalendar, updates that keep what they do not change, occurrences,
// atomic files and the store's error text.
#include "StoreFixture.hpp"

#include "StoreIdentifier.hpp"

#include <libical/ical.h>

#include <cmath>
#include <limits>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvalen::calendarstore::testing {
namespace {

// The parsed content of a calendar file, for looking at what was written.
class Parsed {
public:
    // The parser returns the root of a component tree that this object then owns, or null when the
    // text cannot be parsed. A test that must tell a broken file from an empty one therefore
    // checks calendar() first.
    explicit Parsed(const std::string& text) : root_(icalparser_parse_string(text.c_str())) {}
    ~Parsed() {
        if (root_) icalcomponent_free(root_);
    }
    // A copy would hold the same root, and the two destructors would free one tree twice.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    icalcomponent* calendar() const { return root_; }
    // The pointers are borrowed from the tree and stay valid only as long as this Parsed lives,
    // even though the vector itself is a fresh copy. Only direct children of the calendar are
    // walked, so alarms inside an event have to be fetched from that event.
    std::vector<icalcomponent*> events() const {
        std::vector<icalcomponent*> out;
        for (auto* e = icalcomponent_get_first_component(root_, ICAL_VEVENT_COMPONENT); e;
             e = icalcomponent_get_next_component(root_, ICAL_VEVENT_COMPONENT)) out.push_back(e);
        return out;
    }
    // libical counts in int; the cast lets tests compare with unsigned literals without a
    // signedness mismatch.
    static size_t count(icalcomponent* c, icalproperty_kind kind) {
        return static_cast<size_t>(icalcomponent_count_properties(c, kind));
    }

private:
    icalcomponent* root_;
};

class Writing : public StoreFixture {
protected:
    // The base class has to run first because it creates root_, under which both the calendar
    // folder and the access file are placed. Tests open their stores afterwards, so every store
    // here starts with acc/cal present and access granted.
    void SetUp() override {
        StoreFixture::SetUp();
        dir_ = calendar("acc", "cal");
        authorize();
    }

    // Returns the same object that was saved, so callers can read the identifier the save gave it.
    // A save reports an error object on failure and nothing on success, hence the EXPECT_FALSE. It
    // cannot be an ASSERT, which returns without a value and so does not compile in a function
    // that returns one.
    std::unique_ptr<CalendarEvent> saveNew(VdirStore& store, const std::string& title, double start, double end) {
        auto event = store.newEvent();
        event->setCalendar(*store.defaultCalendarForNewEvents());
        event->setTitle(title);
        event->setStartDate(start);
        event->setEndDate(end);
        event->setAllDay(false);
        EXPECT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
        return event;
    }

    // Works only for a saved event, as both the identifier and its parse result are dereferenced
    // unchecked. Only the account, calendar and file parts are used, so an identifier with a
    // suffix such as /RID= or /UID= still leads to the file that holds the event.
    fs::path fileOf(const CalendarEvent& event) {
        const auto id = StoreIdentifier::Parse(*event.eventIdentifier());
        return root_ / id->account() / id->calendar() / id->file();
    }

    fs::path dir_;
};

TEST_F(Writing, ANewEventIsAValidCalendarFile) {
    VdirStore store = open();
    // The text holds each character that iCalendar escapes in a value (semicolon, comma,
    // backslash, newline), a four-byte UTF-8 character, and 120 letters in a row so that the line
    // has to be folded.
    const std::string notes = "Semicolon; comma, backslash \\ and\nnew line, emoji \xF0\x9F\x8E\x89 and a long tail " +
                              std::string(120, 'x');
    auto event = store.newEvent();
    // The item identifier exists before the save while the event identifier does not. Keeping it
    // here lets the test show that the save used this value for both the UID and the file name.
    const std::string itemId = event->calendarItemIdentifier();
    EXPECT_FALSE(event->eventIdentifier());
    event->setCalendar(*store.defaultCalendarForNewEvents());
    event->setTitle("Planning \xC3\xA9t\xC3\xA9");
    event->setStartDate(Utc("2025-07-01T09:00:00"));
    event->setEndDate(Utc("2025-07-01T10:30:00"));
    event->setAllDay(false);
    event->setNotes(notes);
    event->setURL("https://example.org/meet?id=1&x=%20");
    // At the start, ten minutes before, one day before, and 90 seconds after it: zero and both
    // signs are covered.
    for (double offset : {0.0, -600.0, -86400.0, 90.0}) event->addAlarm(Alarm::alarmWithRelativeOffset(offset));
    ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
    ASSERT_TRUE(event->eventIdentifier());

    const fs::path file = fileOf(*event);
    EXPECT_EQ(file.parent_path(), dir_);
    EXPECT_EQ(file.stem().string(), itemId);  // the UID names the file, as khal names its own
    const std::string text = read(file);
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    // Each pass measures one line without its CRLF, in bytes rather than characters, because
    // iCalendar's limit of 75 counts octets. The search for a CRLF just above makes sure the loop
    // has at least one line to check.
    for (size_t from = 0, end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2) {
        EXPECT_LE(end - from, 75u) << "unfolded line";
    }
    Parsed parsed(text);
    ASSERT_TRUE(parsed.calendar());
    EXPECT_EQ(icalcomponent_isa(parsed.calendar()), ICAL_VCALENDAR_COMPONENT);
    EXPECT_STREQ(icalproperty_get_version(icalcomponent_get_first_property(parsed.calendar(), ICAL_VERSION_PROPERTY)), "2.0");
    EXPECT_EQ(Parsed::count(parsed.calendar(), ICAL_PRODID_PROPERTY), 1u);
    ASSERT_EQ(parsed.events().size(), 1u);
    icalcomponent* e = parsed.events()[0];
    EXPECT_EQ(icalcomponent_get_uid(e), itemId);
    EXPECT_EQ(Parsed::count(e, ICAL_DTSTAMP_PROPERTY), 1u);
    EXPECT_TRUE(icaltime_is_utc(icalcomponent_get_dtstart(e)));
    EXPECT_TRUE(icaltime_is_utc(icalcomponent_get_dtend(e)));
    EXPECT_EQ(icaltime_as_timet(icalcomponent_get_dtstart(e)), static_cast<time_t>(Utc("2025-07-01T09:00:00")));
    EXPECT_EQ(icaltime_as_timet(icalcomponent_get_dtend(e)), static_cast<time_t>(Utc("2025-07-01T10:30:00")));
    EXPECT_EQ(std::string(icalcomponent_get_description(e)), notes);
    EXPECT_EQ(icalcomponent_count_components(e, ICAL_VALARM_COMPONENT), 4);
    for (auto* a = icalcomponent_get_first_component(e, ICAL_VALARM_COMPONENT); a;
         a = icalcomponent_get_next_component(e, ICAL_VALARM_COMPONENT)) {
        // A display alarm must carry exactly one of each of these three properties, so a missing
        // or doubled one makes the file invalid for other readers.
        EXPECT_EQ(Parsed::count(a, ICAL_ACTION_PROPERTY), 1u);
        EXPECT_EQ(Parsed::count(a, ICAL_DESCRIPTION_PROPERTY), 1u);
        EXPECT_EQ(Parsed::count(a, ICAL_TRIGGER_PROPERTY), 1u);
    }
    // No temporary file is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);

    // What was written reads back the same through a store of a later run.
    VdirStore again = open();
    auto back = again.eventWithIdentifier(*event->eventIdentifier());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title(), "Planning \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(back->startDate(), Utc("2025-07-01T09:00:00"));
    EXPECT_EQ(back->endDate(), Utc("2025-07-01T10:30:00"));
    EXPECT_FALSE(back->isAllDay());
    EXPECT_EQ(back->notes(), notes);
    EXPECT_EQ(back->URL(), "https://example.org/meet?id=1&x=%20");
    // The vectors are compared element by element, so the alarms must come back in the order they
    // were added as well as with the same offsets.
    const std::vector<Alarm> alarms = {Alarm::alarmWithRelativeOffset(0), Alarm::alarmWithRelativeOffset(-600),
                                       Alarm::alarmWithRelativeOffset(-86400), Alarm::alarmWithRelativeOffset(90)};
    EXPECT_EQ(back->alarms(), alarms);
}

TEST_F(Writing, AnUpdateKeepsWhatItDoesNotChangeAndTouchesNoOtherFile) {
    // The start and end are in a named zone, and the event carries properties the test never sets
    // through the store: location, categories, a custom property with a parameter, organizer and
    // attendee. Each of them is looked for again after the save.
    write(dir_ / "meeting.ics",
          Ics("BEGIN:VEVENT\nUID:meeting-1\nDTSTAMP:20240101T000000Z\nSEQUENCE:2\n"
              "DTSTART;TZID=Europe/Berlin:20250701T090000\nDTEND;TZID=Europe/Berlin:20250701T100000\n"
              "SUMMARY:Old\nLOCATION:Room 4\nDESCRIPTION:Agenda\nURL:https://example.org/x\n"
              "CATEGORIES:WORK\nX-CUSTOM;X-PARAM=1:kept\n"
              "ORGANIZER;CN=Boss:mailto:boss@example.org\nATTENDEE;PARTSTAT=ACCEPTED:mailto:a@example.org\n"
              "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Old\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT\n"));
    write(dir_ / "other.ics", Ics("BEGIN:VEVENT\nUID:other\nDTSTAMP:20240101T000000Z\nDTSTART:20250702T090000Z\nEND:VEVENT\n"));
    // Kept as raw bytes, so even a rewrite that changed only formatting or a timestamp in the
    // neighbouring file would be noticed.
    const std::string other = read(dir_ / "other.ics");
    VdirStore store = open();
    auto event = store.eventWithIdentifier("acc/cal/meeting.ics");
    ASSERT_TRUE(event);
    event->setTitle("New");
    event->setStartDate(Utc("2025-07-03T12:00:00"));
    event->setEndDate(Utc("2025-07-03T13:00:00"));
    event->setAllDay(false);
    for (const Alarm& a : event->alarms()) event->removeAlarm(a);
    ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
    EXPECT_EQ(*event->eventIdentifier(), "acc/cal/meeting.ics");
    EXPECT_EQ(read(dir_ / "other.ics"), other);

    Parsed parsed(read(dir_ / "meeting.ics"));
    ASSERT_EQ(parsed.events().size(), 1u);
    icalcomponent* e = parsed.events()[0];
    EXPECT_STREQ(icalcomponent_get_summary(e), "New");
    EXPECT_STREQ(icalcomponent_get_location(e), "Room 4");
    EXPECT_STREQ(icalcomponent_get_description(e), "Agenda");
    EXPECT_EQ(Parsed::count(e, ICAL_URL_PROPERTY), 1u);
    EXPECT_EQ(Parsed::count(e, ICAL_CATEGORIES_PROPERTY), 1u);
    EXPECT_EQ(Parsed::count(e, ICAL_X_PROPERTY), 1u);
    EXPECT_EQ(Parsed::count(e, ICAL_ATTENDEE_PROPERTY), 1u);
    EXPECT_EQ(Parsed::count(e, ICAL_ORGANIZER_PROPERTY), 1u);
    EXPECT_EQ(icalcomponent_count_components(e, ICAL_VALARM_COMPONENT), 0);
    // The file started with SEQUENCE:2, and one save raises it by exactly one, however many fields
    // were changed.
    EXPECT_EQ(icalcomponent_get_sequence(e), 3);
    EXPECT_EQ(icaltime_as_timet(icalcomponent_get_dtstart(e)), static_cast<time_t>(Utc("2025-07-03T12:00:00")));
    // Setting new times replaces the Berlin local times with UTC ones; the old TZID does not
    // survive on the start.
    EXPECT_TRUE(icaltime_is_utc(icalcomponent_get_dtstart(e)));
}

TEST_F(Writing, ASaveAppliesOnlyItsOwnChangesToWhatIsOnDiskNow) {
    VdirStore first = open();
    auto created = saveNew(first, "Shared", Utc("2025-07-01T09:00:00"), Utc("2025-07-01T10:00:00"));
    const std::string id = *created->eventIdentifier();
    // Loaded before the other run writes, so this object knows nothing of the notes. If a save
    // wrote out the whole object instead of only its changed fields, the notes would be lost here.
    auto mine = first.eventWithIdentifier(id);
    // Meanwhile another run changes the notes.
    {
        VdirStore second = open();
        auto theirs = second.eventWithIdentifier(id);
        theirs->setNotes("Their notes");
        ASSERT_FALSE(second.saveEvent(*theirs, Span::ThisEvent, true));
    }
    mine->setTitle("My title");
    ASSERT_FALSE(first.saveEvent(*mine, Span::ThisEvent, true));
    // A new store is opened so that the result comes from the file and not from anything the first
    // store may still hold.
    auto result = open().eventWithIdentifier(id);
    EXPECT_EQ(result->title(), "My title");
    EXPECT_EQ(result->notes(), "Their notes");
}

TEST_F(Writing, OutsideTextCannotAddPropertiesToTheFile) {
    VdirStore store = open();
    auto event = store.newEvent();
    event->setCalendar(*store.defaultCalendarForNewEvents());
    // Tries both a CRLF and a lone CR as line breaks. Each must end up as one newline inside the
    // summary value, which the comparison below spells out, and neither may begin a new property
    // line.
    event->setTitle("Evil\r\nATTENDEE:mailto:x@example.org\rRRULE:FREQ=SECONDLY");
    event->setStartDate(Utc("2025-07-01T09:00:00"));
    event->setEndDate(Utc("2025-07-01T10:00:00"));
    event->setURL("https://example.org/\r\nRRULE:FREQ=MINUTELY");
    // The literal is split because a hex escape takes as many hex digits as follow, so the letter
    // b would otherwise become part of it. The two control characters are dropped on saving, which
    // leaves "ab".
    event->setNotes("a\x01\x7f" "b");
    ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
    Parsed parsed(read(fileOf(*event)));
    ASSERT_EQ(parsed.events().size(), 1u);
    icalcomponent* e = parsed.events()[0];
    EXPECT_EQ(Parsed::count(e, ICAL_ATTENDEE_PROPERTY), 0u);
    EXPECT_EQ(Parsed::count(e, ICAL_RRULE_PROPERTY), 0u);
    EXPECT_STREQ(icalcomponent_get_summary(e), "Evil\nATTENDEE:mailto:x@example.org\nRRULE:FREQ=SECONDLY");
    EXPECT_STREQ(icalcomponent_get_description(e), "ab");
    // Had either RRULE become a real property, this two-day window would list far more than one
    // event.
    auto events = list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-03T00:00:00"));
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(Writing, RemoveDeletesTheFile) {
    VdirStore store = open();
    auto event = saveNew(store, "Gone", Utc("2025-07-01T09:00:00"), Utc("2025-07-01T10:00:00"));
    const fs::path file = fileOf(*event);
    ASSERT_TRUE(fs::exists(file));
    // The removal goes through a freshly looked-up object, and the same object is used again below
    // once its file is gone.
    auto found = store.eventWithIdentifier(*event->eventIdentifier());
    ASSERT_FALSE(store.removeEvent(*found, Span::ThisEvent, true));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(store.eventWithIdentifier(*event->eventIdentifier()));
    // A second removal of the same object finds nothing and says so.
    const auto again = store.removeEvent(*found, Span::ThisEvent, true);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->localizedDescription.empty());
}

TEST_F(Writing, OneOccurrenceOfASeriesIsDetachedOrExcluded) {
    // 09:15 in Berlin is 07:15 UTC in July, so the five occurrences start at 07:15 UTC on 7 to 11
    // July. The tests below use those UTC times.
    write(dir_ / "daily.ics",
          Ics("BEGIN:VEVENT\nUID:daily\nDTSTAMP:20240101T000000Z\nSUMMARY:Stand-up\nATTENDEE:mailto:a@example.org\n"
              "DTSTART;TZID=Europe/Berlin:20250707T091500\nDURATION:PT15M\nRRULE:FREQ=DAILY;COUNT=5\nEND:VEVENT\n"));
    VdirStore store = open();
    // As in EventKit the series' identifier names its first occurrence; saving it detaches that one.
    auto first = store.eventWithIdentifier("acc/cal/daily.ics");
    ASSERT_TRUE(first);
    first->setTitle("Moved stand-up");
    first->setStartDate(Utc("2025-07-07T12:00:00"));
    first->setEndDate(Utc("2025-07-07T12:30:00"));
    ASSERT_FALSE(store.saveEvent(*first, Span::ThisEvent, true));
    // The suffix is built from the start the rule gave the occurrence, not from the time it was
    // moved to: 07:15 UTC is 1751872500, less 978307200 makes 773565300. That way the identifier
    // stays the same however often the occurrence is moved.
    const std::string slot = std::to_string(static_cast<int64_t>(Utc("2025-07-07T07:15:00")) - 978307200);
    EXPECT_EQ(*first->eventIdentifier(), "acc/cal/daily.ics/RID=" + slot);

    auto events = list(store, Utc("2025-07-01T00:00:00"), Utc("2025-08-01T00:00:00"));
    ASSERT_EQ(events.size(), 5u);
    // Five events in total is not enough proof, since a lost occurrence and a doubled one would
    // cancel out. So the override must appear exactly once, and no other event may still start in
    // the slot it left.
    size_t moved = 0;
    for (const auto& e : events) {
        if (*e->eventIdentifier() == "acc/cal/daily.ics/RID=" + slot) {
            ++moved;
            EXPECT_EQ(e->title(), "Moved stand-up");
            EXPECT_EQ(e->startDate(), Utc("2025-07-07T12:00:00"));
            EXPECT_EQ(e->attendees().size(), 1u);  // the override keeps the series' attendees
        } else {
            EXPECT_EQ(e->title(), "Stand-up");
            EXPECT_NE(e->startDate(), Utc("2025-07-07T07:15:00"));
        }
    }
    EXPECT_EQ(moved, 1u);

    // Removing the detached occurrence leaves its slot empty; removing through the series'
    // identifier again takes its (new) first occurrence.
    auto detached = store.eventWithIdentifier("acc/cal/daily.ics/RID=" + slot);
    ASSERT_TRUE(detached);
    ASSERT_FALSE(store.removeEvent(*detached, Span::ThisEvent, true));
    EXPECT_EQ(list(store, Utc("2025-07-01T00:00:00"), Utc("2025-08-01T00:00:00")).size(), 4u);
    // This list was taken before the removal above, so its objects are older than the file.
    // Removing the 9 July occurrence through one of them must still work and must not bring back
    // what was removed in between.
    for (const auto& e : events) {
        if (e->startDate() == Utc("2025-07-09T07:15:00")) {
            ASSERT_FALSE(store.removeEvent(*e, Span::ThisEvent, true));
        }
    }
    auto left = list(store, Utc("2025-07-01T00:00:00"), Utc("2025-08-01T00:00:00"));
    std::vector<double> starts;
    for (const auto& e : left) starts.push_back(*e->startDate());
    // Sorted here so that the check does not depend on the order in which the store lists events.
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<double>{Utc("2025-07-08T07:15:00"), Utc("2025-07-10T07:15:00"),
                                           Utc("2025-07-11T07:15:00")}));
    Parsed parsed(read(dir_ / "daily.ics"));
    ASSERT_EQ(parsed.events().size(), 1u);
    // One exclusion for the slot of 7 July and one for 9 July. With a single VEVENT left, the
    // override itself is gone too, and the three remaining starts come from the rule alone.
    EXPECT_EQ(Parsed::count(parsed.events()[0], ICAL_EXDATE_PROPERTY), 2u);
}

TEST_F(Writing, AllDayEventsAreWrittenAsDates) {
    // Tokyo is nine hours ahead of UTC, so the start below is midnight on 1 July there and the end
    // is 23:59:59 on 2 July: two full local days. Declared before the stores, the zone stays in
    // force until the last of them is gone, including the one that reads the dates back.
    const LocalZone zone("Asia/Tokyo");
    VdirStore store = open();
    auto event = store.newEvent();
    event->setCalendar(*store.defaultCalendarForNewEvents());
    event->setTitle("Holiday");
    event->setStartDate(Utc("2025-06-30T15:00:00"));
    event->setEndDate(Utc("2025-07-02T14:59:59"));
    event->setAllDay(true);
    ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
    auto back = open().eventWithIdentifier(*event->eventIdentifier());
    EXPECT_TRUE(back->isAllDay());
    EXPECT_EQ(back->startDate(), Utc("2025-06-30T15:00:00"));
    // The end comes back as the last second of the final day, not as the midnight that follows it.
    EXPECT_EQ(back->endDate(), Utc("2025-07-02T14:59:59"));
}

TEST_F(Writing, MovingToAnotherCalendarMovesTheFile) {
    // The folder has to exist before the store is opened and the event saved. The event must first
    // land in the other calendar, acc/cal: if acc/zzz were the default, nothing would move and the
    // check that the old file is gone would fail.
    const fs::path other = calendar("acc", "zzz");
    VdirStore store = open();
    auto event = saveNew(store, "Travel", Utc("2025-07-01T09:00:00"), Utc("2025-07-01T10:00:00"));
    const fs::path before = fileOf(*event);
    Calendar target;
    for (const Calendar& c : store.calendarsForEvents()) {
        if (c.calendarIdentifier == "acc/zzz") target = c;
    }
    event->setCalendar(target);
    ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
    EXPECT_FALSE(fs::exists(before));
    // The file keeps its name in the new calendar; only the folder part of the path changes.
    EXPECT_TRUE(fs::exists(other / before.filename()));
    EXPECT_EQ(event->calendar()->calendarIdentifier, "acc/zzz");
}

TEST_F(Writing, ValuesAFileCannotHoldAreRefused) {
    VdirStore store = open();
    const double t = Utc("2025-07-01T09:00:00");
    struct Case { double start, end; std::optional<Alarm> alarm; };
    // The first four cases are bad dates: an end before its start, and ends or starts too large,
    // too small or infinite. The others have good dates and a bad alarm. 40,000,000 minutes fits a
    // 32-bit integer, but as seconds it is 2,400,000,000, above the limit of 2,147,483,647, so a
    // range check on minutes alone would let it through.
    for (const Case& c : std::vector<Case>{{t, t - 1, std::nullopt},
                                           {t, 1e300, std::nullopt},
                                           {-1e18, t, std::nullopt},
                                           {t, std::numeric_limits<double>::infinity(), std::nullopt},
                                           {t, t + 60, Alarm::alarmWithRelativeOffset(-60.0 * 1e12)},
                                           // 40,000,000 minutes either way: beyond the seconds a
                                           // trigger holds, never written as something else
                                           {t, t + 60, Alarm::alarmWithRelativeOffset(60.0 * 40000000)},
                                           {t, t + 60, Alarm::alarmWithRelativeOffset(-60.0 * 40000000)},
                                           {t, t + 60, Alarm::alarmWithRelativeOffset(std::nan(""))}}) {
        auto event = store.newEvent();
        event->setCalendar(*store.defaultCalendarForNewEvents());
        event->setTitle("x");
        event->setStartDate(c.start);
        event->setEndDate(c.end);
        if (c.alarm) event->addAlarm(*c.alarm);
        const auto error = store.saveEvent(*event, Span::ThisEvent, true);
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->localizedDescription.empty());
        // A refused event must stay unsaved: it gets no identifier, and the check after the loop
        // shows that neither an event file nor a temporary one was created.
        EXPECT_FALSE(event->eventIdentifier());
    }
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Writing, AFailedWriteReportsTheReasonAndKeepsTheOldFile) {
    VdirStore store = open();
    auto event = saveNew(store, "Before", Utc("2025-07-01T09:00:00"), Utc("2025-07-01T10:00:00"));
    const fs::path file = fileOf(*event);
    const std::string before = read(file);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The size limit is set in a child process because it applies to the whole process and the
    // hard limit is lowered too, which an ordinary process cannot raise again. The child shares
    // the folder on disk, and the pipe carries its error text back.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Files of the child may hold 64 bytes at most: every write of the event fails.
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit in bytes. With SIGXFSZ ignored, a write beyond the limit fails with
        // EFBIG instead of ending the process, so the store gets an error it can report. The pipe
        // is not a regular file and is not limited.
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child opens its own store and leaves through _exit, so the fixture's TearDown does
        // not run there and delete the folder the parent has yet to examine.
        VdirStore inChild(root_.string());
        auto e = inChild.eventWithIdentifier(*event->eventIdentifier());
        e->setTitle("After");
        const auto error = inChild.saveEvent(*e, Span::ThisEvent, true);
        // If the save succeeds against expectation, an empty message is sent, and the parent's
        // search for the error text then fails.
        const std::string message = error ? error->localizedDescription : "";
        (void)!::write(pipeFds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string message;
    char buffer[256];
    // Reads until end of file, which arrives only when no write end of the pipe is open any more.
    // That is why the parent closes its own copy first; otherwise this loop would wait forever
    // after the child had exited.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // This is the system's text for EFBIG, so the store has to pass on the real reason and not a
    // general message. A child that died early sends nothing and fails here as well.
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_EQ(read(file), before);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);  // the temporary file went too
}

} // namespace
} // namespace korvalen::calendarstore::testing

namespace korvalen::calendarstore::testing {
namespace {

TEST_F(Writing, FutureEventsActOnTheWholeSeriesOnlyFromItsFirstOccurrence) {
    // Four Mondays at 09:00 UTC: 7, 14, 21 and 28 July. The third one is used below as the later
    // occurrence.
    write(dir_ / "weekly.ics",
          Ics("BEGIN:VEVENT\nUID:weekly\nDTSTAMP:20240101T000000Z\nSUMMARY:Weekly\n"
              "DTSTART:20250707T090000Z\nDTEND:20250707T100000Z\nRRULE:FREQ=WEEKLY;COUNT=4\nEND:VEVENT\n"));
    VdirStore store = open();
    // Lists anew on each call, so every check sees the state after the save or removal before it.
    const auto window = [&] { return list(store, Utc("2025-07-01T00:00:00"), Utc("2025-09-01T00:00:00")); };
    // From a later occurrence the store refuses rather than change what came before it.
    auto events = window();
    ASSERT_EQ(events.size(), 4u);
    for (auto& e : events) {
        if (e->startDate() != Utc("2025-07-21T09:00:00")) continue;
        e->setTitle("Renamed");
        EXPECT_TRUE(store.saveEvent(*e, Span::FutureEvents, true));
        EXPECT_TRUE(store.removeEvent(*e, Span::FutureEvents, true));
    }
    // From the first occurrence it renames every occurrence, and removes them all.
    auto first = store.eventWithIdentifier("acc/cal/weekly.ics");
    first->setTitle("Renamed");
    ASSERT_FALSE(store.saveEvent(*first, Span::FutureEvents, true));
    // The identifier stays that of the series, without the /RID= suffix that a save of this
    // occurrence alone would add: nothing was detached.
    EXPECT_EQ(*first->eventIdentifier(), "acc/cal/weekly.ics");
    events = window();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) EXPECT_EQ(e->title(), "Renamed");
    ASSERT_FALSE(store.removeEvent(*first, Span::FutureEvents, true));
    EXPECT_TRUE(window().empty());
    EXPECT_FALSE(fs::exists(dir_ / "weekly.ics"));
}

// iCalendar holds whole seconds. A save with fractional seconds rounds the start down and the
// end up, and every alarm toward earlier, so no event shrinks (to nothing, at worst) and no
// reminder comes after the time asked.
struct RoundingCase {
    // Also becomes the last part of the test's name, so it must be unique among the cases and hold
    // only letters, digits and underscores.
    const char* name;
    double start;
    double end;
    std::vector<Alarm> alarms;
    time_t writtenStart;
    time_t writtenEnd;
    std::vector<int> writtenOffsets;     // relative triggers, seconds
    std::vector<time_t> writtenTimes;    // absolute triggers
};

// GoogleTest finds this function through the type's namespace and uses it in messages; without it
// a failing case would be shown as raw bytes.
void PrintTo(const RoundingCase& c, std::ostream* os) { *os << c.name; }

class Rounding : public Writing, public ::testing::WithParamInterface<RoundingCase> {};

// Checks the result twice: first the exact whole seconds in the file, read with libical, then the
// event as a new store returns it, which must still cover the whole span that was asked for.
TEST_P(Rounding, NeverShrinksTheEventNorDelaysAnAlarm) {
    const RoundingCase& c = GetParam();
    VdirStore store = open();
    auto event = store.newEvent();
    event->setCalendar(*store.defaultCalendarForNewEvents());
    event->setTitle("Rounded");
    event->setStartDate(c.start);
    event->setEndDate(c.end);
    event->setAllDay(false);
    for (const Alarm& a : c.alarms) event->addAlarm(a);
    ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));

    Parsed parsed(read(fileOf(*event)));
    ASSERT_EQ(parsed.events().size(), 1u);
    icalcomponent* e = parsed.events()[0];
    EXPECT_EQ(icaltime_as_timet(icalcomponent_get_dtstart(e)), c.writtenStart);
    EXPECT_EQ(icaltime_as_timet(icalcomponent_get_dtend(e)), c.writtenEnd);
    std::vector<int> offsets;
    std::vector<time_t> times;
    for (auto* a = icalcomponent_get_first_component(e, ICAL_VALARM_COMPONENT); a;
         a = icalcomponent_get_next_component(e, ICAL_VALARM_COMPONENT)) {
        const icaltriggertype t = icalproperty_get_trigger(icalcomponent_get_first_property(a, ICAL_TRIGGER_PROPERTY));
        // libical gives a trigger as either a time or a duration; a null time means the duration
        // counts. The two kinds go into separate lists, each in the order of the file.
        if (icaltime_is_null_time(t.time)) {
            offsets.push_back(icaldurationtype_as_int(t.duration));
        } else {
            times.push_back(icaltime_as_timet(t.time));
        }
    }
    EXPECT_EQ(offsets, c.writtenOffsets);
    EXPECT_EQ(times, c.writtenTimes);

    auto back = open().eventWithIdentifier(*event->eventIdentifier());
    ASSERT_TRUE(back);
    EXPECT_LT(*back->startDate(), *back->endDate()) << "the event shrank to nothing";
    EXPECT_LE(*back->startDate(), c.start);
    EXPECT_GE(*back->endDate(), c.end);
}

// In the first case rounding both ends down would give 1767261601 twice, an event of no length;
// rounding the end up gives 1767261602. Negative offsets show that alarms round down and are not
// cut toward zero: -600.4 becomes -601 and -0.5 becomes -1, while 90.7 becomes 90. The absolute
// alarm at 1767258000.9 is written as 1767258000.
INSTANTIATE_TEST_SUITE_P(
    FractionalSeconds, Rounding,
    ::testing::Values(
        RoundingCase{"WithinOneSecond", 1767261601.5, 1767261601.999, {}, 1767261601, 1767261602, {}, {}},
        RoundingCase{"AcrossASecond", 1767261601.25, 1767261602.75, {}, 1767261601, 1767261603, {}, {}},
        RoundingCase{"WholeSecondsStayAsTheyAre", 1767261600, 1767265200, {}, 1767261600, 1767265200, {}, {}},
        RoundingCase{"RelativeAlarmsTowardEarlier", 1767261600.5, 1767265200.5,
                     {Alarm::alarmWithRelativeOffset(-600.4), Alarm::alarmWithRelativeOffset(-0.5),
                      Alarm::alarmWithRelativeOffset(90.7), Alarm::alarmWithRelativeOffset(-60)},
                     1767261600, 1767265201, {-601, -1, 90, -60}, {}},
        RoundingCase{"AbsoluteAlarmTowardEarlier", 1767261600, 1767265200,
                     {Alarm{0, 1767258000.9}}, 1767261600, 1767265200, {}, {1767258000}}),
    [](const ::testing::TestParamInfo<RoundingCase>& rounding) { return std::string(rounding.param.name); });

TEST_F(Writing, AnAllDayEventShorterThanASecondKeepsItsDay) {
    // With UTC as the local zone, the midnight below is also local midnight, so the expected date
    // is 1 July on any machine.
    const LocalZone zone("UTC");
    VdirStore store = open();
    auto event = store.newEvent();
    event->setCalendar(*store.defaultCalendarForNewEvents());
    event->setTitle("Blink");
    event->setStartDate(Utc("2025-07-01T00:00:00"));
    event->setEndDate(Utc("2025-07-01T00:00:00") + 0.5);
    event->setAllDay(true);
    ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
    Parsed parsed(read(fileOf(*event)));
    ASSERT_EQ(parsed.events().size(), 1u);
    const icaltimetype start = icalcomponent_get_dtstart(parsed.events()[0]);
    // The end date of an all-day event is exclusive in iCalendar. Start and end both fall on 1
    // July here, so the end has to be written as 2 July for the event to cover its one day.
    const icaltimetype end = icalcomponent_get_dtend(parsed.events()[0]);
    EXPECT_TRUE(start.is_date);
    EXPECT_EQ(icaltime_as_ical_string(start), std::string("20250701"));
    EXPECT_EQ(icaltime_as_ical_string(end), std::string("20250702"));
}

// libical drops the blanks at both ends of a value; the store puts them back, so a title or notes
// read back as they were saved, and a file written back keeps them for every other reader.
struct BlanksCase {
    const char* name;
    std::string title;
    std::optional<std::string> notes;
};

void PrintTo(const BlanksCase& c, std::ostream* os) { *os << c.name; }

class Blanks : public Writing, public ::testing::WithParamInterface<BlanksCase> {};

TEST_P(Blanks, SurviveARoundTripAndARewrite) {
    const BlanksCase& c = GetParam();
    VdirStore store = open();
    auto event = store.newEvent();
    event->setCalendar(*store.defaultCalendarForNewEvents());
    event->setTitle(c.title);
    event->setNotes(c.notes);
    event->setStartDate(Utc("2025-07-01T09:00:00"));
    event->setEndDate(Utc("2025-07-01T10:00:00"));
    ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
    const std::string id = *event->eventIdentifier();
    // Checked after the first save and again after the rewrite, because both write the file and
    // neither may leave this text in it.
    EXPECT_EQ(read(fileOf(*event)).find("X-KORVALEN"), std::string::npos);

    {
        VdirStore again = open();
        auto back = again.eventWithIdentifier(id);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->title(), c.title);
        EXPECT_EQ(back->notes(), c.notes);
        // Lookup by identifier and listing by window are separate ways to read an event, so the
        // title's blanks are checked through both.
        const auto listed = list(again, Utc("2025-07-01T00:00:00"), Utc("2025-07-02T00:00:00"));
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]->title(), c.title);
        // A change of something else rewrites the file: what it does not touch keeps its blanks.
        back->setURL("https://example.org/");
        ASSERT_FALSE(again.saveEvent(*back, Span::ThisEvent, true));
    }
    const std::string text = read(fileOf(*event));
    EXPECT_EQ(text.find("X-KORVALEN"), std::string::npos) << text;
    Parsed parsed(text);
    ASSERT_EQ(parsed.events().size(), 1u);
    auto back = open().eventWithIdentifier(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title(), c.title);
    EXPECT_EQ(back->notes(), c.notes);
    // Proves that the rewrite took place; without it, unchanged blanks could simply mean an
    // untouched file.
    EXPECT_EQ(back->URL(), "https://example.org/");
}

// The folded case has a title of 104 characters, too long for one line, so the blank that marks a
// continuation line must not be mixed up with the title's own. Other cases put blanks next to a
// newline inside the notes, or use values made of nothing but blanks, which must not come back
// empty or missing. The last one has no outer blanks and must gain none.
INSTANTIATE_TEST_SUITE_P(
    TitlesAndNotes, Blanks,
    ::testing::Values(BlanksCase{"Leading", "  Lead", std::nullopt}, BlanksCase{"Trailing", "Trail  ", std::nullopt},
                      BlanksCase{"OnlyBlanks", "   ", std::nullopt}, BlanksCase{"Tabs", "\tTabbed\t", "\t"},
                      BlanksCase{"NotesAroundLines", "Plain", std::string(" first \n second ")},
                      BlanksCase{"NotesEndingInANewLineAndBlank", "x", std::string("line\n ")},
                      BlanksCase{"LongTitleFolded", "  " + std::string(100, 'y') + "  ", std::string("  ")},
                      BlanksCase{"NoBlanks", "Meeting", std::string("Agenda")}),
    [](const ::testing::TestParamInfo<BlanksCase>& blanks) { return std::string(blanks.param.name); });

} // namespace
} // namespace korvalen::calendarstore::testing
