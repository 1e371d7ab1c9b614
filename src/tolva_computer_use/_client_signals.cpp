// Part of tolva_computer_use.client (client.cpp): the release of the client's open sessions on
// SIGTERM and SIGINT.
//
// The handlers chain to the handlers installed before them: once the shutdown release has ended,
// the previous handler runs (asyncio.run's handler cancels the main task, the default one ends the
// process), so Ctrl-C still stops the program. A second signal while the release, or the loop's end,
// waits on the kills of held sandboxes means "stop now": one warning names the sandboxes left running
// (each ends with its lease), and the process ends at once by the signal's default action, waiting
// for no kill and no worker thread stuck in one. The same holds while the release waits only on a
// create under way (its sandbox, which has no id to name yet, ends with its lease as well), and once
// the first signal has gone on to asyncio's own handler, which cancels the main task: the program
// is ending, and what its end waits on (a create's worker thread, the loop's end) may take as long
// as a create does. An application's own handler decides for itself what a signal means, so after
// one the next signal starts another release and goes to it again.
//
// After main() has returned, asyncio.run cancels the application's tasks and waits for them before
// the loop's end (its shutdown of asynchronous generators) kills what the loop holds; the previous
// handler's KeyboardInterrupt cuts that wait and skips the end. A signal then starts the loop's end
// itself, and goes on to the previous handler once that end has killed or named every sandbox. The
// default action of a signal ends the process where no exit hook runs: what is left is named first.
//
// The handlers belong to the event loop they were installed on, and every client used there shares
// them: a signal releases the open sessions of each of them, and the previous handler runs once all
// those releases have ended. When that loop ends (asyncio.run returning), the handlers in place
// before them are put back, so a loop that follows gets Python's own handling until a client is used
// there (asyncio.run installs its own SIGINT handler only where it finds Python's default). The
// handler of asyncio.run's own run that ours chained to has ended with that run: Python's default is
// put back for it, as that run's end would have done. On a reused asyncio.Runner they step aside at
// the end of each run and come back over the next run's own handler (see step_aside).
//
// A signal that the process ignores when the client installs its handlers (a shell starts its
// background jobs with SIGINT ignored) is left ignored: the client installs no handler for it, so
// it releases nothing and stops nothing.
//
// The previous handler waits on the releases no longer than the loop's end would on its kills
// (LOOP_END_SECONDS, and the 2 seconds it gives those it gave up): a kill that hangs is given up
// then, and its sandbox named in the one warning that names what is left (see ends_loop_first).
//
// The release stops the runs of each session before it destroys their sandboxes (see the session
// manager's `release_all`), so a run ends cancelled rather than failing on a sandbox gone from
// under it; and a run's own ending waits for a release under way (client.cpp), so the previous
// handler has run before the caller reads how the run ended.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_client.hpp"
#include "tolva_computer_use/recording.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::client {

namespace {

std::string signal_name(nb::handle signum) {
    nb::object signal_module = rt::import_module("signal");
    return rt::utf8(nb::str(nb::getattr(signal_module.attr("Signals")(signum), "name", nb::str("the signal"))));
}

// The handler that was in place before ours, for `signum`: called with the signal's frame, or the
// signal's own default action taken again.
void chain(nb::object previous, nb::object signum, nb::object frame) {
    nb::object signal_module = rt::import_module("signal");
    if (previous.is(signal_module.attr("SIG_IGN"))) return;
    if (previous.is_none() || previous.is(signal_module.attr("SIG_DFL"))) {
        // The default action ends the process where no exit hook runs: the sandboxes that the
        // client's release did not end (held by the application itself) are killed by the loop's end
        // first, as a signal at its default action does without a client, and what is left named.
        rt::import_attr("tolva_computer_use.sandbox.base", "_end_by_signal")(signum, frame);
        return;
    }
    previous(signum, frame);
}

void release_done(nb::object client_ref, nb::object task) {
    nb::object client = client_ref();
    if (!client.is_none() && client.attr("_shutdown_task").is(task)) client.attr("_shutdown_task") = nb::none();
    if (rt::truthy(task.attr("cancelled")())) return;
    nb::object failure = task.attr("exception")();
    if (failure.is_none()) return;
    if (!rt::is_instance(failure, PyExc_Exception)) rt::raise_instance(failure);
    logger.error("signal_shutdown_release_failed", "exc_info"_a = failure);
}

// A second signal while the sandboxes are being released: the sandboxes left are named, and the
// process ends now, by the signal's default action.
void stop_now(nb::object signum) {
    // The signal's default action skips the exit's callbacks: the recordings' directories (the
    // desktop's screenshots and video) are removed here instead.
    try {
        recording::remove_record_dirs();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    rt::import_attr("tolva_computer_use.sandbox.base", "_default_action")(
        signum, "A second " + signal_name(signum) +
                    " stopped the program at once, while its sandboxes were being released. Left running:");
}

// Whether `previous` is the SIGINT handler of an asyncio.Runner's run (asyncio.run's): called for a
// signal, it cancels the run's main task, and the program ends with KeyboardInterrupt.
bool is_runner_handler(nb::handle previous) {
    nb::object func = rt::attr_or_none(previous, "func");
    if (func.is_none()) return false;
    nb::object owner = rt::attr_or_none(func, "__self__");
    return !owner.is_none() && rt::is_instance(owner, rt::import_attr("asyncio", "Runner")) &&
           rt::equals(rt::attr_or_none(func, "__name__"), "_on_sigint");
}

// The handler to put back once the loop of ours ends, for `previous`: asyncio.Runner's handler of
// the run that has ended with that loop leaves Python's default, as that run's own end would have.
nb::object handler_after(nb::object previous) {
    if (is_runner_handler(previous)) return rt::import_attr("signal", "default_int_handler");
    return previous;
}

// The handlers of one event loop, which every client used on it shares: a signal releases the open
// sessions of all of them. Read and written on the main thread: the clients (weakly), the handlers
// installed as (signum, ours, previous) in the order they were installed, whether a signal is under
// way (handed to the loop, its releases not yet followed by the previous handler), whether one went
// on to asyncio's own handler (the program is ending, and a signal from then on stops it at once),
// and whether the loop has ended (its handlers were put back for good).
struct Installation {
    nb::object loop;
    nb::object clients;  // a weakref.WeakSet
    nb::list installed;
    bool under_way = false;
    bool stopping = false;
    bool loop_ended = false;
};
using Shared = std::shared_ptr<Installation>;

// The installation of the loop that last had one; the main thread runs one loop at a time.
std::weak_ptr<Installation>& current_installation() {
    static std::weak_ptr<Installation> current;
    return current;
}

nb::list live_clients(const Shared& inst) { return nb::list(inst->clients); }

bool release_running(nb::handle client) {
    nb::object running = client.attr("_shutdown_task");
    return !running.is_none() && !rt::truthy(running.attr("done")());
}

// Whether the sandboxes of a client, or of the loop's end, are being released now.
bool releasing(const Shared& inst) {
    if (rt::loop_end_under_way(inst->loop)) return true;
    for (nb::handle client : live_clients(inst)) {
        if (release_running(client)) return true;
    }
    return false;
}

// Puts back, the last installed first, each handler of ours still in place, so that one installed
// over another of ours leaves what was there before both.
void put_back(const Shared& inst, bool for_good) {
    nb::object signal_module = rt::import_module("signal");
    nb::list entries = nb::list(inst->installed);
    for (size_t i = nb::len(entries); i-- > 0;) {
        nb::tuple item = nb::borrow<nb::tuple>(entries[i]);
        if (!signal_module.attr("getsignal")(item[0]).is(item[1])) continue;
        signal_module.attr("signal")(item[0], for_good ? handler_after(item[2]) : nb::object(item[2]));
    }
}

// The releases still waiting on kills once the loop's end's deadline has passed are given up as that
// end gives up its own: they go on by themselves (a destroy is never cut short), and the previous
// handler runs. Where that is the default action, the loop's end runs first (chain): it gets no
// deadline of its own, only the 2 seconds it gives what it gives up, and its one warning names the
// sandboxes left, those of the releases with the rest. Otherwise the release waits the deadline and
// those 2 seconds (LOOP_END_SECONDS + 2, as the loop's end), and names the sandboxes of the runs whose
// kills have not ended.
bool ends_loop_first(nb::handle previous) {
    return previous.is_none() || previous.is(rt::import_attr("signal", "SIG_DFL"));
}

void name_given_up(const Shared& inst) {
    nb::list ids;
    for (nb::handle client : live_clients(inst)) {
        if (!release_running(client)) continue;
        nb::object sessions = client.attr("_session_manager").attr("_sessions").attr("values")();
        for (nb::handle session : nb::list(sessions)) {
            nb::object sandbox = rt::attr_or_none(session.attr("runner"), "_sandbox");
            nb::object id = sandbox.is_none() ? nb::none() : rt::attr_or_none(sandbox, "sandbox_id");
            if (!id.is_none()) ids.append(nb::str(id));
        }
    }
    nb::list left;
    for (nb::handle name : untold(sandboxes_left(inst->loop))) {
        std::string text = rt::utf8(nb::str(name));
        for (nb::handle id : ids) {
            std::string suffix = " " + rt::utf8(nb::str(id));
            if (text.size() > suffix.size() && text.ends_with(suffix)) {
                left.append(name);
                break;
            }
        }
    }
    if (nb::len(left) == 0) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", loop_end_seconds());
    tell_left_to_lease("sandboxes_left_to_lease", left,
                       std::string("The release of the client's runs on a signal gave up on the kills of sandboxes "
                                   "(it waits ") +
                           seconds + " seconds for the kills, LOOP_END_SECONDS):");
}

// On the loop's thread: the release of every client's open sessions, then the previous handler.
void on_signal(const Shared& inst, nb::object signum, nb::object frame, nb::object previous) {
    auto go_on = [inst, previous, signum, frame]() {
        if (is_runner_handler(previous)) inst->stopping = true;
        inst->under_way = false;
        chain(previous, signum, frame);
    };
    if (rt::at_runner_shutdown()) {
        // main() has returned, and asyncio.run cancels the application's tasks: the previous handler
        // cuts that short, and the loop's end with it, which would kill what the loop holds. So that
        // end runs first, as it would after the cancellation; a signal meanwhile stops at once.
        inst->stopping = true;
        nb::object ending = rt::end_loop_now(inst->loop);
        if (ending.is_none()) return go_on();
        ending.attr("add_done_callback")(nb::cpp_function([go_on](nb::handle) { go_on(); }));
        return;
    }
    nb::list releases;
    for (nb::handle client : live_clients(inst)) {
        schedule_shutdown_release(nb::borrow(client), inst->loop);
        nb::object task = client.attr("_shutdown_task");
        if (!task.is_none() && !rt::truthy(task.attr("done")())) releases.append(task);
    }
    if (nb::len(releases) == 0) return go_on();
    // The previous handler runs once every client's release has ended, or once the loop's end's
    // deadline has passed, whichever comes first (see ends_loop_first).
    auto left = std::make_shared<size_t>(nb::len(releases));
    auto went_on = std::make_shared<bool>(false);
    auto timer = std::make_shared<nb::object>();
    nb::object one_ended = nb::cpp_function([left, went_on, timer, go_on](nb::handle) {
        if (--*left != 0 || std::exchange(*went_on, true)) return;
        if (timer->is_valid()) timer->attr("cancel")();
        go_on();
    });
    for (nb::handle task : releases) task.attr("add_done_callback")(one_ended);
    bool to_loop_end = ends_loop_first(previous);
    double bound = loop_end_seconds() + (to_loop_end ? 0.0 : rt::kGiveUpSettleSeconds);
    *timer = inst->loop.attr("call_later")(bound, nb::cpp_function([inst, went_on, previous, go_on, to_loop_end]() {
        if (std::exchange(*went_on, true)) return;
        if (to_loop_end) {
            rt::end_loop_by(inst->loop, nb::cast<double>(inst->loop.attr("time")()));
        } else {
            name_given_up(inst);
        }
        go_on();
    }));
}

// The handler itself, run by the interpreter in the main thread between two bytecodes: it only
// hands the signal to the event loop running there, or stops the program when it is a second one.
void on_signal_raised(const Shared& inst, nb::object previous, nb::object signum, nb::object frame) {
    nb::object loop = rt::running_loop_or_none();
    if (nb::len(live_clients(inst)) == 0 || loop.is_none() || !loop.is(inst->loop) ||
        rt::truthy(loop.attr("is_closed")())) {
        return chain(previous, signum, frame);
    }
    // A second signal: the first may not even have reached the loop yet (its thread busy).
    if (inst->under_way || inst->stopping || releasing(inst)) return stop_now(signum);
    nb::object deliver =
        nb::cpp_function([inst, signum, frame, previous]() { on_signal(inst, signum, frame, previous); });
    loop.attr("call_soon_threadsafe")(deliver);
    inst->under_way = true;
}

void install(const Shared& inst);

// An asyncio.Runner installs its own SIGINT handler for a run only where it finds Python's
// default, and puts the default back after the run only where it finds its own: ours, left in
// place past the run, would keep a reused Runner's next run from installing its handler, and a
// signal then would reach the ended run's handler (KeyboardInterrupt instead of cancelling the
// main task). So once a run's main task has ended, ours step aside for the Runner's, and are put
// back over whatever is in place when the loop next runs: the Runner's next run, or its end (the
// kills of the loop's end want a second signal to stop the program at once). Not while the
// program is ending on a signal: the loop's end follows, and a signal there must find ours.
void step_aside(const Shared& inst) {
    if (inst->stopping || inst->loop_ended || rt::truthy(inst->loop.attr("is_closed")()) || releasing(inst)) return;
    nb::object signal_module = rt::import_module("signal");
    size_t before = 0;
    for (nb::handle entry : inst->installed) {
        nb::tuple item = nb::borrow<nb::tuple>(entry);
        if (signal_module.attr("getsignal")(item[0]).is(item[1])) ++before;
    }
    if (before == 0) return;
    put_back(inst, false);
    inst->loop.attr("call_soon")(nb::cpp_function([inst]() {
        if (inst->loop_ended || nb::len(live_clients(inst)) == 0 || rt::truthy(inst->loop.attr("is_closed")())) return;
        install(inst);
    }));
}

// Installs the handlers of `inst` over those in place, SIGTERM's and SIGINT's, where ours is not in
// place already (none for a signal the process ignores), each as (signum, ours, previous) in
// `installed` (kept until the loop ends, so that ours under another of ours is known); with
// asyncio.Runner's handler under ours, they step aside when its run ends.
void install(const Shared& inst) {
    nb::object signal_module = rt::import_module("signal");
    for (const char* name : {"SIGTERM", "SIGINT"}) {
        nb::object signum = signal_module.attr(name);
        nb::object previous = signal_module.attr("getsignal")(signum);
        if (previous.is(signal_module.attr("SIG_IGN"))) continue;
        bool ours = false;
        for (nb::handle entry : inst->installed) {
            if (nb::borrow<nb::tuple>(entry)[1].is(previous)) ours = true;
        }
        if (ours) continue;
        if (previous.is_none()) previous = signal_module.attr("SIG_DFL");
        // Held by the handler: the installation lives as long as a handler of its is in place (the
        // cycle through `installed` goes when its loop ends).
        nb::object handler = rt::function(
            [inst, previous](nb::object number, nb::object frame) { on_signal_raised(inst, previous, number, frame); },
            {"_on_shutdown_signal", "TolvaComputerUseClient._on_shutdown_signal", kModule}, rt::Sig("signum, frame"));
        signal_module.attr("signal")(signum, handler);
        inst->installed.append(nb::make_tuple(signum, handler, previous));
        if (!is_runner_handler(previous)) continue;
        nb::object main_task = previous.attr("keywords")["main_task"];
        std::weak_ptr<Installation> weak = inst;
        main_task.attr("add_done_callback")(nb::cpp_function([weak](nb::handle) {
            if (Shared inst = weak.lock()) step_aside(inst);
        }));
    }
}

// Ends `inst` for good: its handlers still in place are put back, the loop's are no more.
void end_installation(const Shared& inst) {
    if (inst->loop_ended) return;
    inst->loop_ended = true;
    put_back(inst, true);
    inst->installed.attr("clear")();
}

}  // namespace

void schedule_shutdown_release(nb::object self, nb::object loop) {
    nb::object running = self.attr("_shutdown_task");
    if (!running.is_none() && !rt::truthy(running.attr("done")())) return;
    nb::object task = loop.attr("create_task")(self.attr("_session_manager").attr("release_all")());
    self.attr("_shutdown_task") = task;
    nb::object client_ref = rt::cached_import("weakref", "ref")(self);
    task.attr("add_done_callback")(
        nb::cpp_function([client_ref](nb::object finished) { release_done(client_ref, finished); }));
}

void ensure_signal_handlers(nb::object self) {
    nb::object threading = rt::import_module("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    if (rt::equals(rt::import_attr("sys", "platform"), "win32")) return;
    nb::object loop = rt::running_loop();
    Shared inst = current_installation().lock();
    if (!inst || inst->loop_ended || !inst->loop.is(loop)) {
        // The handlers of a loop that has ended without our hearing of it (closed by hand) go first.
        if (inst) end_installation(inst);
        inst = std::make_shared<Installation>();
        inst->loop = loop;
        inst->clients = rt::cached_import("weakref", "WeakSet")();
        current_installation() = inst;
        // Put back when the loop ends, unless another handler has replaced ours meanwhile. The end
        // of a loop closed without asyncio.run's shutdown is found by whichever thread next uses the
        // kit: handlers are set from the main thread only, so another leaves them as they are.
        rt::at_loop_end(loop, nb::cpp_function([ended = inst]() {
            nb::object threading = rt::import_module("threading");
            if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) {
                ended->loop_ended = true;
                return;
            }
            end_installation(ended);
        }));
    }
    inst->clients.attr("add")(self);
    install(inst);
    self.attr("_signals_registered") = true;
}

}  // namespace tolva::cu::client
