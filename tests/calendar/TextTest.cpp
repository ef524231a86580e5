// The bridge's Unicode text operations, written on ICU's C API alone (what a Mac carries), against
// known answers and against ICU's C++ break iterator and case mapping as an independent oracle.

#include "Text.h"

#include <gtest/gtest.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using korvalen::lowercased;
using korvalen::prefixGraphemeClusters;
using korvalen::trimmingWhitespace;

namespace {

// Cluster boundaries by ICU's character break iterator over UTF-8: byte offsets.
std::vector<std::size_t> oracleBoundaries(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    clusters->setText(utext, status);
    EXPECT_TRUE(U_SUCCESS(status));
    std::vector<std::size_t> out;
    for (int32_t at = clusters->next(); at != icu::BreakIterator::DONE; at = clusters->next()) {
        out.push_back(static_cast<std::size_t>(at));
    }
    utext_close(utext);
    return out;
}

std::string oracleLower(const std::string& text)
{
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Texts where cluster rules, case rules or UTF-8 decoding have something to decide.
const std::vector<std::string>& samples()
{
    static const std::vector<std::string> texts = {
        "",
        "plain ascii text",
        "e\xCC\x81t\xC3\xA9 cafe\xCC\x81",                      // combining acute, precomposed
        "\r\n\r\n\n\r",                                         // CR LF is one cluster
        "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 family",  // ZWJ
        "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xAE",  // flags
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok",                  // skin tone modifier
        "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8\xEA\xB0\x81",     // Hangul jamo and syllable
        "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF",     // Devanagari conjunct
        "\xCE\x9F\xCE\x94\xCE\xA3",
        "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3",            // final and lone sigma
        "\xC4\xB0stanbul I\xCC\x87",                            // capital I with dot above
        "Stra\xC3\x9F" "e \xE1\xBA\x9E \xEF\xAC\x80",           // sharp s, capital sharp s, ligature
        "bad \xFF\xFE bytes \xC3 end",                          // ill-formed UTF-8
        "\xED\xA0\x80 surrogate",
        "\t\xC2\xA0\xE3\x80\x80 spaced \xE2\x80\x83\t",         // tab, NBSP, ideographic, em space
        "\n line breaks stay \r\n",
        "\xE2\x80\x8B zero width is not a separator \xE2\x80\x8B",
        "a\xCC\x8A\xCC\x8A\xCC\x8A\xCC\x8A\xCC\x8A\xCC\x8A\xCC\x8A\xCC\x8A b",  // long mark stack
    };
    return texts;
}

TEST(Text, PrefixGraphemeClustersKnownAnswers)
{
    struct Case {
        std::string text;
        std::size_t count;
        std::string prefix;
    };
    const Case cases[] = {
        {"abcdef", 3, "abc"},
        {"abc", 3, "abc"},
        {"abc", 0, ""},
        {"e\xCC\x81" "e\xCC\x81" "e", 2, "e\xCC\x81" "e\xCC\x81"},
        {"\r\nx", 1, "\r\n"},
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7x", 1, "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 1, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
        {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8z", 1, "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefixGraphemeClusters(c.text, c.count), c.prefix) << c.text << " / " << c.count;
    }
}

TEST(Text, PrefixGraphemeClustersAgreesWithTheBreakIterator)
{
    for (const auto& text : samples()) {
        const auto boundaries = oracleBoundaries(text);
        for (std::size_t count = 0; count <= boundaries.size() + 1; ++count) {
            const std::string expected =
                count == 0 ? std::string() :
                count <= boundaries.size() ? text.substr(0, boundaries[count - 1]) : text;
            EXPECT_EQ(prefixGraphemeClusters(text, count), expected) << text << " / " << count;
        }
    }
}

TEST(Text, PrefixGraphemeClustersFromSeveralThreads)
{
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "e\xCC\x81\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    }
    const std::string expected = prefixGraphemeClusters(text, 150);
    ASSERT_LT(expected.size(), text.size());
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                mismatches[t] += prefixGraphemeClusters(text, 150) != expected;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

TEST(Text, LowercasedKnownAnswers)
{
    struct Case {
        std::string text;
        std::string lower;
    };
    const Case cases[] = {
        {"MAILTO", "mailto"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xCE\xA3", "\xCF\x83"},                                                  // lone sigma
        {"\xC4\xB0", "i\xCC\x87"},  // root locale: dotted capital I keeps its dot
        {"I", "i"},                 // and no Turkish dotless i
        {"\xE1\xBA\x9E", "\xC3\x9F"},
        {"bad \xFF", "bad \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
    }
}

TEST(Text, LowercasedAgreesWithTheStringClass)
{
    for (const auto& text : samples()) {
        EXPECT_EQ(lowercased(text), oracleLower(text)) << text;
    }
}

TEST(Text, TrimmingWhitespace)
{
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\xC2\xA0\xE3\x80\x80x\xE2\x80\x83\t", "x"},
        {"\nx\n", "\nx\n"},
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {" \t ", ""},
        {" \xFF ", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimmingWhitespace(c.text), c.trimmed) << c.text;
    }
}

} // namespace
