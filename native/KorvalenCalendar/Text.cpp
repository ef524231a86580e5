#include "Text.h"

#include "JsonWriter.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

namespace korvalen {

std::string prefixGraphemeClusters(const std::string& text, std::size_t count)
{
    if (text.size() <= count) {
        return text;  // every character takes at least one byte
    }
    UErrorCode status = U_ZERO_ERROR;
    // Made once: building the break rules costs far more than walking one event's notes.
    static std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !clusters) {
        return text;
    }
    // Over UTF-8 directly, so that the offsets are byte offsets into `text`.
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        return text;
    }
    clusters->setText(utext, status);
    std::size_t cut = text.size();
    std::int32_t offset = clusters->first();
    for (std::size_t i = 0; i < count && offset != icu::BreakIterator::DONE; ++i) {
        offset = clusters->next();
    }
    if (U_SUCCESS(status) && offset != icu::BreakIterator::DONE) {
        cut = static_cast<std::size_t>(offset);
    }
    utext_close(utext);
    return text.substr(0, cut);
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
    const icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    std::int32_t begin = 0;
    std::int32_t end = s.length();
    while (begin < end && isWhitespace(s.char32At(begin))) {
        begin = s.moveIndex32(begin, 1);
    }
    while (end > begin) {
        const std::int32_t before = s.moveIndex32(end, -1);
        if (!isWhitespace(s.char32At(before))) {
            break;
        }
        end = before;
    }
    std::string out;
    s.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

std::string lowercased(const std::string& text)
{
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

} // namespace korvalen
