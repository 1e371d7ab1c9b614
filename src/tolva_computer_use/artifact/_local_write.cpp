// tolva_computer_use.artifact.local, kit-private: writing an artifact whole, on a worker without
// the GIL (declared in _local.hpp).
//
// A new artifact (a step's screenshot, a file retrieved once) is written as an unnamed file in its
// directory (O_TMPFILE) and linked in under its name once whole. A replacement, or any artifact
// where the file system has no unnamed files, is written into a new locked file of the session's
// hidden ".tolvacu-partial" directory and renamed into place. That directory, made 0700, is used
// when this save made it, when this user owns it and nobody else may write it, or when it is no
// more open than the session directory holding it (the same owner, group and others writing it
// only where they may write that one, which not everyone may write): file systems that give every
// directory one owner or mode (NFS with all_squash, vfat, CIFS) make both alike, and whoever may
// change the partial files there may already change the artifacts' names. In any other, the partial
// files could be swapped for links between the write and the rename by someone who could not
// otherwise touch the session's artifacts.
//
// Directories a save makes on its way (files/a/b/c) are recorded first, in a locked marker file of
// the partial directory, and removed again, deepest first and only while empty, when the save
// fails. A save cut off by its process's end (SIGKILL, SIGXFSZ) leaves its partial file and its
// marker unlocked by that end: the session's next save removes every such file it can lock, and
// the empty directories a marker names, and the partial directory once it is empty.
//
// A save that another save's clean-up took its directory from (a directory removed while empty,
// just before this save put its file there) starts over, from the root.
//
// A synced save (a trajectory, which a later task reads back, in the session's own directory)
// reaches stable storage before it is named, and its name and the session directory's after: a
// power cut leaves the earlier file or the new one, whole. The others are not synced, so as not to
// slow every step.
#include "tolva_computer_use/artifact/_local.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tolva::cu::artifact::local {

namespace {

constexpr const char* kPartialDir = ".tolvacu-partial";
// A marker's name begins so; the name of a partial file never holds a "-".
constexpr std::string_view kMadeDirsPrefix = "dirs-";
constexpr size_t kMaxMarkerBytes = 1 << 16;
constexpr const char* kForeignPartial =
    "This partial directory was not made by the artifact store of this user (another user owns it, or others "
    "may write it), so it is not used; remove it";

std::string random_name(std::string_view prefix) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[12];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<unsigned long> counter{0};
        unsigned long n = counter++ ^ static_cast<unsigned long>(::getpid()) << 20;
        std::memcpy(bytes, &n, std::min(sizeof n, sizeof bytes));
    }
    std::string name(prefix);
    for (unsigned char b : bytes) name += kChars[b % (sizeof kChars - 1)];
    return name;
}

// Whether the partial directory open at `partial`, there before this save, may be used by it in the
// session directory open at `session`: when this user owns it and nobody else may write it (others
// reading it, as file systems that fix the modes of directories show them (vfat, CIFS: 0755), may
// not change what stands in it), or when nobody may change what stands in it who may not already
// rename the session's artifacts: the session directory's owner owns it, group and others may write
// it only where they may write the session directory (its group the same), and not everyone may
// write that.
bool may_use_partial(int session, int partial) {
    struct stat p, s;
    if (::fstat(partial, &p) != 0 || !S_ISDIR(p.st_mode)) return false;
    if (p.st_uid == ::geteuid() && (p.st_mode & 022) == 0) return true;
    if (::fstat(session, &s) != 0 || p.st_uid != s.st_uid || (s.st_mode & S_IWOTH)) return false;
    if ((p.st_mode & S_IWGRP) && (!(s.st_mode & S_IWGRP) || p.st_gid != s.st_gid)) return false;
    return !(p.st_mode & S_IWOTH);
}

// A directory removed while this save held it open.
bool removed(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

int write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, std::min(len, size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// A file system that cannot sync a directory (EINVAL) keeps its names without being asked.
int sync_dir(int fd) { return ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno; }

// ---- markers of the directories a save made -------------------------------------------------------
//
// "<how many of the segments, the last ones, the save made>\n<segments below the session, by '/'>"

std::string marker_text(const std::vector<std::string>& segments, size_t made) {
    std::string text = std::to_string(made) + "\n";
    for (size_t i = 0; i < segments.size(); ++i) text += (i ? "/" : "") + segments[i];
    return text;
}

bool parse_marker(std::string_view text, std::vector<std::string>& segments, size_t& made) {
    size_t newline = text.find('\n');
    if (newline == std::string_view::npos || newline == 0 || newline > 6) return false;
    made = 0;
    for (char c : text.substr(0, newline)) {
        if (c < '0' || c > '9') return false;
        made = made * 10 + static_cast<size_t>(c - '0');
    }
    text.remove_prefix(newline + 1);
    while (!text.empty()) {
        size_t slash = std::min(text.find('/'), text.size());
        std::string segment(text.substr(0, slash));
        if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string::npos) {
            return false;
        }
        segments.push_back(std::move(segment));
        text.remove_prefix(std::min(slash + 1, text.size()));
    }
    return made > 0 && made <= segments.size();
}

// Removes the directories a cut-off save made, as its marker names them: the deepest first, each
// only while empty, never through a link.
void remove_made_dirs(int session, int marker) {
    std::string text(kMaxMarkerBytes, '\0');
    ssize_t n = ::pread(marker, text.data(), text.size(), 0);
    if (n <= 0 || static_cast<size_t>(n) == text.size()) return;
    text.resize(static_cast<size_t>(n));
    std::vector<std::string> segments;
    size_t made = 0;
    if (!parse_marker(text, segments, made)) return;
    std::vector<Fd> chain;
    for (const std::string& segment : segments) {
        int parent = chain.empty() ? session : chain.back().get();
        Fd dir(::openat(parent, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) break;
        chain.push_back(std::move(dir));
    }
    for (size_t i = chain.size(); i-- > segments.size() - made;) {
        int parent = i == 0 ? session : chain[i - 1].get();
        if (::unlinkat(parent, segments[i].c_str(), AT_REMOVEDIR) != 0) break;
    }
}

// Calls `visit` with the name of each entry of the directory open at `dir` but "." and "..", read
// through a copy of the descriptor that the listing closes (`dir` stays open). Nothing when it
// cannot be read.
template <class Visit>
void for_each_entry(int dir, Visit&& visit) {
    int listed = ::dup(dir);
    if (listed < 0) return;
    DIR* d = ::fdopendir(listed);
    if (!d) {
        ::close(listed);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name != "." && name != "..") visit(e->d_name);
    }
    ::closedir(d);
}

// Removes what saves that ended without finishing left in the partial directory: the files whose
// lock nobody holds, and the empty directories their markers name.
void sweep_partial(int session, int partial) {
    for_each_entry(partial, [&](const char* entry) {
        std::string_view name(entry);
        Fd fd(::openat(partial, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return;
        if (name.starts_with(kMadeDirsPrefix)) remove_made_dirs(session, fd.get());
        ::unlinkat(partial, entry, 0);
    });
}

// The session's partial directory when there is one this store may use: swept, and removed once
// empty.
void sweep_session(int session) {
    Fd partial(::openat(session, kPartialDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!partial || !may_use_partial(session, partial.get())) return;
    sweep_partial(session, partial.get());
    ::unlinkat(session, kPartialDir, AT_REMOVEDIR);  // when empty
}

// The new file `name` in `dir` (0600, never through a link), locked. No file when it fails, with
// `error` its errno (a file that could not be locked removed again), or 0 when a sweep removed the
// file between its making and its lock: it is to be made again.
Fd create_locked(int dir, const char* name, int& error) {
    error = 0;
    Fd fd(::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        error = errno;
        return Fd();
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errno;
            ::unlinkat(dir, name, 0);
            return Fd();
        }
    }
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return fd;
    return Fd();
}

// A new file in the partial directory, locked, under a new name when a sweep removed it before its
// lock. Returns it, or no file and the errno.
Fd new_partial_file(int partial, std::string_view prefix, std::string& name, int& error) {
    for (int tries = 0; tries < 16; ++tries) {
        name = random_name(prefix);
        Fd fd = create_locked(partial, name.c_str(), error);
        if (fd) return fd;
        if (error != 0 && error != EEXIST && error != EINTR) return Fd();
    }
    error = EEXIST;
    return Fd();
}

// The session's partial directory as one save uses it: made when missing (again, when a save that
// has just finished removed it), refused when found in place where it may not be used (see
// may_use_partial).
class Partial {
public:
    Partial(int session, std::string path) : session_(session), path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    int fd() const { return dir_.get(); }

    // A new locked file in it, its name left in `name`; no file when it fails, with `failed` set
    // when the directory was the cause, else `error`.
    Fd new_file(std::string_view prefix, std::string& name, Failure& failed, int& error) {
        for (int tries = 0; tries < 8; ++tries) {
            if (!dir_) {
                // One this save has just made is its own, whatever owner and mode the file system
                // gives it (NFS with all_squash, vfat, CIFS); one another save made is judged.
                bool made = false;
                dir_ = open_dir(session_, kPartialDir, path_, true, failed, &made);
                if (dir_ && !made && !may_use_partial(session_, dir_.get())) {
                    dir_.reset();
                    failed = {EPERM, path_, kForeignPartial};
                }
                if (!dir_) return Fd();
            }
            Fd file = new_partial_file(dir_.get(), prefix, name, error);
            if (file || error != ENOENT) return file;
            dir_.reset();
        }
        error = ENOENT;
        return Fd();
    }
    void remove(const std::string& name) const {
        if (dir_ && !name.empty()) ::unlinkat(dir_.get(), name.c_str(), 0);
    }
    // Done with it: removed when empty.
    void close() {
        if (dir_) ::unlinkat(session_, kPartialDir, AT_REMOVEDIR);
        dir_.reset();
    }

private:
    int session_;
    std::string path_;
    Fd dir_;
};

enum class Outcome { Done, Failed, Again };

enum class Linked { Done, Failed, Otherwise };

// A new artifact written as an unnamed file in its directory (O_TMPFILE) and linked in under its
// name once whole (synced first when `synced`). Otherwise when the name is taken (a replacement
// must change the file in one rename) or the file system or the process has no way to do it (no
// O_TMPFILE, no /proc, the directory removed meanwhile): the partial directory's way then.
Linked link_new(int dir, const std::string& name, const char* data, size_t len, bool synced,
                const std::string& file_path, Failure& failed) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return Linked::Otherwise;
    Fd out(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!out) return Linked::Otherwise;
    int error = write_all(out.get(), data, len);
    if (error == 0 && synced) error = sync_file(out.get());
    if (error) {
        failed = {error, file_path};
        return Linked::Failed;
    }
    // Linking an unnamed file by its descriptor needs a privilege; through /proc it needs none.
    std::string self = "/proc/self/fd/" + std::to_string(out.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return Linked::Done;
    return Linked::Otherwise;  // taken meanwhile (EEXIST), or no /proc
}

// One save, from the root down; a clean-up of everything it made when it fails.
class Save {
public:
    Save(const std::string& root, const std::vector<std::string>& parts, const char* data, size_t len, bool synced,
         Failure& failed)
        : root_(root), parts_(parts), below_(parts.begin() + 1, parts.end() - 1), data_(data), len_(len),
          synced_(synced), failed_(failed) {}

    Outcome run() {
        std::string root_path;
        top_ = walk(root_, parts_, 0, true, root_path, failed_);
        if (!top_) return Outcome::Failed;
        std::string session_path = root_path + (root_path == "/" ? "" : "/") + parts_[0];
        session_ = open_dir(top_.get(), parts_[0], session_path, true, failed_, &session_made_);
        if (!session_) return Outcome::Failed;
        sweep_session(session_.get());
        partial_.emplace(session_.get(), session_path + "/" + kPartialDir);

        // The file's directory, walked on from the session's as far as it exists (a screenshot's
        // is the session's own): a step's save opens each directory once.
        std::string dir_path = session_path;
        for (const std::string& segment : below_) {
            std::string path = dir_path + "/" + segment;
            Fd next = open_dir(dir(), segment, path, false, failed_);
            if (!next) {
                if (failed_.error != ENOENT || failed_.text) return fail();
                failed_ = Failure();
                break;
            }
            dir_path = path;
            chain_.push_back(std::move(next));
        }
        made_.assign(chain_.size(), false);
        if (chain_.size() < below_.size() && !make_rest(dir_path)) return fail();

        const std::string& name = parts_.back();
        file_path_ = dir_path + "/" + name;
        switch (link_new(dir(), name, data_, len_, synced_, file_path_, failed_)) {
            case Linked::Done:
                return named();
            case Linked::Failed:
                return fail();
            case Linked::Otherwise:
                break;
        }
        return replace(name);
    }

private:
    // The directory that holds the file, once made: the deepest one walked so far.
    int dir() const { return chain_.empty() ? session_.get() : chain_.back().get(); }
    int parent_of(size_t i) const { return i == 0 ? session_.get() : chain_[i - 1].get(); }

    // The missing directories on the way, made after a marker that names them.
    bool make_rest(std::string& dir_path) {
        int error = 0;
        marker_file_ = partial_->new_file(kMadeDirsPrefix, marker_, failed_, error);
        if (!marker_file_) {
            // Named: the artifact that could not be written, not the marker of how.
            std::string file_path = dir_path;
            for (size_t i = chain_.size(); i < below_.size(); ++i) file_path += "/" + below_[i];
            file_path += "/" + parts_.back();
            if (!failed_.error) failed_ = {error, file_path};
            else if (!failed_.text) failed_.path = file_path;
            return false;
        }
        std::string text = marker_text(below_, below_.size() - chain_.size());
        if (int e = write_all(marker_file_.get(), text.data(), text.size())) {
            failed_ = {e, partial_->path() + "/" + marker_};
            return false;
        }
        for (size_t i = chain_.size(); i < below_.size(); ++i) {
            std::string path = dir_path + "/" + below_[i];
            bool made = false;
            Fd next = open_dir(dir(), below_[i], path, true, failed_, &made);
            if (!next) return false;
            dir_path = path;
            chain_.push_back(std::move(next));
            made_.push_back(made);
        }
        return true;
    }

    // The partial directory's way: written there, then renamed over what stands in the artifact's
    // place when that is a regular file.
    Outcome replace(const std::string& name) {
        int error = 0;
        Fd out = partial_->new_file("", temp_, failed_, error);
        if (!out) {
            if (!failed_.error) failed_ = {error, file_path_};
            else if (!failed_.text) failed_.path = file_path_;  // what could not be written, not how
            return fail();
        }
        error = write_all(out.get(), data_, len_);
        if (error == 0 && synced_) error = sync_file(out.get());
        struct stat st;
        if (error == 0 && ::fstatat(dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) {
                failed_ = {ELOOP, file_path_, kLinkInTheWay};
                return fail();
            }
            if (S_ISDIR(st.st_mode)) {
                error = EISDIR;
            } else if (!S_ISREG(st.st_mode)) {
                error = EINVAL;
            }
        }
        if (error) {
            failed_ = {error, file_path_};
            return fail();
        }
        if (::renameat(partial_->fd(), temp_.c_str(), dir(), name.c_str()) != 0) {
            error = errno;
            // Named: what went missing, the partial file or the artifact's directory.
            if (error == ENOENT && ::fstatat(partial_->fd(), temp_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                failed_ = {ENOENT, partial_->path() + "/" + temp_};
            } else {
                failed_ = {error, file_path_};
            }
            return fail();
        }
        temp_.clear();
        return named();
    }

    // The artifact has its name: synced with its directory's when asked, and the
    // marker and the partial directory gone.
    Outcome named() {
        int error = 0;
        if (synced_) {
            // A trajectory's directory is the session's own, whose name in the root may have been
            // made by an earlier, unsynced save (a step's screenshot).
            error = sync_dir(dir());
            if (error == 0) error = sync_dir(top_.get());
        }
        partial_->remove(marker_);
        marker_file_.reset();
        partial_->close();
        if (error) {
            failed_ = {error, file_path_};
            return Outcome::Failed;
        }
        return Outcome::Done;
    }

    // Everything this save made removed again (directories while empty). A save whose directory
    // another save's clean-up removed meanwhile goes again.
    Outcome fail() {
        bool lost = session_ && removed(session_.get());
        for (const Fd& dir : chain_) lost = lost || removed(dir.get());
        if (partial_) {
            partial_->remove(temp_);
            for (size_t i = made_.size(); i-- > 0 && made_[i];) {
                if (::unlinkat(parent_of(i), below_[i].c_str(), AT_REMOVEDIR) != 0) break;
            }
            partial_->remove(marker_);
            marker_file_.reset();
            partial_->close();
        }
        if (session_made_) ::unlinkat(top_.get(), parts_[0].c_str(), AT_REMOVEDIR);
        return lost ? Outcome::Again : Outcome::Failed;
    }

    const std::string& root_;
    const std::vector<std::string>& parts_;
    std::vector<std::string> below_;  // the directories between the session's and the file
    const char* data_;
    size_t len_;
    bool synced_;
    Failure& failed_;

    Fd top_, session_;
    bool session_made_ = false;
    std::vector<Fd> chain_;   // the directories of below_ opened so far
    std::vector<bool> made_;  // which of them this save made
    std::optional<Partial> partial_;
    std::string marker_, temp_, file_path_;
    Fd marker_file_;
};

// ---- the root's check ---------------------------------------------------------------------------
//
// A check saves into a directory of its own in the root, ".tolvacu-write-check.<random>", and holds
// the lock of the file "lock" in it for as long as it runs. A check cut off by its process's end
// leaves the directory, its lock gone with the process: the next check removes it once it has made
// its own, whose owner tells it which are this user's (the file system may give them all another).
// A directory of this user's found without its lock file (its check cut off just after making it,
// or about to make it) gets one from the sweep, which the check then finds taken and goes to a new
// directory.

constexpr std::string_view kCheckPrefix = ".tolvacu-write-check.";
constexpr const char* kCheckLock = "lock";

// Everything of the check in `dir` (`name` in the root): the probe, the partial directory's files,
// the lock file, the directory.
void remove_check(int top, const std::string& name, int dir) {
    ::unlinkat(dir, "probe", 0);
    if (Fd partial{::openat(dir, kPartialDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)}) {
        sweep_partial(dir, partial.get());
    }
    ::unlinkat(dir, kPartialDir, AT_REMOVEDIR);
    ::unlinkat(dir, kCheckLock, 0);
    ::unlinkat(top, name.c_str(), AT_REMOVEDIR);
}

// Removes what checks of this user that ended without finishing left in the root: the directories
// whose lock nobody holds, of those owned by `owner` (the owner the file system gives this process's
// directories: another than this user's where it gives every directory one, NFS with all_squash),
// but the running check's own, `own`.
void sweep_checks(int top, uid_t owner, std::string_view own) {
    for_each_entry(top, [&](const char* entry) {
        std::string_view name(entry);
        if (!name.starts_with(kCheckPrefix) || name == own) return;
        Fd dir(::openat(top, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != owner) return;
        Fd lock(::openat(dir.get(), kCheckLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;
        if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return;
        remove_check(top, std::string(name), dir.get());
    });
}

// A check's own directory in the root (at `root`), made, its lock file made and held (`lock`); its
// name left in `name`. No directory when it fails, with `failed` set.
Fd new_check(int top, const std::string& root, std::string& name, Fd& lock, Failure& failed) {
    for (int tries = 0; tries < 16; ++tries) {
        name = random_name(kCheckPrefix);
        std::string path = root + (root == "/" ? "" : "/") + name;
        if (::mkdirat(top, name.c_str(), 0700) != 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            failed = {errno, path};
            return Fd();
        }
        Fd dir(::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            if (errno == ENOENT) continue;  // a sweep took it
            failed = {errno, path};
            ::unlinkat(top, name.c_str(), AT_REMOVEDIR);
            return Fd();
        }
        int error = 0;
        lock = create_locked(dir.get(), kCheckLock, error);
        if (lock) return dir;
        if (error == 0 || error == EEXIST || error == ENOENT) continue;  // a sweep took it, or is taking it
        failed = {error, path + "/" + kCheckLock};
        remove_check(top, name, dir.get());
        return Fd();
    }
    failed = {EEXIST, root};
    return Fd();
}

}  // namespace

bool write_below(const std::string& root, const std::vector<std::string>& parts, const char* data, size_t len,
                 bool synced, Failure& failed) {
    for (int tries = 0; tries < 8; ++tries) {
        failed = Failure();
        switch (Save(root, parts, data, len, synced, failed).run()) {
            case Outcome::Done:
                return true;
            case Outcome::Failed:
                return false;
            case Outcome::Again:
                break;
        }
    }
    return false;
}

bool try_saving(const std::string& root, Failure& failed) {
    Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
        failed = {errno, root};
        return false;
    }
    std::string name;
    Fd lock;
    Fd dir = new_check(top.get(), root, name, lock, failed);
    if (!dir) return false;
    // Its own directory first: its owner is the one the file system gives this process's.
    struct stat st;
    sweep_checks(top.get(), ::fstat(dir.get(), &st) == 0 ? st.st_uid : ::geteuid(), name);
    // A trajectory's shape: a new file in a session's directory, then its replacement, which goes
    // through the partial directory and its file locks. Unsynced: the check runs at every session's
    // start and keeps nothing.
    std::vector<std::string> parts{name, "probe"};
    bool ok = write_below(root, parts, "new", 3, false, failed) && write_below(root, parts, "again", 5, false, failed);
    remove_check(top.get(), name, dir.get());
    return ok;
}

}  // namespace tolva::cu::artifact::local
