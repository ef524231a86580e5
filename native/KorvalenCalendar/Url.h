#pragma once

#include <optional>
#include <string>

namespace korvalen {

// The parts of the platform URL parser the bridge uses, on URL text.

// The scheme of `text` (the part before the first ":" when it is a valid scheme name), or none.
std::optional<std::string> urlScheme(const std::string& text);

// Whether the URL parser accepts `text`: a non-empty URI reference with only the characters a
// URI may hold (non-ASCII text and blanks must be percent-encoded) and well-formed escapes.
bool parsesAsURL(const std::string& text);

} // namespace korvalen
