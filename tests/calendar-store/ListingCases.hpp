// Calendar files and what a listing of them must give, shared by the store's listing tests and
// the comparison with khal.
#pragma once

#include "StoreFixture.hpp"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace korvalen::calendarstore::testing {

// Turns events and calendar files into text that can be compared, and tabulates files with the
// spans a listing of them must give. Event and Raw build VEVENT blocks, which ProducerCases passes
// to Ics, with kWindowsZone added where an override names that zone. A test takes a ListingCase,
// sets its zone, writes its file, lists the window and hands the events to Spans, which formats
// them through Iso. Both sides of the comparison are sorted UTC text, so the process's zone can
// change a result only through the store's own reading.
inline std::string Iso(double seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    // gmtime_r rather than localtime_r: cases run under zones such as Asia/Tokyo, while the
    // expected spans stay in UTC.
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    return buffer;
}

// Reduces a listing to one string per event. Both dates are dereferenced unchecked, so the events
// must have a start and an end. An event listed twice gives two equal strings, which makes a case
// fail on duplicates.
inline std::vector<std::string> Spans(const std::vector<std::unique_ptr<CalendarEvent>>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(Iso(*e->startDate()) + " " + Iso(*e->endDate()));
    // Leaves the order of the listing out of the comparison. Sorting the text sorts by time, as
    // the fields have fixed widths and run from year to second; equal starts fall back to the end.
    std::sort(out.begin(), out.end());
    return out;
}

// The cases are positional aggregates, so a field inserted in the middle shifts the values of the
// existing entries. The two khal fields have defaults and can be left off.
struct ListingCase {
    // Becomes the last part of the test's name, so it has to be unique within its list and made of
    // letters and digits; GoogleTest rejects names with blanks or hyphens.
    const char* name;
    const char* zone;  // the process's local zone
    std::string file;  // VCALENDAR content
    // The window is read as UTC, whatever the zone above, and is half open: an event of zero
    // length at its start is listed, one at its end is not.
    const char* from;
    const char* to;
    // Compared element by element with the sorted result of Spans, so an entry out of order fails
    // even when the same spans are listed.
    std::vector<std::string> spans;  // "start end" in UTC, sorted
    // Where khal lists otherwise: why the store is right (RFC 5545), and what khal lists.
    const char* khalDiffers = nullptr;
    // In the same form as spans. Where khalDiffers is set and this stays empty, as for the rule
    // with 86,400 instances a day, the text there says that khal is not compared.
    std::vector<std::string> khalSpans = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing parameter
// instead of the object's bytes.
inline void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

// The TZID is no IANA name, so the block brings its own offsets: +01:00 from the last Sunday of
// October, +02:00 from the last Sunday of March.
inline const std::string kWindowsZone =
    "BEGIN:VTIMEZONE\nTZID:W. Europe Standard Time\n"
    "BEGIN:STANDARD\nDTSTART:16010101T030000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:16010101T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

// The lines have to end with a newline, as END:VEVENT follows directly. Calls that leave out uid
// share e1, which is how an override joins its series: same UID, plus a RECURRENCE-ID in lines.
inline std::string Event(const std::string& lines, const std::string& uid = "e1") {
    return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20250101T000000Z\nSUMMARY:Test\n" + lines + "END:VEVENT\n";
}

// A VEVENT with exactly the given lines after its UID.
inline std::string Raw(const std::string& lines, const std::string& uid = "e1") {
    // Unlike Event, this adds no DTSTAMP, since some revision cases differ in that very property
    // and must supply their own.
    return "BEGIN:VEVENT\nUID:" + uid + "\n" + lines + "SUMMARY:Test\nEND:VEVENT\n";
}

// Files as the big producers write them: revisions, overrides, EXDATE, Outlook's all-day
// overrides, ranges, and rules whose parts multiply.
inline std::vector<ListingCase> ProducerCases() {
    // Gives 09:00 to 10:00 UTC on 6, 7 and 8 January; the cases built on it drop or move the
    // instance of the 7th.
    const std::string daily = "DTSTART:20250106T090000Z\nDTEND:20250106T100000Z\nRRULE:FREQ=DAILY;COUNT=3\n";
    std::string allHours, allMinutes;
    for (int i = 0; i < 60; ++i) {
        // Hours stop at 23, while minutes run to 59 and serve for BYSECOND too. No comma goes
        // before the 0, so a list starts as 0,1,2.
        if (i < 24) allHours += (i ? "," : "") + std::to_string(i);
        allMinutes += (i ? "," : "") + std::to_string(i);
    }
    // The Outlook overrides need matching by date: midnight of 14 July at +02:00 is 22:00 UTC on
    // the 13th, while the all-day instance starts at 00:00 UTC on the 14th in these UTC runs. In
    // the range cases the override moves 09:00 to 11:00 and cuts the length to 30 minutes, and
    // later instances follow. In the last case 2,000,000,000 instances at 86,400 a day last about
    // 23,148 days, some 63 years from 2000.
    return {
        {"RevisionsListOnlyTheLatest", "UTC",
         Ics(Raw("DTSTAMP:20250101T000000Z\nSEQUENCE:1\nDTSTART:20250106T090000Z\nDTEND:20250106T100000Z\n") +
             Raw("DTSTAMP:20250101T000000Z\nSEQUENCE:3\nDTSTART:20250106T110000Z\nDTEND:20250106T120000Z\n") +
             Raw("DTSTAMP:20250101T000000Z\nSEQUENCE:2\nDTSTART:20250106T130000Z\nDTEND:20250106T140000Z\n")),
         "2025-01-01T00:00:00", "2025-02-01T00:00:00", {"2025-01-06T11:00:00 2025-01-06T12:00:00"},
         "khal lists every copy; RFC 5545 3.8.4.7 and 3.8.7.4: copies of one UID without RECURRENCE-ID are "
         "revisions of one component, the one of the highest SEQUENCE being current",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-06T11:00:00 2025-01-06T12:00:00",
          "2025-01-06T13:00:00 2025-01-06T14:00:00"}},
        {"RevisionTieTakesTheLaterStamp", "UTC",
         Ics(Raw("DTSTAMP:20250301T000000Z\nDTSTART:20250106T090000Z\nDTEND:20250106T100000Z\n") +
             Raw("DTSTAMP:20250101T000000Z\nDTSTART:20250106T110000Z\nDTEND:20250106T120000Z\n")),
         "2025-01-01T00:00:00", "2025-02-01T00:00:00", {"2025-01-06T09:00:00 2025-01-06T10:00:00"},
         "khal lists both copies; RFC 5545 3.8.7.2: without METHOD, DTSTAMP is when the component was last "
         "revised, so on a SEQUENCE tie the later DTSTAMP is the current revision",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-06T11:00:00 2025-01-06T12:00:00"}},
        {"RevisionTieTakesTheLaterLastModified", "UTC",
         Ics(Raw("DTSTAMP:20250101T000000Z\nLAST-MODIFIED:20250301T000000Z\nDTSTART:20250106T090000Z\n"
                 "DTEND:20250106T100000Z\n") +
             Raw("DTSTAMP:20250101T000000Z\nLAST-MODIFIED:20250201T000000Z\nDTSTART:20250106T110000Z\n"
                 "DTEND:20250106T120000Z\n")),
         "2025-01-01T00:00:00", "2025-02-01T00:00:00", {"2025-01-06T09:00:00 2025-01-06T10:00:00"},
         "khal lists both copies; RFC 5545 3.8.7.3: LAST-MODIFIED is when the component was last revised",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-06T11:00:00 2025-01-06T12:00:00"}},
        {"ExdateWinsOverAnOverride", "UTC",
         Ics(Event(daily + "EXDATE:20250107T090000Z\n") +
             Event("RECURRENCE-ID:20250107T090000Z\nDTSTART:20250107T140000Z\nDTEND:20250107T150000Z\n")),
         "2025-01-01T00:00:00", "2025-02-01T00:00:00",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-08T09:00:00 2025-01-08T10:00:00"},
         "khal lists the override; RFC 5545 3.8.5.1: EXDATE takes the instance out of the recurrence set, "
         "so there is no instance left for an override to edit",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-07T14:00:00 2025-01-07T15:00:00",
          "2025-01-08T09:00:00 2025-01-08T10:00:00"}},
        {"DuplicateOverridesListOnce", "UTC",
         Ics(Event(daily) +
             Raw("DTSTAMP:20250101T000000Z\nSEQUENCE:2\nRECURRENCE-ID:20250107T090000Z\n"
                 "DTSTART:20250107T160000Z\nDTEND:20250107T170000Z\n") +
             Raw("DTSTAMP:20250101T000000Z\nSEQUENCE:1\nRECURRENCE-ID:20250107T090000Z\n"
                 "DTSTART:20250107T140000Z\nDTEND:20250107T150000Z\n")),
         "2025-01-01T00:00:00", "2025-02-01T00:00:00",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-07T16:00:00 2025-01-07T17:00:00",
          "2025-01-08T09:00:00 2025-01-08T10:00:00"},
         "khal takes the first copy in the file; RFC 5545 3.8.7.4: of two revisions of one instance "
         "(same UID and RECURRENCE-ID) the higher SEQUENCE is current",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-07T14:00:00 2025-01-07T15:00:00",
          "2025-01-08T09:00:00 2025-01-08T10:00:00"}},
        {"OutlookAllDayOverrideInSummer", "UTC",
         Ics(Event("DTSTART;VALUE=DATE:20250707\nDTEND;VALUE=DATE:20250708\nRRULE:FREQ=WEEKLY;COUNT=3\n") +
                 Event("RECURRENCE-ID;TZID=W. Europe Standard Time:20250714T000000\n"
                       "DTSTART;VALUE=DATE:20250716\nDTEND;VALUE=DATE:20250717\n"),
             kWindowsZone),
         "2025-07-01T00:00:00", "2025-08-01T00:00:00",
         {"2025-07-07T00:00:00 2025-07-07T23:59:59", "2025-07-16T00:00:00 2025-07-16T23:59:59",
          "2025-07-21T00:00:00 2025-07-21T23:59:59"},
         "khal keeps the series' 14 July as well; RFC 5545 3.8.4.4: RECURRENCE-ID names the instance by "
         "its original start, and midnight of 14 July in the override's zone is the all-day instance of "
         "14 July (Outlook writes all-day overrides so)",
         {"2025-07-07T00:00:00 2025-07-07T23:59:59", "2025-07-14T00:00:00 2025-07-14T23:59:59",
          "2025-07-16T00:00:00 2025-07-16T23:59:59", "2025-07-21T00:00:00 2025-07-21T23:59:59"}},
        {"OutlookAllDayOverrideInWinter", "UTC",
         Ics(Event("DTSTART;VALUE=DATE:20250106\nDTEND;VALUE=DATE:20250107\nRRULE:FREQ=WEEKLY;COUNT=3\n") +
                 Event("RECURRENCE-ID;TZID=W. Europe Standard Time:20250113T000000\n"
                       "DTSTART;VALUE=DATE:20250115\nDTEND;VALUE=DATE:20250116\n"),
             kWindowsZone),
         "2025-01-01T00:00:00", "2025-02-01T00:00:00",
         {"2025-01-06T00:00:00 2025-01-06T23:59:59", "2025-01-15T00:00:00 2025-01-15T23:59:59",
          "2025-01-20T00:00:00 2025-01-20T23:59:59"},
         "khal keeps the series' 13 January as well; RFC 5545 3.8.4.4, as in summer",
         {"2025-01-06T00:00:00 2025-01-06T23:59:59", "2025-01-13T00:00:00 2025-01-13T23:59:59",
          "2025-01-15T00:00:00 2025-01-15T23:59:59", "2025-01-20T00:00:00 2025-01-20T23:59:59"}},
        {"ThisAndFutureMovesTheLaterOccurrences", "UTC",
         Ics(Event("DTSTART:20250106T090000Z\nDTEND:20250106T100000Z\nRRULE:FREQ=DAILY;COUNT=5\n") +
             Event("RECURRENCE-ID;RANGE=THISANDFUTURE:20250108T090000Z\nDTSTART:20250108T110000Z\n"
                   "DTEND:20250108T113000Z\n")),
         "2025-01-01T00:00:00", "2025-02-01T00:00:00",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-07T09:00:00 2025-01-07T10:00:00",
          "2025-01-08T11:00:00 2025-01-08T11:30:00", "2025-01-09T11:00:00 2025-01-09T11:30:00",
          "2025-01-10T11:00:00 2025-01-10T11:30:00"}},
        {"ThisAndFutureThenOneOccurrence", "UTC",
         Ics(Event("DTSTART:20250106T090000Z\nDTEND:20250106T100000Z\nRRULE:FREQ=DAILY;COUNT=5\n") +
             Event("RECURRENCE-ID;RANGE=THISANDFUTURE:20250108T090000Z\nDTSTART:20250108T110000Z\n"
                   "DTEND:20250108T113000Z\n") +
             Event("RECURRENCE-ID:20250109T090000Z\nDTSTART:20250109T150000Z\nDTEND:20250109T160000Z\n")),
         "2025-01-01T00:00:00", "2025-02-01T00:00:00",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-07T09:00:00 2025-01-07T10:00:00",
          "2025-01-08T11:00:00 2025-01-08T11:30:00", "2025-01-09T15:00:00 2025-01-09T16:00:00",
          "2025-01-10T11:00:00 2025-01-10T11:30:00"},
         "khal drops the override of 9 January under the range; RFC 5545 3.8.4.4: a component with its "
         "own RECURRENCE-ID defines that instance, also inside an earlier THISANDFUTURE range",
         {"2025-01-06T09:00:00 2025-01-06T10:00:00", "2025-01-07T09:00:00 2025-01-07T10:00:00",
          "2025-01-08T11:00:00 2025-01-08T11:30:00", "2025-01-09T11:00:00 2025-01-09T11:30:00",
          "2025-01-10T11:00:00 2025-01-10T11:30:00"}},
        // 86,400 instances a day since 2000 under a COUNT that cannot run out by 2026: the
        // listing skips ahead instead of counting them.
        {"CountedRuleWithManyInstancesPerDaySkipsAhead", "UTC",
         Ics(Event("DTSTART:20000101T000000Z\nRRULE:FREQ=DAILY;COUNT=2000000000;BYHOUR=" + allHours +
                   ";BYMINUTE=" + allMinutes + ";BYSECOND=" + allMinutes + "\n")),
         "2026-03-10T12:00:00", "2026-03-10T12:00:03",
         {"2026-03-10T12:00:00 2026-03-10T12:00:00", "2026-03-10T12:00:01 2026-03-10T12:00:01",
          "2026-03-10T12:00:02 2026-03-10T12:00:02"},
         "not compared: khal expands every instance of a rule into its cache up to 2037"},
    };
}

} // namespace korvalen::calendarstore::testing
