// The vdir's own files: colours, titles, access, the user's addresses, the root and the first
// calendar of a new store; and the repair of invalid UTF-8.
#include "StoreFixture.hpp"

#include "ColorText.hpp"
#include "Utf8.hpp"

namespace korvalen::calendarstore::testing {
namespace {

// An empty rgb means that the text must be refused.
struct ColorCase {
    const char* text;
    std::optional<std::array<int, 3>> rgb;  // 0 to 255
};

class ColorParse : public ::testing::TestWithParam<ColorCase> {};

TEST_P(ColorParse, ReadsTheForms) {
    const auto& c = GetParam();
    const auto color = ParseColorText(c.text);
    ASSERT_EQ(color.has_value(), c.rgb.has_value()) << c.text;
    // Both sides are known to agree here, so no colour means the refusal was expected; going on
    // would read an empty optional.
    if (!color) return;
    // Channels are parsed as fractions of 1. Scaling them back may leave a rounding error, which
    // the comparison for doubles tolerates.
    EXPECT_DOUBLE_EQ(color->red * 255, (*c.rgb)[0]);
    EXPECT_DOUBLE_EQ(color->green * 255, (*c.rgb)[1]);
    EXPECT_DOUBLE_EQ(color->blue * 255, (*c.rgb)[2]);
}

// In the short form each digit is doubled, so #abc is AA BB CC. Eight digits lose their last two,
// even when these are 00. Blanks and line ends around the text are accepted, but a missing #, four
// or seven digits, or a second colour are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColorParse,
    ::testing::Values(ColorCase{"#FF0000", std::array{255, 0, 0}}, ColorCase{"#abc", std::array{0xAA, 0xBB, 0xCC}},
                      ColorCase{"#aabbcc\n", std::array{0xAA, 0xBB, 0xCC}},
                      ColorCase{"  #1E88E5\r\n", std::array{0x1E, 0x88, 0xE5}},
                      ColorCase{"#AABBCCDD", std::array{0xAA, 0xBB, 0xCC}},
                      ColorCase{"#80808000", std::array{128, 128, 128}}, ColorCase{"red", std::nullopt},
                      ColorCase{"FF0000", std::nullopt}, ColorCase{"#GG0000", std::nullopt},
                      ColorCase{"#FFFF", std::nullopt}, ColorCase{"#FF00000", std::nullopt},
                      ColorCase{"#", std::nullopt}, ColorCase{"", std::nullopt},
                      ColorCase{"#FF0000 #00FF00", std::nullopt}));

TEST(Utf8Repair, ReplacesEachMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    // Bytes that begin a valid sequence are replaced together: E2 82 gives one mark. A byte that
    // cannot follow ends the subpart, so in ED A0 80 the A0 is refused after ED and all three
    // bytes get a mark each. The case with a zero byte gives its length, or the string would end
    // at the zero.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x8E\x89", "caf\xC3\xA9 \xF0\x9F\x8E\x89"},
        {"caf\xE9", "caf" + r},
        {"\xC3\x28", r + "("},
        {"\xE2\x82", r},                         // truncated three-byte sequence: one subpart
        {"\xE2\x82(", r + "("},
        {"\xF0\x9F\x8E", r},
        {"\xED\xA0\x80", r + r + r},             // a surrogate is never a prefix
        {"\xC0\xAF", r + r},                     // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},     // beyond U+10FFFF
        {"\xFF\xFE", r + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(RepairUtf8(in), out);
}

using Layout = StoreFixture;

TEST_F(Layout, TitlesAndColoursOfCalendars) {
    const fs::path work = calendar("work", "projects");
    write(root_ / "work" / "displayname", "Company\n");
    write(work / "displayname", "  Projects  \n");
    write(work / "color", "#1e88e5ff\n");
    const fs::path plain = calendar("zeta", "plain");
    write(plain / "color", "blue");
    calendar("zeta", "empty-name");
    // A name file with only a line end counts as no name, so the title falls back to the
    // directory's name.
    write(root_ / "zeta" / "empty-name" / "displayname", "\n");
    // Neither directories that start with a dot, at account or calendar level, nor a file directly
    // in the root may count as calendars; the size check below expects just the three made above.
    fs::create_directories(root_ / ".hidden" / "cal");
    fs::create_directories(root_ / "zeta" / ".cache");
    write(root_ / "loose.ics", "");
    VdirStore store = open();
    const auto calendars = store.calendarsForEvents();
    ASSERT_EQ(calendars.size(), 3u);
    EXPECT_EQ(calendars[0].calendarIdentifier, "work/projects");
    EXPECT_EQ(calendars[0].title, "Projects");
    EXPECT_EQ(calendars[0].sourceTitle, "Company");
    ASSERT_TRUE(calendars[0].color);
    EXPECT_DOUBLE_EQ(calendars[0].color->red * 255, 0x1E);
    EXPECT_EQ(calendars[1].calendarIdentifier, "zeta/empty-name");
    EXPECT_EQ(calendars[1].title, "empty-name");
    EXPECT_EQ(calendars[1].sourceTitle, "zeta");
    EXPECT_FALSE(calendars[1].color);
    EXPECT_EQ(calendars[2].title, "plain");
    // The file exists but says "blue", which is not a form the parser takes, so the calendar has
    // no colour and is still listed.
    EXPECT_FALSE(calendars[2].color);
}

TEST_F(Layout, ANewStoreHasOneLocalCalendar) {
    // Even the root directory is gone, so opening the store has to create it along with the
    // calendar.
    fs::remove_all(root_);
    VdirStore store = open();
    const auto calendar = store.defaultCalendarForNewEvents();
    ASSERT_TRUE(calendar);
    EXPECT_EQ(calendar->calendarIdentifier, "local/calendar");
    EXPECT_EQ(calendar->title, "Calendar");
    EXPECT_EQ(calendar->sourceTitle, "Local");
    EXPECT_EQ(store.calendarsForEvents().size(), 1u);
    // A store with calendars of its own gets no extra one.
    EXPECT_EQ(VdirStore(root_.string()).calendarsForEvents().size(), 1u);
}

TEST_F(Layout, DefaultCalendarIsTheFirstInNameOrder) {
    // Made in an order that differs from the name order, so a store that went by creation would
    // not pick a-account/first.
    calendar("b-account", "cal");
    calendar("a-account", "second");
    calendar("a-account", "first");
    VdirStore store = open();
    EXPECT_EQ(store.defaultCalendarForNewEvents()->calendarIdentifier, "a-account/first");
    EXPECT_EQ(store.calendarsForEvents().size(), 3u);
}

TEST_F(Layout, AccessFileAndRequest) {
    // No value means no file, which gives 0. Blanks around the word are ignored but case matters,
    // and an existing file with other text, or none, gives 2.
    const std::vector<std::pair<std::optional<std::string>, int>> cases = {
        {std::nullopt, 0}, {"notDetermined", 0}, {"restricted", 1}, {"denied", 2}, {"authorized\n", 3},
        {"  writeOnly \n", 4}, {"Authorized", 2}, {"yes", 2}, {"", 2}};
    for (const auto& [text, status] : cases) {
        // Removed each time so that the text of the case before cannot be read, above all by a
        // case that writes no file.
        fs::remove(root_ / ".access");
        if (text) write(root_ / ".access", *text);
        VdirStore store = open();
        EXPECT_EQ(store.authorizationStatusForEvents(), status) << text.value_or("(none)");
    }
    fs::remove(root_ / ".access");
    // The entry exists but cannot be read, so the answer must be 2 and not the 0 of a missing
    // file. The file of the last case has to go first, or the directory could not be made.
    fs::create_directory(root_ / ".access");  // unreadable as a file
    EXPECT_EQ(open().authorizationStatusForEvents(), 2);
}

TEST_F(Layout, RootFromTheEnvironment) {
    struct Env { const char* store; const char* data; const char* home; std::string root; };
    // The store variable wins and is used as it is; next comes the data directory, then the home
    // directory, each with its own suffix. An empty store variable counts as unset, and a relative
    // data directory is passed over in favour of home.
    const std::vector<Env> cases = {
        {"/s/root", "/data", "/home/u", "/s/root"},
        {nullptr, "/data", "/home/u", "/data/korvalen/calendars"},
        {"", "/data", "/home/u", "/data/korvalen/calendars"},
        {nullptr, nullptr, "/home/u", "/home/u/.local/share/korvalen/calendars"},
        {nullptr, "relative", "/home/u", "/home/u/.local/share/korvalen/calendars"},
    };
    // Copies the text, as the pointer from getenv may not outlive a later setenv, and keeps an
    // unset variable apart from an empty one.
    const auto keep = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto set = [](const char* name, const std::optional<std::string>& v) {
        if (v) ::setenv(name, v->c_str(), 1); else ::unsetenv(name);
    };
    // The environment belongs to the whole process, so the old values are put back after the loop
    // for later tests. The loop uses EXPECT, which does not return on failure and so does not skip
    // that.
    const auto oldStore = keep("KORVALEN_CALENDAR_STORE"), oldData = keep("XDG_DATA_HOME"), oldHome = keep("HOME");
    for (const auto& c : cases) {
        set("KORVALEN_CALENDAR_STORE", c.store ? std::optional<std::string>(c.store) : std::nullopt);
        set("XDG_DATA_HOME", c.data ? std::optional<std::string>(c.data) : std::nullopt);
        set("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
        EXPECT_EQ(VdirLayout::RootFromEnvironment(), c.root);
    }
    set("KORVALEN_CALENDAR_STORE", oldStore);
    set("XDG_DATA_HOME", oldData);
    set("HOME", oldHome);
}

TEST_F(Layout, TheUsersAddressesMatchWithoutRegardToCase) {
    // One address per line, with mixed line ends, blanks and letter case, all of which must not
    // matter for the match.
    write(root_ / ".addresses", "Ana@Example.org\r\n  second@EXAMPLE.org  \nSTRASSE@example.org\n");
    write(calendar("acc", "cal") / "e.ics",
          Ics("BEGIN:VEVENT\nUID:x\nDTSTAMP:20250101T000000Z\nDTSTART:20250701T090000Z\n"
              "ORGANIZER:MAILTO:ANA@EXAMPLE.ORG\nATTENDEE:mailto:Second@Example.Org?subject=hi\n"
              "ATTENDEE:mailto:strasse@example.org\nATTENDEE:mailto:ana@example.org.evil\nEND:VEVENT\n"));
    VdirStore store = open();
    const auto events = list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-02T00:00:00"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0]->organizer()->isCurrentUser);
    const auto attendees = events[0]->attendees();
    ASSERT_EQ(attendees.size(), 3u);
    EXPECT_TRUE(attendees[0].isCurrentUser);
    EXPECT_TRUE(attendees[1].isCurrentUser);
    // The address only starts with one of the user's, so the whole address has to be compared. The
    // second attendee, by contrast, matches because the part from the question mark on is not
    // counted.
    EXPECT_FALSE(attendees[2].isCurrentUser);
}

} // namespace
} // namespace korvalen::calendarstore::testing
