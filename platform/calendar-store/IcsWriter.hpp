#pragma once

#include "IcsDocument.hpp"
#include "VdirEvent.hpp"

#include <libical/ical.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvalen::calendarstore {

// Writing events as iCalendar: VERSION and PRODID on the calendar, UID and DTSTAMP on every
// event, times in UTC, one VALARM with ACTION and DESCRIPTION per alarm.
namespace icswriter {

// A VCALENDAR with VERSION and PRODID; the caller owns it.
icalcomponent* NewCalendar();

// A VEVENT with its UID and CREATED time; the caller owns it.
icalcomponent* NewEvent(const std::string& uid);

// A fresh UID (a random UUID), also fit as a file name.
std::string NewUid();

// Checks that the changes can be written (finite times within years 1 to 9999, end not before
// start, alarm offsets within a century). Returns the reason they cannot, or none.
std::optional<std::string> Check(const VdirEvent::Changes& changes, std::optional<double> start,
                                 std::optional<double> end);

// A change to the text of one VEVENT: the lines of the `removed` properties go; each added line
// takes the place of the first removed line of its name, else follows the event's last property;
// `alarms`, when set, replaces every VALARM. Every other line stays as it is, byte for byte.
struct EventEdit {
    std::vector<std::string> removed;                         // property names, upper case
    std::vector<std::pair<std::string, std::string>> added;   // name, content lines (CRLF)
    std::optional<std::string> alarms;                        // VALARM components (CRLF)

    void set(const std::string& name, std::string lines) {
        removed.push_back(name);
        if (!lines.empty()) added.emplace_back(name, std::move(lines));
    }
};

// The edit that applies `changes` to `vevent` (as libical read it) and stamps it (DTSTAMP,
// LAST-MODIFIED, SEQUENCE). What the changes do not name stays as it is.
EventEdit Edit(icalcomponent* vevent, const VdirEvent::Changes& changes);

// The text of `vevent` of `document` with `edit` applied, in the file's line ends.
std::string Edited(const IcsDocument& document, const IcsDocument::Component& vevent, const EventEdit& edit);

// A property's content line(s), folded, CRLF; the property is freed.
std::string Line(icalproperty* property);

// Text for a TEXT or URI value: CR LF and lone CR become LF (or go, where no line break may
// stand) and other control characters are dropped, so outside text can never start a property
// line of its own.
std::string CleanText(std::string_view text, bool keepLineBreaks);

// The calendar as file text (CRLF lines, folded at 75 octets).
std::string Serialize(icalcomponent* calendar);

} // namespace icswriter

} // namespace korvalen::calendarstore
