// What the files of tolva_computer_use.sandbox.local share: the provider itself (local.cpp), the
// host desktop claim (_host_claim.cpp), key names and typeable text (_keys.cpp), the worker side
// of the input library's fail-safe (_failsafe.cpp), the library's X connection (_x_connection.cpp),
// the paste through the clipboard (_clipboard.cpp) and the host's files (_host_files.cpp). All
// need the GIL.
#pragma once

#include "runtime/coro.hpp"
#include "tolva_computer_use/_arguments.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::cu::sandbox_local {

namespace nb = nanobind;

// ---- the provider (local.cpp) ------------------------------------------------------------------

// The host's family: "windows", "mac" or "linux". Read at each call, not cached: the host does
// not change, but tests stand in for other hosts.
std::string host_environment();

// On the worker, between two steps of a repeated input (wheel notches, path points, typed keys):
// ends the operation here, by raising CancelledError, once its caller has been cancelled, so that
// no further input goes out on behalf of a caller that has stopped waiting.
void next_step();

// ---- the host's files (_host_files.cpp) --------------------------------------------------------

// LocalDesktopSandbox.read_file and write_file.
rt::Task<nb::object> read_file(nb::object self, nb::object path);
rt::Task<> write_file(nb::object self, nb::object path, nb::object data);

// ---- the clipboard (_clipboard.cpp) ------------------------------------------------------------

// On the worker: pastes `text` through the clipboard with the paste keys ("command+v" on a mac),
// then gives the clipboard back its previous content, whatever happened after the copy.
nb::object paste_through_clipboard(nb::handle self, nb::handle gui, nb::handle text, bool mac);

// ---- the host desktop claim (_host_claim.cpp) --------------------------------------------------

// Defines `_HostDesktopLock` and the claim's steps that tests reach (`_lock_path`, `_take_os_lock`,
// `_lock_exclusive`) in the module `m`; gives the class.
nb::object define_host_claim(nb::module_ m);

// ---- key names and typeable text (_keys.cpp) ---------------------------------------------------

// The input library's name for a key name of the sandbox contract.
nb::str normalise_key(nb::object key, nb::object environment);

// The library's key names for `keys` (a key string such as "ctrl+c", or a list of names),
// checked: every name must be one the library can press. Refuses anything else.
std::vector<nb::object> key_names(nb::handle desktop, nb::handle keys, std::string_view environment);

bool is_ascii(std::string_view text);

// Points the input library's X11 key of each printable ASCII character at a key of the display's
// own layout that gives the character at the level the library types it (level 2, with Shift,
// for the characters it shifts). The library takes the first key that holds the character
// anywhere: "<" has a key of its own on the 105-key layout and comes out as ">" once the library
// adds Shift. Characters no key gives at that level keep their key. Nothing on other platforms.
void fit_keymap(nb::handle desktop);

// Refuses ASCII text that holds a character the library has no key for: it would skip it
// without a word.
void check_typeable(nb::handle desktop, std::string_view text);

// ---- keys and side buttons through X, on the worker (_host_x_input.cpp) --------------------------

// Whether the input library drives an X display through its python-xlib connection: keys then go
// by keysym, and the side buttons by number, through XTest on that connection, as xdotool presses
// them on the remote desktops (the library maps some keysyms to no key at all, and has no side
// buttons).
bool presses_through_x(nb::handle desktop);

// Presses `keys` together and lets them go in the reverse order: each on a key of the display's
// keyboard map that gives its keysym (with Shift where the map gives it there), a keysym the map
// lacks bound to a free key first, and left bound. Refuses, before pressing anything, keys the map
// has no room for. Within guarded (the fail-safe asked first).
nb::object press_keysyms(nb::handle desktop, const std::vector<arguments::ResolvedKey>& keys);

// Clicks X button `number` where the pointer is. Within guarded.
nb::object click_x_button(nb::handle desktop, int number);

// ---- the fail-safe, on the worker (_failsafe.cpp) ----------------------------------------------

// One call of the input library.
using LibraryCall = std::function<nb::object()>;

// Runs one library call with the fail-safe suspended when our own moves would trip it;
// `target` is the fail-safe corner the call itself moves the pointer to, or None.
nb::object guarded(nb::handle self, nb::handle desktop, const LibraryCall& call, nb::handle target = nb::none());

// On the worker, at provisioning: the fail-safe corner the pointer is in when the kit did not leave
// it there (`ours`: where the kit's last move did), else None.
nb::object foreign_corner(nb::handle desktop, nb::handle ours);

// A library call that moves the pointer to (x, y) on its way.
nb::object guarded_at(nb::handle self, nb::handle desktop, nb::handle x, nb::handle y, const LibraryCall& call);

// Moves the pointer to (x, y).
nb::object move_to(nb::handle self, nb::handle desktop, nb::handle x, nb::handle y);

// The fail-safe corner where the kit's last move on this host left the pointer (any provider's,
// in this process), or None.
nb::object remembered_corner();

// ---- the input library's X connection, on the worker (_x_connection.cpp) -------------------------
// All do nothing where the library has no X connection of python-xlib's (another platform, a
// stand-in).

// One call of the library on the display: refused at once, naming the lost display, when the
// connection is dead; failed, naming the display, when the display does not answer it in time.
nb::object on_display(nb::handle desktop, const LibraryCall& call);

// A round trip on the library's connection, under the same bound: the display answers.
void answer_check(nb::handle desktop);

// At provisioning: makes the library's connection a live one to the display DISPLAY names,
// connecting afresh when it is not; refuses a DISPLAY that names another screen than the first.
void connect_display(nb::handle desktop);

// The bits per pixel of the display's screen, where the library knows them.
std::optional<long> screen_depth(nb::handle desktop);

// The name of the display the library is connected to, for messages.
std::string x_display_of(nb::handle desktop);

}  // namespace tolva::cu::sandbox_local
