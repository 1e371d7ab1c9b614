// Part of tolva_computer_use.sandbox.base (base.cpp): the hold of a remote provider's live sandbox,
// the task that keeps the sandbox a lease ahead of its end for as long as its instance holds it
// (base.hpp says what it promises).
//
// Where the obvious reading would misbehave:
//  - The hold holds its instance weakly. A task of the kit that held it would keep an instance its
//    caller dropped alive, and its billed sandbox renewed to the end of its whole lifetime. The
//    instance is looked up at each wake and let go before anything is awaited; its collection ends
//    the hold.
//  - The kill of a sandbox whose instance is gone is not the hold's: an ordinary task is cancelled by
//    the end of asyncio.run, and an instance dropped as `main()` returns would keep its sandbox. It
//    is a release bound to the loop (runtime/loop_release.hpp), which the instance holds and which
//    holds nothing of it (the sandbox's id, the provider's lease, and the SDK's handle that the
//    instance's calls went through last, whose connections it closes before the kill): its collection
//    asks for it, and the loop's shutdown runs it to its end in any case, before the loop closes.
//    So a sandbox never outlives the event loop it was provisioned on: an instance still held there
//    (kept for another asyncio.run) has it killed too, and is then refused with an error that says
//    so, as is a call from another loop while the first one runs (the hold, the provider's clients
//    and their connections belong to that loop).
//  - The cycle collector clears weak references before it runs finalizers, so an instance that an
//    application's `__del__` revives has had its sandbox killed all the same; every call on it is
//    then refused at once.
//  - A renewal whose answer was lost may have taken effect all the same, so a failure says nothing
//    of when the sandbox ends. The hold never gives the sandbox up on such a guess: it tries again,
//    less often the longer the failures last, until the service says the sandbox is gone (not
//    found), the hold is ended, or the whole lifetime is reached.
#include "tolva_computer_use/sandbox/_remote_life.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::remote_life {

namespace {

// id -> (backend, a weak reference to its loop) of each sandbox adopted and not seen ending: a
// sandbox left running does not keep its loop, closed by hand and dropped, for the process. Made on
// first use and kept for the process; touched with the GIL only. The process's own: a child of
// os.fork() starts with none, its parent's sandboxes are not its to name.
// Beside it, the names ("<backend> <id>") a warning has told already: each sandbox left is named
// once, whichever end (a loop's, a signal's, the process's exit) comes to it first.
struct Registry {
    PyObject* live = nullptr;
    PyObject* told = nullptr;
    pid_t owner = 0;
};

Registry& registry() {
    static Registry kept;
    if (!kept.live) {
        kept.live = PyDict_New();
        kept.told = PySet_New(nullptr);
        if (!kept.live || !kept.told) throw nb::python_error();
        kept.owner = getpid();
    }
    if (kept.owner != getpid()) {
        PyDict_Clear(kept.live);
        PySet_Clear(kept.told);
        kept.owner = getpid();
    }
    return kept;
}

nb::handle live_sandboxes() { return registry().live; }
nb::handle told_sandboxes() { return registry().told; }

// The handlers that the kit's lines reach, but the NullHandler of the kit's own logger: those of its
// logger and of each one it propagates to.
nb::list line_handlers() {
    nb::list found;
    nb::object current = rt::cached_import("logging", "getLogger")("tolva_computer_use.sandbox");
    nb::handle null_handler = rt::cached_import("logging", "NullHandler");
    while (!current.is_none()) {
        for (nb::handle handler : current.attr("handlers")) {
            if (!rt::is_instance(handler, null_handler)) found.append(handler);
        }
        if (!rt::truthy(current.attr("propagate"))) break;
        current = current.attr("parent");
    }
    return found;
}

// Calls `log()` and gives whether a handler emitted what it logged on this thread: a filter of the
// kit's own, last on each handler, sees only a record that the handler's level and its other
// filters let through (and that logging.disable, the loggers' levels and structlog's own filtering
// let reach it). A handler that then fails to write is not told apart.
bool emitted_by_a_handler(const std::function<void()>& log) {
    nb::list handlers = line_handlers();
    if (nb::len(handlers) == 0) {
        log();
        return false;
    }
    auto seen = std::make_shared<bool>(false);
    unsigned long thread = PyThread_get_thread_ident();
    nb::object probe = nb::cpp_function([seen, thread](nb::handle) {
        if (PyThread_get_thread_ident() == thread) *seen = true;
        return true;
    });
    for (nb::handle handler : handlers) handler.attr("addFilter")(probe);
    auto remove = [&]() {
        for (nb::handle handler : handlers) handler.attr("removeFilter")(probe);
    };
    try {
        log();
    } catch (...) {
        remove();
        throw;
    }
    remove();
    return *seen;
}

// The loop's end has run its clean-ups: the sandboxes of the loop not seen ending are left to their
// leases, whatever became of their kills (failed on every try, given up at the deadline, never sent).
void report_left_at_loop_end(nb::handle loop, nb::handle, double waited) {
    nb::list left = untold(sandboxes_left(loop));
    if (nb::len(left) == 0) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", waited);
    tell_left_to_lease("sandboxes_left_to_lease", left,
                       std::string("The event loop ended without killing every sandbox it held (it waits ") +
                           seconds + " seconds for the kills, LOOP_END_SECONDS):");
}

// What the process's exit would name if it came now: each sandbox no end has seen killed and no
// warning has named yet, with the event loop it is held on (None once that loop is gone). The test
// suite reads it to find a test that leaves sandboxes to the process's exit; the kit does not.
nb::dict unaccounted_sandboxes() {
    nb::dict left;
    nb::handle told = told_sandboxes();
    nb::dict live = nb::borrow<nb::dict>(live_sandboxes().attr("copy")());
    for (auto [id, entry] : live) {
        nb::tuple held = nb::borrow<nb::tuple>(entry);
        nb::str name = nb::str("{} {}").format(held[0], id);
        if (!rt::truthy(told.attr("__contains__")(name))) left[name] = held[1]();
    }
    return left;
}

}  // namespace

namespace {

// At the process's exit, the sandboxes that no end accounted for: of a loop closed without
// asyncio.run's end, or never closed, or whose end a signal cut short. A forked child inherits the
// hook with its parent's process id, and runs nothing of it: its own hook names its own.
void name_left_at_exit(long registered_by) {
    if (registered_by != static_cast<long>(getpid())) return;
    tell_unaccounted("The program exited without killing every sandbox it held (an event loop closed without the "
                     "end of asyncio.run, or whose end was cut short):");
}

// ---- signals left at their default action ----------------------------------------------------
//
// A SIGTERM (a service manager, `docker stop`) or a SIGHUP (a closed terminal) at Python's default
// action ends the process where no exit hook runs: every sandbox held would be left to its lease,
// unnamed. While the kit holds remote sandboxes, each of the two that the application left at its
// default action gets a handler of the kit's instead, from the main thread; an application's own
// handler, an ignored signal and a handler installed from C are left alone. It ends the program as
// a signal with a client does: the loop that the main thread runs ends now (each sandbox killed
// within LOOP_END_SECONDS, or named), what is left is named, and the signal's default action ends
// the process, with the signal's exit status. A second signal while that end runs stops the program
// at once, naming what is left. With no loop running on the main thread (the sandboxes held on
// another thread's loop, or between two loops), what is left is named before the default action.
// SIGQUIT keeps Python's action (a core dump is asked for): the kit puts nothing in its way.

// Whether the end by a signal is under way: a second signal then stops the program at once.
bool& ending_by_signal() {
    static bool ending = false;
    return ending;
}

std::string signal_name(nb::handle signum) {
    nb::object signals = rt::import_attr("signal", "Signals");
    return rt::utf8(nb::str(nb::getattr(signals(signum), "name", nb::str("the signal"))));
}

// Names what is left and ends the process by `signum`'s default action.
void default_action(nb::handle signum, const std::string& why) {
    tell_unaccounted(why);
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            nb::object out = rt::import_attr("sys", stream);
            if (!out.is_none()) out.attr("flush")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    nb::object signal_module = rt::import_module("signal");
    signal_module.attr("signal")(signum, signal_module.attr("SIG_DFL"));
    signal_module.attr("raise_signal")(signum);
}

// On the loop's thread: the loop's end now (or the one under way), then the default action.
void end_loop_then_default(nb::object loop, nb::object signum) {
    std::string why = "A " + signal_name(signum) +
                      " ended the program by its default action without killing every sandbox it held:";
    nb::object finish = nb::cpp_function([signum, why](nb::args) { default_action(signum, why); });
    if (rt::loop_end_under_way(loop)) {
        rt::at_loop_end(loop, finish);
        return;
    }
    nb::object ending = rt::end_loop_now(loop);
    if (ending.is_none()) return default_action(signum, why);
    ending.attr("add_done_callback")(finish);
}

// The handler of a signal left at its default action (see above); also what a client's handler
// goes on to where the handler before it was the default action.
void end_by_signal(nb::object signum, nb::object) {
    if (nb::len(sandboxes_left(nb::none())) == 0 && !ending_by_signal()) {
        return default_action(signum, "");
    }
    if (ending_by_signal()) {
        return default_action(signum, "A second " + signal_name(signum) +
                                          " stopped the program at once, while its sandboxes were being killed. "
                                          "Left running:");
    }
    nb::object loop = rt::running_loop_or_none();
    if (loop.is_none() || rt::truthy(loop.attr("is_closed")())) {
        return default_action(signum, "A " + signal_name(signum) +
                                          " ended the program by its default action without killing every sandbox "
                                          "it held:");
    }
    ending_by_signal() = true;
    loop.attr("call_soon_threadsafe")(nb::cpp_function([loop, signum]() { end_loop_then_default(loop, signum); }));
}

// Puts the kit's handler (sandbox.base's `_end_by_signal`) in place of the default action of
// SIGTERM and SIGHUP, from the main thread, wherever the default action is found.
void guard_default_signals() {
    nb::object threading = rt::import_module("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    nb::object handler = rt::import_attr("tolva_computer_use.sandbox.base", "_end_by_signal");
    nb::object signal_module = rt::import_module("signal");
    for (const char* name : {"SIGTERM", "SIGHUP"}) {
        nb::object signum = rt::attr_or_none(signal_module, name);
        if (signum.is_none()) continue;
        if (!signal_module.attr("getsignal")(signum).is(signal_module.attr("SIG_DFL"))) continue;
        signal_module.attr("signal")(signum, handler);
    }
}

}  // namespace

void note_live(nb::handle id, const char* backend, nb::handle loop) {
    if (id.is_none()) return;
    live_sandboxes()[id] = nb::make_tuple(backend, rt::cached_import("weakref", "ref")(loop));
    guard_default_signals();
    // Registered once per process, with the first sandbox, after the worker pool's own exit hook:
    // atexit runs the later first, so the names come before the exit waits on any worker.
    static long registered_by = 0;
    auto pid = static_cast<long>(getpid());
    if (std::exchange(registered_by, pid) != pid) {
        rt::cached_import("atexit", "register")(nb::cpp_function([pid]() { name_left_at_exit(pid); }));
    }
}

void note_ended(nb::handle id) {
    if (!id.is_valid() || id.is_none()) return;
    live_sandboxes().attr("pop")(id, nb::none());
}

namespace {

// The pause after the `failures`-th failed renewal in a row: a twentieth of a lease, doubled with
// each further failure up to a fifth of one, so that a service that is down for a while is not
// pressed, and one that answers again is tried well before a lease could run out.
double retry_pause(double lease, int failures) {
    double pause = lease / 20;
    for (int i = 1; i < failures && pause < lease / 5; ++i) pause *= 2;
    return std::min(pause, lease / 5);
}

// A weak reference to the instance and a future of the loop that its collection sets: the weak
// reference's callback runs wherever the instance is collected (any thread, the cycle collector)
// and only hands the news to the loop, and asks for the sandbox's release there. Once the loop is
// closed there is nobody left to tell: its shutdown killed the sandbox.
struct Watch {
    nb::object ref, gone;
};

// The releases whose instance is watched, each keeping its watch (`_watch`): a weak reference that
// nothing else holds calls nothing when its instance goes, and one held only by what the instance
// holds goes with the instance in the cycle collector, uncalled. Kept here, neither the hold's end
// (an application cancelling every task, the loop's shutdown) nor a cycle loses the kill. A release
// leaves once it has run or been dismissed. Made on first use and kept for the process; touched
// with the GIL only.
nb::handle watched_releases() {
    static PyObject* kept = nullptr;
    if (!kept) {
        kept = PySet_New(nullptr);
        if (!kept) throw nb::python_error();
    }
    return kept;
}

Watch watch(nb::handle owner, nb::handle loop, nb::object release) {
    nb::object gone = loop.attr("create_future")();
    nb::object tell = nb::cpp_function([gone]() {
        if (!rt::truthy(gone.attr("done")())) gone.attr("set_result")(nb::none());
    });
    nb::object on_loop = nb::borrow(loop);
    nb::object collected = nb::cpp_function([on_loop, tell, release](nb::handle) {
        try {
            // Marked first: an instance revived after this (by a finalizer) is refused from now on.
            release.attr("_state").attr("dropped") = true;
            rt::release_dropped(release);
            unwatch(release);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("killing the sandbox of a dropped instance");
        }
        try {
            if (!rt::truthy(on_loop.attr("is_closed")())) on_loop.attr("call_soon_threadsafe")(tell);
        } catch (nb::python_error& e) {
            // The loop closed meanwhile.
            if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("waking the hold of a dropped sandbox");
        }
    });
    nb::object ref = rt::cached_import("weakref", "ref")(owner, collected);
    release.attr("_watch") = ref;
    watched_releases().attr("add")(release);
    return {ref, gone};
}

rt::Pinned release_class;

// The release of a held sandbox (see the header comment): kills it by the id the hold last saw.
// `state` is shared with the hold and the instance's checks: `id`, `dropped` (its instance was
// collected), `killed` (the release ran), `gone` (the hold learnt that the service ended it),
// `ended` (the release saw it end: killed, or gone already) and `kill_failed` (its kill failed on
// every try, for a reason that may pass). A release that ran without `ended` left the sandbox
// running: a destroy still kills it, unless the release's kill spent its tries.
rt::Task<> kill_released(std::shared_ptr<SandboxLease> lease, std::vector<nb::object> secrets, nb::object state) {
    ExtraSecretValues masked(secrets);
    rt::Local id = state.attr("id");
    state.attr("killed") = true;
    // The instance's handle keeps connections of this loop open: closed first, while the loop still
    // runs, and before a kill that may take until the loop's deadline (the kill goes by the id,
    // through a connection of its own). An instance still alive is asked for the handle it holds; a
    // collected one's is the one its release noted last, let go once closed (a run cut short before
    // that closes it in the next run).
    rt::Local handle = nb::none();
    rt::Local release = state.attr("release")();
    if (!release.is_none()) {
        unwatch(release);
        handle = release.attr(kLastHandle);
    }
    if (nb::object owner = state.attr("owner")(); !owner.is_none()) handle = lease->held(owner);
    if (!handle.is_none()) {
        rt::Local closing = lease->close_handle(handle);
        handle = nb::none();
        if (!closing.is_none()) {
            auto closed = co_await rt::attempt([&]() -> rt::Task<nb::object> { co_return co_await closing; });
            (void)closed;  // connections nobody uses any more; their failure changes nothing
        }
    }
    if (!release.is_none()) release.attr(kLastHandle) = nb::none();
    release = nb::none();
    // The service has ended it already: nothing to kill.
    if (id.is_none() || rt::truthy(state.attr("gone"))) {
        state.attr("ended") = true;
        note_ended(id);
        co_return;
    }
    bool dropped = rt::truthy(state.attr("dropped"));
    // A kill refused for a reason that may pass is sent again: the sandbox would run on, billed.
    auto killed = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        rt::Local killing = retried_kill(lease->backend(), id, [lease, id]() { return lease->kill(id); });
        co_return co_await killing;
    });
    // A kill that the loop's shutdown cut short is sent once more, and then finds it gone.
    if (killed || sandbox_gone(killed.exception())) {
        state.attr("ended") = true;
        note_ended(id);
        logger.warning(dropped ? "sandbox_killed_when_dropped" : "sandbox_killed_at_loop_end",
                       "backend"_a = lease->backend(), "sandbox_id"_a = id);
        co_return;
    }
    // Failed on each of its tries: a destroy that follows sends no more (three tries in all per
    // sandbox), and the sandbox is named among those left. A kill the loop's end cut short has tries
    // left, and so has one the service refused for good (a 403: a destroy may come once that is mended).
    if (!killed.cancelled() && may_pass_again(killed.exception())) state.attr("kill_failed") = true;
    log_failure(lease->backend(), dropped ? "sandbox_kill_when_dropped_failed" : "sandbox_kill_at_loop_end_failed",
                killed.exception(), id);
}

// Where a hold stands, shared by a hold and its successors: the whole lifetime's end, the sandbox's
// end as last granted, the lease, whether the sandbox was just adopted, the failed renewals in a
// row, and the loop's time of the next step.
struct HoldClock {
    double deadline, expiry, lease;
    bool adopted = true;
    int failures = 0;
    double wake_at = 0;
};

// What one hold needs, for it and its successors; `began`, one hold task's own, is set once it runs.
struct HoldPlan {
    std::shared_ptr<SandboxLease> lease;
    std::vector<nb::object> secrets;
    nb::object owner_ref, gone, state;
    std::shared_ptr<HoldClock> clock;
    std::shared_ptr<bool> began;
};

// Keeps the held sandbox's lifetime a lease ahead of the loop's clock, never past `deadline` (when
// its whole lifetime is reached): extended at once, as soon as it is adopted (the create's lifetime
// ran from before the kit had it, and a service that refuses extensions is told of now, not a half
// lease into the task), then half a lease before each end. A failed extension is logged and tried
// again (retry_pause). Ends at the deadline, when the instance holds no sandbox any more, when the
// service says the sandbox is gone, when the instance is collected (its release kills the
// sandbox), or when it is cancelled (end_hold, the loop's shutdown; an application's cancellation
// of every task leaves a successor, which takes up the same clock: start_hold_task).
rt::Task<> hold_body(HoldPlan plan) {
    *plan.began = true;
    const std::shared_ptr<SandboxLease>& lease = plan.lease;
    HoldClock& clock = *plan.clock;
    ExtraSecretValues masked(plan.secrets);
    rt::Local loop = rt::running_loop();
    rt::Local gone = plan.gone;
    rt::Local state = plan.state;
    rt::Local id = nb::none();  // the held sandbox's, as last seen
    for (;;) {
        double now = loop_time(loop);
        if (now >= clock.deadline) {
            state.attr("gone") = true;  // the service has ended it
            note_ended(state.attr("id"));
            co_return;
        }
        rt::Local handle = nb::none();
        {
            nb::object owner = plan.owner_ref();
            if (owner.is_none()) co_return;
            handle = lease->held(owner);
        }
        // Given up: a discard or a destroy is under way, and ends the hold.
        if (handle.is_none()) co_return;
        // A successor started before its predecessor's next step was due waits for it.
        if (now < clock.wake_at - 0.01) {
            handle = nb::none();
            co_await rt::first_completed({gone}, clock.wake_at - now);
            continue;
        }
        id = lease->id_of(handle);
        state.attr("id") = id;
        auto seconds = static_cast<long>(std::floor(std::min(now + clock.lease, clock.deadline) - now));
        bool renew = clock.expiry < clock.deadline - 1.0 && seconds >= 1 &&
                     (clock.adopted || clock.failures > 0 ||
                      std::fabs(now + static_cast<double>(seconds) - clock.expiry) >= 1.0);
        bool retrying = false;
        if (renew) {
            auto extended = co_await rt::attempt([&]() -> rt::Task<nb::object> {
                rt::Local extending = lease->extend(handle, seconds);
                co_return co_await extending;
            });
            if (extended) {
                clock.expiry = now + static_cast<double>(seconds);
                clock.adopted = false;
                clock.failures = 0;
            } else {
                log_failure(lease->backend(), "sandbox_renew_failed", extended.exception(), id);
                if (sandbox_gone(extended.exception())) {
                    state.attr("gone") = true;
                    note_ended(id);
                    co_return;
                }
                retrying = true;
                ++clock.failures;
            }
        }
        handle = nb::none();
        double pause = retry_pause(clock.lease, clock.failures);
        now = loop_time(loop);
        if (!retrying) {
            // Nothing to extend any more once the whole lifetime is granted: the hold only watches.
            pause = clock.expiry >= clock.deadline - 1.0
                        ? clock.deadline - now
                        : std::max(clock.expiry - clock.lease / 2 - now, clock.lease / 20);
        }
        pause = std::max(pause, 0.0);
        clock.wake_at = now + pause;
        co_await rt::first_completed({gone}, pause);
    }
}

// Starts the hold of `plan` as the instance's hold task. An application that cancels every task it
// sees (a Ctrl-C handler, a watchdog) ends it as any task, so that its wait for them ends; a
// successor then takes up the same clock when the hold's next step is due: a timer of the loop's
// until then, no task that an application cancelling and waiting until none is left would find
// again. A hold cancelled while it renewed is due at once; one cancelled before it ran at all (the
// application cancels again straight away) waits a twentieth of a lease, well within the half lease
// a renewal has in hand, so such rounds end. None follows the hold's own end, end_hold's
// cancellation (which first lets the task go), the loop's shutdown, or the sandbox's release.
void start_hold_task(nb::handle owner, HoldPlan plan) {
    plan.began = std::make_shared<bool>(false);
    nb::object task = rt::spawn_kept(hold_body(plan), "tolvacu-sandbox-hold");
    owner.attr(kHold) = task;
    nb::object succeed = nb::cpp_function([plan](nb::handle ended) {
        if (!rt::truthy(ended.attr("cancelled")()) || rt::at_runner_shutdown()) return;
        nb::object loop = ended.attr("get_loop")();
        if (rt::truthy(loop.attr("is_closed")())) return;
        nb::object task = nb::borrow(ended);
        double due = plan.clock->wake_at;
        if (!*plan.began) due = std::max(due, loop_time(loop) + plan.clock->lease / 20);
        loop.attr("call_at")(due, nb::cpp_function([plan, task]() {
            nb::object owner = plan.owner_ref();
            if (owner.is_none() || !rt::attr_or_none(owner, kHold).is(task)) return;
            nb::handle state = plan.state;
            if (rt::truthy(state.attr("dropped")) || rt::truthy(state.attr("killed")) ||
                rt::truthy(state.attr("gone"))) {
                return;
            }
            start_hold_task(owner, plan);
        }), "context"_a = rt::cached_import("contextvars", "Context")());
    });
    task.attr("add_done_callback")(succeed, "context"_a = rt::cached_import("contextvars", "Context")());
}

}  // namespace

void unwatch(nb::handle release) {
    watched_releases().attr("discard")(release);
    release.attr("_watch") = nb::none();
}

nb::object release_state(nb::handle owner) {
    nb::object release = rt::attr_or_none(owner, kHoldRelease);
    return release.is_none() ? nb::none() : nb::object(release.attr("_state"));
}

nb::object left_running(nb::handle state, bool loop_closed) {
    if (state.is_none() || rt::truthy(state.attr("ended"))) return nb::none();
    return rt::truthy(state.attr("killed")) || loop_closed ? nb::object(state.attr("id")) : nb::none();
}

bool held_loop_closed(nb::handle owner) {
    nb::object release = rt::attr_or_none(owner, kHoldRelease);
    return !release.is_none() && rt::truthy(release.attr("_loop").attr("is_closed")());
}

void start_hold(const RemoteService& service, double sent, long whole, long lifetime, double lease) {
    nb::object owner = service->owner();
    nb::object previous = rt::attr_or_none(owner, kHold);
    if (!previous.is_none()) previous.attr("cancel")();
    owner.attr(kHold) = nb::none();
    nb::object previous_release = rt::attr_or_none(owner, kHoldRelease);
    if (!previous_release.is_none()) {
        rt::dismiss_release(previous_release);
        remote_life::unwatch(previous_release);
    }
    owner.attr(kHoldRelease) = nb::none();
    double deadline = sent + static_cast<double>(whole);
    double expiry = sent + static_cast<double>(lifetime);
    nb::object loop = rt::running_loop();
    std::shared_ptr<SandboxLease> held_lease = service->lease();
    std::vector<nb::object> secrets = service->secrets();
    nb::object handle = service->held();
    nb::object state = rt::cached_import("types", "SimpleNamespace")(
        "id"_a = service->id_of(handle), "dropped"_a = false, "killed"_a = false, "gone"_a = false,
        "ended"_a = false, "kill_failed"_a = false, "owner"_a = rt::cached_import("weakref", "ref")(owner));
    nb::object cleanup = nb::cpp_function(
        [held_lease, secrets, state]() { return rt::wrap(kill_released(held_lease, secrets, state)); });
    nb::object release = release_class.get()(cleanup, loop);
    release.attr("_state") = state;
    release.attr(kLastHandle) = handle;
    state.attr("release") = rt::cached_import("weakref", "ref")(release);
    note_live(state.attr("id"), held_lease->backend(), loop);
    Watch watched = watch(owner, loop, release);
    owner.attr(kHoldRelease) = release;
    auto clock = std::make_shared<HoldClock>(HoldClock{deadline, expiry, lease});
    start_hold_task(owner, HoldPlan{held_lease, secrets, watched.ref, watched.gone, state, clock, nullptr});
}

void define_hold_release(nb::module_ m) {
    m.attr("LOOP_END_SECONDS") = kLoopEndSeconds;
    rt::set_loop_end_seconds(&loop_end_seconds);
    rt::add_end_report(&report_left_at_loop_end);
    rt::def(m, "_default_action", "signum, why",
            [](nb::object signum, std::string why) { default_action(signum, why); },
            rt::doc("Names the sandboxes left (saying `why`) and ends the process by the signal's default action."));
    rt::def(m, "_end_by_signal", "signum, frame", &end_by_signal,
            rt::doc("Ends the program as a signal at its default action does while the kit holds remote "
                    "sandboxes: the running loop's end first, each sandbox killed or named."));
    rt::def(m, "_unaccounted_sandboxes", "", &unaccounted_sandboxes,
            rt::doc("The sandboxes the process's exit would name now (\"<backend> <id>\"), each with its event "
                    "loop, None once that loop is gone."));
    release_class = rt::define_loop_release(
        m, "_SandboxRelease",
        "The kill of a held sandbox once its instance is gone or its event loop ends: run once, to its end.");
}

}  // namespace tolva::cu::remote_life

namespace tolva::cu {

nb::list sandboxes_left(nb::handle loop) {
    nb::list left;
    for (auto [id, entry] : nb::borrow<nb::dict>(remote_life::live_sandboxes())) {
        nb::tuple held = nb::borrow<nb::tuple>(entry);
        if (!loop.is_none() && !held[1]().is(loop)) continue;
        left.append(nb::str("{} {}").format(held[0], id));
    }
    return left;
}

nb::list untold(nb::handle left) {
    nb::list fresh;
    nb::handle told = remote_life::told_sandboxes();
    for (nb::handle name : left) {
        if (!rt::truthy(told.attr("__contains__")(name))) fresh.append(name);
    }
    return fresh;
}

void tell_unaccounted(const std::string& why) {
    nb::list left = untold(sandboxes_left(nb::none()));
    if (nb::len(left) > 0) tell_left_to_lease("sandboxes_left_to_lease", left, why);
}

void tell_left_to_lease(const char* event, nb::handle left, const std::string& why) {
    std::string names;
    for (nb::handle name : left) {
        names += (names.empty() ? " " : ", ") + rt::utf8(nb::str(name));
        remote_life::told_sandboxes().attr("add")(name);
    }
    long lease = static_cast<long>(hold_lease_seconds());
    std::string text = why + names + ". Each ends when its lease runs out, within " + std::to_string(lease) +
                       " seconds; kill it sooner with the provider's own tools.";
    nb::object said = mask_output(rt::str_of(text));
    // On standard error as well unless a handler of the application's (or the one the kit's settings
    // configured) emitted the line: an application without logging, or whose logging drops warnings
    // (a root handler at ERROR, logging.disable), still hears of what it leaves running.
    bool emitted = remote_life::emitted_by_a_handler([&]() {
        remote_life::logger.warning(event, "sandboxes"_a = nb::list(left), "lease_seconds"_a = lease,
                                    "message"_a = said);
    });
    if (emitted) return;
    nb::object stderr_stream = rt::import_attr("sys", "stderr");
    if (stderr_stream.is_none()) return;
    try {
        // Named by its event, as a log line is: what an operator searches for either way.
        stderr_stream.attr("write")(nb::str("tolva_computer_use: {}: {}\n").format(event, said));
        stderr_stream.attr("flush")();
    } catch (nb::python_error& e) {
        // A closed or detached stream: the log line is all there is.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

double loop_end_seconds() {
    return nb::cast<double>(nb::float_(rt::import_attr("tolva_computer_use.sandbox.base", "LOOP_END_SECONDS")));
}

double hold_lease_seconds() {
    return nb::cast<double>(nb::float_(rt::import_attr("tolva_computer_use.sandbox.base", "HOLD_LEASE_SECONDS")));
}

void note_held_handle(nb::handle owner, nb::handle handle) {
    nb::object release = rt::attr_or_none(owner, remote_life::kHoldRelease);
    if (release.is_none() || rt::truthy(release.attr("_state").attr("killed"))) return;
    release.attr(remote_life::kLastHandle) = nb::borrow(handle);
}

rt::Task<> end_hold(nb::object owner) {
    nb::object released = rt::attr_or_none(owner, remote_life::kHoldRelease);
    if (!released.is_none()) {
        owner.attr(remote_life::kHoldRelease) = nb::none();
        nb::object state = released.attr("_state");
        if (!rt::truthy(state.attr("dropped")) && !rt::truthy(state.attr("killed"))) {
            // The instance's own end (a destroy, a discard) closes its handle; nothing is kept of it.
            released.attr(remote_life::kLastHandle) = nb::none();
            rt::dismiss_release(released);
            remote_life::unwatch(released);
        } else if (released.attr("_loop").is(rt::running_loop_or_none())) {
            // Its kill is under way on this loop: the sandbox is gone once it has ended.
            rt::Local release = released;
            released = nb::none();
            auto ended = co_await rt::capture(rt::release_now(release));
            if (!ended && ended.cancelled()) ended.rethrow();  // its failure was logged
        }
    }
    nb::object held = rt::attr_or_none(owner, remote_life::kHold);
    if (held.is_none()) co_return;
    owner.attr(remote_life::kHold) = nb::none();
    // A loop closed without its shutdown left the hold pending, never to run again.
    if (rt::truthy(held.attr("get_loop")().attr("is_closed")())) co_return;
    rt::Local task = held;
    co_await rt::cancel_and_wait(task);
}

void kill_at_loop_end_after(nb::handle owner, nb::handle earlier) {
    nb::object release = rt::attr_or_none(owner, remote_life::kHoldRelease);
    if (!release.is_none()) rt::order_releases(earlier, release);
}

bool hold_given_up(nb::handle owner) {
    nb::object state = remote_life::release_state(owner);
    return !state.is_none() && (rt::truthy(state.attr("dropped")) || rt::truthy(state.attr("killed")) ||
                                remote_life::held_loop_closed(owner));
}

namespace {

// Raises `error_cls` with `message`, marked final: no retry policy tries the call again.
[[noreturn]] void refuse(nb::handle error_cls, const std::string& message) {
    nb::object error = nb::borrow(error_cls)(mask_output(rt::str_of(message)));
    error.attr("_final") = true;
    rt::raise_instance(error);
}

}  // namespace

void refuse_if_unusable(nb::handle owner, nb::handle error_cls, bool killed_too) {
    nb::object release = rt::attr_or_none(owner, remote_life::kHoldRelease);
    if (release.is_none()) return;
    nb::object state = release.attr("_state");
    nb::object loop = release.attr("_loop");
    // The message's parts are made only for a refusal: this check precedes every desktop action.
    auto cls = [&] { return rt::utf8(nb::str(nb::type_name(owner.type()))); };
    auto id = [&] { return rt::utf8(nb::str(state.attr("id"))); };
    if (rt::truthy(state.attr("dropped"))) {
        refuse(error_cls, "The sandbox " + id() + " was ended when Python collected its " + cls() +
                              " instance; an object's __del__ kept the instance afterwards. Make a new " + cls() +
                              ", and keep a reference to it for as long as it is in use.");
    }
    if (rt::truthy(state.attr("killed"))) {
        // Ended with its loop: nothing is held any more, and a destroy or a provisioning forgets it.
        if (!killed_too) return;
        refuse(error_cls, "The sandbox " + id() + " was ended when the event loop it was provisioned on (" +
                              rt::loop_name(loop) +
                              ") ended, as asyncio.run does when it returns. A sandbox lives within one event "
                              "loop: provision the " + cls() + " again on this one.");
    }
    nb::object running = rt::running_loop_or_none();
    if (!running.is_none() && !running.is(loop)) {
        // Closed without asyncio.run's shutdown (run_until_complete, then close): its sandbox was
        // not killed, and no call can go through its clients any more. A destroy or a provisioning
        // kills it by its id.
        if (rt::truthy(loop.attr("is_closed")())) {
            if (!killed_too) return;
            refuse(error_cls, "The event loop the sandbox " + id() + " was provisioned on (" + rt::loop_name(loop) +
                                  ") was closed without ending the sandbox. A sandbox lives within one event loop: "
                                  "destroy the " + cls() + ", or provision it again on this one.");
        }
        refuse(error_cls, "This " + cls() + " is bound to a different event loop (" + rt::loop_name(loop) +
                              ", where its sandbox " + id() + " was provisioned and is held) than the running one (" +
                              rt::loop_name(running) + "). Use it from the loop it was provisioned on.");
    }
}

void refuse_destroy_elsewhere(nb::handle owner) {
    if (!hold_given_up(owner)) refuse_if_unusable(owner, err::DesktopError);
}

}  // namespace tolva::cu
