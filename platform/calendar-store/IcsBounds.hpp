#pragma once

#include <optional>
#include <string_view>

namespace korvalen::calendarstore {

// Where in time a calendar file's events can lie at most, read from its text without parsing it,
// so that a listing can pass over the files that cannot reach its window (most of a large store)
// without handing them to libical.
//
// Only the simple case is answered: VEVENTs with DTSTART (and DTEND) and no recurrence (RRULE,
// RDATE, EXRULE, RECURRENCE-ID) or DURATION. Their dates, whatever zone they are in, lie within a
// day and a half of the UTC midnights of the dates written, so the answer is widened by two days
// each way. Anything else, or anything unusual in those lines, gives none: read the file.
struct IcsBounds {
    double earliest = 0;  // seconds since 1970
    double latest = 0;

    static std::optional<IcsBounds> Of(std::string_view text);
};

} // namespace korvalen::calendarstore
