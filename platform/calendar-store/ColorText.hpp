#pragma once

#include "Calendar.h"

#include <optional>
#include <string_view>

namespace korvalen::calendarstore {

// The colour of a calendar folder's `color` file. Accepts "#RGB", "#RRGGBB" and "#RRGGBBAA" (the
// form servers such as Google hand to vdirsyncer) in either case, around white space and a final
// line break; the alpha is dropped. Anything else is no colour.
std::optional<CalendarColor> ParseColorText(std::string_view text);

} // namespace korvalen::calendarstore
