/*
 * Works out which occurrences of a calendar event fall inside a time window. The constructor reads
 * the start, length and exceptions once; `expand` then gathers the event's own start, the
 * instances of each RRULE through `addRule`, and the RDATEs. One set of slot numbers runs through
 * all three sources, so a slot named twice is listed once, and overridden or excluded slots are
 * left out. The result is in the order of its sources, not sorted by time. The object keeps plain
 * pointers to the libical components, which must outlive it.
 */
#include "SeriesExpansion.hpp"

#include "IcsTime.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace korvalen::calendarstore {

namespace {

// Months and years count at their longest, 31 and 366 days, so only the lengths up to a week are
// exact; `addRule` moves an origin by those alone. An unknown frequency gives 0, which makes
// `addRule` drop the rule.
int64_t PeriodSeconds(icalrecurrencetype_frequency freq) {
    switch (freq) {
    case ICAL_SECONDLY_RECURRENCE: return 1;
    case ICAL_MINUTELY_RECURRENCE: return 60;
    case ICAL_HOURLY_RECURRENCE: return 3600;
    case ICAL_DAILY_RECURRENCE: return 86400;
    case ICAL_WEEKLY_RECURRENCE: return 7 * 86400;
    case ICAL_MONTHLY_RECURRENCE: return 31 * 86400;
    case ICAL_YEARLY_RECURRENCE: return 366 * 86400;
    default: return 0;
    }
}

// How many entries of a BYxxx list are set.
int Entries(const short* list, int size) {
    // A list that does not fill its array ends with the marker value; for a full one `size` stops
    // the loop.
    int n = 0;
    while (n < size && list[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
    return n;
}

// At most how many instances `rule` makes in one period of its frequency, whatever its parts.
double MostPerPeriod(const icalrecurrencetype& rule) {
    // An empty list counts as one entry, because the instance then takes that field from DTSTART.
    // FREQ=DAILY with BYHOUR=9,17 and BYMINUTE=0,30 gives 1 * 2 * 2 = 4 a day.
    const double seconds = std::max(1, Entries(rule.by_second, ICAL_BY_SECOND_SIZE));
    const double minutes = std::max(1, Entries(rule.by_minute, ICAL_BY_MINUTE_SIZE));
    const double hours = std::max(1, Entries(rule.by_hour, ICAL_BY_HOUR_SIZE));
    double most = 1;
    switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: most = 1; break;
    case ICAL_MINUTELY_RECURRENCE: most = std::min(60.0, seconds); break;
    case ICAL_HOURLY_RECURRENCE: most = std::min(3600.0, seconds * minutes); break;
    case ICAL_DAILY_RECURRENCE: most = std::min(86400.0, seconds * minutes * hours); break;
    // From weeks upward each day of the period is assumed to match. Day and month filters are
    // ignored, which can only make the bound too high.
    case ICAL_WEEKLY_RECURRENCE: most = 7 * std::min(86400.0, seconds * minutes * hours); break;
    case ICAL_MONTHLY_RECURRENCE: most = 31 * std::min(86400.0, seconds * minutes * hours); break;
    default: most = 366 * std::min(86400.0, seconds * minutes * hours); break;
    }
    // BYSETPOS keeps at most one instance per listed position, so BYSETPOS=1,-1 caps the period at
    // 2.
    if (const int positions = Entries(rule.by_set_pos, ICAL_BY_SETPOS_SIZE); positions > 0) {
        most = std::min(most, static_cast<double>(positions));
    }
    return most;
}

// Days between two DATE values.
int DaysBetween(const icaltimetype& from, const icaltimetype& to) {
    // `timegm` reads the fields as UTC, where each day has 86400 seconds; local time would
    // miscount across a clock change. In a leap year 28 February to 1 March gives 2. The result is
    // negative when `to` is the earlier date.
    std::tm a{}, b{};
    a.tm_year = from.year - 1900; a.tm_mon = from.month - 1; a.tm_mday = from.day;
    b.tm_year = to.year - 1900; b.tm_mon = to.month - 1; b.tm_mday = to.day;
    return static_cast<int>((timegm(&b) - timegm(&a)) / 86400);
}

} // namespace

// Both spans are half-open, so for a window of 100 to 200 an event from 50 to 100 is outside. An
// event without length needs its own test: at 100 it is inside, yet `end > windowStart` would
// reject it.
bool SeriesExpansion::Overlaps(double start, double end, double windowStart, double windowEnd) {
    if (end <= start) return start >= windowStart && start < windowEnd;
    return start < windowEnd && end > windowStart;
}

SeriesExpansion::SeriesExpansion(icalcomponent* vevent, icalcomponent* calendar)
    : vevent_(vevent), calendar_(calendar), start_(icaltime_null_time()) {
    icalproperty* dtstart = icalcomponent_get_first_property(vevent, ICAL_DTSTART_PROPERTY);
    if (!dtstart) return;
    start_ = icstime::PropertyTime(dtstart, calendar);
    // Leaves `valid_` false, and `expand` then returns nothing.
    if (icaltime_is_null_time(start_) || !icaltime_is_valid_time(start_)) return;
    valid_ = true;
    startInstant_ = icstime::Instant(start_);

    icalproperty* dtend = icalcomponent_get_first_property(vevent, ICAL_DTEND_PROPERTY);
    icalproperty* duration = icalcomponent_get_first_property(vevent, ICAL_DURATION_PROPERTY);
    // All-day events are measured in calendar days and timed ones in seconds, because a local day
    // may last 23 or 25 hours. In both cases DTEND wins over DURATION.
    if (start_.is_date) {
        days_ = 1;
        if (dtend) {
            const icaltimetype end = icstime::PropertyTime(dtend, calendar);
            // DTEND is the day after the last, so 10 March to 12 March is 2 days.
            if (!icaltime_is_null_time(end)) days_ = DaysBetween(start_, end);
        } else if (duration) {
            // Integer division drops a part of a day: a DURATION of 36 hours counts as 1 day.
            days_ = icaldurationtype_as_int(icalproperty_get_duration(duration)) / 86400;
        }
        // A DTEND on or before DTSTART would give zero or fewer days; an all-day event covers at
        // least its first.
        days_ = std::max(days_, 1);
    } else {
        if (dtend) {
            const icaltimetype end = icstime::PropertyTime(dtend, calendar);
            // Subtracting instants gives the real elapsed time even if start and end are in
            // different zones or on either side of a clock change.
            if (!icaltime_is_null_time(end)) duration_ = icstime::Instant(end) - startInstant_;
        } else if (duration) {
            duration_ = icaldurationtype_as_int(icalproperty_get_duration(duration));
        }
        duration_ = std::max(duration_, 0.0);
    }

    recurring_ = icalcomponent_get_first_property(vevent, ICAL_RRULE_PROPERTY) ||
                 icalcomponent_get_first_property(vevent, ICAL_RDATE_PROPERTY);
    for (icalproperty* p = icalcomponent_get_first_property(vevent, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(vevent, ICAL_EXDATE_PROPERTY)) {
        const icaltimetype ex = icstime::PropertyTime(p, calendar);
        if (icaltime_is_null_time(ex)) continue;
        // A DATE exception names no time, so in a timed series it cannot be turned into a slot
        // number. It is kept as a day and takes out each occurrence that starts on it.
        if (ex.is_date && !start_.is_date) {
            exdateDays_.push_back(ex);
        } else {
            exdates_.insert(icstime::SlotSeconds(ex));
        }
    }
}

Occurrence SeriesExpansion::occurrenceAt(const icaltimetype& slot) const {
    Occurrence o;
    o.slot = slot;
    o.start = icstime::Instant(slot);
    if (slot.is_date) {
        icaltimetype last = slot;
        // Moves by calendar days before converting to an instant, so clock changes do not shift
        // the end. A two-day event on 10 March moves to 12 March 00:00 and ends one second
        // earlier.
        icaltime_adjust(&last, days_, 0, 0, 0);
        o.end = icstime::Instant(last) - 1;
    } else {
        o.end = o.start + duration_;
    }
    o.slotSeconds = icstime::SlotSeconds(slot);
    return o;
}

// The lookup by number comes first; the slot's date is rebuilt only when there are day exceptions
// to compare. `start` and `end` stay unset in the temporary occurrence, so `excluded` must read
// nothing but the slot and its number.
bool SeriesExpansion::excludedSlot(int64_t slotSeconds) const {
    if (exdates_.count(slotSeconds)) return true;
    if (exdateDays_.empty()) return false;
    Occurrence o;
    o.slot = icstime::SlotTime(slotSeconds, start_);
    o.slotSeconds = slotSeconds;
    return excluded(o);
}

bool SeriesExpansion::excluded(const Occurrence& o) const {
    if (exdates_.count(o.slotSeconds)) return true;
    for (const icaltimetype& day : exdateDays_) {
        // Compares the date as written in the slot's own zone. An occurrence at 20:00 on 3 May in
        // New York is excluded by 3 May, although it is already 4 May in UTC.
        if (day.year == o.slot.year && day.month == o.slot.month && day.day == o.slot.day) return true;
    }
    return false;
}

void SeriesExpansion::addRule(icalproperty* rrule, double windowStart, double windowEnd, std::vector<Occurrence>& out,
                              std::set<int64_t>& seen, const std::set<int64_t>& skip, Budget& budget,
                              int64_t& seriesLeft) const {
    // A copy, so that the changes to COUNT and UNTIL below do not reach the event.
    icalrecurrencetype rule = icalproperty_get_rrule(rrule);
    const int64_t period = PeriodSeconds(rule.freq) * std::max<int64_t>(1, rule.interval);
    if (period <= 0) return;
    int count = rule.count;
    // COUNT must leave the rule because an UNTIL is set below, and iCalendar does not allow both
    // in one rule.
    rule.count = 0;
    if (count > 0) {
        // A COUNT that cannot run out before the window's end does not matter here.
        const double periods = std::floor((windowEnd - startInstant_) / static_cast<double>(period)) + 2;
        // For a plain daily rule and a window ending 10 days after the start, the estimate is 12 *
        // 1 + 1 = 13. COUNT=1000 is then dropped, while COUNT=10 is kept and counted in the loop.
        if (periods * MostPerPeriod(rule) + 1 < static_cast<double>(count)) count = 0;
    }

    // Where the iteration starts: a rule without COUNT may skip ahead to just before the window
    // (less the event's length, so that occurrences reaching into it are kept).
    const double span = start_.is_date ? days_ * 86400.0 + 2 * 86400.0 : duration_ + 2 * 86400.0;
    double from = startInstant_;
    // A rule that still has its COUNT has to begin at DTSTART, since the instances before the
    // window use the count up.
    const bool skipAhead = count == 0 && windowStart - span > startInstant_;
    if (skipAhead) from = windowStart - span;

    // For FREQ=SECONDLY with an interval of 1 this is at most 500000 seconds, just under six days,
    // past `from`.
    const double bound = std::min(windowEnd, from + static_cast<double>(period) * static_cast<double>(kMaxSteps));
    bool bounded = false;
    if (!icaltime_is_null_time(rule.until)) {
        icaltimetype until = rule.until;
        if (!until.is_date && !icaltime_is_utc(until)) until.zone = start_.zone;  // floating UNTIL
        // The rule's own UNTIL stays only if it comes no later than the bound, so the iterator
        // gets a limit in either case.
        bounded = icstime::Instant(until) <= bound;
    }
    if (!bounded) rule.until = icstime::WallClockLike(bound, start_);

    // libical's set_start loses the INTERVAL alignment of sub-daily rules far from DTSTART, so
    // those start from DTSTART moved on by whole intervals, which keeps every occurrence in place.
    // Daily and weekly ones do the same where libical refuses to skip.
    icaltimetype origin = start_;
    const bool subDaily = rule.freq == ICAL_SECONDLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
                          rule.freq == ICAL_HOURLY_RECURRENCE;
    const bool wholeDays = rule.freq == ICAL_DAILY_RECURRENCE || rule.freq == ICAL_WEEKLY_RECURRENCE;
    const auto moveOrigin = [&] {
        // Rounds down to whole intervals, so the origin never passes `from`. For a rule every 7
        // hours and a `from` 100 hours on, 14 intervals give 98 hours, applied as 4 days and 7200
        // seconds. Splitting off the days keeps the seconds within an int.
        const int64_t periods = static_cast<int64_t>((from - startInstant_) / static_cast<double>(period));
        const int64_t seconds = periods * period;
        icaltime_adjust(&origin, static_cast<int>(seconds / 86400), 0, 0, static_cast<int>(seconds % 86400));
    };
    if (skipAhead && subDaily) moveOrigin();
    icalrecur_iterator* it = icalrecur_iterator_new(rule, origin);
    if (!it) return;
    // The tests run left to right, so `set_start` is tried only for rules of a day or longer. If
    // it fails, a daily or weekly rule gets a new iterator from the moved origin; a monthly or
    // yearly one keeps the iterator it has, having no fixed length to move by.
    if (skipAhead && !subDaily && !icalrecur_iterator_set_start(it, icstime::WallClockLike(from, start_)) &&
        wholeDays) {
        icalrecur_iterator_free(it);
        moveOrigin();
        it = icalrecur_iterator_new(rule, origin);
        if (!it) return;
    }
    int produced = 0;
    while (out.size() < kMaxOccurrences) {
        if (budget.left <= 0 || seriesLeft <= 0) break;
        // Charged before the instance is looked at, so those outside the window or excluded cost a
        // step as well.
        --budget.left;
        --seriesLeft;
        icaltimetype t = icalrecur_iterator_next(it);
        if (icaltime_is_null_time(t)) break;
        // Counts ahead of the window, EXDATE and override tests, because an instance that is not
        // listed still uses up one of COUNT.
        if (count > 0 && ++produced > count) break;
        // The zone and DATE flag of DTSTART are put back so that the instant and slot number are
        // computed in the series' own frame.
        t.zone = start_.zone;
        t.is_date = start_.is_date;
        const Occurrence o = occurrenceAt(t);
        // The iterator gives times in ascending order, so nothing after this one can start inside
        // the window.
        if (o.start >= windowEnd) break;
        if (!Overlaps(o.start, o.end, windowStart, windowEnd)) continue;
        // The insert stands last, so only an occurrence about to be listed enters `seen`.
        if (skip.count(o.slotSeconds) || excluded(o) || !seen.insert(o.slotSeconds).second) continue;
        out.push_back(o);
    }
    icalrecur_iterator_free(it);
}

std::vector<Occurrence> SeriesExpansion::expand(double windowStart, double windowEnd,
                                                const std::set<int64_t>& overridden, Budget& budget) const {
    std::vector<Occurrence> out;
    if (!valid_) return out;
    std::set<int64_t> seen;
    // DTSTART is always the first occurrence, whether or not the rule matches it.
    const Occurrence first = this->first();
    // EXDATE can remove the first occurrence of a series, but is ignored on an event that does not
    // recur.
    if (Overlaps(first.start, first.end, windowStart, windowEnd) && !overridden.count(first.slotSeconds) &&
        !(recurring_ && excluded(first))) {
        out.push_back(first);
    }
    // Done even if the first occurrence was not listed, so that a rule producing the same slot
    // does not bring it back.
    seen.insert(first.slotSeconds);
    if (!recurring_) return out;

    // One budget for all the series' rules: however many it has, it walks no more than this.
    int64_t seriesLeft = kMaxSeriesWalk;
    // libical keeps the position of this walk inside the component, so nothing called from the
    // loop may start another property walk on `vevent_`.
    for (icalproperty* p = icalcomponent_get_first_property(vevent_, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(vevent_, ICAL_RRULE_PROPERTY)) {
        addRule(p, windowStart, windowEnd, out, seen, overridden, budget, seriesLeft);
    }
    for (icalproperty* p = icalcomponent_get_first_property(vevent_, ICAL_RDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(vevent_, ICAL_RDATE_PROPERTY)) {
        // RDATEs are not charged to the budgets; the number of occurrences listed is their limit.
        if (out.size() >= kMaxOccurrences) break;
        icaltimetype t = icstime::PropertyTime(p, calendar_);
        if (icaltime_is_null_time(t)) continue;
        Occurrence o = occurrenceAt(t);
        const icaldatetimeperiodtype value = icalproperty_get_rdate(p);
        // An RDATE may be a PERIOD with a length of its own, which replaces the event's: a period
        // of two hours ends at start + 7200.
        if (!icalperiodtype_is_null_period(value.period)) {
            if (!icaltime_is_null_time(value.period.end)) {
                icaltimetype end = value.period.end;
                // An end not in UTC is read in the zone of the period's start.
                if (!icaltime_is_utc(end)) end.zone = t.zone;
                o.end = icstime::Instant(end);
            } else {
                o.end = o.start + icaldurationtype_as_int(value.period.duration);
            }
        }
        if (!Overlaps(o.start, o.end, windowStart, windowEnd)) continue;
        if (overridden.count(o.slotSeconds) || excluded(o) || !seen.insert(o.slotSeconds).second) continue;
        out.push_back(o);
    }
    return out;
}

} // namespace korvalen::calendarstore
