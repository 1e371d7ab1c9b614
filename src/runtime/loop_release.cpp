#include "runtime/loop_release.hpp"

#include "runtime/asyncio.hpp"
#include "runtime/classes.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

namespace tolva::rt {

namespace {

using namespace nb::literals;

// The releases asked for and not yet run to their end: kept here, since their owners may be gone
// and the loop holds what registered with its hooks only weakly. Made on first use and kept for the
// process. Touched with the GIL only.
nb::handle pending_releases() {
    static PyObject* kept = nullptr;
    if (!kept) {
        kept = PySet_New(nullptr);
        if (!kept) throw nb::python_error();
    }
    return kept;
}

bool has_finished(nb::handle release) { return truthy(release.attr("_finished")); }

bool is_closed(nb::handle loop) { return truthy(loop.attr("is_closed")()); }

// The loop `release` runs on: its own, or, for one bound to none, the loop of its run; None before
// it has run.
nb::object run_loop(nb::handle release) {
    nb::object loop = release.attr("_loop");
    if (!loop.is_none()) return loop;
    nb::object task = release.attr("_task");
    return task.is_none() ? nb::none() : nb::object(task.attr("get_loop")());
}

// A task of a closed loop that is let go: it can never end, and its collection is no news.
void let_go(nb::handle task) {
    if (!task.is_none()) task.attr("_log_destroy_pending") = false;
}

// Whether `release` was made in another process: a child forked while its parent held it, whose
// copy of the loop's shutdown must leave the parent's clean-ups to the parent.
bool inherited(nb::handle release) { return nb::cast<long>(release.attr("_pid")) != static_cast<long>(getpid()); }

// ---- the guard of a loop's releases --------------------------------------------------------------
//
// asyncio.run's end cancels every task and waits for them all, and only then shuts the loop's
// asynchronous generators down. A clean-up left for that second step runs where whatever it awaits
// that is made of asynchronous generators (an HTTP client's requests) is refused with a
// ResourceWarning, an error under `-W error`; and a run started just before the end was cut short
// by the first. Every loop of asyncio's own gets a shutdown_asyncgens that runs the releases first
// (below), so there the runtime keeps no task at all. A loop whose instance takes no attribute
// (uvloop's) has, while releases are open on it or something waits for its end, one task of the
// runtime's, the guard, which waits until the shutdown's cancellation reaches it and then runs
// every open release to its end (end_releases): the first step waits for the guard, so all of them
// end, or are given up, before the generators are shut down.
// Another cancellation of the guard (an application cancelling every task of its own, then waiting
// for them all, as a Ctrl-C handler does) is not the shutdown: the guard ends cancelled, so that
// wait ends, and leaves a successor for the same releases, started from a callback of the loop's
// once the application's wait has ended (after_ready_callbacks). The guard ends once its loop has no
// release open. In a forked child the guard runs nothing of its parent's (inherited).

// The guards: loop -> [the releases made on it (a WeakValueDictionary, in the order they were
// made), the guard's task (on a loop without one, the task of an end started early: end_loop_now), the future it waits on (None while it works), the callables to call once
// its releases have ended (at_loop_end), whether the loop's end is running its releases, the loop's
// time by which its end gives up at the latest (None: its own deadline only, end_loop_by)]. Made on
// first use and kept for the process; an entry goes with its guard, or, for a loop closed without
// the shutdown of asyncio.run, at the next enlisting (its end's callables called then).
nb::handle loop_guards() {
    static PyObject* guards = nullptr;
    if (!guards) {
        guards = PyDict_New();
        if (!guards) throw nb::python_error();
    }
    return guards;
}

// The fields of an entry.
constexpr size_t kReleases = 0, kTask = 1, kWake = 2, kAtEnd = 3, kEnding = 4, kUntil = 5;

// How long the loop's end waits for its releases, and who hears of how it ended.
LoopEndSeconds end_seconds = nullptr;
std::vector<EndReport>& end_reports() {
    static std::vector<EndReport> reports;
    return reports;
}

// The releases of `releases` not yet run to their end, the last made first.
nb::list open_releases(nb::handle releases) {
    nb::list open;
    nb::object made = cached_import("builtins", "list")(releases.attr("values")());
    for (nb::handle release : nb::iter(cached_import("builtins", "reversed")(made))) {
        if (!has_finished(release)) open.append(release);
    }
    return open;
}

// Wakes the guard of `loop` to look at its releases again; from any thread.
void wake_guard(nb::handle loop) {
    if (loop.is_none()) return;
    nb::object entry = loop_guards().attr("get")(loop);
    if (entry.is_none()) return;
    nb::object wake = nb::borrow<nb::list>(entry)[kWake];
    if (wake.is_none()) return;
    nb::object set = nb::cpp_function([wake]() {
        if (!truthy(wake.attr("done")())) wake.attr("set_result")(nb::none());
    });
    nb::object running = running_loop_or_none();
    if (running.is(loop)) {
        set();
        return;
    }
    try {
        if (!truthy(loop.attr("is_closed")())) loop.attr("call_soon_threadsafe")(set);
    } catch (nb::python_error& e) {
        // The loop closed meanwhile.
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
}

void start_guard(nb::handle loop, nb::handle entry, bool closing = false);

// Calls what waits for the loop's end (at_loop_end), once: each callable's failure is reported
// as unraisable, and the others are still called.
void call_at_end(nb::handle entry) {
    nb::list calls = nb::borrow<nb::list>(nb::borrow<nb::list>(entry)[kAtEnd]);
    entry[kAtEnd] = nb::list();
    for (nb::handle call : calls) {
        try {
            call();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            e.discard_as_unraisable("ending what the kit set up on an event loop");
        }
    }
}

// Lets go of what the process keeps for loops closed without the shutdown of asyncio.run (closed by
// hand, or their runner's shutdown cut short): their guards and the releases asked for on them,
// which nothing runs any more. Each would keep its loop, its clean-up and whatever that holds for
// the process, one more with each such loop. Called whenever an entry is added, so what is kept
// stays bounded by the loops open at once.
void forget_closed_loops() {
    nb::handle guards = loop_guards();
    for (nb::handle known : nb::iter(cached_import("builtins", "list")(guards))) {
        if (!is_closed(known)) continue;
        // The guard's task stays parked for good. Its successor's callback (on the task) holds the
        // entry, and the entry the task and the future it waits on: a cycle through a C++ closure,
        // which the cycle collector cannot see, so the entry lets go of both.
        nb::list entry = nb::borrow<nb::list>(guards.attr("pop")(known));
        let_go(entry[kTask]);
        entry[kTask] = nb::none();
        entry[kWake] = nb::none();
        call_at_end(entry);
    }
    nb::handle pending = pending_releases();
    for (nb::handle release : nb::iter(cached_import("builtins", "list")(pending))) {
        nb::object loop = run_loop(release);
        if (loop.is_none() || !is_closed(loop)) continue;
        let_go(release.attr("_task"));
        pending.attr("discard")(release);
    }
    forget_closed_loop_tasks();
}

// The release that `release` waits for at the loop's end (order_releases) while that one is open;
// None once it has ended, and for a release that waits for none.
nb::object predecessor(nb::handle release) {
    nb::object after = attr_or_none(release, "_after");
    if (after.is_none()) return nb::none();
    nb::object earlier = after();
    if (earlier.is_none() || has_finished(earlier)) return nb::none();
    return earlier;
}

bool has_ended(nb::handle future) { return truthy(future.attr("done")()); }

// The runs of `runs` not yet ended.
nb::list going(nb::handle runs) {
    nb::list out;
    for (nb::handle run : runs) {
        if (!has_ended(run)) out.append(run);
    }
    return out;
}

// Tells each report how the loop's end went, `given_up` the releases it gave up on.
void report_end(nb::handle loop, nb::handle given_up, double waited) {
    for (EndReport report : end_reports()) {
        try {
            report(loop, given_up, waited);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            e.discard_as_unraisable("reporting how an event loop's end went");
        }
    }
}

// The part of kGiveUpSettleSeconds that the runs given up get once cancelled, to unwind.
constexpr double kCancelledSettleSeconds = 0.5;

// Waits up to `seconds` for the runs of `runs` still going; a cancellation meanwhile ends the wait
// and is kept in `cancelled` (unless one is already).
Task<void> settle(nb::object runs, double seconds, std::exception_ptr* cancelled) {
    Local open_runs = going(runs);
    if (nb::len(open_runs) == 0) co_return;
    Local settling = cached_import("asyncio", "wait")(open_runs, "timeout"_a = seconds);
    auto settled = co_await capture(settling);
    if (!settled && settled.cancelled() && !*cancelled) *cancelled = settled.error();
}

// ---- the loop's shutdown of its asynchronous generators -------------------------------------------
//
// A loop ended by hand (run_until_complete(main()), run_until_complete(loop.shutdown_asyncgens()),
// close()) cancels no task: the guard never runs, and the releases' aclose() would only be awaited by
// shutdown_asyncgens itself, after it has marked the loop, where whatever they await that is made of
// asynchronous generators is refused. So the runtime gives each loop it enlists a release on a
// shutdown_asyncgens of the instance's own that first runs the loop's end (end_releases: its open
// releases side by side within the deadline, then what waits for the end), then the class's. asyncio.run calls the same after its cancellation of every task, when the guard has
// run them already: it finds nothing left. A loop whose class takes no attribute of an instance
// keeps its own, and its guard.

// The loops given that shutdown_asyncgens, held weakly. Made on first use and kept for the process.
nb::handle releasing_loops() {
    constinit static MadeOnce<nb::object> loops;
    return loops.get([] { return nb::object(cached_import("weakref", "WeakSet")()); });
}

bool releases_at_shutdown(nb::handle loop) { return truthy(releasing_loops().attr("__contains__")(loop)); }

Task<void> end_releases(nb::object loop, nb::object releases);

// ---- a Ctrl-C while the loop's end runs ------------------------------------------------------------
//
// Python's default handling of SIGINT raises KeyboardInterrupt in whatever Python code runs next. While
// the loop's end waits, that is mostly a clean-up's own code (an SDK's kill over httpx and anyio), and
// an exception raised at an arbitrary point of a library's bookkeeping can break it: anyio's cancel
// scopes then raise an ordinary RuntimeError in its place, the clean-up fails with that, the interrupt
// is lost and the program goes on to exit 0. So while the end runs on the main thread under Python's
// default handling, a SIGINT is raised from a callback of the loop's own, between the steps of its
// tasks, where it ends the loop's run as one that lands in the loop's wait for events does (asyncio.run
// treats a Ctrl-C during main() alike: it cancels the main task rather than raising inside it). Python's
// default is put back at the first SIGINT, so a second one is raised at once, and once the end is over.

// Raises KeyboardInterrupt.
[[noreturn]] void raise_interrupt() {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw nb::python_error();
}

// Installs the SIGINT handler of a loop's end, which notes a SIGINT in `noted` and raises it from a
// callback of `loop`; None where Python's default is not in place, or off the main thread.
nb::object interrupts_between_steps(nb::handle loop, std::shared_ptr<bool> noted) {
    nb::object threading = import_module("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return nb::none();
    nb::object signal_module = import_module("signal");
    nb::object python_default = signal_module.attr("default_int_handler");
    if (!signal_module.attr("getsignal")(signal_module.attr("SIGINT")).is(python_default)) return nb::none();
    // Held weakly: a handler left in place by an end that never finished keeps no loop.
    nb::object loop_ref = cached_import("weakref", "ref")(loop);
    nb::object handler = nb::cpp_function(
        [loop_ref, noted, python_default](nb::handle signum, nb::handle) {
            import_module("signal").attr("signal")(signum, python_default);
            nb::object loop = loop_ref();
            if (*noted || loop.is_none() || is_closed(loop)) raise_interrupt();
            *noted = true;
            nb::object raise_noted = nb::cpp_function([noted]() {
                if (!*noted) return;
                *noted = false;
                raise_interrupt();
            });
            try {
                loop.attr("call_soon_threadsafe")(raise_noted, "context"_a = cached_import("contextvars", "Context")());
            } catch (nb::python_error& e) {
                // The loop closed meanwhile: nothing of it runs any more.
                if (!e.matches(PyExc_RuntimeError)) throw;
                *noted = false;
                raise_interrupt();
            }
        },
        nb::arg("signum"), nb::arg("frame"));
    try {
        signal_module.attr("signal")(signal_module.attr("SIGINT"), handler);
    } catch (nb::python_error& e) {
        // Another interpreter's main thread: signals are not its to handle.
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::none();
    }
    return handler;
}

// The end is over: Python's default handling is put back (unless something replaced `handler`
// meanwhile), and a SIGINT whose raise has not come yet is raised now.
void end_interrupts(nb::handle handler, bool& noted) {
    if (handler.is_none()) return;
    nb::object signal_module = import_module("signal");
    if (signal_module.attr("getsignal")(signal_module.attr("SIGINT")).is(handler)) {
        signal_module.attr("signal")(signal_module.attr("SIGINT"), signal_module.attr("default_int_handler"));
    }
    if (noted) {
        noted = false;
        raise_interrupt();
    }
}

// The loop's end for the guards' entry `entry` of `loop`: its open releases (end_releases), then
// what waits for the end; the entry goes with it.
Task<void> run_loop_end(nb::object loop, nb::object entry) {
    Local releases = nb::borrow<nb::list>(entry)[kReleases];
    entry[kEnding] = true;
    auto noted = std::make_shared<bool>(false);
    Local interrupts = interrupts_between_steps(loop, noted);
    auto ended = co_await capture(end_releases(loop, releases));
    entry[kEnding] = false;
    call_at_end(entry);
    if (loop_guards().attr("get")(loop).is(entry)) nb::del(loop_guards()[loop]);
    end_interrupts(interrupts, *noted);
    if (!ended) ended.rethrow();
}

// The loop's shutdown_asyncgens: the open releases of `loop_ref`'s loop first. It holds its loop
// weakly: the loop holds it.
Task<nb::object> shutdown_after_releases(nb::object loop_ref) {
    Local loop = loop_ref();
    Local entry = loop.is_none() ? nb::none() : nb::object(loop_guards().attr("get")(loop));
    if (!entry.is_none() && truthy(nb::object(entry[kEnding]))) {
        // Started early (end_loop_now, a signal while asyncio.run cancelled the tasks): waited for.
        Local early = entry[kTask];
        entry = nb::none();
        if (!early.is_none()) {
            auto waited = co_await capture(to_completion(early));
            if (!waited && waited.cancelled()) waited.rethrow();
        }
    }
    if (!entry.is_none()) {
        auto ended = co_await capture(run_loop_end(loop, entry));
        // Its guard, if any, has nothing left to wait for; a loop closed at once leaves it pending.
        nb::object guard = nb::borrow<nb::list>(entry)[kTask];
        if (!guard.is_none() && !truthy(guard.attr("done")())) guard.attr("_log_destroy_pending") = false;
        if (!ended) ended.rethrow();
    }
    Local shut = nb::borrow(loop.type()).attr("shutdown_asyncgens")(loop);
    co_return co_await shut;
}

void release_at_shutdown(nb::handle loop) {
    if (releases_at_shutdown(loop)) return;
    nb::object loop_ref = cached_import("weakref", "ref")(loop);
    nb::object shutdown = nb::cpp_function([loop_ref]() { return wrap(shutdown_after_releases(loop_ref)); });
    if (PyObject_SetAttrString(loop.ptr(), "shutdown_asyncgens", shutdown.ptr()) != 0) {
        // A loop without a dictionary of its own (uvloop's): its guard stands in.
        PyErr_Clear();
        return;
    }
    releasing_loops().attr("add")(loop);
}

// The loop's end: every open release started at once and run to its end side by side (one that
// waits for another, order_releases, once that one has ended, or at half the deadline), all of them
// within one deadline (LOOP_END_SECONDS of the kit, loop_end_seconds). At the deadline those left
// are given up: marked finished, so that nothing runs or awaits them again, left to end on their own
// for most of kGiveUpSettleSeconds (a kill whose answer is on its way still counts), then cancelled,
// and what they were told to end is left to whatever bounds it. The reports hear of every end.
Task<void> end_releases(nb::object loop, nb::object releases) {
    Local closing = open_releases(releases);
    double limit = end_seconds ? end_seconds() : kDefaultLoopEndSeconds;
    if (nb::len(closing) == 0) {
        // Nothing left to run; what the loop lost before its end (a clean-up of the owner's own that
        // failed) is still the reports' to hear of.
        report_end(loop, nb::list(), limit);
        co_return;
    }
    auto now = [&loop] { return nb::cast<double>(loop.attr("time")()); };
    double began = now();
    double until = began + limit, ordered_until = began + limit / 2;
    nb::object entry = loop_guards().attr("get")(loop);
    if (!entry.is_none() && !nb::object(entry[kUntil]).is_none()) {
        until = std::min(until, nb::cast<double>(entry[kUntil]));
        ordered_until = std::min(ordered_until, until);
    }
    Local runs = nb::list();
    Local waiting = nb::list();  // releases that wait for another
    auto start = [&runs](nb::handle release) {
        runs.attr("append")(cached_import("asyncio", "ensure_future")(release.attr("aclose")()));
    };
    for (nb::handle release : closing) {
        if (has_finished(release)) continue;
        if (predecessor(release).is_none()) start(release);
        else waiting.attr("append")(release);
    }
    bool overdue = false;
    std::exception_ptr cancelled_again;
    for (;;) {
        Local still = nb::list();
        for (nb::handle release : waiting) {
            if (has_finished(release)) continue;
            if (now() >= ordered_until || predecessor(release).is_none()) start(release);
            else still.attr("append")(release);
        }
        waiting = still;
        Local open_runs = going(runs);
        if (nb::len(open_runs) == 0) {
            if (nb::len(waiting) == 0) break;
            // What they wait for is not running here: nothing to wait for.
            for (nb::handle release : waiting) start(release);
            waiting = nb::list();
            continue;
        }
        double remaining = until - now();
        if (remaining <= 0) {
            overdue = true;
            break;
        }
        bool ordered = nb::len(waiting) > 0;
        double timeout = ordered ? std::min(remaining, std::max(ordered_until - now(), 0.0)) : remaining;
        Local waited = cached_import("asyncio", "wait")(
            open_runs, "timeout"_a = timeout,
            "return_when"_a = cached_import("asyncio", ordered ? "FIRST_COMPLETED" : "ALL_COMPLETED"));
        auto out = co_await capture(waited);
        if (!out) {
            // Cancelled again (the application's own clean-up, a second shutdown): the deadline is
            // now, and the cancellation is raised once those left are given up.
            if (!out.cancelled()) out.rethrow();
            cancelled_again = out.error();
            overdue = true;
            break;
        }
    }
    Local given_up = nb::list();
    if (overdue) {
        for (nb::handle release : closing) {
            if (has_finished(release)) continue;
            given_up.attr("append")(release);
            release.attr("_finished") = true;
            pending_releases().attr("discard")(release);
        }
        // Left to end on their own first (unless the end was cancelled again), then cancelled: a
        // cancelled run ends at its next step, bounded all the same, so the loop's end always ends.
        if (!cancelled_again) co_await settle(runs, kGiveUpSettleSeconds - kCancelledSettleSeconds, &cancelled_again);
        for (nb::handle run : runs) {
            if (!has_ended(run)) run.attr("cancel")();
        }
        for (nb::handle release : given_up) {
            nb::object task = release.attr("_task");
            if (!task.is_none() && !has_ended(task)) task.attr("cancel")();
        }
        co_await settle(runs, kCancelledSettleSeconds, &cancelled_again);
    }
    for (nb::handle run : runs) {
        // A run still going once the loop closes is nobody's to report; a failure was the
        // clean-up's to report.
        if (!has_ended(run)) run.attr("_log_destroy_pending") = false;
        else if (!truthy(run.attr("cancelled")())) (void)run.attr("exception")();
    }
    report_end(loop, given_up, limit);
    if (cancelled_again) std::rethrow_exception(cancelled_again);
}

// `closing`: started while asyncio.run's shutdown cancels every task, after that cancellation: it
// runs the loop's end at once.
Task<void> guard_body(nb::object loop, nb::object entry, bool closing) {
    Local releases = nb::borrow<nb::list>(entry)[kReleases];
    while (!closing && (nb::len(open_releases(releases)) > 0 || nb::len(nb::object(entry[kAtEnd])) > 0)) {
        Local wake = loop.attr("create_future")();
        entry[kWake] = wake;
        auto out = co_await capture(wake);
        entry[kWake] = nb::none();
        if (out) continue;
        if (!out.cancelled()) out.rethrow();
        // Its loop was closed without the shutdown of asyncio.run, and the guard is being let go:
        // it ends quietly, leaving no successor (enlist forgets its entry).
        if (truthy(loop.attr("is_closed")())) co_return;
        if (!at_runner_shutdown()) out.rethrow();  // its task's end starts the successor
        closing = true;
    }
    if (closing) {
        releases = nb::none();
        co_await run_loop_end(loop, entry);
        co_return;
    }
    if (loop_guards().attr("get")(loop).is(entry)) nb::del(loop_guards()[loop]);
}

// Calls `start` on `loop` at its next turn, behind every callback ready then: a timer due at once
// goes to the ready queue after them. Where the guard of a loop that keeps its own
// shutdown_asyncgens was cancelled by an application (cancelling every task it sees, then waiting
// for them), the application's wake-up, made ready by the same ends, runs first: its wait has ended
// without the successor started here, so its rounds of cancelling end.
void after_ready_callbacks(nb::handle loop, nb::object start) {
    loop.attr("call_later")(0, start, "context"_a = cached_import("contextvars", "Context")());
}

// Starts the guard of `entry`, the guards' entry of `loop`, and keeps its task there.
void start_guard(nb::handle loop, nb::handle entry, bool closing) {
    // A context of its own: the guard runs the clean-ups of every owner on the loop, not the first
    // one's.
    nb::object coroutine = wrap(guard_body(nb::borrow(loop), nb::borrow(entry), closing), "tolvacu-loop-guard");
    nb::object task = loop.attr("create_task")(coroutine, "name"_a = "tolvacu-loop-guard",
                                               "context"_a = cached_import("contextvars", "Context")());
    entry[kTask] = task;
    // A cancellation that is not the shutdown ends the guard (also one that came before it started),
    // leaving its releases to a successor. Started from this callback of the loop's, the successor
    // is none of the tasks the application cancelled and now waits for.
    nb::object loop_ref = nb::borrow(loop), entry_ref = nb::borrow(entry);
    nb::object succeed = nb::cpp_function([loop_ref, entry_ref](nb::handle ended) {
        if (!truthy(ended.attr("cancelled")()) || at_runner_shutdown()) return;
        // The loop's shutdown_asyncgens runs the releases: no successor for the application to find.
        if (releases_at_shutdown(loop_ref)) {
            entry_ref[kTask] = nb::none();
            return;
        }
        nb::object task = nb::borrow(ended);
        after_ready_callbacks(loop_ref, nb::cpp_function([loop_ref, entry_ref, task]() {
            if (!loop_guards().attr("get")(loop_ref).is(entry_ref) || !entry_ref[kTask].is(task)) return;
            if (nb::len(open_releases(nb::borrow<nb::list>(entry_ref)[kReleases])) == 0 &&
                nb::len(nb::object(entry_ref[kAtEnd])) == 0) {
                nb::del(loop_guards()[loop_ref]);
                return;
            }
            // Due while asyncio.run's shutdown cancels every task (the application's cancellation
            // came just before): nobody cancels this one any more.
            start_guard(loop_ref, entry_ref, at_runner_shutdown());
        }));
    });
    task.attr("add_done_callback")(succeed, "context"_a = cached_import("contextvars", "Context")());
}

// The guards' entry of `loop` (the running loop), made with its guard if need be; the entries of
// loops closed without the shutdown of asyncio.run are forgotten first.
nb::object entry_of(nb::handle loop) {
    nb::handle guards = loop_guards();
    forget_closed_loops();
    nb::object entry = guards.attr("get")(loop);
    if (entry.is_none()) {
        nb::list fresh;
        fresh.append(cached_import("weakref", "WeakValueDictionary")());
        fresh.append(nb::none());
        fresh.append(nb::none());
        fresh.append(nb::list());
        fresh.append(nb::bool_(false));
        fresh.append(nb::none());
        entry = fresh;
        guards[loop] = entry;
        // A loop's own shutdown_asyncgens runs its end; only a loop that takes none has a guard.
        release_at_shutdown(loop);
        if (!releases_at_shutdown(loop)) start_guard(loop, entry);
    }
    return entry;
}

// Lists `release`, made on `loop` (the running loop), with the loop's guard, started if need be.
void enlist(nb::handle release, nb::handle loop) {
    static unsigned long long made = 0;
    nb::object releases = nb::borrow<nb::list>(entry_of(loop))[kReleases];
    releases[nb::int_(++made)] = release;
}

// One run of `cleanup`. An end other than a cancellation (it returned or failed) finishes the
// release; a run the loop's shutdown cut short leaves it to be run again.
Task<void> run_cleanup(nb::object release, nb::object cleanup) {
    auto out = co_await capture(cleanup());
    if (out || !out.cancelled()) {
        release.attr("_finished") = true;
        pending_releases().attr("discard")(release);
        wake_guard(release.attr("_loop"));
    }
    if (!out) out.rethrow();
}

// The task of the run under way, started (with `cleanup`) unless one is; None once finished.
nb::object run_task(nb::handle release, nb::object cleanup) {
    if (has_finished(release) || inherited(release)) return nb::none();
    nb::object task = release.attr("_task");
    if (!task.is_none() && !truthy(task.attr("done")())) return task;
    forget_closed_loops();
    pending_releases().attr("add")(release);
    task = spawn(run_cleanup(nb::borrow(release), std::move(cleanup)), "tolvacu-loop-release");
    release.attr("_task") = task;
    return task;
}

nb::object release_init(nb::object self, nb::object cleanup, nb::object loop) {
    self.attr("_cleanup") = cleanup;
    self.attr("_loop") = loop;
    self.attr("_task") = nb::none();
    self.attr("_finished") = false;
    self.attr("_pid") = static_cast<long>(getpid());
    self.attr("_after") = nb::none();
    // The loop's shutdown closes it (see the header comment), its guard before anything else does.
    nb::object firstiter = cached_import("sys", "get_asyncgen_hooks")().attr("firstiter");
    if (!firstiter.is_none()) firstiter(self);
    if (!loop.is_none() && loop.is(running_loop_or_none())) enlist(self, loop);
    return nb::none();
}

// What the loop's shutdown awaits: the run to its end, run again once when the shutdown's
// cancellation of every task cut it short.
Task<void> release_aclose(nb::object self) {
    for (int run = 1;; ++run) {
        Local task = run_task(self, self.attr("_cleanup"));
        if (task.is_none()) co_return;
        auto out = co_await capture(to_completion(task));
        if (out || has_finished(self) || run >= 2) {
            if (!out) out.rethrow();
            co_return;
        }
    }
}

}  // namespace

// Whether the running task is being cancelled by the end of asyncio.run (asyncio.Runner.close,
// which uvloop.run uses as well): its function that cancels every task is on the stack.
bool at_runner_shutdown() {
    nb::object runners = cached_import("sys", "modules").attr("get")("asyncio.runners");
    if (runners.is_none()) return false;
    nb::object cancel_all = attr_or_none(runners, "_cancel_all_tasks");
    if (cancel_all.is_none()) return false;
    nb::object target = cancel_all.attr("__code__");
    for (nb::object frame = nb::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame())); frame.is_valid() &&
                                                                                         !frame.is_none();
         frame = frame.attr("f_back")) {
        if (frame.attr("f_code").is(target)) return true;
    }
    return false;
}

nb::object define_loop_release(nb::module_ module, const char* name, const char* docstring) {
    ClassBuilder b(name, module);
    b.doc(docstring);
    b.def("__init__", "self, cleanup, loop", &release_init);
    b.def("aclose", "self", &release_aclose, doc("Run the cleanup unless it has run, or wait for the run under way."));
    return b.build();
}

Task<void> release_now(nb::object release, nb::object cleanup) {
    Local task = run_task(release, cleanup.is_valid() ? cleanup : nb::object(release.attr("_cleanup")));
    if (task.is_none()) co_return;
    co_await to_completion(task);
}

void release_dropped(nb::object release) {
    if (has_finished(release) || inherited(release)) return;
    nb::object loop = release.attr("_loop");
    if (loop.is_none() || truthy(loop.attr("is_closed")())) return;
    forget_closed_loops();
    pending_releases().attr("add")(release);
    nb::object start = nb::cpp_function([release]() { (void)run_task(release, release.attr("_cleanup")); });
    try {
        loop.attr("call_soon_threadsafe")(start);
    } catch (nb::python_error& e) {
        // The loop closed meanwhile: nothing runs on it any more.
        if (!e.matches(PyExc_RuntimeError)) throw;
        pending_releases().attr("discard")(release);
    }
}

void set_loop_end_seconds(LoopEndSeconds seconds) { end_seconds = seconds; }

void add_end_report(EndReport report) { end_reports().push_back(report); }

void order_releases(nb::handle earlier, nb::handle later) {
    later.attr("_after") = cached_import("weakref", "ref")(earlier);
}

void at_loop_end(nb::handle loop, nb::object call) {
    nb::borrow<nb::list>(nb::borrow<nb::list>(entry_of(loop))[kAtEnd]).append(call);
}

void end_loop_by(nb::handle loop, double until) {
    nb::object entry = loop_guards().attr("get")(loop);
    if (!entry.is_none()) entry[kUntil] = nb::float_(until);
}

nb::object end_loop_now(nb::handle loop) {
    nb::object entry = loop_guards().attr("get")(loop);
    if (entry.is_none() || truthy(nb::object(entry[kEnding]))) return nb::none();
    nb::object guard = entry[kTask];
    // A loop with a guard: asyncio.run's cancellation of every task has handed it the end.
    if (!guard.is_none()) return truthy(guard.attr("done")()) ? nb::none() : guard;
    nb::object ending = spawn(run_loop_end(nb::borrow(loop), entry), "tolvacu-loop-end");
    entry[kTask] = ending;
    return ending;
}

bool loop_end_under_way(nb::handle loop) {
    nb::object entry = loop_guards().attr("get")(loop);
    if (entry.is_none()) return false;
    if (truthy(nb::borrow<nb::list>(entry)[kEnding])) return true;
    // A guard that asyncio.run's cancellation of every task has reached runs the end at its next step,
    // which may come after the application's cancelled tasks have taken theirs: its end is under way.
    nb::object guard = nb::borrow<nb::list>(entry)[kTask];
    return !guard.is_none() && !truthy(guard.attr("done")()) && nb::cast<long>(guard.attr("cancelling")()) > 0 &&
           at_runner_shutdown();
}

LoopEntries kept_loop_entries() {
    return {static_cast<size_t>(PyDict_Size(loop_guards().ptr())), static_cast<size_t>(PySet_Size(pending_releases().ptr()))};
}

void dismiss_release(nb::handle release) {
    release.attr("_finished") = true;
    pending_releases().attr("discard")(release);
    wake_guard(release.attr("_loop"));
}

}  // namespace tolva::rt
