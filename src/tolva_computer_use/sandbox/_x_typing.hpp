// Typing on a remote X desktop with xdotool, whole.
//
// xdotool types a character that the keyboard map lacks by binding its keysym to a spare keycode,
// pressing that key and unbinding it again, for each such character. The receiving application
// reads the keyboard map only when it gets to the key event, and then reads the server's map as it
// is by that time: a busy application reads the key with the next character's binding, or with
// none, and the text comes out with a character lost or doubled ("grüße" as "grüe"). So before
// xdotool types, the typing script binds every keysym of the text that the map lacks to a spare
// keycode of its own and leaves it bound: xdotool then finds every character on a key and never
// changes the map while it types. Bindings stay for later texts; once the spare keycodes run out
// the least recently used ones are rebound, never one that holds a keysym of the text at hand.
#pragma once

#include "runtime/runtime.hpp"

#include <cstddef>
#include <string>

namespace tolva::cu::sandbox_x {

namespace nb = nanobind;

// The command variable that carries the keysyms a typing script binds before it types.
inline constexpr const char* kKeysymsVariable = "TOLVACU_TYPED_KEYSYMS";

// Distinct characters outside ASCII that one typing command binds at most: two a keycode, so eight
// keycodes, under half of the spare ones of the usual layouts' maps (eighteen beside xdotool's own).
// The spare keycodes are taken longest unused first, so a command does not rebind a key that the
// command just before it pressed.
inline constexpr size_t kKeysymsPerCommand = 16;

// Shell text (sh, no single quote) that binds the keysyms of kKeysymsVariable that the map lacks;
// it needs xmodmap on the display of $DISPLAY and does nothing without it. It never fails. A keysym
// counts as on the map at the first two levels of a key, or, with the shell variable first_level
// set, at the first alone (then each is bound alone, to a keycode of its own).
extern const char* const kBindKeysymsScript;

// Shell text (sh, no single quote) that presses the keys of keypress, whose keysyms kKeysymsVariable
// holds in order, together, as the host does (_host_x_input.cpp): each by the lowest keycode that
// gives it at the first level of its key, with no modifier; a keysym that no key gives there is
// bound first to a spare keycode of its own. The keycodes go to xdotool as numbers: by name, xdotool
// would add keys of its own (the first key of a modifier a named key belongs to, Alt_L with Alt_R,
// and the keys of the level it finds the keysym at, Num_Lock with KP_1). Without xmodmap, `chord`
// (the keysym names joined by "+") goes to xdotool as it is.
std::string press_keys_script(const std::string& chord);

// The keysyms of the distinct printable characters of text[begin, end), as the blank-separated
// hexadecimal words that xmodmap prints ("0x00df 0x1006771").
std::string keysyms_of(nb::handle text, Py_ssize_t begin, Py_ssize_t end);

// Where a typing command that starts at `begin` ends: at most `characters` characters on, and
// before the character that would make it bind more than kKeysymsPerCommand distinct characters
// outside ASCII. Always past `begin` while text remains.
Py_ssize_t command_end(nb::handle text, Py_ssize_t begin, Py_ssize_t characters);

}  // namespace tolva::cu::sandbox_x
