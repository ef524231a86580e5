/*
 * Estimates from the raw text which stretch of time a calendar's events can touch, without
 * building a libical tree. IcsBounds::Of reads the lines in order, keeps a stack of open
 * components and widens the bounds each time an event closes. Only dates are computed; times of
 * day and zones are covered by generous margins. Anything whose reading is not certain gives
 * nullopt for the whole text, so a result is returned only when every event was plain.
 */
#include "IcsBounds.hpp"

#include "IcsLines.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <strings.h>
#include <vector>

namespace korvalen::calendarstore {

namespace {

// True for an empty view, so callers check the length themselves.
bool Digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only. Callers pass at most four, so the sum cannot overflow.
int Number(std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end. For 1970-01-01, y becomes
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Whether a parameter of a DTSTART or DTEND line is one whose reading is certain.
bool PlainTimeParameter(std::string_view p) {
    if (p.size() > 5 && strncasecmp(p.data(), "TZID=", 5) == 0) {
        // A quoted zone name could hold the very separators at which DateOf splits the line, so
        // such names are refused.
        return p.find_first_of(":;,\"\\") == std::string_view::npos;
    }
    for (std::string_view v : {"VALUE=DATE", "VALUE=DATE-TIME"}) {
        if (p.size() == v.size() && strncasecmp(p.data(), v.data(), v.size()) == 0) return true;
    }
    return false;
}

// The UTC midnight of the date of a DTSTART or DTEND line in the plain form, or none.
std::optional<double> DateOf(const IcsLine& line) {
    const std::string_view t = line.text();
    // The name as written, then plain parameters, then the value.
    size_t at = line.separator;
    if (at != line.name.size()) return std::nullopt;  // blanks after the name
    // The parameters are only checked, not applied: the zone does not shift the date, as the
    // margins in Of allow for it.
    while (t[at] == ';') {
        const size_t next = t.find_first_of(";:", at + 1);
        if (next == std::string_view::npos || !PlainTimeParameter(t.substr(at + 1, next - at - 1))) return std::nullopt;
        at = next;
    }
    const std::string_view value = t.substr(at + 1);
    // Lengths of 20240131, 20240131T093000 and 20240131T093000Z.
    if (!(value.size() == 8 || value.size() == 15 || (value.size() == 16 && value.back() == 'Z'))) return std::nullopt;
    if (!Digits(value.substr(0, 8))) return std::nullopt;
    if (value.size() > 8) {
        if (value[8] != 'T' || !Digits(value.substr(9, 6))) return std::nullopt;
        // Second 60 is allowed because iCalendar permits leap seconds.
        if (Number(value.substr(9, 2)) > 23 || Number(value.substr(11, 2)) > 59 || Number(value.substr(13, 2)) > 60) {
            return std::nullopt;
        }
    }
    const int year = Number(value.substr(0, 4));
    const int month = Number(value.substr(4, 2));
    const int day = Number(value.substr(6, 2));
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) * 86400.0;
}

// Whether a UTC offset line (TZOFFSETFROM, TZOFFSETTO) is plain and within a day.
bool PlainOffset(const IcsLine& line) {
    const std::string_view t = line.text();
    if (line.separator != line.name.size() || t[line.separator] != ':') return false;
    const std::string_view value = t.substr(line.separator + 1);
    // Either +hhmm or +hhmmss. The length is tested first, so an empty value is never indexed.
    if (!(value.size() == 5 || value.size() == 7) || (value[0] != '+' && value[0] != '-')) return false;
    if (!Digits(value.substr(1))) return false;
    return Number(value.substr(1, 2)) < 24 && Number(value.substr(3, 2)) < 60 && (value.size() == 5 || Number(value.substr(5, 2)) < 60);
}

} // namespace

std::optional<IcsBounds> IcsBounds::Of(std::string_view text) {
    constexpr double kMargin = 2 * 86400.0;
    IcsBounds bounds{0, 0};
    bool any = false;
    std::vector<icalcomponent_kind> open;  // components open, as libical nests them
    bool started = false, hasEnd = false;
    double start = 0, end = 0;
    IcsLineReader reader(text);
    IcsLine line;
    while (reader.next(line)) {
        switch (line.kind) {
        case IcsLine::Kind::Blank:
        case IcsLine::Kind::NoName:
            continue;  // libical makes nothing of them
        case IcsLine::Kind::Begin:
            open.push_back(line.component);
            // Only a VEVENT directly inside an outermost VCALENDAR counts; its start and end are
            // tracked afresh.
            if (open.size() == 2 && open[0] == ICAL_VCALENDAR_COMPONENT && line.component == ICAL_VEVENT_COMPONENT) {
                started = false;
                hasEnd = false;
            }
            continue;
        case IcsLine::Kind::End:
            if (open.empty()) continue;
            if (open.size() == 2 && open[0] == ICAL_VCALENDAR_COMPONENT && open[1] == ICAL_VEVENT_COMPONENT) {
                if (!started) return std::nullopt;
                const double from = start;
                // An end before the start is ignored. The added day covers the time of day, which
                // DateOf drops. A lone DTSTART of 19700103 gives from 172800 and to 259200, hence
                // bounds of 0 and 432000.
                const double to = std::max(from, hasEnd ? end : from) + 86400.0;
                // The first event sets the bounds outright; otherwise the initial zeros would pull
                // them towards 1970.
                bounds.earliest = any ? std::min(bounds.earliest, from - kMargin) : from - kMargin;
                bounds.latest = any ? std::max(bounds.latest, to + kMargin) : to + kMargin;
                any = true;
            }
            // An END closes the innermost component whatever name it carries.
            open.pop_back();
            continue;
        case IcsLine::Kind::Property:
            break;
        }
        const std::string& name = line.name;
        // Tested before the nesting check, because these lines stand inside time zone definitions,
        // not events. An offset of a day or more could outgrow the margin.
        if (name == "TZOFFSETFROM" || name == "TZOFFSETTO") {
            if (!PlainOffset(line)) return std::nullopt;
            continue;
        }
        // Also skips lines of components nested in an event, so an alarm's DURATION does not end
        // the scan.
        if (!(open.size() == 2 && open[0] == ICAL_VCALENDAR_COMPONENT && open[1] == ICAL_VEVENT_COMPONENT)) continue;
        // With any of these, the event's times no longer follow from DTSTART and DTEND alone.
        if (name == "RRULE" || name == "RDATE" || name == "EXRULE" || name == "RECURRENCE-ID" || name == "DURATION") {
            return std::nullopt;
        }
        if (name == "DTSTART" || name == "DTEND") {
            bool& seen = name == "DTSTART" ? started : hasEnd;
            if (seen) return std::nullopt;  // a second one: let libical decide
            seen = true;
            const auto date = DateOf(line);
            if (!date) return std::nullopt;
            (name == "DTSTART" ? start : end) = *date;
        }
    }
    // Text without an event, or with a component left open, has no certain bounds.
    if (!any || !open.empty()) return std::nullopt;
    return bounds;
}

} // namespace korvalen::calendarstore
