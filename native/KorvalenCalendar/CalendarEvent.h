#pragma once

#include "Alarm.h"
#include "Calendar.h"
#include "Participant.h"

#include <optional>
#include <string>
#include <vector>

namespace korvalen {

// One event (or one occurrence of a recurring event) of the store, standing for `EKEvent`.
//
// An event is made only by its store (listing, look-up by identifier, or a new event) and is valid
// only while that store lives. The setters change this object alone; nothing reaches the store
// before `CalendarStore::saveEvent`. All instants are seconds since 1970; all text is UTF-8.
class CalendarEvent {
public:
    virtual ~CalendarEvent() = default;

    // Event status values of `status`.
    static constexpr int StatusNone = 0;
    static constexpr int StatusConfirmed = 1;
    static constexpr int StatusTentative = 2;
    static constexpr int StatusCanceled = 3;

    // Backs `eventIdentifier`: the identifier that `CalendarStore::eventWithIdentifier` resolves.
    // Occurrences of one recurring event share it. None for a new event before its first save.
    virtual std::optional<std::string> eventIdentifier() const = 0;

    // Backs `calendarItemIdentifier`: always present, also on a new event.
    virtual std::string calendarItemIdentifier() const = 0;

    // Backs `title`.
    virtual std::optional<std::string> title() const = 0;

    // Backs `startDate`: for an occurrence, the occurrence's start.
    virtual std::optional<double> startDate() const = 0;

    // Backs `endDate`.
    virtual std::optional<double> endDate() const = 0;

    // Backs `isAllDay`.
    virtual bool isAllDay() const = 0;

    // Backs `status`: one of the Status values above.
    virtual int status() const = 0;

    // Backs `location`.
    virtual std::optional<std::string> location() const = 0;

    // Backs `calendar`: none when the event belongs to no calendar (a new event before
    // `setCalendar`).
    virtual std::optional<Calendar> calendar() const = 0;

    // Backs `notes`: the whole text, uncut.
    virtual std::optional<std::string> notes() const = 0;

    // Backs `URL`: the URL as absolute text.
    virtual std::optional<std::string> URL() const = 0;

    // Backs `organizer`.
    virtual std::optional<Participant> organizer() const = 0;

    // Backs `attendees`: in the store's order; empty when there are none.
    virtual std::vector<Participant> attendees() const = 0;

    // Backs `alarms`: in the store's order; empty when there are none.
    virtual std::vector<Alarm> alarms() const = 0;

    // Backs `setCalendar:`. The calendar is one that this store returned.
    virtual void setCalendar(const Calendar& calendar) = 0;

    // Backs `setTitle:`.
    virtual void setTitle(const std::string& title) = 0;

    // Backs `setStartDate:`.
    virtual void setStartDate(double seconds) = 0;

    // Backs `setEndDate:`.
    virtual void setEndDate(double seconds) = 0;

    // Backs `setAllDay:`.
    virtual void setAllDay(bool allDay) = 0;

    // Backs `setNotes:`; none clears the notes.
    virtual void setNotes(const std::optional<std::string>& notes) = 0;

    // Backs `setURL:`. The text is a URL's absolute text (the bridge has parsed it); none clears it.
    virtual void setURL(const std::optional<std::string>& url) = 0;

    // Backs `removeAlarm:`: removes the first alarm equal to `alarm`; no effect when there is none.
    virtual void removeAlarm(const Alarm& alarm) = 0;

    // Backs `addAlarm:`: appends the alarm.
    virtual void addAlarm(const Alarm& alarm) = 0;
};

} // namespace korvalen
