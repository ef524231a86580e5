/*
 * Reads, lists, writes and removes files by name relative to an open folder descriptor. Writers
 * first put the whole content into a hidden temporary file in the same folder, flush it, and only
 * then give it its final name by rename or hard link. Replacing or removing a file that was read
 * earlier goes through `Unchanged`, which compares the file now under that name with the
 * `FileState` taken by `ReadStateAt`. Failures come back as values: an empty result, an error text
 * or a `Replaced` code.
 */
#include "VdirFiles.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace korvalen::calendarstore {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Moving onto itself must do nothing; otherwise the descriptor would be closed and its stale
    // number kept.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
    const int fd = fd_;
    // With -1 stored, the destructor leaves the descriptor alone and the caller has to close it.
    fd_ = -1;
    return fd;
}

namespace files {

std::string ErrorText(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    return std::string(strerror_r(error, buffer, sizeof buffer));
}

UniqueFd OpenFolderAt(int dir, const std::string& name) {
    return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd OpenFolder(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

namespace {

// Returns a reference to the one stored hook, so the setter and `Unchanged` share it; it is empty
// until set.
std::function<void()>& BeforeReplace() {
    static std::function<void()> hook;
    return hook;
}

// Uses the size from fstat only as a first guess and reads until end of file. With `maxBytes` 100
// and a file of 100 bytes, the buffer fills, grows to 101 and the next read returns 0, so the
// content is accepted; if that read returns a byte, the next round sees 101 > 100 and refuses the
// file.
std::optional<std::string> ReadOpen(int fd, const struct stat& st, size_t maxBytes) {
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > maxBytes) return std::nullopt;
    std::string content;
    content.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (true) {
        if (done == content.size()) {
            // The file may have grown since fstat; read on, within the bound, and one byte past
            // it, which refuses a file that grew too large rather than hand back a cut one.
            if (content.size() > maxBytes) return std::nullopt;
            content.resize(std::min(maxBytes + 1, content.size() + 4096));
        }
        const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done > maxBytes) return std::nullopt;
    // Cuts off the unused room, which also covers a file that shrank after fstat.
    content.resize(done);
    return content;
}

} // namespace

std::optional<std::string> ReadAt(int dir, const std::string& name, size_t maxBytes) {
    // The type is known only after opening, and opening a named pipe for reading would wait for a
    // writer; O_NONBLOCK prevents that. `ReadOpen` then refuses anything but a regular file.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    return ReadOpen(fd.get(), st, maxBytes);
}

std::optional<FileState> ReadStateAt(int dir, const std::string& name, size_t maxBytes) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    // Asks the open descriptor, not the name, so identity, mode and bytes belong to one file even
    // if the name is given to another meanwhile.
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    auto text = ReadOpen(fd.get(), st, maxBytes);
    if (!text) return std::nullopt;
    return FileState{std::move(*text), st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid};
}

void SetBeforeReplaceHook(std::function<void()> hook) { BeforeReplace() = std::move(hook); }

namespace {

bool Hidden(const char* name) { return name[0] == '.'; }

template <typename Keep>
std::vector<std::string> EntriesIn(int dir, Keep keep) {
    std::vector<std::string> names;
    // closedir closes the descriptor handed to fdopendir, and `dir` belongs to the caller, hence
    // the copy. Both share one read position, so the stream is rewound; otherwise a second listing
    // would start where the first ended.
    const int copy = ::dup(dir);
    if (copy < 0) return names;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return names;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        // Besides "." and "..", this skips the temporary files of `WriteTemporary`, whose names
        // start with a dot.
        if (Hidden(e->d_name)) continue;
        struct stat st {};
        // The entry's type, where the file system gives it with the name, spares a stat per file
        // (a listing of a large calendar reads thousands of names).
        if (e->d_type == DT_REG) {
            // Only the type bits are filled in here, so `keep` may test the type but not size,
            // times or permissions.
            st.st_mode = S_IFREG;
        } else if (e->d_type == DT_DIR) {
            st.st_mode = S_IFDIR;
        } else if (e->d_type != DT_UNKNOWN) {
            continue;  // links and the like are not the store's
        } else if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (keep(e->d_name, st)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string TemporaryName() {
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".korvalen-";
    for (int i = 0; i < 12; ++i) name.push_back(kDigits[random() % 36]);
    return name + ".tmp";
}

// Writes `content` to a fresh temporary file of `dir`; returns its name or sets `error`. With
// `like`, the file takes that file's permission bits and, where it may, its owner.
std::optional<std::string> WriteTemporary(int dir, std::string_view content, std::string& error,
                                          const FileState* like = nullptr) {
    // Only a name that is already taken leads to another try; any other error ends the call at
    // once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = TemporaryName();
        UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            if (errno == EEXIST) continue;
            error = ErrorText(errno);
            return std::nullopt;
        }
        // fchmod ignores the umask that trimmed the 0644 above, so the bits match exactly. The
        // mask drops the file type: mode 0100640 gives 0640.
        if (like) {
            // Before any byte is written, so the content is never readable by more than before.
            if (::fchmod(fd.get(), like->mode & 07777) != 0) {
                // The text is taken before the unlink, which could overwrite errno. The later
                // failure paths keep the same order.
                error = ErrorText(errno);
                ::unlinkat(dir, name.c_str(), 0);
                return std::nullopt;
            }
            // Only a privileged process may give a file away; others keep their own.
            if (::fchown(fd.get(), like->owner, like->group) != 0 && errno != EPERM) {
                error = ErrorText(errno);
                ::unlinkat(dir, name.c_str(), 0);
                return std::nullopt;
            }
        }
        size_t done = 0;
        while (done < content.size()) {
            // A write may take fewer bytes than asked, so the loop goes on from `done`.
            const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = ErrorText(errno);
                ::unlinkat(dir, name.c_str(), 0);
                return std::nullopt;
            }
            done += static_cast<size_t>(n);
        }
        // The data must be on disk before the caller gives the file its final name; otherwise a
        // crash could leave that name on incomplete content.
        if (::fsync(fd.get()) != 0) {
            error = ErrorText(errno);
            ::unlinkat(dir, name.c_str(), 0);
            return std::nullopt;
        }
        return name;
    }
    error = "no free temporary file name";
    return std::nullopt;
}

} // namespace

std::vector<std::string> FoldersIn(int dir) {
    return EntriesIn(dir, [](const char*, const struct stat& st) { return S_ISDIR(st.st_mode); });
}

std::vector<std::string> FilesIn(int dir, std::string_view suffix) {
    return EntriesIn(dir, [suffix](const char* name, const struct stat& st) {
        const std::string_view n(name);
        // The name must be longer than the suffix, so a bare suffix doesn't count as a file.
        return S_ISREG(st.st_mode) && n.size() > suffix.size() && n.substr(n.size() - suffix.size()) == suffix;
    });
}

// Replaces whatever file holds `name` without checking it, and passes no `like`: the new file gets
// 0644 less the umask, not the old file's bits.
std::optional<std::string> WriteAtomicallyAt(int dir, const std::string& name, std::string_view content) {
    std::string error;
    const auto temporary = WriteTemporary(dir, content, error);
    if (!temporary) return error;
    if (::renameat(dir, temporary->c_str(), dir, name.c_str()) != 0) {
        error = ErrorText(errno);
        ::unlinkat(dir, temporary->c_str(), 0);
        return error;
    }
    ::fsync(dir);
    return std::nullopt;
}

// The linked name and the temporary one are the same file until the latter is unlinked. If `name`
// is taken, the caller gets the text for EEXIST and the existing file stays as it was.
std::optional<std::string> CreateAtomicallyAt(int dir, const std::string& name, std::string_view content,
                                              const FileState* like) {
    std::string error;
    const auto temporary = WriteTemporary(dir, content, error, like);
    if (!temporary) return error;
    // A hard link fails when the name exists, so an existing file is never replaced.
    if (::linkat(dir, temporary->c_str(), dir, name.c_str(), 0) != 0) {
        error = ErrorText(errno);
        ::unlinkat(dir, temporary->c_str(), 0);
        return error;
    }
    ::unlinkat(dir, temporary->c_str(), 0);
    ::fsync(dir);
    return std::nullopt;
}

namespace {

// Whether `name` is still the file `was` describes.
bool Unchanged(int dir, const std::string& name, const FileState& was, size_t maxBytes) {
    if (BeforeReplace()) BeforeReplace()();
    const auto now = ReadStateAt(dir, name, maxBytes);
    // Device and inode reveal a file swapped in by rename even when its bytes are equal; the text
    // reveals a write in place. A failed read, such as for a missing or oversized file, counts as
    // changed. A new mode or owner alone does not.
    return now && now->device == was.device && now->inode == was.inode && now->text == was.text;
}

} // namespace

Replaced ReplaceIfUnchangedAt(int dir, const std::string& name, std::string_view content, const FileState& was,
                              size_t maxBytes, std::string& error) {
    // Written before the check, so that the slow writing and flushing don't fall between check and
    // rename. `error` is set only for `Failed`; `Changed` leaves it untouched.
    const auto temporary = WriteTemporary(dir, content, error, &was);
    if (!temporary) return Replaced::Failed;
    if (!Unchanged(dir, name, was, maxBytes)) {
        ::unlinkat(dir, temporary->c_str(), 0);
        return Replaced::Changed;
    }
    if (::renameat(dir, temporary->c_str(), dir, name.c_str()) != 0) {
        error = ErrorText(errno);
        ::unlinkat(dir, temporary->c_str(), 0);
        return Replaced::Failed;
    }
    ::fsync(dir);
    return Replaced::Done;
}

Replaced RemoveIfUnchangedAt(int dir, const std::string& name, const FileState& was, size_t maxBytes,
                             std::string& error) {
    if (!Unchanged(dir, name, was, maxBytes)) return Replaced::Changed;
    if (auto failed = RemoveAt(dir, name)) {
        error = *failed;
        return Replaced::Failed;
    }
    return Replaced::Done;
}

std::optional<std::string> RemoveAt(int dir, const std::string& name) {
    // A file that is already gone is an error here, not a success.
    if (::unlinkat(dir, name.c_str(), 0) != 0) return ErrorText(errno);
    ::fsync(dir);
    return std::nullopt;
}

std::optional<std::string> MakeFolders(const std::string& path) {
    std::string prefix;
    size_t from = 0;
    // Creates one prefix per slash, parents first. For "/a/b" the prefixes are "" (skipped), "/a"
    // and "/a/b"; a trailing slash only repeats the last folder, which EEXIST lets pass.
    while (from <= path.size()) {
        const size_t slash = path.find('/', from);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        prefix = path.substr(0, end);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return ErrorText(errno);
        }
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    struct stat st {};
    // EEXIST above also accepts a plain file at the end of the path, so the result is checked
    // here. An empty path creates nothing and fails here too.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string("not a folder");
    return std::nullopt;
}

std::optional<std::string> MakeFolderAt(int dir, const std::string& name) {
    // Anything that already holds the name counts as success; it is `OpenFolderAt` that refuses a
    // file or a link.
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return ErrorText(errno);
    return std::nullopt;
}

} // namespace files

} // namespace korvalen::calendarstore
