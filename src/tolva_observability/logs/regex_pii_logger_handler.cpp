// tolva_observability.logs.regex_pii_logger_handler: masking of personal data in free text with
// regular expressions. `RegexLoggerHandler(pii_regex_process_enabled=True)` gives a handler whose
// `process_message_using_regex(text)` returns the text with each e-mail address, IPv4 or IPv6
// address, payment card number (Luhn-checked), US social security number and telephone number
// replaced by a bracketed tag such as "[EMAIL]".
//
// The patterns run on Python's `re` engine, called from C++. std::regex was ruled out: it has no
// look-behind, which every pattern needs to start only at a token boundary (without it a long run
// of word characters makes the e-mail pattern quadratic), and libstdc++'s matcher recurses once
// per character, overflowing the stack on long texts. Every pattern starts behind a boundary and
// uses bounded repetitions, so matching stays linear in the text.
//
// Most texts of a log line (event names, components, levels) cannot hold any of this data: a
// plain C++ scan over the text decides first whether a pattern could match at all, and only
// then is the engine called.
#include "runtime/runtime.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva_observability_pii {

// One alternation, tried left to right at each position: e-mail addresses first, since they may
// hold digits that the numeric patterns would otherwise claim; IPv6 before the numeric ones for
// the same reason; card numbers before telephone numbers, whose shapes overlap.
constexpr const char* kHex = "[0-9A-Fa-f]{1,4}";
constexpr const char* kOctet = "(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])";

std::string pattern_text() {
    std::string h = kHex;
    std::string o = kOctet;
    // A number must not be followed by a word character, a hyphen, or a decimal point and digit:
    // it would be the head of a longer token (a UUID, a version, a decimal), not the datum itself.
    std::string num_end = "(?![\\w-]|\\.[0-9])";
    return
        // local@domain.tld
        "(?P<EMAIL>(?<![\\w.%+-])[\\w.%+-]+@(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)+[A-Za-z]{2,63}"
        "(?![\\w-]))"
        // full, or compressed around "::"
        "|(?P<IPV6>(?<![\\w:.])(?:(?:" + h + ":){7}" + h + "|(?:" + h + ":){1,6}(?::" + h + "){1,6}|(?:" + h +
        ":){1,7}:|:(?::" + h + "){1,7})(?![\\w:]))"
        // 13 to 19 digits, optionally grouped by blanks or hyphens
        "|(?P<CARD>(?<![\\w+.-])[0-9](?:[ -]?[0-9]){12,18}" + num_end + ")"
        "|(?P<SSN>(?<![\\w.-])[0-9]{3}-[0-9]{2}-[0-9]{4}" + num_end + ")"
        "|(?P<IPV4>(?<![\\w.])" + o + "(?:\\." + o + "){3}(?!\\w|\\.[0-9]))"
        // international (+country code) or North American, always with separators or a "+",
        // so that plain counts and identifiers are left alone
        "|(?P<PHONE>(?<![\\w+.-])(?:\\+[0-9]{1,3}[ .-]?(?:\\([0-9]{1,4}\\)[ .-]?)?[0-9]{2,4}(?:[ .-]?[0-9]{2,4}){1,4}"
        "|(?:1[ .-])?(?:\\([0-9]{3}\\)[ .-]?|[0-9]{3}[ .-])[0-9]{3}[ .-][0-9]{4})" + num_end + ")";
}

struct Tag {
    const char* group;
    const char* replacement;
};
constexpr Tag kTags[] = {
    {"EMAIL", "[EMAIL]"}, {"IPV6", "[IP_ADDRESS]"}, {"CARD", "[CARD_NUMBER]"},
    {"SSN", "[SSN]"},     {"IPV4", "[IP_ADDRESS]"}, {"PHONE", "[PHONE]"},
};

// Whether any pattern could match: an e-mail needs "@", IPv6 needs "::" or seven colons, and every
// numeric pattern holds at least four ASCII digits.
bool may_hold_personal_data(nb::handle text) {
    PyObject* s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int digits = 0;
    int colons = 0;
    Py_UCS4 prev = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= '0' && c <= '9') {
            if (++digits >= 4) return true;
        } else if (c == '@') {
            return true;
        } else if (c == ':') {
            if (prev == ':' || ++colons >= 7) return true;
        }
        prev = c;
    }
    return false;
}

// The Luhn checksum: most runs of 13 to 19 digits in logs (ids, timestamps in milliseconds) fail
// it, real card numbers pass.
bool luhn_valid(const std::string& digits) {
    int sum = 0;
    bool twice = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int d = *it - '0';
        if (twice) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

struct Compiled {
    nb::object pattern;  // re.Pattern
    nb::object repl;     // callable for Pattern.sub
};

const Compiled& compiled() {
    static const auto* c = [] {
        auto* out = new Compiled();  // kept for the process: it holds Python objects
        out->pattern = rt::cached_import("re", "compile")(pattern_text());
        out->repl = nb::cpp_function([](nb::handle match) -> nb::object {
            nb::object group = match.attr("lastgroup");
            std::string name = nb::cast<std::string>(group);
            if (name == "CARD") {
                std::string raw = nb::cast<std::string>(match.attr("group")());
                std::string digits;
                for (char ch : raw) {
                    if (ch >= '0' && ch <= '9') digits.push_back(ch);
                }
                if (!luhn_valid(digits)) return match.attr("group")();
            }
            for (const Tag& t : kTags) {
                if (name == t.group) return nb::str(t.replacement);
            }
            return match.attr("group")();
        });
        return out;
    }();
    return *c;
}

nb::object mask_personal_data(nb::handle text) {
    if (!may_hold_personal_data(text)) return nb::borrow(text);
    const Compiled& c = compiled();
    return c.pattern.attr("sub")(c.repl, text);
}

void handler_init(nb::object self, nb::object enabled) {
    int on = PyObject_IsTrue(enabled.ptr());
    if (on < 0) throw nb::python_error();
    self.attr("pii_regex_process_enabled") = nb::bool_(on == 1);
    // Compile now, so that a broken engine fails where the handler is built, not on a log line.
    if (on == 1) compiled();
}

nb::object process_message_using_regex(nb::object self, nb::object message) {
    if (!PyUnicode_Check(message.ptr())) {
        rt::raise(PyExc_TypeError, "process_message_using_regex() takes a str, not " +
                                       nb::cast<std::string>(nb::str(message.type().attr("__qualname__"))));
    }
    if (!nb::cast<bool>(self.attr("pii_regex_process_enabled"))) return message;
    return mask_personal_data(message);
}

void init(nb::module_ m) {
    rt::ClassBuilder b("RegexLoggerHandler", m);
    b.doc("Masks personal data (e-mail, IP addresses, card numbers, social security and telephone numbers) in "
          "text with regular expressions.");
    b.def("__init__", &handler_init, nb::arg("self"), nb::kw_only(),
          nb::arg("pii_regex_process_enabled") = false);
    b.def("process_message_using_regex", &process_message_using_regex, nb::arg("self"), nb::arg("message").none(),
          "The message with personal data replaced by tags; unchanged when masking is disabled.");
    b.build();
}

}  // namespace tolva_observability_pii

TOLVA_LAZY_SUBMODULE("logs.regex_pii_logger_handler", tolva_observability_pii::init);
