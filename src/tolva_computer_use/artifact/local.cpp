// tolva_computer_use.artifact.local: the default artifact store, plain files below one root
// directory, each named by its file:// URI.
//
//   <root>/<session id>/screenshot_0007.png
//   <root>/<session id>/files/<the plain absolute sandbox path>
//   <root>/<session id>/recording.webm
//   <root>/<session id>/history.json
//
// No file operation blocks the event loop. A save is one job on the worker pool that writes the
// artifact whole or not at all (_local_write.cpp): a new artifact as an unnamed file linked in
// under its name once whole, a replacement through an owner-only (0600) file of the session's
// hidden ".tolvacu-partial" directory, renamed into place; the missing directories are made on the
// way (0700: a session's screenshots and files are as private as its trajectory) and removed again
// when the save fails. A save whose caller is cancelled meanwhile runs to its end before the
// cancellation goes on, so no file is left open or half-written. A trajectory is synced before it
// is named, and its directory after. Every file operation walks down from the root one directory at
// a time and never through a symbolic link: a link, a directory or any other file that is not a
// regular one, planted on the way to an artifact or in its place, is refused and never followed
// or replaced, so nothing is written, read or removed outside the root. Loads go through
// aiofiles, in the event loop's default executor, with an opener of our own; removals are a job
// of the worker pool.
//
// Before a session runs, the session manager has the store make its root and write to it once
// (_ensure_usable), which goes the whole way of a save there: a root it cannot create or save into
// (no file locks) is refused then, as a ConfigError naming it and why, rather than found out at the
// first save, once the task has run for nothing.
//
// The store translates no failure of the file system: its callers get the operating system's
// errors as they are. Its own refusals (names that would leave the session's area, empty
// payloads, a history reference that is not a session's history.json below the root) are
// ArtifactConfigError, raised before any file is touched.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/artifact/_local.hpp"
#include "tolva_computer_use/artifact/base.hpp"
#include "tolva_computer_use/errors.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::artifact::local {

using namespace nb::literals;

constexpr const char* kHistoryFile = "history.json";
constexpr const char* kForeignHistory =
    "The trajectory history reference does not belong to the configured artifact directory. Resume with the "
    "artifact settings that created the resume token.";

// Set when the module is built: the jobs of a save, of a load's opening (the opener handed to
// aiofiles, bound to the store's root) and of a removal.
rt::Pinned write_job;
rt::Pinned read_opener;
rt::Pinned remove_job;

// ---- paths and URIs -------------------------------------------------------------------------

nb::object join(nb::handle base, std::initializer_list<std::string_view> parts) {
    nb::list args;
    args.append(base);
    for (std::string_view p : parts) args.append(rt::str_of(p));
    return rt::cached_import("os.path", "join")(*args);
}

// The path's bytes as the file system sees them (surrogate-escaped names come back as their
// original bytes).
nb::bytes fs_bytes(nb::handle path) {
    PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
    if (!b) throw nb::python_error();
    return nb::steal<nb::bytes>(b);
}

bool unreserved(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~' || c == '/';
}

// "file://" and the absolute path, every byte but the unreserved ones and "/" percent-encoded.
nb::str file_uri(nb::handle path) {
    nb::bytes raw = fs_bytes(path);
    const auto* p = reinterpret_cast<const unsigned char*>(raw.c_str());
    size_t n = raw.size();
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    out.reserve(out.size() + n + n / 4);
    for (size_t i = 0; i < n; ++i) {
        if (unreserved(p[i])) {
            out += static_cast<char>(p[i]);
        } else {
            out += '%';
            out += kHex[p[i] >> 4];
            out += kHex[p[i] & 15];
        }
    }
    return rt::str_of(out);
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The URI's scheme (empty when it has none) and its path component, by the generic syntax of
// RFC 3986; authority, query and fragment are dropped.
std::pair<std::string, std::string> split_uri(std::string_view uri) {
    std::string scheme;
    size_t colon = uri.find(':');
    size_t end_of_scheme = uri.find_first_of("/?#");
    if (colon != std::string_view::npos && colon > 0 && colon < end_of_scheme) {
        bool ok = std::isalpha(static_cast<unsigned char>(uri[0]));
        for (size_t i = 1; ok && i < colon; ++i) {
            char c = uri[i];
            ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }
        if (ok) {
            scheme = std::string(uri.substr(0, colon));
            uri.remove_prefix(colon + 1);
        }
    }
    if (uri.substr(0, 2) == "//") {
        size_t end = uri.find_first_of("/?#", 2);
        uri.remove_prefix(end == std::string_view::npos ? uri.size() : end);
    }
    size_t end = uri.find_first_of("?#");
    return {scheme, std::string(uri.substr(0, end))};
}

// The file path a file URI names: its path percent-decoded, read as the file system's encoding
// (UTF-8, undecodable bytes surrogate-escaped, so every path a save named comes back exactly).
nb::object path_from_uri(nb::object uri) {
    std::string path = split_uri(rt::utf8(uri)).second;
    std::string bytes;
    bytes.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        int hi, lo;
        if (path[i] == '%' && i + 2 < path.size() && (hi = hex_value(path[i + 1])) >= 0 &&
            (lo = hex_value(path[i + 2])) >= 0) {
            bytes += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            bytes += path[i];
        }
    }
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

// ---- below the root, never through a symbolic link (on a worker, without the GIL) --------------
//
// Every file operation starts from the root (which the settings name, links and all, resolved once)
// and goes down one directory at a time, each opened with O_NOFOLLOW: a symbolic link planted below
// the root (at a session's directory, at files/out) is refused where it stands, never followed out
// of the root.

[[noreturn]] void raise_os_error(int error, nb::handle filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_failure(const Failure& f) {
    nb::object name = rt::cached_import("os", "fsdecode")(nb::bytes(f.path.data(), f.path.size()));
    if (!f.text) raise_os_error(f.error, name);
    rt::raise_instance(rt::cached_import("builtins", "OSError")(f.error, f.text, name));
}

// The failure of a step on `name` in the directory `dir` (at `path`): what stands there decides
// between a link in the way and the system's own error.
Failure failure_at(int dir, const std::string& name, const std::string& path, int error) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return {ELOOP, path, kLinkInTheWay};
    }
    return {error, path};
}

// The directory `name` in `dir` (at `path`), opened without following a link; made (0700) first
// when `make` and it is missing, `made` (when given) then set. Another save making it at the same
// moment is no failure.
Fd open_dir(int dir, const std::string& name, const std::string& path, bool make, Failure& failed, bool* made) {
    if (made) *made = false;
    for (int tries = 0; tries < 8; ++tries) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        int error = errno;
        if (error == EINTR) continue;
        if (error != ENOENT || !make) {
            failed = failure_at(dir, name, path, error);
            return Fd();
        }
        if (::mkdirat(dir, name.c_str(), 0700) == 0) {
            if (made) *made = true;
        } else if (errno != EEXIST) {
            failed = failure_at(dir, name, path, errno);
            return Fd();
        }
    }
    failed = {ENOENT, path};
    return Fd();
}

// mkdir -p of `file`'s directory, each new directory 0700. Returns 0 or the errno of the first
// directory that could not be made, whose path is left in `failed`.
int make_parents(const std::string& file, std::string& failed) {
    size_t last = file.rfind('/');
    if (last == std::string::npos || last == 0) return 0;
    for (size_t pos = file.find('/', 1); pos != std::string::npos && pos <= last; pos = file.find('/', pos + 1)) {
        std::string dir = file.substr(0, pos);
        if (dir.empty() || dir.back() == '/') continue;
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            failed = dir;
            return errno;
        }
    }
    return 0;
}

// The directory below the root that `dirs` name, walked from the root.
Fd walk(const std::string& root, const std::vector<std::string>& dirs, size_t count, bool make,
        std::string& path, Failure& failed) {
    path = root;
    // The root itself is the settings' to name, links and all: made when missing, then opened.
    Fd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current && errno == ENOENT && make) {
        std::string missing;
        if (int error = make_parents(root == "/" ? "/x" : root + "/x", missing)) {
            failed = {error, missing};
            return Fd();
        }
        current = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!current) {
        failed = {errno, root};
        return Fd();
    }
    for (size_t i = 0; i < count; ++i) {
        path += (path == "/" ? "" : "/") + dirs[i];
        current = open_dir(current.get(), dirs[i], path, make, failed);
        if (!current) return Fd();
    }
    return current;
}

// The store's root and an artifact's parts below it, from the path `dest` that names it; None
// when `dest` is not a plain path below the root.
std::optional<std::vector<std::string>> parts_below(const std::string& root, const std::string& dest) {
    std::string prefix = root == "/" ? root : root + "/";
    if (dest.size() <= prefix.size() || dest.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::vector<std::string> parts;
    for (size_t pos = prefix.size(); pos <= dest.size();) {
        size_t slash = dest.find('/', pos);
        if (slash == std::string::npos) slash = dest.size();
        std::string segment = dest.substr(pos, slash - pos);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        parts.push_back(std::move(segment));
        pos = slash + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    return parts;
}

std::string fs_text(nb::handle path) {
    nb::bytes name = fs_bytes(path);
    return std::string(name.c_str(), name.size());
}

// The job of a save: `data` (any bytes-like object) written to `path`, below `root`, whole or not
// at all.
nb::object write_whole(nb::object root, nb::object path, nb::object data) {
    std::string root_text = fs_text(root);
    auto parts = parts_below(root_text, fs_text(path));
    if (!parts) rt::raise(PyExc_ValueError, "the artifact's path is not a plain path below the store's root");
    Failure failed;
    bool written = false;
    {
        rt::Buffer buffer(data);
        std::string_view bytes = buffer.bytes();
        nb::gil_scoped_release release;
        // A session's trajectory is read back by a later task: it reaches the disk before its name.
        bool synced = parts->size() == 2 && (*parts)[1] == kHistoryFile;
        written = write_below(root_text, *parts, bytes.data(), bytes.size(), synced, failed);
    }
    if (!written) raise_failure(failed);
    return nb::none();
}

// The opener of a store's loads: a regular file below the root only, never through a link.
int open_for_read(nb::object root, nb::object path, int flags) {
    std::string root_text = fs_text(root);
    auto parts = parts_below(root_text, fs_text(path));
    if (!parts) rt::raise(PyExc_ValueError, "the file is not a plain path below the store's root");
    Failure failed;
    int fd = -1;
    {
        nb::gil_scoped_release release;
        std::string dir_path;
        Fd dir = walk(root_text, *parts, parts->size() - 1, false, dir_path, failed);
        if (dir) {
            const std::string& name = parts->back();
            std::string file_path = dir_path + "/" + name;
            fd = ::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                failed = failure_at(dir.get(), name, file_path, errno);
            } else {
                struct stat st;
                int error = 0;
                if (::fstat(fd, &st) != 0)
                    error = errno;
                else if (!S_ISREG(st.st_mode))
                    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
                if (error) {
                    ::close(fd);
                    fd = -1;
                    failed = {error, file_path};
                }
            }
        }
    }
    if (fd < 0) raise_failure(failed);
    return fd;
}

// The job of a history's removal: the file below the root, never through a link; one that is not
// there counts as removed.
nb::object remove_below(nb::object root, nb::object path) {
    std::string root_text = fs_text(root);
    auto parts = parts_below(root_text, fs_text(path));
    if (!parts) rt::raise(PyExc_ValueError, "the file is not a plain path below the store's root");
    Failure failed;
    {
        nb::gil_scoped_release release;
        std::string dir_path;
        Fd dir = walk(root_text, *parts, parts->size() - 1, false, dir_path, failed);
        if (dir) {
            const std::string& name = parts->back();
            if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                failed = {errno, dir_path + "/" + name};
            }
        } else if (failed.error == ENOENT) {
            failed = Failure();
        }
    }
    if (failed.error) raise_failure(failed);
    return nb::none();
}

// ---- the root, checked before a session runs --------------------------------------------------

// Makes the root (each new directory 0700) and saves into it the way an artifact is saved (see
// try_saving), which is removed at once. Returns 0, or the errno of the step that failed with the
// step ("created", "directory", "written"), for "created" the directory that could not be made, and
// for "written" the store's own text of the cause when it has one, with the path that text speaks of.
int try_root(const std::string& root, const char*& step, std::string& failed, const char*& text) {
    step = "created";
    if (int error = make_parents(root == "/" ? "/x" : root + "/x", failed)) return error;
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) return errno;
    step = "directory";
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    step = "written";
    Failure saving;
    if (try_saving(root, saving)) return 0;
    text = saving.text;
    if (text) failed = saving.path;
    return saving.error;
}

// The job of _ensure_usable: a root the store cannot create or save into (no file locks, as on NFS
// without its lock daemon) is a ConfigError naming it and why, so that no task runs only to lose
// everything it would have kept.
nb::object check_root(nb::object root) {
    nb::bytes name = fs_bytes(root);
    std::string path(name.c_str(), name.size());
    const char* step = nullptr;
    std::string failed;
    const char* text = nullptr;
    int error = 0;
    {
        nb::gil_scoped_release release;
        error = try_root(path, step, failed, text);
    }
    if (error == 0) return nb::none();
    std::string shown = rt::utf8(root);
    std::string why = text ? std::string(text) : rt::utf8(rt::cached_import("os", "strerror")(error));
    std::string message = "local_artifact_dir " + shown;
    if (std::string_view(step) == "directory") {
        message += " is not a directory";
    } else {
        message += std::string(" cannot be ") + step + ": ";
        if (!failed.empty() && failed != path) {
            nb::bytes raw(failed.data(), failed.size());
            message += rt::utf8(rt::cached_import("os", "fsdecode")(raw)) + ": ";
        }
        message += why;
    }
    message += ". Set TOLVACU_LOCAL_ARTIFACT_DIR to a directory this process can create and write.";
    rt::raise(err::ConfigError, mask_output(rt::str_of(message)));
}

rt::Pinned check_root_job;

// ---- the store ------------------------------------------------------------------------------

void init_store(nb::object self, nb::object config) {
    // pathlib's expanduser, unlike os.path's, fails when a home directory cannot be determined.
    nb::object expanded = rt::import_attr("pathlib", "Path")(config.attr("local_artifact_dir")).attr("expanduser")();
    self.attr("_root") = rt::cached_import("os.path", "realpath")(expanded);
    self.attr("_max_history_bytes") = history_load_limit(config);
}

rt::Task<> ensure_usable(nb::object self) { co_await rt::in_thread(check_root_job, self.attr("_root")); }

nb::object session_dir(nb::object self, nb::object session_id) {
    return join(self.attr("_root"), {session_segment(session_id, "local.session_dir")});
}

rt::Task<nb::object> write(nb::object self, nb::object dest, nb::object data) {
    rt::Local path = rt::cached_import("os", "fspath")(dest);
    // Cancelled meanwhile, the caller waits for the job (an artifact written whole, or the earlier
    // one kept) before the cancellation goes on.
    co_await rt::to_completion(rt::in_thread(write_job, self.attr("_root"), path, data));
    co_return file_uri(path);
}

rt::Task<nb::object> save_screenshot(nb::object self, nb::object session_id, nb::object seq, nb::object data) {
    constexpr const char* op = "local.save_screenshot";
    std::string sid = session_segment(session_id, op);
    std::string name = "screenshot_" + sequence_digits(seq, op) + ".png";
    payload_size(data, false, "screenshot", op);
    co_return co_await write(self, join(self.attr("_root"), {sid, name}), data);
}

rt::Task<nb::object> save_file(nb::object self, nb::object session_id, nb::object path, nb::object data) {
    constexpr const char* op = "local.save_file";
    std::string sid = session_segment(session_id, op);
    std::vector<std::string> segments = sandbox_path_segments(path, op);
    payload_size(data, true, "file", op);
    rt::Local dest = join(self.attr("_root"), {sid, "files"});
    for (const std::string& s : segments) dest = join(dest, {s});
    co_return co_await write(self, dest, data);
}

rt::Task<nb::object> save_recording(nb::object self, nb::object session_id, nb::object data, nb::object ext) {
    constexpr const char* op = "local.save_recording";
    std::string sid = session_segment(session_id, op);
    std::string name = "recording." + recording_extension(ext, op);
    payload_size(data, false, "recording", op);
    co_return co_await write(self, join(self.attr("_root"), {sid, name}), data);
}

rt::Task<nb::object> save_history(nb::object self, nb::object session_id, nb::object data) {
    constexpr const char* op = "local.save_history";
    std::string sid = session_segment(session_id, op);
    payload_size(data, false, "trajectory", op);
    co_return co_await write(self, join(self.attr("_root"), {sid, kHistoryFile}), data);
}

// The path of a session's history.json that `uri` names, or ArtifactConfigError. Only that
// shape is admitted, textually and with no symbolic link on the way: a reference from a resume
// token can never reach another artifact, another file, or anything outside the root.
nb::object admit_history_uri(nb::handle self, nb::object uri) {
    if (!PyUnicode_Check(uri.ptr())) rt::raise(PyExc_TypeError, "uri must be a str, not " + rt::type_name_of(uri));
    nb::object root = self.attr("_root");
    std::string root_text = rt::utf8(root);
    std::string prefix = root_text == "/" ? root_text : root_text + "/";
    auto [scheme, ignored] = split_uri(rt::utf8(uri));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool file_scheme = scheme == "file";

    nb::object path;
    bool below_root = false;
    bool admitted = false;
    if (file_scheme) {
        path = path_from_uri(uri);
        std::string text = rt::utf8(path);
        below_root = text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
        if (below_root) {
            std::string rest = text.substr(prefix.size());
            std::string suffix = std::string("/") + kHistoryFile;
            admitted = rest.size() > suffix.size() &&
                       rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                       is_session_segment(rest.substr(0, rest.size() - suffix.size())) &&
                       rt::equals(rt::cached_import("os.path", "realpath")(path), path);
        }
    }
    if (!admitted) {
        std::string detail = "history uri '" + rt::utf8(uri) + "' " +
                             (below_root ? "does not name a session's " + std::string(kHistoryFile) + " under "
                                         : std::string("is not under ")) +
                             rt::utf8(file_uri(root));
        refuse(kForeignHistory, "local.resolve_history_uri", "foreign_history_uri", detail);
    }
    return path;
}

rt::Task<nb::object> read_bounded(nb::object file, size_t limit) {
    rt::Local fd = file.attr("fileno")();
    auto size = nb::cast<size_t>(rt::cached_import("os", "fstat")(fd).attr("st_size"));
    // One byte beyond the limit tells a file that grew past it since.
    co_return co_await file.attr("read")(std::min(size, limit) + 1);
}

rt::Task<nb::object> load_history(nb::object self, nb::object uri) {
    rt::Local path = admit_history_uri(self, uri);
    auto limit = nb::cast<size_t>(self.attr("_max_history_bytes"));
    rt::Local opener = rt::cached_import("functools", "partial")(read_opener.get(), self.attr("_root"));
    rt::Local opened = rt::import_attr("aiofiles", "open")(path, "rb", "opener"_a = opener);
    rt::Local data = co_await rt::async_with(opened, [limit](nb::object file) { return read_bounded(file, limit); });
    if (nb::len(data) > limit) refuse_history_too_large(limit, "local.load_history");
    co_return data;
}

rt::Task<nb::object> delete_history(nb::object self, nb::object uri) {
    rt::Local path = admit_history_uri(self, uri);
    co_await rt::in_thread(remove_job, self.attr("_root"), path);
    co_return nb::none();
}

void init(nb::module_ m) {
    rt::import_submodule("errors");
    nb::module_ base = rt::import_submodule("artifact.base");
    m.attr("__doc__") = "The artifact store on local files, named by file:// URIs.";

    write_job = rt::function(&write_whole, {"_write_whole", "_write_whole", "tolva_computer_use.artifact.local"},
                             rt::Sig("root, path, data"));
    remove_job = rt::function(&remove_below, {"_remove_below", "_remove_below", "tolva_computer_use.artifact.local"},
                              rt::Sig("root, path"));
    read_opener =
        rt::function(&open_for_read, {"_open_for_read", "_open_for_read", "tolva_computer_use.artifact.local"},
                     rt::Sig("root, path, flags"));
    check_root_job = rt::function(&check_root, {"_check_root", "_check_root", "tolva_computer_use.artifact.local"},
                                  rt::Sig("root"));
    m.attr("_write_whole") = write_job.get();
    m.attr("_check_root") = check_root_job.get();
    m.attr("_open_for_read") = read_opener.get();
    m.attr("_remove_below") = remove_job.get();

    rt::ClassBuilder b("LocalArtifact", m);
    b.base(base.attr("BaseArtifact"));
    b.doc("Artifacts as files below `local_artifact_dir`, one directory per session, named by file:// URIs.");
    b.attr("supports_history", nb::bool_(true));
    b.def("__init__", "self, config", &init_store);
    b.def("_ensure_usable", "self", &ensure_usable,
          rt::doc("Make the root and write to it once; ConfigError naming it and why when either fails."));
    b.def("_session_dir", "self, session_id", &session_dir, rt::doc("The session's directory below the root."));
    b.def("_write", "self, dest, data", &write, rt::doc("Write `data` to `dest` (owner-only); return its URI."));
    b.def("save_screenshot", "self, session_id, seq, data", &save_screenshot,
          rt::doc("Write screenshot_<seq, 4 digits>.png in the session's directory; return its file:// URI."));
    b.def("save_file", "self, session_id, path, data", &save_file,
          rt::doc("Write the sandbox file at `path` below the session's files/; return its file:// URI."));
    b.def("save_recording", "self, session_id, data, ext", &save_recording,
          rt::doc("Write recording.<ext> in the session's directory; return its file:// URI."));
    b.def("save_history", "self, session_id, data", &save_history,
          rt::doc("Write the session's history.json; return its file:// URI, the stable history reference."));
    b.def("load_history", "self, uri", &load_history,
          rt::doc("The bytes of the session history.json below the root that `uri` names."));
    b.def("delete_history", "self, uri", &delete_history,
          rt::doc("Remove the session history.json below the root that `uri` names; a missing one counts as removed."));
    b.def_static("_path_from_uri", "uri", &path_from_uri, rt::doc("The file path a file:// URI names."));
    b.build();
}

}  // namespace tolva::cu::artifact::local

TOLVA_SUBMODULE("artifact.local", tolva::cu::artifact::local::init);
