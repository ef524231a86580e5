/*
 * Turns the text of a colour file into red, green and blue fractions from 0 to 1, refusing any
 * text that is not a complete hex colour.
 */
#include "ColorText.hpp"

#include <array>

namespace korvalen::calendarstore {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

std::optional<CalendarColor> ParseColorText(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    if (text.empty() || text.front() != '#') {
        return std::nullopt;
    }
    text.remove_prefix(1);
    // Checking every digit first means HexDigit cannot return -1 in the sums below.
    for (char c : text) {
        if (HexDigit(c) < 0) return std::nullopt;
    }
    std::array<int, 3> rgb{};
    if (text.size() == 3) {
        // Times 17 doubles the digit: "8" becomes 136, the same as "88".
        for (size_t k = 0; k < 3; ++k) rgb[k] = HexDigit(text[k]) * 17;
    } else if (text.size() == 6 || text.size() == 8) {
        // With eight digits the loop stops after six, which leaves out the alpha.
        for (size_t k = 0; k < 3; ++k) rgb[k] = HexDigit(text[2 * k]) * 16 + HexDigit(text[2 * k + 1]);
    } else {
        return std::nullopt;
    }
    return CalendarColor{rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0};
}

} // namespace korvalen::calendarstore
