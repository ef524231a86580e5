// The calendar store on a Mac: EventKit's EKEventStore behind the bridge's store interface.
//
// Built with ARC. Every entry point runs in its own autorelease pool: the bridge is a C++ program
// with no pool of its own, and EventKit hands back autoreleased objects.

#include "CalendarStore.h"
#include "WriteOutcome.h"

#import <AppKit/AppKit.h>
#import <EventKit/EventKit.h>
#import <Foundation/Foundation.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

namespace korvalen {

namespace {

// Longer than the four years EventKit keeps of a window, so that its own cut decides; it only keeps
// an infinite end out of NSDate.
constexpr double kLongestWindow = 4 * 366 * 86400.0;

NSString* toNSString(const std::string& text)
{
    return [[NSString alloc] initWithBytes:text.data()
                                    length:text.size()
                                  encoding:NSUTF8StringEncoding];
}

std::optional<std::string> fromNSString(NSString* text)
{
    if (text == nil) {
        return std::nullopt;
    }
    const char* utf8 = text.UTF8String;
    return utf8 != nullptr ? std::optional<std::string>(utf8) : std::nullopt;
}

std::optional<double> secondsOf(NSDate* date)
{
    if (date == nil) {
        return std::nullopt;
    }
    return date.timeIntervalSince1970;
}

NSDate* dateOf(double seconds)
{
    return [NSDate dateWithTimeIntervalSince1970:seconds];
}

std::optional<CalendarColor> colorOf(NSColor* color)
{
    NSColor* srgb = [color colorUsingColorSpace:[NSColorSpace sRGBColorSpace]];
    if (srgb == nil) {
        return std::nullopt;
    }
    return CalendarColor{srgb.redComponent, srgb.greenComponent, srgb.blueComponent};
}

Calendar calendarOf(EKCalendar* calendar)
{
    Calendar out;
    out.calendarIdentifier = fromNSString(calendar.calendarIdentifier).value_or("");
    out.title = fromNSString(calendar.title).value_or("");
    EKSource* source = calendar.source;
    if (source != nil) {
        out.sourceTitle = fromNSString(source.title).value_or("");
    }
    out.color = colorOf(calendar.color);
    return out;
}

Participant participantOf(EKParticipant* participant)
{
    Participant out;
    out.name = fromNSString(participant.name);
    out.url = fromNSString(participant.URL.absoluteString).value_or("");
    out.participantStatus = static_cast<int>(participant.participantStatus);
    out.participantType = static_cast<int>(participant.participantType);
    out.isCurrentUser = participant.isCurrentUser;
    return out;
}

Alarm alarmOf(EKAlarm* alarm)
{
    if (alarm.absoluteDate != nil) {
        return Alarm{0, alarm.absoluteDate.timeIntervalSince1970};
    }
    return Alarm{alarm.relativeOffset, std::nullopt};
}

EKAlarm* makeAlarm(const Alarm& alarm)
{
    if (alarm.absoluteDate) {
        return [EKAlarm alarmWithAbsoluteDate:dateOf(*alarm.absoluteDate)];
    }
    return [EKAlarm alarmWithRelativeOffset:alarm.relativeOffset];
}

StoreError errorOf(NSError* error, const char* fallback)
{
    if (auto text = fromNSString(error.localizedDescription)) {
        return StoreError{*text};
    }
    return StoreError{fallback};
}

// The calendars the store has handed out, by identifier. An event is given the very EKCalendar
// the store returned: with write-only access `calendarWithIdentifier:` finds nothing (it needs read
// access), while `defaultCalendarForNewEvents` still answers.
using KnownCalendars = NSMutableDictionary<NSString*, EKCalendar*>;

class EventKitEvent final : public CalendarEvent {
public:
    EventKitEvent(EKEventStore* store, KnownCalendars* known, EKEvent* event)
        : store_(store), known_(known), event_(event)
    {
    }

    EKEvent* event() const { return event_; }

    std::optional<std::string> eventIdentifier() const override
    {
        @autoreleasepool {
            return fromNSString(event_.eventIdentifier);
        }
    }

    std::string calendarItemIdentifier() const override
    {
        @autoreleasepool {
            return fromNSString(event_.calendarItemIdentifier).value_or("");
        }
    }

    std::optional<std::string> title() const override
    {
        @autoreleasepool {
            return fromNSString(event_.title);
        }
    }

    std::optional<double> startDate() const override
    {
        @autoreleasepool {
            return secondsOf(event_.startDate);
        }
    }

    std::optional<double> endDate() const override
    {
        @autoreleasepool {
            return secondsOf(event_.endDate);
        }
    }

    bool isAllDay() const override { return event_.isAllDay; }

    int status() const override { return static_cast<int>(event_.status); }

    std::optional<std::string> location() const override
    {
        @autoreleasepool {
            return fromNSString(event_.location);
        }
    }

    std::optional<Calendar> calendar() const override
    {
        @autoreleasepool {
            EKCalendar* calendar = event_.calendar;
            if (calendar == nil) {
                return std::nullopt;
            }
            return calendarOf(calendar);
        }
    }

    std::optional<std::string> notes() const override
    {
        @autoreleasepool {
            return fromNSString(event_.notes);
        }
    }

    std::optional<std::string> URL() const override
    {
        @autoreleasepool {
            NSURL* url = event_.URL;
            return url != nil ? fromNSString(url.absoluteString) : std::nullopt;
        }
    }

    std::optional<Participant> organizer() const override
    {
        @autoreleasepool {
            EKParticipant* organizer = event_.organizer;
            if (organizer == nil) {
                return std::nullopt;
            }
            return participantOf(organizer);
        }
    }

    std::vector<Participant> attendees() const override
    {
        @autoreleasepool {
            std::vector<Participant> out;
            for (EKParticipant* attendee in event_.attendees) {
                out.push_back(participantOf(attendee));
            }
            return out;
        }
    }

    std::vector<Alarm> alarms() const override
    {
        @autoreleasepool {
            std::vector<Alarm> out;
            for (EKAlarm* alarm in event_.alarms) {
                out.push_back(alarmOf(alarm));
            }
            return out;
        }
    }

    // A calendar that has gone since it was listed leaves the event without one, so that the
    // save reports EventKit's own error rather than landing in another calendar.
    void setCalendar(const Calendar& calendar) override
    {
        @autoreleasepool {
            NSString* identifier = toNSString(calendar.calendarIdentifier);
            if (identifier == nil) {
                event_.calendar = nil;
                return;
            }
            EKCalendar* known = known_[identifier];
            event_.calendar = known != nil ? known : [store_ calendarWithIdentifier:identifier];
        }
    }

    void setTitle(const std::string& title) override
    {
        @autoreleasepool {
            NSString* text = toNSString(title);
            event_.title = text != nil ? text : @"";
        }
    }

    void setStartDate(double seconds) override
    {
        @autoreleasepool {
            event_.startDate = dateOf(seconds);
        }
    }

    void setEndDate(double seconds) override
    {
        @autoreleasepool {
            event_.endDate = dateOf(seconds);
        }
    }

    // An all-day event floats: it has no time zone. Made a timed one it takes the local zone,
    // before its dates are set, or its times would float with the Mac's zone.
    void setAllDay(bool allDay) override
    {
        @autoreleasepool {
            event_.allDay = allDay;
            if (!allDay && event_.timeZone == nil) {
                event_.timeZone = [NSTimeZone localTimeZone];
            }
        }
    }

    void setNotes(const std::optional<std::string>& notes) override
    {
        @autoreleasepool {
            event_.notes = notes ? toNSString(*notes) : nil;
        }
    }

    // The bridge hands over text it has already parsed; should NSURL still refuse it, the event
    // keeps the URL it had, as when the bridge's own parse fails.
    void setURL(const std::optional<std::string>& url) override
    {
        @autoreleasepool {
            if (!url) {
                event_.URL = nil;
                return;
            }
            NSString* text = toNSString(*url);
            NSURL* parsed = text != nil ? [NSURL URLWithString:text] : nil;
            if (parsed != nil) {
                event_.URL = parsed;
            }
        }
    }

    void removeAlarm(const Alarm& alarm) override
    {
        @autoreleasepool {
            for (EKAlarm* present in event_.alarms) {
                if (alarmOf(present) == alarm) {
                    [event_ removeAlarm:present];
                    return;
                }
            }
        }
    }

    void addAlarm(const Alarm& alarm) override
    {
        @autoreleasepool {
            [event_ addAlarm:makeAlarm(alarm)];
        }
    }

private:
    EKEventStore* store_;
    KnownCalendars* known_;
    EKEvent* event_;
};

// What the access request's completion block shares with the store: the store's destructor
// closes it, after which a late answer from EventKit reaches nobody.
struct AccessRequest {
    std::mutex mutex;
    bool open = true;
    CalendarStore::AccessCompletion completion;
};

class EventKitStore final : public CalendarStore {
public:
    EventKitStore() : store_([[EKEventStore alloc] init]), known_([NSMutableDictionary dictionary]) {}

    ~EventKitStore() override
    {
        for (const auto& request : requests_) {
            const std::lock_guard<std::mutex> lock(request->mutex);
            request->open = false;
        }
    }

    EventKitStore(const EventKitStore&) = delete;
    EventKitStore& operator=(const EventKitStore&) = delete;

    int authorizationStatusForEvents() override
    {
        return static_cast<int>([EKEventStore authorizationStatusForEntityType:EKEntityTypeEvent]);
    }

    void requestFullAccessToEvents(AccessCompletion completion) override
    {
        auto request = std::make_shared<AccessRequest>();
        request->completion = std::move(completion);
        requests_.push_back(request);
        @autoreleasepool {
            [store_ requestFullAccessToEventsWithCompletion:^(BOOL granted, NSError* error) {
                const std::lock_guard<std::mutex> lock(request->mutex);
                if (!request->open || !request->completion) {
                    return;
                }
                std::optional<StoreError> failure;
                if (error != nil) {
                    failure = errorOf(error, "The access request failed.");
                }
                auto answer = std::exchange(request->completion, nullptr);
                answer(granted, std::move(failure));
            }];
        }
    }

    std::vector<Calendar> calendarsForEvents() override
    {
        @autoreleasepool {
            std::vector<Calendar> out;
            for (EKCalendar* calendar in [store_ calendarsForEntityType:EKEntityTypeEvent]) {
                remember(calendar);
                out.push_back(calendarOf(calendar));
            }
            return out;
        }
    }

    EventPredicate predicateForEvents(double start, double end,
                                      const std::optional<std::vector<Calendar>>& calendars) override
    {
        EventPredicate predicate;
        if (std::isfinite(start) && !std::isnan(end) && end > start) {
            predicate.startDate = start;
            predicate.endDate = end - start > kLongestWindow ? start + kLongestWindow : end;
        }  // else an empty window: it matches nothing
        if (calendars) {
            predicate.calendarIdentifiers.emplace();
            for (const Calendar& calendar : *calendars) {
                predicate.calendarIdentifiers->push_back(calendar.calendarIdentifier);
            }
        }
        return predicate;
    }

    std::vector<std::unique_ptr<CalendarEvent>> eventsMatchingPredicate(
        const EventPredicate& predicate) override
    {
        std::vector<std::unique_ptr<CalendarEvent>> out;
        if (!std::isfinite(predicate.startDate) || !std::isfinite(predicate.endDate) ||
            !(predicate.endDate > predicate.startDate)) {
            return out;
        }
        @autoreleasepool {
            NSMutableArray<EKCalendar*>* calendars = nil;
            if (predicate.calendarIdentifiers) {
                calendars = [NSMutableArray array];
                for (const std::string& identifier : *predicate.calendarIdentifiers) {
                    EKCalendar* calendar = [store_ calendarWithIdentifier:toNSString(identifier)];
                    if (calendar != nil) {
                        [calendars addObject:calendar];
                    }
                }
                // An empty list would not mean "none" to EventKit.
                if (calendars.count == 0) {
                    return out;
                }
            }
            NSPredicate* query = [store_ predicateForEventsWithStartDate:dateOf(predicate.startDate)
                                                                 endDate:dateOf(predicate.endDate)
                                                               calendars:calendars];
            for (EKEvent* event in [store_ eventsMatchingPredicate:query]) {
                out.push_back(std::make_unique<EventKitEvent>(store_, known_, event));
            }
        }
        return out;
    }

    std::unique_ptr<CalendarEvent> eventWithIdentifier(const std::string& identifier) override
    {
        @autoreleasepool {
            NSString* text = toNSString(identifier);
            if (text == nil || text.length == 0) {
                return nullptr;
            }
            EKEvent* event = [store_ eventWithIdentifier:text];
            if (event == nil) {
                return nullptr;
            }
            return std::make_unique<EventKitEvent>(store_, known_, event);
        }
    }

    std::optional<Calendar> defaultCalendarForNewEvents() override
    {
        @autoreleasepool {
            EKCalendar* calendar = store_.defaultCalendarForNewEvents;
            if (calendar == nil) {
                return std::nullopt;
            }
            remember(calendar);
            return calendarOf(calendar);
        }
    }

    std::unique_ptr<CalendarEvent> newEvent() override
    {
        @autoreleasepool {
            return std::make_unique<EventKitEvent>(store_, known_, [EKEvent eventWithEventStore:store_]);
        }
    }

    std::optional<StoreError> saveEvent(CalendarEvent& event, Span span, bool commit) override
    {
        return write(event, span, commit, WriteKind::Save);
    }

    std::optional<StoreError> removeEvent(CalendarEvent& event, Span span, bool commit) override
    {
        return write(event, span, commit, WriteKind::Remove);
    }

private:
    void remember(EKCalendar* calendar)
    {
        if (calendar.calendarIdentifier != nil) {
            known_[calendar.calendarIdentifier] = calendar;
        }
    }

    // EventKit raises for an event of another store; nothing may leave the store as an exception.
    std::optional<StoreError> write(CalendarEvent& event, Span span, bool commit, WriteKind kind)
    {
        auto* ours = dynamic_cast<EventKitEvent*>(&event);
        if (ours == nullptr) {
            return StoreError{"The event does not belong to this calendar store."};
        }
        @autoreleasepool {
            EKEvent* target = ours->event();
            NSError* error = nil;
            WriteAnswer answer;
            @try {
                answer.written = kind == WriteKind::Save
                                     ? [store_ saveEvent:target span:static_cast<EKSpan>(span) commit:commit error:&error]
                                     : [store_ removeEvent:target span:static_cast<EKSpan>(span) commit:commit error:&error];
                answer.eventIsNew = [target isNew];
                answer.eventHasChanges = target.hasChanges;
            } @catch (NSException* exception) {
                return StoreError{
                    fromNSString(exception.reason).value_or("The calendar store refused the event.")};
            }
            answer.error = error != nil;
            switch (writeOutcome(kind, answer)) {
            case WriteOutcome::Done:
                return std::nullopt;
            case WriteOutcome::Failed:
                return errorOf(error, "The calendar store refused the event.");
            case WriteOutcome::FailedWithoutReason:
                return StoreError{kind == WriteKind::Save ? kSaveRefused : kRemoveRefused};
            }
            return StoreError{"The calendar store refused the event."};
        }
    }

    EKEventStore* store_;
    KnownCalendars* known_;
    std::vector<std::shared_ptr<AccessRequest>> requests_;
};

} // namespace

std::unique_ptr<CalendarStore> OpenCalendarStore()
{
    @autoreleasepool {
        return std::make_unique<EventKitStore>();
    }
}

} // namespace korvalen
