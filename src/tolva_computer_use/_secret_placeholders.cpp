// tolva_computer_use._sensitive_data: the placeholders that stand for secret values in what the
// model writes: the prompt addendum that names them, and their substitution in text about to be
// typed.
#include "tolva_computer_use/_sensitive_data_internal.hpp"

#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::sensitive_data_detail {

namespace {

constexpr std::string_view kOpenTag = "<secret>";
constexpr std::string_view kCloseTag = "</secret>";

// Placeholder key to value, both UTF-8. Values must be str; keys that are not can never match.
std::unordered_map<std::string, std::string> placeholder_map(nb::handle mapping) {
    std::unordered_map<std::string, std::string> out;
    for (nb::handle item : mapping.attr("items")()) {
        nb::object key = item[0];
        nb::object value = item[1];
        if (!PyUnicode_Check(key.ptr())) continue;
        if (!PyUnicode_Check(value.ptr())) {
            rt::raise(PyExc_TypeError, "sensitive_data value for key " + rt::safe_repr(key) + " must be a str, not " +
                                           rt::type_name_of(value));
        }
        out.emplace(rt::utf8(key), rt::utf8(value));
    }
    return out;
}

bool is_empty_mapping(nb::handle mapping) { return mapping.is_none() || nb::len(mapping) == 0; }

}  // namespace

nb::object substitute(nb::handle text, nb::handle mapping) {
    require_str(text, "text");
    if (is_empty_mapping(mapping)) return nb::borrow(text);
    auto keys = placeholder_map(mapping);
    rt::Utf8 u = rt::utf8_view(text);
    std::string_view t = u.view;

    // Matches of "<secret>(.*?)</secret>": from an opening tag, the first closing tag after it,
    // provided no line feed stands between them; the next search starts after the match, or one
    // past a failed opening tag. The next closing tag and line feed are remembered, since the
    // positions only move forward.
    std::string out;
    bool matched = false;
    bool changed = false;
    size_t copied = 0;
    size_t pos = 0;
    size_t close = 0, newline = 0;
    bool close_known = false, newline_known = false;
    for (;;) {
        size_t open = t.find(kOpenTag, pos);
        if (open == std::string_view::npos) break;
        size_t content = open + kOpenTag.size();
        if (!close_known || (close != std::string_view::npos && close < content)) {
            close = t.find(kCloseTag, content);
            close_known = true;
        }
        if (close == std::string_view::npos) break;
        if (!newline_known || (newline != std::string_view::npos && newline < content)) {
            newline = t.find('\n', content);
            newline_known = true;
        }
        if (newline != std::string_view::npos && newline < close) {
            pos = open + 1;
            continue;
        }
        matched = true;
        auto it = keys.find(std::string(t.substr(content, close - content)));
        if (it != keys.end()) {
            out.append(t.substr(copied, open - copied));
            out.append(it->second);
            copied = close + kCloseTag.size();
            changed = true;
        }
        pos = close + kCloseTag.size();
    }
    if (matched) {
        if (!changed) return nb::borrow(text);
        out.append(t.substr(copied));
        return rt::str_of(out);
    }
    // No tag anywhere: a text that is exactly a key stands for its value.
    auto it = keys.find(std::string(t));
    if (it != keys.end()) return rt::str_of(it->second);
    return nb::borrow(text);
}

nb::object prompt_addendum(nb::handle mapping) {
    if (is_empty_mapping(mapping)) return nb::none();
    std::vector<std::string> keys;
    for (nb::handle key : mapping.attr("keys")()) {
        require_str(key, "a sensitive_data key");
        keys.push_back(rt::utf8(key));
    }
    // Byte order of UTF-8 is code point order.
    std::sort(keys.begin(), keys.end());
    std::string text = "The following placeholder name(s) stand in for sensitive values you must never see directly: ";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) text += ", ";
        text += keys[i];
    }
    text +=
        ". To use one, type it wrapped as <secret>KEY</secret> (preferred) or type the bare KEY name exactly as "
        "given. Never guess or fabricate a value for these keys.";
    return rt::str_of(text);
}

}  // namespace tolva::cu::sensitive_data_detail
