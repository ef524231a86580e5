// The calendar bridge's command line: a command word, then its arguments, as the application
// passes them (save request JSON, the two window arguments of "events", an event identifier).
// The input is the command line with its arguments on separate lines:
//   save\n{"title":...}            the rest of the input is the one JSON argument
//   events\n<start ms>\n<end ms>   every further line is one argument
//   remove\n<identifier>           the rest of the input is the one identifier
// The store holds a few events of its own in a temporary folder, laid out afresh for each input.
#include "CalendarStoreFolder.hpp"
#include "KorvalenCalendar.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
    runBridge(int(argv.size() - 1), argv.data());
    std::fflush(stdout);
    return 0;
}
