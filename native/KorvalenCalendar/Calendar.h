#pragma once

#include <optional>
#include <string>

namespace korvalen {

// A colour in the sRGB colour space, each component normally in 0 to 1.
struct CalendarColor {
    double red = 0;
    double green = 0;
    double blue = 0;
};

// One event calendar of the store, as a value. It stands for the store's own calendar object: the
// store finds that object again by `calendarIdentifier` when an event is moved into the calendar.
struct Calendar {
    // Backs `calendarIdentifier`: stable across runs, never empty.
    std::string calendarIdentifier;

    // Backs `title`: always present (may be empty text).
    std::string title;

    // Backs `source.title`: none when the calendar belongs to no source (account).
    std::optional<std::string> sourceTitle;

    // Backs `color` converted with `colorUsingColorSpace:` to sRGB: none when the calendar has no
    // colour or the conversion gives none.
    std::optional<CalendarColor> color;
};

} // namespace korvalen
