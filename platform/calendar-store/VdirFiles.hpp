#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::calendarstore {

// An open file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// File operations relative to an open folder. Every name is one plain name inside that folder and
// symbolic links are never followed, so nothing here can reach outside the folder it is given.
namespace files {

// Opens the sub-folder `name` of `dir` (a real folder, not a link).
UniqueFd OpenFolderAt(int dir, const std::string& name);

// Opens `path` as a folder (following links: this is the store's root the user chose).
UniqueFd OpenFolder(const std::string& path);

// Whole content of the regular file `name`, or none (missing, a link, unreadable, larger than
// `maxBytes`).
std::optional<std::string> ReadAt(int dir, const std::string& name, size_t maxBytes);

// Names of the entries of `dir` that are real folders / regular files and not hidden, sorted.
std::vector<std::string> FoldersIn(int dir);
std::vector<std::string> FilesIn(int dir, std::string_view suffix);

// Replaces (or creates) `name` in `dir` with `content` atomically: a temporary file in the same
// folder, flushed to disk, renamed over the old one. Readers see the old or the new file, never
// a part. Returns an error text, or none on success.
std::optional<std::string> WriteAtomicallyAt(int dir, const std::string& name, std::string_view content);

// Creates `name` in `dir` only when it does not exist yet, atomically as above.
std::optional<std::string> CreateAtomicallyAt(int dir, const std::string& name, std::string_view content);

// Removes the file `name` of `dir`. Returns an error text, or none.
std::optional<std::string> RemoveAt(int dir, const std::string& name);

// Creates the folder `path` and its missing parents (mode 0700). Returns an error text, or none.
std::optional<std::string> MakeFolders(const std::string& path);

// Creates the sub-folder `name` of `dir` when missing. Returns an error text, or none.
std::optional<std::string> MakeFolderAt(int dir, const std::string& name);

// Text of errno for messages.
std::string ErrorText(int error);

} // namespace files

} // namespace korvalen::calendarstore
