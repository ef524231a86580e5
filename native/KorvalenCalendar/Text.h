#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace korvalen {

// Unicode text operations of the platform string class, on UTF-8 text (done with ICU here).

// The first `count` user-perceived characters (extended grapheme clusters) of `text`; the text
// itself when it has no more. A character is never split.
std::string prefixGraphemeClusters(const std::string& text, std::size_t count);

// Each %XX replaced by its byte, the result read as UTF-8; none for a malformed escape or bytes
// that are not UTF-8.
std::optional<std::string> removingPercentEncoding(const std::string& text);

// `text` without leading and trailing tab and Unicode space separators (general category Zs);
// line breaks stay.
std::string trimmingWhitespace(const std::string& text);

// Unicode lower-case mapping with no locale (full and context-sensitive, e.g. final sigma).
std::string lowercased(const std::string& text);

} // namespace korvalen
