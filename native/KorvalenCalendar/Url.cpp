#include "Url.h"

#include <cctype>
#include <cstring>

namespace korvalen {

namespace {

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHex(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// unreserved, gen-delims other than "[]#" and sub-delims
bool isPlainURIChar(char c)
{
    return isAlpha(c) || isDigit(c) || (c != '\0' && std::strchr("-._~:/?@!$&'()*+,;=", c));
}

} // namespace

std::optional<std::string> urlScheme(const std::string& text)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !isAlpha(text[0])) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    return text.substr(0, colon);
}

bool parsesAsURL(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    // A relative reference cannot have a ":" in its first segment, so a ":" there must end a scheme.
    const auto firstColon = text.find(':');
    const auto firstDelimiter = text.find_first_of("/?#");
    if (firstColon != std::string::npos && firstColon < firstDelimiter && !urlScheme(text)) {
        return false;
    }
    // The authority, where an IP literal may use brackets.
    std::size_t authorityBegin = std::string::npos;
    std::size_t authorityEnd = std::string::npos;
    const std::size_t afterScheme = urlScheme(text) ? text.find(':') + 1 : 0;
    if (text.compare(afterScheme, 2, "//") == 0) {
        authorityBegin = afterScheme + 2;
        authorityEnd = text.find_first_of("/?#", authorityBegin);
        if (authorityEnd == std::string::npos) {
            authorityEnd = text.size();
        }
    }
    bool inFragment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (c == '#') {
            if (inFragment) {
                return false;
            }
            inFragment = true;
        } else if (c == '[' || c == ']') {
            if (authorityBegin == std::string::npos || i < authorityBegin || i >= authorityEnd) {
                return false;
            }
        } else if (!isPlainURIChar(c)) {
            return false;
        }
    }
    return true;
}

} // namespace korvalen
