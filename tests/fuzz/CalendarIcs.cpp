// Calendar files as other programs and servers write them: the input is the whole content of one
// .ics file in a synced calendar folder. The bridge lists it through the vdir store (libical, the
// store's own recurrence expansion and time zones) over a four-year window where its events are,
// and writes its records; then the file's event is looked up by its identifier, saved back
// unchanged and removed, as the application does with an event it shows, and so are a few of the
// events the listing gave (an occurrence saved is detached). After every save and remove the
// store must have left alone everything outside the event it was given (CalendarInvariants).
//
// And the store must have written the event it was given, not another one of the file: a save
// that succeeds shows the saved title under the identifier it answered, and a remove that
// succeeds leaves no occurrence of that identifier at that start. A store that matched an event
// to the wrong text block (by position, where two readings of the file disagree) breaks these;
// one that cannot match them must refuse the write.
#include "CalendarInvariants.hpp"
#include "CalendarStoreFolder.hpp"
#include "IcsBounds.hpp"
#include "KorvalenCalendar.h"

#include <CalendarStore.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

korvalen::fuzz::CalendarStoreFolder* gStore = nullptr;

constexpr double kYear = 365.25 * 86400;

// Seconds since 1970 of the first DTSTART's date (YYYYMMDD after its colon), if there is one,
// so that the window is where the file's events are.
std::optional<double> FirstStart(const std::string& text)
{
    const size_t property = text.find("DTSTART");
    if (property == std::string::npos) {
        return std::nullopt;
    }
    const size_t colon = text.find(':', property);
    if (colon == std::string::npos || colon + 9 > text.size()) {
        return std::nullopt;
    }
    for (size_t i = colon + 1; i < colon + 9; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return std::nullopt;
        }
    }
    std::tm day{};
    day.tm_year = std::stoi(text.substr(colon + 1, 4)) - 1900;
    day.tm_mon = std::stoi(text.substr(colon + 5, 2)) - 1;
    day.tm_mday = std::stoi(text.substr(colon + 7, 2));
    return static_cast<double>(timegm(&day));
}

void Touch(const korvalen::CalendarEvent& event)
{
    (void)event.eventIdentifier();
    (void)event.calendarItemIdentifier();
    (void)event.title();
    (void)event.startDate();
    (void)event.endDate();
    (void)event.isAllDay();
    (void)event.status();
    (void)event.location();
    (void)event.calendar();
    (void)event.notes();
    (void)event.URL();
    (void)event.organizer();
    (void)event.attendees();
    (void)event.alarms();
}

void Bridge(double start, double end)
{
    std::string a = std::to_string(start * 1000);
    std::string b = std::to_string(end * 1000);
    std::string name = "korvalen-calendar";
    std::string command = "events";
    char* argv[] = {name.data(), command.data(), a.data(), b.data(), nullptr};
    runBridge(4, argv);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gStore = new korvalen::fuzz::CalendarStoreFolder;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    gStore->Reset();
    korvalen::fuzz::CalendarStoreFolder::Write(gStore->Team() / "item.ics", text);

    // One listing per input, through the bridge: the store's listing and the bridge's records.
    // The window starts a year before the file's first start, else at 2026.
    const double start = FirstStart(text).value_or(1767225600.0 + kYear) - kYear;
    Bridge(start, start + 4 * kYear);

    // Where the file's text says its events lie (a listing passes over files far from its
    // window on that word), every occurrence libical gives must lie.
    if (const auto bounds = korvalen::calendarstore::IcsBounds::Of(text)) {
        auto store = korvalen::OpenCalendarStore();
        for (const auto& event : store->eventsMatchingPredicate(
                 store->predicateForEvents(bounds->earliest - kYear, bounds->latest + kYear, std::nullopt))) {
            if (!(event->startDate() >= bounds->earliest && event->endDate() <= bounds->latest)) {
                std::fprintf(stderr, "an occurrence lies outside the bounds read from the file's text\n");
                std::abort();
            }
        }
    }

    // Every write is checked against what the store held before it.
    const auto checked = [](const std::string& identifier, const auto& write) {
        const auto before = korvalen::fuzz::Snapshot(gStore->Root());
        write();
        korvalen::fuzz::CheckOnlyNamedChanged(before, korvalen::fuzz::Snapshot(gStore->Root()), identifier);
    };

    // A few of the listed events (distinct identifiers): one renamed, then removed.
    {
        auto store = korvalen::OpenCalendarStore();
        // A day from the first start: the events there, their identifiers and occurrences.
        const double day = FirstStart(text).value_or(start + kYear);
        auto listed = store->eventsMatchingPredicate(store->predicateForEvents(day, day + 86400, std::nullopt));
        std::set<std::string> seen;
        for (auto& event : listed) {
            const auto identifier = event->eventIdentifier();
            if (!identifier || !seen.insert(*identifier).second || seen.size() > 3) {
                continue;
            }
            Touch(*event);
            event->setTitle("Renamed");
            bool saved = false;
            checked(*identifier, [&] { saved = !store->saveEvent(*event, korvalen::Span::ThisEvent, true); });
            const auto answered = event->eventIdentifier();
            if (saved) {
                auto fresh = korvalen::OpenCalendarStore();
                auto back = answered ? fresh->eventWithIdentifier(*answered) : nullptr;
                if (!back || back->title() != std::optional<std::string>("Renamed")) {
                    std::fprintf(stderr, "a saved event does not show its title under the identifier answered: %s\n",
                                 answered ? answered->c_str() : "(none)");
                    std::abort();
                }
            }
            if (answered) {
                const auto from = event->startDate();
                const auto to = event->endDate();
                bool removed = false;
                checked(*answered, [&] { removed = !store->removeEvent(*event, korvalen::Span::ThisEvent, true); });
                if (removed && from && to) {
                    auto fresh = korvalen::OpenCalendarStore();
                    for (const auto& left : fresh->eventsMatchingPredicate(
                             fresh->predicateForEvents(*from, std::max(*to, *from + 1), std::nullopt))) {
                        if (left->eventIdentifier() == answered && left->startDate() == from) {
                            std::fprintf(stderr, "a removed occurrence is still listed: %s\n", answered->c_str());
                            std::abort();
                        }
                    }
                }
            }
        }
    }

    // The file's event by its identifier, saved back unchanged and removed.
    gStore->Reset();
    korvalen::fuzz::CalendarStoreFolder::Write(gStore->Team() / "item.ics", text);
    auto store = korvalen::OpenCalendarStore();
    const std::string identifier = "work/team/item.ics";
    if (auto event = store->eventWithIdentifier(identifier)) {
        Touch(*event);
        checked(identifier, [&] { (void)store->saveEvent(*event, korvalen::Span::ThisEvent, true); });
    }
    if (auto event = store->eventWithIdentifier(identifier)) {
        Touch(*event);
        checked(identifier, [&] { (void)store->removeEvent(*event, korvalen::Span::ThisEvent, true); });
    }
    std::fflush(stdout);
    return 0;
}
