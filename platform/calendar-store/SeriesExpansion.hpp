#pragma once

#include <libical/ical.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace korvalen::calendarstore {

// One occurrence of a VEVENT: its span and the slot it fills in its series.
struct Occurrence {
    double start = 0;   // seconds since 1970
    double end = 0;     // for all-day events the last second of the last day, as EventKit reports
    icaltimetype slot;  // the original start (RECURRENCE-ID form); its zone lives with the file
    int64_t slotSeconds = 0;
};

// The times of a VEVENT (master or override) and the occurrences of a master within a window.
//
// libical's own expansion (icalcomponent_foreach_recurrence) keeps overridden slots, reads
// floating times as UTC and stretches all-day spans, so the series is expanded here with the
// recurrence iterator. The iterator can spin for minutes on a rule whose filters rarely or never
// match (FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30), so every rule is bounded by an UNTIL no later
// than the window's end and no more than `kMaxSteps` periods of its frequency past where the
// iteration starts; COUNT is counted here instead, so that the bound applies to it too.
//
// A rule skips ahead to just before the window, also with COUNT when the COUNT cannot run out
// before the window's end (a bound from the rule's parts says so); else it is walked from its
// start. Every instance the iterator gives costs one step of its series' budget, shared by all the
// series' rules, so that one series, however many rules it has and however their parts multiply,
// cannot use up what the series after it need; and one step of a budget for the whole listing,
// which only many such series together can use up, so that no store makes a listing run away.
class SeriesExpansion {
public:
    // Most occurrences one series contributes to one window, and most iterator periods walked.
    static constexpr size_t kMaxOccurrences = 50000;
    static constexpr int64_t kMaxSteps = 500000;
    // Most instances walked for one series (all its rules together), and for one listing.
    static constexpr int64_t kMaxSeriesWalk = 2000000;
    static constexpr int64_t kMaxListingWalk = 20000000;

    // What one listing may still walk.
    struct Budget {
        int64_t left = kMaxListingWalk;
    };

    SeriesExpansion(icalcomponent* vevent, icalcomponent* calendar);

    // Whether the VEVENT has a DTSTART the store can use; events without one are skipped.
    bool valid() const { return valid_; }
    bool recurring() const { return recurring_; }
    bool allDay() const { return start_.is_date != 0; }
    const icaltimetype& start() const { return start_; }
    double startInstant() const { return startInstant_; }
    // Length in seconds of a timed event; whole days of an all-day one.
    double duration() const { return duration_; }
    int days() const { return days_; }

    // The occurrence that starts at `slot` (the VEVENT's own when it is not recurring).
    Occurrence occurrenceAt(const icaltimetype& slot) const;
    Occurrence first() const { return occurrenceAt(start_); }

    // Occurrences overlapping [windowStart, windowEnd), without the slots in `overridden`.
    std::vector<Occurrence> expand(double windowStart, double windowEnd, const std::set<int64_t>& overridden,
                                   Budget& budget) const;

    // Whether EXDATE takes the occurrence out of the series.
    bool excluded(const Occurrence& o) const;
    bool excludedSlot(int64_t slotSeconds) const;

    static bool Overlaps(double start, double end, double windowStart, double windowEnd);

private:
    void addRule(icalproperty* rrule, double windowStart, double windowEnd, std::vector<Occurrence>& out,
                 std::set<int64_t>& seen, const std::set<int64_t>& skip, Budget& budget, int64_t& seriesLeft) const;

    icalcomponent* vevent_;
    icalcomponent* calendar_;
    bool valid_ = false;
    bool recurring_ = false;
    icaltimetype start_;
    double startInstant_ = 0;
    double duration_ = 0;
    int days_ = 1;
    std::set<int64_t> exdates_;
    std::vector<icaltimetype> exdateDays_;  // DATE exceptions of a timed series
};

} // namespace korvalen::calendarstore
