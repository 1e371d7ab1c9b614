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

std::string lower_stripped(nb::handle key) { return rt::utf8(key.attr("strip")().attr("lower")()); }

std::string normalise_key_name(std::string name, std::string_view environment) {
    static const std::array<std::pair<std::string_view, std::string_view>, 8> aliases = {{
        {"control", "ctrl"},
        {"return", "enter"},
        {"escape", "esc"},
        {"option", "alt"},
        {"pgup", "pageup"},
        {"pgdn", "pagedown"},
        // The two separators of a key string, named.
        {"plus", "+"},
        {"minus", "-"},
    }};
    for (auto& [from, to] : aliases) {
        if (name == from) {
            name = to;
            break;
        }
    }
    bool mac = environment == "mac";
    if (name == "command" || name == "cmd") return mac ? "command" : "ctrl";
    if (name == "meta" || name == "win" || name == "super" || name == "windows") return mac ? "command" : "win";
    return name;
}

}  // namespace

nb::str normalise_key(nb::object key, nb::object environment) {
    return rt::str_of(normalise_key_name(lower_stripped(key), rt::utf8(environment)));
}

// A refusal quotes the name as the caller wrote it, so that masking finds a secret typed there.
std::vector<nb::object> key_names(nb::handle desktop, nb::handle keys, std::string_view environment) {
    std::vector<nb::object> given = arguments::key_names(keys);
    nb::object valid = desktop.attr("isValidKey");
    std::vector<nb::object> out;
    // Every name passes the checks of every provider before any is looked up, as on every provider.
    for (nb::object& name : given) arguments::require_key_name(name, false);
    for (nb::object& name : given) {
        // Without the ASCII white space around it, as every provider reads a name: other white
        // space is no part of any key's name.
        name = rt::str_of(trimmed(rt::utf8_view(name).view));
        std::string lowered = rt::utf8(name.attr("lower")());
        nb::str normalised = rt::str_of(normalise_key_name(lowered, environment));
        if (!rt::truthy(valid(normalised))) {
            arguments::refuse_action("Unknown key name " + rt::safe_repr(mask_text(name)) +
                                     " for keypress; use the input library's names, such as \"enter\", \"ctrl\", \"f5\" or "
                                     "\"minus\".");
        }
        out.push_back(std::move(normalised));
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
