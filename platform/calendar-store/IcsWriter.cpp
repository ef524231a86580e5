#include "IcsWriter.hpp"

#include "IcsTime.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>

namespace korvalen::calendarstore::icswriter {

namespace {

constexpr double kMaxAlarmOffset = 100.0 * 366 * 86400;

void RemoveAll(icalcomponent* c, icalproperty_kind kind) {
    while (icalproperty* p = icalcomponent_get_first_property(c, kind)) {
        icalcomponent_remove_property(c, p);
        icalproperty_free(p);
    }
}

icaltimetype NowUtc() { return icstime::UtcTime(static_cast<double>(std::time(nullptr))); }

void SetText(icalcomponent* vevent, icalproperty_kind kind, const std::optional<std::string>& text) {
    RemoveAll(vevent, kind);
    if (!text) return;
    icalproperty* p = icalproperty_new(kind);
    icalproperty_set_value(p, icalvalue_new_text(CleanText(*text, true).c_str()));
    icalcomponent_add_property(vevent, p);
}

icalcomponent* NewAlarm(const Alarm& alarm, const std::string& description) {
    icalcomponent* valarm = icalcomponent_new(ICAL_VALARM_COMPONENT);
    icalcomponent_add_property(valarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
    icalcomponent_add_property(valarm, icalproperty_new_description(description.c_str()));
    icaltriggertype trigger{};
    trigger.time = icaltime_null_time();
    trigger.duration = icaldurationtype_null_duration();
    if (alarm.absoluteDate) {
        trigger.time = icstime::UtcTime(*alarm.absoluteDate);
    } else {
        // Whole seconds toward earlier: a reminder never comes after the time asked.
        trigger.duration = icaldurationtype_from_int(static_cast<int>(std::floor(alarm.relativeOffset)));
    }
    icalproperty* p = icalproperty_new_trigger(trigger);
    if (alarm.absoluteDate) icalproperty_add_parameter(p, icalparameter_new_value(ICAL_VALUE_DATETIME));
    icalcomponent_add_property(valarm, p);
    return valarm;
}

} // namespace

std::string CleanText(std::string_view text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF follows
            if (keepLineBreaks) out.push_back('\n');
        } else if (c == '\n') {
            if (keepLineBreaks) out.push_back('\n');
        } else if (c == '\t' && keepLineBreaks) {
            out.push_back('\t');
        } else if (c < 0x20 || c == 0x7F) {
            continue;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

icalcomponent* NewCalendar() {
    icalcomponent* calendar = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
    icalcomponent_add_property(calendar, icalproperty_new_version("2.0"));
    icalcomponent_add_property(calendar, icalproperty_new_prodid("-//Korvalen//Calendar Store 1.0//EN"));
    return calendar;
}

icalcomponent* NewEvent(const std::string& uid) {
    icalcomponent* vevent = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    icalcomponent_add_property(vevent, icalproperty_new_uid(uid.c_str()));
    icalcomponent_add_property(vevent, icalproperty_new_created(NowUtc()));
    icalcomponent_add_property(vevent, icalproperty_new_dtstamp(NowUtc()));
    return vevent;
}

std::string NewUid() {
    std::random_device device;
    std::mt19937_64 random((static_cast<uint64_t>(device()) << 32) ^ device() ^
                           static_cast<uint64_t>(std::time(nullptr)));
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uid;
    for (int i = 0; i < 32; ++i) {
        uint64_t digit = random() & 15;
        if (i == 12) digit = 4;                    // version 4
        if (i == 16) digit = 8 | (digit & 3);      // variant
        if (i == 8 || i == 12 || i == 16 || i == 20) uid.push_back('-');
        uid.push_back(kHex[digit]);
    }
    return uid;
}

std::optional<std::string> Check(const VdirEvent::Changes& changes, std::optional<double> start,
                                 std::optional<double> end) {
    const auto inRange = [](double t) { return std::isfinite(t) && t >= icstime::kEarliest && t <= icstime::kLatest; };
    if (changes.start || changes.end) {
        if (!start || !end) return "The event has no start or end date.";
        if (!inRange(*start) || !inRange(*end)) return "The event's dates lie outside the years 1 to 9999.";
        if (*end < *start) return "The event's end date lies before its start date.";
    }
    if (changes.alarms) {
        for (const Alarm& a : *changes.alarms) {
            if (a.absoluteDate ? !inRange(*a.absoluteDate)
                               : !(std::isfinite(a.relativeOffset) && std::fabs(a.relativeOffset) <= kMaxAlarmOffset)) {
                return "An alarm of the event lies too far from its start.";
            }
        }
    }
    return std::nullopt;
}

void Apply(icalcomponent* vevent, const VdirEvent::Changes& changes) {
    if (changes.title) SetText(vevent, ICAL_SUMMARY_PROPERTY, changes.title);
    if (changes.start || changes.end || changes.allDay) {
        // Start and end are set together by every caller; a lone change keeps the other value.
        icalproperty* oldStart = icalcomponent_get_first_property(vevent, ICAL_DTSTART_PROPERTY);
        const bool allDay = changes.allDay.value_or(oldStart && icalproperty_get_dtstart(oldStart).is_date);
        double start = changes.start.value_or(0);
        double end = changes.end.value_or(start);
        if (!changes.start && oldStart) start = icstime::Instant(icalproperty_get_dtstart(oldStart));
        RemoveAll(vevent, ICAL_DTSTART_PROPERTY);
        RemoveAll(vevent, ICAL_DTEND_PROPERTY);
        RemoveAll(vevent, ICAL_DURATION_PROPERTY);
        // iCalendar holds whole seconds: the start rounds down and the end up, so that rounding
        // never shrinks an event (to nothing, at worst) nor moves its start later.
        end = std::ceil(end);
        if (allDay) {
            const icaltimetype first = icstime::LocalDate(start);
            icaltimetype after = icstime::LocalDate(end > start ? end - 1 : start);
            icaltime_adjust(&after, 1, 0, 0, 0);
            icalproperty* s = icalproperty_new_dtstart(first);
            icalproperty* e = icalproperty_new_dtend(after);
            icalcomponent_add_property(vevent, s);
            icalcomponent_add_property(vevent, e);
        } else {
            icalcomponent_add_property(vevent, icalproperty_new_dtstart(icstime::UtcTime(start)));
            icalcomponent_add_property(vevent, icalproperty_new_dtend(icstime::UtcTime(end)));
        }
    }
    if (changes.notes) SetText(vevent, ICAL_DESCRIPTION_PROPERTY, *changes.notes);
    if (changes.url) {
        RemoveAll(vevent, ICAL_URL_PROPERTY);
        if (*changes.url) {
            icalcomponent_add_property(vevent, icalproperty_new_url(CleanText(**changes.url, false).c_str()));
        }
    }
    if (changes.alarms) {
        while (icalcomponent* a = icalcomponent_get_first_component(vevent, ICAL_VALARM_COMPONENT)) {
            icalcomponent_remove_component(vevent, a);
            icalcomponent_free(a);
        }
        const char* summary = icalcomponent_get_summary(vevent);
        const std::string description = summary && *summary ? summary : "Reminder";
        for (const Alarm& alarm : *changes.alarms) {
            icalcomponent_add_component(vevent, NewAlarm(alarm, description));
        }
    }
    RemoveAll(vevent, ICAL_DTSTAMP_PROPERTY);
    icalcomponent_add_property(vevent, icalproperty_new_dtstamp(NowUtc()));
    RemoveAll(vevent, ICAL_LASTMODIFIED_PROPERTY);
    icalcomponent_add_property(vevent, icalproperty_new_lastmodified(NowUtc()));
    if (icalproperty* seq = icalcomponent_get_first_property(vevent, ICAL_SEQUENCE_PROPERTY)) {
        icalproperty_set_sequence(seq, icalproperty_get_sequence(seq) + 1);
    }
}

std::string Serialize(icalcomponent* calendar) {
    char* text = icalcomponent_as_ical_string_r(calendar);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

} // namespace korvalen::calendarstore::icswriter
