// A clean-up bound to an event loop, run to its end however the object it cleans up after goes
// away: when it is asked for, when its owner is collected (on any thread), or at the loop's
// shutdown, and never more than once to its end. A child forked while a release was open never runs
// it: the clean-up is of what its parent holds.
//
// The loop's shutdown (the end of asyncio.run) first cancels every task, a clean-up under way among
// them, and waits for them, then awaits `aclose()` of whatever registered with its
// asynchronous-generator hooks, and only then closes. The runtime gives each loop it has releases
// on a `shutdown_asyncgens` of its own, which runs them to their end (once more when the shutdown's
// cancellation cut a run short) before the loop's: all of them end before the loop's asynchronous
// generators are shut down (a clean-up that awaits an HTTP client would otherwise be refused there,
// with a ResourceWarning). A loop shut down by hand (run_until_complete(loop.shutdown_asyncgens()),
// then close()) gets the same. So on asyncio's own loops the runtime keeps no task of its own: a
// finished run leaves nothing pending. Only a loop whose instance takes no attribute of its own
// (uvloop's) has a task of the runtime's instead (the loop's guard), for as long as something is
// open on it: it waits for the first step's cancellation and then runs the releases. A release also
// registers with the generator hooks when it is made, for a loop shut down otherwise. The loop holds
// what registered only weakly: until a release is asked for its owner holds it, and from then on the
// runtime keeps it until it has run. It holds the clean-up and the loop, nothing of its owner: the
// owner (a stream, a runner) may be collected while its release still has to run, and a clean-up
// must not hold its owner either.
//
//   // Module initialisation: the class of this module's releases.
//   release_class = rt::define_loop_release(m, "_RunRelease", "The release of one stream's run.");
//   // Beside the owner, on the loop's thread:
//   nb::object release = release_class.get()(cleanup, rt::running_loop());
//   co_await rt::release_now(release);  // asked for: runs it, or waits for the run under way
//   rt::release_dropped(release);       // its owner was collected: runs it on its loop
//   rt::dismiss_release(release);       // its owner ended what it held itself: never runs it
//
// Cancelling the task that awaits `release_now` never cuts the clean-up short: the run goes on, and
// the cancellation is raised once it has ended. Only the loop's shutdown cancels the run itself.
//
// The loop's end starts every open release at once, side by side, whatever any of them does, all
// within one deadline (set_loop_end_seconds): a release that hangs, or whose clean-up retries a
// failing service, neither holds the program's end past it nor keeps another from starting, nor does
// the number of releases. The one order is order_releases': a clean-up that needs another's result
// first, and then only until half the deadline. At the deadline the releases left are given up:
// marked finished, left kGiveUpSettleSeconds more to end on their own (an answer on its way still
// counts), then cancelled. Each report (add_end_report) then hears of the end. A cancellation of the
// loop's end while it waits (a second shutdown, an application's clean-up that cancels every task)
// brings the deadline forward: those left are given up alike, and the cancellation is then raised.
#pragma once

#include "runtime/coro.hpp"

namespace tolva::rt {

// Defines the class of a module's releases in `module` as `name`: `name(cleanup, loop)`, made on
// the loop's thread while `loop` runs (None: not bound to a loop, run only when asked), holds the
// coroutine function `cleanup`; its `aclose()` is what the loop's shutdown awaits. Its attributes
// (`_cleanup`, `_loop`, `_task`: the run under way or the last, `_finished`) are the release's
// state. Call once, from the module's initialisation.
nb::object define_loop_release(nb::module_ module, const char* name, const char* docstring);

// Awaits the clean-up's run to its end: starts it unless it has run or is under way, and raises
// what it raised. `cleanup`, when given, is what runs if this call starts the run (an owner whose
// clean-up may be replaced on the instance); the release's own otherwise.
Task<void> release_now(nb::object release, nb::object cleanup = nb::object());

// Asks for the release of an owner that was collected, from wherever that happened (any thread,
// the cycle collector): the clean-up starts on the release's loop, and the release is kept until it
// has run. Nothing once the loop is closed: nobody is left to run it.
void release_dropped(nb::object release);

// The owner ended what it held itself: the clean-up never runs, not even at the loop's shutdown.
void dismiss_release(nb::handle release);

// What the process keeps for event loops now: the loops it has an entry for (releases made on them,
// or something waiting for their end), and the releases asked for and not yet run to their end. Both go with their loop's end, or, for a loop closed without the
// shutdown of asyncio.run, once the next entry is made on any loop.
struct LoopEntries {
    size_t guards = 0;
    size_t pending = 0;
};
LoopEntries kept_loop_entries();

// Whether the running task is being cancelled by the end of asyncio.run (asyncio.Runner.close,
// which uvloop.run uses as well), rather than by an application that cancels every task it sees.
bool at_runner_shutdown();

// The deadline of a loop's end, in seconds, read at each end; kDefaultLoopEndSeconds until one is
// set. Set once, from a module's initialisation.
using LoopEndSeconds = double (*)();
inline constexpr double kDefaultLoopEndSeconds = 20.0;
void set_loop_end_seconds(LoopEndSeconds seconds);

// How long the runs of the releases given up may take to end after the deadline, their
// cancellation's unwinding included.
inline constexpr double kGiveUpSettleSeconds = 2.0;

// Told, on the loop's thread, at the end of each loop's end, one with no release left open too: of
// the releases it gave up on at its deadline of `waited` seconds (a list, empty when every run ended
// in time, however it ended). Added once, from a module's initialisation.
using EndReport = void (*)(nb::handle loop, nb::handle given_up, double waited);
void add_end_report(EndReport report);

// At the loop's end, `later` starts only once `earlier` has ended (run, or dismissed), or once half
// the deadline has passed, whichever comes first: a clean-up that still needs what the other one
// ends gets it, and the other is still started with half the deadline left. Holds `earlier` weakly.
void order_releases(nb::handle earlier, nb::handle later);

// Calls `call()` once when the loop's end has run its releases (or given up on them), the last of
// the kit's on the loop before asyncio.run shuts its asynchronous generators down; for a loop
// closed without asyncio.run's shutdown, when the runtime next finds it closed. On the loop's thread,
// while `loop` runs.
void at_loop_end(nb::handle loop, nb::object call);

// Starts the loop's end now rather than at asyncio.run's shutdown of its asynchronous generators,
// which a signal that cuts asyncio.run's cancellation of every task keeps from ever running: gives
// the task whose end is the loop's end's (a shutdown that follows waits for it), or None when
// nothing is open on the loop or its end is under way. On the loop's thread, while `loop` runs.
nb::object end_loop_now(nb::handle loop);

// The loop's end, whenever it comes, gives up what it waits on by the loop's time `until` at the
// latest, as at its own deadline: the deadline was spent on a wait for the same kills before it (a
// signal's release of a client's runs). Nothing when nothing is open on `loop`.
void end_loop_by(nb::handle loop, double until);

// Whether the end of `loop` (asyncio.run's shutdown) is running its releases now, or its guard,
// reached by that shutdown's cancellation, starts them at its next step.
bool loop_end_under_way(nb::handle loop);

}  // namespace tolva::rt
