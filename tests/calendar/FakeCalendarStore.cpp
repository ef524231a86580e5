/*
 * Backs OpenCalendarStore with one process-wide FakeWorld that tests fill beforehand and inspect
 * afterwards. A FakeStore keeps no calendar data itself: it reads and writes that world, so two
 * stores see the same events. Events are handed out as FakeEvent copies, and an edit reaches the
 * world only through saveEvent. Resetting replaces the world object, so no store may have an
 * answer pending then, and references taken earlier must be fetched again.
 */
#include "FakeCalendarStore.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

using namespace korvalen;

namespace {

std::unique_ptr<FakeWorld> gWorld = std::make_unique<FakeWorld>();

// Owns its FakeEventData, so setters change this copy alone and an unsaved edit stays invisible to
// later lookups.
class FakeEvent final : public CalendarEvent {
public:
    explicit FakeEvent(FakeEventData data) : data_(std::move(data)) {}

    FakeEventData data_;

    std::optional<std::string> eventIdentifier() const override { return data_.eventIdentifier; }
    std::string calendarItemIdentifier() const override { return data_.calendarItemIdentifier; }
    std::optional<std::string> title() const override { return data_.title; }
    std::optional<double> startDate() const override { return data_.startDate; }
    std::optional<double> endDate() const override { return data_.endDate; }
    bool isAllDay() const override { return data_.allDay; }
    int status() const override { return data_.status; }
    std::optional<std::string> location() const override { return data_.location; }
    std::optional<Calendar> calendar() const override
    {
        // Resolved against the world at each call, so an identifier that no listed calendar
        // carries gives nullopt.
        for (const auto& calendar : fakeWorld().calendars) {
            if (data_.calendarIdentifier == calendar.calendarIdentifier) {
                return calendar;
            }
        }
        return std::nullopt;
    }
    std::optional<std::string> notes() const override { return data_.notes; }
    std::optional<std::string> URL() const override { return data_.url; }
    std::optional<Participant> organizer() const override { return data_.organizer; }
    std::vector<Participant> attendees() const override { return data_.attendees; }
    std::vector<Alarm> alarms() const override { return data_.alarms; }

    void setCalendar(const Calendar& calendar) override
    {
        data_.calendarIdentifier = calendar.calendarIdentifier;
    }
    void setTitle(const std::string& title) override { data_.title = title; }
    void setStartDate(double seconds) override { data_.startDate = seconds; }
    void setEndDate(double seconds) override { data_.endDate = seconds; }
    void setAllDay(bool allDay) override { data_.allDay = allDay; }
    void setNotes(const std::optional<std::string>& notes) override { data_.notes = notes; }
    void setURL(const std::optional<std::string>& url) override { data_.url = url; }
    void removeAlarm(const Alarm& alarm) override
    {
        // Only the first equal alarm goes: removing A from A, A, B leaves A, B. Without a match
        // nothing changes.
        const auto found = std::find(data_.alarms.begin(), data_.alarms.end(), alarm);
        if (found != data_.alarms.end()) {
            data_.alarms.erase(found);
        }
    }
    void addAlarm(const Alarm& alarm) override { data_.alarms.push_back(alarm); }
};

class FakeStore final : public CalendarStore {
public:
    ~FakeStore() override
    {
        // Destroying a joinable std::thread ends the process. Joining also lets a delayed answer
        // finish before the store is gone.
        if (answerer_.joinable()) {
            answerer_.join();
        }
    }

    int authorizationStatusForEvents() override { return fakeWorld().authorization; }

    void requestFullAccessToEvents(AccessCompletion completion) override
    {
        FakeWorld& world = fakeWorld();
        ++world.requests;
        // The world is captured by reference and the completion by value, because the answer may
        // run after this call has returned.
        const auto answer = [&world, completion] {
            int expected = AuthorizationNotDetermined;
            // Only an undetermined status takes requestGrants; one already decided stays, and the
            // completion reports whatever status then stands.
            world.authorization.compare_exchange_strong(expected, world.requestGrants);
            completion(world.authorization == AuthorizationFullAccess, std::nullopt);
        };
        // The request is already counted here, but the completion is dropped uncalled.
        if (world.answer == FakeWorld::Answer::Never) {
            return;  // the user never answers
        }
        if (world.answer == FakeWorld::Answer::OnCallingThread) {
            answer();
        } else {
            // A store can have one such answer in its lifetime: assigning over a still joinable
            // std::thread calls std::terminate.
            answerer_ = std::thread([answer] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                answer();
            });
        }
    }

    std::vector<Calendar> calendarsForEvents() override { return fakeWorld().calendars; }

    // The calendar filter is ignored and the predicate's last member stays nullopt, so only the
    // time window is passed on.
    EventPredicate predicateForEvents(double start, double end,
                                      const std::optional<std::vector<Calendar>>&) override
    {
        return EventPredicate{start, end, std::nullopt};
    }

    std::vector<std::unique_ptr<CalendarEvent>> eventsMatchingPredicate(
        const EventPredicate& predicate) override
    {
        fakeWorld().windows.emplace_back(predicate.startDate, predicate.endDate);
        // Every stored event: the tests choose what lies in the window.
        std::vector<std::unique_ptr<CalendarEvent>> found;
        for (const auto& data : fakeWorld().events) {
            found.push_back(std::make_unique<FakeEvent>(data));
        }
        return found;
    }

    std::unique_ptr<CalendarEvent> eventWithIdentifier(const std::string& identifier) override
    {
        // Recorded before the search, so lookups that find nothing are listed too.
        fakeWorld().lookups.push_back(identifier);
        const FakeEventData* data = fakeWorld().find(identifier);
        return data ? std::make_unique<FakeEvent>(*data) : nullptr;
    }

    std::optional<Calendar> defaultCalendarForNewEvents() override
    {
        // The default must also be among the world's calendars; setting its identifier alone gives
        // nullopt.
        for (const auto& calendar : fakeWorld().calendars) {
            if (fakeWorld().defaultCalendarIdentifier == calendar.calendarIdentifier) {
                return calendar;
            }
        }
        return std::nullopt;
    }

    std::unique_ptr<CalendarEvent> newEvent() override
    {
        FakeEventData data;
        // eventIdentifier stays unset, which is how saveEvent tells a new event from a stored one.
        data.calendarItemIdentifier = "new-item";
        return std::make_unique<FakeEvent>(data);
    }

    std::optional<StoreError> saveEvent(CalendarEvent& event, Span, bool) override
    {
        FakeWorld& world = fakeWorld();
        // A refusal returns before the counter, so saves counts accepted writes only.
        if (world.refuseWrites) {
            return StoreError{*world.refuseWrites};
        }
        ++world.saves;
        // The cast holds only for events made by this file. The reference matters: the identifier
        // assigned below also appears in the caller's event.
        auto& data = static_cast<FakeEvent&>(event).data_;
        if (!data.eventIdentifier) {
            // Numbered from the current size: with two events stored, the new one becomes saved-3.
            data.eventIdentifier = "saved-" + std::to_string(world.events.size() + 1);
            world.events.push_back(data);
            return std::nullopt;
        }
        // Overwrites the stored copy. If no stored event has the identifier, nothing is added, yet
        // the save counts and succeeds.
        for (auto& stored : world.events) {
            if (stored.eventIdentifier == data.eventIdentifier) {
                stored = data;
            }
        }
        return std::nullopt;
    }

    std::optional<StoreError> removeEvent(CalendarEvent& event, Span, bool) override
    {
        FakeWorld& world = fakeWorld();
        if (world.refuseWrites) {
            return StoreError{*world.refuseWrites};
        }
        ++world.removes;
        const auto identifier = event.eventIdentifier();
        // Two unset identifiers compare equal, so removing a never-saved event also erases stored
        // events without an identifier.
        std::erase_if(world.events,
                      [&](const FakeEventData& data) { return data.eventIdentifier == identifier; });
        return std::nullopt;
    }

private:
    std::thread answerer_;
};

} // namespace

// Returns the first match as a pointer into the events vector, valid only until that vector
// changes or the world is reset.
const FakeEventData* FakeWorld::find(const std::string& identifier) const
{
    for (const auto& data : events) {
        if (data.eventIdentifier == identifier) {
            return &data;
        }
    }
    return nullptr;
}

FakeWorld& fakeWorld()
{
    return *gWorld;
}

void resetFakeWorld()
{
    gWorld = std::make_unique<FakeWorld>();
}

namespace korvalen {

std::unique_ptr<CalendarStore> OpenCalendarStore()
{
    return std::make_unique<FakeStore>();
}

} // namespace korvalen
