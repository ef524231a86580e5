/*
 * Turns a parsed VEVENT into plain values that no longer depend on the libical tree.
 * ReadEventFields drives it: simple properties go through PropertyText, the organizer and the
 * attendees through ReadParticipant, and the VALARM children through ReadAlarms. Text from libical
 * passes through RepairUtf8 on its way into the fields. Participants are matched against the
 * user's addresses after case folding, so the caller's list must already be folded.
 */
#include "EventFields.hpp"

#include "IcsTime.hpp"
#include "Utf8.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <strings.h>

namespace korvalen::calendarstore {

namespace {

// Null means the text is absent and gives nullopt; an empty string stays a present, empty text.
std::optional<std::string> Text(const char* text) {
    if (!text) return std::nullopt;
    return RepairUtf8(text);
}

// Only the first property of the kind counts. A value of another type is refused, since
// icalvalue_get_text reads text values only.
std::optional<std::string> PropertyText(icalcomponent* vevent, icalproperty_kind kind) {
    icalproperty* p = icalcomponent_get_first_property(vevent, kind);
    if (!p) return std::nullopt;
    icalvalue* v = icalproperty_get_value(p);
    if (!v || icalvalue_isa(v) != ICAL_TEXT_VALUE) return std::nullopt;
    return Text(icalvalue_get_text(v));
}

std::string Folded(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
    return out;
}

// The address of a cal-address: the text after a "mailto:" written in any case, without a query.
std::optional<std::string> MailtoAddress(const std::string& value) {
    // "MAILTO:a?subject=x" gives "a". A bare "mailto:" gives an empty address rather than nullopt,
    // so the EMAIL parameter does not replace the URL in that case.
    if (value.size() < 7 || strncasecmp(value.c_str(), "mailto:", 7) != 0) return std::nullopt;
    std::string address = value.substr(7);
    if (const size_t query = address.find('?'); query != std::string::npos) address.resize(query);
    return address;
}

Participant ReadParticipant(icalproperty* p, bool attendee, const std::vector<std::string>& addresses) {
    Participant out;
    const char* value = attendee ? icalproperty_get_attendee(p) : icalproperty_get_organizer(p);
    out.url = RepairUtf8(value ? value : "");
    std::optional<std::string> email;
    if (icalparameter* param = icalproperty_get_first_parameter(p, ICAL_EMAIL_PARAMETER)) {
        if (const char* e = icalparameter_get_email(param); e && *e) email = RepairUtf8(e);
    }
    auto address = MailtoAddress(out.url);
    // A cal-address that is not an e-mail URL still reaches the user by its EMAIL parameter.
    if (!address && email) {
        out.url = "mailto:" + *email;
        address = email;
    }
    if (icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) {
        out.name = Text(icalparameter_get_cn(cn));
    }
    icalparameter* partstat = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER);
    if (partstat) {
        icalparameter_partstat status = icalparameter_get_partstat(partstat);
        // RFC 5545 spells it IN-PROCESS; libical knows only the older INPROCESS and keeps the
        // other spelling as an extension value.
        if (status == ICAL_PARTSTAT_X) {
            const char* text = icalparameter_get_xvalue(partstat);
            if (text && strcasecmp(text, "IN-PROCESS") == 0) status = ICAL_PARTSTAT_INPROCESS;
        }
        out.participantStatus = ParticipantStatusOf(status);
    } else {
        // Without PARTSTAT an attendee counts as not having answered yet (1), while an organizer,
        // who is not asked, has no known status (0).
        out.participantStatus = attendee ? 1 : 0;
    }
    icalparameter* cutype = icalproperty_get_first_parameter(p, ICAL_CUTYPE_PARAMETER);
    // A missing CUTYPE means an individual (1), whereas one that is present but not listed in
    // ParticipantTypeOf gives 0.
    out.participantType = cutype ? ParticipantTypeOf(icalparameter_get_cutype(cutype)) : 1;
    // The URL and the EMAIL parameter may name different addresses, and a match on either one
    // marks the user. Empty ones are skipped.
    for (const auto& candidate : {address, email}) {
        if (candidate && !candidate->empty()) {
            const std::string folded = Folded(*candidate);
            if (std::find(addresses.begin(), addresses.end(), folded) != addresses.end()) out.isCurrentUser = true;
        }
    }
    return out;
}

// Gives each VALARM as a fixed instant or as an offset in seconds from the start of the event. An
// alarm without a trigger is left out.
std::vector<Alarm> ReadAlarms(icalcomponent* vevent, icalcomponent* calendar, double duration) {
    std::vector<Alarm> alarms;
    for (icalcomponent* a = icalcomponent_get_first_component(vevent, ICAL_VALARM_COMPONENT); a;
         a = icalcomponent_get_next_component(vevent, ICAL_VALARM_COMPONENT)) {
        icalproperty* trigger = icalcomponent_get_first_property(a, ICAL_TRIGGER_PROPERTY);
        if (!trigger) continue;
        const icaltriggertype t = icalproperty_get_trigger(trigger);
        // A libical trigger holds either a time or a duration; a null time means that the duration
        // counts.
        if (!icaltime_is_null_time(t.time)) {
            icaltimetype when = t.time;
            // UTC times and plain dates are used as they are. Any other time depends on its zone,
            // so it is read again from the property together with the calendar.
            if (!icaltime_is_utc(when) && !when.is_date) {
                when = icstime::PropertyTime(trigger, calendar);
            }
            alarms.push_back(Alarm{0, icstime::Instant(when)});
            continue;
        }
        double offset = static_cast<double>(icaldurationtype_as_int(t.duration));
        icalparameter* related = icalproperty_get_first_parameter(trigger, ICAL_RELATED_PARAMETER);
        // Moves an offset counted from the end so that it counts from the start: 15 minutes before
        // the end of a one-hour event is -900 + 3600 = 2700 seconds after its start.
        if (related && icalparameter_get_related(related) == ICAL_RELATED_END) offset += duration;
        alarms.push_back(Alarm::alarmWithRelativeOffset(offset));
    }
    return alarms;
}

} // namespace

int ParticipantStatusOf(icalparameter_partstat partstat) {
    switch (partstat) {
    case ICAL_PARTSTAT_NEEDSACTION: return 1;
    case ICAL_PARTSTAT_ACCEPTED: return 2;
    case ICAL_PARTSTAT_DECLINED: return 3;
    case ICAL_PARTSTAT_TENTATIVE: return 4;
    case ICAL_PARTSTAT_DELEGATED: return 5;
    case ICAL_PARTSTAT_COMPLETED: return 6;
    case ICAL_PARTSTAT_INPROCESS: return 7;
    default: return 0;
    }
}

int ParticipantTypeOf(icalparameter_cutype cutype) {
    switch (cutype) {
    case ICAL_CUTYPE_INDIVIDUAL: return 1;
    case ICAL_CUTYPE_ROOM: return 2;
    case ICAL_CUTYPE_RESOURCE: return 3;
    case ICAL_CUTYPE_GROUP: return 4;
    default: return 0;
    }
}

EventFields ReadEventFields(icalcomponent* vevent, icalcomponent* calendar, double duration,
                            const std::vector<std::string>& addresses) {
    EventFields f;
    f.uid = RepairUtf8(icalcomponent_get_uid(vevent) ? icalcomponent_get_uid(vevent) : "");
    f.title = PropertyText(vevent, ICAL_SUMMARY_PROPERTY);
    f.location = PropertyText(vevent, ICAL_LOCATION_PROPERTY);
    f.notes = PropertyText(vevent, ICAL_DESCRIPTION_PROPERTY);
    if (icalproperty* url = icalcomponent_get_first_property(vevent, ICAL_URL_PROPERTY)) {
        f.url = Text(icalproperty_get_url(url));
    }
    if (icalcomponent_get_first_property(vevent, ICAL_STATUS_PROPERTY)) {
        switch (icalcomponent_get_status(vevent)) {
        case ICAL_STATUS_CONFIRMED: f.status = 1; break;
        case ICAL_STATUS_TENTATIVE: f.status = 2; break;
        case ICAL_STATUS_CANCELLED: f.status = 3; break;
        // Statuses that belong to other components, such as DRAFT, end as 0, the same as no STATUS
        // at all.
        default: f.status = 0; break;
        }
    }
    if (icalproperty* org = icalcomponent_get_first_property(vevent, ICAL_ORGANIZER_PROPERTY)) {
        f.organizer = ReadParticipant(org, false, addresses);
    }
    // libical keeps the position of this walk inside vevent, so nothing in the loop may start
    // another property search on it. ReadParticipant only walks the parameters of p.
    for (icalproperty* p = icalcomponent_get_first_property(vevent, ICAL_ATTENDEE_PROPERTY); p;
         p = icalcomponent_get_next_property(vevent, ICAL_ATTENDEE_PROPERTY)) {
        f.attendees.push_back(ReadParticipant(p, true, addresses));
    }
    f.alarms = ReadAlarms(vevent, calendar, duration);
    return f;
}

} // namespace korvalen::calendarstore
