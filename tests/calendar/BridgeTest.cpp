// The bridge's commands against the in-memory store: each run goes through runBridge as the
// program's main does, with its standard output and error captured.

#include "FakeCalendarStore.h"
#include "KorvalenCalendar.h"
#include "Url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using nlohmann::json;
using korvalen::Alarm;
using korvalen::Calendar;
using korvalen::CalendarColor;
using korvalen::Participant;

namespace {

// Runs one command and returns its reply line without the line feed. Fails the test unless the
// run wrote exactly one line to standard output, nothing to standard error, and returned 0.
std::string run(std::vector<std::string> words)
{
    // The program name goes in first because argv[0] holds it in a real main, and it must go in
    // before the pointers are taken: an insert can reallocate or shift the strings and leave
    // earlier data() pointers dangling. The vector is passed by value, so runBridge gets writable
    // characters that belong to this call alone.
    words.insert(words.begin(), "korvalen-calendar");
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = runBridge(static_cast<int>(argv.size()), argv.data());
    // Both captures end before the first EXPECT, since a failure message printed while standard
    // output is still captured would end up in the captured text instead of the test log.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(out.empty());
    // The first line feed must also be the last character, which rules out a second line and an
    // unfinished one. For empty output find gives npos and size() - 1 wraps round to the same
    // value, so this check passes; the emptiness check above is what catches that case.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    return out.empty() ? out : out.substr(0, out.size() - 1);
}

// Fixture that puts the global fake store into a known state. Tests that walk a table call SetUp
// again for each case where recorded calls or changed events from the case before would spoil the
// counts.
class Bridge : public testing::Test {
protected:
    void SetUp() override
    {
        resetFakeWorld();
        // One calendar has a source and a colour and the other has neither, so replies can be
        // checked both with the values and with null in their place.
        fakeWorld().calendars = {Calendar{"cal-1", "Work", "Office", CalendarColor{1, 0, 0}},
                                 Calendar{"cal-2", "Home", std::nullopt, std::nullopt}};
        fakeWorld().defaultCalendarIdentifier = "cal-1";
    }

    // The stored event that most tests start from. It sits in cal-2, which is not the default
    // calendar, so a save that wrongly moved it would show. Its times are seconds: 1000 to 2000
    // here is 1000000 to 2000000 in the bridge's milliseconds.
    static FakeEventData existing()
    {
        FakeEventData e;
        e.eventIdentifier = "ev-1";
        e.calendarItemIdentifier = "item-1";
        e.title = "Standup";
        e.startDate = 1000;
        e.endDate = 2000;
        e.calendarIdentifier = "cal-2";
        e.notes = "keep me";
        e.url = "https://example.com/a";
        // Two equal relative alarms and one of another form, so that a save has to clear
        // duplicates and both kinds before it adds the requested ones.
        e.alarms = {Alarm::alarmWithRelativeOffset(-300), Alarm::alarmWithRelativeOffset(-300),
                    Alarm{0, 500.0}};
        return e;
    }
};

// ---------------------------------------------------------------------------------------------

TEST_F(Bridge, CommandWordsAndStatusNames)
{
    struct Case {
        int authorization;
        std::vector<std::string> words;
        std::string reply;
    };
    // No word at all means status, but an empty word is an unknown command. Words match exactly,
    // including case and trailing spaces, while extra arguments after status are ignored.
    // Authorization values outside 0 to 4, here 5 and -1, are reported as denied.
    const Case cases[] = {
        {0, {}, R"({"status":"notDetermined"})"},
        {1, {"status"}, R"({"status":"restricted"})"},
        {2, {"status", "ignored", "args"}, R"({"status":"denied"})"},
        {3, {"status"}, R"({"status":"authorized"})"},
        {4, {"status"}, R"({"status":"writeOnly"})"},
        {5, {"status"}, R"({"status":"denied"})"},
        {-1, {"status"}, R"({"status":"denied"})"},
        {3, {"Status"}, R"({"error":"usage"})"},
        {3, {"status "}, R"({"error":"usage"})"},
        {3, {""}, R"({"error":"usage"})"},
        {3, {"list"}, R"({"error":"usage"})"},
    };
    for (const auto& c : cases) {
        SetUp();
        fakeWorld().authorization = c.authorization;
        // The first word is read only when there is one, as the first case has an empty list.
        EXPECT_EQ(run(c.words), c.reply) << c.authorization << " " << (c.words.empty() ? "" : c.words[0]);
        EXPECT_EQ(fakeWorld().requests, 0) << "status never asks the user";
    }
}

TEST_F(Bridge, AccessChecksGuardEveryCalendarCommand)
{
    struct Case {
        int authorization;
        std::string command;
        bool passes;
    };
    // Reading needs full access (3): events and calendars are refused at write-only (4), where
    // save and remove still pass. Unknown values such as 7 and 9 are refused like a denial.
    const Case cases[] = {
        {3, "events", true},      {4, "events", false},     {0, "events", false},
        {3, "calendars", true},   {4, "calendars", false},  {0, "calendars", false},
        {3, "save", true},        {4, "save", true},        {2, "save", false},
        {1, "save", false},       {9, "save", false},       {4, "remove", true},
        {2, "remove", false},     {0, "remove", false},     {7, "events", false},
    };
    for (const auto& c : cases) {
        SetUp();
        fakeWorld().authorization = c.authorization;
        fakeWorld().events = {existing()};
        // Each command gets arguments it would accept, so only the access check can produce the
        // refusal: a valid save request for ev-1, the id for remove, and for events the window 0
        // to 5000. The trailing "5000" matters to events alone.
        const std::string reply =
            run({c.command, c.command == "save" ? R"({"startMs":1,"endMs":2,"eventId":"ev-1"})"
                                                : c.command == "remove" ? "ev-1" : "0",
                 "5000"});
        // The json object type keeps its keys sorted, so dump() yields "error" before "status",
        // the same text the bridge has to write.
        const std::string refused =
            json{{"error", "access"}, {"status", statusString(c.authorization)}}.dump();
        if (c.passes) {
            // A passing case only has to differ from the refusal; what each command replies is
            // checked in its own test.
            EXPECT_NE(reply, refused) << c.command << " " << c.authorization;
        } else {
            // A refused command must stop before it touches the store: no window query, no lookup,
            // no write, and the event still there.
            EXPECT_EQ(reply, refused) << c.command << " " << c.authorization;
            EXPECT_TRUE(fakeWorld().windows.empty());
            EXPECT_TRUE(fakeWorld().lookups.empty());
            EXPECT_EQ(fakeWorld().saves + fakeWorld().removes, 0);
            EXPECT_EQ(fakeWorld().events.size(), 1u);
        }
        EXPECT_EQ(fakeWorld().requests, 0) << "a check never asks the user";
    }
}

// The answer arrives before the request call returns, so the bridge's wait has to notice an answer
// that was already given instead of blocking for a later one.
TEST_F(Bridge, RequestAnsweredOnTheCallingThread)
{
    fakeWorld().authorization = korvalen::AuthorizationNotDetermined;
    EXPECT_EQ(run({"request"}), R"({"status":"authorized"})");
    EXPECT_EQ(fakeWorld().requests, 1);

    // Asked again when already decided; the answer leaves a decision as it is.
    fakeWorld().authorization = korvalen::AuthorizationDenied;
    EXPECT_EQ(run({"request"}), R"({"status":"denied"})");
    // The count rises to 2, so the bridge passes the request on even when the user has already
    // decided, and does not answer from the current status by itself.
    EXPECT_EQ(fakeWorld().requests, 2);
}

TEST_F(Bridge, RequestWaitsForAnAnswerFromAnotherThread)
{
    fakeWorld().authorization = korvalen::AuthorizationNotDetermined;
    fakeWorld().answer = FakeWorld::Answer::OnOtherThread;
    // Write-only differs from the grant in the test above, so this reply can only come from the
    // status read after the answer.
    fakeWorld().requestGrants = korvalen::AuthorizationWriteOnly;
    // The answer comes 200 ms later; a reply read before it would say notDetermined.
    EXPECT_EQ(run({"request"}), R"({"status":"writeOnly"})");
}

// ---------------------------------------------------------------------------------------------

TEST_F(Bridge, WindowArguments)
{
    struct Case {
        std::vector<std::string> window;
        // The pair the fake recorded as start and end. The command line is in milliseconds and the
        // store in seconds, so "1e3" must arrive as 1.0.
        std::optional<std::pair<double, double>> asked;  // seconds, none: the store is not asked
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Accepted numbers may have a sign, an exponent, a hexadecimal form or be infinite: "0x10" is
    // 16 ms, hence 0.016, and "0x1p5" is 32 ms. Refused are a missing or empty bound, white space
    // on either side, trailing characters, a decimal comma, nan, and an end that is not after the
    // start. Leading white space needs its own check in the bridge if it parses with strtod, which
    // skips it.
    const Case cases[] = {
        {{"1e3", "2e3"}, std::pair{1.0, 2.0}},
        {{"-1500.5", "+1500"}, std::pair{-1.5005, 1.5}},
        {{"0x10", "0x1p5"}, std::pair{0.016, 0.032}},
        {{"0", "inf"}, std::pair{0.0, inf}},
        {{"-INFINITY", "1e300"}, std::pair{-inf, 1e297}},
        {{"1000"}, std::nullopt},
        {{}, std::nullopt},
        {{"1000", "1000"}, std::nullopt},
        {{"2000", "1000"}, std::nullopt},
        {{"", "1000"}, std::nullopt},
        {{" 0", "1000"}, std::nullopt},
        {{"\t0", "1000"}, std::nullopt},
        {{"0", "1000 "}, std::nullopt},
        {{"0", "1000x"}, std::nullopt},
        {{"0", "12abc"}, std::nullopt},
        {{"0", "nan"}, std::nullopt},
        {{"nan", "1000"}, std::nullopt},
        {{"0", "1,5"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SetUp();
        std::vector<std::string> words = {"events"};
        words.insert(words.end(), c.window.begin(), c.window.end());
        const std::string reply = run(words);
        if (c.asked) {
            // ASSERT and not EXPECT, because the next lines index the first window and must not
            // run when there is none.
            ASSERT_EQ(fakeWorld().windows.size(), 1u) << words.size();
            EXPECT_EQ(fakeWorld().windows[0].first, c.asked->first);
            EXPECT_EQ(fakeWorld().windows[0].second, c.asked->second);
        } else {
            // A bad window gives an empty list and not an error, so a caller cannot tell it from a
            // window without events.
            EXPECT_EQ(reply, R"({"events":[]})");
            EXPECT_TRUE(fakeWorld().windows.empty()) << (c.window.empty() ? "" : c.window[0]);
        }
    }
}

TEST_F(Bridge, EventRecordWithEveryField)
{
    // Every field is set, with text that needs care in JSON: quotes, slashes, line feed, tab, a
    // control character and non-ASCII letters.
    FakeEventData e;
    e.eventIdentifier = "A1/x";
    e.title = "Plan \"Q3\" / review";
    e.startDate = 1700000000.5;
    e.endDate = 1700003600;
    e.allDay = true;
    e.status = 3;
    e.location = "Raum 2 – Süd";
    e.calendarIdentifier = "cal-1";
    e.notes = "line1\nline2\t\x01";
    e.url = "https://example.com/m?x=1";
    // The address goes through all its steps here: the scheme matches in capitals, the query is
    // cut off, %40 becomes @ and the result is lower-cased. Status 2 reads accepted and type 1
    // person.
    e.organizer = Participant{"Boss, The", "MAILTO:Boss%40Example.com?subject=hi", 2, 1, true};
    // The first attendee has no name, a URL that is not mailto and an unknown status 9, giving
    // null, null and "unknown". The second has values that all map to names.
    e.attendees = {Participant{std::nullopt, "urn:uuid:1234", 9, 4, false},
                   Participant{"Room", "mailto:room@x.org", 7, 2, false}};
    fakeWorld().events = {e};

    // The comparison covers the exact text: keys in sorted order, slashes written as \/, non-ASCII
    // left as it is, and whole milliseconds without a fraction. The id joins the event identifier
    // and the start, so 1700000000.5 s gives "@1700000000500".
    EXPECT_EQ(run({"events", "0", "2e12"}),
              R"({"events":[{"allDay":true,"attendees":[)"
              R"({"email":null,"isCurrentUser":false,"name":null,"status":"unknown","type":"group"},)"
              R"({"email":"room@x.org","isCurrentUser":false,"name":"Room","status":"inProcess","type":"room"}],)"
              R"("calendarId":"cal-1","calendarTitle":"Work","cancelled":true,"endMs":1700003600000,)"
              R"("id":"A1\/x@1700000000500","location":"Raum 2 – Süd",)"
              R"("notes":"line1\nline2\t\u0001",)"
              R"("organizer":{"email":"boss@example.com","isCurrentUser":true,"name":"Boss, The","status":"accepted","type":"person"},)"
              R"("sourceTitle":"Office","startMs":1700000000500,"title":"Plan \"Q3\" \/ review",)"
              R"("url":"https:\/\/example.com\/m?x=1"}]})");
}

TEST_F(Bridge, EventRecordWithMissingValues)
{
    struct Case {
        FakeEventData event;
        std::string reply;
    };
    // Shows the fallbacks: the item identifier stands in for the missing event identifier, the
    // window start (5000) for the start, and the start for the end.
    FakeEventData bare;  // no identifier, no dates, no calendar
    bare.calendarItemIdentifier = "item-9";
    FakeEventData beforeEpoch;
    beforeEpoch.eventIdentifier = "e";
    // -0.0019 s is -1.9 ms. startMs keeps the fraction, but the id uses the value cut toward zero,
    // so it ends in "@-1" and not "@-2".
    beforeEpoch.startDate = -0.0019;
    beforeEpoch.title = "";
    beforeEpoch.calendarIdentifier = "cal-2";  // a calendar without source and colour
    FakeEventData openEnded;
    openEnded.eventIdentifier = "o";
    openEnded.startDate = 12.25;

    const Case cases[] = {
        {bare,
         R"({"events":[{"allDay":false,"attendees":[],"calendarId":null,"calendarTitle":null,)"
         R"("cancelled":false,"endMs":5000,"id":"item-9@5000","location":null,"notes":null,)"
         R"("organizer":null,"sourceTitle":null,"startMs":5000,"title":"","url":null}]})"},
        {beforeEpoch,
         R"({"events":[{"allDay":false,"attendees":[],"calendarId":"cal-2","calendarTitle":"Home",)"
         R"("cancelled":false,"endMs":-1.9,"id":"e@-1","location":null,"notes":null,)"
         R"("organizer":null,"sourceTitle":null,"startMs":-1.9,"title":"","url":null}]})"},
        {openEnded,
         R"({"events":[{"allDay":false,"attendees":[],"calendarId":null,"calendarTitle":null,)"
         R"("cancelled":false,"endMs":12250,"id":"o@12250","location":null,"notes":null,)"
         R"("organizer":null,"sourceTitle":null,"startMs":12250,"title":"","url":null}]})"},
    };
    for (const auto& c : cases) {
        SetUp();
        fakeWorld().events = {c.event};
        // The window is the same for all cases, and two of the events start outside it. Neither
        // the fake nor the bridge filters them out, so the window matters here only as the
        // substitute start of the bare event.
        EXPECT_EQ(run({"events", "5000", "9000"}), c.reply);
    }
}

TEST_F(Bridge, StatusValuesOfEventsAndParticipants)
{
    // Runs one step past both ends of 0 to 3, so that a test such as "3 or more" in the bridge
    // would fail at 4.
    for (int status = -1; status <= 4; ++status) {
        FakeEventData e = existing();
        e.status = status;
        fakeWorld().events = {e};
        const auto reply = json::parse(run({"events", "0", "5000000"}));
        EXPECT_EQ(reply["events"][0]["cancelled"], status == 3) << status;
    }
    // The position in the list is the numeric value. The last entry stands for the first value
    // past the named ones, which must fall back to "unknown" like 0.
    const std::vector<std::string> statusNames = {"unknown",   "pending",   "accepted",
                                                  "declined",  "tentative", "delegated",
                                                  "completed", "inProcess", "unknown"};
    for (int v = 0; v <= 8; ++v) {
        EXPECT_EQ(participantStatus(v), statusNames[static_cast<std::size_t>(v)]);
    }
    // Checked apart from the loop because a negative value cannot serve as an index into the list.
    EXPECT_EQ(participantStatus(-1), "unknown");
    const std::vector<std::string> typeNames = {"unknown", "person", "room", "resource", "group",
                                                "unknown"};
    for (int v = 0; v <= 5; ++v) {
        EXPECT_EQ(participantType(v), typeNames[static_cast<std::size_t>(v)]);
    }
}

TEST_F(Bridge, NotesAreCutAtWholeCharacters)
{
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // two code points, one character
    // Three people joined by zero-width joiners: five code points and 18 bytes that count as one
    // character.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    struct Case {
        std::string notes;
        std::string expected;
    };
    // 3999 flags are 7998 code points and 31992 bytes, so a limit of 4000 counted in either of
    // those units would cut far too early.
    std::string flags3999;
    for (int i = 0; i < 3999; ++i) {
        flags3999 += flag;
    }
    // The limit is 4000 user-perceived characters. After 3999 flags, "e" with its combining accent
    // is the 4000th and stays whole while "xyz" goes; likewise one family fits and the second is
    // dropped entirely. CR LF counts as one character, so both bytes stay and "b" goes. Empty
    // notes remain an empty string and do not become null.
    const Case cases[] = {
        {std::string(4001, 'a'), std::string(4000, 'a')},
        {std::string(4000, 'a'), std::string(4000, 'a')},
        {flags3999 + "e\xCC\x81" + "xyz", flags3999 + "e\xCC\x81"},
        {std::string(3999, 'a') + family + family, std::string(3999, 'a') + family},
        {std::string(3999, 'a') + "\r\nb", std::string(3999, 'a') + "\r\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        FakeEventData e = existing();
        e.notes = c.notes;
        fakeWorld().events = {e};
        const auto reply = json::parse(run({"events", "0", "5000000"}));
        EXPECT_EQ(reply["events"][0]["notes"], c.expected) << c.notes.size();
    }
}

TEST_F(Bridge, EmailFromParticipantURL)
{
    struct Case {
        std::string url;
        std::optional<std::string> email;
    };
    const Case cases[] = {
        {"mailto:ann@example.com", "ann@example.com"},
        {"MAILTO:Ann%40Example.COM?subject=Hi", "ann@example.com"},
        {"MailTo:ann@x.org?", "ann@x.org"},
        {"mailto:%20%09ann@x.org%C2%A0", "ann@x.org"},
        {"mailto:%0Aann@x.org", "\nann@x.org"},
        {"mailto:%E2%80%83", std::nullopt},  // an em space alone
        {"mailto:%20%20", std::nullopt},
        {"mailto:", std::nullopt},
        {"mailto:?to=a@b.c", std::nullopt},
        {"mailto:100%", "100%"},              // malformed escape: kept undecoded
        {"mailto:A%FF@x.org", "a%ff@x.org"},  // not UTF-8 once decoded: kept undecoded
        {"mailto:%C4%B0STANBUL@x.tr", "i\xCC\x87stanbul@x.tr"},
        {"mailto:%CE%9F%CE%94%CE%9F%CE%A3@x.gr", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82@x.gr"},
        {"urn:uuid:42", std::nullopt},
        {"http://ann@example.com", std::nullopt},
        {"ann@example.com", std::nullopt},
        {"", std::nullopt},
        {"mailtox:ann@x.org", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(emailFrom(c.url), c.email) << c.url;
    }
}

TEST_F(Bridge, CalendarRecordsAndColours)
{
    struct Case {
        std::optional<CalendarColor> color;
        std::optional<std::string> text;
    };
    // Each component is clamped to 0..1, multiplied by 255 and rounded to nearest: 0.5 gives 127.5
    // and so 80, 0.498 gives 126.99 and so 7F, 0.0019 gives 0.48 and so 00, and 0.0021 gives 0.54
    // and so 01.
    const Case cases[] = {
        {CalendarColor{1, 0, 0}, "#FF0000"},
        {CalendarColor{0.5, 0.5, 0.5}, "#808080"},
        {CalendarColor{0.498, 0.2, 1}, "#7F33FF"},
        {CalendarColor{0, 0.0019, 0.0021}, "#000001"},
        {CalendarColor{1.5, -0.2, 0}, "#FF0000"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(colorString(c.color), c.text);
    }
    EXPECT_EQ(run({"calendars"}),
              R"({"calendars":[{"color":"#FF0000","id":"cal-1","sourceTitle":"Office","title":"Work"},)"
              R"({"color":null,"id":"cal-2","sourceTitle":null,"title":"Home"}]})");
    fakeWorld().calendars.clear();
    EXPECT_EQ(run({"calendars"}), R"({"calendars":[]})");
}

// ---------------------------------------------------------------------------------------------

TEST_F(Bridge, SaveRequests)
{
    struct Case {
        std::string request;
        std::string reply;
        bool written;
    };
    // An eventId that is empty or not a string counts as absent and creates an event, whereas an
    // unknown one replies null and writes nothing. Booleans count as 0 and 1, so false to true is
    // a valid span and true to true is empty. The "args" cases are times that are missing, of
    // another type, out of order or too large for a double, a top level that is not an object, and
    // text that is not complete, valid UTF-8 JSON.
    const Case cases[] = {
        {R"({"startMs":1000,"endMs":2000})", R"({"eventId":"saved-2"})", true},
        {R"({"startMs":1000.5,"endMs":2000,"eventId":""})", R"({"eventId":"saved-2"})", true},
        {R"({"startMs":1000,"endMs":2000,"eventId":7})", R"({"eventId":"saved-2"})", true},
        {R"({"startMs":false,"endMs":true})", R"({"eventId":"saved-2"})", true},
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1"})", R"({"eventId":"ev-1"})", true},
        {R"({"startMs":1000,"endMs":2000,"eventId":"nope"})", R"({"eventId":null})", false},
        {R"({"startMs":1000,"endMs":1000})", R"({"error":"args"})", false},
        {R"({"startMs":2000,"endMs":1000})", R"({"error":"args"})", false},
        {R"({"startMs":"1000","endMs":2000})", R"({"error":"args"})", false},
        {R"({"startMs":1000,"endMs":"2000"})", R"({"error":"args"})", false},
        {R"({"endMs":2000})", R"({"error":"args"})", false},
        {R"({"startMs":1000})", R"({"error":"args"})", false},
        {R"({"startMs":null,"endMs":2000})", R"({"error":"args"})", false},
        {R"({"startMs":true,"endMs":true})", R"({"error":"args"})", false},
        {R"({"startMs":1e400,"endMs":2e400})", R"({"error":"args"})", false},
        {R"([{"startMs":1000,"endMs":2000}])", R"({"error":"args"})", false},
        {R"("text")", R"({"error":"args"})", false},
        {R"({"startMs":1000,"endMs":2000)", R"({"error":"args"})", false},
        {R"({"startMs":1000,"endMs":2000} x)", R"({"error":"args"})", false},
        {"{\"startMs\":1000,\"endMs\":2000,\"title\":\"\xFF\"}", R"({"error":"args"})", false},
        {"", R"({"error":"args"})", false},
    };
    for (const auto& c : cases) {
        SetUp();
        fakeWorld().events = {existing()};
        EXPECT_EQ(run({"save", c.request}), c.reply) << c.request;
        // Exactly one write for an accepted request, which also shows that a request with an
        // unknown id never reaches the store's save.
        EXPECT_EQ(fakeWorld().saves, c.written ? 1 : 0) << c.request;
        if (!c.written) {
            EXPECT_EQ(fakeWorld().events.size(), 1u);
        }
    }
    SetUp();
    // A missing request gets the same reply as an empty one.
    EXPECT_EQ(run({"save"}), R"({"error":"args"})");
}

TEST_F(Bridge, SaveSetsTheEventFromTheRequest)
{
    struct Case {
        std::string request;
        std::string title;
        std::optional<std::string> notes;
        std::optional<std::string> url;
        std::vector<double> alarms;  // relative offsets after the save
    };
    // A missing or empty title becomes "Korvalen", but one of spaces is kept. Empty notes
    // overwrite the old ones, while notes of a wrong type leave them. A URL that is empty or does
    // not parse leaves the old one. Alarm minutes count back from the start: 10 gives -600 s, -5
    // gives 300 s after it, and true counts as 1. One entry that is not a number discards the
    // whole list.
    const Case cases[] = {
        // An update without notes, url and alarms keeps notes and URL and drops every alarm.
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1"})", "Korvalen", "keep me",
         "https://example.com/a", {}},
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1","title":"","notes":"","url":"ht tp:x"})",
         "Korvalen", "", "https://example.com/a", {}},
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1","title":"  ","notes":5,"url":"mailto:a@b.c"})",
         "  ", "keep me", "mailto:a@b.c", {}},
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1","url":""})", "Korvalen", "keep me",
         "https://example.com/a", {}},
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1","url":"/relative/path?q#f"})", "Korvalen",
         "keep me", "/relative/path?q#f", {}},
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1","url":"https://ex.com/ä b"})", "Korvalen",
         "keep me", "https://ex.com/%C3%A4%20b", {}},
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1","alarmMinutes":[10,0]})", "Korvalen",
         "keep me", "https://example.com/a", {-600, 0}},
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1","alarmMinutes":[1.5,-5,true]})",
         "Korvalen", "keep me", "https://example.com/a", {-90, 300, -60}},
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1","alarmMinutes":[10,"5"]})", "Korvalen",
         "keep me", "https://example.com/a", {}},
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1","alarmMinutes":10})", "Korvalen",
         "keep me", "https://example.com/a", {}},
        {R"({"startMs":1000,"endMs":2000,"eventId":"ev-1","alarmMinutes":[]})", "Korvalen",
         "keep me", "https://example.com/a", {}},
        {R"({"startMs":1000,"endMs":2000,"title":"New","notes":"n","url":"x:y","alarmMinutes":[15]})",
         "New", "n", "x:y", {-900}},
    };
    for (const auto& c : cases) {
        SetUp();
        FakeEventData e = existing();
        // Set so that the check for false further down shows the save clearing it, and not merely
        // a default.
        e.allDay = true;
        fakeWorld().events = {e};
        const auto reply = json::parse(run({"save", c.request}));
        ASSERT_TRUE(reply.contains("eventId")) << c.request;
        // Looked up by the id in the reply, so the id handed to the caller must really lead to the
        // saved event.
        const FakeEventData* saved = fakeWorld().find(reply["eventId"].get<std::string>());
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(saved->title, c.title) << c.request;
        EXPECT_EQ(saved->notes, c.notes) << c.request;
        EXPECT_EQ(saved->url, c.url) << c.request;
        EXPECT_EQ(saved->startDate, 1.0);
        EXPECT_EQ(saved->endDate, 2.0);
        EXPECT_FALSE(saved->allDay);
        std::vector<double> offsets;
        for (const auto& alarm : saved->alarms) {
            EXPECT_FALSE(alarm.absoluteDate);
            offsets.push_back(alarm.relativeOffset);
        }
        // Compares order as well as values. Zero minutes may come out as -0.0, which equals 0
        // here.
        EXPECT_EQ(offsets, c.alarms) << c.request;
        // A new event goes to the default calendar; an existing one keeps its own.
        EXPECT_EQ(saved->calendarIdentifier,
                  c.request.find("ev-1") != std::string::npos ? "cal-2" : "cal-1");
    }
}

TEST_F(Bridge, SaveFailures)
{
    // With no default calendar a new event has nowhere to go, so the bridge must stop before the
    // save.
    fakeWorld().defaultCalendarIdentifier.reset();
    EXPECT_EQ(run({"save", R"({"startMs":1000,"endMs":2000})"}), R"({"error":"nocalendar"})");
    EXPECT_EQ(fakeWorld().saves, 0);

    SetUp();
    fakeWorld().events = {existing()};
    fakeWorld().refuseWrites = "Disk full / \"sorry\"";
    EXPECT_EQ(run({"save", R"({"startMs":1000,"endMs":2000,"eventId":"ev-1","title":"X"})"}),
              R"({"error":"write","message":"Disk full \/ \"sorry\""})");
    // The new title "X" must not show in the store once the write is refused; a failed update
    // leaves the stored event as it was.
    EXPECT_EQ(fakeWorld().events[0].title, "Standup");
    EXPECT_EQ(run({"save", R"({"startMs":1000,"endMs":2000})"}),
              R"({"error":"write","message":"Disk full \/ \"sorry\""})");
    EXPECT_EQ(fakeWorld().events.size(), 1u);
}

TEST_F(Bridge, Remove)
{
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> refuse;
        std::string reply;
        std::size_t left;
    };
    // remove takes the plain event identifier. "ev-1@1000000" is the form of id that the events
    // command lists for this event, and it matches nothing. An id that is unknown, empty or
    // missing gives false and not an error; only a refused write gives one, and then the event
    // stays.
    const Case cases[] = {
        {{"remove", "ev-1"}, std::nullopt, R"({"removed":true})", 0},
        {{"remove", "ev-1@1000000"}, std::nullopt, R"({"removed":false})", 1},
        {{"remove", "other"}, std::nullopt, R"({"removed":false})", 1},
        {{"remove", ""}, std::nullopt, R"({"removed":false})", 1},
        {{"remove"}, std::nullopt, R"({"removed":false})", 1},
        {{"remove", "ev-1"}, "locked", R"({"error":"write","message":"locked"})", 1},
    };
    for (const auto& c : cases) {
        SetUp();
        fakeWorld().events = {existing()};
        fakeWorld().refuseWrites = c.refuse;
        EXPECT_EQ(run(c.words), c.reply);
        EXPECT_EQ(fakeWorld().events.size(), c.left);
    }
}

TEST(URLParser, AcceptsEncodesOrRefuses)
{
    struct Case {
        std::string text;
        std::optional<std::string> url;
    };
    // Characters a URL may not hold are percent-encoded as UTF-8, and a non-ASCII host is turned
    // into its "xn--" form. Valid escapes stay untouched, so "%7e" is kept, but a stray % becomes
    // %25. Only the first # starts a fragment; the second becomes %23. Brackets are kept around an
    // IPv6 host and encoded in a path. Refused are empty text and a scheme that is empty, starts
    // with a digit or contains a space.
    const Case cases[] = {
        {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
        {"HTTPS://Example.com:8443/", "HTTPS://Example.com:8443/"},
        {"mailto:ann@example.com", "mailto:ann@example.com"},
        {"urn:uuid:7d1c", "urn:uuid:7d1c"},
        {"/relative/path?q", "/relative/path?q"},
        {"relative", "relative"},
        {"http://[::1]:80/x", "http://[::1]:80/x"},
        {"https://ex.com/Köln plan", "https://ex.com/K%C3%B6ln%20plan"},
        {"https://user@bücher.de:81/x", "https://user@xn--bcher-kva.de:81/x"},
        {"https://ex.com/100%", "https://ex.com/100%25"},
        {"https://ex.com/%7e%zz", "https://ex.com/%7e%25zz"},
        {"https://ex.com/a#b#c", "https://ex.com/a#b%23c"},
        {"https://ex.com/[x]", "https://ex.com/%5Bx%5D"},
        {"a\"b<c>", "a%22b%3Cc%3E"},
        {"", std::nullopt},
        {"ht tp://x", std::nullopt},
        {"1http:x", std::nullopt},
        {":x", std::nullopt},
        {"https://a\xE2\x80\x8E" "b.com/", std::nullopt},  // IDNA refuses the direction mark
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korvalen::urlFromString(c.text), c.url) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------

TEST_F(Bridge, RepliesThatCannotBeWrittenBecomeTheEncodeError)
{
    FakeEventData e = existing();
    // \xC3 must be followed by a continuation byte and \x28 is a plain "(", so the title is not
    // valid UTF-8. One such field turns the whole reply into the error.
    e.title = "bad \xC3\x28 bytes";
    fakeWorld().events = {e};
    EXPECT_EQ(run({"events", "0", "5000000"}), R"({"error":"encode"})");

    // An event without a start takes the window start, which may be infinite.
    FakeEventData undated;
    undated.eventIdentifier = "u";
    fakeWorld().events = {undated};
    // "-inf" is a valid window start, but JSON has no way to write an infinite startMs.
    EXPECT_EQ(run({"events", "-inf", "0"}), R"({"error":"encode"})");
    // ... or beyond any 64-bit integer: the id saturates instead of overflowing.
    EXPECT_EQ(json::parse(run({"events", "1e300", "inf"}))["events"][0]["id"],
              "u@9223372036854775807");
}

TEST(TruncatedMs, TowardZeroAndSaturated)
{
    EXPECT_EQ(truncatedMs(-1.9), -1);
    EXPECT_EQ(truncatedMs(1.9), 1);
    EXPECT_EQ(truncatedMs(-0.0), 0);
    // The literal is 2^53 + 1, which a double cannot hold; it is already rounded to 2^53 before
    // the call, hence the result ending in 992.
    EXPECT_EQ(truncatedMs(9007199254740993.0), 9007199254740992LL);
    EXPECT_EQ(truncatedMs(1e300), std::numeric_limits<long long>::max());
    EXPECT_EQ(truncatedMs(-1e300), std::numeric_limits<long long>::min());
    // As a double this literal rounds up to 2^63, one more than the largest long long. A plain
    // cast would be undefined, so the upper bound has to be checked first.
    EXPECT_EQ(truncatedMs(9223372036854775807.0), std::numeric_limits<long long>::max());
    // -2^63 is exact as a double and is itself the smallest long long, so it is a value in range.
    EXPECT_EQ(truncatedMs(-9223372036854775808.0), std::numeric_limits<long long>::min());
    // NaN compares false with every bound, so it needs a case of its own; it gives 0.
    EXPECT_EQ(truncatedMs(std::nan("")), 0);
}

} // namespace
