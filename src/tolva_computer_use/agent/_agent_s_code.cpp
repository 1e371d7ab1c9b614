// tolva_computer_use.agent.agent_s, its code half: the literal reader of the Agent S framework's
// generated input-automation code, and the execution and description of the actions it yields.
//
// The generated code is never run, compiled or evaluated. It is read by three means only: the
// interpreter's own parser (`ast.parse`, walked breadth-first with `ast.walk`), the safe literal
// evaluator on single argument nodes (`ast.literal_eval`), and regular-expression searches.
//
// Where the obvious reading would misbehave:
// - Typed text is the value of the string literal the code passes (escapes, quotes and ")" inside
//   it read as the language reads them, an interval argument apart). Only code the parser refuses
//   falls back to the text patterns, and even there a string literal right after the call's
//   parenthesis is read by the literal evaluator; the raw source is the last resort.
// - What the code does around its typing is kept on the typing action rather than dropped: the
//   select-all and backspace that clear the field ("overwrite": True), the Enter press (a line feed
//   ending the text, and "enter": True, so that a placeholder written as the whole text is still
//   recognised without it), and the click that focuses the field ("_focus", clicked by the loop).
// - The regular expressions' lazy parts stop at the end of a line. Each is driven from here so
//   that a line is scanned once however many calls open on it: searched as one pattern, a line of
//   a megabyte holding thousands of unclosed calls would be rescanned from each of them.
// - Code nested beyond what the parser can build (RecursionError, MemoryError) is refused with
//   AgentError; any other refusal of the parser reads as code without calls.
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/agent/_action_details.hpp"
#include "tolva_computer_use/agent/_agent_s.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/types.hpp"

#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolva::cu::agent_s {

namespace rt = tolva::rt;
using namespace nb::literals;

// The file's own names, apart from those of the module's other files.
namespace code_reader {
namespace {

// ---- module state ------------------------------------------------------------------------------

// The text patterns, compiled once for the process when the module is built (and kept on it).
struct Patterns {
    rt::Pinned select_all, backspace, enter;                           // whole matches
    rt::Pinned write_call, clipboard_call, hotkey_call, press_call;    // a call's opening
    rt::Pinned up_to_paren, up_to_paren_semicolon, up_to_quote_paren;  // its rest, on one line
    rt::Pinned string_argument;                                        // one string literal opening the arguments
};
Patterns patterns;

struct PatternSource {
    rt::Pinned Patterns::* slot;
    const char* attr;
    const char* source;
};

// The opening of a call is searched first; its rest is then matched where the opening ends, so
// that together they match exactly what `opening(.+?)rest` would.
constexpr PatternSource kPatternSources[] = {
    {&Patterns::select_all, "_SELECT_ALL", R"(hotkey\(['"]ctrl['"],\s*['"]a['"]\))"},
    {&Patterns::backspace, "_BACKSPACE", R"(press\(['"]backspace['"]\))"},
    {&Patterns::enter, "_ENTER", R"(press\(['"]enter['"]\))"},
    {&Patterns::write_call, "_WRITE_CALL", R"((?:write|typewrite)\()"},
    {&Patterns::clipboard_call, "_CLIPBOARD_CALL", R"(pyperclip\.copy\()"},
    {&Patterns::hotkey_call, "_HOTKEY_CALL", R"(hotkey\()"},
    {&Patterns::press_call, "_PRESS_CALL", R"(press\(['"])"},
    {&Patterns::up_to_paren, "_UP_TO_PAREN", R"((.+?)\))"},
    {&Patterns::up_to_paren_semicolon, "_UP_TO_PAREN_SEMICOLON", R"((.+?)\)\s*;)"},
    {&Patterns::up_to_quote_paren, "_UP_TO_QUOTE_PAREN", R"((.+?)['"]\))"},
    // The alternatives inside each quote start with different characters, so nothing backtracks.
    {&Patterns::string_argument, "_STRING_ARGUMENT",
     R"([ \t]*+([rRuU]?(?:'(?:[^'\\\n]|\\.)*+'|"(?:[^"\\\n]|\\.)*+"))[ \t]*+[,)])"},
};

nb::handle ast_attr(const char* name) { return rt::cached_import("ast", name); }

// Runs `body` with SyntaxWarning ignored: the model's code is data here, and its dubious escapes
// ("\K") or `is` on literals are not the application's to hear about.
template <class Body>
nb::object without_syntax_warnings(Body&& body) {
    nb::object result;
    nb::object quiet = rt::cached_import("warnings", "catch_warnings")(
        nb::arg("action") = "ignore", nb::arg("category") = nb::handle(PyExc_SyntaxWarning));
    rt::with(quiet, [&](nb::handle) { result = body(); });
    return result;
}

// ---- reading the syntax tree -------------------------------------------------------------------

// The refusals of the literal evaluator that make an argument count as absent.
bool is_refusal(const nb::python_error& e) {
    return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_SyntaxError);
}

// `ast.literal_eval(node_or_text)`, or an invalid object when it refuses.
nb::object literal(nb::handle node_or_text) {
    try {
        return without_syntax_warnings([&] { return ast_attr("literal_eval")(node_or_text); });
    } catch (nb::python_error& e) {
        if (!is_refusal(e)) throw;
        return nb::object();
    }
}

// The integer literal a node holds (not a bool), or an invalid object.
nb::object literal_int(nb::handle node) {
    if (!node.is_valid() || node.is_none()) return nb::object();
    nb::object value = literal(node);
    if (!value.is_valid() || !PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return nb::object();
    return value;
}

// The text literal a node holds, or an invalid object.
nb::object literal_str(nb::handle node) {
    if (!node.is_valid() || node.is_none()) return nb::object();
    nb::object value = literal(node);
    if (!value.is_valid() || !PyUnicode_Check(value.ptr())) return nb::object();
    return value;
}

// The argument of `call` given by the keyword `keyword` (which wins) or at `position`, or an
// invalid object.
nb::object call_arg(nb::handle call, size_t position, const char* keyword) {
    for (nb::handle kw : call.attr("keywords")) {
        nb::object name = kw.attr("arg");
        if (!name.is_none() && rt::equals(name, keyword)) return kw.attr("value");
    }
    nb::object args = call.attr("args");
    if (position < nb::len(args)) return args[position];
    return nb::object();
}

struct Point {
    nb::object x, y;
    explicit operator bool() const { return x.is_valid(); }
    nb::dict mapping() const {
        nb::dict d;
        d["x"] = x;
        d["y"] = y;
        return d;
    }
};

// The call's integer-literal point: x at `x_position` or keyword "x", y just after it or "y".
Point call_coordinates(nb::handle call, size_t x_position = 0) {
    if (!call.is_valid()) return {};
    nb::object x = literal_int(call_arg(call, x_position, "x"));
    nb::object y = literal_int(call_arg(call, x_position + 1, "y"));
    if (!x.is_valid() || !y.is_valid()) return {};
    return {std::move(x), std::move(y)};
}

// The calls of the code on the plain name `pyautogui` (and `pyperclip.copy`), in the breadth-first
// order of ast.walk, with their positions in that order by attribute name.
struct CallIndex {
    std::vector<nb::object> calls;
    std::unordered_map<std::string, std::vector<size_t>> by_name;
    std::vector<nb::object> clipboard;

    // Where the first call of `name` stands in the walk's order, or SIZE_MAX.
    size_t first_at(const char* name) const {
        auto it = by_name.find(name);
        return it == by_name.end() ? SIZE_MAX : it->second.front();
    }
    nb::object first(const char* name) const {
        size_t at = first_at(name);
        return at == SIZE_MAX ? nb::object() : calls[at];
    }
    template <class F>
    void each(const char* name, F&& f) const {
        auto it = by_name.find(name);
        if (it == by_name.end()) return;
        for (size_t at : it->second) f(calls[at]);
    }
};

// The module name a call's callee is an attribute of (`pyautogui` in `pyautogui.click`), with the
// attribute's name; nothing for any other callee.
std::optional<std::pair<std::string, std::string>> module_call(nb::handle node) {
    if (Py_TYPE(node.ptr()) != reinterpret_cast<PyTypeObject*>(ast_attr("Call").ptr())) return std::nullopt;
    nb::object func = node.attr("func");
    if (Py_TYPE(func.ptr()) != reinterpret_cast<PyTypeObject*>(ast_attr("Attribute").ptr())) return std::nullopt;
    nb::object owner = func.attr("value");
    if (Py_TYPE(owner.ptr()) != reinterpret_cast<PyTypeObject*>(ast_attr("Name").ptr())) return std::nullopt;
    return std::pair{rt::utf8(owner.attr("id")), rt::utf8(func.attr("attr"))};
}

CallIndex index_calls(nb::handle tree) {
    CallIndex index;
    for (nb::handle node : ast_attr("walk")(tree)) {
        auto call = module_call(node);
        if (!call) continue;
        if (call->first == "pyautogui") {
            index.by_name[call->second].push_back(index.calls.size());
            index.calls.push_back(nb::borrow(node));
        } else if (call->first == "pyperclip" && call->second == "copy") {
            index.clipboard.push_back(nb::borrow(node));
        }
    }
    return index;
}

// ast.parse(code), or an invalid object when the parser refuses the code (a syntax error, NUL
// bytes, text that cannot be encoded). Nesting beyond the parser's limits propagates.
nb::object parse_tree(nb::handle code) {
    try {
        return without_syntax_warnings([&] { return ast_attr("parse")(code); });
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError)) {
            return nb::object();
        }
        throw;
    }
}

// ---- reading the text --------------------------------------------------------------------------

nb::handle pattern(rt::Pinned Patterns::* slot) { return (patterns.*slot).get(); }

bool found(rt::Pinned Patterns::* slot, nb::handle text) { return !pattern(slot).attr("search")(text).is_none(); }

// `s.strip()`, then one pair of matching quotes around it dropped.
nb::object unquote(nb::handle s) {
    nb::object t = s.attr("strip")();
    size_t n = nb::len(t);
    if (n >= 2) {
        nb::object first = t[0];
        if ((rt::equals(first, "'") || rt::equals(first, "\"")) && rt::equals(t[n - 1], first)) {
            return t[nb::slice(nb::int_(1), nb::int_(n - 1), nb::none())];
        }
    }
    return t;
}

// The first match of `opening` followed by `rest` (which reaches no further than the end of the
// line, except for trailing blanks): the rest's match and where the opening ended. A line on
// which one opening found no rest holds no match after it either, so the search goes on at the
// next line.
std::optional<std::pair<nb::object, nb::object>> first_call(nb::handle text, rt::Pinned Patterns::* opening,
                                                            rt::Pinned Patterns::* rest) {
    nb::object pos = nb::int_(0);
    for (;;) {
        nb::object open = pattern(opening).attr("search")(text, pos);
        if (open.is_none()) return std::nullopt;
        nb::object end = open.attr("end")();
        nb::object tail = pattern(rest).attr("match")(text, end);
        if (!tail.is_none()) return std::pair{tail, end};
        nb::object newline = text.attr("find")("\n", end);
        if (rt::equals(newline, nb::int_(-1))) return std::nullopt;
        pos = newline + nb::int_(1);
    }
}

// The text a call of code the parser refused passes: the string literal opening its arguments,
// as the literal evaluator reads it, else the raw source up to the rest, unquoted.
nb::object text_of_call(nb::handle text, rt::Pinned Patterns::* opening, rt::Pinned Patterns::* rest) {
    auto call = first_call(text, opening, rest);
    if (!call) return nb::object();
    nb::object argument = pattern(&Patterns::string_argument).attr("match")(text, call->second);
    if (!argument.is_none()) {
        nb::object value = literal(argument.attr("group")(1));
        if (value.is_valid() && PyUnicode_Check(value.ptr())) return value;
    }
    return unquote(call->first.attr("group")(1));
}

// ---- what the code asks for --------------------------------------------------------------------

// Everything the typing, key and clipboard rules look at, read from the syntax tree when the code
// parses and from the text otherwise.
struct Reading {
    nb::object write_text;      // the first write/typewrite's text, or invalid
    nb::object clipboard_text;  // the first pyperclip.copy's text, or invalid
    bool select_all = false, backspace = false, enter = false;
    nb::object keys;  // a list of key names: the first hotkey's, else invalid
    nb::object key;   // the first press's key name, else invalid
};

// The key name of a press call (position 0 or keyword "keys"), if it is a text literal.
nb::object pressed_key(nb::handle call) { return literal_str(call_arg(call, 0, "keys")); }

bool presses(const CallIndex& index, std::string_view name) {
    bool any = false;
    index.each("press", [&](nb::handle call) {
        nb::object key = pressed_key(call);
        if (key.is_valid() && rt::equals(key, name)) any = true;
    });
    return any;
}

// The keys of a hotkey call: its positional arguments, every one a text literal; else invalid.
nb::object hotkey_keys(nb::handle call) {
    nb::list keys;
    for (nb::handle arg : call.attr("args")) {
        nb::object key = literal_str(arg);
        if (!key.is_valid()) return nb::object();
        keys.append(key);
    }
    if (nb::len(keys) == 0) return nb::object();
    return keys;
}

Reading read_tree(const CallIndex& index) {
    Reading r;
    // The first call of either name, in the walk's order.
    size_t write_at = std::min(index.first_at("write"), index.first_at("typewrite"));
    if (write_at != SIZE_MAX) r.write_text = literal_str(call_arg(index.calls[write_at], 0, "message"));
    if (!index.clipboard.empty()) r.clipboard_text = literal_str(call_arg(index.clipboard.front(), 0, "text"));
    index.each("hotkey", [&](nb::handle call) {
        nb::object keys = hotkey_keys(call);
        if (keys.is_valid() && nb::len(keys) == 2 && rt::equals(keys[0], "ctrl") && rt::equals(keys[1], "a")) {
            r.select_all = true;
        }
    });
    r.backspace = presses(index, "backspace");
    r.enter = presses(index, "enter");
    if (nb::object hotkey = index.first("hotkey"); hotkey.is_valid()) r.keys = hotkey_keys(hotkey);
    if (nb::object press = index.first("press"); press.is_valid()) r.key = pressed_key(press);
    return r;
}

Reading read_text(nb::handle text) {
    Reading r;
    r.write_text = text_of_call(text, &Patterns::write_call, &Patterns::up_to_paren);
    r.clipboard_text = text_of_call(text, &Patterns::clipboard_call, &Patterns::up_to_paren_semicolon);
    r.select_all = found(&Patterns::select_all, text);
    r.backspace = found(&Patterns::backspace, text);
    r.enter = found(&Patterns::enter, text);
    if (auto hotkey = first_call(text, &Patterns::hotkey_call, &Patterns::up_to_paren)) {
        nb::list keys;
        for (nb::handle name : hotkey->first.attr("group")(1).attr("split")(",")) {
            keys.append(name.attr("strip")().attr("strip")("'\""));
        }
        r.keys = keys;
    }
    if (auto press = first_call(text, &Patterns::press_call, &Patterns::up_to_quote_paren)) {
        r.key = press->first.attr("group")(1);
    }
    return r;
}

// ---- the decision list -------------------------------------------------------------------------

nb::dict action(const char* type) {
    nb::dict d;
    d["type"] = type;
    return d;
}

nb::dict at(const char* type, const Point& p) {
    nb::dict d = action(type);
    d["x"] = p.x;
    d["y"] = p.y;
    return d;
}

nb::dict typing(nb::handle text, bool overwrite, bool enter, const Point& focus) {
    nb::dict d = action("type");
    d["text"] = enter ? nb::object(nb::borrow(text) + nb::str("\n")) : nb::borrow(text);
    if (overwrite) d["overwrite"] = true;
    if (enter) d["enter"] = true;
    if (focus) d["_focus"] = focus.mapping();
    return d;
}

enum class ClickKind { None, Double, Right, Left };

struct Click {
    ClickKind kind = ClickKind::None;
    Point point;
};

// The click the code asks for: the first of the click names that has a call decides, by its first
// call, which must have literal coordinates.
Click read_click(const CallIndex& index) {
    for (const char* name : {"click", "doubleClick", "leftClick", "rightClick"}) {
        nb::object call = index.first(name);
        if (!call.is_valid()) continue;
        Point p = call_coordinates(call);
        if (!p) return {};
        nb::object clicks = literal_int(call_arg(call, 2, "clicks"));
        nb::object button = literal_str(call_arg(call, 4, "button"));
        std::string_view n = name;
        if (n == "doubleClick" || (clicks.is_valid() && rt::equals(clicks, nb::int_(2)))) {
            return {ClickKind::Double, std::move(p)};
        }
        if (n == "rightClick" || (button.is_valid() && rt::equals(button, "right"))) {
            return {ClickKind::Right, std::move(p)};
        }
        return {ClickKind::Left, std::move(p)};
    }
    return {};
}

nb::object decide(nb::handle text) {
    nb::object tree = parse_tree(text);
    CallIndex index;
    if (tree.is_valid()) index = index_calls(tree);
    Reading r = tree.is_valid() ? read_tree(index) : read_text(text);

    // Drag: moveTo's point, then dragTo's.
    Point move = call_coordinates(index.first("moveTo"));
    Point drag = call_coordinates(index.first("dragTo"));
    if (move && drag) {
        nb::dict d = action("drag");
        nb::list path;
        path.append(move.mapping());
        path.append(drag.mapping());
        d["path"] = path;
        return d;
    }

    // Scroll: at the scroll call's point (x and y after the amount), else at moveTo's.
    nb::object vertical = index.first("scroll");
    if (!vertical.is_valid()) vertical = index.first("vscroll");
    nb::object horizontal = index.first("hscroll");
    nb::object scroller = vertical.is_valid() ? vertical : horizontal;
    if (scroller.is_valid()) {
        Point p = call_coordinates(scroller, 1);
        if (!p) p = move;
        if (p) {
            nb::object sy = vertical.is_valid() ? literal_int(call_arg(vertical, 0, "clicks")) : nb::int_(0);
            nb::object sx = horizontal.is_valid() ? literal_int(call_arg(horizontal, 0, "clicks")) : nb::int_(0);
            if (!sx.is_valid() || !sy.is_valid()) return nb::none();
            nb::dict d = at("scroll", p);
            d["scroll_x"] = sx;
            d["scroll_y"] = sy;
            return d;
        }
    }

    Click click = read_click(index);
    Point focus = click.kind == ClickKind::Left ? click.point : Point{};
    bool overwrite = r.select_all && r.backspace;

    // Overwrite: the field cleared, then the written text typed.
    if (overwrite && r.write_text.is_valid()) return typing(r.write_text, true, r.enter, focus);
    // Text put on the clipboard to be pasted: typed instead.
    if (r.clipboard_text.is_valid()) return typing(r.clipboard_text, overwrite, r.enter, focus);

    switch (click.kind) {
        case ClickKind::Double:
            return at("double_click", click.point);
        case ClickKind::Right:
            return at("right_click", click.point);
        case ClickKind::Left: {
            if (r.write_text.is_valid()) return typing(r.write_text, false, r.enter, focus);
            nb::dict d = at("click", click.point);
            d["button"] = "left";
            return d;
        }
        case ClickKind::None:
            break;
    }

    if (r.write_text.is_valid()) return typing(r.write_text, false, r.enter, Point{});
    if (r.keys.is_valid()) {
        nb::dict d = action("key");
        d["keys"] = r.keys;
        return d;
    }
    if (r.key.is_valid()) {
        nb::dict d = action("key");
        nb::list keys;
        keys.append(r.key);
        d["keys"] = keys;
        return d;
    }
    if (move) return at("move", move);
    return nb::none();
}

// What the sandbox types for a typing action. Placeholders become their values only in the
// argument handed to the sandbox; the action (and the step's detail built from it) keeps what the
// model wrote. The line feed of an Enter press is no part of what was written.
nb::object typed_text(nb::handle action, nb::handle sensitive_data) {
    nb::object text = rt::item(action, "text");
    nb::object substitute = rt::import_attr("tolva_computer_use._sensitive_data", "substitute_sensitive_data");
    bool enter = rt::truthy(rt::item_or(action, "enter", nb::bool_(false)));
    if (enter && PyUnicode_Check(text.ptr()) && rt::truthy(text.attr("endswith")("\n"))) {
        nb::object written = text[nb::slice(nb::none(), nb::int_(-1), nb::none())];
        return substitute(written, sensitive_data) + nb::str("\n");
    }
    return substitute(text, sensitive_data);
}

}  // namespace
}  // namespace code_reader

nb::object parse_pyautogui(nb::object code) {
    arguments::require_text(code, "code");
    nb::object text = code.attr("strip")();
    if (rt::equals(text, "DONE") || rt::equals(text, "FAIL")) {
        nb::dict terminal;
        terminal["terminal"] = text;
        return terminal;
    }
    try {
        return code_reader::decide(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RecursionError) && !e.matches(PyExc_MemoryError)) throw;
        nb::object raw = nb::borrow(e.value());
        nb::object error = translate_error(
            raw, "agent_s.step", err::AgentError,
            nb::str("The agent generated action code nested too deeply to be read. Please run the task again; if "
                    "it keeps failing, rephrase the prompt or check the model settings."));
        rt::raise_from(error, raw);
    }
}

rt::Task<void> execute_action(nb::object sandbox, nb::object action, nb::object sensitive_data) {
    rt::Local type = rt::item(action, "type");
    auto is = [&](const char* name) { return rt::equals(type, name); };
    if (is("click")) {
        rt::Local x = rt::item(action, "x"), y = rt::item(action, "y");
        rt::Local button = rt::item_or(action, "button", nb::str("left"));
        rt::Local done = sandbox.attr("click")(x, y, button);
        co_await done;
    } else if (is("double_click") || is("right_click") || is("move")) {
        rt::Local x = rt::item(action, "x"), y = rt::item(action, "y");
        rt::Local done = sandbox.attr(nb::str(type))(x, y);
        co_await done;
    } else if (is("type")) {
        if (rt::truthy(rt::item_or(action, "overwrite", nb::bool_(false)))) {
            // The field's contents selected and deleted, as the code did before writing.
            nb::list chord;
            chord.append("ctrl");
            chord.append("a");
            rt::Local select_all = sandbox.attr("keypress")(chord);
            co_await select_all;
            nb::list erase_key;
            erase_key.append("backspace");
            rt::Local erase = sandbox.attr("keypress")(erase_key);
            co_await erase;
        }
        rt::Local done = sandbox.attr("type")(code_reader::typed_text(action, sensitive_data));
        co_await done;
    } else if (is("key")) {
        rt::Local done = sandbox.attr("keypress")(rt::item(action, "keys"));
        co_await done;
    } else if (is("scroll")) {
        rt::Local done = sandbox.attr("scroll")(rt::item(action, "x"), rt::item(action, "y"),
                                                rt::item(action, "scroll_x"), rt::item(action, "scroll_y"));
        co_await done;
    } else if (is("drag")) {
        rt::Local done = sandbox.attr("drag")(rt::item(action, "path"));
        co_await done;
    }
    // Any other type: nothing to do.
}

nb::object action_to_detail(nb::object action) {
    nb::object type = rt::item(action, "type");
    nb::handle detail = types_class("ActionDetail");
    auto is = [&](const char* name) { return rt::equals(type, name); };
    auto xy = [&] { return nb::make_tuple(rt::item(action, "x"), rt::item(action, "y")); };
    if (is("click") || is("double_click") || is("right_click") || is("move")) {
        return detail("type"_a = type, "coordinate"_a = xy(), "raw"_a = action);
    }
    if (is("type")) return detail("type"_a = "type", "text"_a = rt::item(action, "text"), "raw"_a = action);
    if (is("key")) {
        return detail("type"_a = "key", "key"_a = nb::str("+").attr("join")(rt::item(action, "keys")),
                      "raw"_a = action);
    }
    if (is("scroll")) {
        nb::object zero = nb::int_(0);
        auto [direction, amount] = agent_details::describe_scroll(rt::item_or(action, "scroll_x", zero),
                                                                  rt::item_or(action, "scroll_y", zero));
        return detail("type"_a = "scroll", "coordinate"_a = xy(), "direction"_a = direction, "amount"_a = amount,
                      "raw"_a = action);
    }
    if (is("drag")) {
        nb::object path = rt::item_or(action, "path", nb::list());
        nb::object coordinate = nb::none();
        if (nb::len(path) > 0) {
            nb::object press = path[0];
            coordinate = nb::make_tuple(rt::item(press, "x"), rt::item(press, "y"));
        }
        nb::dict raw;
        raw["path"] = path;
        return detail("type"_a = "drag", "coordinate"_a = coordinate, "raw"_a = raw);
    }
    return detail("type"_a = type, "raw"_a = action);
}

void define_code(nb::module_ m) {
    nb::handle compile = rt::cached_import("re", "compile");
    for (const code_reader::PatternSource& p : code_reader::kPatternSources) {
        if (!(code_reader::patterns.*p.slot)) code_reader::patterns.*p.slot = compile(p.source);
        m.attr(p.attr) = (code_reader::patterns.*p.slot).get();
    }
    rt::def(m, "_parse_pyautogui", "code", &parse_pyautogui,
            rt::doc("Read generated code literally: a structured action, {'terminal': 'DONE' or 'FAIL'}, or None."));
    rt::def(m, "_execute_action", "sandbox, action, sensitive_data=None", &execute_action,
            rt::doc("Perform one structured action on the sandbox."));
    rt::def(m, "_action_to_detail", "action", &action_to_detail,
            rt::doc("The ActionDetail that the action's step event carries."));
}

}  // namespace tolva::cu::agent_s
