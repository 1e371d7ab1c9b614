// Part of tolva_computer_use.client (client.cpp): the release of the client's open sessions on
// SIGTERM and SIGINT.
//
// The handlers chain to the handlers installed before them: once the shutdown release has ended,
// the previous handler runs (asyncio.run's handler cancels the main task, the default one ends the
// process), so Ctrl-C still stops the program. A second signal while the release, or the loop's end,
// waits on the kills of held sandboxes means "stop now": one warning names the sandboxes left running
// (each ends with its lease), and the process ends at once by the signal's default action, waiting
// for no kill and no worker thread stuck in one. While only a create under way is waited on (its
// sandbox has no id to name yet), the signal goes to the previous handler, as before.
//
// The handlers belong to the event loop they were installed on: when that loop ends (asyncio.run
// returning), the handlers in place before them are put back, so a loop that follows gets Python's
// own handling (asyncio.run installs its own SIGINT handler only where it finds Python's default).
// The handler of asyncio.run's own run that ours chained to has ended with that run: Python's
// default is put back for it, as that run's end would have done. The client installs them once.
//
// A signal that the process ignores when the client installs its handlers (a shell starts its
// background jobs with SIGINT ignored) is left ignored: the client installs no handler for it, so
// it releases nothing and stops nothing.
//
// The release stops the runs of each session before it destroys their sandboxes (see the session
// manager's `release_all`), so a run ends cancelled rather than failing on a sandbox gone from
// under it; and a run's own ending waits for a release under way (client.cpp), so the previous
// handler has run before the caller reads how the run ended.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_client.hpp"
#include "tolva_computer_use/recording.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::client {

namespace {

// The handler that was in place before ours, for `signum`: called with the signal's frame, or the
// signal's own default action taken again.
void chain(nb::object previous, nb::object signum, nb::object frame) {
    nb::object signal_module = rt::import_module("signal");
    if (previous.is(signal_module.attr("SIG_IGN"))) return;
    if (previous.is_none() || previous.is(signal_module.attr("SIG_DFL"))) {
        signal_module.attr("signal")(signum, signal_module.attr("SIG_DFL"));
        signal_module.attr("raise_signal")(signum);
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
    nb::object signal_module = rt::import_module("signal");
    nb::object name = nb::getattr(signal_module.attr("Signals")(signum), "name", nb::str("the signal"));
    nb::list left = sandboxes_left(nb::none());
    std::string why = "A second " + rt::utf8(nb::str(name)) +
                      " stopped the program at once, while its sandboxes were being released.";
    if (nb::len(left) > 0) tell_left_to_lease("sandboxes_left_to_lease", left, why + " Left running:");
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            nb::object out = rt::import_attr("sys", stream);
            if (!out.is_none()) out.attr("flush")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // The signal's default action skips the exit's callbacks: the recordings' directories (the
    // desktop's screenshots and video) are removed here instead.
    try {
        recording::remove_record_dirs();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    signal_module.attr("signal")(signum, signal_module.attr("SIG_DFL"));
    signal_module.attr("raise_signal")(signum);
}

// Whether the sandboxes of the client, or of the loop's end, are being released now.
bool releasing(nb::handle client, nb::handle loop) {
    if (rt::loop_end_under_way(loop)) return true;
    if (client.is_none()) return false;
    nb::object running = client.attr("_shutdown_task");
    return !running.is_none() && !rt::truthy(running.attr("done")());
}

// The handler to put back once the loop of ours ends, for `previous`: asyncio.Runner's handler of
// the run that has ended with that loop leaves Python's default, as that run's own end would have.
nb::object handler_after(nb::object previous) {
    nb::object signal_module = rt::import_module("signal");
    nb::object func = rt::attr_or_none(previous, "func");
    if (func.is_none()) return previous;
    nb::object owner = rt::attr_or_none(func, "__self__");
    nb::object runner = rt::import_attr("asyncio", "Runner");
    if (!owner.is_none() && rt::is_instance(owner, runner) &&
        rt::equals(rt::attr_or_none(func, "__name__"), "_on_sigint")) {
        return signal_module.attr("default_int_handler");
    }
    return previous;
}

// On the loop's thread: one release at a time, then the previous handler.
void on_signal(nb::object client_ref, nb::object loop, nb::object signum, nb::object frame, nb::object previous) {
    nb::object client = client_ref();
    if (client.is_none()) return chain(previous, signum, frame);
    nb::object running = client.attr("_shutdown_task");
    if (!running.is_none() && !rt::truthy(running.attr("done")())) return chain(previous, signum, frame);
    schedule_shutdown_release(client, loop);
    nb::object task = client.attr("_shutdown_task");
    if (task.is_none()) return chain(previous, signum, frame);
    task.attr("add_done_callback")(
        nb::cpp_function([previous, signum, frame](nb::handle) { chain(previous, signum, frame); }));
}

// The handler itself, run by the interpreter in the main thread between two bytecodes: it only
// hands the signal to the event loop running there.
void on_signal_raised(nb::object client_ref, nb::object previous, nb::object signum, nb::object frame) {
    nb::object loop = nb::none();
    try {
        loop = rt::cached_import("asyncio", "get_running_loop")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    if (client_ref().is_none() || loop.is_none() || rt::truthy(loop.attr("is_closed")())) {
        return chain(previous, signum, frame);
    }
    // Only sandboxes the kit can name are left to their leases: while the release waits on a create
    // still under way (whose sandbox has no id yet), a second signal goes to the previous handler.
    // Those of this loop only: another loop's sandboxes are not what its release waits on.
    if (releasing(client_ref(), loop) && nb::len(sandboxes_left(loop)) > 0) return stop_now(signum);
    nb::object deliver = nb::cpp_function(
        [client_ref, loop, signum, frame, previous]() { on_signal(client_ref, loop, signum, frame, previous); });
    loop.attr("call_soon_threadsafe")(deliver);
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
    if (rt::truthy(self.attr("_signals_registered"))) return;
    nb::object threading = rt::import_module("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    if (rt::equals(rt::import_attr("sys", "platform"), "win32")) return;
    nb::object signal_module = rt::import_module("signal");
    nb::object client_ref = rt::cached_import("weakref", "ref")(self);
    nb::list installed;  // (signum, ours, previous) each
    for (const char* name : {"SIGTERM", "SIGINT"}) {
        nb::object signum = signal_module.attr(name);
        nb::object previous = signal_module.attr("getsignal")(signum);
        if (previous.is(signal_module.attr("SIG_IGN"))) continue;
        nb::object handler = rt::function(
            [client_ref, previous](nb::object number, nb::object frame) {
                on_signal_raised(client_ref, previous, number, frame);
            },
            {"_on_shutdown_signal", "TolvaComputerUseClient._on_shutdown_signal", kModule}, rt::Sig("signum, frame"));
        signal_module.attr("signal")(signum, handler);
        installed.append(nb::make_tuple(signum, handler, previous));
    }
    self.attr("_signals_registered") = true;
    // Put back when the loop ends, unless another handler has replaced ours meanwhile. The end of a
    // loop closed without asyncio.run's shutdown is found by whichever thread next uses the kit:
    // handlers are set from the main thread only, so another leaves them as they are.
    rt::at_loop_end(rt::running_loop(), nb::cpp_function([installed]() {
        nb::object threading = rt::import_module("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        nb::object signal_module = rt::import_module("signal");
        for (nb::handle entry : installed) {
            nb::tuple item = nb::borrow<nb::tuple>(entry);
            if (!signal_module.attr("getsignal")(item[0]).is(item[1])) continue;
            nb::object previous = item[2].is_none() ? nb::object(signal_module.attr("SIG_DFL")) : nb::object(item[2]);
            signal_module.attr("signal")(item[0], handler_after(previous));
        }
    }));
}

}  // namespace tolva::cu::client
