// Part of tolva_computer_use.sandbox.local (_local.hpp): keys and the side buttons pressed through
// XTest on the input library's own X connection, by keysym and button number. The library presses a
// key by a name of its own, looked up in a table of keycodes that holds 0 for a keysym the keyboard
// map lacks (F13 and up, Select, Execute on the usual layouts): X then refuses the request, and the
// call returns as if the key had gone. Here a keysym the map lacks is bound to a free key first, as
// xdotool does on the remote desktops, and a key that cannot be pressed is refused before any is.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/sandbox/_local.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::sandbox_local {

namespace {

// The core protocol's event types, as XTest's fake_input takes them.
constexpr int kKeyPress = 2, kKeyRelease = 3, kButtonPress = 4, kButtonRelease = 5;

nb::object display_of(nb::handle desktop) {
    nb::object platform = rt::attr_or_none(desktop, "platformModule");
    return platform.is_none() ? nb::none() : rt::attr_or_none(platform, "_display");
}

// The display's keyboard map as the server holds it now (the client's copy is not kept up to date
// by a connection that reads no events): keysyms by keycode, from `first`.
struct KeyboardMap {
    long first = 0;
    std::vector<std::vector<unsigned long>> keysyms;

    // The lowest keycode that gives `keysym` at the first level of its key, with no modifier. A
    // keysym that a key gives only at another level is not taken from it: that level's modifier is
    // Shift on some keys, Num Lock on the keypad's, Alt on Print's, the third level's on others, and
    // a press adds no key that was not named. Such a keysym is bound to a free key, as one the map
    // lacks, as the remote desktops do (_x_typing.hpp).
    std::optional<long> find(unsigned long keysym) const {
        for (size_t i = 0; i < keysyms.size(); ++i) {
            if (!keysyms[i].empty() && keysyms[i][0] == keysym) return first + static_cast<long>(i);
        }
        return std::nullopt;
    }

    // A keycode with no keysym at all, past those already taken.
    std::optional<long> free_key(const std::vector<long>& taken) const {
        for (size_t i = 0; i < keysyms.size(); ++i) {
            long code = first + static_cast<long>(i);
            bool empty = true;
            for (unsigned long k : keysyms[i]) empty = empty && k == 0;
            bool used = false;
            for (long t : taken) used = used || t == code;
            if (empty && !used) return code;
        }
        return std::nullopt;
    }
};

KeyboardMap keyboard_map(nb::handle display) {
    nb::object info = display.attr("display").attr("info");
    long first = nb::cast<long>(info.attr("min_keycode"));
    long last = nb::cast<long>(info.attr("max_keycode"));
    KeyboardMap map;
    map.first = first;
    for (nb::handle row : display.attr("get_keyboard_mapping")(first, last - first + 1)) {
        std::vector<unsigned long> syms;
        for (nb::handle k : row) syms.push_back(nb::cast<unsigned long>(k));
        map.keysyms.push_back(std::move(syms));
    }
    return map;
}

// The keycodes this process bound to keysyms the map lacked, per display, least recently used
// first. They stay bound (an application may look up a key's keysym well after the press), and once
// a few are held they are bound again before another free key is taken: a map has few free keys
// (19 on Xvfb's), typing binds from the same ones, and a key bound for good on each new keysym would
// leave none within a session.
constexpr size_t kOwnKeys = 4;

std::vector<long>& own_keys(const std::string& display_name) {
    // Touched only with the GIL held and between Python calls (a host desktop's operations run one
    // at a time, under its operation lock).
    static std::vector<std::pair<std::string, std::vector<long>>> by_display;
    for (auto& [name, codes] : by_display) {
        if (name == display_name) return codes;
    }
    return by_display.emplace_back(display_name, std::vector<long>{}).second;
}

}  // namespace

bool presses_through_x(nb::handle desktop) { return !display_of(desktop).is_none(); }

nb::object press_keysyms(nb::handle desktop, const std::vector<arguments::ResolvedKey>& keys) {
    nb::object display = display_of(desktop);
    nb::object fake_input = rt::import_attr("Xlib.ext.xtest", "fake_input");
    KeyboardMap map = keyboard_map(display);
    // Every key found, or bound, before any is pressed.
    struct Key {
        long code;
    };
    std::vector<Key> found;
    std::vector<long> bound;
    for (const arguments::ResolvedKey& key : keys) {
        if (auto at = map.find(key.keysym)) {
            found.push_back({*at});
            continue;
        }
        std::vector<long>& mine = own_keys(rt::utf8(display.attr("get_display_name")()));
        auto in_use = [&](long code) {
            for (long b : bound) if (b == code) return true;
            for (const Key& k : found) if (k.code == code) return true;
            return false;
        };
        auto reuse = [&]() -> std::optional<long> {
            for (long code : mine) if (!in_use(code)) return code;
            return std::nullopt;
        };
        std::optional<long> spare = mine.size() >= kOwnKeys ? reuse() : std::nullopt;
        if (!spare) spare = map.free_key(bound);
        if (!spare) spare = reuse();
        if (!spare) {
            rt::raise(err::DesktopError,
                      "The key " + key.keysym_name +
                          " is on no key of the X display's keyboard map, and the map has no free key to bind it "
                          "to; nothing was pressed. Free a key of the map (xmodmap), then run the task again.");
        }
        nb::list row;
        row.append(nb::make_tuple(nb::int_(key.keysym), nb::int_(key.keysym)));
        display.attr("change_keyboard_mapping")(*spare, row);
        bound.push_back(*spare);
        found.push_back({*spare});
        // Most recently used last.
        std::erase(mine, *spare);
        mine.push_back(*spare);
    }
    if (!bound.empty()) display.attr("sync")();
    desktop.attr("failSafeCheck")();
    std::vector<long> down;
    auto release_all = [&] {
        for (auto it = down.rbegin(); it != down.rend(); ++it) fake_input(display, kKeyRelease, *it);
        down.clear();
        display.attr("sync")();
    };
    try {
        for (const Key& key : found) {
            // Only the keys named go down.
            fake_input(display, kKeyPress, key.code);
            down.push_back(key.code);
        }
        release_all();
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        // No key stays held down for what the caller does next.
        try {
            release_all();
        } catch (nb::python_error& again) {
            if (rt::is_cancellation(again)) throw;
        }
        throw;
    }
    return nb::none();
}

nb::object click_x_button(nb::handle desktop, int number) {
    nb::object display = display_of(desktop);
    nb::object fake_input = rt::import_attr("Xlib.ext.xtest", "fake_input");
    desktop.attr("failSafeCheck")();
    fake_input(display, kButtonPress, number);
    fake_input(display, kButtonRelease, number);
    display.attr("sync")();
    return nb::none();
}

}  // namespace tolva::cu::sandbox_local
