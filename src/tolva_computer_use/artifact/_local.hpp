// tolva_computer_use.artifact.local, kit-private: what the local store's source files share.
// local.cpp holds the paths and URIs, the walk down from the root, loads, removals, the root's
// check and the class; _local_write.cpp writes an artifact whole (and tries that write for the
// root's check). The file-system parts run on a worker without the GIL.
#pragma once

#include <cstddef>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tolva::cu::artifact::local {

// An open file descriptor, closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A failed step: its errno, the path it concerns, and where the system's own text would mislead
// (a symbolic link in the way: "Too many levels of symbolic links") the text that says what stands
// there.
struct Failure {
    int error = 0;
    std::string path;
    const char* text = nullptr;
};

inline constexpr const char* kLinkInTheWay =
    "A symbolic link stands there; the artifact store does not follow links below its directory";

// The failure of a step on `name` in the directory `dir` (at `path`): what stands there decides
// between a link in the way and the system's own error.
Failure failure_at(int dir, const std::string& name, const std::string& path, int error);

// The directory `name` in `dir` (at `path`), opened without following a link; made (0700) first
// when `make` and it is missing, `made` (when given) then set. Another save making it at the same
// moment is no failure.
Fd open_dir(int dir, const std::string& name, const std::string& path, bool make, Failure& failed,
            bool* made = nullptr);

// mkdir -p of `file`'s directory, each new directory 0700. Returns 0 or the errno of the first
// directory that could not be made, whose path is left in `failed`.
int make_parents(const std::string& file, std::string& failed);

// The directory below the root that the first `count` of `dirs` name, walked from the root (made
// on the way when `make`); `path` is left naming it.
Fd walk(const std::string& root, const std::vector<std::string>& dirs, size_t count, bool make, std::string& path,
        Failure& failed);

// `len` bytes from `data` written whole as `parts` below `root` (the session's directory first,
// the file's name last), or not at all; when `synced` (a file in the session's directory itself),
// on stable storage before it is named, and its name and the session directory's too before the
// return. Returns whether it was; `failed` says why not.
bool write_below(const std::string& root, const std::vector<std::string>& parts, const char* data, size_t len,
                 bool synced, Failure& failed);

// A trajectory's save tried once in the existing directory `root`, unsynced: a new file in a
// session directory of its own, then its replacement, then all of it removed (and what earlier
// checks cut off by their process's end left). Returns whether it worked; `failed` says why not.
bool try_saving(const std::string& root, Failure& failed);

}  // namespace tolva::cu::artifact::local
