// Part of the checks of a sandbox's actions (_arguments.hpp): the kit's one vocabulary of what a key
// name, a button name and a line end mean on an X desktop. Every provider reads keys, buttons and
// typed text through it and only carries out what it resolved: the remote desktops hand xdotool
// the keysym names it gives, the host presses the same keysyms. No provider keeps names of its own,
// so no name presses one key here and another there.
#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::cu::arguments {

namespace rt = tolva::rt;

namespace {

#include "tolva_computer_use/_x_keysym_names.inc"

std::optional<unsigned long> keysym_named(std::string_view name) {
    auto at = std::lower_bound(std::begin(kXKeysymNames), std::end(kXKeysymNames), name,
                               [](const XKeysymName& entry, std::string_view n) { return entry.name < n; });
    if (at == std::end(kXKeysymNames) || at->name != name) return std::nullopt;
    return at->keysym;
}

struct KeyAlias {
    std::string_view alias;  // lower case; matched in any case
    std::string_view keysym_name;
};

// The kit's own names of keys, matched in any case, beside X's keysym names (matched as X writes
// them). `cmd`/`command` is Control: a model that learnt on a Mac says cmd+c to copy, which on an X
// desktop is Control+C. `meta`, `super`, `win` and `windows` are the Super key; X's own `Meta_L`,
// written so, stays itself. `break` (any case) is the Pause key, which keyboards label Pause/Break:
// X gives its Break keysym only with Control held, which xdotool adds and a plain press does not.
constexpr KeyAlias kKeyAliases[] = {
    {"ctrl", "Control_L"}, {"control", "Control_L"}, {"ctrl_l", "Control_L"}, {"control_l", "Control_L"},
    {"ctrl_left", "Control_L"}, {"control_left", "Control_L"}, {"ctrlleft", "Control_L"},
    {"ctrl_r", "Control_R"}, {"control_r", "Control_R"}, {"ctrl_right", "Control_R"},
    {"control_right", "Control_R"}, {"ctrlright", "Control_R"},
    {"cmd", "Control_L"}, {"command", "Control_L"},
    {"shift", "Shift_L"}, {"shift_l", "Shift_L"}, {"shift_left", "Shift_L"}, {"shiftleft", "Shift_L"},
    {"shift_r", "Shift_R"}, {"shift_right", "Shift_R"}, {"shiftright", "Shift_R"},
    {"alt", "Alt_L"}, {"option", "Alt_L"}, {"alt_l", "Alt_L"}, {"alt_left", "Alt_L"}, {"altleft", "Alt_L"},
    {"alt_r", "Alt_R"}, {"alt_right", "Alt_R"}, {"altright", "Alt_R"},
    {"meta", "Super_L"}, {"super", "Super_L"}, {"win", "Super_L"}, {"windows", "Super_L"},
    {"super_l", "Super_L"}, {"super_left", "Super_L"}, {"winleft", "Super_L"},
    {"super_r", "Super_R"}, {"super_right", "Super_R"}, {"winright", "Super_R"},
    {"enter", "Return"}, {"return", "Return"}, {"esc", "Escape"}, {"escape", "Escape"}, {"tab", "Tab"},
    {"space", "space"}, {"backspace", "BackSpace"}, {"delete", "Delete"}, {"del", "Delete"},
    {"insert", "Insert"}, {"ins", "Insert"}, {"home", "Home"}, {"end", "End"},
    {"pageup", "Page_Up"}, {"page_up", "Page_Up"}, {"pgup", "Page_Up"},
    {"pagedown", "Page_Down"}, {"page_down", "Page_Down"}, {"pgdn", "Page_Down"},
    {"up", "Up"}, {"down", "Down"}, {"left", "Left"}, {"right", "Right"},
    {"arrowup", "Up"}, {"arrowdown", "Down"}, {"arrowleft", "Left"}, {"arrowright", "Right"},
    {"capslock", "Caps_Lock"}, {"caps_lock", "Caps_Lock"}, {"numlock", "Num_Lock"}, {"num_lock", "Num_Lock"},
    {"scrolllock", "Scroll_Lock"}, {"scroll_lock", "Scroll_Lock"},
    {"print", "Print"}, {"printscreen", "Print"}, {"prtsc", "Print"}, {"prtscr", "Print"},
    {"pause", "Pause"}, {"break", "Pause"}, {"menu", "Menu"}, {"apps", "Menu"},
    {"plus", "plus"}, {"minus", "minus"},
    {"volumeup", "XF86AudioRaiseVolume"}, {"volumedown", "XF86AudioLowerVolume"}, {"volumemute", "XF86AudioMute"},
    {"f1", "F1"}, {"f2", "F2"}, {"f3", "F3"}, {"f4", "F4"}, {"f5", "F5"}, {"f6", "F6"}, {"f7", "F7"},
    {"f8", "F8"}, {"f9", "F9"}, {"f10", "F10"}, {"f11", "F11"}, {"f12", "F12"}, {"f13", "F13"}, {"f14", "F14"},
    {"f15", "F15"}, {"f16", "F16"}, {"f17", "F17"}, {"f18", "F18"}, {"f19", "F19"}, {"f20", "F20"},
    {"f21", "F21"}, {"f22", "F22"}, {"f23", "F23"}, {"f24", "F24"},
};

// The keysym names of the printable ASCII characters that are no letter or digit, from "!" on: a
// key named by its character is that character's key.
constexpr std::string_view kPunctuation[] = {
    "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand", "apostrophe", "parenleft", "parenright",
    "asterisk", "plus", "comma", "minus", "period", "slash"};
constexpr std::string_view kPunctuation2[] = {"colon", "semicolon", "less", "equal", "greater", "question", "at"};
constexpr std::string_view kPunctuation3[] = {"bracketleft", "backslash", "bracketright", "asciicircum",
                                              "underscore", "grave"};
constexpr std::string_view kPunctuation4[] = {"braceleft", "bar", "braceright", "asciitilde"};

std::optional<std::string_view> character_key(char c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    size_t letter = kLetters.find(c);
    if (letter != std::string_view::npos) return kLetters.substr(letter, 1);
    if (c >= '!' && c <= '/') return kPunctuation[c - '!'];
    if (c >= ':' && c <= '@') return kPunctuation2[c - ':'];
    if (c >= '[' && c <= '`') return kPunctuation3[c - '['];
    if (c >= '{' && c <= '~') return kPunctuation4[c - '{'];
    return std::nullopt;
}

// The keysym name one key name (checked by require_key_name, without the blanks around it) stands
// for, or nothing: a name outside ASCII is none (X's names are ASCII; a look-alike such as the
// Kelvin sign is no "k").
std::optional<ResolvedKey> resolve_name(const std::string& name) {
    for (unsigned char c : name) {
        if (c >= 0x80) return std::nullopt;
    }
    std::string_view keysym_name;
    bool command = false;
    if (name.size() == 1) {
        auto key = character_key(name[0]);
        if (!key) return std::nullopt;
        keysym_name = *key;
    } else {
        std::string lowered = ascii_lowered(name);
        for (const KeyAlias& alias : kKeyAliases) {
            if (lowered == alias.alias) {
                keysym_name = alias.keysym_name;
                command = lowered == "cmd" || lowered == "command";
                break;
            }
        }
        if (keysym_name.empty()) keysym_name = name;
    }
    auto keysym = keysym_named(keysym_name);
    if (!keysym) return std::nullopt;
    return ResolvedKey{std::string(keysym_name), *keysym, command};
}

struct NamedButton {
    const char* name;
    int number;
};
constexpr NamedButton kButtons[] = {{"left", 1}, {"middle", 2}, {"wheel", 2}, {"right", 3}, {"back", 8},
                                    {"forward", 9}};

}  // namespace

void refuse_unknown_key(nb::handle keys) {
    refuse_action("Invalid argument for keypress: " + quoted(keys) +
                  " holds a key name the desktop does not know; xdotool would not press it.");
}

std::vector<ResolvedKey> resolve_keys(nb::handle keys) {
    std::vector<nb::object> names = key_names(keys);
    // Every name passes the checks before any is looked up, as on every provider.
    for (nb::object& name : names) require_key_name(name);
    std::vector<ResolvedKey> resolved;
    for (nb::object& name : names) {
        auto key = resolve_name(trimmed(rt::utf8_view(name).view));
        if (!key) refuse_unknown_key(keys);
        resolved.push_back(std::move(*key));
    }
    return resolved;
}

std::string xdotool_chord(const std::vector<ResolvedKey>& keys) {
    std::string chord;
    for (const ResolvedKey& key : keys) {
        if (!chord.empty()) chord += "+";
        chord += key.keysym_name;
    }
    return chord;
}

std::string keysym_words(const std::vector<ResolvedKey>& keys) {
    std::string words;
    for (const ResolvedKey& key : keys) {
        char word[16];
        std::snprintf(word, sizeof word, "0x%04lx", key.keysym);
        if (!words.empty()) words += ' ';
        words += word;
    }
    return words;
}

int button_number(nb::handle button) {
    // Read by value: a str of a subclass is the plain str it holds, whatever its __eq__ says.
    if (PyUnicode_Check(button.ptr())) {
        for (const NamedButton& b : kButtons) {
            if (PyUnicode_CompareWithASCIIString(button.ptr(), b.name) == 0) return b.number;
        }
    }
    std::string got = PyUnicode_Check(button.ptr()) ? std::string("another name") : describe(button);
    refuse_action(
        "Invalid argument for click: button must be \"left\", \"right\", \"middle\" (or \"wheel\"), \"back\" or "
        "\"forward\", got " + got + ".");
}

const char* button_name(int number) {
    for (const NamedButton& b : kButtons) {
        if (b.number == number) return b.name;
    }
    return "left";
}

std::vector<TypedRun> typed_runs(nb::handle text, Py_ssize_t begin, Py_ssize_t end) {
    std::vector<TypedRun> runs;
    Py_ssize_t start = begin;
    auto flush = [&](Py_ssize_t until) {
        if (until <= start) return;
        nb::object run = nb::steal(PyUnicode_Substring(text.ptr(), start, until));
        if (!run.is_valid()) throw nb::python_error();
        runs.push_back({std::move(run), nullptr});
    };
    for (Py_ssize_t i = begin; i < end; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (c != '\n' && c != '\r' && c != '\t') continue;
        flush(i);
        // "\r\n" is one line end, as "\n" and "\r" alone are.
        if (c == '\r' && i + 1 < end && PyUnicode_READ_CHAR(text.ptr(), i + 1) == '\n') ++i;
        runs.push_back({nb::object(), c == '\t' ? "Tab" : "Return"});
        start = i + 1;
    }
    flush(end);
    return runs;
}

std::string typed_runs_variable(nb::handle text, Py_ssize_t begin, Py_ssize_t end) {
    std::string out;
    for (const TypedRun& run : typed_runs(text, begin, end)) {
        if (!out.empty()) out += ' ';
        if (run.key) {
            out += run.key;
            continue;
        }
        rt::Utf8 utf8 = rt::utf8_view(run.text);
        out += '_';
        out += rt::utf8(rt::b64encode(nb::bytes(utf8.view.data(), utf8.view.size())));
    }
    return out;
}

}  // namespace tolva::cu::arguments
