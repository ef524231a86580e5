// The calendar bridge's command line: a command word, then its arguments, as the application
// passes them (save request JSON, the two window arguments of "events", an event identifier).
// The input is the command line with its arguments on separate lines:
//   save\n{"title":...}            the rest of the input is the one JSON argument
//   events\n<start ms>\n<end ms>   every further line is one argument
//   remove\n<identifier>           the rest of the input is the one identifier
// The store holds a few events of its own in a temporary folder, laid out afresh for each input,
// one file as other programs write them (several events, a to-do, properties libical does not
// know). After a save or remove, everything outside the event it named must be as it was
// (CalendarInvariants).
#include "CalendarInvariants.hpp"
#include "CalendarStoreFolder.hpp"
#include "KorvalenCalendar.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>
#include <fcntl.h>

namespace {

korvalen::fuzz::CalendarStoreFolder* gStore = nullptr;

// A weekly series with an edited occurrence and a one-off event with an alarm and attendees.
constexpr const char* kWeekly =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Korvalen fuzz//Fixture//EN\r\n"
    "BEGIN:VEVENT\r\nUID:weekly-standup@fixture\r\nDTSTAMP:20251201T090000Z\r\n"
    "DTSTART;TZID=Europe/Berlin:20251201T093000\r\nDTEND;TZID=Europe/Berlin:20251201T094500\r\n"
    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:weekly-standup@fixture\r\nDTSTAMP:20251201T090000Z\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20260105T093000\r\n"
    "DTSTART;TZID=Europe/Berlin:20260105T100000\r\nDTEND;TZID=Europe/Berlin:20260105T101500\r\n"
    "SUMMARY:Standup (moved)\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
constexpr const char* kReview =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Korvalen fuzz//Fixture//EN\r\n"
    "BEGIN:VEVENT\r\nUID:review@fixture\r\nDTSTAMP:20251201T090000Z\r\n"
    "DTSTART:20260102T140000Z\r\nDTEND:20260102T150000Z\r\nSUMMARY:Review\r\n"
    "DESCRIPTION:Bring the numbers\\, please\r\nURL:https://meet.example.com/review\r\n"
    "ORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
    "ATTENDEE;CN=Bo;PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT:mailto:bo@example.com\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Review\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

constexpr const char* kShared =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Program//EN\r\nX-WR-CALNAME:Team\r\n"
    "BEGIN:VEVENT\r\nUID:planning@fixture\r\nDTSTAMP:20251201T090000Z\r\nSEQUENCE:2\r\n"
    "DTSTART:20260105T080000Z\r\nDTEND:20260105T090000Z\r\nSUMMARY:Planning\r\n"
    "LOCATION:Room   4  \r\nFOO-BAR:unknown\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nEND:VEVENT\r\n"
    "BEGIN:VTODO\r\nUID:todo@fixture\r\nDTSTAMP:20251201T090000Z\r\nSUMMARY:Slides\r\nEND:VTODO\r\n"
    "BEGIN:VEVENT\r\nDTSTAMP:20251201T090000Z\r\nDTSTART:20260106T120000Z\r\nSUMMARY:No UID\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:planning@fixture\r\nDTSTAMP:20251202T090000Z\r\n"
    "RECURRENCE-ID;RANGE=THISANDFUTURE:20260119T080000Z\r\nDTSTART:20260119T100000Z\r\n"
    "DTEND:20260119T110000Z\r\nSUMMARY:Planning (later)\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:lunch@fixture\r\nDTSTAMP:20251201T090000Z\r\n"
    "DTSTART;VALUE=DATE:20260107\r\nSUMMARY;X-A=\\:x: Lunch \r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// The identifier a save or remove names, if any.
std::optional<std::string> Named(const std::vector<std::string>& args)
{
    if (args.size() < 3) {
        return std::nullopt;
    }
    // The program sees each argument up to its first NUL, the command too.
    const std::string command = args[1].c_str();
    const std::string argument = args[2].c_str();
    if (command == "remove") {
        return argument;
    }
    if (command == "save") {
        const auto request = nlohmann::json::parse(argument, nullptr, false);
        if (request.is_object() && request.contains("eventId") && request["eventId"].is_string()) {
            return request["eventId"].get<std::string>();
        }
    }
    return std::nullopt;
}

std::vector<std::string> SplitLines(const std::string& text, size_t maxParts)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        const size_t newline = text.find('\n', start);
        if (newline == std::string::npos) {
            break;
        }
        parts.push_back(text.substr(start, newline - start));
        start = newline + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gStore = new korvalen::fuzz::CalendarStoreFolder;
    // The bridge's replies go to standard output; nobody reads them here.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string command = input.substr(0, newline);
    const std::string rest = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    std::vector<std::string> args{"korvalen-calendar", command};
    if (newline != std::string::npos) {
        const auto parts = SplitLines(rest, command == "events" ? 16 : 1);
        args.insert(args.end(), parts.begin(), parts.end());
    }
    // Arguments arrive as C strings: a NUL ends one.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    gStore->Reset();
    korvalen::fuzz::CalendarStoreFolder::Write(gStore->Team() / "weekly-standup.ics", kWeekly);
    korvalen::fuzz::CalendarStoreFolder::Write(gStore->Team() / "review.ics", kReview);
    korvalen::fuzz::CalendarStoreFolder::Write(gStore->Team() / "shared.ics", kShared);
    const auto before = korvalen::fuzz::Snapshot(gStore->Root());
    runBridge(int(argv.size() - 1), argv.data());
    korvalen::fuzz::CheckOnlyNamedChanged(before, korvalen::fuzz::Snapshot(gStore->Root()), Named(args));
    std::fflush(stdout);
    return 0;
}
