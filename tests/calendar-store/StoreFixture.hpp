#pragma once

#include "VdirStore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvalen::calendarstore::testing {

namespace fs = std::filesystem;

// Seconds since 1970 of a UTC time written "YYYY-MM-DDTHH:MM:SS".
inline double Utc(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    return static_cast<double>(timegm(&tm));
}

// The process's local zone for one test; restored afterwards.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (old_) ::setenv("TZ", old_->c_str(), 1); else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// VEVENT lines wrapped in a VCALENDAR, with CRLF line ends as files have them.
inline std::string Ics(const std::string& body, const std::string& extra = "") {
    std::string text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Test//Fixture//EN\n" + extra + body + "END:VCALENDAR\n";
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\r\n"; else out.push_back(c);
    }
    return out;
}

// A store in a fresh temporary folder, with helpers to lay out calendars and items.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korvalen-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        root_ = base_ / "root";
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    fs::path calendar(const std::string& account, const std::string& name) {
        const fs::path dir = root_ / account / name;
        fs::create_directories(dir);
        return dir;
    }

    void write(const fs::path& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary);
        out << content;
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    void authorize(const std::string& status = "authorized") { write(root_ / ".access", status + "\n"); }

    VdirStore open() { return VdirStore(root_.string()); }

    // Every event of the store overlapping [start, end).
    static std::vector<std::unique_ptr<CalendarEvent>> list(VdirStore& store, double start, double end) {
        return store.eventsMatchingPredicate(store.predicateForEvents(start, end, std::nullopt));
    }

    fs::path base_;
    fs::path root_;
};

} // namespace korvalen::calendarstore::testing
