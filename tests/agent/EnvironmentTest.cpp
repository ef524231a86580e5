// KW_PT_GAIN and KW_PT_LEGACY as the agent reads them at start.
#include "KorvalenMicAgent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct GainCase {
    std::optional<std::string> text;  // nullopt: the variable is absent
    float gain;
};

void PrintTo(const GainCase& c, std::ostream* os) { *os << (c.text ? "\"" + *c.text + "\"" : "absent"); }

class GainTest : public ::testing::TestWithParam<GainCase> {
protected:
    void TearDown() override { unsetenv("KW_PT_GAIN"); }
};

// The value is read as a decimal number: the longest decimal prefix after white space, 0 when
// there is none; within 0.5 to 4 it is the gain, anything else gives 1.
TEST_P(GainTest, DecimalWithinHalfToFourElseOne)
{
    const GainCase& c = GetParam();
    if (c.text) {
        ASSERT_EQ(0, setenv("KW_PT_GAIN", c.text->c_str(), 1));
    } else {
        ASSERT_EQ(0, unsetenv("KW_PT_GAIN"));
    }
    pt::gFixedGain = 0.0f;  // a value ReadEnvironment never leaves
    ReadEnvironment();
    EXPECT_EQ(c.gain, pt::gFixedGain) << "KW_PT_GAIN=" << c.text.value_or("(absent)");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, GainTest,
    ::testing::Values(GainCase{std::nullopt, 1.0f}, GainCase{"2", 2.0f}, GainCase{"0.5", 0.5f},
                      GainCase{"4", 4.0f}, GainCase{"4.01", 1.0f}, GainCase{"0.49", 1.0f},
                      GainCase{"abc", 1.0f}, GainCase{"", 1.0f}, GainCase{"3x", 3.0f},
                      GainCase{" \t2.5", 2.5f}, GainCase{"+3", 3.0f}, GainCase{"-2", 1.0f},
                      GainCase{".75", 0.75f}, GainCase{"2.", 2.0f}, GainCase{"25e-1", 2.5f},
                      GainCase{"2E0", 2.0f}, GainCase{"3e", 3.0f}, GainCase{"3e+", 3.0f},
                      GainCase{"1.5.2", 1.5f}, GainCase{"4.0000000001", 4.0f},
                      // Not decimal: hexadecimal reads as its leading 0, the words as nothing.
                      GainCase{"0x2", 1.0f}, GainCase{"0X3", 1.0f}, GainCase{"0x1p1", 1.0f},
                      GainCase{"inf", 1.0f}, GainCase{"nan", 1.0f}, GainCase{"infinity", 1.0f}));

TEST(EnvironmentTest, LegacyModeWhenPresentWhateverItsValue)
{
    for (const char* value : {"", "0", "1"}) {
        ASSERT_EQ(0, setenv("KW_PT_LEGACY", value, 1));
        pt::gLegacy = false;
        ReadEnvironment();
        EXPECT_TRUE(pt::gLegacy.load()) << "KW_PT_LEGACY=\"" << value << '"';
    }
    ASSERT_EQ(0, unsetenv("KW_PT_LEGACY"));
    ReadEnvironment();
    EXPECT_FALSE(pt::gLegacy.load());
}

}  // namespace
