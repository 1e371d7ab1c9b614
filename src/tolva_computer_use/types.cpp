// The records that pass between the caller, the client, the sessions, the runner and the
// agents, the string enumerations they use, and the resume token with its JSON wire form.
//
// Records are real dataclasses so that callers get the usual equality, printed form,
// `dataclasses.replace`/`asdict` and field introspection. The wire form of a resume token is
// written and read by the runtime's JSON codec, which writes and reads what the json module does
// (NaN and the infinities included, so whatever the writer puts out reads back).
#include "tolva_computer_use/types.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::types {

constexpr const char* kModule = "tolva_computer_use.types";

// ---------------------------------------------------------------------------------------------
// Shared helpers.

std::string short_type_name(nb::handle o) { return rt::type_name_of(o); }

std::string repr_text(nb::handle o) { return rt::utf8(nb::repr(o)); }

// Looked up when a token is refused: the errors module may import this one.
nb::object invalid_token_error() { return nb::borrow(err::InvalidResumeTokenError.cls()); }

// A refusal shows what the token held, which may be anything a secret included: masked with the
// secret values of the caller's settings, as every output is.
[[noreturn]] void refuse(std::string_view message) {
    rt::raise(invalid_token_error(), mask_output(rt::str_of(message)));
}

[[noreturn]] void refuse_from(std::string_view message, nb::handle cause) {
    rt::raise_from(invalid_token_error(), rt::utf8(mask_output(rt::str_of(message))), cause);
}

nb::object utc_now() {
    nb::handle datetime = rt::cached_import("datetime", "datetime");
    nb::handle timezone = rt::cached_import("datetime", "timezone");
    return datetime.attr("now")(timezone.attr("utc"));
}

// X | None, as an annotation.
nb::object optional(nb::handle t) {
    nb::object out = nb::steal(PyNumber_Or(t.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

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

// A screen side in pixels: far beyond any display, and within what every consumer of a size holds.
constexpr long kMostPixels = 65535;
constexpr std::string_view kDimensionsTaken =
    "a 2-element [width, height] of whole numbers from 1 to 65535 ([0, 0] when the size is unknown)";

// An int as itself: neither a bool nor any other number or text converted.
bool is_plain_int(nb::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

nb::object parse_dimensions(nb::handle value) {
    // A token holds exactly a width and a height, as the kit wrote them: nothing is cut off,
    // converted or read character by character ("800" is not (8, 0)).
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
        rt::raise(PyExc_TypeError, "dimensions must be a [width, height] pair, not " + short_type_name(value));
    }
    if (nb::len(value) != 2) {
        rt::raise(PyExc_ValueError, "dimensions must hold 2 values, not " + std::to_string(nb::len(value)));
    }
    nb::object width = value[0], height = value[1];
    for (nb::handle side : {width, height}) {
        if (!is_plain_int(side)) rt::raise(PyExc_TypeError, "a side must be an int, not " + short_type_name(side));
    }
    // The kit records (0, 0) when the sandbox could not tell its size.
    bool unknown = rt::equals(width, nb::int_(0)) && rt::equals(height, nb::int_(0));
    for (nb::handle side : {width, height}) {
        if (!unknown && (rt::compare(side, nb::int_(1), Py_LT) || rt::compare(side, nb::int_(kMostPixels), Py_GT))) {
            rt::raise(PyExc_ValueError, "a side must be from 1 to 65535, not " + rt::utf8(nb::str(side)));
        }
    }
    return nb::make_tuple(width, height);
}

nb::object parse_created_at(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return utc_now();
    return rt::cached_import("datetime", "datetime").attr("fromisoformat")(value);
}

// The one version of the token's form this kit writes and reads.
constexpr long kSchemaVersion = 1;

nb::object parse_schema_version(nb::handle value) {
    if (!is_plain_int(value)) {
        rt::raise(PyExc_TypeError, "schema_version must be an int, not " + short_type_name(value));
    }
    return nb::borrow(value);
}

// A token of another version of the form may mean something else by the same fields.
void refuse_unsupported_version(nb::handle version) {
    if (rt::equals(version, nb::int_(kSchemaVersion))) return;
    refuse("ResumeToken 'schema_version' must be 1, the only version this release of the kit reads, got " +
           repr_text(version) + ". Resume it with the release of the kit that created it.");
}

// ---- snapshot references
//
// A token's `sandbox_ref` goes to the provider as it is: into a create request, into the path of a
// delete. It is outside input like the rest of the token, so its form is checked when the token is
// read, before anything acts on it: a text, short, without control characters, and for the built-in
// providers of the form their snapshot ids take. The empty text passes: it is a token that names no
// snapshot (releasing one deletes only its trajectory; resuming from one is refused by the provider).

// Far beyond either built-in provider's ids (an OpenSandbox UUID is 36 characters, an E2B id with
// its tag about 30), and short enough to show in a message.
constexpr Py_ssize_t kMostRefChars = 256;

constexpr std::string_view kAnyRefForm = "the sandbox provider's snapshot id";
constexpr std::string_view kE2BRefForm =
    "an E2B snapshot id (letters, digits, '-' and '_', optionally followed by ':' and a tag)";
constexpr std::string_view kOpenSandboxRefForm =
    "an OpenSandbox snapshot id (a UUID such as 0f8fad5b-d9cb-469f-a165-70867728950e)";

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9'); }

// One name of an E2B id: a letter or digit, then letters, digits and `more`.
bool is_e2b_part(std::string_view s, std::string_view more) {
    if (s.empty() || !is_alnum(s.front())) return false;
    for (char c : s) {
        if (!is_alnum(c) && more.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// E2B's snapshot ids are template ids with a tag ("abc123:default"): never a path, never escaped.
bool is_e2b_snapshot_id(std::string_view ref) {
    size_t colon = ref.find(':');
    if (colon == std::string_view::npos) return is_e2b_part(ref, "-_");
    return is_e2b_part(ref.substr(0, colon), "-_") && is_e2b_part(ref.substr(colon + 1), "-_.");
}

// OpenSandbox names each snapshot by a UUID in its usual text form.
bool is_uuid_text(std::string_view ref) {
    if (ref.size() != 36) return false;
    for (size_t i = 0; i < ref.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? ref[i] != '-' : !is_hex(ref[i])) return false;
    }
    return true;
}

bool is_control(Py_UCS4 c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

// A text as a message shows it: in its printed form, or when long by its length alone.
std::string shown_ref(nb::handle ref) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(ref.ptr());
    if (length > kMostRefChars) return "a text of " + std::to_string(length) + " characters";
    return repr_text(ref);
}

// `shown`: whether the text may show the value itself; without, it says what is wrong by the value's
// type or length alone (the value came from somewhere that may put anything in it).
std::string ref_problem(nb::handle provider, nb::handle ref, bool shown = true) {
    bool e2b = PyUnicode_Check(provider.ptr()) && rt::equals(provider, "e2b");
    bool opensandbox = PyUnicode_Check(provider.ptr()) && rt::equals(provider, "opensandbox");
    std::string_view form = e2b ? kE2BRefForm : opensandbox ? kOpenSandboxRefForm : kAnyRefForm;
    if (!PyUnicode_Check(ref.ptr())) {
        return "must be a str holding " + std::string(form) + ", got " + short_type_name(ref);
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(ref.ptr());
    if (length == 0) return {};
    if (length > kMostRefChars) {
        return "must be " + std::string(form) + " of at most " + std::to_string(kMostRefChars) + " characters, got " +
               shown_ref(ref);
    }
    int kind = PyUnicode_KIND(ref.ptr());
    const void* data = PyUnicode_DATA(ref.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (is_control(PyUnicode_READ(kind, data, i))) {
            return "must not contain control characters" + (shown ? ", got " + shown_ref(ref) : std::string());
        }
    }
    if (!e2b && !opensandbox) return {};
    std::string text = rt::utf8(ref);
    if (e2b ? is_e2b_snapshot_id(text) : is_uuid_text(text)) return {};
    return "must be " + std::string(form) + (shown ? ", got " + shown_ref(ref) : std::string());
}

void check_sandbox_ref(nb::handle provider, nb::handle ref) {
    std::string problem = ref_problem(provider, ref);
    if (!problem.empty()) refuse("ResumeToken 'sandbox_ref' " + problem + std::string(kPassCompleteToken));
}

// The fields of a token built by hand, as strictly as those of one read from its wire form.
void check_token(nb::handle token) {
    check_sandbox_ref(token.attr("provider"), token.attr("sandbox_ref"));
    parse_token_field("dimensions", token.attr("dimensions"), parse_dimensions, kDimensionsTaken);
    refuse_unsupported_version(
        parse_token_field("schema_version", token.attr("schema_version"), parse_schema_version, "an integer"));
}

nb::object get_or(nb::handle data, const char* key, nb::handle fallback) { return data.attr("get")(key, fallback); }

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
    if (!missing.empty())
        refuse("ResumeToken is missing required field(s): " + missing + std::string(kPassCompleteToken));

    nb::object provider = data["provider"];
    nb::object sandbox_ref = data["sandbox_ref"];
    check_sandbox_ref(provider, sandbox_ref);
    nb::object ref_kind = get_or(data, "ref_kind", nb::str("snapshot"));
    nb::object dimensions = parse_token_field("dimensions", data["dimensions"], parse_dimensions, kDimensionsTaken);
    nb::object history_ref = get_or(data, "history_ref", nb::none());
    nb::object model = get_or(data, "model", nb::str(""));
    nb::object created_at = parse_token_field("created_at", get_or(data, "created_at", nb::none()), parse_created_at,
                                              "an ISO 8601 timestamp");
    nb::object schema_version = parse_token_field(
        "schema_version", get_or(data, "schema_version", nb::int_(kSchemaVersion)), parse_schema_version, "an integer");
    refuse_unsupported_version(schema_version);
    return cls(nb::arg("provider") = provider, nb::arg("sandbox_ref") = sandbox_ref, nb::arg("ref_kind") = ref_kind,
               nb::arg("dimensions") = dimensions, nb::arg("history_ref") = history_ref, nb::arg("model") = model,
               nb::arg("created_at") = created_at, nb::arg("schema_version") = schema_version);
}

constexpr std::string_view kPassTokenJson = ". Pass the string returned by ResumeToken.to_json().";

// A token's text is a few hundred characters: a provider name, a snapshot reference, a history
// reference, a model name and a timestamp. Reading costs time and memory in proportion to the
// input (a 20 MB array of numbers is ten million Python objects), so an input far beyond any
// token is refused before it is read. 1 Mi characters (or bytes) is thousands of times a real
// token, room for references of any length a provider or a history store issues, and reads in
// milliseconds.
constexpr Py_ssize_t kMaxTokenText = Py_ssize_t{1} << 20;

nb::object token_from_json(nb::handle cls, nb::handle raw) {
    PyObject* p = raw.ptr();
    Py_ssize_t size = 0;  // other types: the reader refuses them
    const char* unit = "bytes";
    if (PyUnicode_Check(p)) {
        size = PyUnicode_GET_LENGTH(p);
        unit = "characters";
    } else if (PyBytes_Check(p)) {
        size = PyBytes_GET_SIZE(p);
    } else if (PyByteArray_Check(p)) {
        size = PyByteArray_GET_SIZE(p);
    }
    // The refusal tells the size only: the input may hold anything, secrets included.
    if (size > kMaxTokenText) {
        refuse("resume_from is too large to be ResumeToken JSON (" + std::to_string(size) + " " + unit + ", at most " +
               std::to_string(kMaxTokenText) + ")" + std::string(kPassTokenJson));
    }
    nb::object value;
    try {
        value = rt::cached_import("json", "loads")(raw);
    } catch (nb::python_error& e) {
        // What json.loads refuses a text with: a decode error (JSONDecodeError, UnicodeDecodeError,
        // an integer literal too long to convert), a type it does not read, nesting deeper than
        // the interpreter recurses.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_RecursionError)) throw;
        refuse_from("resume_from is not valid ResumeToken JSON" + std::string(kPassTokenJson), e.value());
    }
    return token_from_dict(cls, value);
}

nb::object token_coerce(nb::handle cls, nb::handle value) {
    if (rt::is_instance(value, types_class("ResumeToken"))) {
        check_token(value);
        return nb::borrow(value);
    }
    if (PyUnicode_Check(value.ptr())) return token_from_json(cls, value);
    if (PyDict_Check(value.ptr())) return token_from_dict(cls, value);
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

std::string token_to_json(nb::handle self) {
    nb::object text = rt::cached_import("json", "dumps")(token_to_dict(self), nb::arg("separators") = nb::make_tuple(",", ":"));
    return rt::utf8(text);
}

// ---------------------------------------------------------------------------------------------
// The module.

// A string enumeration whose members' values are their names unless given. A member's text form
// names it (SessionState.PAUSED), as for a str-mixin Enum; its value is still the text it equals
// and what JSON writes.
rt::ClassBuilder str_enum(const char* name, nb::module_ m, std::vector<std::pair<const char*, const char*>> members) {
    rt::ClassBuilder b(name, m);
    b.base(rt::cached_import("enum", "StrEnum"));
    for (auto [member, value] : members) b.attr(member, nb::str(value ? value : member));
    nb::handle enum_base = rt::cached_import("enum", "Enum");
    b.attr("__str__", enum_base.attr("__str__"));
    b.attr("__format__", enum_base.attr("__format__"));
    return b;
}

nb::object coerce_disposition(nb::object cls, nb::object value) {
    if (rt::is_instance(value, cls)) return value;
    return cls(nb::str(value).attr("lower")());
}

void add_enumerations(nb::module_ m) {
    rt::ClassBuilder disposition =
        str_enum("SandboxDisposition", m, {{"DESTROY", "destroy"}, {"SNAPSHOT", "snapshot"}});
    disposition.def_class("coerce", "cls, value", &coerce_disposition,
                          rt::doc("A member, or the member that the value's lower-cased text names; ValueError "
                                  "otherwise."));
    disposition.build();
    str_enum("SessionState", m,
             {{"PENDING", nullptr},
              {"STARTING", nullptr},
              {"RUNNING", nullptr},
              {"PAUSED", nullptr},
              {"COMPLETED", nullptr},
              {"FAILED", nullptr},
              {"CANCELLED", nullptr}})
        .build();
    str_enum("EventType", m,
             {{"SANDBOX_READY", nullptr},
              {"TASK_STARTED", nullptr},
              {"STEP_COMPLETED", nullptr},
              {"TASK_COMPLETED", nullptr},
              {"TASK_FAILED", nullptr},
              {"TASK_CANCELLED", nullptr},
              {"TAKEOVER_STARTED", nullptr},
              {"TAKEOVER_RESUMED", nullptr},
              {"SCREENSHOT", nullptr}})
        .build();
    str_enum("TakeoverState", m, {{"RUNNING", nullptr}, {"PAUSED", nullptr}}).build();
}

nb::object warning_from_error(nb::object cls, nb::object error, nb::object operation) {
    nb::object code = error.attr("code");
    return cls(rt::truthy(code) ? code : nb::str(""), error.attr("message"), operation);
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
        rt::ClassBuilder b("TaskWarning", m);
        b.def_class("from_error", "cls, error, operation", &warning_from_error,
                    rt::doc("The warning for an error of the kit: its code (\"\" when it has none) and message."));
        rt::DataclassOptions frozen;
        frozen.frozen = true;
        b.build_dataclass({field("code", t.str), field("message", t.str), field("operation", t.str)}, frozen);
    }

    // ResumeToken
    {
        rt::ClassBuilder b("ResumeToken", m);
        b.def("to_dict", "self", &token_to_dict);
        b.def("to_json", "self", &token_to_json);
        b.def("__str__", "self", [](nb::object self) { return token_to_json(self); });
        b.def_class("from_dict", "cls, data", &token_from_dict);
        b.def_class("from_json", "cls, raw", &token_from_json);
        b.def_class("coerce", "cls, value", &token_coerce);
        nb::object utc_now_fn = rt::function(&utc_now, {"_utc_now", "_utc_now", kModule}, rt::Sig(""));
        b.build_dataclass({field("provider", t.str), field("sandbox_ref", t.str), field("ref_kind", t.str),
                           field("dimensions", forward("tuple[int, int]")), field("history_ref", t.opt_str),
                           field("model", t.str), with_factory("created_at", t.datetime, utc_now_fn),
                           with_default("schema_version", t.integer, nb::int_(1))},
                          {});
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
        for (const char* name : {"error", "stream_url", "reason"})
            fields.push_back(with_default(name, t.opt_str, none));
        fields.push_back(with_default("tokens_in", t.opt_int, none));
        fields.push_back(with_default("tokens_out", t.opt_int, none));
        fields.push_back(with_default("cost", optional(t.real), none));
        fields.push_back(with_default("error_code", t.opt_str, none));
        rt::Field exception = with_default("exception", forward("TolvaComputerUseError | None"), none);
        exception.repr = false;
        exception.compare = false;
        fields.push_back(exception);
        // The model's pending safety checks that a TAKEOVER_STARTED hands to a person, each
        // {"id", "code", "message"}: what tells it from any other take-over.
        fields.push_back(with_default("safety_checks", forward("list[dict[str, str | None]] | None"), none));
        rt::make_dataclass("TaskEvent", m, fields);
    }

    // TaskResult
    rt::make_dataclass(
        "TaskResult", m,
        {field("task_id", t.str), field("status", t.str), field("output", t.opt_str),
         field("steps", forward("list[TaskEvent]")), field("error", t.opt_str),
         with_default("stream_url", t.opt_str, none), with_factory("screenshot_urls", forward("list[str]"), t.list),
         with_factory("file_urls", forward("dict[str, str]"), t.dict), with_default("recording_url", t.opt_str, none),
         with_default("recording_status", t.str, nb::str("FAILED")),
         with_factory("metadata", forward("dict[str, Any]"), t.dict),
         with_default("resume_token", optional(nb::object(m.attr("ResumeToken"))), none),
         with_default("error_code", t.opt_str, none), with_factory("warnings", forward("list[TaskWarning]"), t.list)});

    // AgentSession: mutable, the agents rewrite the prompt.
    rt::make_dataclass(
        "AgentSession", m,
        {field("session_id", t.str), field("task_id", t.str), field("prompt", t.str), field("model", t.str)});

    // RunContext: the private fields change on every step; they take part in equality but
    // would only clutter the printed form.
    {
        nb::handle queue = rt::cached_import("asyncio", "Queue");
        nb::handle event = rt::cached_import("asyncio", "Event");
        std::vector<rt::Field> fields{field("session", nb::object(m.attr("AgentSession"))),
                                      field("sandbox", forward("BaseSandbox")),
                                      field("event_queue", queue),
                                      field("cancel_event", event),
                                      field("resume_event", event),
                                      field("paused_event", event),
                                      with_default("handoff_message", t.opt_str, none),
                                      with_default("noop_count", t.integer, nb::int_(0)),
                                      with_factory("retrieve_files", forward("list[str]"), t.list)};
        for (auto [name, type] :
             {std::pair{"_last_message", "str | None"}, std::pair{"_pending_takeover_reason", "str | None"},
              std::pair{"_resume_history", "list[dict[str, Any]] | None"},
              std::pair{"_captured_history", "list[dict[str, Any]] | None"},
              std::pair{"_pending_safety_checks", "list[dict[str, str | None]] | None"}}) {
            rt::Field f = with_default(name, forward(type), none);
            f.repr = false;
            fields.push_back(f);
        }
        rt::make_dataclass("RunContext", m, fields);
    }

    rt::make_dataclass("TakeoverContext", m,
                       {field("task_id", t.str), field("reason", t.str), field("vnc_url", t.str),
                        field("last_message", t.str),
                        with_factory("safety_checks", forward("list[dict[str, str | None]]"), t.list)});
    rt::make_dataclass("TakeoverResponse", m, {field("resume", t.boolean), with_default("message", t.opt_str, none)});
    rt::make_dataclass("File", m, {field("path", t.str), field("data", t.bytes)});
    rt::make_dataclass(
        "Task", m,
        {field("task_id", t.str), field("prompt", t.str), with_default("status", t.str, nb::str("RUNNING"))});
}

void add_parsers(nb::module_ m) {
    rt::def(
        m, "_parse_token_field",
        [](nb::object name, nb::object value, nb::object parse, nb::object expected) {
            return parse_token_field(
                rt::utf8(nb::str(name)), value, [&](nb::handle v) { return parse(v); }, rt::utf8(nb::str(expected)));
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

nb::handle types_class(const char* name) { return rt::cached_import("tolva_computer_use.types", name); }

namespace {

// The fields a record keeps as they are (see masked_record).
bool kept_unmasked(std::string_view name) {
    for (std::string_view kept :
         {"screenshot_b64", "stream_url", "resume_token", "exception", "timestamp", "created_at"}) {
        if (name == kept) return true;
    }
    return false;
}

nb::object masked_fields(nb::handle record, const SecretMaskPtr& mask);

// `value` masked: texts, records, and the lists and mappings holding them; anything else as it is.
nb::object masked_value(nb::handle value, const SecretMaskPtr& mask) {
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p)) return mask_text(value, *mask);
    if (PyList_Check(p)) {
        nb::list items;
        bool changed = false;
        for (nb::handle item : nb::borrow<nb::list>(value)) {
            nb::object masked = masked_value(item, mask);
            changed = changed || !masked.is(item);
            items.append(masked);
        }
        return changed ? nb::object(items) : nb::borrow(value);
    }
    if (PyDict_Check(p)) {
        nb::object masked = mask_output_with(value, mask);
        return rt::equals(masked, value) ? nb::borrow(value) : masked;
    }
    if (!PyType_Check(p) && rt::truthy(rt::cached_import("dataclasses", "is_dataclass")(value))) {
        return masked_fields(value, mask);
    }
    return nb::borrow(value);
}

nb::object masked_fields(nb::handle record, const SecretMaskPtr& mask) {
    nb::dict changes;
    for (nb::handle field : rt::cached_import("dataclasses", "fields")(record)) {
        nb::object name = field.attr("name");
        if (kept_unmasked(rt::utf8_view(name).view)) continue;
        nb::object value = nb::getattr(record, name);
        nb::object masked = masked_value(value, mask);
        if (!masked.is(value)) changes[name] = masked;
    }
    if (changes.size() == 0) return nb::borrow(record);
    return rt::cached_import("dataclasses", "replace")(record, **changes);
}

}  // namespace

nb::object masked_record(nb::handle record, const std::vector<nb::object>& secrets) {
    ExtraSecretValues scope(secrets);
    SecretMaskPtr mask = output_mask();
    if (mask->empty() || record.is_none() || PyType_Check(record.ptr())) return nb::borrow(record);
    if (!rt::truthy(rt::cached_import("dataclasses", "is_dataclass")(record))) return nb::borrow(record);
    return masked_fields(record, mask);
}

nb::object resume_token_coerce(nb::handle value) { return types::token_coerce(types_class("ResumeToken"), value); }

std::string resume_token_to_json(nb::handle token) { return types::token_to_json(token); }

std::string snapshot_ref_problem(nb::handle provider, nb::handle ref) { return types::ref_problem(provider, ref); }

std::string snapshot_ref_problem_unshown(nb::handle provider, nb::handle ref) {
    return types::ref_problem(provider, ref, false);
}

void refuse_deletion_of_bad_ref(nb::handle provider, nb::handle ref) {
    if (std::string problem = types::ref_problem(provider, ref); !problem.empty()) {
        rt::raise(err::SnapshotError,
                  mask_output(rt::str_of("Nothing was deleted: the snapshot reference " + problem + ".")));
    }
}

nb::object sandbox_disposition_coerce(nb::handle value) {
    return types::coerce_disposition(nb::borrow(types_class("SandboxDisposition")), nb::borrow(value));
}

nb::object task_warning_from_error(nb::handle error, std::string_view operation) {
    return types::warning_from_error(nb::borrow(types_class("TaskWarning")), nb::borrow(error), rt::str_of(operation));
}

}  // namespace tolva::cu

TOLVA_SUBMODULE("types", tolva::cu::types::init_types);
