/*
 * Converts between libical times, seconds since 1970 and the slot numbers that name an event's
 * occurrences. PropertyTime reads a property and settles its zone through ResolveTzid; the other
 * conversions trust the zone they find in the value. A date, or a time without a zone, is
 * floating: as an instant it is read in the machine's local zone, but as a slot its written digits
 * are counted as if they were UTC. SlotInFrame first brings a recurrence id to the form of its
 * series' start, so that both count alike.
 */
#include "IcsTime.hpp"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

namespace korvalen::calendarstore::icstime {

namespace {

std::tm TmOf(const icaltimetype& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    if (!t.is_date) {
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second;
    }
    // Negative lets mktime work out whether daylight time applies on that day; 0 would read summer
    // times as standard time.
    tm.tm_isdst = -1;
    return tm;
}

icaltimetype FromTm(const std::tm& tm, bool isDate) {
    icaltimetype t = icaltime_null_time();
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.is_date = isDate ? 1 : 0;
    if (!isDate) {
        t.hour = tm.tm_hour;
        t.minute = tm.tm_min;
        t.second = tm.tm_sec;
    }
    return t;
}

// Converting an out-of-range double to time_t is undefined, so the limits come first. The negated
// test also sends NaN to kEarliest, and floor takes -0.5 to -1, where a plain cast would give 0.
time_t Clamp(double instant) {
    if (!(instant > kEarliest)) return static_cast<time_t>(kEarliest);
    if (instant > kLatest) return static_cast<time_t>(kLatest);
    return static_cast<time_t>(std::floor(instant));
}

const icaltimezone* WindowsZone(const char* tzid) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString olson;
    icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(tzid), nullptr, olson, status);
    if (U_FAILURE(status) || olson.isEmpty()) return nullptr;
    std::string name;
    olson.toUTF8String(name);
    return icaltimezone_get_builtin_timezone(name.c_str());
}

} // namespace

// Null when nothing matches or the TZID is empty, which PropertyTime turns into a floating time.
const icaltimezone* ResolveTzid(const char* tzid, icalcomponent* calendar) {
    if (!tzid || !*tzid) return nullptr;
    if (std::strcmp(tzid, "UTC") == 0 || std::strcmp(tzid, "GMT") == 0 || std::strcmp(tzid, "Etc/UTC") == 0) {
        return icaltimezone_get_utc_timezone();
    }
    // A TZID that names a system zone is that zone, even when the file carries its own copy:
    // the system's rules are the current ones, and libical expands a zone once per process
    // instead of once per file (with 10,000 files that is most of a listing's time).
    if (const icaltimezone* builtin = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return builtin;
    if (const icaltimezone* builtin = icaltimezone_get_builtin_timezone(tzid)) return builtin;
    if (calendar) {
        if (const icaltimezone* own = icalcomponent_get_timezone(calendar, tzid)) return own;
    }
    // Some writers put a leading slash before an Olson name.
    if (tzid[0] == '/') {
        if (const icaltimezone* builtin = icaltimezone_get_builtin_timezone(tzid + 1)) return builtin;
    }
    return WindowsZone(tzid);
}

icaltimetype PropertyTime(icalproperty* property, icalcomponent* calendar) {
    icaltimetype t = icaltime_null_time();
    icalvalue* value = icalproperty_get_value(property);
    if (!value) return t;
    const icalvalue_kind kind = icalvalue_isa(value);
    if (kind == ICAL_DATETIMEPERIOD_VALUE) {
        const icaldatetimeperiodtype dp = icalvalue_get_datetimeperiod(value);
        // Of a period only the start counts.
        t = icaltime_is_null_time(dp.time) ? dp.period.start : dp.time;
    } else if (kind == ICAL_PERIOD_VALUE) {
        t = icalvalue_get_period(value).start;
    } else if (kind == ICAL_DATE_VALUE || kind == ICAL_DATETIME_VALUE) {
        t = icalvalue_get_datetime(value);
    } else {
        return icaltime_null_time();
    }
    // Dates and UTC times need no TZID, so a stray one on them is ignored.
    if (t.is_date || icaltime_is_utc(t)) return t;
    t.zone = nullptr;
    if (icalparameter* param = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER)) {
        t.zone = ResolveTzid(icalparameter_get_tzid(param), calendar);
    }
    return t;
}

double Instant(const icaltimetype& t) {
    if (t.is_date || !t.zone) {
        std::tm tm = TmOf(t);
        return static_cast<double>(std::mktime(&tm));
    }
    return static_cast<double>(icaltime_as_timet_with_zone(t, t.zone));
}

icaltimetype WallClockLike(double instant, const icaltimetype& t) {
    const time_t when = Clamp(instant);
    if (t.is_date || !t.zone) {
        std::tm tm{};
        localtime_r(&when, &tm);
        return FromTm(tm, t.is_date != 0);
    }
    // libical's from_timet_with_zone labels the converted wall clock as UTC; convert by hand.
    icaltimezone* utc = icaltimezone_get_utc_timezone();
    icaltimetype wall = icaltime_from_timet_with_zone(when, 0, utc);
    icaltimezone_convert_time(&wall, utc, const_cast<icaltimezone*>(t.zone));
    // Without this label Instant could not read the result back in t's zone.
    wall.zone = t.zone;
    return wall;
}

// Floating times go through timegm, so successive days lie exactly 86400 apart even across a clock
// change, whatever the machine's zone. Floating 2024-03-10T09:00 is 1710061200 there, giving slot
// 731754000.
int64_t SlotSeconds(const icaltimetype& t) {
    if (t.is_date || !t.zone) {
        std::tm tm = TmOf(t);
        return static_cast<int64_t>(timegm(&tm)) - 978307200;
    }
    return static_cast<int64_t>(icaltime_as_timet_with_zone(t, t.zone)) - 978307200;
}

icaltimetype UtcTime(double instant) {
    const time_t when = Clamp(instant);
    return icaltime_from_timet_with_zone(when, 0, icaltimezone_get_utc_timezone());
}

icaltimetype LocalDate(double instant) {
    const time_t when = Clamp(instant);
    std::tm tm{};
    localtime_r(&when, &tm);
    return FromTm(tm, true);
}

} // namespace korvalen::calendarstore::icstime

namespace korvalen::calendarstore::icstime {

// Undoes SlotSeconds for a time of the same form as `like`: gmtime_r matches its timegm, where
// localtime_r would shift a floating time by the machine's offset.
icaltimetype SlotTime(int64_t slotSeconds, const icaltimetype& like) {
    const double instant = static_cast<double>(slotSeconds + 978307200);
    if (like.is_date || !like.zone) {
        const time_t when = Clamp(instant);
        std::tm tm{};
        gmtime_r(&when, &tm);
        return FromTm(tm, like.is_date != 0);
    }
    return WallClockLike(instant, like);
}

} // namespace korvalen::calendarstore::icstime

namespace korvalen::calendarstore::icstime {

int64_t SlotInFrame(icaltimetype rid, const icaltimetype& start) {
    if (start.is_date) {
        // A UTC id names an instant, so its day is the local one: 20240309T230000Z becomes
        // 20240310 on a machine at UTC+1. Other ids keep the date as written.
        if (!rid.is_date && rid.zone && icaltime_is_utc(rid)) rid = LocalDate(Instant(rid));
        rid.is_date = 1;
        rid.hour = rid.minute = rid.second = 0;
        rid.zone = nullptr;
        return SlotSeconds(rid);
    }
    if (rid.is_date) {
        // A date names the occurrence of that day, at the series' time of day.
        rid.is_date = 0;
        rid.hour = start.hour;
        rid.minute = start.minute;
        rid.second = start.second;
        rid.zone = start.zone;
    }
    if (!start.zone) {
        // The series is floating, so a zoned id becomes the machine's wall clock before its digits
        // are counted.
        if (rid.zone) rid = WallClockLike(Instant(rid), start);
        rid.zone = nullptr;
        return SlotSeconds(rid);
    }
    // An id with its own zone keeps it, since zoned slots are instants and compare across zones.
    if (!rid.zone) rid.zone = start.zone;
    return SlotSeconds(rid);
}

} // namespace korvalen::calendarstore::icstime
