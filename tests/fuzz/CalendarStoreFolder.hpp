// A calendar store in a temporary folder for the calendar fuzz targets: made once per process,
// laid out afresh before each input so that no input sees what an earlier one wrote.
#pragma once

#include "VdirLayout.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvalen::fuzz {

class CalendarStoreFolder {
public:
    // Points the bridge and the store at the folder ($KORVALEN_CALENDAR_STORE).
    CalendarStoreFolder()
    {
        // In memory where the machine has it: the store makes its writes durable, and a sync to
        // disk per file would make most of each run's time.
        std::error_code ec;
        const std::filesystem::path parent =
            std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path();
        std::string pattern = (parent / "korvalen-fuzz-calendar-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        base_ = pattern;
        root_ = base_ / "root";
        ::setenv("KORVALEN_CALENDAR_STORE", root_.c_str(), 1);
    }
    ~CalendarStoreFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    CalendarStoreFolder(const CalendarStoreFolder&) = delete;
    CalendarStoreFolder& operator=(const CalendarStoreFolder&) = delete;

    const std::filesystem::path& Root() const { return root_; }

    // Access granted, the local calendar and a synced one, "work/team".
    void Reset()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        const calendarstore::VdirLayout layout(root_.string());
        if (layout.setAuthorization(3) || layout.createLocalCalendar()) {
            std::fprintf(stderr, "calendar fuzz: cannot lay out the store in %s\n", root_.c_str());
            std::abort();
        }
        std::filesystem::create_directories(Team());
        Write(Team() / "displayname", "Team\n");
        Write(Team() / "color", "#3A87AD\n");
    }

    std::filesystem::path Team() const { return root_ / "work" / "team"; }

    static void Write(const std::filesystem::path& path, const std::string& content)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }

private:
    std::filesystem::path base_;
    std::filesystem::path root_;
};

}  // namespace korvalen::fuzz
