// khal, the vdir calendar program users of this system already know, reads what the bridge
// writes, and the bridge reads what khal writes, on one vdir.
#include "ListingCases.hpp"
#include "SeriesExpansion.hpp"
#include "StoreFixture.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>

namespace korvalen::calendarstore::testing {
namespace {

// Single quotes keep the shell from reading anything inside them, but a quote cannot be escaped
// there. Each one therefore closes the string, adds an escaped quote and opens the string again:
// a'b becomes 'a'\''b'. Empty text becomes '' and still counts as an argument.
std::string Quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''"; else out.push_back(c);
    }
    return out + "'";
}

class KhalInterop : public StoreFixture {
protected:
    // calendar_ has to be set before the configuration is written, because its path goes into that
    // text. khal thus reads the very directory the bridge writes to.
    void SetUp() override {
        StoreFixture::SetUp();
        calendar_ = calendar("local", "calendar");
        write(calendar_ / "displayname", "Calendar\n");
        authorize();
        fs::create_directories(base_ / "home");
        config_ = base_ / "khal.conf";
        // The formats fix the text that the tests search khal's output for, such as "2025-07-01
        // 11:00". khal shows and reads times in Berlin, while run() sets TZ=UTC, so a mix-up of
        // zones shows as a two-hour shift in July.
        write(config_, "[calendars]\n[[local]]\npath = " + calendar_.string() +
                           "\ntype = calendar\n\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                           "longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                           "longdatetimeformat = %Y-%m-%d %H:%M\nlocal_timezone = Europe/Berlin\n"
                           "default_timezone = Europe/Berlin\n\n[sqlite]\npath = " +
                           (base_ / "khal.db").string() + "\n");
    }

    // Runs a command with this test's home, store and zone; returns its standard output.
    std::string run(const std::string& command) {
        const std::string home = (base_ / "home").string();
        // The home and XDG directories lie under base_, so the configuration and cache of whoever
        // runs the tests play no part. env sets the variables for this one command and leaves the
        // test process's own environment alone.
        const std::string env = "env HOME=" + Quoted(home) + " XDG_CONFIG_HOME=" + Quoted(home + "/.config") +
                                " XDG_DATA_HOME=" + Quoted(home + "/.local/share") + " XDG_CACHE_HOME=" +
                                Quoted(home + "/.cache") + " KORVALEN_CALENDAR_STORE=" + Quoted(root_.string()) +
                                " TZ=UTC LC_ALL=C.UTF-8 ";
        // popen hands the line to a shell, which is why paths and arguments go through Quoted.
        // Error output is dropped and the exit status is not looked at, so a failing command shows
        // only in what it printed.
        FILE* pipe = ::popen((env + command + " 2>/dev/null").c_str(), "r");
        std::string out;
        if (!pipe) return out;
        char buffer[4096];
        // Appends exactly the n bytes read, since the buffer has no terminating zero; a count of
        // zero ends the loop.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
        return out;
    }

    // args reaches the shell as it stands, so callers quote titles and formats themselves.
    std::string khal(const std::string& args) { return run(std::string(KHAL_PROGRAM) + " -c " + Quoted(config_.string()) + " " + args); }

    // Quoting each argument lets a JSON request, with its double quotes and blanks, arrive as one
    // argument. Output that is not JSON, empty output included, makes parse throw and so fails the
    // test.
    nlohmann::json bridge(const std::vector<std::string>& args) {
        std::string command = KORVALEN_CALENDAR_PROGRAM;
        for (const auto& a : args) command += " " + Quoted(a);
        return nlohmann::json::parse(run(command));
    }

    // The cast to an integer comes before to_string, which would write a double with six decimals;
    // the result can be pasted into JSON or passed as an argument.
    static std::string Ms(const std::string& utc) { return std::to_string(static_cast<int64_t>(Utc(utc)) * 1000); }

    fs::path calendar_;
    fs::path config_;
};

TEST_F(KhalInterop, AnEventSavedByTheBridgeIsListedByKhal) {
    const auto saved = bridge({"save", R"({"title":"Caf\u00e9 planning","startMs":)" + Ms("2025-07-01T09:00:00") +
                                           R"(,"endMs":)" + Ms("2025-07-01T10:30:00") + R"(,"alarmMinutes":[15]})"});
    // The update below needs this identifier; dump() puts it back into the request with its JSON
    // quotes.
    ASSERT_TRUE(saved["eventId"].is_string()) << saved.dump();
    // khal shows its local zone, Berlin in summer: two hours past UTC.
    const std::string listed = khal("list --format '{title}|{start}|{end}' 2025-07-01 2025-07-02");
    EXPECT_NE(listed.find("Caf\xC3\xA9 planning|2025-07-01 11:00|2025-07-01 12:30"), std::string::npos) << listed;

    // An update through the bridge is what khal sees next (its cache notices the changed file).
    const auto updated = bridge({"save", R"({"eventId":)" + saved["eventId"].dump() + R"(,"title":"Moved","startMs":)" +
                                             Ms("2025-07-01T13:00:00") + R"(,"endMs":)" + Ms("2025-07-01T14:00:00") + "}"});
    EXPECT_EQ(updated["eventId"], saved["eventId"]);
    const std::string again = khal("list --format '{title}|{start}|{end}' 2025-07-01 2025-07-02");
    EXPECT_NE(again.find("Moved|2025-07-01 15:00|2025-07-01 16:00"), std::string::npos) << again;
    // The old title must be gone, which shows that the update replaced the event and did not add a
    // second one.
    EXPECT_EQ(again.find("Caf\xC3\xA9"), std::string::npos) << again;
}

TEST_F(KhalInterop, EventsCreatedWithKhalAreListedByTheBridge) {
    // What khal answers is not checked here; an event it failed to create is missing from the
    // bridge's reply below. 14:00 is Berlin time, hence 12:00 UTC in the expectation.
    khal("new -a local 2025-07-02 14:00 15:30 'Made by khal'");
    khal("new -a local 2025-07-03 'Whole day'");
    khal("new -a local -r weekly 2025-07-07 10:00 11:00 'Weekly'");
    const auto reply = bridge({"events", Ms("2025-07-01T00:00:00"), Ms("2025-08-01T00:00:00")});
    ASSERT_TRUE(reply["events"].is_array()) << reply.dump();
    std::map<std::string, std::vector<std::pair<double, double>>> byTitle;
    for (const auto& e : reply["events"]) {
        byTitle[e["title"].get<std::string>()].push_back({e["startMs"].get<double>(), e["endMs"].get<double>()});
        EXPECT_EQ(e["calendarTitle"], "Calendar");
    }
    // A title that was not listed gives an empty vector here, so the size check must stop the test
    // before element 0 is read.
    ASSERT_EQ(byTitle["Made by khal"].size(), 1u) << reply.dump();
    EXPECT_EQ(byTitle["Made by khal"][0], std::make_pair(Utc("2025-07-02T12:00:00") * 1000, Utc("2025-07-02T13:30:00") * 1000));
    // All-day dates are local dates of the bridge's zone (UTC here).
    ASSERT_EQ(byTitle["Whole day"].size(), 1u);
    EXPECT_EQ(byTitle["Whole day"][0], std::make_pair(Utc("2025-07-03T00:00:00") * 1000, Utc("2025-07-03T23:59:59") * 1000));
    // Four Mondays in the window, 10:00 in Berlin.
    std::vector<double> weekly;
    for (const auto& [start, end] : byTitle["Weekly"]) weekly.push_back(start);
    // Sorted so that the check does not depend on the order of the reply.
    std::sort(weekly.begin(), weekly.end());
    EXPECT_EQ(weekly, (std::vector<double>{Utc("2025-07-07T08:00:00") * 1000, Utc("2025-07-14T08:00:00") * 1000,
                                           Utc("2025-07-21T08:00:00") * 1000, Utc("2025-07-28T08:00:00") * 1000}));
}

// khal, an independent reading of the same files, lists what the store lists; where it does not,
// the case names the difference and why the store follows RFC 5545.
class KhalListing : public KhalInterop, public ::testing::WithParamInterface<ListingCase> {
protected:
    // khal in UTC, with seconds, over the case's file alone.
    std::vector<std::string> khalSpans(const ListingCase& c) {
        write(calendar_ / "item.ics", c.file);
        const fs::path config = base_ / "khal-utc.conf";
        // The T in the date-time formats gives text that Utc() is handed unchanged below. The
        // database is a separate one, so nothing cached under the Berlin configuration is reused.
        write(config, "[calendars]\n[[local]]\npath = " + calendar_.string() +
                          "\ntype = calendar\n\n[locale]\ntimeformat = %H:%M:%S\ndateformat = %Y-%m-%d\n"
                          "longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%dT%H:%M:%S\n"
                          "longdatetimeformat = %Y-%m-%dT%H:%M:%S\nlocal_timezone = UTC\ndefault_timezone = UTC\n\n"
                          "[sqlite]\npath = " + (base_ / "khal-utc.db").string() + "\n");
        const double from = Utc(c.from), to = Utc(c.to);
        // khal is asked for whole days and one day beyond the window: an end of
        // 2025-07-02T00:00:00 asks up to 2025-07-03. Overlaps then cuts the result back to the
        // exact window.
        const std::string out = run(std::string(KHAL_PROGRAM) + " -c " + Quoted(config.string()) +
                                    " list --format '{start}|{end}|{title}' " + Iso(from).substr(0, 10) + " " +
                                    Iso(to + 86400).substr(0, 10));
        // A set, because an event over several days can be printed under each of them. It also
        // sorts the spans as text, so the expected lists must be in that order and hold equal
        // spans once.
        std::set<std::string> spans;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(at, end - at);
            at = end + 1;
            const size_t bar = line.find('|');
            // With no first bar, bar2 is npos too, so one check covers both. The title comes last,
            // so a bar inside it does not disturb the times.
            const size_t bar2 = bar == std::string::npos ? bar : line.find('|', bar + 1);
            if (bar2 == std::string::npos) continue;  // a day's heading
            std::string start = line.substr(0, bar), stop = line.substr(bar + 1, bar2 - bar - 1);
            // khal shows an all-day event by its first and last dates.
            if (start.size() == 10) start += "T00:00:00";
            if (stop.size() == 10) stop += "T23:59:59";
            if (SeriesExpansion::Overlaps(Utc(start), Utc(stop), from, to)) spans.insert(start + " " + stop);
        }
        return {spans.begin(), spans.end()};
    }
};

TEST_P(KhalListing, ListsWhatTheStoreLists) {
    const ListingCase& c = GetParam();
    const LocalZone zone(c.zone);
    const auto khal = khalSpans(c);
    // khalDiffers is both the switch and the reason printed on failure. The second check fails
    // once khal agrees with the store, so an outdated note cannot stay unnoticed.
    if (c.khalDiffers) {
        EXPECT_EQ(khal, c.khalSpans) << c.khalDiffers;
        EXPECT_NE(khal, c.spans) << "khal now agrees: the difference noted is gone";
    } else {
        EXPECT_EQ(khal, c.spans);
    }
}

std::vector<ListingCase> Compared() {
    std::vector<ListingCase> out;
    for (ListingCase& c : ProducerCases()) {
        // khalSpans runs khal in UTC, so cases for other zones are left out, as are those that
        // note a difference but give no spans to compare with.
        if (std::string(c.zone) == "UTC" && !(c.khalDiffers && c.khalSpans.empty())) out.push_back(std::move(c));
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Producers, KhalListing, ::testing::ValuesIn(Compared()),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace korvalen::calendarstore::testing
