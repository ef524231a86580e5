// Listing one month of a 10,000-event vdir: the bridge ("events", no cache, every file parsed on
// every run) against khal ("list", which keeps an SQLite cache: its first run builds it, later
// runs read it). Each program runs as its own process, as a user starts it; the time is the wall
// time of the whole process and the memory its peak resident set (from wait4).
//
//   build-store/bin/calendar_bench [--events=N] [--benchmark_*]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Main sets this from --events=N before anything calls TheStore(); the store is generated only
// once, so a later change would alter the printed total but not the files.
int gEvents = 10000;
constexpr int kCalendars = 4;
// Passed as program arguments, hence strings. The two bounds are 2,592,000,000 ms apart, exactly
// 30 days, and must cover the same span as the "2025-11-01", "30d" in KhalList, or the two
// programs would list different months.
const char* kWindowStartMs = "1761955200000";  // 2025-11-01T00:00:00Z
const char* kWindowEndMs = "1764547200000";    // 2025-12-01T00:00:00Z

// The zone definition that the TZID=Europe/Berlin parameters below refer to: summer time from the
// last Sunday in March, standard time from the last Sunday in October. It goes into the same
// calendar object as the event that uses it.
const char* kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "TZNAME:CEST\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Every other path lies under `base`, so removing that one directory removes the store, the khal
// configuration and its cache. `home` becomes HOME of the programs run, which keeps the user's own
// settings and caches out of the measurement.
struct Store {
    fs::path base;
    fs::path root;
    fs::path home;
    fs::path khalConfig;
    fs::path khalDb;
};

// Formats in UTC and adds no zone mark: 1735689600 gives "20250101T000000". The caller appends "Z"
// or puts a TZID before it; with the TZID the same digits are read as Berlin wall-clock time.
std::string Stamp(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y%m%dT%H%M%S", &tm);
    return b;
}

// The generated store: 10 % recurring, attendees on 60 %, notes on 70 %, locations on half,
// a third in Europe/Berlin, events spread over 2025 and 2026.
Store Generate() {
    Store s;
    // mkdtemp overwrites the X's in place, so the name has to be a writable string, and `pattern`
    // holds the real directory afterwards.
    std::string pattern = (fs::temp_directory_path() / "korvalen-calendar-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    s.base = pattern;
    s.root = s.base / "root";
    s.home = s.base / "home";
    s.khalConfig = s.base / "khal.conf";
    s.khalDb = s.base / "khal.db";
    fs::create_directories(s.home);
    fs::create_directories(s.root);
    std::ofstream(s.root / ".access") << "authorized\n";
    // The same address is the first attendee of each event that has attendees.
    std::ofstream(s.root / ".addresses") << "me@example.org\n";

    // The fixed seed makes a build produce the same store again for the same number of events.
    // Each value drawn moves the sequence on, so adding, dropping or reordering a pick() changes
    // the content of the events after it.
    std::mt19937 random(42);
    // Returns 0 to n - 1; n must be positive because it is the divisor.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const char* names[kCalendars] = {"work", "home", "team", "misc"};
    std::string config = "[calendars]\n";
    for (int c = 0; c < kCalendars; ++c) {
        const fs::path dir = s.root / "bench" / names[c];
        fs::create_directories(dir);
        std::ofstream(dir / "displayname") << names[c] << "\n";
        std::ofstream(dir / "color") << "#3366CC\n";
        config += std::string("[[") + names[c] + "]]\npath = " + dir.string() + "\ntype = calendar\n";
    }
    // UTC for both zones makes khal's days start where the window in milliseconds does, and the
    // date format is the one in which KhalList passes its start date. The cache path is set here
    // so that the first-run benchmark can delete that file.
    config += "\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
              "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n"
              "local_timezone = UTC\ndefault_timezone = UTC\n\n[sqlite]\npath = " + s.khalDb.string() + "\n";
    std::ofstream(s.khalConfig) << config;

    // The pick(6) below has to match the number of rules here.
    const char* rules[] = {"FREQ=WEEKLY;BYDAY=MO,WE", "FREQ=DAILY;COUNT=30", "FREQ=MONTHLY;BYMONTHDAY=15",
                           "FREQ=WEEKLY;INTERVAL=2;UNTIL=20261231T000000Z", "FREQ=YEARLY", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR"};
    const std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
    const time_t from = 1735689600;  // 2025-01-01
    for (int i = 0; i < gEvents; ++i) {
        // Multiples of ten are even, so with files dealt out by i % 4 the recurring events land
        // only in the first and third calendars.
        const bool recurring = i % 10 == 0;
        // Recurring events start up to a year earlier, from 2024-01-02 to 2025-12-31, so many
        // series are already under way when the window opens. Single events start from 2025-01-01
        // to 2026-12-31.
        const time_t day = from - (recurring ? 365 * 86400 : 0) + static_cast<time_t>(pick(730)) * 86400;
        // Starts fall on quarter hours from 07:00 to 18:45. With a length of 30 minutes to 2 hours
        // the latest end is 20:45, so no event runs past midnight in the zone it is written in.
        const time_t start = day + (7 + pick(12)) * 3600 + pick(4) * 900;
        const time_t end = start + (1 + pick(4)) * 1800;
        const bool berlin = pick(3) == 0;
        std::string ev = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Generator//EN\r\n";
        if (berlin) ev += kBerlin;
        ev += "BEGIN:VEVENT\r\nUID:bench-" + std::to_string(i) + "@example.org\r\nDTSTAMP:20250101T000000Z\r\n";
        if (berlin) {
            ev += "DTSTART;TZID=Europe/Berlin:" + Stamp(start) + "\r\nDTEND;TZID=Europe/Berlin:" + Stamp(end) + "\r\n";
        } else {
            ev += "DTSTART:" + Stamp(start) + "Z\r\nDTEND:" + Stamp(end) + "Z\r\n";
        }
        // CountKhalLines recognises an event by the leading "Event ", so the two must change
        // together.
        ev += "SUMMARY:Event " + std::to_string(i) + " " + words.substr(0, 6 + static_cast<size_t>(pick(40))) + "\r\n";
        if (recurring) {
            ev += std::string("RRULE:") + rules[pick(6)] + "\r\n";
            // The exception is one week after the start and is written in the same form as
            // DTSTART, zoned or UTC, so that it can match an occurrence. It removes one only where
            // the rule yields that day: a daily series loses its eighth day, a yearly one loses
            // nothing.
            if (pick(2)) ev += "EXDATE" + std::string(berlin ? ";TZID=Europe/Berlin:" : ":") + Stamp(start + 7 * 86400) + (berlin ? "" : "Z") + "\r\n";
        }
        if (pick(2)) ev += "LOCATION:Room " + std::to_string(pick(40)) + "\r\n";
        if (pick(10) < 7) {
            std::string notes;
            // 100 to 1499 characters: whole copies of the word list are appended until there are
            // enough, then the text is cut to exactly n.
            const int n = 100 + pick(1400);
            while (static_cast<int>(notes.size()) < n) notes += words;
            notes.resize(static_cast<size_t>(n));
            // The property name takes 12 octets, so the first line has at most 72; each
            // continuation has a leading space and at most 60 more.
            ev += "DESCRIPTION:";
            // Fold at 75 octets as a writer would.
            for (size_t k = 0; k < notes.size(); k += 60) ev += (k ? "\r\n " : "") + notes.substr(k, 60);
            ev += "\r\n";
        }
        if (pick(10) < 6) {
            ev += "ORGANIZER;CN=Organizer " + std::to_string(pick(50)) + ":mailto:org" + std::to_string(pick(50)) + "@example.org\r\n";
            // Two to eight attendees, the first of them the store's own address.
            const int attendees = 2 + pick(7);
            const char* partstat[] = {"ACCEPTED", "DECLINED", "TENTATIVE", "NEEDS-ACTION"};
            for (int a = 0; a < attendees; ++a) {
                ev += "ATTENDEE;CN=Person " + std::to_string(a) + ";PARTSTAT=" + partstat[pick(4)] +
                      ";CUTYPE=INDIVIDUAL:mailto:" + (a == 0 ? std::string("me") : "p" + std::to_string(pick(500))) + "@example.org\r\n";
            }
        }
        if (pick(3) == 0) ev += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
        ev += "END:VEVENT\r\nEND:VCALENDAR\r\n";
        // One file per event, dealt out in turn: 10,000 events give 2,500 files per calendar. The
        // temporary stream is flushed and closed at the end of the statement.
        std::ofstream(s.root / "bench" / names[i % kCalendars] / ("bench-" + std::to_string(i) + ".ics"),
                      std::ios::binary) << ev;
    }
    return s;
}

// Generates the store on the first call and returns the same one from then on. The benchmarks call
// it before their loops so that writing the files happens ahead of the first measured run.
Store& TheStore() {
    static Store store = Generate();
    return store;
}

// `status` is the raw wait status, not an exit code; it is 0 only if the program exited normally
// with code 0. A program that could not be started ends with 127 and so is nonzero too.
struct RunResult {
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time of the process
    long peakKb = 0;
    std::string out;
    int status = -1;
};

// Runs `argv` with the store's environment; stdout is collected (the caller's work), stderr dropped.
RunResult Run(const std::vector<std::string>& argv) {
    const Store& s = TheStore();
    int out[2];
    if (::pipe(out) != 0) std::abort();
    RunResult r;
    // The clock starts before fork, so process creation and program loading count as part of the
    // run.
    const auto begin = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        const std::string home = s.home.string();
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        ::setenv("KORVALEN_CALENDAR_STORE", s.root.c_str(), 1);
        ::setenv("TZ", "UTC", 1);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        std::vector<char*> args;
        // execv wants non-const pointers but does not change the strings; `argv` outlives the
        // call, so the pointers stay valid.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[65536];
    // Reads to the end of the output before waiting. Waiting first could hang: a child that fills
    // the pipe blocks until someone reads. The end is seen only because the parent has closed its
    // own write end.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) r.out.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    // wait4 reports the usage of this one child, where a total over all children would mix the
    // runs. On Linux ru_maxrss is in kilobytes.
    rusage usage{};
    ::wait4(child, &r.status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    r.peakKb = usage.ru_maxrss;
    r.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return r;
}

std::vector<std::string> BridgeEvents() { return {KORVALEN_CALENDAR_PROGRAM, "events", kWindowStartMs, kWindowEndMs}; }

// With "{title}" as the format an event's line begins with its summary, which is what
// CountKhalLines looks for.
std::vector<std::string> KhalList() {
    return {KHAL_PROGRAM, "-c", TheStore().khalConfig.string(), "list", "--format", "{title}", "2025-11-01", "30d"};
}

// The times are means over the iterations, `peakKb` is the largest of them, and `items` is the
// count from the last one.
struct Summary {
    double seconds = 0;  // mean wall time per run
    double cpuSeconds = 0;  // mean CPU time per run
    long peakKb = 0;
    size_t items = 0;
};
// Filled by Record and read by main for the closing table, which therefore comes out sorted by
// name and holds only the benchmarks that ran.
std::map<std::string, Summary> gSummary;

// Call it after the measuring loop, when state.iterations() is the number of runs that `total` and
// `cpu` add up. A repeated benchmark overwrites its earlier entry.
void Record(const std::string& name, benchmark::State& state, double total, double cpu, long peak, size_t items) {
    Summary& s = gSummary[name];
    s.seconds = total / static_cast<double>(state.iterations());
    s.cpuSeconds = cpu / static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = s.cpuSeconds * 1000;
    s.peakKb = peak;
    s.items = items;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
    state.counters["listed"] = static_cast<double>(items);
}

size_t CountEvents(const std::string& json) {
    size_t n = 0;
    // Counts the literal key, colon included, so it depends on output without a space between the
    // two.
    for (size_t at = 0; (at = json.find("\"startMs\":", at)) != std::string::npos; ++at) ++n;
    return n;
}

size_t CountKhalLines(const std::string& out) {
    // Day headings carry a comma ("Monday, 2025-11-03"); every other line is one event.
    size_t n = 0, from = 0;
    while (from < out.size()) {
        size_t end = out.find('\n', from);
        // A last line without a newline still counts: it ends at the end of the text, and `from`
        // then moves past it and stops the loop.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(from, end - from);
        // rfind with position 0 can match only at the start, so this is a prefix test: "Event 12
        // lorem" counts, "Monday, 2025-11-03" does not.
        if (!line.empty() && line.rfind("Event ", 0) == 0) ++n;
        from = end + 1;
    }
    return n;
}

void BM_BridgeEvents(benchmark::State& state) {
    TheStore();
    double total = 0, cpu = 0;
    long peak = 0;
    size_t items = 0;
    for (auto _ : state) {
        const RunResult r = Run(BridgeEvents());
        // Reports the time Run measured around the process, so counting the events in the output
        // is not part of it.
        state.SetIterationTime(r.seconds);
        total += r.seconds;
        cpu += r.cpuSeconds;
        peak = std::max(peak, r.peakKb);
        items = CountEvents(r.out);
        // A failed or empty run would look very fast, so it is marked as an error.
        if (r.status != 0 || items == 0) state.SkipWithError("the bridge listed nothing");
    }
    Record("bridge events", state, total, cpu, peak, items);
}

void BM_KhalListFirstRun(benchmark::State& state) {
    TheStore();
    double total = 0, cpu = 0;
    long peak = 0;
    size_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Without this only the first iteration would build the cache. A missing file is no error
        // here, so the first iteration works too.
        fs::remove(TheStore().khalDb);
        state.ResumeTiming();
        const RunResult r = Run(KhalList());
        state.SetIterationTime(r.seconds);
        total += r.seconds;
        cpu += r.cpuSeconds;
        peak = std::max(peak, r.peakKb);
        items = CountKhalLines(r.out);
        if (r.status != 0 || items == 0) state.SkipWithError("khal listed nothing");
    }
    Record("khal list, first run (builds its cache)", state, total, cpu, peak, items);
}

void BM_KhalListCached(benchmark::State& state) {
    TheStore();
    // Builds the cache outside the measurement if it is missing, as when a filter selects this
    // benchmark alone.
    if (!fs::exists(TheStore().khalDb)) Run(KhalList());
    double total = 0, cpu = 0;
    long peak = 0;
    size_t items = 0;
    for (auto _ : state) {
        const RunResult r = Run(KhalList());
        state.SetIterationTime(r.seconds);
        total += r.seconds;
        cpu += r.cpuSeconds;
        peak = std::max(peak, r.peakKb);
        items = CountKhalLines(r.out);
        if (r.status != 0 || items == 0) state.SkipWithError("khal listed nothing");
    }
    Record("khal list, later run (cache built)", state, total, cpu, peak, items);
}

// The iteration counts are fixed because each iteration starts a whole process, and manual time
// makes the library report what SetIterationTime was given.
BENCHMARK(BM_BridgeEvents)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KhalListFirstRun)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KhalListCached)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // 9 is the length of "--events=". Text that is not a number gives 0.
        if (std::strncmp(argv[i], "--events=", 9) == 0) gEvents = std::atoi(argv[i] + 9);
    }
    // The library gets the arguments without this program's own option; the program name stays
    // first.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--events=", 9) != 0) rest.push_back(argv[i]);
    }
    if (std::find_if(rest.begin(), rest.end(), [](const char* a) { return std::strcmp(a, "--store-only") == 0; }) !=
        rest.end()) {
        // Leaves the generated store in place for a look with other tools.
        std::printf("%s\n", TheStore().base.c_str());
        return 0;
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%d events in %d calendars, window 2025-11-01 to 2025-12-01 (UTC)\n", gEvents, kCalendars);
    std::printf("%-42s %10s %10s %10s %8s\n", "", "wall ms", "cpu ms", "peak MB", "listed");
    for (const auto& [name, s] : gSummary) {
        std::printf("%-42s %10.1f %10.1f %10.1f %8zu\n", name.c_str(), s.seconds * 1000, s.cpuSeconds * 1000,
                    static_cast<double>(s.peakKb) / 1024, s.items);
    }
    const auto bridge = gSummary.find("bridge events");
    // The ratios need a bridge result to divide by; a filter may have left it out.
    if (bridge != gSummary.end() && bridge->second.seconds > 0) {
        for (const auto& [name, s] : gSummary) {
            if (name == bridge->first) continue;
            // Above 1 means khal needed more: 3 s against 1.5 s prints 2.00. The lower bounds on
            // the divisors prevent a division by zero.
            std::printf("%s / bridge: wall time %.2f, cpu time %.2f, peak memory %.2f\n", name.c_str(),
                        s.seconds / bridge->second.seconds, s.cpuSeconds / std::max(1e-9, bridge->second.cpuSeconds),
                        static_cast<double>(s.peakKb) / static_cast<double>(std::max(1L, bridge->second.peakKb)));
        }
    }
    std::error_code ignored;
    // The error_code form keeps a failed cleanup from throwing after the results are printed.
    fs::remove_all(TheStore().base, ignored);
    return 0;
}
