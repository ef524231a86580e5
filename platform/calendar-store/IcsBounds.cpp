#include "IcsBounds.hpp"

#include "IcsDocument.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <strings.h>

namespace korvalen::calendarstore {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

bool NameIs(std::string_view line, std::string_view name) {
    if (line.size() <= name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != name[i]) return false;
    }
    return line[name.size()] == ':' || line[name.size()] == ';';
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The UTC midnight of the date a DTSTART or DTEND value begins with (YYYYMMDD), or none.
std::optional<double> DateOf(std::string_view line) {
    const size_t colon = ValueColon(line);
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && Blank(value.front())) value.remove_prefix(1);
    if (value.size() < 8) return std::nullopt;
    int digits[8];
    for (int i = 0; i < 8; ++i) {
        if (value[i] < '0' || value[i] > '9') return std::nullopt;
        digits[i] = value[i] - '0';
    }
    const int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
    const int month = digits[4] * 10 + digits[5];
    const int day = digits[6] * 10 + digits[7];
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) * 86400.0;
}

} // namespace

std::optional<IcsBounds> IcsBounds::Of(std::string_view text) {
    constexpr double kMargin = 2 * 86400.0;
    IcsBounds bounds{0, 0};
    bool any = false;
    int depth = 0;        // components open
    int eventDepth = -1;  // the depth inside the VEVENT being read, or -1
    bool started = false, hasEnd = false;
    double start = 0, end = 0;
    size_t at = 0;
    std::string line;
    while (at < text.size()) {
        // One content line, unfolded.
        line.clear();
        bool continuation = false;
        while (true) {
            size_t stop = text.find('\n', at);
            const size_t next = stop == std::string_view::npos ? text.size() : stop + 1;
            if (stop == std::string_view::npos) stop = text.size();
            std::string_view piece = text.substr(at, stop - at);
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            line.append(continuation ? piece.substr(std::min<size_t>(1, piece.size())) : piece);
            continuation = true;
            at = next;
            if (at >= text.size() || !Blank(text[at])) break;
        }
        const std::string_view l(line);
        if (NameIs(l, "BEGIN")) {
            ++depth;
            if (eventDepth < 0) {
                const size_t colon = ValueColon(l);
                std::string_view name = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
                while (!name.empty() && Blank(name.back())) name.remove_suffix(1);
                while (!name.empty() && Blank(name.front())) name.remove_prefix(1);
                if (name.size() == 6 && strncasecmp(name.data(), "VEVENT", 6) == 0) {
                    eventDepth = depth;
                    started = false;
                    hasEnd = false;
                }
            }
            continue;
        }
        if (NameIs(l, "END")) {
            if (eventDepth == depth) {
                if (!started) return std::nullopt;
                const double from = start;
                const double to = std::max(from, hasEnd ? end : from) + 86400.0;
                bounds.earliest = any ? std::min(bounds.earliest, from - kMargin) : from - kMargin;
                bounds.latest = any ? std::max(bounds.latest, to + kMargin) : to + kMargin;
                any = true;
                eventDepth = -1;
            }
            --depth;
            continue;
        }
        if (eventDepth < 0 || depth != eventDepth) continue;  // not the VEVENT's own line
        for (const char* recurring : {"RRULE", "RDATE", "EXRULE", "RECURRENCE-ID", "DURATION"}) {
            if (NameIs(l, recurring)) return std::nullopt;
        }
        if (NameIs(l, "DTSTART")) {
            if (started) return std::nullopt;  // a second one: let libical decide
            started = true;
            const auto date = DateOf(l);
            if (!date) return std::nullopt;
            start = *date;
        } else if (NameIs(l, "DTEND")) {
            if (hasEnd) return std::nullopt;
            hasEnd = true;
            const auto date = DateOf(l);
            if (!date) return std::nullopt;
            end = *date;
        }
    }
    if (!any || eventDepth >= 0) return std::nullopt;
    return bounds;
}

} // namespace korvalen::calendarstore
