#include "Text.h"

#include "JsonWriter.h"

// Only ICU's C API: it is all that the macOS SDK carries of ICU (no break iterator, no C++
// classes), so this one file gives the same results on a Mac and here.
#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <memory>
#include <vector>

namespace korvalen {

namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// UTF-8 to UTF-16, each ill-formed sequence becoming U+FFFD.
std::vector<UChar> toUTF16(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    const auto size = static_cast<int32_t>(text.size());
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), size, kReplacement, nullptr, &status);
    std::vector<UChar> out(static_cast<std::size_t>(length) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(), size,
                         kReplacement, nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
}

std::string toUTF8(const UChar* text, int32_t length)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t size = 0;
    u_strToUTF8WithSub(nullptr, 0, &size, text, length, kReplacement, nullptr, &status);
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &size, text, length,
                       kReplacement, nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(size) : 0);
    return out;
}

using Regex = std::unique_ptr<URegularExpression, decltype(&uregex_close)>;
using Text = std::unique_ptr<UText, decltype(&utext_close)>;

// `\X` is one extended grapheme cluster. Compiled once; each call matches on its own clone, which
// shares the compiled pattern, so that calls from several threads do not share a matcher.
URegularExpression* graphemeCluster()
{
    static const Regex compiled = [] {
        UErrorCode status = U_ZERO_ERROR;
        static const UChar pattern[] = {u'\\', u'X', 0};
        URegularExpression* regex = uregex_open(pattern, -1, 0, nullptr, &status);
        if (U_FAILURE(status)) {
            uregex_close(regex);
            regex = nullptr;
        }
        return Regex(regex, uregex_close);
    }();
    return compiled.get();
}

} // namespace

std::string prefixGraphemeClusters(const std::string& text, std::size_t count)
{
    if (text.size() <= count) {
        return text;  // every character takes at least one byte
    }
    if (count == 0) {
        return {};
    }
    UErrorCode status = U_ZERO_ERROR;
    const URegularExpression* compiled = graphemeCluster();
    if (compiled == nullptr) {
        return text;
    }
    const Regex matcher(uregex_clone(compiled, &status), uregex_close);
    // Over UTF-8 directly, so that the match offsets are byte offsets into `text`.
    const Text utext(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
                     utext_close);
    if (U_FAILURE(status)) {
        return text;
    }
    uregex_setUText(matcher.get(), utext.get(), &status);
    // `\X` matches at every position, so successive matches are the successive clusters.
    int64_t cut = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!uregex_findNext(matcher.get(), &status) || U_FAILURE(status)) {
            return text;
        }
        cut = uregex_end64(matcher.get(), 0, &status);
    }
    if (U_FAILURE(status) || cut < 0 || static_cast<std::size_t>(cut) > text.size()) {
        return text;
    }
    return text.substr(0, static_cast<std::size_t>(cut));
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<std::string> removingPercentEncoding(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!isValidUTF8(out)) {
        return std::nullopt;
    }
    return out;
}

namespace {

bool isWhitespace(UChar32 c)
{
    return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}

} // namespace

std::string trimmingWhitespace(const std::string& text)
{
    const std::vector<UChar> s = toUTF16(text);
    const auto length = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U16_NEXT(s.data(), next, length, c);
        if (!isWhitespace(c)) {
            break;
        }
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t before = end;
        UChar32 c = 0;
        U16_PREV(s.data(), begin, before, c);
        if (!isWhitespace(c)) {
            break;
        }
        end = before;
    }
    return toUTF8(s.data() + begin, end - begin);
}

std::string lowercased(const std::string& text)
{
    const std::vector<UChar> s = toUTF16(text);
    const auto length = static_cast<int32_t>(s.size());
    // The empty locale is the root locale: no language-specific mapping.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t size = u_strToLower(nullptr, 0, s.data(), length, "", &status);
    std::vector<UChar> lower(static_cast<std::size_t>(size) + 1);
    status = U_ZERO_ERROR;
    const int32_t written = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), s.data(),
                                         length, "", &status);
    if (U_FAILURE(status)) {
        return toUTF8(s.data(), length);
    }
    return toUTF8(lower.data(), written);
}

} // namespace korvalen
