// The reply writer against the platform writer's conventions.

#include "JsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using korvalen::formatNumber;
using korvalen::writeJSON;
using nlohmann::json;

namespace {

TEST(JsonWriter, Numbers)
{
    struct Case {
        double value;
        const char* text;
    };
    // The cases sit on both sides of each switch in notation: 1e20 is written out but 1e21 takes
    // an exponent, and 0.000001 is written out but 1.23e-7 is not. 9007199254740993 has no double
    // of its own and rounds to the even neighbour ending in 992.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "0"},
        {1, "1"},
        {-1.9, "-1.9"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {1700000000500, "1700000000500"},
        {1700000000000.25, "1700000000000.25"},
        {9007199254740993.0, "9007199254740992"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {123e-9, "1.23e-7"},
        {1e-6, "0.000001"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatNumber(c.value), c.text) << c.text;
        // Every text reads back as the same value.
        EXPECT_EQ(std::strtod(c.text, nullptr), c.value == 0 ? 0 : c.value) << c.text;
    }
    // JSON has no literal for infinities or NaN, so there is no text to give.
    EXPECT_EQ(formatNumber(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(formatNumber(-std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(formatNumber(std::nan("")), std::nullopt);
    // One unwritable number fails the whole document instead of turning into null.
    EXPECT_EQ(writeJSON(json{{"n", std::nan("")}}), std::nullopt);
    // Integers follow the double rules too, so the last digit of big changes from 3 to 2. Keys
    // come out sorted.
    EXPECT_EQ(writeJSON(json{{"n", 3}, {"u", 4u}, {"big", 9007199254740993LL}}),
              R"({"big":9007199254740992,"n":3,"u":4})");
}

TEST(JsonWriter, Strings)
{
    struct Case {
        std::string text;
        // nullopt means that the writer must refuse the text.
        std::optional<std::string> json;
    };
    const Case cases[] = {
        {"a/b", R"("a\/b")"},
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"\xE2\x80\xA8 \xF0\x9F\x98\x80 \xC3\xA9", "\"\xE2\x80\xA8 \xF0\x9F\x98\x80 \xC3\xA9\""},
        {"\xC3\x28", std::nullopt},          // broken sequence
        {"\xC0\xAF", std::nullopt},          // overlong "/"
        {"\xED\xA0\x80", std::nullopt},      // a surrogate
        {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
        {"\xE2\x82", std::nullopt},          // cut short
        {"\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        // Wrapped in an array, hence the brackets added to the expected text.
        const auto written = writeJSON(json::array({c.text}));
        EXPECT_EQ(written, c.json ? std::optional("[" + *c.json + "]") : std::nullopt) << c.text;
        // The key side is checked the same way.
        EXPECT_EQ(writeJSON(json{{c.text, 1}}).has_value(), c.json.has_value());
    }
}

TEST(JsonWriter, CompactTrees)
{
    // Empty containers keep their brackets, and no whitespace is written at any depth.
    EXPECT_EQ(writeJSON(json{{"a", json::array()}, {"b", json::object()}, {"c", nullptr},
                             {"d", json::array({true, false, json::array({1.5})})}}),
              R"({"a":[],"b":{},"c":null,"d":[true,false,[1.5]]})");
}

} // namespace
