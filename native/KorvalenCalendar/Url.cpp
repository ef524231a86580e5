/*
 * Splits URL text by hand at its delimiters and rebuilds it in encoded form, holding no state
 * between calls. urlFromString first takes the scheme from urlScheme, then the authority if "//"
 * follows, then the rest, appending each piece to one output string. ASCII pieces go through
 * encodeInto, while a non-ASCII host goes through idnaHost, whose failure fails the whole URL.
 */
#include "Url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstring>
#include <memory>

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

// unreserved, sub-delims and the gen-delims that may stand anywhere
bool isPlainURIChar(char c)
{
    // strchr also finds the terminating NUL of its list, so a NUL in the text is ruled out first
    // and ends up as "%00".
    return isAlpha(c) || isDigit(c) || (c != '\0' && std::strchr("-._~:/?@!$&'()*+,;=", c));
}

// The byte comes in unsigned so that the shift yields an index from 0 to 15 for bytes above 0x7F
// too: 0xC3 becomes "%C3".
void percentEncode(unsigned char c, std::string& out)
{
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

// Copies text[begin, end) with every character a URI may not hold percent-encoded. `brackets`:
// whether "[" and "]" may stand (in an authority, for IP literals); `fragment`: whether a "#"
// has been seen, so that a second one is encoded.
void encodeInto(const std::string& text, std::size_t begin, std::size_t end, bool brackets,
                bool& fragment, std::string& out)
{
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape already present is copied whole, so it is not encoded twice; "100%"
            // becomes "100%25". Looking past `end` is harmless: urlFromString cuts pieces at
            // delimiters, which are not hex digits, so no escape straddles two pieces.
            if (i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
                out.append(text, i, 3);
                i += 2;
            } else {
                out += "%25";
            }
        } else if (c == '#' && !fragment) {
            fragment = true;
            out += c;
        } else if ((c == '[' || c == ']') && brackets) {
            out += c;
        } else if (isPlainURIChar(c)) {
            out += c;
        } else {
            percentEncode(static_cast<unsigned char>(c), out);
        }
    }
}

std::optional<std::string> idnaHost(const std::string& host)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_NONTRANSITIONAL_TO_ASCII, &status), uidna_close);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    char out[1024];
    const int32_t length = uidna_nameToASCII_UTF8(idna.get(), host.data(),
                                                  static_cast<int32_t>(host.size()), out,
                                                  sizeof out, &info, &status);
    // Bad labels are reported in info.errors while status still shows success, so both are
    // checked. A result too long for `out` shows up as a failing status.
    if (U_FAILURE(status) || info.errors != 0 || length <= 0) {
        return std::nullopt;
    }
    return std::string(out, static_cast<std::size_t>(length));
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

std::optional<std::string> urlFromString(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    // A relative reference cannot have a ":" in its first segment, so a ":" there must end a scheme.
    const auto scheme = urlScheme(text);
    const auto firstColon = text.find(':');
    // With no delimiter find_first_of gives npos, the largest value, so a colon anywhere then
    // counts: "1a:b" is refused, while "a/b:c" passes as a relative path.
    if (!scheme && firstColon != std::string::npos && firstColon < text.find_first_of("/?#")) {
        return std::nullopt;
    }

    std::string out;
    std::size_t at = 0;
    if (scheme) {
        out = *scheme + ":";
        at = scheme->size() + 1;
    }
    bool fragment = false;
    if (text.compare(at, 2, "//") == 0) {
        // The authority: [userinfo@]host[:port], the host IDNA-encoded when it is not ASCII.
        const std::size_t begin = at + 2;
        std::size_t end = text.find_first_of("/?#", begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        // The last "@" before the authority's end splits off the user part, so in "a@b@c" the host
        // is "c".
        const std::size_t userEnd = text.rfind('@', end == 0 ? 0 : end - 1);
        const std::size_t hostBegin =
            (userEnd != std::string::npos && userEnd >= begin) ? userEnd + 1 : begin;
        std::size_t hostEnd = end;
        // Colons inside an IP literal such as "[::1]" are not port separators; any port then stays
        // in the host range and is copied with it.
        if (text[hostBegin] != '[') {
            const std::size_t portColon = text.find(':', hostBegin);
            if (portColon < end) {
                hostEnd = portColon;
            }
        }
        out += "//";
        encodeInto(text, begin, hostBegin, false, fragment, out);
        const std::string host = text.substr(hostBegin, hostEnd - hostBegin);
        const bool ascii = std::all_of(host.begin(), host.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) {
            encodeInto(text, hostBegin, hostEnd, true, fragment, out);
        } else {
            const auto encoded = idnaHost(host);
            if (!encoded) {
                return std::nullopt;
            }
            out += *encoded;
        }
        encodeInto(text, hostEnd, end, false, fragment, out);
        at = end;
    }
    // Path, query and fragment, or the whole text after the scheme when there is no authority.
    // Brackets are encoded here, and a second "#" becomes "%23".
    encodeInto(text, at, text.size(), false, fragment, out);
    return out;
}

} // namespace korvalen
