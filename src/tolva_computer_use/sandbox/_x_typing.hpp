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
// it needs xmodmap on the display of $DISPLAY and does nothing without it. It never fails.
extern const char* const kBindKeysymsScript;

// The keysyms of the distinct printable characters of text[begin, end), as the blank-separated
// hexadecimal words that xmodmap prints ("0x00df 0x1006771").
std::string keysyms_of(nb::handle text, Py_ssize_t begin, Py_ssize_t end);

// Where a typing command that starts at `begin` ends: at most `characters` characters on, and
// before the character that would make it bind more than kKeysymsPerCommand distinct characters
// outside ASCII. Always past `begin` while text remains.
Py_ssize_t command_end(nb::handle text, Py_ssize_t begin, Py_ssize_t characters);

}  // namespace tolva::cu::sandbox_x
