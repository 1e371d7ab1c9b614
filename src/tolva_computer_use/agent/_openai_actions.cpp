// The OpenAI agent's actions: what each action of the computer tool does to the sandbox, and how
// its step event describes it.
//
// The tool scrolls by pixels, vertical ones positive downwards; the sandbox contract by wheel
// notches, positive upwards and rightwards. An action type the agent does not know is ignored (and
// described by its type alone), as is "screenshot": the loop captures the screen once after all of
// a call's actions.
//
// The model's actions are outside input: every argument is checked (its type and its bounds)
// before any sandbox operation runs, and all actions of a call before the first of them, so that a
// malformed call moves nothing. A provider of the application's own then never sees a coordinate
// that is no number, keys that are no list, or a text of megabytes. Such a refusal is the model's
// failure (AgentError), not the desktop's: the desktop was never asked.
#include "tolva_computer_use/agent/_openai_actions.hpp"

#include "tolva_computer_use/agent/_action_details.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/sandbox/base.hpp"
#include "tolva_computer_use/types.hpp"

#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::openai_agent {

namespace {

nb::object negated(nb::handle n) {
    nb::object out = nb::steal(PyNumber_Negative(n.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

}  // namespace

nb::object scroll_delta_to_notches(nb::object delta) {
    if (PyLong_CheckExact(delta.ptr())) {
        int overflow = 0;
        long long d = PyLong_AsLongLongAndOverflow(delta.ptr(), &overflow);
        if (d == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow && d != LLONG_MIN) {
            // Exact: |d| / 100 rounded to the nearest integer, ties to the even one, at least 1.
            if (d == 0) return nb::int_(0);
            long long a = d < 0 ? -d : d;
            long long q = a / kScrollPixelsPerNotch, rem = a % kScrollPixelsPerNotch;
            if (rem * 2 > kScrollPixelsPerNotch || (rem * 2 == kScrollPixelsPerNotch && (q & 1))) ++q;
            if (q == 0) q = 1;
            return nb::int_(d > 0 ? q : -q);
        }
    }
    // Any other number, as Python computes it; a non-number fails in abs() with TypeError.
    if (rt::equals(delta, nb::int_(0))) return nb::int_(0);
    nb::object magnitude = nb::steal(PyNumber_Absolute(delta.ptr()));
    if (!magnitude.is_valid()) throw nb::python_error();
    if (PyLong_Check(delta.ptr())) {
        // A huge integer: the exact quotient, not a float's.
        nb::object qr = nb::steal(PyNumber_Divmod(magnitude.ptr(), nb::int_(kScrollPixelsPerNotch).ptr()));
        if (!qr.is_valid()) throw nb::python_error();
        nb::object q = qr[0];
        long long rem = nb::cast<long long>(qr[1]);
        bool odd = rt::truthy(q & nb::int_(1));
        if (rem * 2 > kScrollPixelsPerNotch || (rem * 2 == kScrollPixelsPerNotch && odd)) q = q + nb::int_(1);
        if (rt::compare(q, nb::int_(1), Py_LT)) q = nb::int_(1);
        return rt::compare(delta, nb::int_(0), Py_GT) ? q : negated(q);
    }
    nb::object ratio = nb::steal(PyNumber_TrueDivide(magnitude.ptr(), nb::int_(kScrollPixelsPerNotch).ptr()));
    if (!ratio.is_valid()) throw nb::python_error();
    nb::object n = rt::cached_import("builtins", "round")(ratio);
    if (rt::compare(n, nb::int_(1), Py_LT)) n = nb::int_(1);
    return rt::compare(delta, nb::int_(0), Py_GT) ? n : negated(n);
}

namespace {

constexpr long long kMaxScrollPixels = kMaxScrollNotches * kScrollPixelsPerNotch;

[[noreturn]] void refuse_action(std::string_view kind, const std::string& detail) {
    std::string message = "The model's " + std::string(kind) + " action is not valid: " + detail +
                          ". None of the call's actions ran. Run the task again; if the model keeps sending such "
                          "actions, check the model (TOLVACU_MODEL).";
    rt::raise_instance(err::AgentError(mask_output(rt::str_of(message))));
}

// The action's argument `key`, or nullopt when it is absent or None: the library's mapping form
// of an action holds None for every argument the model left out.
std::optional<nb::object> argument(nb::handle action, const char* key) {
    PyObject* out = nullptr;
    if (PyDict_GetItemStringRef(action.ptr(), key, &out) < 0) throw nb::python_error();
    if (!out || out == Py_None) {
        Py_XDECREF(out);
        return std::nullopt;
    }
    return nb::steal(out);
}

nb::object required(nb::handle action, const char* key, std::string_view kind) {
    auto value = argument(action, key);
    if (!value) refuse_action(kind, std::string(key) + " is missing");
    return *value;
}

bool is_integer(nb::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// A screen coordinate as an int: a whole number from 0 to kMaxCoordinate (a float without a
// fraction counts).
nb::object pixel(nb::handle v, const char* name, std::string_view kind) {
    if (is_integer(v) && !arguments::beyond_bound(v, kMaxCoordinate) && rt::compare(v, nb::int_(0), Py_GE)) {
        return nb::int_(nb::cast<long long>(v));
    }
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isfinite(d) && d >= 0 && d <= static_cast<double>(kMaxCoordinate) && d == std::floor(d)) {
            return nb::int_(static_cast<long long>(d));
        }
    }
    refuse_action(kind, std::string(name) + " must be a whole number of screen pixels from 0 to " +
                            std::to_string(kMaxCoordinate) + ", got " + arguments::describe(v));
}

nb::object pixel_of(nb::handle point, const char* name, std::string_view kind) {
    return pixel(required(point, name, kind), name, kind);
}

// A scroll delta in pixels: a finite number within kMaxScrollNotches notches either way; absent
// is 0.
nb::object scroll_delta(nb::handle action, const char* name) {
    auto value = argument(action, name);
    if (!value) return nb::int_(0);
    nb::handle v = *value;
    bool ok = false;
    if (is_integer(v)) {
        ok = !arguments::beyond_bound(v, kMaxScrollPixels);
    } else if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        ok = std::isfinite(d) && std::fabs(d) <= static_cast<double>(kMaxScrollPixels);
    }
    if (!ok) {
        refuse_action("scroll", std::string(name) + " must be a number of pixels from -" +
                                    std::to_string(kMaxScrollPixels) + " to " + std::to_string(kMaxScrollPixels) +
                                    ", got " + arguments::describe(v));
    }
    return *value;
}

// A name of the model's (a key, a button): text of 1 to kMaxNameLength characters.
void check_name(nb::handle v, const char* what, std::string_view kind) {
    bool ok = PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0 &&
              PyUnicode_GET_LENGTH(v.ptr()) <= kMaxNameLength;
    if (!ok) {
        std::string got = PyUnicode_Check(v.ptr()) ? "text of " + std::to_string(PyUnicode_GET_LENGTH(v.ptr())) +
                                                         " characters"
                                                   : arguments::describe(v);
        refuse_action(kind, std::string(what) + " must be a name of 1 to " + std::to_string(kMaxNameLength) +
                                " characters, got " + got);
    }
}

nb::object checked_keys(nb::handle action) {
    nb::object keys = required(action, "keys", "keypress");
    if (!PyList_Check(keys.ptr()) && !PyTuple_Check(keys.ptr())) {
        refuse_action("keypress", "keys must be a list of key names, got " + arguments::describe(keys));
    }
    size_t count = nb::len(keys);
    if (count == 0 || count > static_cast<size_t>(kMaxKeysPerPress)) {
        refuse_action("keypress", "keys must hold 1 to " + std::to_string(kMaxKeysPerPress) + " key names, got " +
                                      std::to_string(count));
    }
    for (nb::handle key : keys) check_name(key, "each key", "keypress");
    return keys;
}

nb::object checked_text(nb::handle action) {
    nb::object text = required(action, "text", "type");
    if (!PyUnicode_Check(text.ptr())) refuse_action("type", "text must be text, got " + arguments::describe(text));
    Py_ssize_t characters = PyUnicode_GET_LENGTH(text.ptr());
    if (characters > kMaxTypedCharacters) {
        refuse_action("type", "text holds " + std::to_string(characters) + " characters, over the bound of " +
                                  std::to_string(kMaxTypedCharacters));
    }
    return text;
}

// The drag's path as new {"x", "y"} mappings of checked coordinates; absent is an empty path.
nb::list checked_path(nb::handle action) {
    nb::list path;
    auto given = argument(action, "path");
    if (!given) return path;
    if (!PyList_Check(given->ptr()) && !PyTuple_Check(given->ptr())) {
        refuse_action("drag", "path must be a list of points, got " + arguments::describe(*given));
    }
    size_t count = nb::len(*given);
    if (count > static_cast<size_t>(kMaxDragPoints)) {
        refuse_action("drag", "path holds " + std::to_string(count) + " points, over the bound of " +
                                  std::to_string(kMaxDragPoints));
    }
    for (nb::handle point : *given) {
        if (!PyDict_Check(point.ptr())) refuse_action("drag", "each point must be an object, got " + arguments::describe(point));
        nb::dict p;
        p["x"] = pixel_of(point, "x", "drag");
        p["y"] = pixel_of(point, "y", "drag");
        path.append(p);
    }
    return path;
}

nb::object checked_button(nb::handle action) {
    auto button = argument(action, "button");
    if (!button) return nb::str("left");
    check_name(*button, "button", "click");
    return *button;
}

// The action's type: text of at most kMaxNameLength characters.
std::string kind_of(nb::handle action) {
    if (!PyDict_Check(action.ptr())) {
        rt::raise_instance(err::AgentError(rt::str_of(
            "The model sent an action that is not an object (" + arguments::describe(action) +
            "). None of the call's actions ran. Run the task again; if it keeps failing, check the model "
            "(TOLVACU_MODEL).")));
    }
    auto type = argument(action, "type");
    bool ok = type && PyUnicode_Check(type->ptr()) && PyUnicode_GET_LENGTH(type->ptr()) <= kMaxNameLength;
    if (!ok) {
        std::string got = !type ? "none" : PyUnicode_Check(type->ptr()) ? "a text too long" : arguments::describe(*type);
        rt::raise_instance(err::AgentError(rt::str_of(
            "The model sent an action without a valid type (" + got +
            "). None of the call's actions ran. Run the task again; if it keeps failing, check the model "
            "(TOLVACU_MODEL).")));
    }
    return rt::utf8(*type);
}

}  // namespace

void check_action(nb::handle action) {
    std::string kind = kind_of(action);
    if (kind == "click") {
        checked_button(action);
        pixel_of(action, "x", kind);
        pixel_of(action, "y", kind);
    } else if (kind == "double_click" || kind == "move") {
        pixel_of(action, "x", kind);
        pixel_of(action, "y", kind);
    } else if (kind == "scroll") {
        pixel_of(action, "x", kind);
        pixel_of(action, "y", kind);
        scroll_delta(action, "scroll_x");
        scroll_delta(action, "scroll_y");
    } else if (kind == "drag") {
        checked_path(action);
    } else if (kind == "keypress") {
        checked_keys(action);
    } else if (kind == "type") {
        checked_text(action);
    }
}

void check_actions(nb::handle actions) {
    size_t count = nb::len(actions);
    if (count > static_cast<size_t>(kMaxActionsPerCall)) {
        rt::raise(err::AgentError, "The model asked for " + std::to_string(count) +
                                       " actions in one call, over the bound of " +
                                       std::to_string(kMaxActionsPerCall) + ".");
    }
    for (nb::handle action : actions) check_action(action);
}

rt::Task<void> execute_action(nb::object sandbox, nb::object action, nb::object sensitive_data) {
    check_action(action);
    std::string kind = kind_of(action);
    if (kind == "click") {
        rt::Local button = checked_button(action);
        rt::Local x = pixel_of(action, "x", kind), y = pixel_of(action, "y", kind);
        if (rt::equals(button, "right")) {
            co_await sandbox.attr("right_click")(x, y);
        } else if (rt::equals(button, "wheel")) {
            co_await sandbox.attr("click")(x, y, "middle");
        } else {
            co_await sandbox.attr("click")(x, y, button);
        }
    } else if (kind == "double_click" || kind == "move") {
        rt::Local x = pixel_of(action, "x", kind), y = pixel_of(action, "y", kind);
        co_await sandbox.attr(kind == "move" ? "move" : "double_click")(x, y);
    } else if (kind == "drag") {
        rt::Local path = checked_path(action);
        co_await sandbox.attr("drag")(path);
    } else if (kind == "keypress") {
        rt::Local keys = checked_keys(action);
        co_await sandbox.attr("keypress")(keys);
    } else if (kind == "scroll") {
        rt::Local x = pixel_of(action, "x", kind), y = pixel_of(action, "y", kind);
        rt::Local sx = scroll_delta_to_notches(scroll_delta(action, "scroll_x"));
        rt::Local sy = scroll_delta_to_notches(scroll_delta(action, "scroll_y"));
        // The tool counts vertical pixels positive downwards, the sandbox notches positive upwards.
        co_await sandbox.attr("scroll")(x, y, sx, negated(sy));
    } else if (kind == "type") {
        // Placeholders become their values only in the argument handed to the sandbox; the action
        // itself (and with it the step's detail) keeps what the model wrote.
        rt::Local substitute = rt::import_attr("tolva_computer_use._sensitive_data", "substitute_sensitive_data");
        rt::Local text = substitute(checked_text(action), sensitive_data);
        co_await sandbox.attr("type")(text);
    } else if (kind == "wait") {
        co_await sandbox.attr("wait")();
    }
    // "screenshot": the loop captures the screen after the actions. Anything else is ignored.
}

nb::object action_to_detail(nb::object action) {
    nb::object type = item(action, "type");
    nb::handle detail = types_class("ActionDetail");
    auto xy = [&] { return nb::make_tuple(item(action, "x"), item(action, "y")); };
    if (rt::equals(type, "click")) {
        bool right = rt::equals(item_or(action, "button", nb::str("left")), "right");
        return detail("type"_a = right ? "right_click" : "click", "coordinate"_a = xy(), "raw"_a = action);
    }
    if (rt::equals(type, "double_click") || rt::equals(type, "move")) {
        return detail("type"_a = type, "coordinate"_a = xy(), "raw"_a = action);
    }
    if (rt::equals(type, "drag")) {
        nb::object path = item_or(action, "path", nb::none());
        nb::object coordinate = nb::none();
        if (!path.is_none() && nb::len(path) > 0) {
            nb::object release = path[nb::len(path) - 1];
            coordinate = nb::make_tuple(item(release, "x"), item(release, "y"));
        }
        return detail("type"_a = "drag", "coordinate"_a = coordinate, "raw"_a = action);
    }
    if (rt::equals(type, "keypress")) {
        nb::object keys = item_or(action, "keys", nb::list());
        return detail("type"_a = "key", "key"_a = nb::str("+").attr("join")(keys), "raw"_a = action);
    }
    if (rt::equals(type, "scroll")) {
        nb::object sx = scroll_delta_to_notches(item_or(action, "scroll_x", nb::int_(0)));
        nb::object sy = scroll_delta_to_notches(item_or(action, "scroll_y", nb::int_(0)));
        // The tool's vertical pixels count downwards, the description's notches upwards.
        auto [direction, amount] = agent_details::describe_scroll(sx, negated(sy));
        return detail("type"_a = "scroll", "coordinate"_a = xy(), "direction"_a = direction, "amount"_a = amount,
                      "raw"_a = action);
    }
    if (rt::equals(type, "type")) {
        return detail("type"_a = "type", "text"_a = item(action, "text"), "raw"_a = action);
    }
    return detail("type"_a = type, "raw"_a = action);
}

namespace {

// A safety check's field, whether the check is a response object or its mapping form.
nb::object check_field(nb::handle check, const char* name) {
    nb::object value = rt::attr_or_none(check, name);
    if (rt::truthy(value)) return value;
    if (PyDict_Check(check.ptr())) return item_or(check, name, nb::none());
    return nb::none();
}

}  // namespace

nb::object safety_check_summary(nb::object checks) {
    nb::list lines;
    for (nb::handle check : checks) {
        lines.append(nb::str("[") + nb::str(check_field(check, "code")) + nb::str("] ") +
                     nb::str(check_field(check, "message")));
    }
    return nb::str("\n").attr("join")(lines);
}

nb::list safety_check_records(nb::handle checks) {
    nb::list records;
    for (nb::handle check : checks) {
        nb::dict record;
        for (const char* field : {"id", "code", "message"}) {
            nb::object value = check_field(check, field);
            record[field] = value.is_none() ? nb::none() : nb::object(nb::str(value));
        }
        records.append(record);
    }
    return records;
}

}  // namespace tolva::cu::openai_agent
