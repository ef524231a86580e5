// korvalen-calendar: one calendar command per run, one JSON line as the reply, exit status 0.

#include "KorvalenCalendar.h"

#include "AccessSignal.h"
#include "JsonWriter.h"
#include "Text.h"
#include "Url.h"

#include <csignal>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <locale.h>
#include <memory>
#include <string_view>
#include <vector>

using nlohmann::json;

namespace {

// Process-wide values, set once at the start of a run.
std::unique_ptr<korvalen::CalendarStore> store;
std::vector<std::string> args;
std::string cmd;

// Whether this run has written its reply.
bool replied = false;

// How long "request" waits for the user's answer.
constexpr double kRequestTimeoutSeconds = 300;

// Notes are cut to this many user-perceived characters.
constexpr std::size_t kNotesLimit = 4000;

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared functions

std::string statusString(int status)
{
    static const char* const names[] = {"notDetermined", "restricted", "denied", "authorized",
                                        "writeOnly"};
    if (status < 0 || status >= static_cast<int>(std::size(names))) {
        return "denied";
    }
    return names[status];
}

static std::string currentStatus()
{
    return statusString(store->authorizationStatusForEvents());
}

// The reply when a reply could not be written.
constexpr std::string_view kEncodeError = R"({"error":"encode"})";

// Writes one reply line from its JSON text. Not flushed here: the end of the process flushes
// standard output.
static void emitText(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    replied = true;
}

static void emit(const json& value)
{
    const auto text = korvalen::writeJSON(value);
    emitText(text ? std::string_view(*text) : kEncodeError);
}

template <class T>
static json orNull(const std::optional<T>& value)
{
    return value ? json(*value) : json(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Access

enum class Guard { None, Read, Write };

// Emits the access error when the check fails; the caller then ends the run.
static bool passesAccessCheck(Guard guard)
{
    if (guard == Guard::None) {
        return true;
    }
    const std::string status = currentStatus();
    const bool passes = guard == Guard::Read
                            ? status == "authorized"
                            : status == "authorized" || status == "writeOnly";
    if (!passes) {
        emit({{"error", "access"}, {"status", status}});
    }
    return passes;
}

static void commandStatus()
{
    emit({{"status", currentStatus()}});
}

static void commandRequest()
{
    // The signal outlives the wait: a completion that arrives after the deadline still finds it.
    auto signal = std::make_shared<korvalen::AccessSignal>();
    store->requestFullAccessToEvents(
        [signal](bool /*granted*/, std::optional<korvalen::StoreError> /*error*/) {
            signal->post();
        });
    signal->waitSeconds(kRequestTimeoutSeconds, korvalen::MainThreadTurn());

    emit({{"status", currentStatus()}});
}

// ---------------------------------------------------------------------------------------------
// Listing

std::string participantStatus(int value)
{
    static const char* const names[] = {"unknown",   "pending",   "accepted",  "declined",
                                        "tentative", "delegated", "completed", "inProcess"};
    if (value < 0 || value >= static_cast<int>(std::size(names))) {
        return "unknown";
    }
    return names[value];
}

std::string participantType(int value)
{
    static const char* const names[] = {"unknown", "person", "room", "resource", "group"};
    if (value < 0 || value >= static_cast<int>(std::size(names))) {
        return "unknown";
    }
    return names[value];
}

std::optional<std::string> emailFrom(const std::string& url)
{
    const auto scheme = korvalen::urlScheme(url);
    if (!scheme || korvalen::lowercased(*scheme) != "mailto") {
        return std::nullopt;
    }
    std::string address = url.substr(std::strlen("mailto:"));
    if (const auto query = address.find('?'); query != std::string::npos) {
        address.resize(query);
    }
    if (auto decoded = korvalen::removingPercentEncoding(address)) {
        address = std::move(*decoded);
    }
    address = korvalen::lowercased(korvalen::trimmingWhitespace(address));
    if (address.empty()) {
        return std::nullopt;
    }
    return address;
}

json participant(const korvalen::Participant& participant)
{
    return {
        {"name", orNull(participant.name)},
        {"email", orNull(emailFrom(participant.url))},
        {"status", participantStatus(participant.participantStatus)},
        {"type", participantType(participant.participantType)},
        {"isCurrentUser", participant.isCurrentUser},
    };
}

long long truncatedMs(double ms)
{
    // Out of range would be undefined behaviour; an event without a start takes the window's
    // start, which the command line may make as large as it likes.
    constexpr double lowest = static_cast<double>(std::numeric_limits<long long>::min());
    constexpr double beyond = -lowest;  // 2^63, the first value past the largest
    if (std::isnan(ms)) {
        return 0;
    }
    if (ms <= lowest) {
        return std::numeric_limits<long long>::min();
    }
    if (ms >= beyond) {
        return std::numeric_limits<long long>::max();
    }
    return static_cast<long long>(ms);
}

std::optional<double> windowArgument(const std::string& text)
{
    if (text.empty() || std::strchr(" \t\n\v\f\r", text[0]) != nullptr) {
        return std::nullopt;
    }
    static const locale_t posix = newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, posix);
    if (end != text.c_str() + text.size()) {
        return std::nullopt;  // trailing characters, or a NUL inside the argument
    }
    return value;
}

static json eventRecord(const korvalen::CalendarEvent& event, double windowStart)
{
    const double start = event.startDate().value_or(windowStart);
    const double end = event.endDate().value_or(start);
    const double startMs = start * 1000;
    const double endMs = end * 1000;
    const std::string identifier = event.eventIdentifier().value_or(event.calendarItemIdentifier());
    const auto calendar = event.calendar();
    std::optional<std::string> notes = event.notes();
    if (notes) {
        notes = korvalen::prefixGraphemeClusters(*notes, kNotesLimit);
    }
    const auto organizer = event.organizer();
    json attendees = json::array();
    for (const auto& attendee : event.attendees()) {
        attendees.push_back(participant(attendee));
    }
    return {
        {"id", identifier + "@" + std::to_string(truncatedMs(startMs))},
        {"title", event.title().value_or("")},
        {"startMs", startMs},
        {"endMs", endMs},
        {"allDay", event.isAllDay()},
        {"cancelled", event.status() == korvalen::CalendarEvent::StatusCanceled},
        {"location", orNull(event.location())},
        {"calendarTitle", calendar ? json(calendar->title) : json(nullptr)},
        {"calendarId", calendar ? json(calendar->calendarIdentifier) : json(nullptr)},
        {"notes", orNull(notes)},
        {"url", orNull(event.URL())},
        {"sourceTitle", calendar ? orNull(calendar->sourceTitle) : json(nullptr)},
        {"organizer", organizer ? participant(*organizer) : json(nullptr)},
        {"attendees", std::move(attendees)},
    };
}

static void commandEvents()
{
    const json noEvents = {{"events", json::array()}};
    if (args.size() < 4) {
        emit(noEvents);
        return;
    }
    const auto startMs = windowArgument(args[2]);
    const auto endMs = windowArgument(args[3]);
    if (!startMs || !endMs || !(*endMs > *startMs)) {
        emit(noEvents);
        return;
    }
    const double start = *startMs / 1000;
    const double end = *endMs / 1000;

    const auto predicate = store->predicateForEvents(start, end, std::nullopt);
    auto events = store->eventsMatchingPredicate(predicate);

    // The reply {"events":[records]} is written record by record, each event let go once written:
    // a tree of every record at once would take several times the reply's own size.
    std::string reply = R"({"events":[)";
    for (auto& event : events) {
        const auto record = korvalen::writeJSON(eventRecord(*event, start));
        if (!record) {
            emitText(kEncodeError);
            return;
        }
        if (&event != &events.front()) {
            reply += ',';
        }
        reply += *record;
        event.reset();
    }
    reply += "]}";
    emitText(reply);
}

std::optional<std::string> colorString(const std::optional<korvalen::CalendarColor>& color)
{
    if (!color) {
        return std::nullopt;
    }
    // Components outside 0 to 1 (and NaN) are held to the nearest end of the range.
    const auto byte = [](double component) {
        const double scaled = std::round(component * 255);
        return static_cast<unsigned>(std::isnan(scaled) ? 0 : std::fmin(std::fmax(scaled, 0), 255));
    };
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", byte(color->red), byte(color->green),
                  byte(color->blue));
    return std::string(text);
}

static void commandCalendars()
{
    json records = json::array();
    for (const auto& calendar : store->calendarsForEvents()) {
        records.push_back({
            {"id", calendar.calendarIdentifier},
            {"title", calendar.title},
            {"sourceTitle", orNull(calendar.sourceTitle)},
            {"color", orNull(colorString(calendar.color))},
        });
    }
    emit({{"calendars", std::move(records)}});
}

// ---------------------------------------------------------------------------------------------
// Save and remove

// A number where the request needs one: any JSON number, and true and false as 1 and 0 (the
// platform reader gives those as number objects too). A numeric string is not a number.
static std::optional<double> requestNumber(const json& value)
{
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    return std::nullopt;
}

static std::optional<double> requestNumber(const json& request, const char* key)
{
    const auto found = request.find(key);
    if (found == request.end()) {
        return std::nullopt;
    }
    return requestNumber(*found);
}

static const std::string* requestString(const json& request, const char* key)
{
    const auto found = request.find(key);
    if (found == request.end() || !found->is_string()) {
        return nullptr;
    }
    return &found->get_ref<const std::string&>();
}

static void commandSave()
{
    const json argsError = {{"error", "args"}};
    if (args.size() < 3) {
        emit(argsError);
        return;
    }
    const json request = json::parse(args[2], nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded() || !request.is_object()) {
        emit(argsError);
        return;
    }
    const auto startMs = requestNumber(request, "startMs");
    if (!startMs) {
        emit(argsError);
        return;
    }
    const auto endMs = requestNumber(request, "endMs");
    if (!endMs || !(*endMs > *startMs)) {
        emit(argsError);
        return;
    }

    std::unique_ptr<korvalen::CalendarEvent> event;
    if (const auto* eventId = requestString(request, "eventId"); eventId && !eventId->empty()) {
        event = store->eventWithIdentifier(*eventId);
        if (!event) {
            emit({{"eventId", nullptr}});
            return;
        }
    } else {
        const auto calendar = store->defaultCalendarForNewEvents();
        if (!calendar) {
            emit({{"error", "nocalendar"}});
            return;
        }
        event = store->newEvent();
        event->setCalendar(*calendar);
    }

    const auto* title = requestString(request, "title");
    event->setTitle(title && !title->empty() ? *title : std::string("Korvalen"));
    // Timed before the dates are set: an all-day event turned timed takes its time zone first.
    event->setAllDay(false);
    event->setStartDate(*startMs / 1000);
    event->setEndDate(*endMs / 1000);
    if (const auto* notes = requestString(request, "notes")) {
        event->setNotes(*notes);
    }
    if (const auto* url = requestString(request, "url")) {
        if (const auto parsed = korvalen::urlFromString(*url)) {
            event->setURL(*parsed);
        }
    }
    for (const auto& alarm : event->alarms()) {
        event->removeAlarm(alarm);
    }
    if (const auto alarmMinutes = request.find("alarmMinutes");
        alarmMinutes != request.end() && alarmMinutes->is_array()) {
        std::vector<double> minutes;
        for (const auto& element : *alarmMinutes) {
            const auto value = requestNumber(element);
            if (!value) {
                minutes.clear();
                break;
            }
            minutes.push_back(*value);
        }
        for (const double m : minutes) {
            event->addAlarm(korvalen::Alarm::alarmWithRelativeOffset(-60 * m + 0.0));
        }
    }

    if (const auto error = store->saveEvent(*event, korvalen::Span::ThisEvent, /*commit=*/true)) {
        emit({{"error", "write"}, {"message", error->localizedDescription}});
        return;
    }
    emit({{"eventId", orNull(event->eventIdentifier())}});
}

static void commandRemove()
{
    if (args.size() < 3) {
        emit({{"removed", false}});
        return;
    }
    const auto event = store->eventWithIdentifier(args[2]);
    if (!event) {
        emit({{"removed", false}});
        return;
    }
    if (const auto error = store->removeEvent(*event, korvalen::Span::ThisEvent, /*commit=*/true)) {
        emit({{"error", "write"}, {"message", error->localizedDescription}});
        return;
    }
    emit({{"removed", true}});
}

// ---------------------------------------------------------------------------------------------
// Dispatch

namespace {

struct Command {
    const char* word;
    Guard guard;
    void (*run)();
};

// Compared in this order, by exact text.
const Command commands[] = {
    {"status", Guard::None, commandStatus},
    {"request", Guard::None, commandRequest},
    {"events", Guard::Read, commandEvents},
    {"calendars", Guard::Read, commandCalendars},
    {"save", Guard::Write, commandSave},
    {"remove", Guard::Write, commandRemove},
};

} // namespace

static void dispatch(int argc, char** argv)
{
    store = korvalen::OpenCalendarStore();
    args.assign(argv, argv + argc);
    cmd = args.size() >= 2 ? args[1] : "status";

    for (const auto& command : commands) {
        if (cmd == command.word) {
            if (passesAccessCheck(command.guard)) {
                command.run();
            }
            return;
        }
    }
    emit({{"error", "usage"}});
}

int runBridge(int argc, char** argv)
{
    replied = false;
    try {
        dispatch(argc, argv);
    } catch (...) {
        // Nothing leaves the program but its one reply line (memory exhausted while building a
        // reply, a store that throws): the reply could not be made.
        if (!replied) {
            emitText(kEncodeError);
        }
    }
    return 0;
}

#ifndef KORVALEN_CALENDAR_NO_MAIN
int main(int argc, char** argv)
{
    // A caller that stops reading must not turn the reply's write into a death by signal:
    // the write fails quietly and the run still ends with status 0.
    std::signal(SIGPIPE, SIG_IGN);
    return runBridge(argc, argv);
}
#endif
