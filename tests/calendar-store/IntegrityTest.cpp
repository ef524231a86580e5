// Files other programs wrote: a save or remove changes the bytes of the event it names and no
// other byte of the file; identifiers name one event for as long as it exists.
#include "StoreFixture.hpp"

#include "StoreIdentifier.hpp"

#include <map>
#include <set>

namespace korvalen::calendarstore::testing {
namespace {

// Lines joined with the given line end (files come with CRLF, LF, or a mix).
std::string Lines(const std::vector<std::string>& lines, const std::string& end) {
    std::string out;
    for (const auto& l : lines) out += l + end;
    return out;
}

// What another program left around the named event: a time zone, an event with properties
// libical does not know and blank runs, a to-do and a journal entry, folded lines.
std::vector<std::string> Neighbours() {
    return {"BEGIN:VEVENT",
            "UID:neighbour@example.org",
            "DTSTAMP:20250101T000000Z",
            "DTSTART;TZID=Europe/Berlin:20250702T090000",
            "DURATION:PT1H",
            "SUMMARY:Neighbour  with   blanks ",
            "LOCATION:Room   4  ",
            "FOO-BAR:unknown to libical",
            "X-VENDOR;X-P=\"a:b\":kept as it is",
            "DESCRIPTION:A long line that another program folded at a place of its own choosing",
            "  and continued here",
            "END:VEVENT",
            "BEGIN:VTODO",
            "UID:todo@example.org",
            "DTSTAMP:20250101T000000Z",
            "SUMMARY:Buy milk",
            "X-APPLE-SORT-ORDER:5",
            "END:VTODO",
            "BEGIN:VJOURNAL",
            "UID:journal@example.org",
            "DTSTAMP:20250101T000000Z",
            "DESCRIPTION:Dear diary",
            "END:VJOURNAL"};
}

std::vector<std::string> Named(const std::string& uid, const std::string& extra = "") {
    std::vector<std::string> out = {"BEGIN:VEVENT", "UID:" + uid, "DTSTAMP:20250101T000000Z",
                                    "DTSTART:20250701T090000Z", "DTEND:20250701T100000Z", "SUMMARY:Named",
                                    "FOO-BAZ:the named event's own unknown property"};
    if (!extra.empty()) out.push_back(extra);
    out.push_back("END:VEVENT");
    return out;
}

const std::vector<std::string> kHead = {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Other//Program//EN",
                                        "X-WR-CALNAME:Team"};
const std::vector<std::string> kZone = {"BEGIN:VTIMEZONE", "TZID:Europe/Berlin", "BEGIN:STANDARD",
                                        "DTSTART:19701025T030000", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100",
                                        "END:STANDARD", "END:VTIMEZONE"};

using Integrity = StoreFixture;

// The file is head + named + tail; after the change it must still start with head and end with
// tail, byte for byte, whatever the line ends.
struct SpliceCase {
    const char* name;
    std::string lineEnd;
    std::string operation;  // "title", "remove", "alarm", "detach", "exclude"
    std::string named;      // extra line of the named event
};

void PrintTo(const SpliceCase& c, std::ostream* os) { *os << c.name; }

class Splicing : public Integrity, public ::testing::WithParamInterface<SpliceCase> {};

TEST_P(Splicing, OnlyTheNamedEventsBytesChange) {
    const SpliceCase& c = GetParam();
    authorize();
    const fs::path dir = calendar("acc", "cal");
    std::vector<std::string> headLines = kHead;
    headLines.insert(headLines.end(), kZone.begin(), kZone.end());
    const std::string head = Lines(headLines, c.lineEnd);
    const std::string named = Lines(Named("named@example.org", c.named), c.lineEnd);
    std::vector<std::string> tailLines = Neighbours();
    tailLines.push_back("END:VCALENDAR");
    const std::string tail = Lines(tailLines, c.lineEnd);
    write(dir / "team.ics", head + named + tail);

    VdirStore store = open();
    const std::string id = "acc/cal/team.ics/UID=named@example.org";
    auto event = store.eventWithIdentifier(id);
    ASSERT_TRUE(event);
    if (c.operation == "remove") {
        ASSERT_FALSE(store.removeEvent(*event, Span::ThisEvent, true));
        EXPECT_EQ(read(dir / "team.ics"), head + tail);
        EXPECT_FALSE(store.eventWithIdentifier(id));
        return;
    }
    if (c.operation == "title") event->setTitle("Renamed");
    if (c.operation == "alarm") event->addAlarm(Alarm::alarmWithRelativeOffset(-600));
    if (c.operation == "exclude" || c.operation == "detach") {
        // The second occurrence of the named series.
        std::unique_ptr<CalendarEvent> second;
        for (auto& e : list(store, Utc("2025-07-02T00:00:00"), Utc("2025-07-03T00:00:00"))) {
            if (e->eventIdentifier() == id) second = std::move(e);
        }
        ASSERT_TRUE(second);
        if (c.operation == "exclude") {
            ASSERT_FALSE(store.removeEvent(*second, Span::ThisEvent, true));
        } else {
            second->setTitle("Moved");
            second->setStartDate(Utc("2025-07-02T15:00:00"));
            second->setEndDate(Utc("2025-07-02T16:00:00"));
            ASSERT_FALSE(store.saveEvent(*second, Span::ThisEvent, true));
        }
    } else {
        ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
    }
    const std::string after = read(dir / "team.ics");
    ASSERT_GE(after.size(), head.size() + tail.size());
    EXPECT_EQ(after.substr(0, head.size()), head);
    EXPECT_EQ(after.substr(after.size() - tail.size()), tail);
    const std::string changed = after.substr(head.size(), after.size() - head.size() - tail.size());
    // The named event keeps what the change does not touch, its unknown property included, and
    // its lines end as the file's do.
    EXPECT_NE(changed.find("FOO-BAZ:the named event's own unknown property" + c.lineEnd), std::string::npos) << changed;
    EXPECT_EQ(changed.find("X-LIC"), std::string::npos) << changed;
    if (c.lineEnd == "\n") {
        EXPECT_EQ(changed.find('\r'), std::string::npos) << changed;
    } else {
        for (size_t at = 0; (at = changed.find('\n', at)) != std::string::npos; ++at) {
            EXPECT_EQ(changed[at - 1], '\r') << changed;
        }
    }

    VdirStore again = open();
    const auto listed = list(again, Utc("2025-07-01T00:00:00"), Utc("2025-07-04T00:00:00"));
    std::multiset<std::string> titles;
    for (const auto& e : listed) titles.insert(*e->title());
    if (c.operation == "title") {
        EXPECT_EQ(titles, (std::multiset<std::string>{"Renamed", "Neighbour  with   blanks "}));
    } else if (c.operation == "exclude") {
        EXPECT_EQ(titles, (std::multiset<std::string>{"Named", "Named", "Neighbour  with   blanks "}));
    } else if (c.operation == "detach") {
        EXPECT_EQ(titles, (std::multiset<std::string>{"Named", "Moved", "Named", "Neighbour  with   blanks "}));
    }
    auto neighbour = again.eventWithIdentifier("acc/cal/team.ics/UID=neighbour@example.org");
    ASSERT_TRUE(neighbour);
    EXPECT_EQ(neighbour->location(), "Room   4  ");
}

INSTANTIATE_TEST_SUITE_P(
    OtherProgramsFiles, Splicing,
    ::testing::Values(SpliceCase{"TitleCrlf", "\r\n", "title", ""}, SpliceCase{"TitleLf", "\n", "title", ""},
                      SpliceCase{"AlarmLf", "\n", "alarm", ""}, SpliceCase{"RemoveCrlf", "\r\n", "remove", ""},
                      SpliceCase{"RemoveLf", "\n", "remove", ""},
                      SpliceCase{"ExcludeAnOccurrence", "\r\n", "exclude", "RRULE:FREQ=DAILY;COUNT=3"},
                      SpliceCase{"DetachAnOccurrenceLf", "\n", "detach", "RRULE:FREQ=DAILY;COUNT=3"}),
    [](const ::testing::TestParamInfo<SpliceCase>& splice) { return std::string(splice.param.name); });

TEST_F(Integrity, RemovingTheLastEventKeepsAFileThatHoldsMore) {
    authorize();
    const fs::path dir = calendar("acc", "cal");
    const std::vector<std::string> todo = {"BEGIN:VTODO", "UID:todo", "DTSTAMP:20250101T000000Z", "SUMMARY:Buy milk",
                                           "END:VTODO"};
    std::vector<std::string> before = kHead, after = kHead;
    for (const auto& l : Named("last")) before.push_back(l);
    for (const auto& l : todo) {
        before.push_back(l);
        after.push_back(l);
    }
    before.push_back("END:VCALENDAR");
    after.push_back("END:VCALENDAR");
    write(dir / "last.ics", Lines(before, "\r\n"));
    // A file with nothing but the event (and its time zone) goes with it.
    std::vector<std::string> alone = kHead;
    alone.insert(alone.end(), kZone.begin(), kZone.end());
    for (const auto& l : Named("alone")) alone.push_back(l);
    alone.push_back("END:VCALENDAR");
    write(dir / "alone.ics", Lines(alone, "\r\n"));

    VdirStore store = open();
    for (const char* id : {"acc/cal/last.ics", "acc/cal/alone.ics"}) {
        auto event = store.eventWithIdentifier(id);
        ASSERT_TRUE(event) << id;
        ASSERT_FALSE(store.removeEvent(*event, Span::ThisEvent, true));
    }
    ASSERT_TRUE(fs::exists(dir / "last.ics"));
    EXPECT_EQ(read(dir / "last.ics"), Lines(after, "\r\n"));
    EXPECT_FALSE(fs::exists(dir / "alone.ics"));
}

// An identifier never passes to another event: once its event is gone it names nothing, and
// the identifiers of the events that remain stay as they were listed.
TEST_F(Integrity, IdentifiersOutliveNothingAndNeverMove) {
    authorize();
    const fs::path dir = calendar("acc", "cal");
    std::vector<std::string> lines = kHead;
    for (const auto& uid : {"a", "b"}) {
        for (const auto& l : Named(uid)) lines.push_back(l);
    }
    // Two events without a UID, and one whose UID is not UTF-8.
    for (const auto& title : {"First anonymous", "Second anonymous"}) {
        for (const auto& l : {std::string("BEGIN:VEVENT"), std::string("DTSTAMP:20250101T000000Z"),
                              std::string("DTSTART:20250701T120000Z"), std::string("SUMMARY:") + title,
                              std::string("END:VEVENT")}) {
            lines.push_back(l);
        }
    }
    for (const auto& l : Named("caf\xe9")) lines.push_back(l);
    lines.push_back("END:VCALENDAR");
    write(dir / "shared.ics", Lines(lines, "\r\n"));

    const auto listed = [&] {
        VdirStore store = open();
        std::map<std::string, std::string> byId;  // identifier -> title
        for (const auto& e : list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-02T00:00:00"))) {
            EXPECT_TRUE(byId.emplace(*e->eventIdentifier(), *e->title()).second) << "shared " << *e->eventIdentifier();
        }
        return byId;
    };
    const auto before = listed();
    ASSERT_EQ(before.size(), 5u);
    EXPECT_EQ(before.count("acc/cal/shared.ics/UID=a"), 1u);
    EXPECT_EQ(before.count("acc/cal/shared.ics/UID=caf%E9"), 1u);
    std::string anonymous;
    for (const auto& [id, title] : before) {
        if (title == "First anonymous") anonymous = id;
    }
    ASSERT_NE(anonymous.find("/NOUID="), std::string::npos) << anonymous;

    // Each removal takes its own event, once; the second attempt finds nothing.
    for (const std::string& id : std::vector<std::string>{"acc/cal/shared.ics/UID=a", anonymous,
                                                          "acc/cal/shared.ics/UID=caf%E9"}) {
        SCOPED_TRACE(id);
        VdirStore store = open();
        auto event = store.eventWithIdentifier(id);
        ASSERT_TRUE(event);
        ASSERT_FALSE(store.removeEvent(*event, Span::ThisEvent, true));
        EXPECT_FALSE(store.eventWithIdentifier(id));
        EXPECT_FALSE(open().eventWithIdentifier(id));
    }
    EXPECT_FALSE(open().eventWithIdentifier("acc/cal/shared.ics"));  // the short form names no one of several
    auto now = listed();
    std::map<std::string, std::string> expected;
    for (const auto& [id, title] : before) {
        if (id != "acc/cal/shared.ics/UID=a" && id != anonymous && id != "acc/cal/shared.ics/UID=caf%E9") {
            expected[id] = title;
        }
    }
    EXPECT_EQ(now, expected);
    EXPECT_EQ(read(dir / "shared.ics").find("caf\xe9"), std::string::npos);

    // Down to its last event, the file still lists it as before; a save of it works.
    {
        VdirStore store = open();
        std::string second;
        for (const auto& [id, title] : now) {
            if (title == "Second anonymous") second = id;
        }
        auto event = store.eventWithIdentifier(second);
        ASSERT_TRUE(event);
        ASSERT_FALSE(store.removeEvent(*event, Span::ThisEvent, true));
    }
    now = listed();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now.begin()->first, "acc/cal/shared.ics/UID=b");
    VdirStore store = open();
    auto b = store.eventWithIdentifier("acc/cal/shared.ics/UID=b");
    ASSERT_TRUE(b);
    b->setTitle("B renamed");
    ASSERT_FALSE(store.saveEvent(*b, Span::ThisEvent, true));
    EXPECT_EQ(b->eventIdentifier(), "acc/cal/shared.ics/UID=b");
}

TEST_F(Integrity, AnEventWithoutUidGetsOneWhenSaved) {
    authorize();
    const fs::path dir = calendar("acc", "cal");
    const std::string other = Lines(Named("other"), "\r\n");
    const std::string head = Lines(kHead, "\r\n");
    write(dir / "x.ics", head + Lines({"BEGIN:VEVENT", "DTSTAMP:20250101T000000Z", "DTSTART:20250701T120000Z",
                                       "SUMMARY:Nameless", "END:VEVENT"},
                                      "\r\n") +
                             other + "END:VCALENDAR\r\n");
    VdirStore store = open();
    const auto events = list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-02T00:00:00"));
    ASSERT_EQ(events.size(), 2u);
    std::string id;
    for (const auto& e : events) {
        if (e->title() == "Nameless") id = *e->eventIdentifier();
    }
    auto event = store.eventWithIdentifier(id);
    ASSERT_TRUE(event);
    event->setTitle("Named now");
    ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
    const std::string saved = *event->eventIdentifier();
    EXPECT_NE(saved.find("/UID="), std::string::npos) << saved;
    auto back = open().eventWithIdentifier(saved);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title(), "Named now");
    const std::string text = read(dir / "x.ics");
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - other.size() - 15), other + "END:VCALENDAR\r\n");
}

TEST_F(Integrity, AFileWhoseComponentsDoNotPairUpIsNotRewritten) {
    authorize();
    const fs::path dir = calendar("acc", "cal");
    // libical reads the event (it passes over the stray END); the store cannot tell what else
    // the file holds, so it leaves it as it is and says so.
    const std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:open\r\nDTSTAMP:20250101T000000Z\r\n"
                             "DTSTART:20250701T090000Z\r\nSUMMARY:Open\r\nEND:VEVENT\r\nEND:VTODO\r\n"
                             "END:VCALENDAR\r\n";
    write(dir / "open.ics", text);
    VdirStore store = open();
    auto event = store.eventWithIdentifier("acc/cal/open.ics");
    ASSERT_TRUE(event);
    event->setTitle("Changed");
    const auto error = store.saveEvent(*event, Span::ThisEvent, true);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->localizedDescription.empty());
    ASSERT_TRUE(store.removeEvent(*event, Span::ThisEvent, true));
    EXPECT_EQ(read(dir / "open.ics"), text);
}

} // namespace
} // namespace korvalen::calendarstore::testing
