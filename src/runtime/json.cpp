#include "runtime/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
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
// Writer: the output of json.dumps(value, separators=(",", ":")) with its defaults (ASCII only,
// NaN and infinities written as NaN/Infinity, circular containers refused).

class Writer {
public:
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
                case '"': out_ += "\\\""; continue;
                case '\\': out_ += "\\\\"; continue;
                case '\n': out_ += "\\n"; continue;
                case '\r': out_ += "\\r"; continue;
                case '\t': out_ += "\\t"; continue;
                case '\b': out_ += "\\b"; continue;
                case '\f': out_ += "\\f"; continue;
                default: break;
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
            if (i) out_ += ',';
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
            if (!first) out_ += ',';
            first = false;
            key(pair[0]);
            out_ += ':';
            value(pair[1]);
        }
        out_ += '}';
    }

    std::string out_;
    std::vector<PyObject*> open_;
};

// ---------------------------------------------------------------------------------------------
// JSON reader: RFC 8259 plus the constants NaN, Infinity and -Infinity, which the json module
// writes for non-finite reals and reads back. The grammar is checked in plain C++ over the text's code points
// (no Python object is touched, so large inputs are read without the GIL); the Python values
// are built afterwards. Error messages and positions follow the json module's decode errors.

struct JsonValue {
    enum class Kind : std::uint8_t { Null, True, False, Int, Float, String, Array, Object };
    Kind kind = Kind::Null;
    std::string number;                                          // Int, Float: the literal
    std::u32string text;                                         // String
    std::vector<JsonValue> items;      // Array items, or Object values
    std::vector<std::u32string> keys;  // Object keys, in document order, one per item
};

struct JsonSyntaxError {
    const char* message;
    size_t pos;  // code point index into the document
};

// Nesting beyond this is refused instead of exhausting the C stack; a resume token nests two
// levels deep.
constexpr int kMaxJsonDepth = 1000;

template <class Char>
class JsonParser {
public:
    JsonParser(const Char* data, size_t size) : s_(data), n_(size) {}

    JsonValue parse() {
        JsonValue out;
        size_t i = skip_ws(0);
        i = value(i, out, 0);
        i = skip_ws(i);
        if (i != n_) throw JsonSyntaxError{"Extra data", i};
        return out;
    }

private:
    Py_UCS4 at(size_t i) const { return i < n_ ? static_cast<Py_UCS4>(s_[i]) : 0xFFFFFFFFu; }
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

    size_t value(size_t i, JsonValue& out, int depth) {
        Py_UCS4 c = at(i);
        switch (c) {
            case '"':
                out.kind = JsonValue::Kind::String;
                return string(i, out.text);
            case '{':
                return object(i, out, depth + 1);
            case '[':
                return array(i, out, depth + 1);
            case 'n':
                if (literal(i, "null")) {
                    out.kind = JsonValue::Kind::Null;
                    return i + 4;
                }
                break;
            case 't':
                if (literal(i, "true")) {
                    out.kind = JsonValue::Kind::True;
                    return i + 4;
                }
                break;
            case 'f':
                if (literal(i, "false")) {
                    out.kind = JsonValue::Kind::False;
                    return i + 5;
                }
                break;
            case 'N':
                if (literal(i, "NaN")) return constant(i, 3, "nan", out);
                break;
            case 'I':
                if (literal(i, "Infinity")) return constant(i, 8, "inf", out);
                break;
            default:
                if (c == '-' && literal(i, "-Infinity")) return constant(i, 9, "-inf", out);
                if (c == '-' || is_digit(c)) return number(i, out);
                break;
        }
        throw JsonSyntaxError{"Expecting value", i};
    }

    // A non-finite real, kept as the text that float() reads.
    static size_t constant(size_t i, size_t length, const char* number, JsonValue& out) {
        out.kind = JsonValue::Kind::Float;
        out.number = number;
        return i + length;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; a fraction or exponent that is not
    // followed by digits ends the number there (and is then refused as extra data).
    size_t number(size_t start, JsonValue& out) {
        size_t i = start;
        if (at(i) == '-') ++i;
        if (at(i) == '0') {
            ++i;
        } else if (at(i) >= '1' && at(i) <= '9') {
            while (is_digit(at(i))) ++i;
        } else {
            throw JsonSyntaxError{"Expecting value", start};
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
        out.kind = is_float ? JsonValue::Kind::Float : JsonValue::Kind::Int;
        out.number.reserve(i - start);
        for (size_t k = start; k < i; ++k) out.number += static_cast<char>(s_[k]);
        return i;
    }

    int hex4(size_t i) const {
        if (i + 4 > n_) return -1;
        int v = 0;
        for (size_t k = i; k < i + 4; ++k) {
            Py_UCS4 c = s_[k];
            int d;
            if (c >= '0' && c <= '9') d = static_cast<int>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<int>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<int>(c - 'A' + 10);
            else return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // `i` is at the opening quote; returns the index after the closing one.
    size_t string(size_t i, std::u32string& out) {
        const size_t begin = i++;
        for (;;) {
            if (i >= n_) throw JsonSyntaxError{"Unterminated string starting at", begin};
            Py_UCS4 c = s_[i];
            if (c == '"') return i + 1;
            if (c < 0x20) throw JsonSyntaxError{"Invalid control character at", i};
            if (c != '\\') {
                out += static_cast<char32_t>(c);
                ++i;
                continue;
            }
            const size_t backslash = i++;
            if (i >= n_) throw JsonSyntaxError{"Unterminated string starting at", begin};
            Py_UCS4 e = s_[i++];
            switch (e) {
                case '"': out += U'"'; break;
                case '\\': out += U'\\'; break;
                case '/': out += U'/'; break;
                case 'b': out += U'\b'; break;
                case 'f': out += U'\f'; break;
                case 'n': out += U'\n'; break;
                case 'r': out += U'\r'; break;
                case 't': out += U'\t'; break;
                case 'u': {
                    int unit = hex4(i);
                    if (unit < 0) throw JsonSyntaxError{"Invalid \\uXXXX escape", i - 1};
                    i += 4;
                    char32_t cp = static_cast<char32_t>(unit);
                    // A high surrogate followed by an escaped low one is one character; a lone
                    // surrogate is kept as it is, as Python's reader does.
                    if (unit >= 0xD800 && unit <= 0xDBFF && at(i) == '\\' && at(i + 1) == 'u') {
                        int low = hex4(i + 2);
                        if (low < 0) throw JsonSyntaxError{"Invalid \\uXXXX escape", i + 1};
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<char32_t>(low) - 0xDC00);
                            i += 6;
                        }
                    }
                    out += cp;
                    break;
                }
                default:
                    throw JsonSyntaxError{"Invalid \\escape", backslash};
            }
        }
    }

    size_t object(size_t i, JsonValue& out, int depth) {
        if (depth > kMaxJsonDepth) throw JsonSyntaxError{"Maximum nesting depth exceeded", i};
        out.kind = JsonValue::Kind::Object;
        i = skip_ws(i + 1);
        if (at(i) == '}') return i + 1;
        for (;;) {
            if (at(i) != '"') throw JsonSyntaxError{"Expecting property name enclosed in double quotes", i};
            out.keys.emplace_back();
            i = skip_ws(string(i, out.keys.back()));
            if (at(i) != ':') throw JsonSyntaxError{"Expecting ':' delimiter", i};
            i = skip_ws(i + 1);
            out.items.emplace_back();
            i = skip_ws(value(i, out.items.back(), depth));
            if (at(i) == '}') return i + 1;
            if (at(i) != ',') throw JsonSyntaxError{"Expecting ',' delimiter", i};
            const size_t comma = i;
            i = skip_ws(i + 1);
            if (at(i) == '}') throw JsonSyntaxError{"Illegal trailing comma before end of object", comma};
        }
    }

    size_t array(size_t i, JsonValue& out, int depth) {
        if (depth > kMaxJsonDepth) throw JsonSyntaxError{"Maximum nesting depth exceeded", i};
        out.kind = JsonValue::Kind::Array;
        i = skip_ws(i + 1);
        if (at(i) == ']') return i + 1;
        for (;;) {
            out.items.emplace_back();
            i = skip_ws(value(i, out.items.back(), depth));
            if (at(i) == ']') return i + 1;
            if (at(i) != ',') throw JsonSyntaxError{"Expecting ',' delimiter", i};
            const size_t comma = i;
            i = skip_ws(i + 1);
            if (at(i) == ']') throw JsonSyntaxError{"Illegal trailing comma before end of array", comma};
        }
    }

    const Char* s_;
    size_t n_;
};

// Parsing a short text costs less than handing the GIL over and taking it back.
constexpr Py_ssize_t kReleaseGilFrom = 1 << 16;

template <class Char>
JsonValue parse_chars(const void* data, Py_ssize_t n) {
    JsonParser<Char> parser(static_cast<const Char*>(data), static_cast<size_t>(n));
    if (n < kReleaseGilFrom) return parser.parse();
    // The text object is immutable and referenced by the caller, so its buffer stays valid.
    nb::gil_scoped_release release;
    return parser.parse();
}

nb::object to_python(const JsonValue& v) {
    switch (v.kind) {
        case JsonValue::Kind::Null: return nb::none();
        case JsonValue::Kind::True: return nb::bool_(true);
        case JsonValue::Kind::False: return nb::bool_(false);
        case JsonValue::Kind::Int: {
            PyObject* o = PyLong_FromString(v.number.c_str(), nullptr, 10);
            if (!o) throw nb::python_error();
            return nb::steal(o);
        }
        case JsonValue::Kind::Float: {
            // Like float(): a literal beyond the double range reads as an infinity.
            double d = PyOS_string_to_double(v.number.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
            return nb::float_(d);
        }
        case JsonValue::Kind::String: {
            PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, v.text.data(),
                                                    static_cast<Py_ssize_t>(v.text.size()));
            if (!o) throw nb::python_error();
            return nb::steal(o);
        }
        case JsonValue::Kind::Array: {
            nb::list out;
            for (const JsonValue& item : v.items) out.append(to_python(item));
            return std::move(out);
        }
        case JsonValue::Kind::Object: {
            nb::dict out;
            for (size_t idx = 0; idx < v.keys.size(); ++idx) {
                const std::u32string& k = v.keys[idx];
                const JsonValue& item = v.items[idx];
                nb::object key = nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, k.data(),
                                                                     static_cast<Py_ssize_t>(k.size())));
                if (!key.is_valid()) throw nb::python_error();
                out[key] = to_python(item);  // a repeated key keeps its last value
            }
            return std::move(out);
        }
    }
    return nb::none();
}


nb::object decode_error(const char* message, nb::handle doc, size_t pos) {
    return nb::borrow(cached_import("json", "JSONDecodeError"))(message, doc, pos);
}

}  // namespace

std::string dumps_compact(nb::handle value) {
    Writer w;
    w.value(value);
    return w.take();
}

Loaded loads(nb::handle raw) {
    nb::object text;
    if (PyUnicode_Check(raw.ptr())) {
        text = nb::borrow(raw);
    } else if (PyBytes_Check(raw.ptr()) || PyByteArray_Check(raw.ptr())) {
        nb::object encoding = nb::borrow(cached_import("json", "detect_encoding"))(raw);
        try {
            text = raw.attr("decode")(encoding, "surrogatepass");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
            return {nb::object(), nb::borrow(e.value())};
        }
    } else {
        std::string msg = "the JSON object must be str, bytes or bytearray, not ";
        msg += nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(raw.ptr()))).attr("__name__"));
        return {nb::object(), nb::handle(PyExc_TypeError)(msg)};
    }
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void* data = PyUnicode_DATA(s);
    JsonValue parsed;
    try {
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND: parsed = parse_chars<Py_UCS1>(data, n); break;
            case PyUnicode_2BYTE_KIND: parsed = parse_chars<Py_UCS2>(data, n); break;
            default: parsed = parse_chars<Py_UCS4>(data, n); break;
        }
    } catch (const JsonSyntaxError& e) {
        return {nb::object(), decode_error(e.message, text, e.pos)};
    }
    try {
        return {to_python(parsed), nb::object()};
    } catch (nb::python_error& e) {
        // An integer literal longer than the interpreter converts (sys.set_int_max_str_digits).
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object failure = decode_error("Number out of range", text, 0);
        PyException_SetCause(failure.ptr(), e.value().inc_ref().ptr());
        return {nb::object(), failure};
    }
}

}  // namespace tolva::rt::json
