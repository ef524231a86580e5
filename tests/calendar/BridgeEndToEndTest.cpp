// The korvalen-calendar program, run as the desktop application runs it, on vdir stores that
// each test lays out in a temporary folder (KORVALEN_CALENDAR_STORE).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// Drives the calendar program from outside: a test lays out a store folder, runs one command at a
// time and checks the JSON reply and, in several tests, the files left on disk. Calling a Store
// hands its root and the command words to runProgram, which spawns a child, drains both output
// streams and returns them with the exit status; the Store then checks the form of the reply and
// parses it. Runs share nothing but the store folder, so the order of calls within a test matters.
// Identifiers of existing events come from earlier replies, either from a save or as the part of
// an event's id before its last '@'.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The defaults describe a run that gave no result. exitStatus stays -1 unless the child exits by
// itself, so a child ended by a signal also reads -1, and timedOut tells the kill at the deadline
// from other signals.
struct Run {
    std::string out;
    std::string err;
    int exitStatus = -1;
    bool timedOut = false;
};

// Runs the program with `words` as its arguments and the store at `root`, waiting at most
// `timeoutSeconds` (generous: the machine is shared).
Run runProgram(const fs::path& root, const std::vector<std::string>& words, int timeoutSeconds = 120)
{
    // posix_spawn wants pointers to writable characters, so the words are copied first. The list
    // must be complete before any data() pointer is taken, because growing the vector could move
    // the strings.
    std::vector<std::string> argvText = {KORVALEN_CALENDAR_PROGRAM};
    argvText.insert(argvText.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& word : argvText) {
        argv.push_back(word.data());
    }
    // The argument array has no length of its own; the null pointer marks its end, as it does for
    // envp below.
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        // rfind with position 0 is a prefix test. An inherited store setting is dropped so that
        // the child sees a single definition, the one added after the loop.
        if (std::string(*e).rfind("KORVALEN_CALENDAR_STORE=", 0) != 0) {
            envText.emplace_back(*e);
        }
    }
    envText.push_back("KORVALEN_CALENDAR_STORE=" + root.string());
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes on
    // descriptors 1 and 2 do not carry the flag, so these are what the program writes to.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // Standard input is empty, so a read from it ends at once instead of waiting for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends: while one is open, read never reports the end of the
    // stream and the loop below would run until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    Run run;
    // No child exists here, so there is nothing to wait for; only the read ends are left to close.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        close(outPipe[0]);
        close(errPipe[0]);
        return run;
    }

    // One deadline covers the whole run. The time left is worked out anew on each turn, so a child
    // that keeps printing a little cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    // Both streams are read in the same loop. Reading one to its end first could leave the child
    // blocked on a full pipe of the other.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Leaving the loop, rather than returning, lets the code below close the pipes and
            // collect the killed child.
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // A failed poll, for instance one interrupted by a signal, goes back to the top, where the
        // time left is computed again.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with nothing left in it may report POLLHUP without POLLIN, so both
            // lead to a read. Remaining data is returned first, and a later read gives 0.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buf[65536];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else {
                    // End of stream and a read error are treated alike. poll skips entries with a
                    // negative descriptor, so -1 retires this stream while the other goes on.
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    // After a normal end both entries are already -1; this closes what a timeout left open.
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    // Waiting also removes the finished child from the process table. It comes after the streams
    // are drained, so the child is not stuck writing.
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A vdir store in a fresh temporary folder, removed at the end of the test.
class Store {
public:
    Store()
    {
        // mkdtemp replaces the six X's in place and creates the folder, so the pattern has to be a
        // writable array. The store sits one level below, which lets a test put files outside the
        // store that are still removed with it.
        char pattern[] = "/tmp/korvalen-calendar-e2e-XXXXXX";
        base_ = mkdtemp(pattern);
        root_ = base_ / "store";
        fs::create_directories(root_);
    }
    ~Store() { fs::remove_all(base_); }
    // The object owns its folder: a copy would delete the same tree a second time, or while the
    // other object still uses it.
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const fs::path& root() const { return root_; }
    const fs::path& base() const { return base_; }

    // Writing again replaces the earlier word, so a test can change the access between two runs.
    void access(const std::string& status) const { write(root_ / ".access", status + "\n"); }
    void addresses(const std::string& lines) const { write(root_ / ".addresses", lines); }

    // Creates the account folder too if needed and returns the calendar's folder for .ics files. A
    // name or colour that is not given leaves its file out altogether, which is how the tests
    // reach the fallbacks.
    fs::path calendar(const std::string& account, const std::string& folder,
                      const std::optional<std::string>& displayname = std::nullopt,
                      const std::optional<std::string>& color = std::nullopt) const
    {
        const fs::path dir = root_ / account / folder;
        fs::create_directories(dir);
        if (displayname) {
            write(dir / "displayname", *displayname);
        }
        if (color) {
            write(dir / "color", *color);
        }
        return dir;
    }

    static void write(const fs::path& file, const std::string& text)
    {
        // Binary mode keeps the \r\n line ends as given. The temporary stream closes at the end of
        // the statement, so the file is complete before the program is started.
        std::ofstream(file, std::ios::binary) << text;
    }

    // Every .ics file below the root.
    std::vector<fs::path> icsFiles() const
    {
        std::vector<fs::path> files;
        // The walk has no fixed order, so callers compare counts, or a whole list only when one
        // file is expected. It also finds files that lie in no calendar folder.
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (entry.path().extension() == ".ics") {
                files.push_back(entry.path());
            }
        }
        return files;
    }

    // Runs one command; every run must print exactly one JSON line, nothing on standard error, and
    // exit with status 0.
    json operator()(const std::vector<std::string>& words, int timeoutSeconds = 120) const
    {
        const Run run = runProgram(root_, words, timeoutSeconds);
        EXPECT_FALSE(run.timedOut) << words[0];
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(run.out.empty());
        // find gives the first line feed, so its being the last character proves there is just one
        // line. On empty output both sides would be npos and agree, hence the separate check for
        // emptiness above.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
        lastLine = run.out;
        // With exceptions off, text that is not JSON gives a discarded value, which is no object,
        // so the next check fails instead of the test being thrown out of.
        json reply = json::parse(run.out, nullptr, false);
        EXPECT_TRUE(reply.is_object()) << run.out;
        return reply;
    }

    // The raw bytes of the last reply. Parsing loses the order of members and the way characters
    // were escaped, so tests of the exact text read this. It is mutable because running a command
    // is const.
    mutable std::string lastLine;

private:
    fs::path base_;
    fs::path root_;
};

// The events are pasted in directly before the closing line, so each must end with its own \r\n.
std::string ics(const std::string& vevents)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Korvalen tests//EN\r\n" + vevents +
           "END:VCALENDAR\r\n";
}

// Milliseconds since 1970 of a UTC calendar time.
double utcMs(int year, int month, int day, int hour = 0, int minute = 0)
{
    // tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // timegm reads the fields as UTC whatever the machine's time zone; mktime would shift them. 10
    // March 2025, 09:00 gives 1741597200 seconds, so 1741597200000.
    return static_cast<double>(timegm(&t)) * 1000;
}

// Writes whole milliseconds without exponent or decimals, the form in which times stand at the end
// of an event's id. The same text is used for window arguments and as a map key.
std::string ms(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// One event that meets many reading rules at once: an escaped comma and line feed, a quoted name
// holding a comma, an upper-case mailto, a percent-encoded address, and an attendee with neither a
// name nor a mail address.
const std::string kReview =
    "BEGIN:VEVENT\r\n"
    "UID:review-1\r\n"
    "DTSTAMP:20250101T000000Z\r\n"
    "DTSTART:20250310T090000Z\r\n"
    "DTEND:20250310T103000Z\r\n"
    "SUMMARY:Design review / Q1\r\n"
    "LOCATION:Room 4\\, north\r\n"
    "DESCRIPTION:Agenda\\nfirst item\r\n"
    "URL:https://example.com/review?id=1\r\n"
    "STATUS:CANCELLED\r\n"
    "ORGANIZER;CN=\"Boss, The\":MAILTO:Boss@Example.COM\r\n"
    "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED;CUTYPE=INDIVIDUAL:mailto:ann%40example.com\r\n"
    "ATTENDEE;CN=Room 4;PARTSTAT=TENTATIVE;CUTYPE=ROOM:mailto:room4@example.com\r\n"
    "ATTENDEE;PARTSTAT=DECLINED;CUTYPE=GROUP:urn:uuid:7d1c\r\n"
    "END:VEVENT\r\n";

// ---------------------------------------------------------------------------------------------

TEST(CalendarProgram, StatusFromTheStoreAndCommandWords)
{
    // An empty access means that no .access file is written, which the program reports as
    // notDetermined.
    struct Case {
        std::optional<std::string> access;
        std::vector<std::string> words;
        std::string reply;
    };
    // The rows fix the order of checks. Command words match exactly, so "Status" and "status " are
    // usage errors; access comes before the arguments, so a denied save of {} says access; with
    // writeOnly the save of [] gets as far as args.
    const Case cases[] = {
        {std::nullopt, {}, R"({"status":"notDetermined"})"},
        {std::nullopt, {"status"}, R"({"status":"notDetermined"})"},
        {"authorized", {"status"}, R"({"status":"authorized"})"},
        {"writeOnly", {"status", "x"}, R"({"status":"writeOnly"})"},
        {"denied", {}, R"({"status":"denied"})"},
        {"restricted", {"status"}, R"({"status":"restricted"})"},
        {"authorized", {"Status"}, R"({"error":"usage"})"},
        {"authorized", {"status "}, R"({"error":"usage"})"},
        {"authorized", {"delete", "x"}, R"({"error":"usage"})"},
        {"writeOnly", {"events", "0", "1000"}, R"({"error":"access","status":"writeOnly"})"},
        {std::nullopt, {"calendars"}, R"({"error":"access","status":"notDetermined"})"},
        {"denied", {"save", "{}"}, R"({"error":"access","status":"denied"})"},
        {"restricted", {"remove", "x"}, R"({"error":"access","status":"restricted"})"},
        {"writeOnly", {"save", "[]"}, R"({"error":"args"})"},
        {"writeOnly", {"remove", "nothing-here"}, R"({"removed":false})"},
    };
    // A new store for each row keeps one command from affecting the next.
    for (const auto& c : cases) {
        Store store;
        store.calendar("local", "personal", "Personal");
        if (c.access) {
            store.access(*c.access);
        }
        store(c.words);
        // The raw line is compared, so member order and spacing count here, unlike in tests that
        // compare parsed JSON.
        EXPECT_EQ(store.lastLine, c.reply + "\n") << (c.access ? *c.access : "none");
    }
}

// A request turns the undecided state into authorized, while an earlier refusal stays. The status
// call after it is a separate process, so it shows that the answer was kept in the store.
TEST(CalendarProgram, RequestGrantsOnlyAnUndecidedAccess)
{
    Store undecided;
    undecided.calendar("local", "personal");
    EXPECT_EQ(undecided({"request"}), json({{"status", "authorized"}}));
    EXPECT_EQ(undecided({"status"}), json({{"status", "authorized"}}));

    Store refused;
    refused.access("denied");
    EXPECT_EQ(refused({"request"}), json({{"status", "denied"}}));
    EXPECT_EQ(refused({"status"}), json({{"status", "denied"}}));
}

// What the application does on a computer where the store does not exist yet.
TEST(CalendarProgram, FirstRunOnAMissingStore)
{
    Store store;
    // Removes the store but not the temporary folder around it, so the program has to create the
    // root itself.
    fs::remove_all(store.root());
    EXPECT_EQ(store({}), json({{"status", "notDetermined"}}));
    EXPECT_EQ(store({"events", "0", "1000"}), json({{"error", "access"}, {"status", "notDetermined"}}));
    EXPECT_EQ(store({"request"}), json({{"status", "authorized"}}));
    json calendars = store({"calendars"});
    // Granting access on a missing store must also leave one calendar, since the save below names
    // none and needs a place to go.
    ASSERT_EQ(calendars["calendars"].size(), 1u) << store.lastLine;
    const double start = utcMs(2025, 9, 1, 8);
    json saved = store({"save", json{{"startMs", start}, {"endMs", start + 60000}}.dump()});
    ASSERT_TRUE(saved["eventId"].is_string()) << store.lastLine;
    // The window reaches one millisecond to each side of the start; overlapping the event is
    // enough for it to be listed.
    json listed = store({"events", ms(start - 1), ms(start + 1)});
    ASSERT_EQ(listed["events"].size(), 1u) << store.lastLine;
    // The request had no title, so the default one appears.
    EXPECT_EQ(listed["events"][0]["title"], "Korvalen");
    EXPECT_EQ(listed["events"][0]["calendarId"], calendars["calendars"][0]["id"]);
}

TEST(CalendarProgram, DeniedWritesLeaveTheStoreAlone)
{
    Store store;
    const fs::path dir = store.calendar("local", "personal");
    Store::write(dir / "review.ics", ics(kReview));
    // Reading the event's id needs full access, so it is granted first and taken away in the loop.
    store.access("authorized");
    const std::string id = store({"events", ms(utcMs(2025, 1, 1)), ms(utcMs(2026, 1, 1))})["events"][0]["id"];
    // An event's id is its identifier, '@' and the start in milliseconds. Cutting at the last '@'
    // keeps the identifier whole even if it contains one itself.
    const std::string eventId = id.substr(0, id.rfind('@'));

    // writeOnly is left out because it does permit writing. Each status is tried with a remove, a
    // new event and an update of the existing one.
    for (const char* status : {"denied", "restricted", "notDetermined"}) {
        store.access(status);
        EXPECT_EQ(store({"remove", eventId})["error"], "access");
        EXPECT_EQ(store({"save", R"({"startMs":1,"endMs":2})"})["error"], "access");
        EXPECT_EQ(store({"save", json{{"startMs", 1}, {"endMs", 2}, {"eventId", eventId}}.dump()})["error"],
                  "access");
    }
    // The list of files shows that nothing was added or removed; the title read below shows that
    // the update did not get through either.
    EXPECT_EQ(store.icsFiles(), std::vector<fs::path>{dir / "review.ics"});
    store.access("authorized");
    EXPECT_EQ(store({"events", ms(utcMs(2025, 1, 1)), ms(utcMs(2026, 1, 1))})["events"][0]["title"], "Design review / Q1");
}

TEST(CalendarProgram, EventRecordFromAnICalendarFile)
{
    Store store;
    store.access("authorized");
    store.addresses("someone@else.org\nboss@example.com\n");
    const fs::path dir = store.calendar("work", "team", "Team", "#3366CC");
    // The account folder has a display name of its own, which is reported as sourceTitle.
    Store::write(store.root() / "work" / "displayname", "Work account");
    Store::write(dir / "review.ics", ics(kReview));

    json reply = store({"events", ms(utcMs(2025, 3, 10)), ms(utcMs(2025, 3, 11))});
    ASSERT_EQ(reply["events"].size(), 1u) << store.lastLine;
    json e = reply["events"][0];
    // Pins the number of members, so a field added to the event record must be added here as well.
    EXPECT_EQ(e.size(), 14u);
    const double start = utcMs(2025, 3, 10, 9);
    EXPECT_EQ(e["startMs"], start);
    EXPECT_EQ(e["endMs"], utcMs(2025, 3, 10, 10, 30));
    const std::string id = e["id"];
    EXPECT_EQ(id.substr(id.rfind('@')), "@" + ms(start));
    EXPECT_EQ(e["title"], "Design review / Q1");
    EXPECT_EQ(e["allDay"], false);
    EXPECT_EQ(e["cancelled"], true);
    EXPECT_EQ(e["location"], "Room 4, north");
    EXPECT_EQ(e["notes"], "Agenda\nfirst item");
    EXPECT_EQ(e["url"], "https://example.com/review?id=1");
    EXPECT_EQ(e["calendarTitle"], "Team");
    EXPECT_EQ(e["sourceTitle"], "Work account");
    EXPECT_TRUE(e["calendarId"].is_string());
    // The status and type are taken from the reply itself, so their values are left open; the
    // comparison still requires that there are no members beyond these five.
    EXPECT_EQ(e["organizer"], json({{"name", "Boss, The"},
                                    {"email", "boss@example.com"},
                                    {"status", e["organizer"]["status"]},
                                    {"type", e["organizer"]["type"]},
                                    {"isCurrentUser", true}}));
    ASSERT_EQ(e["attendees"].size(), 3u);
    // The file has ann%40example.com: the address is expected with the percent code decoded and
    // the mailto prefix gone.
    EXPECT_EQ(e["attendees"][0], json({{"name", "Ann"},
                                       {"email", "ann@example.com"},
                                       {"status", "accepted"},
                                       {"type", "person"},
                                       {"isCurrentUser", false}}));
    EXPECT_EQ(e["attendees"][1], json({{"name", "Room 4"},
                                       {"email", "room4@example.com"},
                                       {"status", "tentative"},
                                       {"type", "room"},
                                       {"isCurrentUser", false}}));
    // A urn is not a mail address and the line has no CN, so both name and email are null while
    // status and type are still read.
    EXPECT_EQ(e["attendees"][2], json({{"name", nullptr},
                                       {"email", nullptr},
                                       {"status", "declined"},
                                       {"type", "group"},
                                       {"isCurrentUser", false}}));
    // The solidus comes escaped, the comma and line feed as the iCalendar text meant them.
    EXPECT_NE(store.lastLine.find(R"("title":"Design review \/ Q1")"), std::string::npos);
}

TEST(CalendarProgram, SparseEventsNotesAndBrokenText)
{
    Store store;
    store.access("authorized");
    const fs::path dir = store.calendar("local", "personal");
    std::string longNotes;
    // One flag more than the limit of 4000 expected below, so that the cut can be seen.
    for (int i = 0; i < 4001; ++i) {
        longNotes += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one flag: two code points
    }
    Store::write(dir / "sparse.ics",
                 ics("BEGIN:VEVENT\r\nUID:sparse\r\nDTSTAMP:20250101T000000Z\r\n"
                     "DTSTART:20250310T120000Z\r\nDTEND:20250310T130000Z\r\nEND:VEVENT\r\n"));
    Store::write(dir / "long.ics",
                 ics("BEGIN:VEVENT\r\nUID:long\r\nDTSTAMP:20250101T000000Z\r\n"
                     "DTSTART:20250310T140000Z\r\nDTEND:20250310T150000Z\r\nSUMMARY:long\r\n"
                     "DESCRIPTION:" + longNotes + "\r\nEND:VEVENT\r\n"));
    // The bytes E9 and FF do not form valid UTF-8 here, so copied as they are they would make the
    // JSON reply invalid.
    Store::write(dir / "broken.ics",
                 ics("BEGIN:VEVENT\r\nUID:broken\r\nDTSTAMP:20250101T000000Z\r\n"
                     "DTSTART:20250310T160000Z\r\nDTEND:20250310T170000Z\r\n"
                     "SUMMARY:caf\xE9 \xFF\r\nEND:VEVENT\r\n"));

    json reply = store({"events", ms(utcMs(2025, 3, 10)), ms(utcMs(2025, 3, 11))});
    ASSERT_TRUE(reply.contains("events")) << store.lastLine;
    // Keyed by start time, since the order of the reply is not relied on and one of the events has
    // no title to find it by.
    std::map<std::string, json> byStart;
    for (const auto& e : reply["events"]) {
        byStart[ms(e["startMs"].get<double>())] = e;
    }
    // The size is checked first because looking up a missing key in the map would quietly add a
    // null entry.
    ASSERT_EQ(byStart.size(), 3u) << store.lastLine;

    json sparse = byStart[ms(utcMs(2025, 3, 10, 12))];
    EXPECT_EQ(sparse["title"], "");
    for (const char* key : {"location", "notes", "url", "organizer"}) {
        EXPECT_TRUE(sparse[key].is_null()) << key;
    }
    EXPECT_EQ(sparse["attendees"], json::array());
    EXPECT_EQ(sparse["calendarTitle"], "personal");  // no displayname: the folder's name

    const std::string notes = byStart[ms(utcMs(2025, 3, 10, 14))]["notes"];
    // Each flag is 8 bytes, so 32000 bytes remain: 4000 whole flags. A limit counted in code
    // points would have kept 2000 flags, or 16000 bytes.
    EXPECT_EQ(notes, longNotes.substr(0, 4000 * 8));

    // Bad bytes are repaired by the store rather than spoiling the whole reply.
    const std::string title = byStart[ms(utcMs(2025, 3, 10, 16))]["title"];
    // Only the part before the first bad byte is fixed; what replaces the bad bytes is left open.
    EXPECT_EQ(title.rfind("caf", 0), 0u);
}

TEST(CalendarProgram, Windows)
{
    Store store;
    store.access("authorized");
    const fs::path dir = store.calendar("local", "personal");
    Store::write(dir / "one.ics",
                 ics("BEGIN:VEVENT\r\nUID:one\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:one\r\n"
                     "DTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\nEND:VEVENT\r\n"));
    const double start = utcMs(2025, 3, 10, 9);
    const double end = utcMs(2025, 3, 10, 10);
    struct Case {
        std::vector<std::string> window;
        std::size_t count;
    };
    // An event from 09:00 to 10:00 is listed when it overlaps the window, even if the window lies
    // wholly inside it. Empty and reversed windows list nothing. Numbers may have an exponent, as
    // in 1741597200e3, or be inf, but a leading space or trailing letter makes them unusable.
    const Case cases[] = {
        {{ms(start - 3600000), ms(start + 1)}, 1},
        {{ms(end - 1), ms(end + 3600000)}, 1},
        {{ms(start + 1000), ms(start + 2000)}, 1},
        {{ms(end + 1), ms(end + 3600000)}, 0},
        {{ms(start - 3600000), ms(start - 1)}, 0},
        {{ms(start / 1000) + "e3", ms(end / 1000) + "e3"}, 1},
        {{ms(start - 1), "inf"}, 1},
        {{ms(start), ms(start)}, 0},
        {{ms(end), ms(start)}, 0},
        {{ms(start)}, 0},
        {{" " + ms(start), ms(end)}, 0},
        {{ms(start), ms(end) + "x"}, 0},
        {{"soon", ms(end)}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"events"};
        words.insert(words.end(), c.window.begin(), c.window.end());
        json reply = store(words);
        // Asking a reply without "events" gives null, whose size is 0, so a count of 0 accepts an
        // empty list as well as an error reply.
        EXPECT_EQ(reply["events"].size(), c.count) << store.lastLine << " for " << words.size();
    }
}

// A window of any size is cut to its first four years: an open-ended daily event gives at most
// one occurrence per day of those years, and infinite or huge windows finish promptly.
TEST(CalendarProgram, HugeWindowsAreCut)
{
    Store store;
    store.access("authorized");
    const fs::path dir = store.calendar("local", "personal");
    // The series starts in 1990 and has no end, so the number of occurrences listed depends on the
    // window alone for windows after that.
    Store::write(dir / "daily.ics",
                 ics("BEGIN:VEVENT\r\nUID:daily\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:daily\r\n"
                     "DTSTART:19900101T080000Z\r\nDTEND:19900101T081500Z\r\nRRULE:FREQ=DAILY\r\n"
                     "END:VEVENT\r\n"));
    const double from = utcMs(2020, 1, 1);
    struct Case {
        std::vector<std::string> window;
        std::size_t atLeast;
        std::size_t atMost;
    };
    // The years 2020 to 2023 have 366 + 3 * 365 = 1461 days; the bounds allow one more or less at
    // the edges. The ten-year window must give the same as the endless one, while one of seven
    // days is not cut. For windows without a usable start only the upper bound is checked.
    const Case cases[] = {
        {{ms(from), "inf"}, 1460, 1462},
        {{ms(from), "1e300"}, 1460, 1462},
        {{ms(from), ms(utcMs(2030, 1, 1))}, 1460, 1462},
        {{ms(from), ms(utcMs(2020, 1, 8))}, 7, 7},
        {{"-inf", "0"}, 0, 1462},
        {{"-1e300", "1e300"}, 0, 1462},
        {{"1e300", "inf"}, 0, 1462},
    };
    for (const auto& c : cases) {
        json reply = store({"events", c.window[0], c.window[1]}, 120);
        // A full reply can list over a thousand events, so the failure message shows just its
        // beginning.
        ASSERT_TRUE(reply.contains("events")) << store.lastLine.substr(0, 200);
        EXPECT_GE(reply["events"].size(), c.atLeast) << c.window[0] << " " << c.window[1];
        EXPECT_LE(reply["events"].size(), c.atMost) << c.window[0] << " " << c.window[1];
    }
}

TEST(CalendarProgram, CalendarsAndColours)
{
    Store store;
    store.access("authorized");
    fs::create_directories(store.root() / "acct");
    Store::write(store.root() / "acct" / "displayname", "Account");
    struct Case {
        std::string folder;
        std::optional<std::string> displayname;
        std::optional<std::string> color;
        std::string title;
        json expected;
    };
    // Colours come back as # and six upper-case digits: #abc has each digit doubled, a line end is
    // dropped, and the last two of eight digits are left off. Unreadable text and a missing file
    // both give null.
    const Case cases[] = {
        {"a", "Red", "#ff0000", "Red", "#FF0000"},
        {"b", "Short", "#abc", "Short", "#AABBCC"},
        {"c", "Line", "#a1b2c3\n", "Line", "#A1B2C3"},
        {"d", "Alpha", "#A1B2C3D4", "Alpha", "#A1B2C3"},
        {"e", "Garbage", "blue-ish", "Garbage", nullptr},
        {"f", std::nullopt, std::nullopt, "f", nullptr},
    };
    for (const auto& c : cases) {
        store.calendar("acct", c.folder, c.displayname, c.color);
    }
    json reply = store({"calendars"});
    // The titles in the table are all different, so each calendar keeps its own entry and the
    // order of the reply does not matter.
    std::map<std::string, json> byTitle;
    for (const auto& calendar : reply["calendars"]) {
        EXPECT_EQ(calendar.size(), 4u);
        EXPECT_TRUE(calendar["id"].is_string());
        EXPECT_EQ(calendar["sourceTitle"], "Account");
        byTitle[calendar["title"]] = calendar;
    }
    for (const auto& c : cases) {
        // This check is needed before the lookup: a missing title would yield null, which is just
        // what the rows without a usable colour expect.
        ASSERT_TRUE(byTitle.count(c.title)) << store.lastLine;
        EXPECT_EQ(byTitle[c.title]["color"], c.expected) << c.folder;
    }
}

std::size_t alarmCount(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t count = 0;
    // Counts in the file's text because event records in the replies have no alarm field. Each
    // search starts one character after the last hit, so no alarm is counted twice.
    for (auto at = text.find("BEGIN:VALARM"); at != std::string::npos;
         at = text.find("BEGIN:VALARM", at + 1)) {
        ++count;
    }
    return count;
}

// An event another program wrote: an update makes it a timed event, keeps what the request does
// not name and leaves no alarm.
TEST(CalendarProgram, UpdatingAForeignAllDayEvent)
{
    Store store;
    store.access("authorized");
    const fs::path dir = store.calendar("local", "personal");
    Store::write(dir / "holiday.ics",
                 ics("BEGIN:VEVENT\r\nUID:holiday\r\nDTSTAMP:20250101T000000Z\r\n"
                     "DTSTART;VALUE=DATE:20250501\r\nDTEND;VALUE=DATE:20250502\r\n"
                     "SUMMARY:Holiday\r\nDESCRIPTION:bring cake\r\nURL:https://example.com/h\r\n"
                     "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Holiday\r\n"
                     "TRIGGER:-PT30M\r\nEND:VALARM\r\nEND:VEVENT\r\n"));
    // An all-day date names no time zone, so the window leaves more than a day on each side of 1
    // May.
    const std::string window[] = {ms(utcMs(2025, 4, 29)), ms(utcMs(2025, 5, 4))};
    json before = store({"events", window[0], window[1]});
    ASSERT_EQ(before["events"].size(), 1u) << store.lastLine;
    EXPECT_EQ(before["events"][0]["allDay"], true);
    const std::string id = before["events"][0]["id"];
    const std::string eventId = id.substr(0, id.rfind('@'));

    const double start = utcMs(2025, 5, 1, 9);
    // The request names no notes, url or alarms: the first two must survive and the alarm must go.
    json saved = store({"save", json{{"startMs", start},
                                     {"endMs", start + 3600000},
                                     {"eventId", eventId},
                                     {"title", "Holiday brunch"}}
                                    .dump()});
    EXPECT_EQ(saved, json({{"eventId", eventId}}));
    EXPECT_EQ(alarmCount(dir / "holiday.ics"), 0u);
    json after = store({"events", window[0], window[1]});
    ASSERT_EQ(after["events"].size(), 1u) << store.lastLine;
    json e = after["events"][0];
    EXPECT_EQ(e["allDay"], false);
    EXPECT_EQ(e["title"], "Holiday brunch");
    EXPECT_EQ(e["startMs"], start);
    EXPECT_EQ(e["endMs"], start + 3600000);
    EXPECT_EQ(e["notes"], "bring cake");
    EXPECT_EQ(e["url"], "https://example.com/h");
}

// save -> events -> save (update) -> events -> remove -> events
TEST(CalendarProgram, RoundTrip)
{
    Store store;
    store.access("authorized");
    const fs::path dir = store.calendar("local", "personal", "Personal");
    const double start = utcMs(2025, 6, 2, 14);
    const double end = start + 45 * 60000;
    // A day to each side of the start, wide enough to hold the event both before and after it is
    // moved by an hour.
    const std::string window[] = {ms(start - 86400000), ms(start + 86400000)};

    // The title mixes quotes, a slash and characters of two to four UTF-8 bytes. The notes hold
    // the characters that iCalendar text escapes, and the 80 x's push the line past the 75 bytes
    // after which the format folds lines.
    json created = store({"save", json{{"startMs", start},
                                             {"endMs", end},
                                             {"title", "Call / \"Ops\" – ü 😀"},
                                             {"notes", "a; b, c\\d\nline two " + std::string(80, 'x')},
                                             {"url", "https://example.com/call?x=1"},
                                             {"alarmMinutes", {0, 15, 1440}}}
                                            .dump()});
    ASSERT_TRUE(created["eventId"].is_string()) << store.lastLine;
    const std::string eventId = created["eventId"];
    ASSERT_EQ(store.icsFiles().size(), 1u);
    // Each listed number of minutes gives an alarm, including 0, which must not be taken for none.
    EXPECT_EQ(alarmCount(store.icsFiles()[0]), 3u);

    json listed = store({"events", window[0], window[1]});
    ASSERT_EQ(listed["events"].size(), 1u) << store.lastLine;
    json e = listed["events"][0];
    EXPECT_EQ(e["id"], eventId + "@" + ms(start));
    EXPECT_EQ(e["title"], "Call / \"Ops\" – ü 😀");
    EXPECT_EQ(e["startMs"], start);
    EXPECT_EQ(e["endMs"], end);
    EXPECT_EQ(e["allDay"], false);
    EXPECT_EQ(e["notes"], "a; b, c\\d\nline two " + std::string(80, 'x'));
    EXPECT_EQ(e["url"], "https://example.com/call?x=1");
    EXPECT_EQ(e["calendarTitle"], "Personal");

    // The update moves the event and has no notes or url: those stay, the title falls back.
    const double moved = start + 3600000;
    json updated = store(
        {"save", json{{"startMs", moved}, {"endMs", moved + 600000}, {"eventId", eventId}}.dump()});
    EXPECT_EQ(updated, json({{"eventId", eventId}}));
    ASSERT_EQ(store.icsFiles().size(), 1u);
    EXPECT_EQ(alarmCount(store.icsFiles()[0]), 0u);  // an update without alarms drops them
    listed = store({"events", window[0], window[1]});
    ASSERT_EQ(listed["events"].size(), 1u) << store.lastLine;
    e = listed["events"][0];
    // The identifier stays the same through the move, but the full id ends with the new start, so
    // an id from an earlier listing is out of date.
    EXPECT_EQ(e["id"], eventId + "@" + ms(moved));
    EXPECT_EQ(e["title"], "Korvalen");
    EXPECT_EQ(e["startMs"], moved);
    EXPECT_EQ(e["endMs"], moved + 600000);
    EXPECT_EQ(e["notes"], "a; b, c\\d\nline two " + std::string(80, 'x'));
    EXPECT_EQ(e["url"], "https://example.com/call?x=1");

    EXPECT_EQ(store({"remove", eventId}), json({{"removed", true}}));
    EXPECT_EQ(store({"events", window[0], window[1]}), json({{"events", json::array()}}));
    EXPECT_TRUE(store.icsFiles().empty());
    // Removing twice is no error: the second run reports that there was nothing to remove.
    EXPECT_EQ(store({"remove", eventId}), json({{"removed", false}}));
    // Saving under an identifier that is gone must not create the event again; the reply has a
    // null eventId and no file appears.
    EXPECT_EQ(store({"save", json{{"startMs", start}, {"endMs", end}, {"eventId", eventId}}.dump()}),
              json({{"eventId", nullptr}}));
    EXPECT_TRUE(store.icsFiles().empty());
}

TEST(CalendarProgram, SaveRequestsThatChangeNothing)
{
    Store store;
    // With writeOnly a save gets past the access check, so the replies below come from reading the
    // request itself.
    store.access("writeOnly");
    store.calendar("local", "personal");
    // In turn: an end equal to the start, a start given as text, a missing end, an array around
    // the object, text that is not JSON, and an empty argument.
    const std::string requests[] = {
        R"({"startMs":1000,"endMs":1000})",
        R"({"startMs":"1000","endMs":2000})",
        R"({"startMs":1000})",
        R"([{"startMs":1000,"endMs":2000}])",
        R"(not json)",
        "",
    };
    for (const auto& request : requests) {
        EXPECT_EQ(store({"save", request}), json({{"error", "args"}})) << request;
    }
    EXPECT_EQ(store({"save"}), json({{"error", "args"}}));
    // This request is well formed, so it is not an args error; the unknown identifier gives null
    // instead.
    EXPECT_EQ(store({"save", R"({"startMs":1000,"endMs":2000,"eventId":"no-such-event"})"}),
              json({{"eventId", nullptr}}));
    EXPECT_TRUE(store.icsFiles().empty());

    // true and false are numbers to the request reader.
    json saved = store({"save", R"({"startMs":false,"endMs":true,"eventId":7})"});
    EXPECT_TRUE(saved["eventId"].is_string()) << store.lastLine;
    EXPECT_EQ(store.icsFiles().size(), 1u);
}

// Identifiers come from the command line: none of them may reach a file outside its calendar.
TEST(CalendarProgram, IdentifiersNeverLeaveTheStore)
{
    Store store;
    store.access("authorized");
    const fs::path dir = store.calendar("local", "personal");
    Store::write(dir / "review.ics", ics(kReview));
    const std::string victimText =
        ics("BEGIN:VEVENT\r\nUID:victim\r\nDTSTAMP:20250101T000000Z\r\n"
            "DTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\nEND:VEVENT\r\n");
    // This file lies beside the store, in the temporary folder that also holds it, so a path
    // climbing out of the root could reach it.
    const fs::path outside = store.base() / "victim.ics";
    Store::write(outside, victimText);
    // Files that no calendar holds: at the root and in the account folder.
    Store::write(store.root() / "victim.ics", victimText);
    Store::write(store.root() / "local" / "victim.ics", victimText);

    const std::string id = store({"events", ms(utcMs(2025, 1, 1)), ms(utcMs(2026, 1, 1))})["events"][0]["id"];
    const std::string own = id.substr(0, id.rfind('@'));
    // The forms include climbing and absolute paths, names with and without the extension, a valid
    // identifier with a climb added to it, percent-encoded slashes and a real path followed by a
    // line feed.
    const std::string hostile[] = {
        "../victim.ics",
        "../../victim.ics",
        "../../../victim.ics",
        outside.string(),
        (store.root() / "victim.ics").string(),
        "local/victim.ics",
        "local/personal/../victim.ics",
        "personal/../victim.ics",
        "local/personal/../../victim",
        "..",
        "/",
        ".",
        "victim",
        own + "/../../victim.ics",
        own + "/../../../../victim.ics",
        "local%2F..%2F..%2Fvictim.ics",
        "local/personal/review.ics\n../../victim.ics",
    };
    // Both commands must treat these as unknown events, with the usual reply for an event that is
    // not there, not as an error.
    for (const auto& identifier : hostile) {
        EXPECT_EQ(store({"remove", identifier}), json({{"removed", false}})) << identifier;
        EXPECT_EQ(store({"save", json{{"startMs", 1}, {"endMs", 2}, {"eventId", identifier}}.dump()}),
                  json({{"eventId", nullptr}}))
            << identifier;
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(store.root() / "victim.ics"));
    EXPECT_TRUE(fs::exists(store.root() / "local" / "victim.ics"));
    EXPECT_TRUE(fs::exists(dir / "review.ics"));
    // The three are the victims at the root and in the account folder, and review.ics; the one
    // outside the root is not counted.
    EXPECT_EQ(store.icsFiles().size(), 3u);  // nothing new written anywhere
    // The window would also take in the victims' date, so a single event shows that files outside
    // a calendar folder are not listed.
    EXPECT_EQ(store({"events", ms(utcMs(2025, 1, 1)), ms(utcMs(2026, 1, 1))})["events"].size(), 1u);
}

// The application may stop reading before the reply comes (it was closed, or gave up): the run
// still ends with status 0, not by a signal.
TEST(CalendarProgram, ReaderGoneStillExitsZero)
{
    Store store;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // Closed before the child starts, so its first write is sure to find no reader. Such a write
    // raises SIGPIPE, which ends a process that does nothing about it.
    close(out[0]);  // nobody will read the reply
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Kept in a named string because envp points into it. The child gets this one variable as its
    // whole environment.
    const std::string env = "KORVALEN_CALENDAR_STORE=" + store.root().string();
    char* argv[] = {const_cast<char*>(KORVALEN_CALENDAR_PROGRAM), const_cast<char*>("status"), nullptr};
    char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Tells a normal exit from an end by signal, and names the signal if the check fails; the exit
    // code is meaningful only in the first case.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

} // namespace
