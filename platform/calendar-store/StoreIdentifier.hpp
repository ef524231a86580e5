#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen::calendarstore {

// Where an event lives, as an identifier the bridge can hand back on a later run.
//
// Text form: "<account>/<calendar>/<file>" for an event (all occurrences of a series share it) and
// "<account>/<calendar>/<file>/RID=<seconds since 2001>" for an occurrence edited on its own, the
// seconds being its original slot (wall-clock time read as UTC for floating and all-day series),
// as EventKit names detached occurrences. A file may hold events of several UIDs (calendars
// written by other programs): the events of its first UID are named as above, those of any other
// UID carry it after the file, "<account>/<calendar>/<file>/UID=<uid>" (then the RID part, if any).
// So a file of one event keeps its identifier whatever is added to it, and every UID of a file
// resolves by reading that one file. Each part is percent-encoded, so the text is plain ASCII
// whatever bytes the folder and file names and the UID hold.
//
// Identifiers come back from the command line, so `Parse` accepts only the exact text `text()`
// would produce for names that can exist inside the store: no empty, ".", ".." or hidden part, no
// "/" or NUL inside a part, and a file name ending in ".ics". Such an identifier can only name a
// file directly inside a calendar folder of the store; resolving it is a few path steps, never a
// search.
class StoreIdentifier {
public:
    StoreIdentifier(std::string account, std::string calendar, std::string file,
                    std::optional<int64_t> recurrenceSlot = std::nullopt, std::optional<std::string> uid = std::nullopt);

    // Returns the identifier spelt by `text`, or none when `text` is not exactly such an identifier.
    static std::optional<StoreIdentifier> Parse(std::string_view text);

    // The calendar's identifier ("<account>/<calendar>", parts encoded); none unless exact.
    static std::optional<std::pair<std::string, std::string>> ParseCalendar(std::string_view text);
    static std::string CalendarText(const std::string& account, const std::string& calendar);

    // Whether `name` may be a folder or file name inside the store (not hidden, no separator).
    static bool IsPlainName(std::string_view name);

    std::string text() const;

    const std::string& account() const { return account_; }
    const std::string& calendar() const { return calendar_; }
    const std::string& file() const { return file_; }
    const std::optional<int64_t>& recurrenceSlot() const { return recurrenceSlot_; }
    // The UID within the file; none: the file's first UID.
    const std::optional<std::string>& uid() const { return uid_; }

    friend bool operator==(const StoreIdentifier&, const StoreIdentifier&) = default;

private:
    std::string account_;
    std::string calendar_;
    std::string file_;
    std::optional<int64_t> recurrenceSlot_;
    std::optional<std::string> uid_;
};

// Seconds from 1970 to 2001-01-01, the reference date of the RID suffix.
inline constexpr int64_t kSecondsFrom1970To2001 = 978307200;

} // namespace korvalen::calendarstore
