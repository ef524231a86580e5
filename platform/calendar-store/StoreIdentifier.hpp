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
// as EventKit names detached occurrences. A file may hold several events (calendars written by
// other programs): then each event carries its UID after the file,
// "<account>/<calendar>/<file>/UID=<uid>" (then the RID part, if any), or, for an event written
// without a UID, "<account>/<calendar>/<file>/NOUID=<16 hex digits>", a digest of its content. The
// short form names the file's event only while the file holds that one event, so an identifier
// never passes to another event when one goes; the long forms name their event wherever it stands
// in the file. Every event of a file resolves by reading that one file. Each part is
// percent-encoded, so the text is plain ASCII whatever bytes the folder and file names and the
// UID hold.
//
// Identifiers come back from the command line, so `Parse` accepts only the exact text `text()`
// would produce for names that can exist inside the store: no empty, ".", ".." or hidden part, no
// "/" or NUL inside a part, and a file name ending in ".ics". Such an identifier can only name a
// file directly inside a calendar folder of the store; resolving it is a few path steps, never a
// search.
class StoreIdentifier {
public:
    StoreIdentifier(std::string account, std::string calendar, std::string file,
                    std::optional<int64_t> recurrenceSlot = std::nullopt, std::optional<std::string> uid = std::nullopt,
                    std::optional<uint64_t> anonymous = std::nullopt);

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
    // The UID within the file (its bytes as the file has them); none with neither this nor
    // `anonymous`: the file's one event.
    const std::optional<std::string>& uid() const { return uid_; }
    // The digest of an event without a UID.
    const std::optional<uint64_t>& anonymous() const { return anonymous_; }

    friend bool operator==(const StoreIdentifier&, const StoreIdentifier&) = default;

private:
    std::string account_;
    std::string calendar_;
    std::string file_;
    std::optional<int64_t> recurrenceSlot_;
    std::optional<std::string> uid_;
    std::optional<uint64_t> anonymous_;
};

// Seconds from 1970 to 2001-01-01, the reference date of the RID suffix.
inline constexpr int64_t kSecondsFrom1970To2001 = 978307200;

} // namespace korvalen::calendarstore
