#include "runtime/loop_release.hpp"

#include "runtime/asyncio.hpp"
#include "runtime/classes.hpp"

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
// by the first. So while a loop has releases open it has one task of the runtime's, the guard, which
// waits until the shutdown's cancellation reaches it and then runs every open release to its end,
// the last made first: the first step waits for the guard, so all of them end before the generators
// are shut down.
// Another cancellation of the guard (an application cancelling every task of its own, then waiting
// for them all, as a Ctrl-C handler does) is not the shutdown: the guard ends cancelled, so that
// wait ends, and leaves a successor for the same releases, started from a callback of the loop's
// once the application's wait has ended (after_ready_callbacks), so it is none of the tasks the
// application cancels and waits for, nor one it finds when it looks again straight away (a shutdown
// that cancels and waits until no task is left ends). The guard ends once its loop has no release
// open. In a forked child the guard runs nothing of its parent's (inherited).

// The guards: loop -> [the releases made on it (a WeakValueDictionary, in the order they were
// made), the guard's task, the future it waits on (None while it works)]. Made on first use and
// kept for the process; an entry goes with its guard, or, for a loop closed without the shutdown of
// asyncio.run, at the next enlisting.
nb::handle loop_guards() {
    static PyObject* guards = nullptr;
    if (!guards) {
        guards = PyDict_New();
        if (!guards) throw nb::python_error();
    }
    return guards;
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
    nb::object wake = nb::borrow<nb::list>(entry)[2];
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
        let_go(entry[1]);
        entry[1] = nb::none();
        entry[2] = nb::none();
    }
    nb::handle pending = pending_releases();
    for (nb::handle release : nb::iter(cached_import("builtins", "list")(pending))) {
        nb::object loop = run_loop(release);
        if (loop.is_none() || !is_closed(loop)) continue;
        let_go(release.attr("_task"));
        pending.attr("discard")(release);
    }
}

// Runs every open release of `releases` to its end, one after the other, the last made first, as
// nested owners are left: a stream's release (made after the sandbox of its run) destroys that
// sandbox itself, after what its teardown still does with it, and the sandbox's own release then
// finds nothing left to kill.
Task<void> close_open(nb::object releases) {
    Local closing = open_releases(releases);
    for (nb::handle release : nb::iter(closing)) {
        Local aclose = release.attr("aclose")();
        auto ended = co_await capture(aclose);
        (void)ended;  // each release's own failure is its clean-up's to report
    }
}

// `closing`: started while asyncio.run's shutdown cancels every task, after that cancellation: it
// runs the open releases at once.
Task<void> guard_body(nb::object loop, nb::object entry, bool closing) {
    Local releases = nb::borrow<nb::list>(entry)[0];
    while (!closing && nb::len(open_releases(releases)) > 0) {
        Local wake = loop.attr("create_future")();
        entry[2] = wake;
        auto out = co_await capture(wake);
        entry[2] = nb::none();
        if (out) continue;
        if (!out.cancelled()) out.rethrow();
        // Its loop was closed without the shutdown of asyncio.run, and the guard is being let go:
        // it ends quietly, leaving no successor (enlist forgets its entry).
        if (truthy(loop.attr("is_closed")())) co_return;
        if (!at_runner_shutdown()) out.rethrow();  // its task's end starts the successor
        closing = true;
    }
    if (closing) co_await close_open(releases);
    if (loop_guards().attr("get")(loop).is(entry)) nb::del(loop_guards()[loop]);
}

// Starts the guard of `entry`, the guards' entry of `loop`, and keeps its task there.
void start_guard(nb::handle loop, nb::handle entry, bool closing) {
    // A context of its own: the guard runs the clean-ups of every owner on the loop, not the first
    // one's.
    nb::object coroutine = wrap(guard_body(nb::borrow(loop), nb::borrow(entry), closing), "tolvacu-loop-guard");
    nb::object task = loop.attr("create_task")(coroutine, "name"_a = "tolvacu-loop-guard",
                                               "context"_a = cached_import("contextvars", "Context")());
    entry[1] = task;
    // A cancellation that is not the shutdown ends the guard (also one that came before it started),
    // leaving its releases to a successor. Started from this callback of the loop's, the successor
    // is none of the tasks the application cancelled and now waits for.
    nb::object loop_ref = nb::borrow(loop), entry_ref = nb::borrow(entry);
    nb::object succeed = nb::cpp_function([loop_ref, entry_ref](nb::handle ended) {
        if (!truthy(ended.attr("cancelled")()) || at_runner_shutdown()) return;
        nb::object task = nb::borrow(ended);
        after_ready_callbacks(loop_ref, nb::cpp_function([loop_ref, entry_ref, task]() {
            if (!loop_guards().attr("get")(loop_ref).is(entry_ref) || !entry_ref[1].is(task)) return;
            if (nb::len(open_releases(nb::borrow<nb::list>(entry_ref)[0])) == 0) {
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

// Lists `release`, made on `loop` (the running loop), with the loop's guard, started if need be.
void enlist(nb::handle release, nb::handle loop) {
    nb::handle guards = loop_guards();
    forget_closed_loops();
    nb::object entry = guards.attr("get")(loop);
    if (entry.is_none()) {
        nb::list fresh;
        fresh.append(cached_import("weakref", "WeakValueDictionary")());
        fresh.append(nb::none());
        fresh.append(nb::none());
        entry = fresh;
        guards[loop] = entry;
        start_guard(loop, entry);
    }
    static unsigned long long made = 0;
    nb::object releases = nb::borrow<nb::list>(entry)[0];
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

void after_ready_callbacks(nb::handle loop, nb::object start) {
    // A timer due at once goes to the ready queue behind what is there when the loop's next turn
    // starts: the waiting application's wake-up, made ready by the same ends, runs first.
    loop.attr("call_later")(0, start, "context"_a = cached_import("contextvars", "Context")());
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

LoopEntries kept_loop_entries() {
    return {static_cast<size_t>(PyDict_Size(loop_guards().ptr())), static_cast<size_t>(PySet_Size(pending_releases().ptr()))};
}

void dismiss_release(nb::handle release) {
    release.attr("_finished") = true;
    pending_releases().attr("discard")(release);
    wake_guard(release.attr("_loop"));
}

}  // namespace tolva::rt
