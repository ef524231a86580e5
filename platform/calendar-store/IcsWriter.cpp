/*
 * Turns changes to an event into iCalendar text without rewriting the rest of its file. `Edit` has
 * libical format the changed properties and collects them in an `EventEdit`; `Edited` then walks
 * the event's original lines, copies what the edit does not name and splices the new lines in. The
 * formatting helpers consume the libical object they are given, while `Serialize` leaves the
 * calendar with its caller. `Check` has to pass before `Edit`, which converts times and alarm
 * offsets without testing their range.
 */
#include "IcsWriter.hpp"

#include "IcsTime.hpp"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <random>

namespace korvalen::calendarstore::icswriter {

namespace {

// A trigger's duration is read and written as an int of seconds (about 68 years either way).
constexpr double kMaxAlarmOffset = static_cast<double>(INT_MAX - 1);

icaltimetype NowUtc() { return icstime::UtcTime(static_cast<double>(std::time(nullptr))); }

// Fills exactly one half of the trigger and leaves the other null, which is how libical tells an
// absolute trigger from a relative one. An offset of -90.5 seconds becomes -91. The cast to int
// relies on `Check` having held the offset within `kMaxAlarmOffset`. The properties belong to the
// VALARM once added, and the VALARM to the caller.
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
    // A TRIGGER is a duration unless it says otherwise, so an absolute time needs VALUE=DATE-TIME
    // to be read back as one.
    if (alarm.absoluteDate) icalproperty_add_parameter(p, icalparameter_new_value(ICAL_VALUE_DATETIME));
    icalcomponent_add_property(valarm, p);
    return valarm;
}

} // namespace

// Works in one pass over the bytes. With `keepLineBreaks`, "a\r\nb\rc" gives "a\nb\nc"; without
// it, "abc".
std::string CleanText(std::string_view text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of a multi-byte UTF-8 character are 0x80 and above. Where char is signed they
        // would be negative, pass the `c < 0x20` test below and be dropped.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF follows
            if (keepLineBreaks) out.push_back('\n');
        } else if (c == '\n') {
            if (keepLineBreaks) out.push_back('\n');
        } else if (c == '\t' && keepLineBreaks) {
            // A tab survives only in text that may hold line breaks; otherwise the next branch
            // drops it with the other control characters.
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
        // A digit is drawn even at the two positions overwritten below, which fix the version and
        // variant of the UUID.
        uint64_t digit = random() & 15;
        if (i == 12) digit = 4;                    // version 4
        // Keeps the two low random bits under the fixed bits 10, so the digit is 8, 9, A or B: a
        // drawn 14 gives 8 | 2 = 10, written as A.
        if (i == 16) digit = 8 | (digit & 3);      // variant
        // The dashes go in before digits 8, 12, 16 and 20, which gives the groups 8-4-4-4-12 and
        // 36 characters in all.
        if (i == 8 || i == 12 || i == 16 || i == 20) uid.push_back('-');
        uid.push_back(kHex[digit]);
    }
    return uid;
}

// `start` and `end` are the times to test when the changes touch either one; both must then be
// present. An end equal to the start passes. NaN and infinities fail through `isfinite`, ahead of
// the range comparisons.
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
            // An absolute alarm is held to the same years as the event. A relative one is held to
            // what fits the int that `NewAlarm` casts it to.
            if (a.absoluteDate ? !inRange(*a.absoluteDate)
                               : !(std::isfinite(a.relativeOffset) && std::fabs(a.relativeOffset) <= kMaxAlarmOffset)) {
                return "An alarm of the event lies too far from its start.";
            }
        }
    }
    return std::nullopt;
}

// The `_r` call returns a buffer the caller must free, hence the copy and `std::free`; a null
// result becomes an empty string. Since the property is freed too, it must not be attached to a
// component.
std::string Line(icalproperty* property) {
    char* text = icalproperty_as_ical_string_r(property);
    std::string out = text ? text : "";
    std::free(text);
    icalproperty_free(property);
    return out;
}

namespace {

// Goes through a TEXT value so that libical escapes commas, semicolons and line feeds when it
// writes the line. The property takes over the value, so freeing the property in `Line` frees
// both.
std::string TextLine(icalproperty_kind kind, const std::string& text) {
    icalproperty* p = icalproperty_new(kind);
    icalproperty_set_value(p, icalvalue_new_text(CleanText(text, true).c_str()));
    return Line(p);
}

// Consumes `c` with everything in it, unlike `Serialize`.
std::string ComponentText(icalcomponent* c) {
    char* text = icalcomponent_as_ical_string_r(c);
    std::string out = text ? text : "";
    std::free(text);
    icalcomponent_free(c);
    return out;
}

} // namespace

// Only reads `vevent`; the result is pure text. Each `set` marks a property's old lines for
// removal and, unless the text is empty, supplies new ones, so setting an empty string deletes the
// property.
EventEdit Edit(icalcomponent* vevent, const VdirEvent::Changes& changes) {
    EventEdit edit;
    if (changes.title) edit.set("SUMMARY", TextLine(ICAL_SUMMARY_PROPERTY, *changes.title));
    // A change to any of the three rewrites both DTSTART and DTEND, since the two must agree on
    // being dates or date-times.
    if (changes.start || changes.end || changes.allDay) {
        // Start and end are set together by every caller; a lone change keeps the other value.
        icalproperty* oldStart = icalcomponent_get_first_property(vevent, ICAL_DTSTART_PROPERTY);
        const bool allDay = changes.allDay.value_or(oldStart && icalproperty_get_dtstart(oldStart).is_date);
        double start = changes.start.value_or(0);
        double end = changes.end.value_or(start);
        if (!changes.start && oldStart) start = icstime::Instant(icalproperty_get_dtstart(oldStart));
        // iCalendar holds whole seconds: the start rounds down and the end up, so that rounding
        // never shrinks an event (to nothing, at worst) nor moves its start later.
        end = std::ceil(end);
        std::string dtstart, dtend;
        if (allDay) {
            const icaltimetype first = icstime::LocalDate(start);
            // DTEND of an all-day event is the day after the last one. An end of 11 March 23:59:59
            // and one of 12 March 00:00 both fall on 11 March after subtracting a second, so both
            // give a DTEND of 12 March. An end equal to the start gives one whole day.
            icaltimetype after = icstime::LocalDate(end > start ? end - 1 : start);
            icaltime_adjust(&after, 1, 0, 0, 0);
            dtstart = Line(icalproperty_new_dtstart(first));
            dtend = Line(icalproperty_new_dtend(after));
        } else {
            dtstart = Line(icalproperty_new_dtstart(icstime::UtcTime(start)));
            dtend = Line(icalproperty_new_dtend(icstime::UtcTime(end)));
        }
        edit.set("DTSTART", std::move(dtstart));
        edit.set("DTEND", std::move(dtend));
        // iCalendar forbids DTEND and DURATION in one event, so an old DURATION must go when DTEND
        // is written.
        edit.set("DURATION", "");
    }
    // The outer optional says whether the notes change at all, the inner one whether any remain;
    // an empty inner one removes DESCRIPTION.
    if (changes.notes) edit.set("DESCRIPTION", *changes.notes ? TextLine(ICAL_DESCRIPTION_PROPERTY, **changes.notes) : "");
    if (changes.url) {
        // A URI value is written without TEXT escaping, so a line break in it would split the
        // content line; that is why they are removed here and not kept.
        edit.set("URL", *changes.url ? Line(icalproperty_new_url(CleanText(**changes.url, false).c_str())) : "");
    }
    // An empty list still sets `edit.alarms`, to an empty string, and so removes the event's
    // alarms. Leaving `alarms` unset keeps them.
    if (changes.alarms) {
        // The alarm text follows the new title if there is one, else the present SUMMARY, and
        // falls back to a fixed word when that is missing or empty.
        const char* summary = changes.title ? changes.title->c_str() : icalcomponent_get_summary(vevent);
        const std::string description = summary && *summary ? CleanText(summary, true) : "Reminder";
        std::string alarms;
        for (const Alarm& alarm : *changes.alarms) alarms += ComponentText(NewAlarm(alarm, description));
        edit.alarms = std::move(alarms);
    }
    edit.set("DTSTAMP", Line(icalproperty_new_dtstamp(NowUtc())));
    edit.set("LAST-MODIFIED", Line(icalproperty_new_lastmodified(NowUtc())));
    // Only an existing SEQUENCE is raised, such as 2 to 3; an event without one does not gain one.
    if (icalproperty* seq = icalcomponent_get_first_property(vevent, ICAL_SEQUENCE_PROPERTY)) {
        edit.set("SEQUENCE", Line(icalproperty_new_sequence(icalproperty_get_sequence(seq) + 1)));
    }
    return edit;
}

// `first` and `last` of `vevent` are the line indexes of its BEGIN and END lines, and `children`
// holds indexes into the document's components. The loop copies what lies between them and treats
// each child component as one block.
std::string Edited(const IcsDocument& document, const IcsDocument::Component& vevent, const EventEdit& edit) {
    const auto& lines = document.lines();
    const auto& text = document.text();
    const auto removed = [&](const std::string& name) {
        return std::find(edit.removed.begin(), edit.removed.end(), name) != edit.removed.end();
    };
    // Marks the added lines already written, so each goes out once. If a removed name has several
    // lines, the first gives way to the new text and later ones are just dropped.
    std::vector<bool> placed(edit.added.size(), false);
    std::string out;
    const auto addNamed = [&](const std::string& name) {
        for (size_t k = 0; k < edit.added.size(); ++k) {
            if (!placed[k] && edit.added[k].first == name) {
                out += document.inFileLineEnds(edit.added[k].second);
                placed[k] = true;
            }
        }
    };
    const auto addRest = [&] {
        for (size_t k = 0; k < edit.added.size(); ++k) {
            if (!placed[k]) {
                out += document.inFileLineEnds(edit.added[k].second);
                placed[k] = true;
            }
        }
    };
    const auto& components = document.components();
    size_t child = 0;
    bool alarmsPlaced = false;
    out.append(text, lines[vevent.first].begin, lines[vevent.first].end - lines[vevent.first].begin);
    for (size_t i = vevent.first + 1; i < vevent.last; ++i) {
        // Relies on `children` being in file order. Taking a child whole keeps its inner lines
        // from being matched against the edit: a DESCRIPTION inside a VALARM stays when the
        // event's own is replaced.
        if (child < vevent.children.size() && i == components[vevent.children[child]].first) {
            // Properties come before the event's components.
            addRest();
            const IcsDocument::Component& sub = components[vevent.children[child]];
            if (edit.alarms && sub.name == "VALARM") {
                // The new alarms take the place of the first VALARM; later ones are skipped.
                if (!alarmsPlaced) out += document.inFileLineEnds(*edit.alarms);
                alarmsPlaced = true;
            } else {
                out.append(text, sub.beginByte, sub.endByte - sub.beginByte);
            }
            // Stops on the child's END line, and the loop's increment then steps past it.
            i = sub.last;
            ++child;
            continue;
        }
        const IcsDocument::Line& line = lines[i];
        if (removed(line.name)) {
            addNamed(line.name);
        } else {
            out.append(text, line.begin, line.end - line.begin);
        }
    }
    // Covers an event without child components; otherwise the lines were placed before the first
    // child and this adds nothing.
    addRest();
    // Reached with alarms still to place when the event had no VALARM to replace.
    if (edit.alarms && !alarmsPlaced) out += document.inFileLineEnds(*edit.alarms);
    const IcsDocument::Line& endLine = lines[vevent.last];
    out.append(text, endLine.begin, endLine.end - endLine.begin);
    // A file whose last line has no line end: the event, when it moves, gets one.
    if (out.empty() || (out.back() != '\n' && out.back() != '\r')) out += document.lineEnd();
    return out;
}

std::string Serialize(icalcomponent* calendar) {
    char* text = icalcomponent_as_ical_string_r(calendar);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

} // namespace korvalen::calendarstore::icswriter
