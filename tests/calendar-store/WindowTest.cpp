// Windows of any size: the four-year cut, infinite and huge bounds, and rules that libical would
// walk for minutes stay bounded.
#include "StoreFixture.hpp"

#include "SeriesExpansion.hpp"

#include <cmath>
#include <limits>

namespace korvalen::calendarstore::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using Window = StoreFixture;

TEST_F(Window, LongWindowsAreCutToTheirFirstFourYears) {
    VdirStore store = open();
    struct Case { double start, end, cutStart, cutEnd; };
    const double t = Utc("2025-01-01T00:00:00");
    const double fourYears = 1461.0 * 86400;
    for (const Case& c : std::vector<Case>{
             {t, t + 86400, t, t + 86400},
             {t, t + fourYears, t, t + fourYears},
             {t, t + fourYears + 86400, t, t + fourYears},
             {t, kInf, t, t + fourYears},
             {t, 1e300, t, t + fourYears},
             {-1e300, 1e300, -1e300, -1e300 + fourYears},
         }) {
        const EventPredicate p = store.predicateForEvents(c.start, c.end, std::nullopt);
        EXPECT_EQ(p.startDate, c.cutStart);
        EXPECT_EQ(p.endDate, c.cutEnd);
    }
    // An infinite start cannot be cut: the window is empty.
    const EventPredicate none = store.predicateForEvents(-kInf, kInf, std::nullopt);
    EXPECT_FALSE(none.endDate > none.startDate);
}

TEST_F(Window, ListingHonoursTheCut) {
    write(calendar("acc", "cal") / "yearly.ics",
          Ics("BEGIN:VEVENT\nUID:y\nDTSTAMP:20250101T000000Z\nDTSTART;VALUE=DATE:20250601\n"
              "RRULE:FREQ=YEARLY\nEND:VEVENT\n"));
    const LocalZone zone("UTC");
    VdirStore store = open();
    // 2025-06-01 to 2029-06-01, then nothing from 2029-06-02 on.
    EXPECT_EQ(list(store, Utc("2025-01-01T00:00:00"), kInf).size(), 4u);
    EXPECT_EQ(list(store, Utc("2025-01-01T00:00:00"), 1e300).size(), 4u);
    EXPECT_EQ(list(store, Utc("2025-01-01T00:00:00"), Utc("2040-01-01T00:00:00")).size(), 4u);
    EXPECT_EQ(list(store, -kInf, kInf).size(), 0u);
    EXPECT_EQ(list(store, -1e300, 1e300).size(), 0u);
    EXPECT_EQ(list(store, 1e300, kInf).size(), 0u);
}

TEST_F(Window, RulesThatRarelyOrNeverMatchStayBounded) {
    // Without the store's bound, libical walks such rules second by second until its last year.
    const std::vector<std::string> rules = {
        "FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30",
        "FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30",   "FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=29",
        "FREQ=SECONDLY;COUNT=2000000000;BYMONTH=2;BYMONTHDAY=30",
        "FREQ=SECONDLY",                         "FREQ=MINUTELY;COUNT=2000000000",
        "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30",    "FREQ=YEARLY;BYWEEKNO=53;BYDAY=MO"};
    const fs::path dir = calendar("acc", "cal");
    for (size_t i = 0; i < rules.size(); ++i) {
        write(dir / ("r" + std::to_string(i) + ".ics"),
              Ics("BEGIN:VEVENT\nUID:r" + std::to_string(i) + "\nDTSTAMP:20250101T000000Z\n"
                  "DTSTART:20250101T000000Z\nRRULE:" + rules[i] + "\nEND:VEVENT\n"));
    }
    VdirStore store = open();
    const auto events = list(store, Utc("2025-01-01T00:00:00"), kInf);
    std::map<std::string, size_t> perSeries;
    for (const auto& e : events) ++perSeries[*e->eventIdentifier()];
    for (const auto& [id, n] : perSeries) EXPECT_LE(n, SeriesExpansion::kMaxOccurrences) << id;
    // The plain secondly rule fills its share; the impossible ones give their first occurrence only.
    EXPECT_EQ(perSeries["acc/cal/r5.ics"], SeriesExpansion::kMaxOccurrences);
    EXPECT_EQ(perSeries["acc/cal/r0.ics"], 1u);
    EXPECT_EQ(perSeries["acc/cal/r7.ics"], 1u);
}

TEST_F(Window, ManySeriesCannotExhaustMemory) {
    const fs::path dir = calendar("acc", "cal");
    for (int i = 0; i < 8; ++i) {
        write(dir / ("s" + std::to_string(i) + ".ics"),
              Ics("BEGIN:VEVENT\nUID:s" + std::to_string(i) + "\nDTSTAMP:20250101T000000Z\n"
                  "DTSTART:20250101T000000Z\nRRULE:FREQ=SECONDLY\nEND:VEVENT\n"));
    }
    VdirStore store = open();
    EXPECT_EQ(list(store, Utc("2025-01-01T00:00:00"), kInf).size(), VdirStore::kMaxListed);
}

// A series of many rules that each walk to their bound (a COUNT keeps them from skipping ahead to
// a window years after their start; each stops after its most periods) lists before ordinary
// series; they still list in full.
TEST_F(Window, ARunawaySeriesLeavesTheSeriesAfterItTheirOccurrences) {
    const fs::path dir = calendar("acc", "cal");
    std::string rules;
    for (int i = 0; i < 48; ++i) rules += "RRULE:FREQ=SECONDLY;COUNT=" + std::to_string(100000000 + i) + "\n";
    write(dir / "a-runaway.ics", Ics("BEGIN:VEVENT\nUID:runaway\nDTSTAMP:20250101T000000Z\n"
                                     "DTSTART:20200101T000000Z\n" + rules + "END:VEVENT\n"));
    for (int i = 0; i < 3; ++i) {
        write(dir / ("b-weekly" + std::to_string(i) + ".ics"),
              Ics("BEGIN:VEVENT\nUID:b-weekly" + std::to_string(i) + "\nDTSTAMP:20250101T000000Z\n"
                  "DTSTART:20260105T090000Z\nDTEND:20260105T100000Z\nRRULE:FREQ=WEEKLY\nEND:VEVENT\n"));
    }
    VdirStore store = open();
    const auto events = list(store, Utc("2026-01-01T00:00:00"), Utc("2026-04-01T00:00:00"));
    std::map<std::string, size_t> perSeries;
    for (const auto& e : events) ++perSeries[*e->eventIdentifier()];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(perSeries["acc/cal/b-weekly" + std::to_string(i) + ".ics"], 13u) << i;  // Mondays to the end of March
    }
}

} // namespace
} // namespace korvalen::calendarstore::testing

namespace korvalen::calendarstore::testing {
namespace {

TEST_F(Window, APredicateWithCalendarsListsOnlyThose) {
    const std::string item = Ics("BEGIN:VEVENT\nUID:x\nDTSTAMP:20250101T000000Z\nDTSTART:20250701T090000Z\nEND:VEVENT\n");
    write(calendar("acc", "one") / "a.ics", item);
    write(calendar("acc", "two") / "b.ics", item);
    VdirStore store = open();
    const auto calendars = store.calendarsForEvents();
    ASSERT_EQ(calendars.size(), 2u);
    const auto events = store.eventsMatchingPredicate(store.predicateForEvents(
        Utc("2025-07-01T00:00:00"), Utc("2025-07-02T00:00:00"), std::vector<Calendar>{calendars[1]}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0]->eventIdentifier(), "acc/two/b.ics/UID=x");
    EXPECT_EQ(list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-02T00:00:00")).size(), 2u);
}

} // namespace
} // namespace korvalen::calendarstore::testing
