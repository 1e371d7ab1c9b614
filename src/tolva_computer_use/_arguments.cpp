// Checks of what a caller hands the kit's public calls (see _arguments.hpp).
#include "tolva_computer_use/_arguments.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/sandbox/base.hpp"
#include "tolva_computer_use/types.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace tolva::cu::arguments {

namespace rt = tolva::rt;

namespace {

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
    nb::object text = nb::steal(PyOS_FSPath(value.ptr()));
    if (!text.is_valid()) {
        // Not a path at all; a failure of a path object's own is its own.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return PyUnicode_Check(text.ptr()) ? text : nb::object();
}

bool is_bytes_like(nb::handle value) {
    return PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr());
}

// A new list of the items of a list or tuple named `name`; refuses anything else.
nb::list items_of(nb::handle value, const char* name, const char* takes) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) wrong_kind(name, takes, value);
    PyObject* copy = PySequence_List(value.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal<nb::list>(copy);
}

std::string item_name(const char* name, size_t index) { return std::string(name) + "[" + std::to_string(index) + "]"; }

}  // namespace

void require_text(nb::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) wrong_kind(name, "a str", value);
}

void require_prompt(nb::handle value, const char* name) {
    require_text(value, name);
    if (!rt::truthy(value.attr("strip")())) {
        rt::raise(PyExc_ValueError, std::string(name) + " must say what the task is; it is empty or blank");
    }
}

void require_seconds_or_none(nb::handle value, const char* name) {
    if (value.is_none()) return;
    bool number = (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) || PyFloat_Check(value.ptr());
    if (!number) wrong_kind(name, "a number of seconds (an int or a float) or None", value);
    bool finite = !PyFloat_Check(value.ptr()) || std::isfinite(PyFloat_AS_DOUBLE(value.ptr()));
    if (!finite || !rt::compare(value, nb::int_(0), Py_GT) || rt::compare(value, nb::int_(kMostSeconds), Py_GT)) {
        rt::raise(PyExc_ValueError, std::string(name) + " must be a finite number of seconds above 0 and at most " +
                                        kMostSecondsText + ", got " + rt::utf8(nb::str(value)));
    }
}

void require_callable_or_none(nb::handle value, const char* name) {
    if (!value.is_none() && !PyCallable_Check(value.ptr())) wrong_kind(name, "callable or None", value);
}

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

nb::object file_list(nb::handle value, const char* name, bool windows_paths) {
    if (value.is_none()) return nb::none();
    nb::list files = items_of(value, name, "a list of File records or None");
    nb::handle file_class = types_class("File");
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

void refuse_action(const std::string& message) { rt::raise_instance(err::DesktopError(mask_text(rt::str_of(message)))); }

namespace {

bool is_int(nb::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

}  // namespace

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

nb::object pixel(nb::handle value, const char* name, const char* operation) {
    require_coordinate_bound(value, name, operation);
    if (is_int(value) && rt::compare(value, nb::int_(0), Py_GE)) return nb::int_(nb::borrow(value));
    if (PyFloat_Check(value.ptr())) {
        double d = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isfinite(d) && d >= 0) return nb::int_(static_cast<long long>(d));
    }
    refuse_action(std::string("Invalid argument for ") + operation + ": " + name +
                  " must be a non-negative, finite number of screen pixels, got " + describe(value) + ".");
}

long long wheel_notches(nb::handle value, const char* name) {
    if (value.is_none()) return 0;
    if (!is_int(value)) {
        refuse_action(std::string("Invalid argument for scroll: ") + name +
                      " must be a whole number of wheel notches, got " + describe(value) + ".");
    }
    if (beyond_bound(value, kMaxScrollNotches)) {
        refuse_over_bound("scroll", name, value, "wheel notches", kMaxScrollNotches);
    }
    return nb::cast<long long>(value);
}

void require_key_count(size_t count) {
    nb::int_ n(count);
    if (beyond_bound(n, kMaxKeysPerPress)) refuse_over_bound("keypress", "keys", n, "keys", kMaxKeysPerPress);
}

void require_keys(nb::handle keys) {
    if (PyUnicode_Check(keys.ptr())) return;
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
}

void require_key_name(nb::handle name, bool xdotool) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    if (length > kMaxKeyNameLength) {
        refuse_over_bound("keypress", "a key name", nb::int_(length), "characters long", kMaxKeyNameLength);
    }
    std::string written = trimmed(rt::utf8_view(name).view);
    if (written.empty()) refuse_action("Invalid argument for keypress: a key name is empty.");
    for (unsigned char c : written) {
        if (c < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", c);
            refuse_action("Invalid argument for keypress: a key name holds a control character (" + std::string(code) +
                          "), which no key's name has.");
        }
    }
    if (xdotool && written.front() == '-') {
        refuse_action("Invalid argument for keypress: " + quoted(name) +
                      " is no key name: xdotool would read a name that starts with \"-\" as an option. Name the "
                      "minus key \"minus\".");
    }
}

nb::list drag_points(nb::handle path) {
    if (!PyList_Check(path.ptr()) && !PyTuple_Check(path.ptr())) {
        refuse_action("Invalid argument for drag: path must be a list of points with \"x\" and \"y\", got " +
                      describe(path) + ".");
    }
    nb::int_ count(nb::len(path));
    if (beyond_bound(count, kMaxDragPoints)) refuse_over_bound("drag", "path", count, "points", kMaxDragPoints);
    nb::list points;
    nb::handle mapping = rt::cached_import("collections.abc", "Mapping");
    size_t index = 0;
    for (nb::handle p : nb::list(nb::borrow(path))) {
        ++index;
        if (!rt::is_instance(p, mapping)) {
            refuse_action("Invalid argument for drag: point " + std::to_string(index) +
                          " must be a mapping with \"x\" and \"y\", got " + describe(p) + ".");
        }
        nb::object x = rt::item_or_invalid(p, "x"), y = rt::item_or_invalid(p, "y");
        if (!x.is_valid() || !y.is_valid()) {
            refuse_action("Invalid argument for drag: point " + std::to_string(index) + " has no \"" +
                          (x.is_valid() ? "y" : "x") + "\".");
        }
        pixel(x, "x", "drag");
        pixel(y, "y", "drag");
        points.append(nb::make_tuple(x, y));
    }
    return points;
}

double wait_seconds(nb::handle ms) {
    double value = 0;
    if (is_int(ms)) {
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
        refuse_action("Invalid argument for wait: ms must be a finite number of milliseconds, got " + describe(ms) +
                      ".");
    }
    return value > 0 ? value / 1000.0 : 0;
}

}  // namespace tolva::cu::arguments
