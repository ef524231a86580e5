#pragma once

#include "CalendarEvent.h"
#include "EventFields.hpp"
#include "StoreIdentifier.hpp"

#include <memory>
#include <optional>
#include <string>

namespace korvalen::calendarstore {

// An event (or one occurrence) of the vdir store. It keeps what its file said when it was read
// and, apart, every change made through the setters: saving re-reads the file under the store's
// lock and applies only those changes, so a change another process saved meanwhile survives.
class VdirEvent final : public CalendarEvent {
public:
    enum class Kind {
        New,               // made by newEvent, not saved yet
        Single,            // a VEVENT without recurrence
        SeriesOccurrence,  // one occurrence of a recurring VEVENT, not edited on its own
        Detached,          // an override (RECURRENCE-ID) in the series' file
    };

    // Where the event came from in its file.
    struct Origin {
        Kind kind = Kind::New;
        std::optional<StoreIdentifier> file;  // its file and UID (the identifier without a slot)
        int64_t slotSeconds = 0;              // the occurrence's slot (SeriesOccurrence, Detached)
        // The event within its file: the bytes of its UID as the file has them, or the digest of
        // an event written without one.
        std::optional<std::string> uid;
        std::optional<uint64_t> anonymous;
    };

    // The changes made through the setters; each is set only once its setter has been called.
    struct Changes {
        std::optional<Calendar> calendar;
        std::optional<std::string> title;
        std::optional<double> start;
        std::optional<double> end;
        std::optional<bool> allDay;
        std::optional<std::optional<std::string>> notes;
        std::optional<std::optional<std::string>> url;
        std::optional<std::vector<Alarm>> alarms;
    };

    VdirEvent(Origin origin, std::shared_ptr<const EventFields> fields, std::optional<double> start,
              std::optional<double> end, bool allDay, std::optional<Calendar> calendar);

    std::optional<std::string> eventIdentifier() const override;
    std::string calendarItemIdentifier() const override;
    std::optional<std::string> title() const override;
    std::optional<double> startDate() const override;
    std::optional<double> endDate() const override;
    bool isAllDay() const override;
    int status() const override;
    std::optional<std::string> location() const override;
    std::optional<Calendar> calendar() const override;
    std::optional<std::string> notes() const override;
    std::optional<std::string> URL() const override;
    std::optional<Participant> organizer() const override;
    std::vector<Participant> attendees() const override;
    std::vector<Alarm> alarms() const override;

    void setCalendar(const Calendar& calendar) override;
    void setTitle(const std::string& title) override;
    void setStartDate(double seconds) override;
    void setEndDate(double seconds) override;
    void setAllDay(bool allDay) override;
    void setNotes(const std::optional<std::string>& notes) override;
    void setURL(const std::optional<std::string>& url) override;
    void removeAlarm(const Alarm& alarm) override;
    void addAlarm(const Alarm& alarm) override;

    const Origin& origin() const { return origin_; }
    const Changes& changes() const { return changes_; }
    const EventFields& fields() const { return *fields_; }

    // After a successful save: the event now is what was written.
    void saved(Origin origin);

private:
    Origin origin_;
    std::shared_ptr<const EventFields> fields_;
    std::optional<double> start_;
    std::optional<double> end_;
    bool allDay_ = false;
    std::optional<Calendar> calendar_;
    Changes changes_;
};

} // namespace korvalen::calendarstore
