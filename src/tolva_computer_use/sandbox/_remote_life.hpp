// What the two files of the remote sandbox's life share: _remote_life.cpp (the create, the discard,
// the reaps, destroy's part) and _remote_hold.cpp (the hold of the live sandbox). Both belong to
// tolva_computer_use.sandbox.base; no other module includes this. All need the GIL.
#pragma once

#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <functional>
#include <initializer_list>
#include <utility>

namespace tolva::cu::remote_life {

namespace nb = nanobind;
namespace rt = tolva::rt;

// The component of every line of the life cycle; each line carries the field `backend`.
inline constinit Logger logger{"sandbox"};

// The instance's fields that keep the hold's task and the release that kills its sandbox.
inline constexpr const char* kHold = "_hold";
inline constexpr const char* kHoldRelease = "_hold_release";
// The release's field with the SDK's handle that the instance's calls went through last, whose
// connections the release closes once its instance is gone. On the release, never in what a task's
// frame holds: the collector sees the release's fields, and a loop closed by hand goes with it.
inline constexpr const char* kLastHandle = "_last_handle";

// Whether `exc` or an exception of its cause (else context) chain is one of `builtins` or of the
// classes named (module, class); a library not loaded has no such exception to give.
bool chain_has(nb::handle exc, std::initializer_list<PyObject*> builtins,
               std::initializer_list<std::pair<const char*, const char*>> named);

// Whether a failure says that the sandbox is gone: the service knows of no such sandbox (E2B's
// NotFoundException, or a 404 anywhere in the chain).
bool sandbox_gone(nb::handle exc);

// A failure of the life cycle as a warning `event` (with `sandbox_id` when valid): on one line for
// an unreachable or slow service (operational_failure), else with its traceback.
void log_failure(const char* backend, const char* event, nb::handle exc, nb::object sandbox_id = nb::object());

// The kill of the sandbox `sandbox_id` as an awaitable, `make()` giving each attempt's: sent again
// after a failure that may pass (a time-out, a cut connection, 408, 429, a 5xx), on the
// provisioning retry policy's schedule, each pause logged; any other failure, and the last, raised.
nb::object retried_kill(const char* backend, nb::object sandbox_id, std::function<nb::object()> make);

// Whether a failed call of the service may succeed when sent again (a time-out, a cut connection,
// 408, 429, a 5xx): retried_kill gives up on such a failure only once its tries are spent.
bool may_pass_again(nb::handle exc);

// The loop's clock.
double loop_time(nb::handle loop);

// The state of the release the owner holds (_remote_hold.cpp), None when it holds none.
nb::object release_state(nb::handle owner);

// The id of the sandbox whose release (the state `state`) ran but did not see it end (its kill
// failed), or never ran because its loop was closed without its shutdown (`loop_closed`): it may run
// on, billed. None for any other.
nb::object left_running(nb::handle state, bool loop_closed);

// The release `release` no longer waits for its instance to go: it ran, or was dismissed.
void unwatch(nb::handle release);

// The registry of sandboxes_left: a sandbox adopted on `loop` (the running one), and one the kit has
// seen end (killed, or gone); an id of neither is let be.
void note_live(nb::handle id, const char* backend, nb::handle loop);
void note_ended(nb::handle id);

// Whether the event loop that holds the owner's sandbox is closed.
bool held_loop_closed(nb::handle owner);

// Starts holding the sandbox the service's instance has just adopted, whose create was sent at
// `sent` (the loop's clock) asking for `lifetime` seconds; its whole lifetime `whole` counts from
// there too. A hold already running for the instance is cancelled first.
void start_hold(const RemoteService& service, double sent, long whole, long lifetime, double lease);

// Defines the class of the releases of creates under way at the loop's end in `sandbox.base`; from
// its initialisation.
void define_create_release(nb::module_ m);

// Defines the class of the held sandboxes' releases in `sandbox.base`; from its initialisation.
void define_hold_release(nb::module_ m);

}  // namespace tolva::cu::remote_life
