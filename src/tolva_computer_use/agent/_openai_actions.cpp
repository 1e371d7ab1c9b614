// The OpenAI agent's actions: what each action of the computer tool does to the sandbox, and how
// its step event describes it.
//
// The tool scrolls by pixels, vertical ones positive downwards; the sandbox contract by wheel
// notches, positive upwards and rightwards. An action type the agent does not know is ignored (and
// described by its type alone), as is "screenshot": the loop captures the screen once after all of
// a call's actions.
#include "tolva_computer_use/agent/_openai_actions.hpp"

#include "tolva_computer_use/agent/_action_details.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/types.hpp"

#include <climits>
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

void check_action_count(nb::handle actions) {
    size_t count = nb::len(actions);
    if (count <= static_cast<size_t>(kMaxActionsPerCall)) return;
    rt::raise(err::DesktopError, "The model asked for " + std::to_string(count) +
                                     " actions in one call, over the bound of " + std::to_string(kMaxActionsPerCall) +
                                     ".");
}

rt::Task<void> execute_action(nb::object sandbox, nb::object action, nb::object sensitive_data) {
    rt::Local type = item(action, "type");
    std::string_view kind;
    std::string kind_text;
    if (PyUnicode_Check(type.ptr())) {
        kind_text = rt::utf8(type);
        kind = kind_text;
    }
    if (kind == "click") {
        rt::Local button = item_or(action, "button", nb::str("left"));
        rt::Local x = item(action, "x"), y = item(action, "y");
        if (rt::equals(button, "right")) {
            co_await sandbox.attr("right_click")(x, y);
        } else if (rt::equals(button, "wheel")) {
            co_await sandbox.attr("click")(x, y, "middle");
        } else {
            co_await sandbox.attr("click")(x, y, button);
        }
    } else if (kind == "double_click" || kind == "move") {
        rt::Local x = item(action, "x"), y = item(action, "y");
        co_await sandbox.attr(kind == "move" ? "move" : "double_click")(x, y);
    } else if (kind == "drag") {
        nb::list path;
        for (nb::handle point : item_or(action, "path", nb::list())) {
            nb::dict p;
            p["x"] = item(point, "x");
            p["y"] = item(point, "y");
            path.append(p);
        }
        co_await sandbox.attr("drag")(path);
    } else if (kind == "keypress") {
        co_await sandbox.attr("keypress")(item(action, "keys"));
    } else if (kind == "scroll") {
        rt::Local x = item(action, "x"), y = item(action, "y");
        rt::Local sx = scroll_delta_to_notches(item_or(action, "scroll_x", nb::int_(0)));
        rt::Local sy = scroll_delta_to_notches(item_or(action, "scroll_y", nb::int_(0)));
        // The tool counts vertical pixels positive downwards, the sandbox notches positive upwards.
        co_await sandbox.attr("scroll")(x, y, sx, negated(sy));
    } else if (kind == "type") {
        // Placeholders become their values only in the argument handed to the sandbox; the action
        // itself (and with it the step's detail) keeps what the model wrote.
        rt::Local substitute = rt::import_attr("tolva_computer_use._sensitive_data", "substitute_sensitive_data");
        rt::Local text = substitute(item(action, "text"), sensitive_data);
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

}  // namespace tolva::cu::openai_agent
