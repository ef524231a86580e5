#pragma once

#include <string>
#include <string_view>

namespace korvalen::calendarstore {

// Text from calendar files, folder names and metadata reaches the bridge only as valid UTF-8:
// every ill-formed sequence becomes U+FFFD, one per maximal subpart (the Unicode practice), so a
// stray Latin-1 byte costs one character and never the whole reply.
std::string RepairUtf8(std::string_view bytes);

} // namespace korvalen::calendarstore
