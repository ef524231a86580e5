#pragma once

#include <optional>
#include <string_view>

namespace korvalen::calendarstore {

// Where in time a calendar file's events can lie at most, read from its text without parsing it,
// so that a listing can pass over the files that cannot reach its window (most of a large store)
// without handing them to libical.
//
// The text is read by IcsLineReader, as libical reads it, and only the simple case is answered:
// VEVENTs of a top-level VCALENDAR with one DTSTART (and at most one DTEND) in a plain form
// (YYYYMMDD or YYYYMMDDTHHMMSS with an optional Z, a TZID or VALUE parameter at most) and no
// recurrence (RRULE, RDATE, EXRULE, RECURRENCE-ID) or DURATION; every UTC offset the file
// defines within a day. Their dates, whatever zone they are in, lie within a day and a half of
// the UTC midnights of the dates written, so the answer is widened by two days each way. Anything
// else gives none: read the file.
struct IcsBounds {
    double earliest = 0;  // seconds since 1970
    double latest = 0;

    static std::optional<IcsBounds> Of(std::string_view text);
};

} // namespace korvalen::calendarstore
