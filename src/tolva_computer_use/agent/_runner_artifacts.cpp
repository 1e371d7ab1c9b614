// tolva_computer_use.agent.runner, kit-private: what a task stores besides its recording: the step
// screenshots, the files retrieved from the sandbox at its end, and the bounds and warnings of
// every upload.
//
//  - Bounded: one upload (a screenshot, a retrieved file, a recording), every attempt of the store
//    included, is given up after the setting artifact_upload_timeout; the uploads of one task
//    together (its task end's, and its step screenshots' that failed) after three times that. Past
//    the task's bound, its remaining artifacts are given up at once. Each artifact given up is a
//    warning naming it.
//  - Said: a warning names what was not kept and why, in the words of the store in use: the kit
//    error's message of an object store, the operating system's cause and the path of the local
//    directory (no space left, a name too long, a directory in the file's place). Step screenshots
//    that could not be kept are one warning on the task's result, with how many and why.
//  - Each task's own: the files a task retrieves are stored under a name of their own (the
//    session id for the session's first retrieval, a name of its own for each later one), so a
//    later task's files never replace what an earlier result names. Screenshots are numbered per
//    session, so theirs never meet.
//  - One at a time: files are read from the sandbox and stored one after the other, so a
//    retrieval holds one file in memory however many are asked for. A read that finds the sandbox
//    ended ends the retrieval: the files left are one warning, and no request is sent for them.
#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/agent/_runner.hpp"
#include "tolva_computer_use/artifact/base.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/metrics.hpp"
#include "tolva_computer_use/observability/tracing.hpp"
#include "tolva_computer_use/sandbox/base.hpp"
#include "tolva_computer_use/types.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::runner {

namespace {

// A task's uploads together may take this many times artifact_upload_timeout.
constexpr double kTaskUploadsFactor = 3.0;
// How many screenshot numbers the warning of lost step screenshots lists.
constexpr size_t kListedScreenshots = 10;

double upload_timeout(nb::handle self) { return nb::cast<double>(config_of(self).attr("artifact_upload_timeout")); }

std::string seconds_text(double seconds) { return rt::utf8(nb::str(rt::cached_import("builtins", "format")(seconds, "g"))); }

// Why an OSError kept an artifact from the local directory, with what to do about it.
std::string os_error_cause(nb::handle exc) {
    nb::object code = rt::attr_or_none(exc, "errno");
    nb::object name = rt::attr_or_none(exc, "filename");
    nb::object text = rt::attr_or_none(exc, "strerror");
    std::string file = rt::utf8(nb::str(nb::handle(name)));
    std::string dir = rt::utf8(nb::str(nb::handle(rt::cached_import("os.path", "dirname")(name))));
    long error = PyLong_Check(code.ptr()) ? nb::cast<long>(code) : 0;
    switch (error) {
        case ENOSPC:
            return "no space left on the device of " + dir + " (writing " + file +
                   "). Free space there, or set TOLVACU_LOCAL_ARTIFACT_DIR to a directory with room";
        case EDQUOT:
            return "the disk quota of " + dir + " is used up (writing " + file +
                   "). Free space there, or set TOLVACU_LOCAL_ARTIFACT_DIR to a directory with room";
        case EMFILE:
            return "too many open files in this process (writing " + file +
                   "): the limit of open file descriptors (ulimit -n) is reached. Raise it, or run fewer tasks "
                   "at once";
        case ENFILE:
            return "too many open files on this machine (writing " + file + "). Close some, or run fewer tasks at once";
        case ENAMETOOLONG:
            return "the name " + file + " is longer than the file system of " + dir +
                   " takes. Retrieve the file under a shorter name, or set TOLVACU_LOCAL_ARTIFACT_DIR to a directory "
                   "on another file system";
        case EISDIR:
            return file + " is a directory, which the store does not replace";
        case ENOTDIR:
            return "a part of " + file + " is a file, where a directory would have to be";
        case ELOOP:
            return file + " is a symbolic link, which the store does not follow";
        case EACCES:
        case EPERM:
            return "permission denied writing " + file + ". Set TOLVACU_LOCAL_ARTIFACT_DIR to a directory this "
                   "process may write";
        case EROFS:
            return dir + " is on a read-only file system. Set TOLVACU_LOCAL_ARTIFACT_DIR to a writable directory";
        case EFBIG:
            return "the file is larger than this process may write (ulimit -f), writing " + file;
        default:
            break;
    }
    std::string why = text.is_none() ? rt::utf8(nb::str(exc)) : rt::utf8(nb::str(nb::handle(text)));
    return why + " (" + file + ")";
}

// `error` of the kit again, of its own class and with its debug information, saying `message`.
nb::object restated(nb::handle error, const std::string& message, nb::handle cause) {
    nb::object text = mask_output(rt::str_of(message), error);
    nb::object info = rt::attr_or_none(error, "debug_info");
    nb::object out = PyDict_Check(info.ptr()) ? reclassify(error, error.type(), text) : error.type()(text);
    rt::set_cause(out, cause);
    return out;
}

}  // namespace

// The kit's error for an artifact (`what`, as a sentence begins: "The sandbox file '/a'") that
// `exc` kept from the store: its own class and code when it is one of the kit's, else an
// ArtifactStoreError, its message saying what was not kept and why.
nb::object not_kept(const std::string& what, nb::handle exc, const char* operation) {
    // An error of the file system names its file; a library's OSError (a refused connection) does
    // not, and is no file's to explain.
    if (rt::is_instance(exc, PyExc_OSError) && PyLong_Check(rt::attr_or_none(exc, "errno").ptr()) &&
        !rt::attr_or_none(exc, "filename").is_none()) {
        nb::object base = translate_error(exc, operation, err::ArtifactStoreError);
        return restated(base, what + " was not kept: " + os_error_cause(exc) + ".", exc);
    }
    nb::object base = as_sdk_error(exc, operation, err::ArtifactStoreError);
    nb::object message = rt::attr_or_none(base, "message");
    std::string said = message.is_none() ? std::string() : rt::utf8(nb::str(nb::handle(message)));
    // Given up by the bounds of uploads: it says so already.
    if (said.rfind(what + " was not kept", 0) == 0) return base;
    return restated(base, what + " was not kept." + (said.empty() ? "" : " " + said), exc);
}

void start_upload_account(nb::handle self) {
    self.attr("_upload_time_left") = kTaskUploadsFactor * upload_timeout(self);
    self.attr("_screenshot_failures") = nb::list();
    self.attr("_task_screenshots") = 0;
}

rt::Task<nb::object> bounded_save(nb::object self, std::string what, std::function<nb::object()> save,
                                  bool always_counts) {
    double timeout = upload_timeout(self);
    double left = nb::cast<double>(self.attr("_upload_time_left"));
    if (left <= 0) {
        raise_message(err::ArtifactStoreError,
                      what + " was not kept: the task's uploads had already taken the " +
                          seconds_text(kTaskUploadsFactor * timeout) +
                          " seconds they may take together (three times the setting artifact_upload_timeout).");
    }
    double bound = std::min(timeout, left);
    double start = now();
    // Made here, so that an upload given up unstarted leaves no coroutine never awaited.
    rt::Local work = save();
    auto out = co_await rt::capture(rt::with_timeout(bound, work, what));
    double spent = now() - start;
    if (always_counts || !out) {
        self.attr("_upload_time_left") = nb::cast<double>(self.attr("_upload_time_left")) - spent;
    }
    if (out) co_return std::move(out.value());
    if (!out.cancelled() && PyErr_GivenExceptionMatches(out.exception().ptr(), PyExc_TimeoutError) &&
        spent >= bound * 0.99) {
        bool own = bound >= timeout;
        rt::Local error = err::ArtifactStoreError(mask_output(rt::str_of(
            what + " was not kept: its upload took longer than the " + seconds_text(bound) + " seconds " +
            (own ? std::string("an upload may take (the setting artifact_upload_timeout).")
                 : "the task's uploads had left of the " + seconds_text(kTaskUploadsFactor * timeout) +
                       " they may take together (three times the setting artifact_upload_timeout)."))));
        rt::raise_from(error, out.exception());
    }
    out.rethrow();
}

// ---- step screenshots -------------------------------------------------------------------------------

namespace {

// A step's screenshot is held to the bound the sandboxes' own are held to, weighed by what its
// Base64 text stands for before anything is decoded, stored or kept.
void check_step_screenshot(nb::handle self, nb::handle text) {
    long long limit = nb::cast<long long>(screenshot_bound(config_of(self)));
    auto size = rt::b64decoded_size_over(text, static_cast<unsigned long long>(limit));
    if (!size) return;
    raise_message(err::ArtifactStoreError, "The step's screenshot is " + std::to_string(*size) +
                                               " bytes, over the bound of " + std::to_string(limit) +
                                               " bytes (the setting screenshot_max_bytes); it is not stored.");
}

// Saves one step screenshot and lists its URL for the task's result.
rt::Task<void> save_and_list(nb::object self, nb::object seq, nb::object data) {
    double start = now();
    rt::Local store = self.attr("_artifact_store");
    rt::Local sid = session_id_of(self);
    std::string what = "Step screenshot " + std::to_string(nb::cast<long long>(seq));
    auto save = [store = nb::object(store), sid = nb::object(sid), seq, data] {
        return store.attr("save_screenshot")(sid, seq, data);
    };
    rt::Local url = co_await traced("tolvacu.artifact.upload", {{"kind", nb::str("screenshot")}},
                                    bounded_save(self, std::move(what), std::move(save), false));
    metrics::record_artifact_upload(nb::float_(now() - start), nb::str("screenshot"));
    if (PyUnicode_Check(url.ptr()) && PyUnicode_GET_LENGTH(url.ptr()) > 0) {
        self.attr("_screenshot_urls").attr("append")(url);
    }
}

rt::Task<void> store_screenshot(nb::object self, nb::object seq, nb::object text) {
    check_step_screenshot(self, text);
    rt::Local data = nb::none();
    try {
        data = rt::b64decode(text);
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e) || !e.matches(PyExc_ValueError)) throw;
        nb::object failure = nb::borrow(e.value());
        rt::Local error = err::ArtifactStoreError(rt::str_of("Step screenshot " + std::to_string(nb::cast<long long>(seq)) +
                                                            " was not kept: its Base64 text could not be decoded."));
        rt::raise_from(error, failure);
    }
    if (self.attr("_recorder").is_none()) keep_frame(self, data);
    // To its end, within the bounds of uploads: a save that a cancelled reader cut short after the
    // store had taken it would leave a screenshot that no result lists.
    rt::Local done = co_await rt::to_completion(rt::spawn(save_and_list(self, seq, data), "tolvacu-screenshot"));
}

}  // namespace

rt::Task<void> save_screenshot(nb::object self, nb::object event) {
    rt::Local text = event.attr("screenshot_b64");
    if (text.is_none() || !rt::truthy(text)) co_return;
    rt::Local seq = self.attr("_screenshot_seq");
    self.attr("_screenshot_seq") = nb::int_(nb::cast<long long>(seq) + 1);
    self.attr("_task_screenshots") = nb::cast<long long>(self.attr("_task_screenshots")) + 1;
    ExtraSecretValues masked(output_secrets(self));
    auto stored = co_await rt::attempt(store_screenshot(self, seq, text));
    if (stored) co_return;
    metrics::inc_artifact_upload_failure(nb::str("screenshot"));
    std::string what = "Step screenshot " + std::to_string(nb::cast<long long>(seq));
    rt::Local error = not_kept(what, stored.exception(), "runner.save_screenshot");
    self.attr("_screenshot_failures").attr("append")(nb::make_tuple(seq, error));
    logger.warning("screenshot_save_failed", "session_id"_a = session_id_of(self), "seq"_a = seq,
                   "exc_info"_a = error);
}

void keep_step_frame(nb::object self, nb::object event) {
    rt::Local text = event.attr("screenshot_b64");
    if (!self.attr("_recorder").is_none() || text.is_none() || !rt::truthy(text)) return;
    ExtraSecretValues masked(output_secrets(self));
    try {
        check_step_screenshot(self, text);
        keep_frame(self, rt::b64decode(text));
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e) || (!e.matches(PyExc_ValueError) && !e.matches(err::ArtifactStoreError))) throw;
        // One frame fewer in the GIF; the task goes on.
        logger.warning("step_frame_skipped", "session_id"_a = session_id_of(self), "exc_info"_a = nb::borrow(e.value()));
    }
}

void warn_lost_screenshots(nb::handle self, nb::handle warnings) {
    nb::list failures = nb::borrow<nb::list>(self.attr("_screenshot_failures"));
    size_t lost = nb::len(failures);
    long long taken = nb::cast<long long>(self.attr("_task_screenshots"));
    self.attr("_screenshot_failures") = nb::list();
    self.attr("_task_screenshots") = 0;
    if (lost == 0) return;
    std::string numbers;
    for (size_t i = 0; i < std::min(lost, kListedScreenshots); ++i) {
        numbers += (i ? ", " : "") + std::to_string(nb::cast<long long>(failures[i][0]));
    }
    if (lost > kListedScreenshots) numbers += ", ...";
    nb::object last = failures[lost - 1][1];
    std::string message = std::to_string(lost) + " of " + std::to_string(std::max<long long>(taken, lost)) +
                          " step screenshots of this task were not kept (" + numbers + "); the last: " +
                          rt::utf8(nb::str(nb::handle(rt::attr_or_none(last, "message"))));
    nb::object cause = nb::steal(PyException_GetCause(last.ptr()));
    record(self, restated(last, message, cause.is_valid() ? nb::handle(cause) : nb::handle(last)),
           err::ArtifactStoreError, "screenshot_upload", warnings);
}

// ---- retrieved files --------------------------------------------------------------------------------

namespace {

// How many of the files left behind by a sandbox that ended the warning names.
constexpr size_t kListedFiles = 10;

// One file: checked, read from the sandbox, stored under the task's own session name; (its URL,
// None), or (the empty text, None) with a warning naming it. A read that says the sandbox has
// ended gives ("", its error) and no warning: no file after it can be read either.
rt::Task<nb::object> retrieve_file(nb::object self, nb::object sandbox, nb::object key, nb::object path,
                                   nb::object warnings) {
    std::string what = "The sandbox file " + quoted(path);
    // A path the stores would refuse is refused before the sandbox is asked for its bytes.
    auto checked = co_await rt::attempt([&]() -> rt::Task<void> {
        nb::object text = PyUnicode_Check(path.ptr()) ? nb::object(path) : rt::cached_import("os", "fspath")(path);
        (void)artifact::sandbox_path_segments(text, "runner.retrieve_file");
        co_return;
    });
    if (!checked) {
        metrics::inc_artifact_upload_failure(nb::str("file"));
        record(self, checked.exception(), err::ArtifactStoreError, "file_retrieval", warnings);
        co_return nb::make_tuple(nb::str(""), nb::none());
    }
    rt::Local read_failure = nb::none();
    auto out = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        auto read = co_await rt::attempt(sandbox.attr("read_file")(path));
        if (!read) {
            read_failure = read.exception();
            read.rethrow();
        }
        rt::Local data = std::move(read.value());
        rt::Local store = self.attr("_artifact_store");
        auto save = [store = nb::object(store), key, path, data = nb::object(data)] {
            return store.attr("save_file")(key, path, data);
        };
        data = nb::none();
        rt::Local url = co_await bounded_save(self, what, save, true);
        logger.debug("file_retrieved", "path"_a = path);
        co_return url;
    });
    if (out) co_return nb::make_tuple(std::move(out.value()), nb::none());
    metrics::inc_artifact_upload_failure(nb::str("file"));
    rt::Local exc = out.exception();
    if (read_failure.is(exc) && sandbox_ended(exc)) co_return nb::make_tuple(nb::str(""), nb::object(exc));
    // A failed read is the sandbox's to explain: its error keeps its own message.
    nb::object error = read_failure.is(exc) && rt::is_instance(exc, err::TolvaComputerUseError)
                           ? restated(exc, what + " could not be read. " + rt::utf8(nb::str(nb::handle(exc.attr("message")))), exc)
                           : not_kept(what, exc, "runner.retrieve_file");
    record(self, error, err::ArtifactStoreError, "file_retrieval", warnings);
    co_return nb::make_tuple(nb::str(""), nb::none());
}

// The one warning for the files `left` (from the one whose read found the sandbox ended on) of the
// `asked` a retrieval had: how many, the first of them by name, and the sandbox's error.
void warn_files_left(nb::handle self, nb::handle left, size_t asked, nb::handle ended, nb::handle warnings) {
    size_t count = nb::len(left);
    std::string names;
    for (size_t i = 0; i < std::min(count, kListedFiles); ++i) names += (i ? ", " : "") + quoted(left[i]);
    if (count > kListedFiles) names += " and " + std::to_string(count - kListedFiles) + " more";
    nb::object error = as_sdk_error(ended, "runner.retrieve_file", err::DesktopError);
    nb::object said = rt::attr_or_none(error, "message");
    std::string message = "The sandbox had ended, so " + std::to_string(count) + " of the " + std::to_string(asked) +
                          " files to retrieve were not: " + names + "." +
                          (said.is_none() ? "" : " " + rt::utf8(nb::str(nb::handle(said))));
    record(self, restated(error, message, ended), err::ArtifactStoreError, "file_retrieval", warnings);
}

}  // namespace

rt::Task<nb::object> upload_retrieved_files(nb::object self, nb::object paths, nb::object warnings) {
    nb::dict urls;
    rt::Local sandbox = ready_sandbox(self);
    if (sandbox.is_none()) co_return urls;
    rt::Local key = next_key(self, "_file_retrievals", "files");
    // One at a time: a retrieval holds one file in memory, whatever their number.
    rt::Local items = nb::list(paths);
    size_t count = nb::len(items);
    for (size_t i = 0; i < count; ++i) {
        rt::Local path = items[i];
        rt::Local got = co_await retrieve_file(self, sandbox, key, path, warnings);
        urls[path] = got[0];
        if (got[1].is_none()) continue;
        // Nothing more is asked of a sandbox that has ended: the files left are one warning.
        nb::list left = nb::steal<nb::list>(PyList_GetSlice(items.ptr(), static_cast<Py_ssize_t>(i),
                                                            static_cast<Py_ssize_t>(count)));
        if (!left.is_valid()) throw nb::python_error();
        for (size_t j = i + 1; j < count; ++j) {
            // A path asked for twice keeps the URL of its earlier retrieval.
            if (!urls.contains(items[j])) urls[items[j]] = nb::str("");
            metrics::inc_artifact_upload_failure(nb::str("file"));
        }
        warn_files_left(self, left, count, got[1], warnings);
        break;
    }
    co_return urls;
}

}  // namespace tolva::cu::runner
