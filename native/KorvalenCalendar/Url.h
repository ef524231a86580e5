#pragma once

#include <optional>
#include <string>

namespace korvalen {

// The parts of the platform URL parser the bridge uses, on URL text.

// The scheme of `text` (the part before the first ":" when it is a valid scheme name), or none.
std::optional<std::string> urlScheme(const std::string& text);

// The absolute text of the URL that `text` spells, or none when the parser refuses it. As the
// parser of macOS 14 does, characters a URI may not hold are percent-encoded (UTF-8 bytes, blanks,
// a "%" that starts no escape) and a non-ASCII host name is IDNA-encoded; a ":" in the first
// segment that does not end a valid scheme, an empty text or a host IDNA refuses make it fail.
std::optional<std::string> urlFromString(const std::string& text);

} // namespace korvalen
