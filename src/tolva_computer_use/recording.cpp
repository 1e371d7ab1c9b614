// tolva_computer_use.recording: the recording of a sandbox's live view, and its fallback.
//
// PlaywrightRecorder opens the noVNC live-view page in a headless Chromium through Playwright's
// asynchronous interface, with the browser context's video recording on, lets the browser record
// on its own while the task runs, and at the end hands back the WebM the context wrote.
// ScreenshotStitcher makes an animated GIF of the step screenshots when there is no video;
// ScreenshotAnimation (_recording_animation.cpp), which the runner uses, builds the same GIF while
// the task runs, a frame at a time.
//
// The recorder owns things outside the process (a temporary directory, Playwright's driver, a
// browser) and never leaves them behind:
//  - a start that fails, or is cancelled, releases what it had acquired before the failure goes on
//    (the runner drops such a recorder without stopping it);
//  - stop runs every step of the shutdown whatever the earlier ones did, so a context that cannot
//    be closed still has its browser closed and its driver stopped;
//  - every Playwright call has a deadline, so a hung browser or driver cannot hold up a task end
//    or a teardown, and a driver that does not stop in time is killed;
//  - the directory is made, listed, read and removed on the worker pool, never on the event loop;
//  - the directory is also the temporary directory of the driver and the browser (see "the
//    driver's temporary directory"), so what they make there goes with the recording too.
// The live-view address may carry a credential (a token in its query, user information). Only an
// http or https address is opened, and while the recorder works its credentials are secret values
// of the context: Playwright's own texts that quote the address (a failed navigation) are masked
// in every log line, and an error raised meanwhile remembers them for whoever reports it.
//
// The stitcher holds at most two decoded frames at a time, however many screenshots it is given:
// each screenshot is decoded, the region that changed since the previous one is encoded by Pillow
// as a GIF image of its own, and that image's blocks are appended to the animation. Its coroutine
// form runs the whole stitch on the worker pool.
//
// Outline: log and time-outs; the record directory; PlaywrightRecorder (start, the shutdown
// sequence, stop); ScreenshotStitcher; the probes; registration. The GIF blocks the stitcher
// writes are in _recording_gif.cpp.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_child_environment.hpp"
#include "tolva_computer_use/_recording.hpp"
#include "tolva_computer_use/_recording_gif.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_urls.hpp"
#include "tolva_computer_use/recording.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/un.h>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::recording {

constexpr const char* kTmpPrefix = "tolvacu-recording-";
// Playwright's own time-out of the navigation, in milliseconds.
constexpr long kGotoTimeoutMs = 15000;
// Every other Playwright call: starting and stopping the driver, launching and closing the browser,
// creating the context and the page.
constexpr double kCallTimeoutSeconds = 30.0;
// Closing the context finishes the video file, which takes longer the longer the recording.
constexpr double kCloseTimeoutSeconds = 60.0;
constexpr const char* kNeedsPlaywright =
    "Recording the live view needs Playwright. Install tolva-computer-use[recording], then run "
    "tolva-computer-use-setup to install its browser.";

constinit Logger logger{"recording"};

// ---- the record directory ----------------------------------------------------------------------

// Record directories whose removal failed, most often for want of file descriptors (a removal needs
// some, and a process out of them is what makes recordings fail): each later removal tries them
// again, and so does the process's exit, once its runs have given their descriptors back. Touched
// with the GIL only.
// Every record directory made and not yet removed is listed too (open_dirs): a recording whose stop
// never ran to its end (cut short by a loop's end that gave it up at its deadline, or never called)
// leaves its directory to the process's exit, which removes it, or to an end that skips the exit's
// callbacks and calls remove_record_dirs itself (the client's stop at a second Ctrl-C).
// Both lists are the process's own: a child of os.fork() starts with them empty, so its exit never
// removes the directories of its parent's recordings, which go on there.
rt::Pinned leftover_dirs;  // a list, made at the first
rt::Pinned open_dirs;      // a set, made at the first
rt::Pinned retry_at_exit;

void remove_leftovers();

void at_exit_too() {
    if (retry_at_exit) return;
    leftover_dirs = nb::list();
    open_dirs = nb::set();
    retry_at_exit = nb::cpp_function([]() { remove_record_dirs(); });
    rt::cached_import("atexit", "register")(retry_at_exit.get());
    rt::cached_import("os", "register_at_fork")("after_in_child"_a = nb::cpp_function([]() {
        nb::borrow<nb::list>(leftover_dirs.get()).attr("clear")();
        nb::borrow<nb::set>(open_dirs.get()).clear();
    }));
}

void note_open(nb::handle path) {
    at_exit_too();
    nb::borrow<nb::set>(open_dirs.get()).add(path);
}

bool removed(nb::handle path) {
    rt::import_attr("shutil", "rmtree")(path, "ignore_errors"_a = true);
    bool gone = !rt::truthy(rt::cached_import("os.path", "lexists")(path));
    if (gone && open_dirs) nb::borrow<nb::set>(open_dirs.get()).discard(path);
    return gone;
}

void remove_leftovers() {
    if (!leftover_dirs) return;
    nb::list dirs = nb::borrow<nb::list>(leftover_dirs.get());
    nb::list still;
    for (nb::handle dir : nb::list(dirs)) {
        if (!removed(dir)) still.append(dir);
    }
    dirs.attr("clear")();
    dirs.attr("extend")(still);
}

void remove_record_dirs() {
    if (!retry_at_exit) return;
    remove_leftovers();
    for (nb::handle dir : nb::list(nb::borrow<nb::set>(open_dirs.get()))) {
        rt::import_attr("shutil", "rmtree")(dir, "ignore_errors"_a = true);
    }
}

void remove_tree(nb::handle path) {
    remove_leftovers();
    if (removed(path)) return;
    at_exit_too();
    nb::borrow<nb::list>(leftover_dirs.get()).append(path);
    logger.warning("recorder_tmp_dir_left", "tmp_dir"_a = nb::str(nb::handle(path)),
                   "retry"_a = "at the next recording's removal, and at the process's exit");
}

// The job that removes a record directory, on the worker pool.
rt::Pinned remove_job;

nb::object remove_tree_job(nb::handle path) {
    if (!remove_job) remove_job = nb::cpp_function([](nb::object dir) { remove_tree(dir); });
    return rt::in_thread(remove_job.get(), path);
}

// Removes the directory on the worker pool without waiting: for paths where the caller is being
// cancelled and must not await any more. A job handed to the pool runs even when nobody awaits it.
void remove_tree_later(nb::handle path) { (void)remove_tree_job(path); }

// The job and the coroutine awaiting it agree, both holding the GIL, on who removes a directory
// made for a caller that was cancelled meanwhile: the job when it finishes after the cancellation,
// the coroutine when the job had already finished.
struct PendingDirectory {
    bool abandoned = false;
    nb::object path;
};

rt::Task<nb::object> make_record_dir() {
    auto pending = std::make_shared<PendingDirectory>();
    rt::Local job = nb::cpp_function([pending]() -> nb::object {
        rt::Local path = rt::import_attr("tempfile", "mkdtemp")("prefix"_a = kTmpPrefix);
        note_open(path);
        if (pending->abandoned) {
            remove_tree(path);
            return nb::none();
        }
        pending->path = path;
        return path;
    });
    auto out = co_await rt::capture(rt::in_thread(job));
    if (!out) {
        pending->abandoned = true;
        if (pending->path.is_valid()) remove_tree_later(pending->path);
        out.rethrow();
    }
    co_return std::move(out.value());
}

// The first "*.webm" of the directory, in ascending order of the paths, read whole; None when
// there is none. Runs on the worker pool.
nb::object read_first_video(nb::object dir) {
    nb::object found =
        rt::cached_import("builtins", "sorted")(rt::cached_import("pathlib", "Path")(dir).attr("glob")("*.webm"));
    if (nb::len(found) == 0) return nb::none();
    return nb::borrow<nb::list>(found)[0].attr("read_bytes")();
}

// ---- the driver's temporary directory -----------------------------------------------------------
//
// Playwright's driver makes the browser's profile and an artifacts directory in its temporary
// directory and removes them itself when the browser ends, which it does not always manage (a
// browser that cannot be launched leaves both behind), and the browser makes more of its own
// there. A recorder's driver gets the record directory as its TMPDIR, however deep it lies, so
// that all of it goes with the recording, and no credential of the kit (_child_environment.hpp):
// the browser and the video encoder it starts inherit its environment. A record directory too deep
// for the browser's socket is the driver's alone: the browser is then launched with the process's
// environment, without the kit's credentials. Playwright builds its driver's environment from
// os.environ with a function of its own, and offers no other way in: that function is wrapped,
// once per process, to change the environment of a driver started by a recorder (the context
// variable, set in the task that starts it, holds what to add) and nothing for any other. Where the
// wrapper cannot be put (a Playwright without that function), the driver keeps the process's
// environment.
//
// The same call names the pipe transport that is about to start the driver (its caller): the
// recorder keeps it, as the driver's process is handed to the manager only once the start has
// ended. A start cancelled from outside (an application cancelling every task, Playwright's own
// tasks among them) leaves the manager with nothing to stop, and the driver running on pipes of a
// loop about to close; the recorder ends it through the transport it kept.

rt::ContextVar* driver_env_var = nullptr;  // (what to add to the environment, the transports started)
rt::Pinned driver_env_wrapper;

// The `self` of the Python function calling the running C++ code; None without one.
nb::object callers_self() {
    PyFrameObject* caller = PyEval_GetFrame();  // borrowed; the wrapper runs no Python frame of its own
    if (caller == nullptr) return nb::none();
    nb::object locals = nb::steal(PyFrame_GetLocals(caller));
    if (!locals.is_valid()) throw nb::python_error();
    return locals.attr("get")("self");
}

nb::object driver_env(nb::handle original, nb::tuple args, nb::dict kwargs) {
    nb::object env = original(*args, **kwargs);
    nb::object start = driver_env_var->get();
    if (!PyTuple_Check(start.ptr()) || PyTuple_GET_SIZE(start.ptr()) != 2) return env;
    nb::object additions = nb::borrow(PyTuple_GET_ITEM(start.ptr(), 0));
    nb::object transports = nb::borrow(PyTuple_GET_ITEM(start.ptr(), 1));
    if (PyDict_Check(additions.ptr()) && PyDict_Check(env.ptr())) {
        drop_credentials(nb::borrow<nb::dict>(env));
        env.attr("update")(additions);
    }
    if (PyList_Check(transports.ptr())) {
        nb::object transport = callers_self();
        if (!transport.is_none()) transports.attr("append")(transport);
    }
    return env;
}

void route_driver_tmpdir() {
    constexpr const char* kTransport = "playwright._impl.transport";
    try {
        auto original = rt::try_import_attr(kTransport, "get_driver_env");
        if (!original || (driver_env_wrapper && original->is(driver_env_wrapper))) return;
        nb::object wrapped = *original;
        nb::object wrapper = rt::function(
            [wrapped](nb::tuple args, nb::dict kwargs) { return driver_env(wrapped, args, kwargs); },
            {"get_driver_env", "get_driver_env", "tolva_computer_use.recording"}, rt::Sig("*args, **kwargs"),
            rt::doc("Playwright's driver environment; for a recorder's driver without the kit's credentials and "
                    "with TMPDIR set to the record directory."));
        rt::import_module(kTransport).attr("get_driver_env") = wrapper;
        driver_env_wrapper = wrapper;
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        logger.debug("recorder_driver_tmpdir_not_routed", "exc_info"_a = nb::borrow(e.value()));
    }
}

// Chromium puts a socket below its temporary directory ("org.chromium.Chromium.XXXXXX/
// SingletonSocket"), and refuses to start when that path does not fit a socket address: a record
// directory too deep for it is not the browser's temporary directory.
bool fits_the_browsers_socket(nb::handle dir) {
    constexpr std::string_view kSocketBelow = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
    return rt::utf8(dir).size() + kSocketBelow.size() < sizeof(sockaddr_un{}.sun_path);
}

// ---- PlaywrightRecorder --------------------------------------------------------------------------

double seconds_attr(nb::handle self, const char* name) { return nb::cast<double>(self.attr(name)); }

// The live-view address's credentials, kept by start for the recorder's later work.
std::vector<std::string> url_secrets(nb::handle self) {
    std::vector<std::string> out;
    nb::object kept = rt::attr_or_none(self, "_secret_values");
    if (kept.is_none()) return out;
    for (nb::handle v : kept) out.push_back(rt::utf8(v));
    return out;
}

// Calls `fn(*args, **kwargs)` and awaits what it returns within `seconds`. The call is made inside
// the coroutine, so a failure of the call itself is the operation's failure like any other.
rt::Task<nb::object> call_within(double seconds, std::string what, nb::object fn, nb::tuple args, nb::dict kwargs) {
    co_return co_await rt::with_timeout(seconds, fn(*args, **kwargs), std::move(what));
}

rt::Task<nb::object> call_within(double seconds, std::string what, nb::object fn) {
    return call_within(seconds, std::move(what), std::move(fn), nb::tuple(), nb::dict());
}

void init_recorder(nb::object self) {
    self.attr("_tmp_dir") = nb::none();
    self.attr("_pw_cm") = nb::none();
    self.attr("_pw") = nb::none();
    self.attr("_browser") = nb::none();
    self.attr("_context") = nb::none();
    self.attr("_page") = nb::none();
    self.attr("_started") = false;
    self.attr("_secret_values") = nb::tuple();
    self.attr("_driver_transports") = nb::list();
}

[[noreturn]] void refuse(nb::handle error_type, const std::string& message) {
    rt::raise_instance(error_type(mask_output(rt::str_of(message))));
}

void check_size(nb::handle value, const char* name) {
    bool whole = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
    if (!whole)
        refuse(PyExc_TypeError,
               std::string(name) + " must be a whole number of pixels, not " + rt::type_name_of(value));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < 1 || v > 65535) {
        refuse(PyExc_ValueError, std::string(name) + " must be from 1 to 65535 pixels, not " + rt::safe_repr(value));
    }
}

// The recorder's Playwright driver process (asyncio's), reached through the client's pipe
// transport when it must be ended, or through the transport kept as it started the driver when the
// manager never got the client (a start cancelled from outside): Playwright offers no public way to
// end a driver it no longer talks to, so these private attributes are looked up defensively and a
// missing one simply leaves nothing to end. The first of those processes that `fits`, or None.
nb::object driver_where(nb::handle self, bool (*fits)(nb::handle process)) {
    auto process_of = [](nb::handle transport) {
        return transport.is_none() ? nb::none() : rt::attr_or_none(transport, "_proc");
    };
    nb::object manager = self.attr("_pw_cm");
    nb::object client = manager.is_none() ? nb::none() : rt::attr_or_none(manager, "_client");
    nb::object process = process_of(client.is_none() ? nb::none() : rt::attr_or_none(client, "_transport"));
    if (!process.is_none() && fits(process)) return process;
    for (nb::handle transport : self.attr("_driver_transports")) {
        process = process_of(transport);
        if (!process.is_none() && fits(process)) return process;
    }
    return nb::none();
}

// The driver while it runs.
nb::object running_driver(nb::handle self) {
    return driver_where(self, [](nb::handle process) { return rt::attr_or_none(process, "returncode").is_none(); });
}

void kill_driver(nb::handle self) {
    nb::object process = running_driver(self);
    if (process.is_none()) return;
    try {
        process.attr("kill")();
        logger.warning("recorder_driver_killed");
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        // It ended meanwhile (ProcessLookupError), or is beyond reach.
        logger.warning("recorder_driver_kill_failed", "exc_info"_a = nb::borrow(e.value()));
    }
}

// One step of the shutdown: a failure (a time-out included) is logged and the sequence goes on;
// cancellation propagates. True when the step succeeded.
rt::Task<bool> shutdown_step(rt::Task<nb::object> step) {
    auto out = co_await rt::attempt(std::move(step));
    if (out) co_return true;
    logger.warning("recorder_shutdown_failed", "exc_info"_a = out.exception());
    co_return false;
}

// The recorder's driver process while asyncio's transport of it is still open: running, or ended
// with its pipes not yet read to their end. None otherwise.
nb::object unfinished_driver(nb::handle self) {
    nb::object process = running_driver(self);
    if (!process.is_none()) return process;
    return driver_where(self, [](nb::handle process) {
        nb::object transport = rt::attr_or_none(process, "_transport");
        return !transport.is_none() && !rt::truthy(transport.attr("is_closing")());
    });
}

// Waits for the driver's end once the manager's exit has returned. The exit waits for Playwright's
// reader of the driver's output, which stops the driver; but the loop's shutdown (asyncio.run's end)
// or an application cancelling every task cancels that reader, and then the exit returns at once
// (or, for a start cut short, there is no exit to call) with the driver still running, its pipes
// left open on a loop about to close. So the driver has its input closed, as Playwright's own stop
// does (it then closes its browsers and exits), and what it still writes is read to the end, which
// the pipe needs before asyncio sees the process finished (a reader cancelled with a full buffer
// left the pipe paused). One that has not ended in time is killed. Either way asyncio's transport
// of it is closed here, so that its pipes close on this loop and not when it is collected after the
// loop has closed.
rt::Task<nb::object> end_driver(nb::object self, double timeout) {
    rt::Local process = unfinished_driver(self);
    if (process.is_none()) co_return nb::none();
    rt::Local transport = rt::attr_or_none(process, "_transport");
    rt::Local input = rt::attr_or_none(process, "stdin");
    if (!input.is_none()) input.attr("close")();
    auto ended =
        co_await rt::attempt(rt::with_timeout(timeout, process.attr("communicate")(), "Stopping Playwright's driver"));
    if (!ended && PyErr_GivenExceptionMatches(ended.exception().ptr(), PyExc_RuntimeError)) {
        // Playwright's reader is still reading the output: it reads to the end.
        ended = co_await rt::attempt(rt::with_timeout(timeout, process.attr("wait")(), "Stopping Playwright's driver"));
    }
    if (ended) logger.debug("recorder_driver_stopped");
    else {
        logger.warning("recorder_shutdown_failed", "exc_info"_a = ended.exception());
        kill_driver(self);
    }
    // Closes the pipes on this loop (and kills a driver still running).
    if (!transport.is_none() && !rt::truthy(transport.attr("is_closing")())) transport.attr("close")();
    if (ended) co_return nb::none();
    rt::Local killed = process.attr("wait")();
    co_return co_await rt::with_timeout(timeout, killed, "Ending Playwright's killed driver");
}

// Closes the context (which finishes the video), then the browser, then stops the driver: every
// step is attempted whatever became of the ones before it, so one that fails or hangs orphans none
// of the processes behind it. A driver that does not stop is killed, and its end awaited.
rt::Task<> shut_down(nb::object self) {
    double call_timeout = seconds_attr(self, "_call_timeout");
    rt::Local context = self.attr("_context");
    rt::Local browser = self.attr("_browser");
    rt::Local manager = self.attr("_pw_cm");
    if (!context.is_none()) {
        co_await shutdown_step(call_within(seconds_attr(self, "_close_timeout"),
                                           "Closing the recording's browser context", context.attr("close")));
    }
    if (!browser.is_none()) {
        co_await shutdown_step(call_within(call_timeout, "Closing the recording's browser", browser.attr("close")));
    }
    if (!manager.is_none()) {
        bool stopped =
            co_await shutdown_step(call_within(call_timeout, "Stopping Playwright's driver", manager.attr("__aexit__"),
                                               nb::make_tuple(nb::none(), nb::none(), nb::none()), nb::dict()));
        if (!stopped) kill_driver(self);
        co_await shutdown_step(end_driver(self, call_timeout));
    }
}

void drop_handles(nb::handle self) {
    self.attr("_started") = false;
    self.attr("_page") = nb::none();
    self.attr("_context") = nb::none();
    self.attr("_browser") = nb::none();
    self.attr("_pw") = nb::none();
    self.attr("_pw_cm") = nb::none();
    self.attr("_driver_transports") = nb::list();
}

nb::dict size_of(nb::handle width, nb::handle height) {
    nb::dict size;
    size["width"] = width;
    size["height"] = height;
    return size;
}

// Enters the driver's context manager. Playwright hands out the driver's handle, and the manager
// can stop the driver, only once the driver has started: a start cut short leaves the driver
// running with nobody able to stop it (and its pipe's reader as a task of the loop). So the start
// runs as a task of its own, and a caller cancelled meanwhile, however many times (a second Ctrl-C,
// a task group tearing down), waits for it to end within the deadline; the first cancellation is
// raised after that, with the manager able to stop what it started. A start that does not end in
// time is cancelled, and awaited.
rt::Task<nb::object> start_driver(nb::object self, nb::object manager, double timeout, nb::object tmp_dir) {
    const char* what = "Starting Playwright's driver";
    rt::Local entering;
    {
        // The driver is started by the task spawned here, which takes the context as it is now.
        nb::dict additions;
        additions["TMPDIR"] = tmp_dir;
        rt::ContextVarScope recorders_driver(*driver_env_var,
                                             nb::make_tuple(additions, self.attr("_driver_transports")));
        entering = rt::spawn(manager.attr("__aenter__")());
    }
    rt::Local loop = rt::running_loop();
    double deadline = nb::cast<double>(loop.attr("time")()) + timeout;
    nb::handle shield = rt::cached_import("asyncio", "shield");
    std::exception_ptr cancelled;  // the caller's first cancellation
    for (;;) {
        // Only the first wait can run out of time with no cancellation held: its error names the
        // whole deadline.
        double left = std::max(deadline - nb::cast<double>(loop.attr("time")()), 0.0);
        rt::Local waiting = shield(entering);
        auto out = co_await rt::capture(rt::with_timeout(left, waiting, what));
        bool ended = rt::truthy(entering.attr("done")());
        if (out) {
            if (!cancelled) co_return std::move(out.value());
            break;
        }
        if (rt::is_cancelled_error(out.error())) {
            if (!cancelled) cancelled = out.error();
            if (ended) break;
            continue;
        }
        // GeneratorExit, an interrupt, the interpreter's exit: at once.
        if (out.cancelled()) out.rethrow();
        if (!ended) {
            // Out of time: the start is given up, and its end awaited all the same.
            auto stopped = co_await rt::capture(rt::cancel_and_wait(entering));
            if (!stopped && !cancelled) cancelled = stopped.error();
        }
        if (!cancelled) out.rethrow();
        break;
    }
    // Its outcome goes unread: the caller's cancellation is what is raised.
    if (rt::truthy(entering.attr("done")()) && !rt::truthy(entering.attr("cancelled")())) entering.attr("exception")();
    std::rethrow_exception(cancelled);
}

// Steps 2 to 8 of a start: each handle is stored as soon as it exists, so that a failure at any
// point finds everything acquired so far on the recorder.
rt::Task<> acquire(nb::object self, nb::object async_playwright, nb::object novnc_url, nb::object width,
                   nb::object height) {
    double call_timeout = seconds_attr(self, "_call_timeout");
    rt::Local dir = co_await make_record_dir();
    self.attr("_tmp_dir") = dir;
    logger.debug("recorder_tmp_dir_created", "tmp_dir"_a = nb::str(dir));

    rt::Local manager = async_playwright();
    self.attr("_pw_cm") = manager;
    self.attr("_pw") = co_await start_driver(self, manager, call_timeout, dir);

    rt::Local chromium = self.attr("_pw").attr("chromium");
    nb::dict launch;
    launch["headless"] = true;
    if (!fits_the_browsers_socket(dir)) launch["env"] = child_environment();
    self.attr("_browser") =
        co_await call_within(call_timeout, "Launching Chromium", chromium.attr("launch"), nb::tuple(), launch);

    nb::dict options;
    options["record_video_dir"] = dir;
    // Two separate mappings: the video's size and the page's viewport.
    options["record_video_size"] = size_of(width, height);
    options["viewport"] = size_of(width, height);
    self.attr("_context") = co_await call_within(call_timeout, "Creating the recording's browser context",
                                                 self.attr("_browser").attr("new_context"), nb::tuple(), options);
    self.attr("_page") =
        co_await call_within(call_timeout, "Opening the recording's page", self.attr("_context").attr("new_page"));

    // A live view that cannot be opened fails nothing: the context records whatever the page shows.
    // Playwright's own time-out ends a navigation; the deadline beyond it is for a driver that no
    // longer answers at all.
    rt::Local goto_timeout = self.attr("_goto_timeout_ms");
    double guard = nb::cast<double>(goto_timeout) / 1000.0 + call_timeout;
    nb::dict navigation;
    navigation["wait_until"] = "domcontentloaded";
    navigation["timeout"] = goto_timeout;
    auto opened = co_await rt::attempt(call_within(guard, "Opening the live view", self.attr("_page").attr("goto"),
                                                   nb::make_tuple(novnc_url), navigation));
    if (!opened) logger.warning("recorder_goto_failed", "exc_info"_a = opened.exception());
}

// Releases what a failed start had acquired. Failures are logged by the shutdown steps; the
// directory goes however they end.
rt::Task<> release_failed_start(nb::object self) {
    auto out = co_await rt::capture(shut_down(self));
    drop_handles(self);
    rt::Local dir = self.attr("_tmp_dir");
    self.attr("_tmp_dir") = nb::none();
    if (!dir.is_none()) {
        if (!out) {
            remove_tree_later(dir);
        } else {
            // Captured: a removal cut short, by a cancellation too, is handed to the pool.
            auto removed =
                co_await rt::capture(remove_tree_job(dir));
            if (!removed) {
                remove_tree_later(dir);
                if (removed.cancelled()) removed.rethrow();
            }
        }
    }
    if (!out) out.rethrow();
}

nb::object load_async_playwright() {
    nb::object api = require_module("playwright.async_api", kNeedsPlaywright);
    nb::object factory = rt::attr_or_none(api, "async_playwright");
    if (factory.is_none())
        rt::raise(PyExc_ImportError, "cannot import name 'async_playwright' from 'playwright.async_api'");
    return factory;
}

rt::Task<nb::object> start(nb::object self, nb::object novnc_url, nb::object width, nb::object height) {
    rt::Local async_playwright = load_async_playwright();
    route_driver_tmpdir();
    if (!PyUnicode_Check(novnc_url.ptr()) || !is_http_url(rt::utf8_view(novnc_url).view)) {
        refuse(PyExc_ValueError, "The live-view recorder opens only http and https addresses with a host.");
    }
    check_size(width, "width");
    check_size(height, "height");
    if (rt::truthy(self.attr("_started"))) {
        refuse(PyExc_RuntimeError,
               "This recorder is already recording; use a new PlaywrightRecorder for each recording.");
    }
    std::vector<std::string> secrets = url_credentials(rt::utf8_view(novnc_url).view);
    nb::list kept;
    for (const std::string& s : secrets) kept.append(rt::str_of(s));
    self.attr("_secret_values") = nb::tuple(kept);
    ExtraSecretValues masked(secrets);

    long requested = rt::cancel_requests();
    auto out = co_await rt::capture(acquire(self, async_playwright, novnc_url, width, height));
    // A cancellation of the caller that a step swallowed (caught, or turned into an ordinary
    // failure) cancels the start all the same: it is released, and the cancellation raised.
    if (!out.cancelled()) {
        if (std::exception_ptr swallowed = rt::cancelled_since(requested)) out = rt::Outcome<void>::failure(swallowed);
    }
    if (!out) {
        // Reported by the caller, after this scope: the error keeps the address's credentials.
        if (!out.cancelled()) capture_secret_values(out.exception());
        // To its end whatever cancels the caller again meanwhile (a second Ctrl-C, a double
        // cancel): a release cut short leaves Playwright's driver and its browser running. Its
        // steps are bounded by their own time-outs.
        rt::Local releasing = rt::spawn(release_failed_start(self));
        auto released = co_await rt::capture(rt::to_completion(releasing));
        if (!released && !released.cancelled() && !out.cancelled()) released.rethrow();
        out.rethrow();
    }
    self.attr("_started") = true;
    logger.debug("PlaywrightRecorder: recording started");
    co_return nb::none();
}

rt::Task<nb::object> stop(nb::object self) {
    if (!rt::truthy(self.attr("_started")) || self.attr("_context").is_none()) co_return nb::none();
    ExtraSecretValues masked(url_secrets(self));
    // A cancellation here leaves the recorder started with its handles: a later stop runs the
    // sequence again.
    co_await shut_down(self);
    drop_handles(self);

    rt::Local dir = self.attr("_tmp_dir");
    if (dir.is_none()) co_return nb::none();
    rt::Local result = nb::none();
    // Captured: a cancelled read still hands the directory to the pool for removal.
    auto read = co_await rt::capture(rt::in_thread(nb::cpp_function(&read_first_video), dir));
    if (!read && read.cancelled()) {
        self.attr("_tmp_dir") = nb::none();
        remove_tree_later(dir);
        read.rethrow();
    }
    if (!read) {
        logger.warning("recorder_read_failed", "exc_info"_a = read.exception());
    } else if (read.value().is_none()) {
        logger.warning("recorder_output_missing", "tmp_dir"_a = nb::str(dir));
    } else {
        logger.debug("recorder_output_read", "bytes"_a = nb::len(read.value()));
        result = nb::make_tuple(read.value(), "webm");
    }

    self.attr("_tmp_dir") = nb::none();
    // Captured: a removal cut short, by a cancellation too, is handed to the pool.
    auto removed =
        co_await rt::capture(remove_tree_job(dir));
    if (!removed) {
        remove_tree_later(dir);
        if (removed.cancelled()) removed.rethrow();
    }
    co_return result;
}

rt::Task<nb::object> stop_best_effort(nb::object self) {
    // Through the attribute: a recorder's `stop` may be replaced on the instance (the tests do).
    auto out = co_await rt::attempt(self.attr("stop")());
    if (out) co_return std::move(out.value());
    logger.warning("recorder_stop_failed", "exc_info"_a = out.exception());
    co_return nb::none();
}

// ---- ScreenshotStitcher -----------------------------------------------------------------------

nb::object decode_rgb(nb::handle image_module, nb::handle screenshot) {
    nb::object stream = rt::cached_import("io", "BytesIO")(screenshot);
    return image_module.attr("open")(stream).attr("convert")("RGB");
}

// The frame's encoded image: the region that differs from the previous frame (a single pixel when
// nothing changed, so that the frame still shows for its time), encoded by Pillow without palette
// optimisation, and where it goes.
struct EncodedRegion {
    std::string gif;
    std::uint16_t left = 0;
    std::uint16_t top = 0;
};

EncodedRegion encode_region(nb::handle chops, nb::handle previous, nb::handle frame) {
    EncodedRegion out;
    nb::object region = nb::borrow(frame);
    if (previous.is_valid()) {
        nb::object box = chops.attr("difference")(previous, frame).attr("getbbox")();
        if (box.is_none()) box = nb::make_tuple(0, 0, 1, 1);
        out.left = nb::cast<std::uint16_t>(box[0]);
        out.top = nb::cast<std::uint16_t>(box[1]);
        region = frame.attr("crop")(box);
    }
    nb::object stream = rt::cached_import("io", "BytesIO")();
    region.attr("save")(stream, "format"_a = "GIF", "optimize"_a = false);
    nb::bytes data = nb::borrow<nb::bytes>(stream.attr("getvalue")());
    out.gif.assign(data.c_str(), data.size());
    return out;
}

std::uint16_t delay_of(nb::handle frame_duration_ms) {
    bool whole = PyLong_Check(frame_duration_ms.ptr()) && !PyBool_Check(frame_duration_ms.ptr());
    int overflow = 0;
    long long ms = whole ? PyLong_AsLongLongAndOverflow(frame_duration_ms.ptr(), &overflow) : -1;
    if (ms == -1 && PyErr_Occurred()) throw nb::python_error();
    // The format counts delays in hundredths of a second, in 16 bits.
    if (!whole || overflow != 0 || ms < 0 || ms / 10 > 65535) {
        refuse(PyExc_ValueError, "frame_duration_ms must be a whole number of milliseconds from 0 to 655359, not " +
                                     rt::safe_repr(frame_duration_ms));
    }
    return static_cast<std::uint16_t>(ms / 10);
}

bool is_import_error(const nb::python_error& e) { return e.matches(PyExc_ImportError); }

// The screenshots as a list of their own, taken at once: the caller's list may grow while a stitch
// runs on a worker. None (logged) when the value is not a sequence of screenshots at all.
std::optional<nb::list> snapshot_of(nb::handle screenshots) {
    try {
        return nb::borrow<nb::list>(rt::cached_import("builtins", "list")(screenshots));
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        logger.warning("stitch_failed", "exc_info"_a = nb::borrow(e.value()));
        return std::nullopt;
    }
}

nb::object stitch_frames(nb::list shots, nb::handle frame_duration_ms) {
    if (nb::len(shots) == 0) return nb::none();
    nb::object image_module;
    try {
        image_module = rt::import_module("PIL.Image");
    } catch (nb::python_error& e) {
        if (!is_import_error(e)) throw;
        logger.warning(kPillowMissing);
        return nb::none();
    }

    nb::object first;
    try {
        first = decode_rgb(image_module, nb::object(shots[0]));
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        logger.warning("stitch_first_frame_corrupt", "exc_info"_a = nb::borrow(e.value()));
        return nb::none();
    }

    try {
        std::uint16_t delay = delay_of(frame_duration_ms);
        nb::object chops = rt::import_module("PIL.ImageChops");
        nb::object canvas = first.attr("size");
        long width = nb::cast<long>(canvas[0]), height = nb::cast<long>(canvas[1]);
        if (width > 65535 || height > 65535) {
            refuse(PyExc_ValueError, "A GIF holds at most 65535 x 65535 pixels; the screenshots are " +
                                         std::to_string(width) + " x " + std::to_string(height) + ".");
        }
        GifWriter writer(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0);
        // Only the previous frame is kept, to find what changed.
        nb::object previous;
        size_t count = nb::len(shots);
        for (size_t i = 0; i < count; ++i) {
            nb::object frame;
            if (i == 0) {
                frame = std::move(first);
            } else {
                try {
                    frame = decode_rgb(image_module, nb::object(shots[i]));
                } catch (nb::python_error& e) {
                    if (rt::is_cancellation(e)) throw;
                    logger.debug("stitch_frame_skipped", "exc_info"_a = nb::borrow(e.value()));
                    continue;
                }
                // A screenshot of another size (the screen was resized) is fitted to the animation.
                if (!rt::equals(frame.attr("size"), canvas)) frame = frame.attr("resize")(canvas);
            }
            EncodedRegion region = encode_region(chops, previous, frame);
            writer.add(first_image(region.gif), region.left, region.top, delay);
            previous = std::move(frame);
        }
        size_t frames = writer.frames();
        std::string gif = writer.finish();
        nb::bytes data(gif.data(), gif.size());
        logger.debug("ScreenshotStitcher: stitched %d frames into %d-byte GIF", frames, gif.size());
        return nb::make_tuple(data, "gif");
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        if (rt::is_cancellation(failure)) throw;
        logger.warning("stitch_failed", "exc_info"_a = rt::exception_object(failure));
        return nb::none();
    }
}

nb::object stitch(nb::object screenshots, nb::object frame_duration_ms) {
    std::optional<nb::list> shots = snapshot_of(screenshots);
    if (!shots) return nb::none();
    return stitch_frames(std::move(*shots), frame_duration_ms);
}

rt::Task<nb::object> stitch_async(nb::object screenshots, nb::object frame_duration_ms) {
    std::optional<nb::list> shots = snapshot_of(screenshots);
    if (!shots) co_return nb::none();
    if (nb::len(*shots) == 0) co_return nb::none();
    co_return co_await rt::in_thread(nb::cpp_function(&stitch), *shots, frame_duration_ms);
}

// ---- the probes ---------------------------------------------------------------------------------

// Loaded on every call: a package installed (or removed) while the process runs is seen.
bool can_import(const char* module) {
    try {
        rt::import_module(module);
        return true;
    } catch (nb::python_error& e) {
        if (!is_import_error(e)) throw;
        return false;
    }
}

void init(nb::module_ m) {
    rt::import_submodule("errors");
    rt::import_submodule("_sensitive_data");
    // Made once, here, and kept for the process.
    driver_env_var = new rt::ContextVar("tolvacu_recording_driver_env", nb::none());
    m.attr("__doc__") = "The live-view recorder (a headless browser recording the noVNC page) and its GIF fallback.";
    m.attr("logger") = logger.object();

    rt::def(
        m, "is_playwright_available", "", [] { return can_import("playwright.async_api"); },
        rt::doc("Whether Playwright's asynchronous interface, playwright.async_api, can be loaded."));
    rt::def(
        m, "is_pillow_available", "", [] { return can_import("PIL.Image"); },
        rt::doc("Whether Pillow's image module, PIL.Image, can be loaded."));

    rt::ClassBuilder r("PlaywrightRecorder", m);
    r.doc("Records a sandbox's noVNC live view to a WebM video in a headless Chromium driven through Playwright.");
    r.attr("_goto_timeout_ms", nb::int_(kGotoTimeoutMs));
    r.attr("_call_timeout", nb::float_(kCallTimeoutSeconds));
    r.attr("_close_timeout", nb::float_(kCloseTimeoutSeconds));
    r.def("__init__", "self", &init_recorder);
    r.def("start", "self, novnc_url, width=1280, height=800", &start,
          rt::doc("Open the live-view page in a headless Chromium and record it at width x height pixels. What fails "
                  "before the navigation is raised, after everything acquired so far has been released; a failed "
                  "navigation is logged and the recording goes on."));
    r.def("stop", "self", &stop,
          rt::doc("Finish the recording and return (the video's bytes, \"webm\"), or None when there is nothing to "
                  "return. Closes the browser, stops the driver and removes the temporary directory."));
    r.def("stop_best_effort", "self", &stop_best_effort,
          rt::doc("stop(), with any failure that escapes it logged and turned into None."));
    r.build();

    rt::ClassBuilder s("ScreenshotStitcher", m);
    s.doc("Stitches step screenshots into an animated GIF, the fallback recording.");
    s.def_static("stitch", "screenshots, frame_duration_ms=500", &stitch,
                 rt::doc("The screenshots as an endlessly looping animated GIF, each frame shown frame_duration_ms: "
                         "(the GIF's bytes, \"gif\"), or None when there is nothing to stitch or it fails (logged)."));
    s.def_static("stitch_async", "screenshots, frame_duration_ms=500", &stitch_async,
                 rt::doc("stitch() on the worker pool, so that the event loop goes on meanwhile; the screenshots "
                         "are the ones the sequence holds when called."));
    s.build();

    init_animation(m);
}

}  // namespace tolva::cu::recording

TOLVA_SUBMODULE("recording", tolva::cu::recording::init);
