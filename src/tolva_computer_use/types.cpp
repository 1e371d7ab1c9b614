// The records that pass between the caller, the client, the sessions, the runner and the
// agents, the string enumerations they use, and the resume token with its JSON wire form.
//
// Records are real dataclasses so that callers get the usual equality, printed form,
// `dataclasses.replace`/`asdict` and field introspection. The wire form of a resume token is
// written and read by a small JSON codec of our own that reads and writes what the json module
// does (NaN and the infinities included, so whatever the writer puts out reads back), and that
// reads large inputs without the GIL.
#include "tolva_computer_use/types.hpp"

#include "runtime/runtime.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::types {

constexpr const char* kModule = "tolva_computer_use.types";

// ---------------------------------------------------------------------------------------------
// JSON writer: the output of the standard library's json.dumps(value, separators=(",", ":"))
// with its defaults (ASCII only, NaN and infinities written as NaN/Infinity, circular
// containers refused), so a token's text is byte for byte what Python tooling would write.

class JsonWriter {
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
            std::string msg = "Object of type ";
            msg += nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(p))).attr("__name__"));
            msg += " is not JSON serializable";
            rt::raise(PyExc_TypeError, msg);
        }
    }

private:
    // The json module writes int subclasses (IntEnum members, ...) through int.__repr__.
    void integer(PyObject* p) {
        nb::object text = nb::steal(PyLong_Type.tp_repr(p));
        if (!text.is_valid()) throw nb::python_error();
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
        JsonWriter& w;
        explicit Enter(JsonWriter& writer, PyObject* container) : w(writer) {
            for (PyObject* open : w.open_) {
                if (open == container) rt::raise(PyExc_ValueError, "Circular reference detected");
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
        nb::object fast = nb::steal(PySequence_Fast(seq.ptr(), "expected a list or a tuple"));
        if (!fast.is_valid()) throw nb::python_error();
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
            std::string msg = "keys must be str, int, float, bool or None, not ";
            msg += nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(p))).attr("__name__"));
            rt::raise(PyExc_TypeError, msg);
        }
        out_ += '"';
    }

    void object(nb::handle mapping) {
        Enter guard(*this, mapping.ptr());
        // items() keeps the mapping's own iteration order, dict subclasses included.
        nb::object items = nb::steal(PyMapping_Items(mapping.ptr()));
        if (!items.is_valid()) throw nb::python_error();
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

std::string write_json(nb::handle value) {
    JsonWriter w;
    w.value(value);
    return w.take();
}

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

// The outcome of reading a JSON document: its value, or the failure that a caller reports as
// the cause of its own refusal (a json.JSONDecodeError, or the text's decode error).
struct JsonRead {
    nb::object value;
    nb::object failure;
};

nb::object decode_error(const char* message, nb::handle doc, size_t pos) {
    return nb::borrow(rt::cached_import("json", "JSONDecodeError"))(message, doc, pos);
}

// Reads `raw` (a text, or bytes in one of the encodings that JSON allows). A value of another
// type is a TypeError failure, as for json.loads.
JsonRead read_json(nb::handle raw) {
    nb::object text;
    if (PyUnicode_Check(raw.ptr())) {
        text = nb::borrow(raw);
    } else if (PyBytes_Check(raw.ptr()) || PyByteArray_Check(raw.ptr())) {
        nb::object encoding = nb::borrow(rt::cached_import("json", "detect_encoding"))(raw);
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

// ---------------------------------------------------------------------------------------------
// Shared helpers.

nb::handle type_of(nb::handle o) { return reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())); }

std::string short_type_name(nb::handle o) { return nb::cast<std::string>(type_of(o).attr("__name__")); }

std::string repr_text(nb::handle o) {
    nb::object r = nb::steal(PyObject_Repr(o.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(r);
}

nb::object int_of(nb::handle o) {
    nb::object out = nb::steal(PyNumber_Long(o.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

// Looked up when a token is refused: the errors module may import this one.
nb::object invalid_token_error() { return rt::import_submodule("errors").attr("InvalidResumeTokenError"); }

[[noreturn]] void refuse(std::string_view message) { rt::raise(invalid_token_error(), message); }

[[noreturn]] void refuse_from(std::string_view message, nb::handle cause) {
    rt::raise_from(invalid_token_error(), message, cause);
}

nb::object utc_now() {
    nb::handle datetime = rt::cached_import("datetime", "datetime");
    nb::handle timezone = rt::cached_import("datetime", "timezone");
    return datetime.attr("now")(timezone.attr("utc"));
}

nb::handle resume_token_class() { return rt::cached_import(kModule, "ResumeToken"); }

// X | None, as an annotation.
nb::object optional(nb::handle t) {
    nb::object out = nb::steal(PyNumber_Or(t.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

nb::object classmethod(nb::object fn) {
    PyObject* cm = PyClassMethod_New(fn.ptr());
    if (!cm) throw nb::python_error();
    return nb::steal(cm);
}

std::string qualified(const char* cls, const char* member) { return std::string(cls) + "." + member; }

// ---------------------------------------------------------------------------------------------
// Resume token parsing.

constexpr std::string_view kPassCompleteToken = ". Pass the complete token returned by a previous task.";

// A parse failure of these kinds is the token's fault and is reported as such; anything else
// (a bug, an interrupt) passes through. Overflow counts too: int() of an infinite real raises
// OverflowError, and a token holding Infinity or 1e999 is as malformed as one holding "abc".
bool is_parse_failure(const nb::python_error& e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_IndexError) ||
           e.matches(PyExc_KeyError) || e.matches(PyExc_OverflowError);
}

template <class Parse>
nb::object parse_token_field(std::string_view name, nb::handle value, Parse&& parse, std::string_view expected) {
    try {
        return parse(value);
    } catch (nb::python_error& e) {
        if (!is_parse_failure(e)) throw;
        std::string msg = "ResumeToken '";
        msg += name;
        msg += "' must be ";
        msg += expected;
        msg += ", got ";
        msg += repr_text(value);
        msg += kPassCompleteToken;
        refuse_from(msg, e.value());
    }
}

nb::object parse_dimensions(nb::handle value) {
    // Indexing a text would read "800" as (8, 0): a size is a pair of numbers, never characters.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        rt::raise(PyExc_TypeError, "dimensions must be a [width, height] pair, not " + short_type_name(value));
    }
    nb::object width = int_of(value[0]);
    nb::object height = int_of(value[1]);
    return nb::make_tuple(width, height);
}

nb::object parse_created_at(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return utc_now();
    return rt::cached_import("datetime", "datetime").attr("fromisoformat")(value);
}

nb::object parse_int(nb::handle value) { return int_of(value); }

nb::object get_or(nb::handle data, const char* key, nb::handle fallback) {
    return data.attr("get")(key, fallback);
}

nb::object token_from_dict(nb::handle cls, nb::handle data) {
    if (!PyDict_Check(data.ptr())) {
        refuse("ResumeToken data must be a dict, got " + short_type_name(data) +
               ". Pass the value returned by ResumeToken.to_dict().");
    }
    std::string missing;
    for (const char* key : {"provider", "sandbox_ref", "dimensions"}) {
        int has = PySequence_Contains(data.ptr(), nb::str(key).ptr());
        if (has < 0) throw nb::python_error();
        if (!has) {
            if (!missing.empty()) missing += ", ";
            missing += key;
        }
    }
    if (!missing.empty()) refuse("ResumeToken is missing required field(s): " + missing + std::string(kPassCompleteToken));

    nb::object provider = data["provider"];
    nb::object sandbox_ref = data["sandbox_ref"];
    nb::object ref_kind = get_or(data, "ref_kind", nb::str("snapshot"));
    nb::object dimensions =
        parse_token_field("dimensions", data["dimensions"], parse_dimensions, "a 2-element [width, height]");
    nb::object history_ref = get_or(data, "history_ref", nb::none());
    nb::object model = get_or(data, "model", nb::str(""));
    nb::object created_at =
        parse_token_field("created_at", get_or(data, "created_at", nb::none()), parse_created_at, "an ISO 8601 timestamp");
    nb::object schema_version =
        parse_token_field("schema_version", get_or(data, "schema_version", nb::int_(1)), parse_int, "an integer");
    return cls(nb::arg("provider") = provider, nb::arg("sandbox_ref") = sandbox_ref, nb::arg("ref_kind") = ref_kind,
               nb::arg("dimensions") = dimensions, nb::arg("history_ref") = history_ref, nb::arg("model") = model,
               nb::arg("created_at") = created_at, nb::arg("schema_version") = schema_version);
}

nb::object token_from_json(nb::handle cls, nb::handle raw) {
    JsonRead read = read_json(raw);
    if (!read.value.is_valid()) {
        refuse_from("resume_from is not valid ResumeToken JSON. Pass the string returned by ResumeToken.to_json().",
                    read.failure);
    }
    return cls.attr("from_dict")(read.value);
}

nb::object token_coerce(nb::handle cls, nb::handle value) {
    int is_token = PyObject_IsInstance(value.ptr(), resume_token_class().ptr());
    if (is_token < 0) throw nb::python_error();
    if (is_token) return nb::borrow(value);
    if (PyUnicode_Check(value.ptr())) return cls.attr("from_json")(value);
    if (PyDict_Check(value.ptr())) return cls.attr("from_dict")(value);
    refuse("resume_from must be a ResumeToken, dict, or JSON str, got " + short_type_name(value) +
           ". Pass the token returned by a previous task.");
}

nb::object token_to_dict(nb::handle self) {
    nb::dict out;
    out["provider"] = self.attr("provider");
    out["sandbox_ref"] = self.attr("sandbox_ref");
    out["ref_kind"] = self.attr("ref_kind");
    nb::object dims = self.attr("dimensions");
    nb::list pair;
    pair.append(dims[0]);
    pair.append(dims[1]);
    out["dimensions"] = pair;
    out["history_ref"] = self.attr("history_ref");
    out["model"] = self.attr("model");
    out["created_at"] = self.attr("created_at").attr("isoformat")();
    out["schema_version"] = self.attr("schema_version");
    return std::move(out);
}

std::string token_to_json(nb::handle self) { return write_json(self.attr("to_dict")()); }

// ---------------------------------------------------------------------------------------------
// The module.

void add_enumerations(nb::module_ m) {
    nb::handle enum_base = rt::cached_import("enum", "Enum");
    auto finish = [&](nb::object cls) {
        // A member's text form names it (SessionState.PAUSED), as for a str-mixin Enum; its value
        // is still the text it equals and what JSON writes.
        cls.attr("__str__") = enum_base.attr("__str__");
        cls.attr("__format__") = enum_base.attr("__format__");
        return cls;
    };

    nb::object disposition = finish(
        rt::make_str_enum_with_values("SandboxDisposition", m, {{"DESTROY", "destroy"}, {"SNAPSHOT", "snapshot"}}));
    disposition.attr("coerce") = classmethod(rt::function(
        [](nb::object cls, nb::object value) -> nb::object {
            int member = PyObject_IsInstance(value.ptr(), cls.ptr());
            if (member < 0) throw nb::python_error();
            if (member) return value;
            nb::object text = nb::str(value).attr("lower")();
            return cls(text);
        },
        {"coerce", "SandboxDisposition.coerce", kModule}, nb::arg("cls"), nb::arg("value").none()));

    finish(rt::make_str_enum("SessionState", m,
                             std::vector<std::string>{"PENDING", "STARTING", "RUNNING", "PAUSED", "COMPLETED", "FAILED",
                                                      "CANCELLED"}));
    finish(rt::make_str_enum("EventType", m,
                             std::vector<std::string>{"SANDBOX_READY", "TASK_STARTED", "STEP_COMPLETED",
                                                      "TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED",
                                                      "TAKEOVER_STARTED", "TAKEOVER_RESUMED", "SCREENSHOT"}));
    finish(rt::make_str_enum("TakeoverState", m, std::vector<std::string>{"RUNNING", "PAUSED"}));
}

struct Types {
    nb::object str = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    nb::object integer = nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
    nb::object real = nb::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type));
    nb::object boolean = nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
    nb::object bytes = nb::borrow(reinterpret_cast<PyObject*>(&PyBytes_Type));
    nb::object list = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
    nb::object dict = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type));
    nb::object datetime = nb::borrow(rt::cached_import("datetime", "datetime"));
    nb::object opt_str = optional(str);
    nb::object opt_int = optional(integer);
};

rt::Field field(const char* name, nb::handle type) { return rt::Field{name, nb::borrow(type)}; }

rt::Field with_default(const char* name, nb::handle type, nb::handle value) {
    rt::Field f{name, nb::borrow(type)};
    f.value = nb::borrow(value);
    return f;
}

rt::Field with_factory(const char* name, nb::handle type, nb::handle factory) {
    rt::Field f{name, nb::borrow(type)};
    f.factory = nb::borrow(factory);
    return f;
}

// Type annotations that name classes of other modules stay texts: those modules import this one.
nb::object forward(const char* annotation) { return nb::str(annotation); }

void add_records(nb::module_ m) {
    Types t;
    nb::object none = nb::none();

    // ActionDetail
    rt::make_dataclass("ActionDetail", m,
                       {field("type", t.str), with_default("coordinate", forward("tuple[int, int] | None"), none),
                        with_default("text", t.opt_str, none), with_default("key", t.opt_str, none),
                        with_default("direction", t.opt_str, none), with_default("amount", t.opt_int, none),
                        with_default("raw", forward("dict[str, Any] | None"), none)});

    // TaskWarning: immutable, so it can be collected in sets and used as a key.
    {
        nb::dict extra;
        extra["from_error"] = classmethod(rt::function(
            [](nb::object cls, nb::object error, nb::object operation) -> nb::object {
                nb::object code = error.attr("code");
                nb::object message = error.attr("message");
                int truthy = PyObject_IsTrue(code.ptr());
                if (truthy < 0) throw nb::python_error();
                return cls(truthy ? code : nb::str(""), message, operation);
            },
            {"from_error", "TaskWarning.from_error", kModule}, nb::arg("cls"), nb::arg("error").none(),
            nb::arg("operation").none()));
        rt::DataclassOptions frozen;
        frozen.frozen = true;
        rt::make_dataclass("TaskWarning", m, {field("code", t.str), field("message", t.str), field("operation", t.str)},
                           frozen, extra);
    }

    // ResumeToken
    {
        nb::dict extra;
        extra["to_dict"] = rt::function([](nb::object self) { return token_to_dict(self); },
                                        {"to_dict", "ResumeToken.to_dict", kModule}, nb::arg("self"));
        extra["to_json"] = rt::function([](nb::object self) { return token_to_json(self); },
                                        {"to_json", "ResumeToken.to_json", kModule}, nb::arg("self"));
        extra["__str__"] = rt::function([](nb::object self) { return self.attr("to_json")(); },
                                        {"__str__", "ResumeToken.__str__", kModule}, nb::arg("self"));
        extra["from_dict"] = classmethod(rt::function(
            [](nb::object cls, nb::object data) { return token_from_dict(cls, data); },
            {"from_dict", "ResumeToken.from_dict", kModule}, nb::arg("cls"), nb::arg("data").none()));
        extra["from_json"] = classmethod(rt::function(
            [](nb::object cls, nb::object raw) { return token_from_json(cls, raw); },
            {"from_json", "ResumeToken.from_json", kModule}, nb::arg("cls"), nb::arg("raw").none()));
        extra["coerce"] = classmethod(rt::function(
            [](nb::object cls, nb::object value) { return token_coerce(cls, value); },
            {"coerce", "ResumeToken.coerce", kModule}, nb::arg("cls"), nb::arg("value").none()));
        nb::object utc_now_fn = rt::function([] { return utc_now(); }, {"_utc_now", "_utc_now", kModule});
        rt::make_dataclass("ResumeToken", m,
                           {field("provider", t.str), field("sandbox_ref", t.str), field("ref_kind", t.str),
                            field("dimensions", forward("tuple[int, int]")), field("history_ref", t.opt_str),
                            field("model", t.str), with_factory("created_at", t.datetime, utc_now_fn),
                            with_default("schema_version", t.integer, nb::int_(1))},
                           {}, extra);
    }

    // TaskEvent: `exception` holds a live error object, kept out of the printed form and of
    // comparisons so that events can be compared and logged by their data.
    {
        std::vector<rt::Field> fields{field("event_type", t.str), field("task_id", t.str),
                                      field("timestamp", t.datetime)};
        fields.push_back(with_default("prompt", t.opt_str, none));
        fields.push_back(with_default("step_index", t.opt_int, none));
        fields.push_back(with_default("iteration_index", t.opt_int, none));
        fields.push_back(with_default("action", optional(nb::object(m.attr("ActionDetail"))), none));
        for (const char* name : {"reasoning", "message", "screenshot_b64"}) {
            fields.push_back(with_default(name, t.opt_str, none));
        }
        fields.push_back(with_default("result", forward("TaskResult | None"), none));
        for (const char* name : {"error", "stream_url", "reason"}) fields.push_back(with_default(name, t.opt_str, none));
        fields.push_back(with_default("tokens_in", t.opt_int, none));
        fields.push_back(with_default("tokens_out", t.opt_int, none));
        fields.push_back(with_default("cost", optional(t.real), none));
        fields.push_back(with_default("error_code", t.opt_str, none));
        rt::Field exception = with_default("exception", forward("TolvaComputerUseError | None"), none);
        exception.repr = false;
        exception.compare = false;
        fields.push_back(exception);
        rt::make_dataclass("TaskEvent", m, fields);
    }

    // TaskResult
    rt::make_dataclass(
        "TaskResult", m,
        {field("task_id", t.str), field("status", t.str), field("output", t.opt_str),
         field("steps", forward("list[TaskEvent]")), field("error", t.opt_str), with_default("stream_url", t.opt_str, none),
         with_factory("screenshot_urls", forward("list[str]"), t.list),
         with_factory("file_urls", forward("dict[str, str]"), t.dict), with_default("recording_url", t.opt_str, none),
         with_default("recording_status", t.str, nb::str("FAILED")),
         with_factory("metadata", forward("dict[str, Any]"), t.dict),
         with_default("resume_token", optional(nb::object(m.attr("ResumeToken"))), none),
         with_default("error_code", t.opt_str, none), with_factory("warnings", forward("list[TaskWarning]"), t.list)});

    // AgentSession: mutable, the agents rewrite the prompt.
    rt::make_dataclass("AgentSession", m,
                       {field("session_id", t.str), field("task_id", t.str), field("prompt", t.str), field("model", t.str)});

    // RunContext: the private fields change on every step; they take part in equality but
    // would only clutter the printed form.
    {
        nb::handle queue = rt::cached_import("asyncio", "Queue");
        nb::handle event = rt::cached_import("asyncio", "Event");
        std::vector<rt::Field> fields{field("session", nb::object(m.attr("AgentSession"))), field("sandbox", forward("BaseSandbox")),
                                      field("event_queue", queue), field("cancel_event", event),
                                      field("resume_event", event), field("paused_event", event),
                                      with_default("handoff_message", t.opt_str, none),
                                      with_default("noop_count", t.integer, nb::int_(0)),
                                      with_factory("retrieve_files", forward("list[str]"), t.list)};
        for (auto [name, type] : {std::pair{"_last_message", "str | None"},
                                  std::pair{"_pending_takeover_reason", "str | None"},
                                  std::pair{"_resume_history", "list[dict[str, Any]] | None"},
                                  std::pair{"_captured_history", "list[dict[str, Any]] | None"}}) {
            rt::Field f = with_default(name, forward(type), none);
            f.repr = false;
            fields.push_back(f);
        }
        rt::make_dataclass("RunContext", m, fields);
    }

    rt::make_dataclass("TakeoverContext", m,
                       {field("task_id", t.str), field("reason", t.str), field("vnc_url", t.str),
                        field("last_message", t.str)});
    rt::make_dataclass("TakeoverResponse", m, {field("resume", t.boolean), with_default("message", t.opt_str, none)});
    rt::make_dataclass("File", m, {field("path", t.str), field("data", t.bytes)});
    rt::make_dataclass("Task", m,
                       {field("task_id", t.str), field("prompt", t.str), with_default("status", t.str, nb::str("RUNNING"))});
}

void add_parsers(nb::module_ m) {
    rt::def(
        m, "_parse_token_field",
        [](nb::object name, nb::object value, nb::object parse, nb::object expected) {
            return parse_token_field(nb::cast<std::string>(nb::str(name)), value,
                                     [&](nb::handle v) { return parse(v); }, nb::cast<std::string>(nb::str(expected)));
        },
        nb::arg("name"), nb::arg("value").none(), nb::arg("parse"), nb::arg("expected"));
    rt::def(m, "_dimensions", [](nb::object value) { return parse_dimensions(value); }, nb::arg("value").none());
    rt::def(m, "_created_at", [](nb::object value) { return parse_created_at(value); }, nb::arg("value").none());
}

void init_types(nb::module_ m) {
    m.doc() = "Task records, string enumerations and the resume token.";
    add_enumerations(m);
    add_records(m);
    add_parsers(m);
}

}  // namespace tolva::cu::types

namespace tolva::cu {

nb::object resume_token_coerce(nb::handle value) {
    return types::token_coerce(types::resume_token_class(), value);
}

std::string resume_token_to_json(nb::handle token) { return types::token_to_json(token); }

nb::object sandbox_disposition_coerce(nb::handle value) {
    return nb::borrow(rt::cached_import(types::kModule, "SandboxDisposition")).attr("coerce")(value);
}

nb::object task_warning_from_error(nb::handle error, std::string_view operation) {
    return nb::borrow(rt::cached_import(types::kModule, "TaskWarning")).attr("from_error")(error, nb::str(operation.data(), operation.size()));
}

}  // namespace tolva::cu

TOLVA_SUBMODULE("types", tolva::cu::types::init_types);
