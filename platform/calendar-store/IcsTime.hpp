#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <optional>

namespace korvalen::calendarstore {

// How the times of a calendar file become instants (seconds since 1970).
//
// libical reads a DATE-TIME whose TZID it cannot resolve, and a floating time, as UTC, and a DATE
// as UTC midnight. Here a TZID is looked up in the file's own VTIMEZONEs, then in the system's
// zones, then as a Windows zone name; floating times, unresolvable TZIDs and all-day dates are
// wall-clock times of the local zone (the process's TZ), as EventKit's "default time zone".
namespace icstime {

// The time of a DATE or DATE-TIME property with its zone attached: `zone` is UTC for a "Z" time,
// the resolved zone for a TZID, null for floating and unresolvable ones.
icaltimetype PropertyTime(icalproperty* property, icalcomponent* calendar);

// The zone a TZID names, seen from `calendar` (the VCALENDAR), or null.
const icaltimezone* ResolveTzid(const char* tzid, icalcomponent* calendar);

// The instant of `t`.
double Instant(const icaltimetype& t);

// The wall-clock time of `instant` in `t`'s frame (its zone, or local for floating and DATE).
icaltimetype WallClockLike(double instant, const icaltimetype& t);

// The slot number of a recurrence: seconds since 2001, real instants for zoned times and the
// wall-clock fields read as UTC for floating times and dates, so it does not depend on TZ.
int64_t SlotSeconds(const icaltimetype& t);

// Instants a calendar file can hold (years 1 to 9999), so conversions never overflow.
inline constexpr double kEarliest = -62135596800.0;
inline constexpr double kLatest = 253402300799.0;

// UTC DATE-TIME of an instant (the form the store writes).
icaltimetype UtcTime(double instant);

// Local DATE of an instant.
icaltimetype LocalDate(double instant);

} // namespace icstime

} // namespace korvalen::calendarstore

namespace korvalen::calendarstore::icstime {

// The slot time `SlotSeconds` numbered, in the frame of `like` (zone and DATE-ness).
icaltimetype SlotTime(int64_t slotSeconds, const icaltimetype& like);

// The slot a RECURRENCE-ID names in a series that starts at `start`, read in the series' own
// frame: for an all-day series the date the RECURRENCE-ID names in its own zone (Outlook writes
// midnight of the date in its zone), for a floating series the local wall clock, for a zoned one
// the instant (a floating RECURRENCE-ID there being the series' wall clock).
int64_t SlotInFrame(icaltimetype rid, const icaltimetype& start);

} // namespace korvalen::calendarstore::icstime
