/*
 * Maps the calendar store's folder tree to values and open descriptors, keeping nothing in memory
 * but the root path, so each call reads the disk afresh. Lookups walk from root to account to
 * calendar, opening each folder relative to the descriptor of its parent. Reads treat a missing or
 * unopenable folder as empty or absent, while the calls that write create the root first and
 * report failures as text. Writers are expected to hold the result of lock() around their calls,
 * since the other methods do not take it themselves.
 */
#include "VdirLayout.hpp"

#include "ColorText.hpp"
#include "StoreIdentifier.hpp"
#include "Utf8.hpp"

#include <unicode/unistr.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvalen::calendarstore {

namespace {

// The position in this array is the status number, so "authorized" is 3. authorization() and
// setAuthorization() both rely on the order; moving an entry changes what existing ".access" files
// mean to callers.
constexpr std::array<const char*, 5> kStatusNames = {"notDetermined", "restricted", "denied", "authorized",
                                                     "writeOnly"};
constexpr size_t kMetadataBytes = 64 * 1024;

std::string Trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

} // namespace

// Drops trailing slashes but keeps a lone "/": "/data/cal//" becomes "/data/cal".
VdirLayout::VdirLayout(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string VdirLayout::RootFromEnvironment() {
    // A variable that is set but empty counts as unset here, and the search goes on.
    if (const char* store = std::getenv("KORVALEN_CALENDAR_STORE"); store && *store) {
        return store;
    }
    // XDG: a relative XDG_DATA_HOME is invalid and is ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
        return std::string(data) + "/korvalen/calendars";
    }
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "") + "/.local/share/korvalen/calendars";
}

int VdirLayout::authorization() const {
    const UniqueFd root = files::OpenFolder(root_);
    if (!root) {
        // errno must be read before any other call can overwrite it. A root that does not exist
        // means the question was never answered (0); any other failure counts as denied (2).
        return errno == ENOENT ? 0 : 2;
    }
    // This open exists for its errno, which tells a missing ".access" (0) from one that cannot be
    // opened (2). With O_NOFOLLOW a symbolic link in its place fails to open and so yields 2.
    const UniqueFd probe(::openat(root.get(), ".access", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!probe) {
        return errno == ENOENT ? 0 : 2;
    }
    const auto text = files::ReadAt(root.get(), ".access", kMetadataBytes);
    if (!text) return 2;
    const std::string name = Trimmed(*text);
    for (size_t i = 0; i < kStatusNames.size(); ++i) {
        // The match is exact and case-sensitive after trimming: "authorized\n" gives 3,
        // "Authorized" falls through to 2.
        if (name == kStatusNames[i]) return static_cast<int>(i);
    }
    return 2;
}

std::optional<std::string> VdirLayout::setAuthorization(int status) const {
    // Guards the array index below, and runs first so that a bad status leaves the disk untouched.
    if (status < 0 || status >= static_cast<int>(kStatusNames.size())) return std::string("unknown status");
    if (auto error = files::MakeFolders(root_)) return error;
    const UniqueFd root = files::OpenFolder(root_);
    if (!root) return files::ErrorText(errno);
    return files::WriteAtomicallyAt(root.get(), ".access", std::string(kStatusNames[static_cast<size_t>(status)]) + "\n");
}

std::vector<std::string> VdirLayout::addresses() const {
    std::vector<std::string> out;
    const UniqueFd root = files::OpenFolder(root_);
    if (!root) return out;
    const auto text = files::ReadAt(root.get(), ".addresses", kMetadataBytes);
    if (!text) return out;
    size_t from = 0;
    while (from < text->size()) {
        size_t end = text->find('\n', from);
        if (end == std::string::npos) end = text->size();
        std::string line = Trimmed(std::string_view(*text).substr(from, end - from));
        // Steps past the newline. For a last line without one, this lands beyond the text's size
        // and ends the loop.
        from = end + 1;
        if (line.empty()) continue;
        std::string folded;
        icu::UnicodeString::fromUTF8(RepairUtf8(line)).foldCase().toUTF8String(folded);
        out.push_back(std::move(folded));
    }
    return out;
}

// A file that is blank after trimming counts as missing, which lets callers fall back to the
// folder's name through value_or.
std::optional<std::string> VdirLayout::metadata(int folder, const char* name) const {
    const auto text = files::ReadAt(folder, name, kMetadataBytes);
    if (!text) return std::nullopt;
    std::string value = Trimmed(RepairUtf8(*text));
    if (value.empty()) return std::nullopt;
    return value;
}

// An absent root and an empty store both give an empty list; VdirStore takes that as the cue to
// create the local calendar.
std::vector<VdirLayout::CalendarFolder> VdirLayout::calendars() const {
    std::vector<CalendarFolder> out;
    const UniqueFd root = files::OpenFolder(root_);
    if (!root) return out;
    for (const std::string& account : files::FoldersIn(root.get())) {
        const UniqueFd accountDir = files::OpenFolderAt(root.get(), account);
        if (!accountDir) continue;
        const std::string sourceTitle = metadata(accountDir.get(), "displayname").value_or(RepairUtf8(account));
        for (const std::string& calendar : files::FoldersIn(accountDir.get())) {
            const UniqueFd calendarDir = files::OpenFolderAt(accountDir.get(), calendar);
            if (!calendarDir) continue;
            CalendarFolder folder{account, calendar, {}};
            // The identifier is built from the raw folder names, while titles use repaired UTF-8.
            // The raw bytes are what later opens the folder again.
            folder.value.calendarIdentifier = StoreIdentifier::CalendarText(account, calendar);
            folder.value.title = metadata(calendarDir.get(), "displayname").value_or(RepairUtf8(calendar));
            folder.value.sourceTitle = sourceTitle;
            if (const auto color = metadata(calendarDir.get(), "color")) {
                folder.value.color = ParseColorText(*color);
            }
            out.push_back(std::move(folder));
        }
    }
    return out;
}

std::optional<VdirLayout::CalendarFolder> VdirLayout::calendar(const std::string& account,
                                                               const std::string& calendar) const {
    // Names are checked before they are used as path components, and a rejected one looks the same
    // to the caller as a missing calendar.
    if (!StoreIdentifier::IsPlainName(account) || !StoreIdentifier::IsPlainName(calendar)) return std::nullopt;
    const UniqueFd root = files::OpenFolder(root_);
    if (!root) return std::nullopt;
    const UniqueFd accountDir = files::OpenFolderAt(root.get(), account);
    if (!accountDir) return std::nullopt;
    const UniqueFd calendarDir = files::OpenFolderAt(accountDir.get(), calendar);
    if (!calendarDir) return std::nullopt;
    CalendarFolder folder{account, calendar, {}};
    folder.value.calendarIdentifier = StoreIdentifier::CalendarText(account, calendar);
    folder.value.title = metadata(calendarDir.get(), "displayname").value_or(RepairUtf8(calendar));
    folder.value.sourceTitle = metadata(accountDir.get(), "displayname").value_or(RepairUtf8(account));
    if (const auto color = metadata(calendarDir.get(), "color")) folder.value.color = ParseColorText(*color);
    return folder;
}

// The root and account descriptors close on return; the calendar's own stays valid without them
// and belongs to the caller. An empty descriptor stands for every failure.
UniqueFd VdirLayout::openCalendar(const std::string& account, const std::string& calendar) const {
    if (!StoreIdentifier::IsPlainName(account) || !StoreIdentifier::IsPlainName(calendar)) return UniqueFd();
    const UniqueFd root = files::OpenFolder(root_);
    if (!root) return UniqueFd();
    const UniqueFd accountDir = files::OpenFolderAt(root.get(), account);
    if (!accountDir) return UniqueFd();
    return files::OpenFolderAt(accountDir.get(), calendar);
}

std::optional<std::string> VdirLayout::createLocalCalendar() const {
    if (auto error = files::MakeFolders(root_)) return error;
    const UniqueFd root = files::OpenFolder(root_);
    if (!root) return files::ErrorText(errno);
    if (auto error = files::MakeFolderAt(root.get(), kLocalAccount)) return error;
    const UniqueFd account = files::OpenFolderAt(root.get(), kLocalAccount);
    if (!account) return files::ErrorText(errno);
    if (auto error = files::MakeFolderAt(account.get(), kLocalCalendar)) return error;
    const UniqueFd calendar = files::OpenFolderAt(account.get(), kLocalCalendar);
    if (!calendar) return files::ErrorText(errno);
    // The metadata is written only where it is missing, so a user's own names survive.
    files::CreateAtomicallyAt(account.get(), "displayname", "Local\n");
    files::CreateAtomicallyAt(calendar.get(), "displayname", "Calendar\n");
    files::CreateAtomicallyAt(calendar.get(), "color", "#1E88E5\n");
    // Reached even when a metadata file could not be created: calendars() then shows the folder
    // names instead.
    return std::nullopt;
}

// Blocks without a time limit until the lock is free. flock belongs to the open file, not the
// process, so calling this again while holding a WriteLock would wait forever on itself.
VdirLayout::WriteLock VdirLayout::lock(std::string& error) const {
    if (auto failed = files::MakeFolders(root_)) {
        error = *failed;
        return WriteLock();
    }
    const std::string path = root_ + "/.lock";
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
    // the lock after this WriteLock is gone.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        error = files::ErrorText(errno);
        return WriteLock();
    }
    // A signal can interrupt the wait with EINTR, which is no failure, so the wait resumes.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = files::ErrorText(errno);
            return WriteLock();
        }
    }
    return WriteLock(std::move(fd));
}

} // namespace korvalen::calendarstore
