#pragma once

#include <functional>
#include <optional>
#include <sys/types.h>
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
// `maxBytes`, or grown past it while being read).
std::optional<std::string> ReadAt(int dir, const std::string& name, size_t maxBytes);

// A file as read for a change: its bytes, which file it was, and its mode and owner.
struct FileState {
    std::string text;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};
std::optional<FileState> ReadStateAt(int dir, const std::string& name, size_t maxBytes);

enum class Replaced { Done, Changed, Failed };

// Replaces `name` with `content` atomically, as WriteAtomicallyAt, but only while it is still the
// file `was` describes (the same file, the same bytes), checked just before the rename: another
// program (a sync client, another calendar tool) may have written it since it was read. The new
// file takes the old one's permission bits, and its owner where the process may set it.
Replaced ReplaceIfUnchangedAt(int dir, const std::string& name, std::string_view content, const FileState& was,
                              size_t maxBytes, std::string& error);
// Removes `name` when it is still the file `was` describes.
Replaced RemoveIfUnchangedAt(int dir, const std::string& name, const FileState& was, size_t maxBytes,
                             std::string& error);

// For tests: runs right before the check of a replacement or removal, where another writer's
// change would otherwise be lost.
void SetBeforeReplaceHook(std::function<void()> hook);

// Names of the entries of `dir` that are real folders / regular files and not hidden, sorted.
std::vector<std::string> FoldersIn(int dir);
std::vector<std::string> FilesIn(int dir, std::string_view suffix);

// Replaces (or creates) `name` in `dir` with `content` atomically: a temporary file in the same
// folder, flushed to disk, renamed over the old one. Readers see the old or the new file, never
// a part. Returns an error text, or none on success.
std::optional<std::string> WriteAtomicallyAt(int dir, const std::string& name, std::string_view content);

// Creates `name` in `dir` only when it does not exist yet, atomically as above; with `like`, it
// takes that file's permission bits (and owner where it may), as for a file moved.
std::optional<std::string> CreateAtomicallyAt(int dir, const std::string& name, std::string_view content,
                                              const FileState* like = nullptr);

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
