#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace korvalen {

// Writes a reply tree the way the platform JSON writer does with options 0: compact, the solidus
// escaped as "\/", other text as raw UTF-8, every number as a 64-bit floating-point value (whole
// numbers without fraction digits, others in their shortest exact form).
//
// None when the tree cannot be written: a non-finite number, or text that is not valid UTF-8.
std::optional<std::string> writeJSON(const nlohmann::json& value);

// One number as the writer formats it; none for NaN and infinities.
std::optional<std::string> formatNumber(double value);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUTF8(const std::string& text);

} // namespace korvalen
