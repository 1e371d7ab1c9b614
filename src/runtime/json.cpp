#include "runtime/json.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolva::rt::json {

namespace {

nb::object owned(PyObject* p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

std::string type_name(PyObject* p) {
    return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(p))).attr("__name__"));
}

// ---------------------------------------------------------------------------------------------
// Writer: the output of json.dumps(value, separators=(item, key)) with its other defaults (ASCII
// only, NaN and infinities written as NaN/Infinity, circular containers refused).

class Writer {
public:
    Writer(std::string_view item_separator, std::string_view key_separator)
        : item_sep_(item_separator), key_sep_(key_separator) {}

    std::string take() { return std::move(out_); }

    void value(nb::handle o) {
        PyObject* p = o.ptr();
        if (p == Py_None) {
            out_ += "null";
        } else if (p == Py_True) {
            out_ += "true";
        } else if (p == Py_False) {
            out_ += "false";
        } else if (PyUnicode_Check(p)) {
            string(p);
        } else if (PyLong_Check(p)) {
            integer(p);
        } else if (PyFloat_Check(p)) {
            real(PyFloat_AS_DOUBLE(p));
        } else if (PyList_Check(p) || PyTuple_Check(p)) {
            array(o);
        } else if (PyDict_Check(p)) {
            object(o);
        } else {
            raise(PyExc_TypeError, "Object of type " + type_name(p) + " is not JSON serializable");
        }
    }

private:
    // The json module writes int subclasses (IntEnum members, ...) through int.__repr__.
    void integer(PyObject* p) {
        nb::object text = owned(PyLong_Type.tp_repr(p));
        out_ += nb::cast<std::string_view>(text);
    }

    void real(double v) {
        if (v != v) {
            out_ += "NaN";
        } else if (v == Py_HUGE_VAL) {
            out_ += "Infinity";
        } else if (v == -Py_HUGE_VAL) {
            out_ += "-Infinity";
        } else {
            char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!text) throw nb::python_error();
            out_ += text;
            PyMem_Free(text);
        }
    }

    void string(PyObject* s) {
        static constexpr char hex[] = "0123456789abcdef";
        auto escape_unit = [this](Py_UCS4 unit) {
            out_ += "\\u";
            out_ += hex[(unit >> 12) & 0xF];
            out_ += hex[(unit >> 8) & 0xF];
            out_ += hex[(unit >> 4) & 0xF];
            out_ += hex[unit & 0xF];
        };
        int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        out_.reserve(out_.size() + static_cast<size_t>(n) + 2);
        out_ += '"';
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    continue;
                case '\\':
                    out_ += "\\\\";
                    continue;
                case '\n':
                    out_ += "\\n";
                    continue;
                case '\r':
                    out_ += "\\r";
                    continue;
                case '\t':
                    out_ += "\\t";
                    continue;
                case '\b':
                    out_ += "\\b";
                    continue;
                case '\f':
                    out_ += "\\f";
                    continue;
                default:
                    break;
            }
            if (c >= ' ' && c <= '~') {
                out_ += static_cast<char>(c);
            } else if (c >= 0x10000) {
                Py_UCS4 v = c - 0x10000;
                escape_unit(0xD800 | (v >> 10));
                escape_unit(0xDC00 | (v & 0x3FF));
            } else {
                escape_unit(c);
            }
        }
        out_ += '"';
    }

    // Refuses a container that contains itself, as json.dumps does, instead of recursing until
    // the interpreter's depth guard trips.
    struct Enter {
        Writer& w;
        explicit Enter(Writer& writer, PyObject* container) : w(writer) {
            for (PyObject* open : w.open_) {
                if (open == container) raise(PyExc_ValueError, "Circular reference detected");
            }
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw nb::python_error();
            w.open_.push_back(container);
        }
        ~Enter() {
            w.open_.pop_back();
            Py_LeaveRecursiveCall();
        }
    };

    void array(nb::handle seq) {
        Enter guard(*this, seq.ptr());
        nb::object fast = owned(PySequence_Fast(seq.ptr(), "expected a list or a tuple"));
        out_ += '[';
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out_ += item_sep_;
            // Borrowed items of a list may go away if writing one runs Python code; hold each.
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
            value(item);
            n = PySequence_Fast_GET_SIZE(fast.ptr());
        }
        out_ += ']';
    }

    void key(nb::handle k) {
        PyObject* p = k.ptr();
        if (PyUnicode_Check(p)) {
            string(p);
            return;
        }
        out_ += '"';
        if (PyFloat_Check(p)) {
            real(PyFloat_AS_DOUBLE(p));
        } else if (p == Py_True) {
            out_ += "true";
        } else if (p == Py_False) {
            out_ += "false";
        } else if (p == Py_None) {
            out_ += "null";
        } else if (PyLong_Check(p)) {
            integer(p);
        } else {
            raise(PyExc_TypeError, "keys must be str, int, float, bool or None, not " + type_name(p));
        }
        out_ += '"';
    }

    void object(nb::handle mapping) {
        Enter guard(*this, mapping.ptr());
        // items() keeps the mapping's own iteration order, dict subclasses included.
        nb::object items = owned(PyMapping_Items(mapping.ptr()));
        out_ += '{';
        bool first = true;
        for (nb::handle pair : items) {
            if (!first) out_ += item_sep_;
            first = false;
            key(pair[0]);
            out_ += key_sep_;
            value(pair[1]);
        }
        out_ += '}';
    }

    std::string_view item_sep_;
    std::string_view key_sep_;
    std::string out_;
    std::vector<PyObject*> open_;
};

// ---------------------------------------------------------------------------------------------
// Reader: RFC 8259 plus the constants NaN, Infinity and -Infinity, which the json module writes
// for non-finite reals and reads back. Messages and positions are those of json.loads, whose C
// scanner decides them (its pure-Python fallback differs in places).

struct SyntaxError {
    const char* message;
    size_t pos;  // code point index into the text
};

// Nesting beyond this is refused instead of exhausting the C stack.
constexpr int kMaxDepth = 1000;

// Checking a short text costs less than handing the GIL over and taking it back.
constexpr Py_ssize_t kReleaseGilFrom = 1 << 16;

// What a value is when the grammar is only checked: nothing is built.
struct Unbuilt {};

// One grammar, run twice: with Build false it only checks the text and touches no Python object
// (so it may run without the GIL); with Build true it makes the Python values, each straight
// from its span of the text.
template <class Char, bool Build>
class Parser {
public:
    using Value = std::conditional_t<Build, nb::object, Unbuilt>;

    // `text` is the str object whose data `s` is; it is only read when building.
    Parser(PyObject* text, const Char* s, size_t n) : text_(text), s_(s), n_(n) {}

    Value parse() {
        Value out;
        size_t i = skip_ws(value(skip_ws(0), out, 0));
        if (i != n_) throw SyntaxError{"Extra data", i};
        return out;
    }

private:
    static constexpr Py_UCS4 kEnd = 0xFFFFFFFFu;  // at() past the last character
    Py_UCS4 at(size_t i) const { return i < n_ ? static_cast<Py_UCS4>(s_[i]) : kEnd; }
    static bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

    size_t skip_ws(size_t i) const {
        while (i < n_) {
            Py_UCS4 c = s_[i];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++i;
        }
        return i;
    }

    bool literal(size_t i, std::string_view word) const {
        if (n_ - i < word.size()) return false;
        for (size_t k = 0; k < word.size(); ++k) {
            if (static_cast<Py_UCS4>(s_[i + k]) != static_cast<unsigned char>(word[k])) return false;
        }
        return true;
    }

    static void set(Value& out, PyObject* borrowed) {
        if constexpr (Build) out = nb::borrow(borrowed);
    }

    static size_t constant(size_t i, size_t length, double v, Value& out) {
        if constexpr (Build) out = owned(PyFloat_FromDouble(v));
        return i + length;
    }

    size_t value(size_t i, Value& out, int depth) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        switch (at(i)) {
            case '"':
                return string(i, out);
            case '{':
                return object(i, out, depth + 1);
            case '[':
                return array(i, out, depth + 1);
            case 'n':
                if (literal(i, "null")) {
                    set(out, Py_None);
                    return i + 4;
                }
                break;
            case 't':
                if (literal(i, "true")) {
                    set(out, Py_True);
                    return i + 4;
                }
                break;
            case 'f':
                if (literal(i, "false")) {
                    set(out, Py_False);
                    return i + 5;
                }
                break;
            case 'N':
                if (literal(i, "NaN")) return constant(i, 3, std::numeric_limits<double>::quiet_NaN(), out);
                break;
            case 'I':
                if (literal(i, "Infinity")) return constant(i, 8, inf, out);
                break;
            case '-':
                if (literal(i, "-Infinity")) return constant(i, 9, -inf, out);
                return number(i, out);
            default:
                if (is_digit(at(i))) return number(i, out);
                break;
        }
        throw SyntaxError{"Expecting value", i};
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; a fraction or exponent that is not
    // followed by digits ends the number there (and is then refused as extra data).
    size_t number(size_t start, Value& out) {
        size_t i = start;
        if (at(i) == '-') ++i;
        if (at(i) == '0') {
            ++i;
        } else if (at(i) >= '1' && at(i) <= '9') {
            while (is_digit(at(i))) ++i;
        } else {
            throw SyntaxError{"Expecting value", start};
        }
        bool is_float = false;
        if (at(i) == '.' && is_digit(at(i + 1))) {
            is_float = true;
            i += 2;
            while (is_digit(at(i))) ++i;
        }
        if (at(i) == 'e' || at(i) == 'E') {
            size_t j = i + 1;
            if (at(j) == '+' || at(j) == '-') ++j;
            if (is_digit(at(j))) {
                while (is_digit(at(j))) ++j;
                is_float = true;
                i = j;
            }
        }
        if constexpr (Build) out = is_float ? real(start, i) : integer(start, i);
        return i;
    }

    // The literal's text, for the interpreter's own conversions.
    const char* literal_text(size_t start, size_t end) {
        number_.assign(end - start, '\0');
        for (size_t k = start; k < end; ++k) number_[k - start] = static_cast<char>(s_[k]);
        return number_.c_str();
    }

    nb::object integer(size_t start, size_t end) {
        // Up to 18 digits fit in 64 bits: most integers skip the text round trip.
        if (end - start <= 18) {
            bool negative = s_[start] == '-';
            std::int64_t v = 0;
            for (size_t k = start + (negative ? 1 : 0); k < end; ++k)
                v = v * 10 + static_cast<std::int64_t>(s_[k] - '0');
            return owned(PyLong_FromLongLong(negative ? -v : v));
        }
        // Raises ValueError beyond sys.get_int_max_str_digits().
        return owned(PyLong_FromString(literal_text(start, end), nullptr, 10));
    }

    nb::object real(size_t start, size_t end) {
        // Like float(): a literal beyond the double range reads as an infinity.
        double d = PyOS_string_to_double(literal_text(start, end), nullptr, nullptr);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return owned(PyFloat_FromDouble(d));
    }

    int hex4(size_t i) const {
        if (i + 4 > n_) return -1;
        int v = 0;
        for (size_t k = i; k < i + 4; ++k) {
            Py_UCS4 c = s_[k];
            int d;
            if (c >= '0' && c <= '9')
                d = static_cast<int>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<int>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<int>(c - 'A' + 10);
            else
                return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // `j` is at a backslash inside the string whose opening quote is at `begin`: returns the
    // character the escape stands for and moves `j` past the escape.
    Py_UCS4 escape(size_t begin, size_t& j) const {
        const size_t backslash = j;
        if (backslash + 1 >= n_) throw SyntaxError{"Unterminated string starting at", begin};
        const Py_UCS4 e = s_[backslash + 1];
        j = backslash + 2;
        switch (e) {
            case '"':
                return '"';
            case '\\':
                return '\\';
            case '/':
                return '/';
            case 'b':
                return '\b';
            case 'f':
                return '\f';
            case 'n':
                return '\n';
            case 'r':
                return '\r';
            case 't':
                return '\t';
            case 'u':
                break;
            default:
                throw SyntaxError{"Invalid \\escape", backslash};
        }
        // json.loads wants the four digits and one more character (the closing quote the string
        // still needs) before it reads them, so an escape cut short, or complete but last in the
        // text, is an invalid escape (at its 'u'), not an unterminated string.
        const size_t u = backslash + 1;
        if (u + 5 >= n_) throw SyntaxError{"Invalid \\uXXXX escape", u};
        const int unit = hex4(u + 1);
        if (unit < 0) throw SyntaxError{"Invalid \\uXXXX escape", u};
        j = u + 5;
        // A high surrogate and an escaped low one after it are one character. The pair is only
        // looked for where it leaves room for the closing quote; otherwise, and for a lone
        // surrogate, each unit stands alone (the next escape is then read on its own).
        if (unit >= 0xD800 && unit <= 0xDBFF && j + 6 < n_ && s_[j] == '\\' && s_[j + 1] == 'u') {
            const int low = hex4(j + 2);
            if (low < 0) throw SyntaxError{"Invalid \\uXXXX escape", j + 1};
            if (low >= 0xDC00 && low <= 0xDFFF) {
                j += 6;
                return 0x10000 + ((static_cast<Py_UCS4>(unit) - 0xD800) << 10) + (static_cast<Py_UCS4>(low) - 0xDC00);
            }
        }
        return static_cast<Py_UCS4>(unit);
    }

    // `i` is at the opening quote; returns the index after the closing one.
    size_t string(size_t i, Value& out) {
        const size_t begin = i;
        bool escaped = false;
        size_t j = i + 1;
        for (;;) {
            if (j >= n_) throw SyntaxError{"Unterminated string starting at", begin};
            const Py_UCS4 c = s_[j];
            if (c == '"') break;
            if (c == '\\') {
                escaped = true;
                escape(begin, j);
            } else if (c < 0x20) {
                throw SyntaxError{"Invalid control character at", j};
            } else {
                ++j;
            }
        }
        if constexpr (Build) {
            out =
                escaped
                    ? unescape(begin, j)
                    : owned(PyUnicode_Substring(text_, static_cast<Py_ssize_t>(begin + 1), static_cast<Py_ssize_t>(j)));
        }
        return j + 1;
    }

    // The string between the quotes at `begin` and `close`, whose escapes are known to be valid:
    // measured first, then written into a str of exactly the right size and width.
    nb::object unescape(size_t begin, size_t close) const {
        auto next = [&](size_t& j) -> Py_UCS4 {
            return s_[j] == '\\' ? escape(begin, j) : static_cast<Py_UCS4>(s_[j++]);
        };
        Py_ssize_t length = 0;
        Py_UCS4 widest = 0;
        for (size_t j = begin + 1; j < close; ++length) {
            Py_UCS4 c = next(j);
            if (c > widest) widest = c;
        }
        nb::object out = owned(PyUnicode_New(length, widest));
        const int kind = PyUnicode_KIND(out.ptr());
        void* data = PyUnicode_DATA(out.ptr());
        Py_ssize_t k = 0;
        for (size_t j = begin + 1; j < close; ++k) PyUnicode_WRITE(kind, data, k, next(j));
        return out;
    }

    size_t object(size_t i, Value& out, int depth) {
        if (depth > kMaxDepth) throw SyntaxError{"Maximum nesting depth exceeded", i};
        if constexpr (Build) out = owned(PyDict_New());
        i = skip_ws(i + 1);
        if (at(i) == '}') return i + 1;
        for (;;) {
            if (at(i) != '"') throw SyntaxError{"Expecting property name enclosed in double quotes", i};
            Value key;
            i = skip_ws(string(i, key));
            if (at(i) != ':') throw SyntaxError{"Expecting ':' delimiter", i};
            Value item;
            i = skip_ws(value(skip_ws(i + 1), item, depth));
            if constexpr (Build) {
                // Equal keys share one str, as json.loads makes them: a list of records holds
                // each field name once. A repeated key keeps its last value.
                PyObject* shared = PyDict_SetDefault(keys_.ptr(), key.ptr(), key.ptr());
                if (!shared) throw nb::python_error();
                if (PyDict_SetItem(out.ptr(), shared, item.ptr()) < 0) throw nb::python_error();
            }
            if (at(i) == '}') return i + 1;
            if (at(i) != ',') throw SyntaxError{"Expecting ',' delimiter", i};
            const size_t comma = i;
            i = skip_ws(i + 1);
            if (at(i) == '}') throw SyntaxError{"Illegal trailing comma before end of object", comma};
        }
    }

    size_t array(size_t i, Value& out, int depth) {
        if (depth > kMaxDepth) throw SyntaxError{"Maximum nesting depth exceeded", i};
        if constexpr (Build) out = owned(PyList_New(0));
        i = skip_ws(i + 1);
        if (at(i) == ']') return i + 1;
        for (;;) {
            Value item;
            i = skip_ws(value(i, item, depth));
            if constexpr (Build) {
                if (PyList_Append(out.ptr(), item.ptr()) < 0) throw nb::python_error();
            }
            if (at(i) == ']') return i + 1;
            if (at(i) != ',') throw SyntaxError{"Expecting ',' delimiter", i};
            const size_t comma = i;
            i = skip_ws(i + 1);
            if (at(i) == ']') throw SyntaxError{"Illegal trailing comma before end of array", comma};
        }
    }

    PyObject* text_;
    const Char* s_;
    size_t n_;
    // Building only: the text of the number being converted, and the object keys met so far.
    std::string number_;
    std::conditional_t<Build, nb::dict, Unbuilt> keys_;
};

template <class Char>
nb::object read_text(PyObject* text) {
    const Char* s = static_cast<const Char*>(PyUnicode_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // Grammar first, so that a malformed text costs no Python object and every text reports its
    // first grammar error whatever it holds.
    Parser<Char, false> check(text, s, static_cast<size_t>(n));
    if (n < kReleaseGilFrom) {
        check.parse();
    } else {
        nb::gil_scoped_release release;
        check.parse();
    }
    return Parser<Char, true>(text, s, static_cast<size_t>(n)).parse();
}

nb::object decode_error(const char* message, nb::handle doc, size_t pos) {
    return nb::borrow(cached_import("json", "JSONDecodeError"))(message, doc, pos);
}

}  // namespace

std::string dumps_compact(nb::handle value) {
    Writer w(",", ":");
    w.value(value);
    return w.take();
}

std::string dumps(nb::handle value) {
    Writer w(", ", ": ");
    w.value(value);
    return w.take();
}

Loaded loads(nb::handle raw) {
    nb::object text;
    if (PyUnicode_Check(raw.ptr())) {
        text = nb::borrow(raw);
        // A text that starts with a byte order mark was decoded from bytes the wrong way (bytes
        // that start with one are read as utf-8-sig); json.loads refuses it saying so.
        if (PyUnicode_GET_LENGTH(raw.ptr()) > 0 && PyUnicode_READ_CHAR(raw.ptr(), 0) == 0xFEFF) {
            return {nb::object(), decode_error("Unexpected UTF-8 BOM (decode using utf-8-sig)", text, 0)};
        }
    } else if (PyBytes_Check(raw.ptr()) || PyByteArray_Check(raw.ptr())) {
        nb::object encoding = nb::borrow(cached_import("json", "detect_encoding"))(raw);
        try {
            text = raw.attr("decode")(encoding, "surrogatepass");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
            return {nb::object(), nb::borrow(e.value())};
        }
    } else {
        return {nb::object(), nb::handle(PyExc_TypeError)("the JSON object must be str, bytes or bytearray, not " +
                                                          type_name(raw.ptr()))};
    }
    PyObject* s = text.ptr();
    try {
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND:
                return {read_text<Py_UCS1>(s), nb::object()};
            case PyUnicode_2BYTE_KIND:
                return {read_text<Py_UCS2>(s), nb::object()};
            default:
                return {read_text<Py_UCS4>(s), nb::object()};
        }
    } catch (const SyntaxError& e) {
        return {nb::object(), decode_error(e.message, text, e.pos)};
    } catch (nb::python_error& e) {
        // An integer literal longer than the interpreter converts (sys.set_int_max_str_digits);
        // json.loads lets that ValueError escape as it is.
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object failure = decode_error("Number out of range", text, 0);
        PyException_SetCause(failure.ptr(), e.value().inc_ref().ptr());
        return {nb::object(), failure};
    }
}

}  // namespace tolva::rt::json
