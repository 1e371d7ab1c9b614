// Checks of what a caller hands the kit's public calls (see _arguments.hpp).
#include "tolva_computer_use/_arguments.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/sandbox/base.hpp"
#include "tolva_computer_use/types.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::cu::arguments {

namespace rt = tolva::rt;

namespace {

// Raises a TypeError, unlike refuse_action, which raises the kit's DesktopError. The argument
// checks at the top use this one; the checks of desktop actions use the other. It doesn't return,
// so callers go on as if the value had passed.
[[noreturn]] void wrong_kind(const std::string& name, const char* takes, nb::handle value) {
    rt::raise(PyExc_TypeError, name + " must be " + takes + ", not " + rt::type_name_of(value));
}

bool is_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr());
}

// The text of a path as the sandboxes take one (a str, or an object whose file-system form is a
// str), or an invalid object for anything else.
nb::object path_text(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    if (PyBytes_Check(value.ptr())) return nb::object();
    // PyOS_FSPath runs the object's own __fspath__, so Python code of the caller's can run here
    // and fail in its own way.
    nb::object text = nb::steal(PyOS_FSPath(value.ptr()));
    if (!text.is_valid()) {
        // Not a path at all; a failure of a path object's own is its own.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        // The pending TypeError has to go before an invalid object is returned, because the caller
        // then raises its own TypeError naming the argument.
        PyErr_Clear();
        return nb::object();
    }
    // An __fspath__ may lawfully return bytes, which is no path for a sandbox.
    return PyUnicode_Check(text.ptr()) ? text : nb::object();
}

// Wider than bytes alone, so a caller may need to copy: file_data turns a bytearray or memoryview
// into bytes, while file_list only checks.
bool is_bytes_like(nb::handle value) {
    return PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr());
}

// A new list of the items of a list or tuple named `name`; refuses anything else.
nb::list items_of(nb::handle value, const char* name, const char* takes) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) wrong_kind(name, takes, value);
    // The copy keeps the walk steady: checking an item can run Python code (an __fspath__, say)
    // that might change the caller's own list meanwhile.
    PyObject* copy = PySequence_List(value.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal<nb::list>(copy);
}

// Counts from 0, as Python indexing does: the third item of "files" is "files[2]". The points of a
// drag are counted from 1 instead.
std::string item_name(const char* name, size_t index) { return std::string(name) + "[" + std::to_string(index) + "]"; }

}  // namespace

void require_text(nb::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) wrong_kind(name, "a str", value);
}

// The type is checked first because strip is then looked up on the value. A prompt of " \n" strips
// to "", which is falsy, and raises ValueError rather than TypeError. The prompt itself is left
// unstripped.
void require_prompt(nb::handle value, const char* name) {
    require_text(value, name);
    if (!rt::truthy(value.attr("strip")())) {
        rt::raise(PyExc_ValueError, std::string(name) + " must say what the task is; it is empty or blank");
    }
}

void require_seconds_or_none(nb::handle value, const char* name) {
    if (value.is_none()) return;
    // A bool is an int to Python, so without the exclusion True would pass as one second.
    bool number = (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) || PyFloat_Check(value.ptr());
    if (!number) wrong_kind(name, "a number of seconds (an int or a float) or None", value);
    // PyFloat_AS_DOUBLE reads the object's memory with no type check, so it is reached just for
    // floats; an int counts as finite whatever its size.
    bool finite = !PyFloat_Check(value.ptr()) || std::isfinite(PyFloat_AS_DOUBLE(value.ptr()));
    // Compared as Python objects, so an int too large for any C type is still refused and not
    // wrapped. Zero is refused and the upper bound itself is accepted. NaN and the infinities stop
    // at the first test.
    if (!finite || !rt::compare(value, nb::int_(0), Py_GT) || rt::compare(value, nb::int_(kMostSeconds), Py_GT)) {
        rt::raise(PyExc_ValueError, std::string(name) + " must be a finite number of seconds above 0 and at most " +
                                        kMostSecondsText + ", got " + rt::utf8(nb::str(value)));
    }
}

void require_callable_or_none(nb::handle value, const char* name) {
    if (!value.is_none() && !PyCallable_Check(value.ptr())) wrong_kind(name, "callable or None", value);
}

// Gives back a new list with each path object replaced by its str: ["/a", PurePosixPath("/b")]
// becomes ["/a", "/b"]. None stays None and an empty list stays empty. Relative paths pass, unlike
// in file_list.
nb::object path_list(nb::handle value, const char* name) {
    if (value.is_none()) return nb::none();
    constexpr const char* takes = "a list of paths (str) or None";
    if (is_text(value)) wrong_kind(name, takes, value);
    nb::list given = items_of(value, name, takes);
    nb::list paths;
    size_t index = 0;
    for (nb::handle path : given) {
        nb::object text = path_text(path);
        if (!text.is_valid()) wrong_kind(item_name(name, index), "a path (str)", path);
        paths.append(text);
        ++index;
    }
    return std::move(paths);
}

// The list returned is new but holds the caller's own File records: path and data are checked and
// not converted, so a path object or a bytearray may still be inside them.
nb::object file_list(nb::handle value, const char* name, bool windows_paths) {
    if (value.is_none()) return nb::none();
    nb::list files = items_of(value, name, "a list of File records or None");
    nb::handle file_class = types_class("File");
    // The pure path classes judge a path by its text and touch no disk, so the rules are the
    // sandbox's and not the host's. "C:\\tmp" is absolute under the Windows rules only, and
    // "/tmp", having no drive, under the POSIX rules only.
    nb::handle rules = rt::cached_import("pathlib", windows_paths ? "PureWindowsPath" : "PurePosixPath");
    size_t index = 0;
    for (nb::handle file : files) {
        std::string item = item_name(name, index);
        if (!rt::is_instance(file, file_class)) wrong_kind(item, "a File", file);
        nb::object path = file.attr("path"), data = file.attr("data");
        nb::object text = path_text(path);
        if (!text.is_valid()) wrong_kind(item + ".path", "a path (str)", path);
        if (!is_bytes_like(data)) wrong_kind(item + ".data", "bytes", data);
        if (!rt::truthy(rules(text).attr("is_absolute")())) {
            rt::raise(PyExc_ValueError, item + ".path must be an absolute path inside the sandbox (" +
                                            (windows_paths ? "C:\\..." : "/...") +
                                            "); a relative one names no place there");
        }
        ++index;
    }
    return std::move(files);
}

// The one way out for most refusals of an action. The message passes through mask_text first,
// since it may quote what the caller gave. It must not return: pixel, for one, ends in this call
// with no value to give back.
void refuse_action(const std::string& message) { rt::raise_instance(err::DesktopError(mask_text(rt::str_of(message)))); }

namespace {

// True and False are left out, so a bool can't stand for a coordinate, a count of notches or a
// wait of 1.
bool is_int(nb::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// The plain number a number is (an int or a float, of a subclass too), read from its value: a
// subclass's own __int__, __index__, __float__ or __repr__ is never asked, so what is checked,
// sent and named is the one value.
nb::object plain_number(nb::handle v) {
    // A new float is built from the stored double, which drops the subclass. The argument must
    // already be known as an int or a float.
    if (PyFloat_Check(v.ptr())) return nb::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v.ptr())));
    if (PyLong_CheckExact(v.ptr())) return nb::borrow(v);
    // For an int of a subclass, a copy of its digits (its __index__ is not called).
    nb::object plain = nb::steal(PyNumber_Index(v.ptr()));
    if (!plain.is_valid()) throw nb::python_error();
    return plain;
}

// The index of the first code point of the str `text` for which `refused` holds, or -1.
template <class Refused>
Py_ssize_t first_code_point(nb::handle text, Refused refused) {
    // A str stores its characters in 1, 2 or 4 bytes each, and PyUnicode_READ needs the kind to
    // step rightly. The index counts code points, not UTF-8 bytes. These macros don't check the
    // type, so callers must have made sure of a str.
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (refused(PyUnicode_READ(kind, data, i))) return i;
    }
    return -1;
}

// A Python str can hold half of a surrogate pair on its own, but UTF-8 has no form for it, so this
// is tested before the text is encoded.
bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }

// What no keyboard types: a control character (C0, DEL and C1) other than tab, line feed and
// carriage return, which are keys (Tab, Return).
bool is_untypeable(Py_UCS4 c) {
    if (c == '\t' || c == '\n' || c == '\r') return false;
    // The space, 0x20, is the first character past C0 and can be typed.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// At least four digits, so a bell is "U+0007". The widest code point, "U+10FFFF", takes nine bytes
// with its terminator and fits the buffer.
std::string code_point(Py_UCS4 c) {
    char code[12];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    return code;
}

// Refuses a key name or key string (a str) that holds a lone surrogate: naming it in its repr,
// where the surrogate is written as an escape.
void require_encodable_keys(nb::handle keys) {
    // An ASCII str can't hold a surrogate, and the flag is read without a scan, so ordinary key
    // names leave here at once.
    if (PyUnicode_IS_ASCII(keys.ptr())) return;
    Py_ssize_t at = first_code_point(keys, is_surrogate);
    if (at < 0) return;
    refuse_action("Invalid argument for keypress: " + rt::safe_repr(keys) + " holds a lone surrogate (" +
                  code_point(PyUnicode_READ_CHAR(keys.ptr(), at)) + "), which is no character of any key's name.");
}

}  // namespace

// Numbers are written out, but a str, bytes or bool is named just by its type, so the content of a
// wrongly placed argument stays out of the error message.
std::string describe(nb::handle v) {
    if (is_int(v) || PyFloat_Check(v.ptr())) return rt::safe_repr(plain_number(v));
    if (v.is_none()) return "None";
    return "a value of type " + rt::type_name_of(v);
}

// The bound works both ways and is itself allowed: with a bound of 100, both 100 and -100 pass,
// while 101 and -101 are beyond it. Callers that treat negatives differently must test the sign
// themselves, as wait_seconds does.
bool beyond_bound(nb::handle count, long long bound) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    // The call returns -1 for a real -1, for an overflow and for a failure, so just a pending
    // exception marks the failure. An int too big for a long long sets the overflow flag without
    // raising, and counts as beyond.
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow != 0 || value > bound || value < -bound;
}

// With a count of 70 and a bound of 50 the message reads "keys is 70 keys, over the bound of 50."
void refuse_over_bound(const char* operation, const char* argument, nb::handle count, const char* unit,
                       long long bound) {
    // Python writes out no integer of more than some thousands of digits.
    std::string written = rt::safe_repr(plain_number(count));
    // No number's own repr is empty or starts with "<", so either one means that the digits
    // couldn't be written, and the message says so in words.
    bool unwritten = written.empty() || written[0] == '<';
    std::string what = unwritten ? std::string("a count of ") + unit + " too long to write out" : written + " " + unit;
    std::string message = std::string("Invalid argument for ") + operation + ": " + argument + " is " + what +
                          ", over the bound of " + std::to_string(bound) + ".";
    rt::raise_instance(err::DesktopError(rt::str_of(message)));
}

// Looks at size alone. Negative values within the bound, NaN, infinities and values that are no
// numbers all pass in silence, and are left to the caller's own checks, as in pixel.
void require_coordinate_bound(nb::handle value, const char* name, const char* operation) {
    if (is_int(value)) {
        if (beyond_bound(value, kMaxCoordinate)) refuse_over_bound(operation, name, value, "pixels", kMaxCoordinate);
    } else if (PyFloat_Check(value.ptr())) {
        double d = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(kMaxCoordinate)) {
            refuse_over_bound(operation, name, value, "pixels", kMaxCoordinate);
        }
    }
}

// Returns a plain Python int. A float loses its fraction, so 12.9 becomes 12, while -0.5 is
// refused and not rounded to 0.
nb::object pixel(nb::handle value, const char* name, const char* operation) {
    // This comes before the conversion below: casting a double outside the range of long long is
    // undefined in C++, and the bound rules that out.
    require_coordinate_bound(value, name, operation);
    // Compared as the plain int: a subclass's own comparisons may say anything.
    if (is_int(value)) {
        nb::object plain = plain_number(value);
        if (rt::compare(plain, nb::int_(0), Py_GE)) return plain;
    }
    if (PyFloat_Check(value.ptr())) {
        double d = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isfinite(d) && d >= 0) return nb::int_(static_cast<long long>(d));
    }
    // Reached by negative numbers, NaN, infinities and anything that is no number, a bool
    // included.
    refuse_action(std::string("Invalid argument for ") + operation + ": " + name +
                  " must be a non-negative, finite number of screen pixels, got " + describe(value) + ".");
}

// None means no movement on this axis. The sign is kept, so negative notches pass down to the
// negative bound. A float is refused even when whole, such as 3.0.
long long wheel_notches(nb::handle value, const char* name) {
    if (value.is_none()) return 0;
    if (!is_int(value)) {
        refuse_action(std::string("Invalid argument for scroll: ") + name +
                      " must be a whole number of wheel notches, got " + describe(value) + ".");
    }
    if (beyond_bound(value, kMaxScrollNotches)) {
        refuse_over_bound("scroll", name, value, "wheel notches", kMaxScrollNotches);
    }
    // The bound check above makes sure the value fits.
    return nb::cast<long long>(value);
}

// Called twice on the way to a key press: for the length of a list, before its items are looked
// at, and in key_names for the names found in a key string.
void require_key_count(size_t count) {
    nb::int_ n(count);
    if (beyond_bound(n, kMaxKeysPerPress)) refuse_over_bound("keypress", "keys", n, "keys", kMaxKeysPerPress);
}

// A key string is checked here just for surrogates; splitting it, and finding it blank, is left to
// key_names. A list must have at least one item, each of them a str.
void require_keys(nb::handle keys) {
    if (PyUnicode_Check(keys.ptr())) {
        require_encodable_keys(keys);
        return;
    }
    if (!PyList_Check(keys.ptr()) && !PyTuple_Check(keys.ptr())) {
        refuse_action("Invalid argument for keypress: keys must be a key name or a list of key names, got " +
                      describe(keys) + ".");
    }
    Py_ssize_t count = PySequence_Size(keys.ptr());
    if (count < 0) throw nb::python_error();
    if (count == 0) refuse_action("Invalid argument for keypress: the list of keys is empty.");
    require_key_count(static_cast<size_t>(count));
    for (nb::handle item : keys) {
        if (!PyUnicode_Check(item.ptr())) {
            refuse_action("Invalid argument for keypress: every key must be a key name, got " + describe(item) + ".");
        }
    }
    // A second pass, since the surrogate check reads each item as a str without testing its type.
    // A wrong type anywhere in the list is therefore reported before a surrogate.
    for (nb::handle item : keys) require_encodable_keys(item);
}

namespace {

// A NUL or a line break is no part of any key's name (and would cut or split a command line); one
// around a name is no blank to trim either, but the same refusal.
void require_no_control_character(std::string_view written) {
    // Read as unsigned, because the bytes of a non-ASCII character are 0x80 or more and would be
    // negative, thus below 0x20, where char is signed. A tab is refused here, though it may be
    // typed as text.
    for (unsigned char c : written) {
        if (c < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", c);
            refuse_action("Invalid argument for keypress: a key name holds a control character (" + std::string(code) +
                          "), which no key's name has.");
        }
    }
}

// A key string names keys joined by "+" or "-". A "+" or "-" standing where a name is expected
// is the key itself, so "ctrl+-", "ctrl++" and "-" name the minus and plus keys; a separator
// with nothing after it leaves a name missing, and is refused.
std::vector<std::string> split_key_string(std::string_view s) {
    // "ctrl++" shows the steps: "ctrl" is read up to the first "+", that "+" is stepped over as
    // the joiner, and the second one, standing where a name is due, becomes the name "+". Blanks
    // around names are dropped and those inside kept, so "ctrl + page down" gives "ctrl" and "page
    // down".
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    auto separator = [](char c) { return c == '+' || c == '-'; };
    std::vector<std::string> names;
    size_t i = 0, n = s.size();
    for (;;) {
        while (i < n && space(s[i])) ++i;
        // The text ended where a name was due. With no name yet the string was blank; otherwise it
        // ended in a joiner, as "ctrl+" does.
        if (i == n) {
            refuse_action(names.empty()
                                         ? std::string("Invalid argument for keypress: the key string is empty.")
                                         : std::string("Invalid argument for keypress: the key string ends with a "
                                                       "separator; name the minus and plus keys \"minus\" and "
                                                       "\"plus\"."));
        }
        size_t start = i;
        // Just one character is taken, so a run of separators alternates between key and joiner.
        if (separator(s[i])) {
            ++i;
        } else {
            while (i < n && !separator(s[i])) ++i;
        }
        size_t end = i;
        while (end > start && space(s[end - 1])) --end;
        names.emplace_back(s.substr(start, end - start));
        while (i < n && space(s[i])) ++i;
        if (i == n) return names;
        // An ordinary name ends only at a separator or at the end of the string, so it can't lead
        // here.
        if (!separator(s[i])) {
            // Only after a key named by a separator itself ("ctrl++c"): which "+" joins is unclear.
            refuse_action(
                "Invalid argument for keypress: a \"+\" or \"-\" key must be followed by a separator "
                "or the end of the key string; name the minus and plus keys \"minus\" and \"plus\".");
        }
        ++i;  // the separator that joins the next name
    }
}

}  // namespace

// A str is split into its keys, but the items of a list are kept whole: "ctrl+c" gives two names
// and ["ctrl+c"] one. Names from a list still need require_key_name for length, blanks and control
// characters.
std::vector<nb::object> key_names(nb::handle keys) {
    require_keys(keys);
    std::vector<nb::object> names;
    if (PyUnicode_Check(keys.ptr())) {
        rt::Utf8 utf8 = rt::utf8_view(keys);
        require_no_control_character(utf8.view);
        for (std::string& piece : split_key_string(utf8.view)) names.push_back(rt::str_of(piece));
    } else {
        for (nb::handle item : keys) names.push_back(nb::borrow(item));
    }
    // A single string can name many keys, so the limit is applied again once the names are known.
    require_key_count(names.size());
    return names;
}

// Takes a str, whose type it doesn't check. The length is tested first, so that an overlong name
// is neither scanned nor encoded, and surrogates before the UTF-8 view, which can't hold them.
void require_key_name(nb::handle name) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    if (length > kMaxKeyNameLength) {
        refuse_over_bound("keypress", "a key name", nb::int_(length), "characters long", kMaxKeyNameLength);
    }
    require_encodable_keys(name);
    rt::Utf8 utf8 = rt::utf8_view(name);
    require_no_control_character(utf8.view);
    if (trimmed(utf8.view).empty()) refuse_action("Invalid argument for keypress: a key name is empty.");
}

// Turns the path into a new list of (x, y) tuples of plain ints: [{"x": 1.7, "y": 2}] becomes [(1,
// 2)]. An empty path gives an empty list.
nb::list drag_points(nb::handle path) {
    if (!PyList_Check(path.ptr()) && !PyTuple_Check(path.ptr())) {
        refuse_action("Invalid argument for drag: path must be a list of points with \"x\" and \"y\", got " +
                      describe(path) + ".");
    }
    // Counted before the copy below, so a path over the bound costs no more than the count.
    nb::int_ count(nb::len(path));
    if (beyond_bound(count, kMaxDragPoints)) refuse_over_bound("drag", "path", count, "points", kMaxDragPoints);
    nb::list points;
    nb::handle mapping = rt::cached_import("collections.abc", "Mapping");
    size_t index = 0;
    // Walks a list of its own, since looking up a point's items can run Python code that changes
    // the caller's path.
    for (nb::handle p : nb::list(nb::borrow(path))) {
        // Raised before the checks, so the messages call the first point "point 1".
        ++index;
        if (!rt::is_instance(p, mapping)) {
            refuse_action("Invalid argument for drag: point " + std::to_string(index) +
                          " must be a mapping with \"x\" and \"y\", got " + describe(p) + ".");
        }
        nb::object x = rt::item_or_invalid(p, "x"), y = rt::item_or_invalid(p, "y");
        if (!x.is_valid() || !y.is_valid()) {
            // When both are absent, "x" is the one named.
            refuse_action("Invalid argument for drag: point " + std::to_string(index) + " has no \"" +
                          (x.is_valid() ? "y" : "x") + "\".");
        }
        points.append(nb::make_tuple(pixel(x, "x", "drag"), pixel(y, "y", "drag")));
    }
    return points;
}

// The length is bounded first, which also bounds the scan. In "a\x07b" the refusal names U+0007 at
// index 1.
void require_typeable_text(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        refuse_action("Invalid argument for type: text must be a str, got " + describe(text) + ".");
    }
    nb::int_ length(PyUnicode_GET_LENGTH(text.ptr()));
    if (beyond_bound(length, kMaxTypedCharacters)) {
        refuse_over_bound("type", "text", length, "characters", kMaxTypedCharacters);
    }
    // One pass: the first character refused is the one named, whichever rule refuses it.
    Py_ssize_t at = first_code_point(text, [](Py_UCS4 c) { return is_surrogate(c) || is_untypeable(c); });
    if (at < 0) return;
    Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), at);
    std::string where = " (" + code_point(c) + " at index " + std::to_string(at) + ")";
    if (is_surrogate(c)) {
        refuse_action("Invalid argument for type: the text holds a lone surrogate" + where +
                      ", which is no character and cannot be encoded.");
    }
    refuse_action("Invalid argument for type: the text holds a character that the keyboard cannot type" + where + ".");
}

// Returns null for a regular file, which leaves nothing to refuse, or else words fit for
// refuse_file_kind. Permission bits are masked off: 0100644 leaves 0100000, a regular file, and
// 0040755 leaves 0040000, a directory.
const char* file_kind_of_mode(long mode) {
    // The mode's file type bits as Python's stat module reads them, on every system.
    switch (mode & 0170000) {
        case 0100000: return nullptr;
        case 0040000: return "a directory";
        case 0020000: return "a character device";
        case 0060000: return "a block device";
        case 0010000: return "a FIFO";
        case 0140000: return "a socket";
        default: return "a file of another kind";
    }
}

// The counterpart of file_kind_of_mode for a kind given in words, with the same meaning of null.
// Blank input gives null as well, so having no answer is no ground for refusal here.
const char* file_kind_of_stat(std::string_view said) {
    std::string words = trimmed(said);
    if (words.empty() || words == "regular file" || words == "regular empty file") return nullptr;
    // GNU coreutils' words, and BusyBox's where they differ.
    if (words == "directory") return "a directory";
    if (words == "character special file" || words == "character device") return "a character device";
    if (words == "block special file" || words == "block device") return "a block device";
    if (words == "fifo") return "a FIFO";
    if (words == "socket") return "a socket";
    if (words == "broken symbolic link") return kBrokenLinkKind;
    // Unknown words are taken as not regular, so a wording missing from the lists above leads to a
    // refusal.
    return "a file of another kind";
}

// Accepts a str or an os.PathLike and returns a plain str. The checks run from type to NUL to
// absoluteness, each relying on the one before.
nb::object file_path(nb::handle path, const char* operation, FileSystem where) {
    nb::object text = PyUnicode_Check(path.ptr()) ? nb::borrow(path) : nb::object();
    // Asked before PyOS_FSPath, so an int or bytes gets the DesktopError below and not a
    // TypeError. An exception from the object's own __fspath__ is passed on as it is.
    if (!text.is_valid() && rt::is_instance(path, rt::cached_import("os", "PathLike"))) {
        text = nb::steal(PyOS_FSPath(path.ptr()));
        if (!text.is_valid()) throw nb::python_error();
    }
    // Tested again because an __fspath__ may return bytes.
    if (!text.is_valid() || !PyUnicode_Check(text.ptr())) {
        refuse_action(std::string("Invalid argument for ") + operation + ": path must be a str, got " + describe(path) +
                      ".");
    }
    if (PyUnicode_FindChar(text.ptr(), 0, 0, PyUnicode_GET_LENGTH(text.ptr()), 1) >= 0) {
        refuse_action(std::string("Invalid argument for ") + operation +
                      ": path holds a NUL character, which no file's path has.");
    }
    const char* rules = where == FileSystem::HostWindows ? "PureWindowsPath" : "PurePosixPath";
    if (!rt::truthy(rt::cached_import("pathlib", rules)(text).attr("is_absolute")())) {
        // A path on the host gets a fixed message, since the wording below speaks of places inside
        // the sandbox.
        if (where != FileSystem::Sandbox) rt::raise(err::DesktopError, kHostPathsMustBeAbsolute);
        refuse_action(std::string("Invalid argument for ") + operation +
                      ": path must be an absolute path inside the sandbox (/...); a relative one names no place "
                      "there.");
    }
    // A subclass of str is handed on as the plain str it holds.
    if (!PyUnicode_CheckExact(text.ptr())) text = nb::steal(PyUnicode_FromObject(text.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

// Plain bytes can't change, so they are handed back without a copy. A bytearray, a memoryview or a
// subclass of bytes is copied into plain bytes, and later changes to the caller's buffer don't
// reach the data.
nb::object file_data(nb::handle data) {
    if (PyBytes_CheckExact(data.ptr())) return nb::borrow(data);
    if (!is_bytes_like(data)) {
        refuse_action("Invalid argument for write_file: data must be bytes, got " + describe(data) + ".");
    }
    nb::object copy = nb::steal(PyBytes_FromObject(data.ptr()));
    if (!copy.is_valid()) throw nb::python_error();
    return copy;
}

// The kind must not be null: pass on a result of the two functions above only once it is known to
// name something.
void refuse_file_kind(const char* kind) {
    refuse_action(std::string("Invalid argument for read_file: path must name a regular file, got ") + kind + ".");
}

// Takes milliseconds and returns seconds: 1500 gives 1.5. Zero and negative waits give 0 and are
// not refused.
double wait_seconds(nb::handle given) {
    double value = 0;
    nb::object ms = is_int(given) || PyFloat_Check(given.ptr()) ? plain_number(given) : nb::borrow(given);
    if (is_int(ms)) {
        // The bound is two-sided, so the sign is tested too: a hugely negative int is no wait at
        // all and not one too long.
        if (beyond_bound(ms, kMaxWaitMilliseconds) && rt::compare(ms, nb::int_(0), Py_GT)) {
            refuse_over_bound("wait", "ms", ms, "milliseconds", kMaxWaitMilliseconds);
        }
        if (rt::compare(ms, nb::int_(0), Py_LE)) return 0;
        value = static_cast<double>(nb::cast<long long>(ms));
    } else if (PyFloat_Check(ms.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(ms.ptr()))) {
        value = PyFloat_AS_DOUBLE(ms.ptr());
        if (value > static_cast<double>(kMaxWaitMilliseconds)) {
            refuse_over_bound("wait", "ms", ms, "milliseconds", kMaxWaitMilliseconds);
        }
    } else {
        // NaN, the infinities, None, a bool and a str all end here.
        refuse_action("Invalid argument for wait: ms must be a finite number of milliseconds, got " + describe(ms) +
                      ".");
    }
    return value > 0 ? value / 1000.0 : 0;
}

}  // namespace tolva::cu::arguments
