// Key names and typeable text for the local desktop: what keypress and type accept, checked before
// any input reaches the screen. PyAutoGUI ignores, without a word, a key name it does not know and
// every character it has no key for, so both are refused here instead.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/sandbox/_local.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::sandbox_local {

namespace {

// The input library's name of a key the kit's vocabulary resolved, for a host without X (a mac, a
// Windows host): the library names keys its own way. A keysym without a name here goes by its own
// name in lower case, and is refused when the library does not know it.
struct LibraryName {
    std::string_view keysym_name, library;
};
constexpr LibraryName kLibraryNames[] = {
    {"Return", "enter"}, {"Escape", "esc"}, {"Tab", "tab"}, {"space", "space"}, {"BackSpace", "backspace"},
    {"Delete", "delete"}, {"Insert", "insert"}, {"Home", "home"}, {"End", "end"}, {"Page_Up", "pageup"},
    {"Prior", "pageup"}, {"Page_Down", "pagedown"}, {"Next", "pagedown"}, {"Up", "up"}, {"Down", "down"},
    {"Left", "left"}, {"Right", "right"}, {"Control_L", "ctrl"}, {"Control_R", "ctrlright"}, {"Shift_L", "shift"},
    {"Shift_R", "shiftright"}, {"Alt_L", "alt"}, {"Alt_R", "altright"}, {"Super_L", "win"}, {"Super_R", "winright"},
    {"Caps_Lock", "capslock"}, {"Num_Lock", "numlock"}, {"Scroll_Lock", "scrolllock"}, {"Print", "printscreen"},
    {"Pause", "pause"}, {"Menu", "apps"}, {"XF86AudioRaiseVolume", "volumeup"},
    {"XF86AudioLowerVolume", "volumedown"}, {"XF86AudioMute", "volumemute"},
};

std::string library_name(const arguments::ResolvedKey& key, std::string_view environment) {
    bool mac = environment == "mac";
    // On a mac, the keys a model names for the Command key are the Command key.
    if (mac && (key.command || key.keysym_name == "Super_L" || key.keysym_name == "Super_R")) return "command";
    for (const LibraryName& n : kLibraryNames) {
        if (n.keysym_name == key.keysym_name) return std::string(n.library);
    }
    // A printable ASCII character's keysym is its code: the library names the key by the character.
    if (key.keysym >= 0x20 && key.keysym < 0x7f) return std::string(1, static_cast<char>(key.keysym));
    return ascii_lowered(key.keysym_name);
}

}  // namespace

nb::str normalise_key(nb::object key, nb::object environment) {
    std::vector<arguments::ResolvedKey> resolved = arguments::resolve_keys(key);
    return rt::str_of(library_name(resolved.at(0), rt::utf8(environment)));
}

std::vector<nb::object> key_names(nb::handle desktop, nb::handle keys, std::string_view environment) {
    std::vector<arguments::ResolvedKey> resolved = arguments::resolve_keys(keys);
    nb::object valid = desktop.attr("isValidKey");
    std::vector<nb::object> out;
    for (const arguments::ResolvedKey& key : resolved) {
        nb::str name = rt::str_of(library_name(key, environment));
        // The library ignores, without a word, a name it does not know: refused first, in the words
        // every provider uses.
        if (!rt::truthy(valid(name))) arguments::refuse_unknown_key(keys);
        out.push_back(std::move(name));
    }
    return out;
}

bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

void fit_keymap(nb::handle desktop) {
    nb::object platform = rt::attr_or_none(desktop, "platformModule");
    if (platform.is_none()) return;
    nb::object display = rt::attr_or_none(platform, "_display");
    nb::object mapping = rt::attr_or_none(platform, "keyboardMapping");
    if (display.is_none() || !PyDict_Check(mapping.ptr())) return;
    nb::object to_keysym = display.attr("keycode_to_keysym");
    nb::object shifted = desktop.attr("isShiftCharacter");
    // The keysym of a printable ASCII character is its code; keycodes run from 8 to 255.
    std::array<long, 128> at_level[2]{};
    for (long keycode = 255; keycode >= 8; --keycode) {  // the lowest keycode wins
        for (int level = 0; level < 2; ++level) {
            long keysym = nb::cast<long>(to_keysym(keycode, level));
            if (keysym >= 0x20 && keysym < 0x7f) at_level[level][static_cast<size_t>(keysym)] = keycode;
        }
    }
    for (long c = 0x20; c < 0x7f; ++c) {
        nb::str character = rt::str_of(std::string(1, static_cast<char>(c)));
        long keycode = at_level[rt::truthy(shifted(character)) ? 1 : 0][static_cast<size_t>(c)];
        if (keycode != 0 && PyDict_SetItem(mapping.ptr(), character.ptr(), nb::int_(keycode).ptr()) != 0) {
            throw nb::python_error();
        }
    }
}

void check_typeable(nb::handle desktop, std::string_view text) {
    std::array<bool, 128> checked{};
    nb::object valid = desktop.attr("isValidKey");
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (checked[c]) continue;
        checked[c] = true;
        if (!rt::truthy(valid(rt::str_of(std::string_view(&text[i], 1))))) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", c);
            arguments::refuse_action(
                "Invalid argument for type: the text holds a character that the keyboard cannot type (" +
                std::string(code) + " at index " + std::to_string(i) + ").");
        }
    }
}

}  // namespace tolva::cu::sandbox_local
