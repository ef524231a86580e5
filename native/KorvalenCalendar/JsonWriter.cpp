/*
 * Turns a nlohmann::json tree into compact JSON text, or into nothing at all when some part has no
 * valid JSON form. A recursive walk appends each value to one shared output string, sending
 * strings and object keys through a UTF-8 check and escaping, and numbers through a formatter that
 * follows ECMAScript's layout. A failure at any depth stops the walk and passes straight up to the
 * entry point, which drops the partial text.
 */
#include "JsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace korvalen {

// Decodes each sequence to its code point, because the bit patterns alone would let through
// overlong forms, surrogates and values above 0x10FFFF. Empty text is valid.
bool isValidUTF8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        // The lead byte gives the number of continuation bytes, its own payload bits, and the
        // smallest code point that needs this length.
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1Fu, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0Fu, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07u, min = 0x10000;
        } else {
            return false;
        }
        // The sequence takes extra + 1 bytes, so this check must precede the reads of p[i] below.
        if (end - p <= extra) {
            return false;
        }
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) |
            // 0x29 = 0xE9.
            cp = (cp << 6) | (p[i] & 0x3Fu);
        }
        // C0 80 decodes to 0, below its minimum of 0x80, and is refused as overlong.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

// The shortest digits that read back as the same double, placed the way ECMAScript's
// Number::toString places them: plain digits from 1e-7 up to 1e21, exponent form outside.
std::optional<std::string> formatNumber(double value)
{
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    if (value == 0) {
        return "0";  // -0 as well
    }
    std::string sign;
    if (value < 0) {
        sign = "-";
        value = -value;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (res.ec != std::errc()) {
        return std::nullopt;
    }
    const std::string sci(buf, res.ptr);  // "d.ddde+XX"
    const auto ePos = sci.find('e');
    std::string digits = sci.substr(0, ePos);
    if (digits.size() > 1) {
        digits.erase(1, 1);  // drop the decimal point
    }
    const int exponent = std::atoi(sci.c_str() + ePos + 1);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // value = 0.digits * 10^n

    std::string out;
    // An integer, padded with zeros: 1500 is "1.5e+03", so digits "15", k = 2, n = 4, giving
    // "1500".
    if (k <= n && n <= 21) {
        out = digits + std::string(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 12.5 has digits "125" and n = 2.
        out = digits.substr(0, static_cast<std::size_t>(n)) + "." +
              digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        // 0.00025 has digits "25" and n = -3, so three zeros follow the point. The smallest power
        // of ten written this way is 1e-6 (n = -5).
        out = "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    } else {
        out = digits.substr(0, 1);
        if (k > 1) {
            out += "." + digits.substr(1);
        }
        // The exponent has an explicit sign and no leading zeros: 1e21 gives "1e+21", 1.5e-7 gives
        // "1.5e-7".
        out += (n - 1 < 0) ? "e-" : "e+";
        out += std::to_string(std::abs(n - 1));
    }
    return sign + out;
}

namespace {

bool writeString(const std::string& text, std::string& out)
{
    if (!isValidUTF8(text)) {
        return false;
    }
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        // Unsigned, so that bytes from 0x80 up don't turn negative where char is signed and get
        // taken for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return true;
}

// On false, `out` may already hold part of the value, so callers must discard it.
bool writeValue(const nlohmann::json& value, std::string& out)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        out += "null";
        return true;
    case nlohmann::json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return true;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
        // Every number of a reply is a 64-bit floating-point value, whatever type built it.
        const auto text = formatNumber(value.get<double>());
        // Fails for NaN and infinities. Integers beyond 2^53 may be rounded: 9007199254740993 is
        // written as 9007199254740992.
        if (!text) {
            return false;
        }
        out += *text;
        return true;
    }
    case nlohmann::json::value_t::string:
        return writeString(value.get_ref<const std::string&>(), out);
    case nlohmann::json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (!writeValue(element, out)) {
                return false;
            }
        }
        out += ']';
        return true;
    }
    case nlohmann::json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, element] : value.items()) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (!writeString(key, out)) {
                return false;
            }
            out += ':';
            if (!writeValue(element, out)) {
                return false;
            }
        }
        out += '}';
        return true;
    }
    default:
        return false;  // binary and discarded values have no JSON form
    }
}

} // namespace

std::optional<std::string> writeJSON(const nlohmann::json& value)
{
    std::string out;
    if (!writeValue(value, out)) {
        return std::nullopt;
    }
    return out;
}

} // namespace korvalen
