#pragma once

#include "Alarm.h"
#include "Calendar.h"
#include "CalendarEvent.h"
#include "Participant.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalen {

// Authorization values of `authorizationStatusForEvents`.
enum AuthorizationStatus : int {
    AuthorizationNotDetermined = 0,
    AuthorizationRestricted = 1,
    AuthorizationDenied = 2,
    AuthorizationFullAccess = 3,
    AuthorizationWriteOnly = 4,
};

// Span values of `saveEvent` and `removeEvent`.
enum class Span : int {
    ThisEvent = 0,
    FutureEvents = 1,
};

// What a failed write reports: `localizedDescription` is shown to the user as it stands.
struct StoreError {
    std::string localizedDescription;
};

// A query over a window of time; made only by `predicateForEvents`.
struct EventPredicate {
    double startDate = 0;  // seconds since 1970, as the store chose to keep it (after its cut)
    double endDate = 0;    // seconds since 1970
    std::optional<std::vector<std::string>> calendarIdentifiers;  // none: every calendar
};

// The user's calendar store for events, standing for `EKEventStore`.
//
// One store per run, made by `OpenCalendarStore` and used from the thread that made it; only the
// completion handler of `requestFullAccessToEvents` may run on another thread. Events and
// calendars returned by the store are the caller's; events are valid while the store lives.
// Nothing here throws: failures come back as none, empty lists or a `StoreError`.
class CalendarStore {
public:
    virtual ~CalendarStore() = default;

    // `authorizationStatusForEntityType:` for events. Never asks the user. Normally 0 to 4 (see
    // AuthorizationStatus); any other value is taken by callers as denied.
    virtual int authorizationStatusForEvents() = 0;

    // `requestFullAccessToEventsWithCompletion:`. Calls `completion` exactly once, on any thread
    // (also on the calling thread before returning, or never if the user does not answer); the
    // store must not call it after its own destructor has returned. Both arguments are advisory:
    // callers read the outcome from `authorizationStatusForEvents`.
    using AccessCompletion = std::function<void(bool granted, std::optional<StoreError> error)>;
    virtual void requestFullAccessToEvents(AccessCompletion completion) = 0;

    // `calendarsForEntityType:` for events: every event calendar, in the store's order.
    virtual std::vector<Calendar> calendarsForEvents() = 0;

    // `predicateForEventsWithStartDate:endDate:calendars:`. `start` < `end` and neither is NaN,
    // but either may be infinite or huge. A window longer than four years is cut to its first
    // four years; a window that cannot be cut that way (an infinite start) matches nothing.
    virtual EventPredicate predicateForEvents(
        double start, double end, const std::optional<std::vector<Calendar>>& calendars) = 0;

    // `eventsMatchingPredicate:`: every event and occurrence that overlaps the window, in no
    // particular order. Bounded in time and memory by the predicate's (cut) window.
    virtual std::vector<std::unique_ptr<CalendarEvent>> eventsMatchingPredicate(
        const EventPredicate& predicate) = 0;

    // `eventWithIdentifier:`: the event, or nullptr when the store holds none with that identifier.
    // The identifier is outside input (it comes from the command line): any text may arrive, and
    // it must never reach beyond the store's own data (no path outside its calendar folders).
    virtual std::unique_ptr<CalendarEvent> eventWithIdentifier(const std::string& identifier) = 0;

    // `defaultCalendarForNewEvents`: none when the store has no writable calendar.
    virtual std::optional<Calendar> defaultCalendarForNewEvents() = 0;

    // `eventWithEventStore:`: a new event, not yet in any calendar and not yet saved.
    virtual std::unique_ptr<CalendarEvent> newEvent() = 0;

    // `saveEvent:span:commit:error:`. On success returns none and the event carries its
    // `eventIdentifier`; on failure returns the error and the store is as it was.
    virtual std::optional<StoreError> saveEvent(CalendarEvent& event, Span span, bool commit) = 0;

    // `removeEvent:span:commit:error:`, with the same contract.
    virtual std::optional<StoreError> removeEvent(CalendarEvent& event, Span span, bool commit) = 0;
};

// Opens the user's calendar store. Never returns nullptr: a store that cannot be read (missing
// folder, no permission) still answers, with an authorization status and empty lists.
std::unique_ptr<CalendarStore> OpenCalendarStore();

} // namespace korvalen
