// Reading the store: recurrence, time zones, all-day and floating times, fields and bad files.
#include "IcsBounds.hpp"
#include "ListingCases.hpp"
#include "StoreFixture.hpp"

#include <algorithm>
#include <iomanip>

namespace korvalen::calendarstore::testing {
namespace {

// Checks what the store gives back for calendar files on disk against expected spans, fields and
// identifiers. ListingTest runs the table below and ProducerCases through one body: set the zone,
// write the file, open the store, list the window, compare the sorted spans. The StoreListing
// tests cover what a span cannot show, such as identifiers, attendees, alarms, broken files and
// text repair. Two of them check the store against a second route to the answer: the same rule
// with a COUNT, and bounds read from the text alone. The files are written before the store that
// reads them is opened.
std::vector<ListingCase> Cases() {
    // Berlin's 09:00 is 08:00 UTC on 29 March 2025 but 07:00 UTC on the 30th, when summer time
    // starts. An all-day event ends one second before its exclusive DTEND, so 1 July in Tokyo runs
    // from 15:00 UTC on 30 June to 14:59:59 UTC on 1 July, and a window opening at 15:00 misses
    // it. New York's two all-day Mondays start at 05:00 and 04:00 UTC, as its clocks change on 9
    // March.
    return {
        {"CountWithExdate", "UTC",
         Ics(Event("DTSTART:20250106T090000Z\nDTEND:20250106T100000Z\nRRULE:FREQ=DAILY;COUNT=5\n"
                   "EXDATE:20250108T090000Z\n")),
         "2025-01-01T00:00:00", "2025-02-01T00:00:00",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-07T09:00:00 2025-01-07T10:00:00",
          "2025-01-09T09:00:00 2025-01-09T10:00:00", "2025-01-10T09:00:00 2025-01-10T10:00:00"}},
        {"Until", "UTC",
         Ics(Event("DTSTART:20250106T090000Z\nDURATION:PT30M\nRRULE:FREQ=WEEKLY;UNTIL=20250120T090000Z\n")),
         "2025-01-01T00:00:00", "2025-03-01T00:00:00",
         {"2025-01-06T09:00:00 2025-01-06T09:30:00", "2025-01-13T09:00:00 2025-01-13T09:30:00",
          "2025-01-20T09:00:00 2025-01-20T09:30:00"}},
        {"RdateAndPeriod", "UTC",
         Ics(Event("DTSTART:20250106T090000Z\nDTEND:20250106T100000Z\nRDATE:20250110T150000Z,20250112T150000Z\n"
                   "RDATE;VALUE=PERIOD:20250114T150000Z/20250114T170000Z\n")),
         "2025-01-01T00:00:00", "2025-02-01T00:00:00",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-10T15:00:00 2025-01-10T16:00:00",
          "2025-01-12T15:00:00 2025-01-12T16:00:00", "2025-01-14T15:00:00 2025-01-14T17:00:00"}},
        {"OverrideMovesItsSlot", "UTC",
         Ics(Event("DTSTART:20250106T090000Z\nDTEND:20250106T100000Z\nRRULE:FREQ=DAILY;COUNT=3\n") +
             Event("RECURRENCE-ID:20250107T090000Z\nDTSTART:20250107T140000Z\nDTEND:20250107T150000Z\n")),
         "2025-01-01T00:00:00", "2025-02-01T00:00:00",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-07T14:00:00 2025-01-07T15:00:00",
          "2025-01-08T09:00:00 2025-01-08T10:00:00"}},
        // RFC 5545 makes DTSTART the first instance even where the rule would not produce it.
        {"StartOutsideTheRuleIsTheFirstOccurrence", "UTC",
         Ics(Event("DTSTART:20251129T090000Z\nDTEND:20251129T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO;UNTIL=20251209T000000Z\n")),
         "2025-11-01T00:00:00", "2025-12-31T00:00:00",
         {"2025-11-29T09:00:00 2025-11-29T10:00:00", "2025-12-01T09:00:00 2025-12-01T10:00:00",
          "2025-12-08T09:00:00 2025-12-08T10:00:00"}},
        {"OpenEndedSince1990", "UTC",
         Ics(Event("DTSTART:19900101T080000Z\nDTEND:19900101T083000Z\nRRULE:FREQ=DAILY\n")),
         "2025-03-03T00:00:00", "2025-03-05T00:00:00",
         {"2025-03-03T08:00:00 2025-03-03T08:30:00", "2025-03-04T08:00:00 2025-03-04T08:30:00"}},
        {"OpenEndedHourlyEveryFifthSince2000", "UTC",
         Ics(Event("DTSTART:20000101T000000Z\nDURATION:PT1M\nRRULE:FREQ=HOURLY;INTERVAL=5\n")),
         "2025-06-17T00:00:00", "2025-06-17T12:00:00",
         // 223176 hours after the start lies 1 hour past a multiple of 5
         {"2025-06-17T04:00:00 2025-06-17T04:01:00", "2025-06-17T09:00:00 2025-06-17T09:01:00"}},
        {"ZoneAcrossDaylightSaving", "UTC",
         Ics(Event("DTSTART;TZID=Europe/Berlin:20250329T090000\nDTEND;TZID=Europe/Berlin:20250329T100000\n"
                   "RRULE:FREQ=DAILY;COUNT=3\nEXDATE;TZID=Europe/Berlin:20250331T090000\n")),
         "2025-03-01T00:00:00", "2025-04-30T00:00:00",
         {"2025-03-29T08:00:00 2025-03-29T09:00:00", "2025-03-30T07:00:00 2025-03-30T08:00:00"}},
        {"WindowsZoneWithItsDefinition", "UTC",
         Ics(Event("DTSTART;TZID=W. Europe Standard Time:20250701T090000\n"
                   "DTEND;TZID=W. Europe Standard Time:20250701T100000\n"),
             kWindowsZone),
         "2025-07-01T00:00:00", "2025-07-02T00:00:00", {"2025-07-01T07:00:00 2025-07-01T08:00:00"}},
        {"WindowsZoneWithoutDefinition", "UTC",
         Ics(Event("DTSTART;TZID=Tokyo Standard Time:20250701T090000\nDURATION:PT1H\n")),
         "2025-07-01T00:00:00", "2025-07-02T00:00:00", {"2025-07-01T00:00:00 2025-07-01T01:00:00"}},
        {"UnknownZoneIsLocal", "America/New_York",
         Ics(Event("DTSTART;TZID=Mars/Olympus:20250701T090000\nDURATION:PT1H\n")),
         "2025-07-01T00:00:00", "2025-07-02T00:00:00", {"2025-07-01T13:00:00 2025-07-01T14:00:00"}},
        {"FloatingInNewYork", "America/New_York", Ics(Event("DTSTART:20250701T090000\nDTEND:20250701T093000\n")),
         "2025-07-01T00:00:00", "2025-07-02T00:00:00", {"2025-07-01T13:00:00 2025-07-01T13:30:00"}},
        {"FloatingInTokyo", "Asia/Tokyo", Ics(Event("DTSTART:20250701T090000\nDTEND:20250701T093000\n")),
         "2025-07-01T00:00:00", "2025-07-02T00:00:00", {"2025-07-01T00:00:00 2025-07-01T00:30:00"}},
        {"AllDayIsLocalMidnight", "Asia/Tokyo",
         Ics(Event("DTSTART;VALUE=DATE:20250701\nDTEND;VALUE=DATE:20250702\n")),
         "2025-06-30T00:00:00", "2025-07-01T15:00:00", {"2025-06-30T15:00:00 2025-07-01T14:59:59"}},
        {"AllDayNotInTheNextDay", "Asia/Tokyo",
         Ics(Event("DTSTART;VALUE=DATE:20250701\nDTEND;VALUE=DATE:20250702\n")),
         "2025-07-01T15:00:00", "2025-07-02T15:00:00", {}},
        {"AllDayOverThreeDays", "UTC", Ics(Event("DTSTART;VALUE=DATE:20250701\nDTEND;VALUE=DATE:20250704\n")),
         "2025-07-02T00:00:00", "2025-07-02T01:00:00", {"2025-07-01T00:00:00 2025-07-03T23:59:59"}},
        {"AllDayWithoutEnd", "UTC", Ics(Event("DTSTART;VALUE=DATE:20250701\n")), "2025-06-01T00:00:00",
         "2025-08-01T00:00:00", {"2025-07-01T00:00:00 2025-07-01T23:59:59"}},
        {"AllDayWeeklyInNewYork", "America/New_York",
         Ics(Event("DTSTART;VALUE=DATE:20250303\nRRULE:FREQ=WEEKLY;COUNT=2\n")), "2025-03-01T00:00:00",
         "2025-04-01T00:00:00",
         {"2025-03-03T05:00:00 2025-03-04T04:59:59", "2025-03-10T04:00:00 2025-03-11T03:59:59"}},
        {"StartedBeforeTheWindow", "UTC", Ics(Event("DTSTART:20250701T230000Z\nDTEND:20250702T010000Z\n")),
         "2025-07-02T00:00:00", "2025-07-03T00:00:00", {"2025-07-01T23:00:00 2025-07-02T01:00:00"}},
        {"ZeroLengthAtWindowStart", "UTC", Ics(Event("DTSTART:20250702T000000Z\n")), "2025-07-02T00:00:00",
         "2025-07-03T00:00:00", {"2025-07-02T00:00:00 2025-07-02T00:00:00"}},
        {"ZeroLengthAtWindowEnd", "UTC", Ics(Event("DTSTART:20250703T000000Z\n")), "2025-07-02T00:00:00",
         "2025-07-03T00:00:00", {}},
        {"EndsAtWindowStart", "UTC", Ics(Event("DTSTART:20250701T230000Z\nDTEND:20250702T000000Z\n")),
         "2025-07-02T00:00:00", "2025-07-03T00:00:00", {}},
    };
}

// GoogleTest builds a new object of this class for each case, so the cases do not share fixture
// members.
class ListingTest : public StoreFixture, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingTest, ListsTheOccurrencesInTheWindow) {
    const ListingCase& c = GetParam();
    // Declared before the store, so it is in scope for opening and listing and outlives the store.
    // Floating and all-day times depend on it: 09:00 without a zone is 13:00 UTC in New York in
    // July and 00:00 UTC in Tokyo.
    const LocalZone zone(c.zone);
    write(calendar("acc", "cal") / "item.ics", c.file);
    VdirStore store = open();
    // Utc reads the window without regard to the case's zone. An empty expected list is a real
    // check here: the event exists but has to fall outside the window.
    EXPECT_EQ(Spans(list(store, Utc(c.from), Utc(c.to))), c.spans);
}

// The generator puts the case's name into the test's name, as in
// Producers/ListingTest.ListsTheOccurrencesInTheWindow/ExdateWinsOverAnOverride, so a single case
// can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Producers, ListingTest, ::testing::ValuesIn(ProducerCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// A second prefix keeps the two tables apart, so a name has to be unique within its own table
// only.
INSTANTIATE_TEST_SUITE_P(Cases, ListingTest, ::testing::ValuesIn(Cases()),
                         [](const auto& param) { return std::string(param.param.name); });

using StoreListing = StoreFixture;

// The override carries a STATUS that the series lacks, so the test also shows that neither side
// takes on the other's status. The UID equals the file's name without its extension, and the
// expected identifiers then have no UID part, unlike good.ics/UID=e1 further down.
TEST_F(StoreListing, OccurrencesShareTheSeriesIdentifierAndADetachedOneHasItsOwn) {
    write(calendar("acc", "cal") / "series.ics",
          Ics(Event("DTSTART:20250106T090000Z\nDTEND:20250106T100000Z\nRRULE:FREQ=DAILY;COUNT=3\n", "series") +
              Event("RECURRENCE-ID:20250107T090000Z\nDTSTART:20250107T140000Z\nDTEND:20250107T150000Z\n"
                    "STATUS:CANCELLED\n",
                    "series")));
    VdirStore store = open();
    auto events = list(store, Utc("2025-01-01T00:00:00"), Utc("2025-02-01T00:00:00"));
    ASSERT_EQ(events.size(), 3u);
    // Taken from the slot the override replaces, 09:00, not from its new start at 14:00, so moving
    // the occurrence again would not change its identifier. Here 1736240400 - 978307200 =
    // 757933200.
    const int64_t slot = static_cast<int64_t>(Utc("2025-01-07T09:00:00")) - 978307200;
    int shared = 0;
    for (const auto& e : events) {
        // The detached occurrence is told apart by its moved start; the other two keep 09:00.
        if (*e->startDate() == Utc("2025-01-07T14:00:00")) {
            EXPECT_EQ(*e->eventIdentifier(), "acc/cal/series.ics/RID=" + std::to_string(slot));
            EXPECT_EQ(e->status(), CalendarEvent::StatusCanceled);
        } else {
            EXPECT_EQ(*e->eventIdentifier(), "acc/cal/series.ics");
            EXPECT_EQ(e->status(), CalendarEvent::StatusNone);
            ++shared;
        }
    }
    // With three events in total, this leaves exactly one for the detached branch. Without the
    // count, a listing that failed to move the override would pass the loop.
    EXPECT_EQ(shared, 2);
    // Both identifiers resolve: the series to its first occurrence, the detached one to itself.
    auto series = store.eventWithIdentifier("acc/cal/series.ics");
    // Stops the test here on a failed lookup, as the next line dereferences the result.
    ASSERT_TRUE(series);
    EXPECT_EQ(*series->startDate(), Utc("2025-01-06T09:00:00"));
    auto detached = store.eventWithIdentifier("acc/cal/series.ics/RID=" + std::to_string(slot));
    ASSERT_TRUE(detached);
    EXPECT_EQ(*detached->startDate(), Utc("2025-01-07T14:00:00"));
    // The slot a day later, 8 January 09:00, is a real occurrence of the series but has no
    // override, so an identifier with its RID must not resolve.
    EXPECT_FALSE(store.eventWithIdentifier("acc/cal/series.ics/RID=" + std::to_string(slot + 86400)));
}

// Writes each rule twice, in files that differ in the COUNT and the UID, and compares the starts
// found in a window five years after DTSTART.
TEST_F(StoreListing, SkippingAheadGivesWhatWalkingFromTheStartGives) {
    // The store skips a rule without COUNT to just before the window; walking from DTSTART with
    // the same rule (as COUNT makes it do) must give the same occurrences.
    const std::vector<std::string> rules = {
        "FREQ=DAILY;INTERVAL=3", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", "FREQ=MONTHLY;BYDAY=-1FR",
        "FREQ=HOURLY;INTERVAL=7", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=2",
        "FREQ=MONTHLY;INTERVAL=5;BYMONTHDAY=15,31"};
    const fs::path dir = calendar("acc", "cal");
    for (size_t i = 0; i < rules.size(); ++i) {
        // The start is given in Berlin time and the window spans both clock changes of 2025, on 30
        // March and 26 October. A skip that lost the local time of day would show up as starts an
        // hour off.
        const std::string start = "DTSTART;TZID=Europe/Berlin:20200102T093000\nDURATION:PT45M\n";
        // The UID repeats the file's name, so the identifiers compared below are the bare path
        // without a UID part.
        write(dir / ("open" + std::to_string(i) + ".ics"), Ics(Event(start + "RRULE:" + rules[i] + "\n", "open" + std::to_string(i))));
        // The COUNT must not run out before the window ends. The densest rule, one instance every
        // 7 hours, reaches 700,000 hours with it, nearly 80 years from 2020.
        write(dir / ("count" + std::to_string(i) + ".ics"),
              Ics(Event(start + "RRULE:" + rules[i] + ";COUNT=100000\n", "count" + std::to_string(i))));
    }
    VdirStore store = open();
    // One listing covers both files of every rule; the loop below sorts its events out by
    // identifier.
    const auto events = list(store, Utc("2025-02-10T00:00:00"), Utc("2025-11-20T00:00:00"));
    for (size_t i = 0; i < rules.size(); ++i) {
        // Inside this loop open names the list and hides the fixture's open(), which has already
        // been called.
        std::vector<std::string> open, counted;
        for (const auto& e : events) {
            const std::string id = *e->eventIdentifier();
            if (id == "acc/cal/open" + std::to_string(i) + ".ics") open.push_back(Iso(*e->startDate()));
            if (id == "acc/cal/count" + std::to_string(i) + ".ics") counted.push_back(Iso(*e->startDate()));
        }
        // Both lists are sorted because the test relies on no order in the listing; the times are
        // fixed-width text, so they sort by date.
        std::sort(open.begin(), open.end());
        std::sort(counted.begin(), counted.end());
        // Two empty lists would be equal and prove nothing. The sparsest rules still reach the
        // window: every fifth month from January 2020 gives June and November 2025, where the 15th
        // exists and the 31st does not, so two starts; the yearly rule gives 30 March.
        EXPECT_FALSE(open.empty()) << rules[i];
        EXPECT_EQ(open, counted) << rules[i];
    }
}

TEST_F(StoreListing, ReadsTheFieldsOfAnEvent) {
    // The user's own address, in another case than the attendee lines use, so isCurrentUser has to
    // ignore case. The empty line after it must not turn other attendees into the user.
    write(root_ / ".addresses", "Me@Example.ORG\n\n");
    write(calendar("acc", "cal") / "meeting.ics",
          Ics(Event("DTSTART:20250701T090000Z\nDTEND:20250701T100000Z\nLOCATION:Room 1\\, west\n"
                    "DESCRIPTION:Line one\\nLine two\nURL:https://example.org/a?b=c\nSTATUS:TENTATIVE\n"
                    "ORGANIZER;CN=\"Boss, The\":MAILTO:boss@example.org\n"
                    "ATTENDEE;CN=Me;PARTSTAT=ACCEPTED;CUTYPE=INDIVIDUAL:mailto:me@example.org\n"
                    "ATTENDEE;PARTSTAT=DECLINED;CUTYPE=ROOM:mailto:room@example.org\n"
                    "ATTENDEE;CUTYPE=RESOURCE;PARTSTAT=TENTATIVE:mailto:beamer@example.org\n"
                    "ATTENDEE;CUTYPE=GROUP;PARTSTAT=DELEGATED:mailto:team@example.org\n"
                    "ATTENDEE;CUTYPE=X-ROBOT;PARTSTAT=X-MAYBE:mailto:bot@example.org\n"
                    "ATTENDEE:mailto:plain@example.org\n"
                    "ATTENDEE;EMAIL=ME@example.org:urn:uuid:1234\n"
                    "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:x\nTRIGGER:-PT15M\nEND:VALARM\n"
                    "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:x\nTRIGGER;RELATED=END:PT5M\nEND:VALARM\n"
                    "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:x\nTRIGGER;VALUE=DATE-TIME:20250701T080000Z\nEND:VALARM\n")));
    VdirStore store = open();
    auto events = list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-02T00:00:00"));
    // The checks below use events[0], so a wrong count has to end the test here.
    ASSERT_EQ(events.size(), 1u);
    const CalendarEvent& e = *events[0];
    EXPECT_EQ(e.title(), "Test");
    // The file holds a backslash before the comma, and in the notes a backslash and an n; both
    // escapes must be undone in the values.
    EXPECT_EQ(e.location(), "Room 1, west");
    EXPECT_EQ(e.notes(), "Line one\nLine two");
    EXPECT_EQ(e.URL(), "https://example.org/a?b=c");
    EXPECT_EQ(e.status(), CalendarEvent::StatusTentative);
    EXPECT_FALSE(e.isAllDay());
    ASSERT_TRUE(e.calendar());
    EXPECT_EQ(e.calendar()->calendarIdentifier, "acc/cal");
    ASSERT_TRUE(e.organizer());
    // The quotes around CN let it hold a comma and are not part of the name. The address keeps the
    // capital MAILTO as the file spells it.
    EXPECT_EQ(e.organizer()->name, "Boss, The");
    EXPECT_EQ(e.organizer()->url, "MAILTO:boss@example.org");
    EXPECT_FALSE(e.organizer()->isCurrentUser);

    // Status and type are plain numbers, so the test pins the values themselves and not just the
    // names of constants. The entries follow the order of the ATTENDEE lines.
    struct Expected { std::optional<std::string> name; std::string url; int status; int type; bool me; };
    // A value the store does not know, such as X-MAYBE or X-ROBOT, gives 0, while a missing
    // parameter gives 1, the same as an INDIVIDUAL type. In the last entry the EMAIL parameter
    // stands in for the urn:uuid address, keeps its spelling, and is what identifies the user.
    const std::vector<Expected> expected = {
        {"Me", "mailto:me@example.org", 2, 1, true},
        {std::nullopt, "mailto:room@example.org", 3, 2, false},
        {std::nullopt, "mailto:beamer@example.org", 4, 3, false},
        {std::nullopt, "mailto:team@example.org", 5, 4, false},
        {std::nullopt, "mailto:bot@example.org", 0, 0, false},
        {std::nullopt, "mailto:plain@example.org", 1, 1, false},
        {std::nullopt, "mailto:ME@example.org", 1, 1, true},
    };
    const auto attendees = e.attendees();
    // The loop indexes attendees by the positions in expected, so the sizes have to agree first.
    ASSERT_EQ(attendees.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].url);
        EXPECT_EQ(attendees[i].name, expected[i].name);
        EXPECT_EQ(attendees[i].url, expected[i].url);
        EXPECT_EQ(attendees[i].participantStatus, expected[i].status);
        EXPECT_EQ(attendees[i].participantType, expected[i].type);
        EXPECT_EQ(attendees[i].isCurrentUser, expected[i].me);
    }
    // An alarm is an offset in seconds from the event's start, or an absolute instant. -PT15M is
    // -900. Five minutes after the end becomes 3600 + 300 = 3900, as the event lasts an hour. The
    // DATE-TIME trigger keeps its instant and has offset 0.
    const std::vector<Alarm> alarms = {Alarm{-900, std::nullopt}, Alarm{3600 + 300, std::nullopt},
                                       Alarm{0, Utc("2025-07-01T08:00:00")}};
    EXPECT_EQ(e.alarms(), alarms);
}

// Puts files the store has to pass over next to a good one: unreadable content, events without a
// usable start, and names or file types that are no items. None of them may stop the listing.
TEST_F(StoreListing, BadFilesAreSkippedAndTheRestListed) {
    const fs::path dir = calendar("acc", "cal");
    const std::string good = Ics(Event("DTSTART:20250701T090000Z\nDTEND:20250701T100000Z\n"));
    write(dir / "good.ics", good);
    write(dir / "garbage.ics", "this is not a calendar\n\x01\x02\xff");
    write(dir / "empty.ics", "");
    write(dir / "truncated.ics", good.substr(0, good.size() / 2));
    // Well formed but without DTSTART, so there is no time at which the event could be listed.
    write(dir / "no-start.ics", Ics("BEGIN:VEVENT\nUID:x\nSUMMARY:No start\nEND:VEVENT\n"));
    write(dir / "bad-start.ics", Ics(Event("DTSTART:2025-07-01 nine o'clock\n", "bad")));
    write(dir / "bad-rule.ics", Ics(Event("DTSTART:20250701T090000Z\nRRULE:FREQ=SOMETIMES;COUNT=x\n", "rule")));
    // A directory and a dangling link that both carry the .ics extension: the name alone must not
    // make an entry an item.
    fs::create_directory(dir / "folder.ics");
    fs::create_symlink(base_ / "missing", dir / "dangling.ics");
    // This file and the hidden one hold a valid event, so reading either would add an identifier
    // with its own path to the result.
    write(dir / "not-an-item.txt", good);
    write(dir / ".hidden.ics", good);
    VdirStore store = open();
    auto events = list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-02T00:00:00"));
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(*e->eventIdentifier());
    // The order in which a directory's entries are read is unspecified, so the identifiers are
    // sorted before the comparison.
    std::sort(ids.begin(), ids.end());
    // A rule libical cannot read leaves the event as its first occurrence; the truncated copy
    // lost its DTSTART and goes with the other broken files.
    EXPECT_EQ(ids, (std::vector<std::string>{"acc/cal/bad-rule.ics/UID=rule", "acc/cal/good.ics/UID=e1"}));
}

TEST_F(StoreListing, InvalidUtf8IsRepairedBeforeItLeavesTheStore) {
    // The byte 0xFF cannot occur in UTF-8, so the test needs a file system that accepts such
    // names.
    const fs::path dir = calendar("acc\xff", "cal");
    // A lone 0xE9 is invalid, while the four bytes at the end are a complete character that must
    // come through unchanged.
    write(dir / "displayname", "Caf\xe9 \xf0\x9f\x8e\x89");
    // 0xC3 announces a second byte, but an opening bracket follows; 0xE2 0x82 is a three-byte
    // character cut short by the line's end.
    write(dir / "item.ics", Ics(Event("DTSTART:20250701T090000Z\nLOCATION:\xc3\x28 and \xe2\x82\n"
                                      "ATTENDEE;CN=Ren\xe9:mailto:r\xe9@example.org\n")));
    VdirStore store = open();
    auto events = list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-02T00:00:00"));
    ASSERT_EQ(events.size(), 1u);
    // EF BF BD is U+FFFD, the replacement character. The bracket after 0xC3 is kept, and the two
    // bytes of the cut character become one replacement, not two.
    EXPECT_EQ(events[0]->location(), "\xEF\xBF\xBD( and \xEF\xBF\xBD");
    EXPECT_EQ(events[0]->attendees().at(0).name, "Ren\xEF\xBF\xBD");
    EXPECT_EQ(events[0]->attendees().at(0).url, "mailto:r\xEF\xBF\xBD@example.org");
    EXPECT_EQ(events[0]->calendar()->title, "Caf\xEF\xBF\xBD \xf0\x9f\x8e\x89");
    EXPECT_EQ(events[0]->calendar()->sourceTitle, "acc\xEF\xBF\xBD");
    // The identifier spells the odd byte so that it survives the trip through JSON.
    EXPECT_EQ(*events[0]->eventIdentifier(), "acc%FF/cal/item.ics/UID=e1");
    // The spelled form has to lead back to the directory with the raw byte. The path without the
    // UID part finds the event too, as the next line checks.
    EXPECT_TRUE(store.eventWithIdentifier("acc%FF/cal/item.ics/UID=e1"));
    EXPECT_TRUE(store.eventWithIdentifier("acc%FF/cal/item.ics"));
}

// Both spellings of "in process": RFC 5545's IN-PROCESS and the older INPROCESS, in any case.
TEST_F(StoreListing, ParticipantStatusInEitherSpelling) {
    // The last two entries guard against loose matching: X-IN-PROCESS contains the known value and
    // IN-PROGRESS starts like it, yet both give 0.
    const std::vector<std::pair<std::string, int>> statuses = {
        {"IN-PROCESS", 7}, {"INPROCESS", 7}, {"in-process", 7}, {"In-Process", 7}, {"NEEDS-ACTION", 1},
        {"COMPLETED", 6},  {"X-IN-PROCESS", 0}, {"IN-PROGRESS", 0}};
    std::string attendees;
    for (size_t i = 0; i < statuses.size(); ++i) {
        // The index keeps the addresses distinct and the lines in table order, so position i in
        // the result belongs to statuses[i].
        attendees += "ATTENDEE;PARTSTAT=" + statuses[i].first + ":mailto:a" + std::to_string(i) + "@example.org\n";
    }
    write(calendar("acc", "cal") / "e.ics", Ics(Event("DTSTART:20250701T090000Z\nDTEND:20250701T100000Z\n" + attendees)));
    VdirStore store = open();
    const auto events = list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-02T00:00:00"));
    ASSERT_EQ(events.size(), 1u);
    const auto listed = events[0]->attendees();
    ASSERT_EQ(listed.size(), statuses.size());
    for (size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(listed[i].participantStatus, statuses[i].second) << statuses[i].first;
    }
}

// Blanks at the ends of a title or notes in files of other programs, as those files have them.
TEST_F(StoreListing, BlanksAtTheEndsOfTitleAndNotesAreKept) {
    // An absent value is nullopt, not an empty string: a SUMMARY with nothing after the colon
    // gives no title, while one of three blanks gives a title of three blanks.
    struct Case { std::string lines; std::optional<std::string> title; std::optional<std::string> notes; };
    // In the folded case the line breaks and one blank after each go, so the pieces are two blanks
    // and start, two blanks and middle, then one blank, end and two blanks.
    const std::vector<Case> cases = {
        {"SUMMARY:  two  \nDESCRIPTION:\\n x \\n \n", "  two  ", "\n x \n "},
        {"SUMMARY;LANGUAGE=en:\tTab\n", "\tTab", std::nullopt},
        {"SUMMARY;X-P=\"a:b\": quoted colon \n", " quoted colon ", std::nullopt},
        {"SUMMARY:   \n", "   ", std::nullopt},
        {"summary:  lower case\n", "  lower case", std::nullopt},
        // Folded: the continuation's first blank is the fold, the next ones are text.
        {"SUMMARY:  start\n   middle\n  end  \n", "  start  middle end  ", std::nullopt},
        // A parameter of the store's own name in a file is not taken for its note.
        {"SUMMARY;X-KORVALEN-BLANKS=ss.ss:Forged\n", "Forged", std::nullopt},
        {"SUMMARY;X-KORVALEN-BLANKS=sss: Forged\n", " Forged", std::nullopt},
        {"SUMMARY:\n", std::nullopt, std::nullopt},
        // A backslash hides the colon after it from libical's parser; the note must not land
        // in the value libical finds elsewhere.
        {"SUMMARY;X-A=\\:Team: sync \n", " sync ", std::nullopt},
        {"SUMMARY;X-A=\\:Team sync\n", "X-A= Team sync", std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].lines);
        // A calendar per case gives each file its own path, so files from earlier rounds can stay
        // in place.
        const fs::path dir = calendar("acc", "c" + std::to_string(i));
        write(dir / "e.ics", Ics("BEGIN:VEVENT\nUID:b" + std::to_string(i) +
                                 "\nDTSTAMP:20250101T000000Z\nDTSTART:20250701T090000Z\n" + cases[i].lines +
                                 "END:VEVENT\n"));
        VdirStore store = open();
        // Looked up by path, which needs neither a window nor the UID, though the UID here differs
        // from the file's name.
        auto event = store.eventWithIdentifier("acc/c" + std::to_string(i) + "/e.ics");
        ASSERT_TRUE(event);
        // Compares optionals, so a missing title and an empty one count as different.
        EXPECT_EQ(event->title(), cases[i].title);
        EXPECT_EQ(event->notes(), cases[i].notes);
    }
}

} // namespace
} // namespace korvalen::calendarstore::testing

namespace korvalen::calendarstore::testing {
namespace {

// A listing passes over files whose text puts their events far from its window; the bounds it
// reads must hold every occurrence libical gives, whatever the zone, and be refused (none) where
// the text cannot tell.
TEST_F(StoreListing, BoundsReadFromTheTextHoldEveryOccurrence) {
    // bounded says whether the text alone must yield bounds. DURATION, RRULE, RDATE in either case
    // and a date that is not in the basic format have to give none.
    struct Case { std::string lines; bool bounded; };
    const std::vector<Case> cases = {
        {"DTSTART;TZID=Pacific/Kiritimati:20250701T000000\nDTEND;TZID=Pacific/Kiritimati:20250701T000100\n", true},
        {"DTSTART;TZID=Etc/GMT+12:20250701T235900\nDTEND;TZID=Etc/GMT+12:20250701T235959\n", true},
        {"DTSTART:20250701T235900\nDTEND:20250701T235959\n", true},  // floating, in the zone below
        {"DTSTART;VALUE=DATE:20250701\nDTEND;VALUE=DATE:20250705\n", true},
        {"DTSTART;VALUE=DATE:20250701\n", true},
        {"DTSTART:20250701T090000Z\nDTEND:20250601T090000Z\n", true},  // ends before it starts
        {"dtstart:20250701T090000Z\n", true},
        {"DTSTART:20250701T090000Z\nDURATION:P30D\n", false},
        {"DTSTART:20250701T090000Z\nRRULE:FREQ=DAILY\n", false},
        {"DTSTART:20250701T090000Z\nrdate:20260101T090000Z\n", false},
        {"DTSTART;VALUE=DATE:2025-07-01\n", false},
    };
    // The two zones lie 14 hours ahead of UTC and, despite the plus sign, 12 hours behind. A
    // floating 23:59 on 1 July is 09:59 UTC that day in the first and 11:59 UTC on 2 July in the
    // second, so the bounds have to allow for both.
    for (const char* zone : {"Pacific/Kiritimati", "Etc/GMT+12"}) {
        const LocalZone local(zone);
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].lines + zone);
            // The zone block is added to every text on purpose: it has DTSTART and RRULE lines of
            // its own, and taking those for the event's would refuse bounds for the bounded cases
            // or stretch them back to 1601.
            const std::string text = Ics(Event(cases[i].lines, "b" + std::to_string(i)), kWindowsZone);
            const auto bounds = IcsBounds::Of(text);
            // Checked in both directions: bounds where none are expected could hide occurrences,
            // and missing bounds mean that a file cannot be passed over.
            ASSERT_EQ(bounds.has_value(), cases[i].bounded);
            // The zone's first letter, P or E, keeps the two rounds apart, as in b0P and b0E.
            const fs::path dir = calendar("acc", "b" + std::to_string(i) + zone[0]);
            write(dir / "e.ics", text);
            VdirStore store = open();
            const auto events = list(store, Utc("2025-01-01T00:00:00"), Utc("2026-01-01T00:00:00"));
            // The unbounded cases must list events too, so a refusal has to mean that the file is
            // read, not that it is empty. It also keeps the loop below from passing without a
            // check.
            ASSERT_FALSE(events.empty());
            // Removed before the continue, so unbounded cases are cleaned up as well and the next
            // listing holds just its own case's events.
            fs::remove_all(dir);
            if (!bounds) continue;
            for (const auto& e : events) {
                // The bounds may be wider than the events but not narrower, and an event may lie
                // exactly on them.
                EXPECT_GE(*e->startDate(), bounds->earliest);
                EXPECT_LE(*e->endDate(), bounds->latest);
            }
        }
    }
}

} // namespace
} // namespace korvalen::calendarstore::testing
