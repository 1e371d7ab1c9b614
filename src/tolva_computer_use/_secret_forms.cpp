// tolva_computer_use._sensitive_data: masking what leaves the kit. Writers escape what they
// write (repr, JSON, ...), so a secret may leave in a form other than its own: output is masked
// with each value in every form the usual writers give it, and masks of those forms are cached.
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_sensitive_data_internal.hpp"

#include "runtime/nested.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu {

namespace sensitive_data_detail {

// The ways the usual writers put `value` into a text: repr() and ascii() with either quote, JSON
// with and without ensure_ascii, a bytes repr, the unicode_escape codec, and a JSON or repr escape
// of each of those (a JSON body inside a JSON line, a repr of a repr). A value without
// backslashes, quotes, control or non-ASCII characters is written as it is by all of them.
std::vector<std::string> written_forms(const std::string& value) {
    std::vector<std::string> forms{value};
    auto add = [&forms](std::string form) {
        if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end())
            forms.push_back(std::move(form));
    };
    // The text between the writer's quotes: `head` and `tail` are ASCII characters to drop.
    auto inner = [](nb::handle written, size_t head, size_t tail) {
        std::string text = rt::utf8(written);
        return text.size() > head + tail ? text.substr(head, text.size() - head - tail) : std::string();
    };
    nb::handle dumps = rt::cached_import("json", "dumps");
    nb::handle ascii = rt::cached_import("builtins", "ascii");
    auto escapes = [&](const std::string& text, bool deep) {
        nb::str s = rt::str_of(text);
        bool has_double = text.find('"') != std::string::npos;
        // Both quotes after it make repr() use single quotes and escape those; a single quote
        // before it (and no double quote in it) makes repr() use double quotes.
        add(inner(nb::repr(s + nb::str("\"'")), 1, 4));
        if (!has_double) add(inner(nb::repr(nb::str("'") + s), 2, 1));
        add(inner(dumps(s), 1, 1));
        if (!deep) return;
        add(inner(ascii(s + nb::str("\"'")), 1, 4));
        if (!has_double) add(inner(ascii(nb::str("'") + s), 2, 1));
        add(inner(dumps(s, nb::arg("ensure_ascii") = false), 1, 1));
        nb::object b = s.attr("encode")("utf-8", "surrogatepass");
        add(inner(nb::repr(b + nb::bytes("\"'", 2)), 2, 4));
        if (!has_double) add(inner(nb::repr(nb::bytes("'", 1) + b), 3, 1));
        add(rt::utf8(s.attr("encode")("unicode_escape").attr("decode")("ascii")));
    };
    escapes(value, true);
    for (size_t i = 1, first_level = forms.size(); i < first_level; ++i) escapes(std::string(forms[i]), false);
    return forms;
}

namespace {

// The values of `plain` with their written forms, longest first. Computing the forms takes a few
// calls of the writers per value, so the masks of the last few value lists are kept.
SecretMaskPtr written_mask_of(const SecretMaskPtr& plain) {
    if (plain->empty()) return plain;
    struct Entry {
        std::weak_ptr<const SecretMask> key;
        SecretMaskPtr written;
    };
    static std::mutex mu;
    static std::vector<Entry>* cache = new std::vector<Entry>();  // holds no Python object
    constexpr size_t kEntries = 8;
    {
        std::lock_guard lock(mu);
        for (const Entry& e : *cache) {
            if (e.key.lock() == plain) return e.written;
        }
    }
    std::vector<std::string> all;
    for (const std::string& v : plain->values()) {
        for (std::string& form : written_forms(v)) all.push_back(std::move(form));
    }
    SecretMaskPtr written = secret_mask_of(longest_first(std::move(all)));
    std::lock_guard lock(mu);
    if (cache->size() >= kEntries) cache->erase(cache->begin());
    cache->push_back({plain, written});
    return written;
}

}  // namespace

}  // namespace sensitive_data_detail

namespace sd = sensitive_data_detail;

namespace sensitive_data_detail {

namespace {

// The run's mask (its values and those its errors remember) together with the kit's credentials,
// longest first across both. The same few pairs come back for every line of a run, so the unions
// of the last few are kept.
SecretMaskPtr union_mask(const SecretMaskPtr& run, const SecretMaskPtr& credentials) {
    if (credentials->empty()) return run;
    if (run->empty()) return credentials;
    struct Entry {
        std::weak_ptr<const SecretMask> run, credentials;
        SecretMaskPtr both;
    };
    static std::mutex mu;
    static std::vector<Entry>* cache = new std::vector<Entry>();  // holds no Python object
    constexpr size_t kEntries = 8;
    {
        std::lock_guard lock(mu);
        for (const Entry& e : *cache) {
            if (e.run.lock() == run && e.credentials.lock() == credentials) return e.both;
        }
    }
    std::vector<std::string> all = run->values();
    all.insert(all.end(), credentials->values().begin(), credentials->values().end());
    auto both = std::make_shared<const SecretMask>(longest_first(std::move(all)));
    std::lock_guard lock(mu);
    if (cache->size() >= kEntries) cache->erase(cache->begin());
    cache->push_back({run, credentials, both});
    return both;
}

}  // namespace

}  // namespace sensitive_data_detail

SecretMaskPtr output_mask(nb::handle error) {
    return sd::union_mask(sd::written_mask_of(secret_mask_for(error)), sd::credential_mask());
}

nb::object mask_output_with(nb::handle value, const SecretMaskPtr& mask) {
    if (mask->empty()) return nb::borrow(value);
    const SecretMask& m = *mask;
    if (PyUnicode_Check(value.ptr())) return mask_text(value, m);
    return rt::map_nested(
        value, [&m](nb::handle text) { return mask_text(text, m); },
        [&m](nb::handle leaf) -> nb::object {
            PyObject* p = leaf.ptr();
            if (p == Py_None || PyBool_Check(p)) return nb::borrow(leaf);
            // A number keeps its type unless its digits are a secret (a PIN, an account number);
            // any other object leaves as the text a renderer prints for it, masked when that text
            // shows a secret.
            nb::object text = (PyLong_Check(p) || PyFloat_Check(p)) ? nb::object(nb::str(leaf)) : nb::repr(leaf);
            nb::object masked = mask_text(text, m);
            return masked.ptr() == text.ptr() ? nb::borrow(leaf) : masked;
        });
}

nb::object mask_output(nb::handle value, nb::handle error) { return mask_output_with(value, output_mask(error)); }

std::string quoted(nb::handle value) { return rt::utf8(mask_output(nb::repr(mask_output(value)))); }

}  // namespace tolva::cu
