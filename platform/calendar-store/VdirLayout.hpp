#pragma once

#include "Calendar.h"
#include "VdirFiles.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvalen::calendarstore {

// The store's folders and files as a vdir, the layout khal and vdirsyncer use:
//
//   <root>/.access                     the user's answer to the access question (one status name)
//   <root>/.addresses                  the user's own e-mail addresses, one a line
//   <root>/.lock                       taken by every writer, so two bridges never interleave
//   <root>/<account>/displayname       the source's title (else the folder's name)
//   <root>/<account>/<calendar>/displayname, color
//   <root>/<account>/<calendar>/<item>.ics    one event with its overrides
//
// Hidden names are never accounts, calendars or items.
class VdirLayout {
public:
    explicit VdirLayout(std::string root);

    // $KORVALEN_CALENDAR_STORE, else $XDG_DATA_HOME/korvalen/calendars, else
    // ~/.local/share/korvalen/calendars.
    static std::string RootFromEnvironment();

    const std::string& root() const { return root_; }

    // The status kept in ".access" (0 to 4); none is "notDetermined", unreadable or unknown text
    // "denied".
    int authorization() const;
    // Writes ".access" (creating the root). Returns an error text, or none.
    std::optional<std::string> setAuthorization(int status) const;

    // The user's addresses, case-folded.
    std::vector<std::string> addresses() const;

    // One calendar folder of the store.
    struct CalendarFolder {
        std::string account;
        std::string calendar;
        Calendar value;
    };

    // Every calendar folder, accounts and calendars in name order.
    std::vector<CalendarFolder> calendars() const;
    std::optional<CalendarFolder> calendar(const std::string& account, const std::string& calendar) const;

    // Opens a calendar folder by its two names (plain names, checked by the caller).
    UniqueFd openCalendar(const std::string& account, const std::string& calendar) const;

    // Creates the local calendar a new store starts with. Returns an error text, or none.
    std::optional<std::string> createLocalCalendar() const;

    // Takes the writers' lock (creating the root when needed). Returns an error text on failure.
    class WriteLock {
    public:
        WriteLock() = default;
        explicit WriteLock(UniqueFd fd) : fd_(std::move(fd)) {}
        explicit operator bool() const { return static_cast<bool>(fd_); }

    private:
        UniqueFd fd_;  // flock is released when the descriptor closes
    };
    WriteLock lock(std::string& error) const;

    static constexpr const char* kLocalAccount = "local";
    static constexpr const char* kLocalCalendar = "calendar";

private:
    std::optional<std::string> metadata(int folder, const char* name) const;

    std::string root_;
};

} // namespace korvalen::calendarstore
