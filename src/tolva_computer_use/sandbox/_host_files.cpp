// tolva_computer_use.sandbox.local, the host's files: LocalDesktopSandbox's read_file and
// write_file. A read takes regular files only (not a directory, a device or a FIFO, which could
// block or never end), up to the bound of the setting read_file_max_bytes, counted as it reads,
// a chunk at a time on the worker pool; a cancelled caller stops it at the next chunk. Paths are
// absolute by the host's own rules.
#include "tolva_computer_use/sandbox/_local.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::sandbox_local {

namespace {

// What a read takes at a time.
constexpr long long kReadChunkBytes = 1024 * 1024;

nb::object host_path(nb::handle self, nb::handle path, const char* operation) {
    bool windows = rt::utf8(self.attr("_environment")) == "windows";
    nb::object text = arguments::file_path(
        path, operation, windows ? arguments::FileSystem::HostWindows : arguments::FileSystem::HostPosix);
    return rt::cached_import("pathlib", "Path")(text);
}

// On the worker: opens `file` to read, refusing a symbolic link that leads to no file (dangling,
// or a loop) by its kind, as every provider does; any other failure is the system's own.
nb::object open_to_read(nb::handle os, nb::handle file, long flags) {
    try {
        return os.attr("open")(file, flags);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::object code = rt::attr_or_none(e.value(), "errno");
        bool no_file = PyLong_Check(code.ptr()) && (rt::equals(code, rt::cached_import("errno", "ENOENT")) ||
                                                    rt::equals(code, rt::cached_import("errno", "ELOOP")));
        if (!no_file || !rt::truthy(nb::handle(file).attr("is_symlink")())) throw;
    }
    arguments::refuse_file_kind(arguments::kBrokenLinkKind);
}

// On the worker: the whole content of the regular file `file`, up to `bound` bytes, read a chunk
// at a time; ends early, the file closed, once `stop` is set.
nb::object read_regular_file(nb::handle file, long long bound, const std::shared_ptr<bool>& stop) {
    nb::object os = rt::import_module("os");
    // Not blocking: opening a FIFO would otherwise wait for a writer. Regular files ignore it.
    long flags = nb::cast<long>(os.attr("O_RDONLY")) | nb::cast<long>(nb::getattr(os, "O_NONBLOCK", nb::int_(0))) |
                 nb::cast<long>(nb::getattr(os, "O_BINARY", nb::int_(0)));
    nb::object fd = open_to_read(os, file, flags);
    std::exception_ptr failure;
    BoundedRead content(bound);
    try {
        long mode = nb::cast<long>(os.attr("fstat")(fd).attr("st_mode"));
        if (const char* kind = arguments::file_kind_of_mode(mode)) arguments::refuse_file_kind(kind);
        content.stated(os.attr("fstat")(fd).attr("st_size"));
        // The size given is not to be trusted (files of /proc give none, a log grows): what is read
        // counts.
        for (;;) {
            if (*stop) break;
            long long want = std::min<long long>(kReadChunkBytes, bound - content.total() + 1);
            nb::object chunk = rt::import_attr("os", "read")(fd, want);
            Py_ssize_t n = PyBytes_Size(chunk.ptr());
            if (n < 0) throw nb::python_error();
            if (n == 0) break;
            content.add(chunk);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    rt::import_attr("os", "close")(fd);
    if (failure) std::rethrow_exception(failure);
    if (*stop) return nb::none();
    return content.take();
}

}  // namespace

rt::Task<nb::object> read_file(nb::object self, nb::object path) {
    rt::Local file = host_path(self, path, "read_file");
    long long bound = read_file_limit(self);
    // Read on the worker; a cancelled caller stops the reading at the next chunk. A failure of the
    // host's (a missing file, a read the kernel refuses, a NUL in the path) is the sandbox's
    // DesktopError, as on every provider, raised from the operating system's own error.
    auto stop = std::make_shared<bool>(false);
    rt::Local job = nb::cpp_function([file, bound, stop]() { return read_regular_file(file, bound, stop); });
    auto read = co_await rt::capture(raising_as(
        err::DesktopError, "local.read_file",
        rt::to_thread_py(job, nb::borrow<nb::args>(nb::tuple()), nb::borrow<nb::kwargs>(nb::dict()))));
    if (read.cancelled()) *stop = true;
    co_return std::move(read.value());
}

// A missing parent directory is made, as the remote desktops' file services make it: a task's
// input files go into a new sandbox, where no directory of the caller's own exists yet.
rt::Task<> write_file(nb::object self, nb::object path, nb::object data) {
    rt::Local file = host_path(self, path, "write_file");
    rt::Local bytes = arguments::file_data(data);
    rt::Local job = nb::cpp_function([file = nb::object(file), bytes = nb::object(bytes)]() {
        file.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        return file.attr("write_bytes")(bytes);
    });
    co_await raising_as(err::DesktopError, "local.write_file", rt::in_thread(job));
}

}  // namespace tolva::cu::sandbox_local
