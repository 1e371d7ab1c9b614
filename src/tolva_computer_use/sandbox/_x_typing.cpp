#include "tolva_computer_use/sandbox/_x_typing.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

namespace tolva::cu::sandbox_x {

// A keysym counts as on the map when a key gives it alone or with Shift, the levels xdotool surely
// reaches. The spare keycodes are those without any keysym when the script first looks; the first
// of them stays free for xdotool's own binding (of a key name it is asked to press, say). The list, kept in
// a file for the display, is in the order of last use: free ones first, then the longest unused. A
// keycode that holds a keysym of this text is not taken and moves to the back, with the ones bound now.
// The file lives in a directory of the user's alone in the temporary directory, which others share:
// a name there that someone else made first (a link to a file of the user's, a directory of their
// own) is never written through, and the list is then worked out afresh each time. Where the
// temporary directory lets others rename what is in it (no sticky bit), the name can be swapped for
// a link between a check and the write: each use of the file enters the directory once, in a
// subshell whose working directory then holds it whatever happens to its name, checks the directory
// entered (the name no link before and after, naming the very directory entered, the user's, mode
// 0700) and reads or writes the file by its name within it.
const char* const kBindKeysymsScript =
    "if [ -n \"$TOLVACU_TYPED_KEYSYMS\" ] && command -v xmodmap >/dev/null 2>&1 && map=$(xmodmap -pk 2>/dev/null); "
    "then "
    "private=\"${TMPDIR:-/tmp}/.tolvacu-$(id -u)\"; state=\"spare-keycodes-${DISPLAY##*:}\"; spare=; "
    "tolvacu_private() { [ ! -L \"$private\" ] && cd -P -- \"$private\" && [ ! -L \"$private\" ] && "
    "[ \"$private\" -ef . ] && [ -O . ] && chmod 700 . && [ ! -L \"$state\" ]; }; "
    "mkdir -m 700 \"$private\" 2>/dev/null; "
    "spare=$(tolvacu_private 2>/dev/null && [ -f \"$state\" ] && read -r line < \"$state\" && printf %s \"$line\"); "
    "case $spare in \"\"|*[!0-9\\ ]*) spare=$(printf \"%s\\n\" \"$map\" | "
    "sed -n \"s/^ *\\([0-9][0-9]*\\)[[:space:]]*$/\\1/p\" | sed 1d | tr \"\\n\" \" \");; esac; "
    "levels=$(printf \"%s\\n\" \"$map\" | "
    "sed -n \"s/^ *[0-9][0-9]*[[:space:]]*\\(0x[0-9a-f]* ([^)]*)\\)[[:space:]]*"
    "\\(0x[0-9a-f]* ([^)]*)\\)\\{0,1\\}.*/\\1 \\2/p\"); "
    "if [ -n \"$first_level\" ]; then levels=$(printf \"%s\\n\" \"$map\" | "
    "sed -n \"s/^ *[0-9][0-9]*[[:space:]]*\\(0x[0-9a-f]* ([^)]*)\\).*/\\1/p\"); fi; "
    "missing=; for k in $TOLVACU_TYPED_KEYSYMS; do "
    "case $levels in *\"$k (\"*) ;; *) missing=\"$missing $k\";; esac; done; "
    "free=; kept=; "
    "for c in $spare; do line=$(printf \"%s\\n\" \"$map\" | grep -E \"^ *$c[[:space:]]\"); held=; "
    "for k in $TOLVACU_TYPED_KEYSYMS; do case $line in *\"$k (\"*) held=1;; esac; done; "
    "if [ -n \"$held\" ]; then kept=\"$kept $c\"; else free=\"$free $c\"; fi; done; "
    "set -- $free; bound=; pending=; bindings=; "
    "for k in $missing; do [ $# -gt 0 ] || break; "
    "if [ -n \"$first_level\" ]; then bindings=\"${bindings}keycode $1 = $k\\n\"; bound=\"$bound $1\"; shift; "
    "elif [ -z \"$pending\" ]; then pending=$k; "
    "else bindings=\"${bindings}keycode $1 = $pending $k\n\"; bound=\"$bound $1\"; shift; pending=; fi; done; "
    "if [ -n \"$pending\" ] && [ $# -gt 0 ]; then "
    "bindings=\"${bindings}keycode $1 = $pending\n\"; bound=\"$bound $1\"; shift; fi; "
    "if [ -z \"$bindings\" ] || printf \"$bindings\" | xmodmap - >/dev/null 2>&1; then "
    "( tolvacu_private && echo $* $kept $bound > \"$state\" ) 2>/dev/null; fi; "
    "fi; ";

std::string press_keys_script(const std::string& chord) {
    return std::string("first_level=1; ") + kBindKeysymsScript +
           "if [ -n \"$map\" ] && map=$(xmodmap -pk 2>/dev/null); then codes=; "
           "for k in $TOLVACU_TYPED_KEYSYMS; do "
           "c=$(printf \"%s\\n\" \"$map\" | sed -n \"s/^ *\\([0-9][0-9]*\\)[[:space:]]*$k (.*/\\1/p\" | sed -n 1p); "
           "[ -n \"$c\" ] || { echo \"tolvacu: no key of the keyboard map gives the keysym $k\" >&2; exit 1; }; "
           "case $c in ?) c=0$c;; esac; codes=\"${codes:+$codes+}$c\"; done; "
           "xdotool key $codes; else xdotool key " + chord + "; fi";
}

namespace {

bool printable(Py_UCS4 c) { return c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0); }

// The X keysym of a character: Latin-1 ones are their own code, every other one its code in the
// Unicode block of keysyms.
unsigned long keysym(Py_UCS4 c) { return c < 0x100 ? c : 0x1000000UL + c; }

}  // namespace

std::string keysyms_of(nb::handle text, Py_ssize_t begin, Py_ssize_t end) {
    std::unordered_set<Py_UCS4> seen;
    std::string out;
    for (Py_ssize_t i = begin; i < end; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (!printable(c) || !seen.insert(c).second) continue;
        char word[16];
        std::snprintf(word, sizeof word, "0x%04lx", keysym(c));
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

Py_ssize_t command_end(nb::handle text, Py_ssize_t begin, Py_ssize_t characters) {
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    Py_ssize_t limit = std::min(length, begin + std::max<Py_ssize_t>(1, characters));
    std::unordered_set<Py_UCS4> outside;
    for (Py_ssize_t i = begin; i < limit; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (c < 0x80 || !printable(c) || outside.count(c)) continue;
        if (outside.size() == kKeysymsPerCommand) return std::max(i, begin + 1);
        outside.insert(c);
    }
    return limit;
}

}  // namespace tolva::cu::sandbox_x
