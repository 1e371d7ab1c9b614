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

// The kinds of personal data, in the order they are masked: e-mail addresses first, since they
// may hold digits that the numeric patterns would otherwise claim; IPv6 before the numeric kinds
// for the same reason; card numbers before telephone numbers, whose shapes overlap. Each pattern
// starts behind a boundary, so that it never starts inside a longer token.
enum Kind { kEmail, kIpv6, kCard, kSsn, kIpv4, kPhone, kKinds };

// A number must not be followed by a word character, a hyphen, or a decimal point and a digit:
// it would be the head of a longer token (a UUID, a version, a decimal), not the datum itself.
#define TOLVA_PII_NUM_END "(?![\\w-]|\\.[0-9])"
#define TOLVA_PII_HEX "[0-9A-Fa-f]{1,4}"
#define TOLVA_PII_OCTET "(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])"

struct KindSpec {
    const char* pattern;
    const char* replacement;
};

constexpr KindSpec kSpecs[kKinds] = {
    // local@domain.tld
    {"(?<![\\w.%+-])[\\w.%+-]+@(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)+[A-Za-z]{2,63}(?![\\w-])",
     "[EMAIL]"},
    // full, or compressed around "::"
    {"(?<![\\w:.])(?:(?:" TOLVA_PII_HEX ":){7}" TOLVA_PII_HEX "|(?:" TOLVA_PII_HEX ":){1,6}(?::" TOLVA_PII_HEX
     "){1,6}|(?:" TOLVA_PII_HEX ":){1,7}:|:(?::" TOLVA_PII_HEX "){1,7})(?![\\w:])",
     "[IP_ADDRESS]"},
    // 13 to 19 digits, optionally grouped by blanks or hyphens; Luhn-checked on a match
    {"(?<![\\w+.-])[0-9](?:[ -]?[0-9]){12,18}" TOLVA_PII_NUM_END, "[CARD_NUMBER]"},
    {"(?<![\\w.-])[0-9]{3}-[0-9]{2}-[0-9]{4}" TOLVA_PII_NUM_END, "[SSN]"},
    {"(?<![\\w.])" TOLVA_PII_OCTET "(?:\\." TOLVA_PII_OCTET "){3}(?!\\w|\\.[0-9])", "[IP_ADDRESS]"},
    // international (+country code) or North American, always with separators or a "+", so that
    // plain counts and identifiers are left alone
    {"(?<![\\w+.-])(?:\\+[0-9]{1,3}[ .-]?(?:\\([0-9]{1,4}\\)[ .-]?)?[0-9]{2,4}(?:[ .-]?[0-9]{2,4}){1,4}"
     "|(?:1[ .-])?(?:\\([0-9]{3}\\)[ .-]?|[0-9]{3}[ .-])[0-9]{3}[ .-][0-9]{4})" TOLVA_PII_NUM_END,
     "[PHONE]"},
};

// ---- which patterns can match at all -----------------------------------------------------------

// One pass over the text in plain C++ answers, for each kind, whether the text holds the
// characters its pattern cannot match without. The answers are necessary conditions only (the
// pattern still decides), but they spare the engine nearly every text of a log line: event
// names, levels, timestamps, URLs.
struct Candidates {
    bool kind[kKinds] = {};
    bool any() const {
        for (bool k : kind) {
            if (k) return true;
        }
        return false;
    }
};

// Counts inside a maximal run of characters drawn from one set.
struct Run {
    int digits = 0;
    int marks = 0;  // the set's separator of interest ('.' or '-')
    void reset() { digits = marks = 0; }
};

bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

Candidates candidates_in(nb::handle text) {
    PyObject* s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Candidates out;
    int colons = 0;
    Py_UCS4 prev = 0;
    Run card, ssn, ipv4, phone;  // runs over [0-9 -], [0-9-], [0-9.], [0-9 .-()]
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool digit = is_digit(c);
        if (c == '@') out.kind[kEmail] = true;
        if (c == ':') {
            // Every IPv6 form has "::" or seven colons.
            if (prev == ':' || ++colons >= 7) out.kind[kIpv6] = true;
        }
        if (prev == '+' && digit) out.kind[kPhone] = true;

        if (digit || c == ' ' || c == '-') {
            card.digits += digit;
            if (card.digits >= 13) out.kind[kCard] = true;
        } else {
            card.reset();
        }
        if (digit || c == '-') {
            ssn.digits += digit;
            ssn.marks += c == '-';
            if (ssn.digits >= 9 && ssn.marks >= 2) out.kind[kSsn] = true;
        } else {
            ssn.reset();
        }
        if (digit || c == '.') {
            ipv4.digits += digit;
            ipv4.marks += c == '.';
            if (ipv4.digits >= 4 && ipv4.marks >= 3) out.kind[kIpv4] = true;
        } else {
            ipv4.reset();
        }
        if (digit || c == ' ' || c == '.' || c == '-' || c == '(' || c == ')') {
            phone.digits += digit;
            // A North American number has ten digits, three of them in the area code.
            if (phone.digits >= 10) out.kind[kPhone] = true;
        } else {
            phone.reset();
        }
        prev = c;
    }
    return out;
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
    nb::object sub[kKinds];          // bound Pattern.sub of each kind
    nb::object replacement[kKinds];  // a fixed text, or the card number check
};

const Compiled& compiled() {
    // Made by re.compile, which runs Python: a MadeOnce, never a guarded static (see python.hpp).
    constinit static rt::MadeOnce<Compiled> once;
    return once.get([] {
        Compiled out;  // kept for the process: it holds Python objects
        nb::handle compile = rt::cached_import("re", "compile");
        for (int k = 0; k < kKinds; ++k) {
            out.sub[k] = compile(kSpecs[k].pattern).attr("sub");
            out.replacement[k] = nb::str(kSpecs[k].replacement);
        }
        out.replacement[kCard] = nb::cpp_function([](nb::handle match) -> nb::object {
            nb::object raw = match.attr("group")();
            std::string digits;
            for (char ch : nb::cast<std::string>(raw)) {
                if (ch >= '0' && ch <= '9') digits.push_back(ch);
            }
            if (!luhn_valid(digits)) return raw;
            return nb::str(kSpecs[kCard].replacement);
        });
        return out;
    });
}

nb::object mask_personal_data(nb::handle text) {
    Candidates cand = candidates_in(text);
    if (!cand.any()) return nb::borrow(text);
    const Compiled& c = compiled();
    nb::object out = nb::borrow(text);
    for (int k = 0; k < kKinds; ++k) {
        // A tag written by an earlier kind holds no digit, colon or "@", so the scan of the
        // original text stays a valid superset for the kinds after it.
        if (cand.kind[k]) out = c.sub[k](c.replacement[k], out);
    }
    return out;
}

void handler_init(nb::object self, nb::object enabled) {
    bool on = rt::truthy(enabled);
    self.attr("pii_regex_process_enabled") = nb::bool_(on);
    // Compile now, so that a broken engine fails where the handler is built, not on a log line.
    if (on) compiled();
}

nb::object process_message_using_regex(nb::object self, nb::object message) {
    if (!PyUnicode_Check(message.ptr())) {
        rt::raise(PyExc_TypeError, "process_message_using_regex() takes a str, not " +
                                       rt::utf8(nb::str(message.type().attr("__qualname__"))));
    }
    if (!nb::cast<bool>(self.attr("pii_regex_process_enabled"))) return message;
    return mask_personal_data(message);
}

void init(nb::module_ m) {
    rt::ClassBuilder b("RegexLoggerHandler", m);
    b.doc(
        "Masks personal data (e-mail, IP addresses, card numbers, social security and telephone numbers) in "
        "text with regular expressions.");
    b.def("__init__", &handler_init, nb::arg("self"), nb::kw_only(), nb::arg("pii_regex_process_enabled") = false);
    b.def("process_message_using_regex", &process_message_using_regex, nb::arg("self"), nb::arg("message").none(),
          "The message with personal data replaced by tags; unchanged when masking is disabled.");
    b.build();
}

}  // namespace tolva_observability_pii

TOLVA_LAZY_SUBMODULE("logs.regex_pii_logger_handler", tolva_observability_pii::init);
