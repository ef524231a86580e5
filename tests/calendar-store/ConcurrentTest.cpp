// Several bridges at once: processes saving into one store at the same moment lose nothing, and
// the answer to an access request arrives on a thread of its own.
#include "StoreFixture.hpp"

#include <future>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace korvalen::calendarstore::testing {
namespace {

// Forks several processes against one store folder, then reads the folder back through a new store
// to see whether a save was lost; a separate test checks how an access request is answered. The
// multi-process tests prepare the calendar and the permission in the parent, hand a function to
// inProcesses and look at the result only after the children have exited. A child works on its own
// copy of memory, so it reports failure by returning false, which becomes a non-zero exit code.
class Concurrent : public StoreFixture {
protected:
    // Runs `work(i)` in `n` child processes released together; returns whether all succeeded.
    template <typename Work>
    bool inProcesses(int n, Work work) {
        int gate[2];
        if (::pipe(gate) != 0) return false;
        std::vector<pid_t> children;
        for (int i = 0; i < n; ++i) {
            const pid_t child = ::fork();
            if (child < 0) return false;
            // The child first closes its copy of the write end: read returns 0 only once no
            // process holds that end open, so a child that kept it would wait for itself. It
            // leaves through _exit so that it neither runs on into the rest of the test nor runs
            // the parent's exit handlers.
            if (child == 0) {
                ::close(gate[1]);
                char c;
                while (::read(gate[0], &c, 1) > 0) {}  // released when the parent closes the gate
                ::_exit(work(i) ? 0 : 1);
            }
            children.push_back(child);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        bool ok = true;
        // Every child is waited for, even after one has failed, because waitpid stands outside the
        // short-circuit. A child killed by a signal counts as a failure too, since WIFEXITED is
        // then false.
        for (pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return ok;
    }
};

TEST_F(Concurrent, NewEventsFromSeveralProcessesAreAllKept) {
    calendar("acc", "cal");
    authorize();
    constexpr int kProcesses = 4, kEach = 25;
    const std::string root = root_.string();
    ASSERT_TRUE(inProcesses(kProcesses, [&](int p) {
        // The store is opened after the fork, so each process has its own and they meet only in
        // the files.
        VdirStore store(root);
        for (int k = 0; k < kEach; ++k) {
            auto event = store.newEvent();
            event->setCalendar(*store.defaultCalendarForNewEvents());
            event->setTitle("p" + std::to_string(p) + "-" + std::to_string(k));
            // Starts lie one hour apart: k = 24 gives 2 July 09:00, still inside the window listed
            // below, which ends on 3 July.
            event->setStartDate(Utc("2025-07-01T09:00:00") + 3600.0 * k);
            event->setEndDate(Utc("2025-07-01T09:30:00") + 3600.0 * k);
            if (store.saveEvent(*event, Span::ThisEvent, true)) return false;
        }
        return true;
    }));
    VdirStore store = open();
    std::set<std::string> titles;
    for (const auto& e : list(store, Utc("2025-07-01T00:00:00"), Utc("2025-07-03T00:00:00"))) titles.insert(*e->title());
    // Titles such as "p2-17" are unique across processes, so 4 * 25 = 100 distinct ones must be
    // found; a save overwritten by another process would make the set smaller.
    EXPECT_EQ(titles.size(), static_cast<size_t>(kProcesses * kEach));
}

TEST_F(Concurrent, UpdatesOfOneEventFromSeveralProcessesKeepEveryonesChange) {
    calendar("acc", "cal");
    authorize();
    std::string id;
    {
        VdirStore store = open();
        auto event = store.newEvent();
        event->setCalendar(*store.defaultCalendarForNewEvents());
        event->setTitle("start");
        event->setStartDate(Utc("2025-07-01T09:00:00"));
        event->setEndDate(Utc("2025-07-01T10:00:00"));
        ASSERT_FALSE(store.saveEvent(*event, Span::ThisEvent, true));
        id = *event->eventIdentifier();
    }
    // Each process owns one field and writes it again and again; every write reads the event,
    // changes its field and saves, as the bridge does, each in a process of its own.
    constexpr int kRounds = 30;
    const std::string root = root_.string();
    ASSERT_TRUE(inProcesses(3, [&](int p) {
        for (int k = 0; k < kRounds; ++k) {
            VdirStore store(root);
            auto event = store.eventWithIdentifier(id);
            if (!event) return false;
            const std::string value = std::to_string(k);
            if (p == 0) event->setTitle("title " + value);
            if (p == 1) event->setNotes("notes " + value);
            if (p == 2) event->setURL("https://example.org/" + value);
            if (store.saveEvent(*event, Span::ThisEvent, true)) return false;
        }
        return true;
    }));
    VdirStore store = open();
    auto event = store.eventWithIdentifier(id);
    ASSERT_TRUE(event);
    // The last round writes "29" to each field. A process that saved back an old copy of a field
    // it doesn't own could leave a lower number there.
    const std::string last = std::to_string(kRounds - 1);
    EXPECT_EQ(event->title(), "title " + last);
    EXPECT_EQ(event->notes(), "notes " + last);
    EXPECT_EQ(event->URL(), "https://example.org/" + last);
    // One entry means that the 90 saves went to the same file and left no second copy or temporary
    // file beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_ / "acc" / "cal")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(Concurrent, AccessRequestAnswersOnAnotherThreadOnce) {
    struct Case { std::optional<std::string> before; int after; bool granted; };
    // With no recorded answer, or "notDetermined", the request is granted and the status becomes
    // 3; an answer already recorded decides the result, so "denied" yields false and status 2.
    for (const Case& c : std::vector<Case>{{std::nullopt, 3, true}, {"notDetermined", 3, true},
                                           {"denied", 2, false}, {"writeOnly", 4, false}, {"restricted", 1, false}}) {
        fs::remove(root_ / ".access");
        if (c.before) write(root_ / ".access", *c.before);
        std::promise<std::pair<bool, std::thread::id>> answer;
        int calls = 0;
        {
            VdirStore store = open();
            store.requestFullAccessToEvents([&](bool granted, std::optional<StoreError>) {
                ++calls;
                answer.set_value({granted, std::this_thread::get_id()});
            });
            // The answer may arrive before this line; the promise keeps the value until the future
            // is taken. The time limit turns a missing answer into a failure instead of a hang.
            auto future = answer.get_future();
            ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            const auto [granted, thread] = future.get();
            EXPECT_EQ(granted, c.granted);
            EXPECT_NE(thread, std::this_thread::get_id());
            EXPECT_EQ(store.authorizationStatusForEvents(), c.after);
        }
        // Read after the store is gone, so a second call made before then would be counted as
        // well.
        EXPECT_EQ(calls, 1);
    }
}

} // namespace
} // namespace korvalen::calendarstore::testing
