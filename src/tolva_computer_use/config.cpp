// tolva_computer_use.config: the kit's one settings object.
//
// TolvaComputerUseConfig is a genuine pydantic-settings model: the class is assembled here from
// annotations, defaults and model_config, and pydantic's own metaclass builds it exactly as it
// would a class statement, so explicit values, TOLVACU_* environment variables and ".env" are
// merged and converted by the settings library itself.
//
// Its checks are the model's own validators: field rules (pydantic "after" field validators, so
// they run in field order on converted values, defaults included) refuse a value as pydantic's
// own error, and one wrap validator turns a validation with any refusal into one ConfigError
// naming every setting that failed; every number is bounded above as well as below, to what the
// kit can use. One model validator warns when a remote sandbox would
// die before its task times out; `validate_for_sandbox` checks that the selected providers have
// their credentials and model.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_urls.hpp"
#include "tolva_computer_use/artifact/base.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/sandbox/_opensandbox.hpp"

#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::config {

namespace {

enum class Kind { Text, OptText, Int, OptInt, Number, OptNumber, Flag, Word, OptWord, OptMapping };

struct Unset {};
using Default = std::variant<Unset, const char*, long, double, bool>;

struct FieldSpec {
    const char* name;
    Kind kind;
    Default value;
    std::initializer_list<const char*> words = {};
};

// In this order: pydantic validates fields in declaration order, which is the order in which
// conversion failures are listed and field rules fire, and the order of the text form.
const FieldSpec kFields[] = {
    {"agent", Kind::Text, "openai"},
    {"sandbox", Kind::Text, "e2b"},
    {"artifact", Kind::Text, "local"},
    {"model", Kind::Text, "openai/gpt-5.6-sol"},
    {"sandbox_timeout", Kind::Int, 300L},
    {"sandbox_image", Kind::Text, ""},
    {"sandbox_provision_timeout", Kind::Int, 300L},
    {"sandbox_ready_timeout", Kind::Int, 30L},
    {"sandbox_request_timeout", Kind::Int, 60L},
    {"read_file_max_bytes", Kind::Int, 100L * 1024 * 1024},
    {"screenshot_max_bytes", Kind::Int, 64L * 1024 * 1024},
    {"e2b_api_key", Kind::OptText, Unset{}},
    {"anthropic_api_key", Kind::OptText, Unset{}},
    {"openai_api_key", Kind::OptText, Unset{}},
    {"task_timeout", Kind::Number, 300.0},
    {"stream_queue_size", Kind::Int, 64L},
    {"max_steps", Kind::Int, 50L},
    {"openai_reasoning_effort", Kind::OptWord, Unset{}, {"none", "minimal", "low", "medium", "high", "xhigh"}},
    {"default_disposition", Kind::Word, "destroy", {"destroy", "snapshot"}},
    {"keep_snapshot_history", Kind::Flag, false},
    {"strict_snapshot", Kind::Flag, false},
    {"allow_model_drift", Kind::Flag, false},
    {"trajectory_max_images", Kind::OptInt, Unset{}},
    {"trajectory_max_bytes", Kind::OptInt, Unset{}},
    {"trajectory_pii_anonymization", Kind::Flag, false},
    {"local_artifact_dir", Kind::Text, "./artifacts"},
    {"object_store_endpoint", Kind::Text, ""},
    {"object_store_access_key", Kind::Text, ""},
    {"object_store_secret_key", Kind::Text, ""},
    {"object_store_bucket", Kind::Text, "tolva-computer-use"},
    {"object_store_secure", Kind::Flag, false},
    {"object_store_region", Kind::Text, ""},
    {"object_store_prefix", Kind::Text, ""},
    {"presigned_url_expiry_seconds", Kind::Int, 3600L},
    {"artifact_upload_timeout", Kind::Number, 60.0},
    {"repeated_noop_threshold", Kind::Int, 6L},
    {"agent_stuck_patterns", Kind::Text, "i need help,i'm stuck,i am stuck,cannot proceed,please help,requires human"},
    {"agents_platform", Kind::Word, "ubuntu", {"ubuntu", "macos", "windows"}},
    {"agents_grounding_model", Kind::Text, ""},
    {"agents_enable_reflection", Kind::Flag, false},
    {"agents_step_delay", Kind::Number, 0.5},
    {"agents_max_steps", Kind::OptInt, Unset{}},
    {"agents_temperature", Kind::OptNumber, Unset{}},
    {"sensitive_data", Kind::OptMapping, Unset{}},
    {"opensandbox_api_key", Kind::OptText, Unset{}},
    {"opensandbox_url", Kind::Text, "http://localhost:8080"},
    {"opensandbox_server_proxy", Kind::Flag, true},
    {"log_level", Kind::Word, "INFO", {"DEBUG", "INFO", "WARNING", "ERROR"}},
    {"log_format", Kind::Word, "json", {"json", "console"}},
    {"otel_enabled", Kind::Flag, false},
    {"otel_service_name", Kind::Text, "tolva-computer-use"},
    {"otel_exporter_endpoint", Kind::OptText, Unset{}},
    {"otel_use_grpc", Kind::Flag, true},
    {"otel_headers", Kind::OptMapping, Unset{}},
    {"pii_redaction_enabled", Kind::Flag, true},
    {"sentry_enabled", Kind::Flag, false},
    {"sentry_dsn", Kind::OptText, Unset{}},
    {"sentry_environment", Kind::OptText, Unset{}},
    {"sentry_release", Kind::OptText, Unset{}},
};

// Credentials shown only as this mask in the text form; the values themselves stay readable
// as attributes and in dumps, which the providers need.
constexpr const char* kMask = "**********";
constexpr std::string_view kMaskedFields[] = {
    "e2b_api_key", "anthropic_api_key", "openai_api_key", "opensandbox_api_key", "object_store_secret_key",
};
// Header values often carry tokens ("Authorization: Bearer ..."); the names are harmless.
constexpr std::string_view kMaskedValuesField = "otel_headers";
// Endpoints that may be written without a scheme ("user:password@host:9000").
constexpr std::string_view kEndpointFields[] = {"object_store_endpoint", "opensandbox_url", "otel_exporter_endpoint",
                                                "sentry_dsn"};

nb::object builtin(const char* name) { return nb::borrow(rt::cached_import("builtins", name)); }

nb::object optional(nb::handle type) { return rt::cached_import("typing", "Optional")[type]; }

nb::object annotation_for(const FieldSpec& f) {
    switch (f.kind) {
        case Kind::Text:
            return builtin("str");
        case Kind::OptText:
            return optional(builtin("str"));
        case Kind::Int:
            return builtin("int");
        case Kind::OptInt:
            return optional(builtin("int"));
        case Kind::Number:
            return builtin("float");
        case Kind::OptNumber:
            return optional(builtin("float"));
        case Kind::Flag:
            return builtin("bool");
        case Kind::Word:
        case Kind::OptWord: {
            nb::list words;
            for (const char* w : f.words) words.append(nb::str(w));
            nb::object literal = rt::cached_import("typing", "Literal")[nb::tuple(words)];
            return f.kind == Kind::Word ? literal : optional(literal);
        }
        case Kind::OptMapping:
            return optional(builtin("dict")[nb::make_tuple(builtin("str"), builtin("str"))]);
    }
    return builtin("object");
}

nb::object default_for(const FieldSpec& f) {
    return std::visit(
        [](const auto& v) -> nb::object {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Unset>)
                return nb::none();
            else if constexpr (std::is_same_v<T, const char*>)
                return nb::str(v);
            else if constexpr (std::is_same_v<T, long>)
                return nb::int_(v);
            else if constexpr (std::is_same_v<T, double>)
                return nb::float_(v);
            else
                return nb::bool_(v);
        },
        f.value);
}

bool is_filled(nb::handle value) {
    if (value.is_none()) return false;
    if (PyUnicode_Check(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) > 0;
    return true;
}

// What the text form shows for one field.
nb::object shown_value(std::string_view name, nb::handle value) {
    for (std::string_view masked : kMaskedFields) {
        if (name == masked) return is_filled(value) ? nb::object(nb::str(kMask)) : nb::borrow(value);
    }
    if (name == kMaskedValuesField && !value.is_none()) {
        if (!PyDict_Check(value.ptr())) return nb::str(kMask);
        nb::dict shown;
        for (auto [key, _] : nb::borrow<nb::dict>(value)) shown[key] = kMask;
        return shown;
    }
    // Credentials written into a URL (user information, a DSN's key, a token in the query) are as
    // secret as the fields above.
    if (PyUnicode_Check(value.ptr())) {
        bool endpoint = false;
        for (std::string_view field : kEndpointFields) endpoint = endpoint || name == field;
        rt::Utf8 text = rt::utf8_view(value);
        if (auto masked = mask_url_credentials(text.view, kMask, endpoint)) return rt::str_of(*masked);
    }
    return nb::borrow(value);
}

// pydantic builds repr(), str(), rich and devtools output from __repr_args__, so masking here
// covers every display form at once.
nb::list repr_args(nb::object self) {
    nb::list out;
    nb::dict fields = nb::borrow<nb::dict>(self.type().attr("model_fields"));
    nb::dict values = nb::borrow<nb::dict>(self.attr("__dict__"));
    for (auto [name, info] : fields) {
        if (!nb::cast<bool>(info.attr("repr"))) continue;
        if (!values.contains(name)) continue;
        nb::object value = values[name];
        if (value.is(self)) value = self.attr("__repr_recursion__")(value);
        out.append(nb::make_tuple(name, shown_value(nb::cast<std::string_view>(name), value)));
    }
    return out;
}

void apply(nb::object self, nb::object mutate_env) {
    // The environment is shared by every client in the process: only an explicit request may
    // change it.
    if (!rt::truthy(mutate_env)) return;
    nb::object environ = nb::borrow(rt::cached_import("os", "environ"));
    static constexpr std::pair<const char*, const char*> exports[] = {
        {"ANTHROPIC_API_KEY", "anthropic_api_key"},
        {"OPENAI_API_KEY", "openai_api_key"},
    };
    for (auto [variable, field] : exports) {
        nb::object value = self.attr(field);
        // An unset key leaves whatever the process already had.
        if (is_filled(value)) environ[variable] = value;
    }
}

nb::object resolved_agents_max_steps(nb::object self) {
    nb::object own = self.attr("agents_max_steps");
    // 0 is only reachable by assigning the field after construction; treat it as unset.
    if (!own.is_none() && !rt::equals(own, nb::int_(0))) return own;
    return self.attr("max_steps");
}

nb::list stuck_patterns(nb::object self) {
    // str methods keep Python's Unicode notions of whitespace and lower case.
    nb::list out;
    nb::object pieces = self.attr("agent_stuck_patterns").attr("split")(",");
    for (nb::handle piece : pieces) {
        nb::object phrase = piece.attr("strip")();
        if (nb::len(phrase) == 0) continue;
        out.append(phrase.attr("lower")());
    }
    return out;
}

// ---- validation ------------------------------------------------------------------------------

constinit Logger logger{"config"};

[[noreturn]] void refuse(const std::string& message) { rt::raise(err::ConfigError, message); }

// The error type of a value a field rule refuses. The rules do not raise ConfigError themselves:
// pydantic would stop at the first, and a caller mending one setting at a time would learn of the
// next only on the next try. As pydantic's own error, each is collected with every other failure
// of the same validation, and `name_every_refusal` raises one ConfigError naming them all.
constexpr const char* kRefused = "tolvacu_refused";

[[noreturn]] void refuse_value(const std::string& message) {
    nb::dict context;
    context["reason"] = rt::str_of(message);
    PyErr_SetObject(rt::import_attr("pydantic_core", "PydanticCustomError").ptr(),
                    nb::make_tuple(kRefused, "{reason}", context).ptr());
    throw nb::python_error();
}

// The environment variable of `field`: "TOLVACU_" and the field's name in upper case.
std::string variable_of(const std::string& field) {
    return rt::utf8(rt::str_of("TOLVACU_" + field).attr("upper")());
}

// A value outside its field's range: "<field> <rule>", then the variable it may have come from, as
// every refusal names it.
[[noreturn]] void refuse_range(const std::string& field, const std::string& rule) {
    refuse_value(field + " " + rule + "; correct " + variable_of(field) + " or the value passed in.");
}

// The value's ordinary text: decimal integers, the shortest round-trip form of floats (0.0,
// 1e-05, inf, nan).
std::string text_of(nb::handle value) { return rt::utf8(nb::str(value)); }

bool compare(nb::handle value, long bound, int op) { return rt::compare(value, nb::int_(bound), op); }

bool is_nan_or_infinite(nb::handle value, bool negative_infinity_counts) {
    if (!PyFloat_Check(value.ptr())) return false;
    double d = PyFloat_AS_DOUBLE(value.ptr());
    if (std::isnan(d)) return true;
    return std::isinf(d) && (negative_infinity_counts || d > 0);
}

// The largest values the kit takes. Each is far beyond what a real task needs, and each keeps
// the value within what every part of the kit can hold as a machine number (a step budget is
// multiplied by ten, a byte count is held unsigned, a wait becomes a timer): a value beyond them
// is a typo or an attack, refused here rather than failing inside a run.
// Durations as for the time-out of a call.
constexpr long kMostSeconds = arguments::kMostSeconds;
constexpr const char* kMostSecondsText = arguments::kMostSecondsText;
constexpr long kMostSteps = 100000;
constexpr long kMostQueuedEvents = 65536;
constexpr long long kMostHistoryBytes = 1LL << 40;
constexpr const char* kMostHistoryBytesText = "1099511627776 bytes (1 TiB)";
// A presigned URL of the S3 signature (version 4) is valid for at most seven days.
constexpr long kMostPresignedSeconds = 7L * 24 * 60 * 60;
constexpr const char* kPresignedTaken =
    "must be from 1 to 604800 (7 days, the longest a presigned URL stays valid)";

void refuse_above(nb::handle value, long long bound, const std::string& name, const std::string& shown_bound) {
    if (rt::compare(value, nb::int_(bound), Py_GT)) {
        refuse_range(name, "must be at most " + shown_bound + ", got " + text_of(value));
    }
}

void refuse_above(nb::handle value, long long bound, const std::string& name) {
    refuse_above(value, bound, name, std::to_string(bound));
}

nb::object validate_sandbox_timeouts(nb::object, nb::object value, nb::object info) {
    std::string name = rt::utf8(info.attr("field_name"));
    if (compare(value, 0, Py_LE)) refuse_range(name, "must be > 0, got " + text_of(value));
    refuse_above(value, kMostSeconds, name, kMostSecondsText);
    return value;
}

nb::object validate_read_file_max_bytes(nb::object, nb::object value) {
    if (compare(value, 1, Py_LT)) refuse_range("read_file_max_bytes", "must be >= 1, got " + text_of(value));
    return value;
}

nb::object validate_screenshot_max_bytes(nb::object, nb::object value) {
    if (compare(value, 1, Py_LT)) refuse_range("screenshot_max_bytes", "must be >= 1, got " + text_of(value));
    return value;
}

nb::object validate_task_timeout(nb::object, nb::object value) {
    if (compare(value, 0, Py_LE)) refuse_range("task_timeout", "must be > 0, got " + text_of(value));
    // nan compares false with everything and inf is "> 0": either would pass the rule above and
    // leave the stream without a usable per-event time-out.
    if (is_nan_or_infinite(value, false)) refuse_range("task_timeout", "must be finite and > 0, got " + text_of(value));
    refuse_above(value, kMostSeconds, "task_timeout", kMostSecondsText);
    return value;
}

nb::object validate_stream_queue_size(nb::object, nb::object value) {
    if (compare(value, 1, Py_LT)) refuse_range("stream_queue_size", "must be >= 1, got " + text_of(value));
    refuse_above(value, kMostQueuedEvents, "stream_queue_size");
    return value;
}

nb::object validate_max_steps(nb::object, nb::object value) {
    if (compare(value, 1, Py_LT)) refuse_range("max_steps", "must be >= 1, got " + text_of(value));
    refuse_above(value, kMostSteps, "max_steps");
    return value;
}

nb::object validate_trajectory_max_images(nb::object, nb::object value) {
    if (!value.is_none()) {
        refuse_value(
            "trajectory_max_images was only implemented via doz-azuze's ImageRetentionCallback, which no longer "
            "exists now that cua has been removed. There is no Agent-S equivalent.");
    }
    return value;
}

nb::object validate_trajectory_max_bytes(nb::object, nb::object value) {
    if (!value.is_none() && compare(value, 1, Py_LT)) {
        refuse_range("trajectory_max_bytes", "must be >= 1, got " + text_of(value));
    }
    if (!value.is_none()) refuse_above(value, kMostHistoryBytes, "trajectory_max_bytes", kMostHistoryBytesText);
    return value;
}

nb::object validate_trajectory_pii_anonymization(nb::object, nb::object value) {
    if (rt::truthy(value)) {
        refuse_value(
            "trajectory_pii_anonymization was only implemented via doz-azuze's PIIAnonymizationCallback, which no "
            "longer exists now that cua has been removed. There is no Agent-S equivalent.");
    }
    return value;
}

nb::object validate_presigned_url_expiry(nb::object, nb::object value) {
    if (compare(value, 1, Py_LT) || compare(value, kMostPresignedSeconds, Py_GT)) {
        refuse_range("presigned_url_expiry_seconds", std::string(kPresignedTaken) + ", got " + text_of(value));
    }
    return value;
}

nb::object validate_artifact_upload_timeout(nb::object, nb::object value) {
    if (is_nan_or_infinite(value, true) || compare(value, 0, Py_LE)) {
        refuse_range("artifact_upload_timeout", "must be finite and > 0, got " + text_of(value));
    }
    refuse_above(value, kMostSeconds, "artifact_upload_timeout", kMostSecondsText);
    return value;
}

// At or below 0 the hand-over on repeated idle iterations is off.
nb::object validate_repeated_noop_threshold(nb::object, nb::object value) {
    refuse_above(value, kMostSteps, "repeated_noop_threshold");
    return value;
}

// A placeholder key is the name the model types to have the value typed: one that is empty or
// blank, or that begins or ends with white space, is typed by mistake (the model writing "" or a
// blank) or never typed as given, and the prompt would list it as nothing the model can read.
nb::object validate_sensitive_data(nb::object, nb::object value) {
    if (value.is_none()) return value;
    for (nb::handle key : value) {
        if (!PyUnicode_Check(key.ptr())) continue;  // the field's type has refused it already
        bool blank = rt::truthy(nb::borrow(key).attr("isspace")()) || PyUnicode_GET_LENGTH(key.ptr()) == 0;
        bool padded = !rt::equals(nb::borrow(key).attr("strip")(), key);
        if (blank || padded) {
            refuse_value(std::string("sensitive_data keys must be names without white space around them; got ") +
                   (PyUnicode_GET_LENGTH(key.ptr()) == 0 ? "an empty key"
                    : blank                               ? "a blank key"
                                                          : "the key " + text_of(nb::repr(key))) +
                   ". Rename the key (the model types it to stand for the value).");
        }
    }
    return value;
}

// Both OTLP exporters need the scheme: without one the gRPC exporter speaks TLS to what is
// usually a plaintext collector on a local port, and the HTTP exporter has no URL to post to;
// either way every span is lost with only the exporter's own line in the log. The value is not
// quoted: it may carry the collector's credentials.
nb::object validate_otel_exporter_endpoint(nb::object, nb::object value) {
    if (value.is_none() || PyUnicode_GET_LENGTH(value.ptr()) == 0) return value;  // export not started
    nb::object scheme = rt::cached_import("urllib.parse", "urlsplit")(value).attr("scheme").attr("lower")();
    if (!rt::equals(scheme, "http") && !rt::equals(scheme, "https")) {
        refuse_value("otel_exporter_endpoint must begin with http:// (a collector without TLS) or https:// (TLS), as in "
               "http://127.0.0.1:4317, for gRPC and HTTP alike; correct TOLVACU_OTEL_EXPORTER_ENDPOINT or the value "
               "passed in.");
    }
    return value;
}

nb::object validate_agents_step_delay(nb::object, nb::object value) {
    if (is_nan_or_infinite(value, true) || compare(value, 0, Py_LT)) {
        refuse_range("agents_step_delay", "must be finite and >= 0, got " + text_of(value));
    }
    refuse_above(value, kMostSeconds, "agents_step_delay", kMostSecondsText);
    return value;
}

nb::object validate_agents_max_steps(nb::object, nb::object value) {
    if (!value.is_none() && compare(value, 1, Py_LT)) {
        refuse_range("agents_max_steps", "must be >= 1, got " + text_of(value));
    }
    if (!value.is_none()) refuse_above(value, kMostSteps, "agents_max_steps");
    return value;
}

nb::object validate_agents_temperature(nb::object, nb::object value) {
    if (!value.is_none() && (is_nan_or_infinite(value, true) || compare(value, 0, Py_LT))) {
        refuse_range("agents_temperature", "must be finite and >= 0, got " + text_of(value));
    }
    return value;
}

nb::object warn_on_insufficient_sandbox_headroom(nb::object self) {
    nb::object sandbox_timeout = self.attr("sandbox_timeout");
    nb::object task_timeout = self.attr("task_timeout");
    if (!rt::compare(sandbox_timeout, task_timeout, Py_GE)) {
        logger.warning("sandbox_timeout_without_headroom", nb::arg("sandbox_timeout") = sandbox_timeout,
                       nb::arg("task_timeout") = task_timeout);
    }
    return self;
}

bool is_missing(nb::handle value) {
    return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

bool equals_text(nb::handle value, const char* text) { return rt::equals(value, text); }

// The value's text as UTF-8 (lone surrogates kept: settings read from the environment may carry
// them).
std::string utf8_bytes(nb::handle text) { return rt::utf8(nb::str(text)); }

// A key travels in an HTTP header, which the HTTP libraries refuse outright when the value ends with
// white space or holds a control character (a line end, a tab) or a character outside ASCII: no
// request is sent, and the failure shows only at the first call, once the sandbox has been made, as
// an error about a header. No issued key holds any of these (they come from a copy that took a blank,
// a line end or a typographic letter along), so such a key is refused here, saying what is wrong
// with it; the key itself is never quoted, nor where in it the fault stands.
//
// What no header carries, in a key or in any other header value.
void refuse_unsendable(nb::handle value, const std::string& field, const std::string& setting) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
        if (c >= 0x20 && c <= 0x7e) continue;
        refuse(field + " must hold only printable ASCII characters (letters, digits, punctuation and spaces), as " +
               "an HTTP header carries it; it holds " +
               (c > 0x7f ? "a character outside ASCII" : "a control character (a line break, a tab or the like)") +
               ". Copy the key again from where it was issued (" + setting +
               " in your environment or .env file, or the value passed in).");
    }
}

// A key: not blank, no white space around it, and what a header carries.
void refuse_unusable_key(nb::handle value, const std::string& field, const std::string& setting) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    auto blank = [&](Py_ssize_t i) { return Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(value.ptr(), i)) != 0; };
    bool all_blank = true;
    for (Py_ssize_t i = 0; i < n && all_blank; ++i) all_blank = blank(i);
    if (all_blank) {
        refuse(field + " is only white space. Set " + setting + " in your environment or .env file to the key itself.");
    }
    if (blank(0) || blank(n - 1)) {
        refuse(field + (blank(0) ? " begins" : " ends") +
               " with white space, which is no part of any key. Remove it from the key (" + setting +
               " in your environment or .env file, or the value passed in).");
    }
    refuse_unsendable(value, field, setting);
}

// The key of `field`: missing is refused with `missing_message`, unusable by what is wrong with it.
void require_key(nb::handle self, const char* field, const char* setting, const char* missing_message) {
    nb::object value = self.attr(field);
    if (is_missing(value)) refuse(missing_message);
    if (PyUnicode_Check(value.ptr())) refuse_unusable_key(value, field, setting);
}

// A key that may be left out (the library then reads its own variable), refused when given unusable.
void check_given_key(nb::handle self, const char* field, const char* setting) {
    nb::object value = self.attr(field);
    if (!is_missing(value) && PyUnicode_Check(value.ptr())) refuse_unusable_key(value, field, setting);
}

void validate_for_sandbox(nb::object self) {
    nb::object sandbox = self.attr("sandbox");
    if (equals_text(sandbox, "e2b")) {
        require_key(self, "e2b_api_key", "TOLVACU_E2B_API_KEY",
                    "e2b_api_key is required when sandbox='e2b'. Set TOLVACU_E2B_API_KEY in your environment or .env "
                    "file.");
    }
    if (equals_text(sandbox, "opensandbox")) {
        require_key(self, "opensandbox_api_key", "TOLVACU_OPENSANDBOX_API_KEY",
                    "opensandbox_api_key is required when sandbox='opensandbox'. Set TOLVACU_OPENSANDBOX_API_KEY in "
                    "your environment or .env file.");
    }
    if (equals_text(sandbox, "opensandbox")) sandbox_opensandbox::refuse_short_timeout(self.attr("sandbox_timeout"));
    if (equals_text(self.attr("agent"), "openai")) {
        require_key(self, "openai_api_key", "TOLVACU_OPENAI_API_KEY",
                    "openai_api_key is required when agent='openai'. Set TOLVACU_OPENAI_API_KEY in your environment "
                    "or .env file.");
        nb::object model = self.attr("model");
        nb::str text = nb::str(model);
        bool has_provider = nb::cast<bool>(text.attr("__contains__")("/"));
        bool openai_prefixed = nb::cast<bool>(text.attr("startswith")("openai/"));
        if (has_provider && !openai_prefixed) {
            refuse("agent='openai' requires an openai/* model, got " + utf8_bytes(nb::repr(text)) +
                   ". Switch to an openai/* model, or pass a custom agent= registered via register_agent() for that "
                   "provider.");
        }
    }
    // The exporter sends each of these headers with every batch of spans (gRPC metadata takes
    // printable ASCII alone); a value it cannot send loses every span, with only the exporter's own
    // line in the log. Their names are no secret: the text form shows them.
    nb::object headers = self.attr("otel_headers");
    if (rt::truthy(self.attr("otel_enabled")) && !is_missing(self.attr("otel_exporter_endpoint")) &&
        !headers.is_none() && PyDict_Check(headers.ptr())) {
        for (auto [name, value] : nb::borrow<nb::dict>(headers)) {
            if (!PyUnicode_Check(value.ptr())) continue;  // the field's type has refused it already
            refuse_unsendable(value, "otel_headers[" + rt::utf8(nb::repr(name)) + "]", "TOLVACU_OTEL_HEADERS");
        }
    }
    if (equals_text(self.attr("agent"), "agents")) {
        // The engines take the key of the model's provider; a model without one is Anthropic's.
        nb::str model = nb::str(self.attr("model"));
        if (nb::cast<bool>(model.attr("startswith")("openai/"))) {
            check_given_key(self, "openai_api_key", "TOLVACU_OPENAI_API_KEY");
        } else if (nb::cast<bool>(model.attr("startswith")("anthropic/")) ||
                   !nb::cast<bool>(model.attr("__contains__")("/"))) {
            check_given_key(self, "anthropic_api_key", "TOLVACU_ANTHROPIC_API_KEY");
        }
    }
    if (equals_text(self.attr("artifact"), "minio")) {
        std::string missing;
        for (const char* field : {"object_store_endpoint", "object_store_access_key", "object_store_secret_key"}) {
            if (equals_text(self.attr(field), "")) {
                if (!missing.empty()) missing += ", ";
                missing += field;
            }
        }
        if (!missing.empty()) {
            refuse("MinIO artifact store requires: " + missing +
                   ". Set TOLVACU_OBJECT_STORE_* in your environment or .env file.");
        }
        // The access key goes into each request's Authorization header; the secret key only signs.
        check_given_key(self, "object_store_access_key", "TOLVACU_OBJECT_STORE_ACCESS_KEY");
        std::string bucket_problem = artifact::bucket_name_problem(utf8_bytes(self.attr("object_store_bucket")));
        if (!bucket_problem.empty()) {
            refuse("object_store_bucket " + utf8_bytes(nb::repr(self.attr("object_store_bucket"))) +
                   " is not a bucket name S3 takes: " + bucket_problem +
                   ". Set TOLVACU_OBJECT_STORE_BUCKET to such a name.");
        }
        auto [scheme, host] = split_scheme(utf8_bytes(self.attr("object_store_endpoint")), "http");
        // str.lower(), as for any text: the comparison is made on Python's notion of case.
        nb::object lowered = rt::str_of(host).attr("lower")();
        if (equals_text(lowered, std::string(kAwsGlobalS3Host).c_str()) &&
            equals_text(self.attr("object_store_region"), "")) {
            refuse("object_store_region is required with the AWS S3 global endpoint (" + std::string(kAwsGlobalS3Host) +
                   "). Set TOLVACU_OBJECT_STORE_REGION.");
        }
    }
}

// The model's wrap validator: a validation that a field rule refused raises ConfigError, one line
// for each setting that failed, in the settings' order: the rules' refusals as they read, and the
// values that did not convert with their variable and pydantic's reason (never the value, which
// may be a key). A validation that only failed to convert raises pydantic's error unchanged.
nb::object name_every_refusal(nb::object, nb::object data, nb::object handler) {
    try {
        return handler(data);
    } catch (nb::python_error& e) {
        if (!e.matches(rt::import_attr("pydantic_core", "ValidationError"))) throw;
        nb::object problems = nb::borrow(e.value()).attr("errors")(
            nb::arg("include_url") = false, nb::arg("include_input") = false, nb::arg("include_context") = false);
        std::string lines;
        bool refused = false;
        for (nb::handle problem : problems) {
            std::string line;
            if (rt::equals(problem["type"], kRefused)) {
                refused = true;
                line = rt::utf8(problem["msg"]);
            } else {
                nb::tuple loc = nb::tuple(problem["loc"]);
                std::string field = nb::len(loc) > 0 ? rt::utf8(nb::str(loc[0])) : std::string("settings");
                std::string where;
                for (size_t i = 1; i < nb::len(loc); ++i) where += "[" + rt::utf8(nb::repr(loc[i])) + "]";
                line = field + where + " (" + variable_of(field) + "): " + rt::utf8(nb::str(problem["msg"]));
            }
            lines += (lines.empty() ? "" : "\n") + line;
        }
        if (!refused) throw;
        rt::raise(err::ConfigError, lines);
    }
}

// pydantic reads a validator's parameters to know whether to pass the validation info (and, for
// field rules, that the first one is `cls`); each rule states them outright, so that this never
// depends on how a C++ function's signature is derived.
nb::object with_parameters(nb::object fn, std::initializer_list<const char*> names) {
    nb::handle parameter = rt::cached_import("inspect", "Parameter");
    nb::list params;
    for (const char* n : names) params.append(parameter(n, parameter.attr("POSITIONAL_OR_KEYWORD")));
    fn.attr("__signature__") = rt::cached_import("inspect", "Signature")(params);
    return fn;
}

template <class F>
void add_field_rule(rt::ClassBuilder& cls, const char* name, std::initializer_list<const char*> fields, F f) {
    std::string qualname = cls.qualname() + "." + name;
    nb::object fn;
    if constexpr (std::is_invocable_v<F, nb::object, nb::object, nb::object>) {
        fn = with_parameters(rt::function(std::move(f), {name, qualname.c_str(), "tolva_computer_use.config"},
                                          rt::Sig("cls, value, info")),
                             {"cls", "value", "info"});
    } else {
        fn = with_parameters(
            rt::function(std::move(f), {name, qualname.c_str(), "tolva_computer_use.config"}, rt::Sig("cls, value")),
            {"cls", "value"});
    }
    nb::object method = nb::steal(PyClassMethod_New(fn.ptr()));
    if (!method.is_valid()) throw nb::python_error();
    nb::list names;
    for (const char* field : fields) names.append(field);
    nb::object decorator = rt::import_attr("pydantic", "field_validator")(*names, nb::arg("mode") = "after");
    cls.attr(name, decorator(method));
}

void add_validators(rt::ClassBuilder& cls) {
    add_field_rule(cls, "_validate_sandbox_timeouts",
                   {"sandbox_timeout", "sandbox_provision_timeout", "sandbox_ready_timeout", "sandbox_request_timeout"},
                   &validate_sandbox_timeouts);
    add_field_rule(cls, "_validate_read_file_max_bytes", {"read_file_max_bytes"}, &validate_read_file_max_bytes);
    add_field_rule(cls, "_validate_screenshot_max_bytes", {"screenshot_max_bytes"}, &validate_screenshot_max_bytes);
    add_field_rule(cls, "_validate_task_timeout", {"task_timeout"}, &validate_task_timeout);
    add_field_rule(cls, "_validate_stream_queue_size", {"stream_queue_size"}, &validate_stream_queue_size);
    add_field_rule(cls, "_validate_max_steps", {"max_steps"}, &validate_max_steps);
    add_field_rule(cls, "_validate_trajectory_max_images", {"trajectory_max_images"}, &validate_trajectory_max_images);
    add_field_rule(cls, "_validate_trajectory_max_bytes", {"trajectory_max_bytes"}, &validate_trajectory_max_bytes);
    add_field_rule(cls, "_validate_trajectory_pii_anonymization", {"trajectory_pii_anonymization"},
                   &validate_trajectory_pii_anonymization);
    add_field_rule(cls, "_validate_presigned_url_expiry", {"presigned_url_expiry_seconds"},
                   &validate_presigned_url_expiry);
    add_field_rule(cls, "_validate_artifact_upload_timeout", {"artifact_upload_timeout"},
                   &validate_artifact_upload_timeout);
    add_field_rule(cls, "_validate_repeated_noop_threshold", {"repeated_noop_threshold"},
                   &validate_repeated_noop_threshold);
    add_field_rule(cls, "_validate_sensitive_data", {"sensitive_data"}, &validate_sensitive_data);
    add_field_rule(cls, "_validate_otel_exporter_endpoint", {"otel_exporter_endpoint"},
                   &validate_otel_exporter_endpoint);
    add_field_rule(cls, "_validate_agents_step_delay", {"agents_step_delay"}, &validate_agents_step_delay);
    add_field_rule(cls, "_validate_agents_max_steps", {"agents_max_steps"}, &validate_agents_max_steps);
    add_field_rule(cls, "_validate_agents_temperature", {"agents_temperature"}, &validate_agents_temperature);

    std::string every = cls.qualname() + "._name_every_refusal";
    nb::object named = with_parameters(rt::function(&name_every_refusal,
                                                    {"_name_every_refusal", every.c_str(), "tolva_computer_use.config"},
                                                    rt::Sig("cls, data, handler")),
                                       {"cls", "data", "handler"});
    nb::object named_method = nb::steal(PyClassMethod_New(named.ptr()));
    if (!named_method.is_valid()) throw nb::python_error();
    cls.attr("_name_every_refusal",
             rt::import_attr("pydantic", "model_validator")(nb::arg("mode") = "wrap")(named_method));

    std::string qualname = cls.qualname() + "._warn_on_insufficient_sandbox_headroom";
    nb::object warn = with_parameters(
        rt::function(&warn_on_insufficient_sandbox_headroom,
                     {"_warn_on_insufficient_sandbox_headroom", qualname.c_str(), "tolva_computer_use.config"},
                     rt::Sig("self")),
        {"self"});
    cls.attr("_warn_on_insufficient_sandbox_headroom",
             rt::import_attr("pydantic", "model_validator")(nb::arg("mode") = "after")(warn));
}

// ---- credentials, masked from the moment settings hold them ------------------------------------

// The settings' credentials are registered for masking in every output of the process by each way a
// settings object comes to hold one, not only by its constructor: pydantic makes copies, pickled
// objects and trusted constructions without running validation, and an assignment changes a field in
// place. Until a client or a run reads the settings, nothing else would register them, and records
// made meanwhile (a library's, the application's) would print them.
void mask_credentials_from_the_start(rt::ClassBuilder& cls, nb::object base_settings) {
    auto registered = [](nb::handle settings) {
        (void)settings_credentials(settings);
        return nb::borrow(settings);
    };
    // Run by pydantic after every validation (the constructor, model_validate and its JSON and
    // string forms) and by model_construct.
    cls.def("model_post_init", "self, context, /", [base_settings, registered](nb::object self, nb::object context) {
        base_settings.attr("model_post_init")(self, context);
        registered(self);
    });
    // A copy's own credentials go with the copy, not with the original it came from.
    cls.def("__copy__", "self",
            [base_settings, registered](nb::object self) { return registered(base_settings.attr("__copy__")(self)); });
    cls.def("__deepcopy__", "self, memo=None", [base_settings, registered](nb::object self, nb::object memo) {
        return registered(base_settings.attr("__deepcopy__")(self, memo));
    });
    // The update is written into the copy's fields directly, past assignment.
    cls.def("model_copy", "self, *, update=None, deep=False",
            [base_settings, registered](nb::object self, nb::object update, nb::object deep) {
                return registered(base_settings.attr("model_copy")(self, nb::arg("update") = update,
                                                                  nb::arg("deep") = deep));
            });
    // Unpickling.
    cls.def("__setstate__", "self, state", [base_settings, registered](nb::object self, nb::object state) {
        base_settings.attr("__setstate__")(self, state);
        registered(self);
    });
    cls.def("__setattr__", "self, name, value",
            [base_settings, registered](nb::object self, nb::object name, nb::object value) {
                base_settings.attr("__setattr__")(self, name, value);
                registered(self);
            });
}

void init_config(nb::module_ m) {
    // Refusals are ConfigError; the settings' one warning goes through the "config" component.
    rt::import_submodule("errors");
    rt::import_submodule("observability.logging");

    nb::object base_settings = rt::import_attr("pydantic_settings", "BaseSettings");
    nb::object field_fn = rt::import_attr("pydantic", "Field");

    rt::ClassBuilder cls("TolvaComputerUseConfig", m);
    cls.base(base_settings);
    cls.doc(
        "Settings of the computer-use kit: explicit values, then TOLVACU_* environment variables, "
        "then the .env file, then defaults.");

    nb::dict annotations;
    for (const FieldSpec& f : kFields) {
        annotations[f.name] = annotation_for(f);
        if (std::string_view(f.name) == "sensitive_data") {
            // The secret values must never reach a text form or a dump.
            cls.attr(f.name,
                     field_fn(nb::arg("default") = nb::none(), nb::arg("repr") = false, nb::arg("exclude") = true));
        } else {
            cls.attr(f.name, default_for(f));
        }
    }
    cls.attr("__annotations__", annotations);

    // Our methods are C++ function objects, which pydantic would otherwise take for
    // unannotated fields.
    nb::object probe = rt::function([](nb::object) {}, {"_probe"});
    nb::dict model_config;
    model_config["env_prefix"] = "TOLVACU_";
    model_config["env_file"] = ".env";
    model_config["env_file_encoding"] = "utf-8";
    model_config["extra"] = "ignore";
    // A refused value is otherwise echoed in the error text, and the refused value may be an
    // API key, a header token or the whole sensitive-data map.
    model_config["hide_input_in_errors"] = true;
    model_config["ignored_types"] = nb::make_tuple(probe.type());
    cls.attr("model_config", model_config);

    // Recent releases of the settings library match constructor keywords without regard to
    // case, like environment names. A keyword counts only under the field's exact name; any
    // other is dropped here, as every key that names no field is. Names with a leading
    // underscore are the library's own per-call options (_env_file, ...) and pass through.
    cls.def("__init__", "self, *args, **kwargs", [base_settings](nb::object self, nb::tuple args, nb::dict kwargs) {
        nb::dict fields = nb::borrow<nb::dict>(self.type().attr("model_fields"));
        nb::dict kept;
        for (auto [key, value] : kwargs) {
            // Read as code points: a name need not be valid UTF-8 to be dropped.
            bool option = PyUnicode_GET_LENGTH(key.ptr()) > 0 && PyUnicode_READ_CHAR(key.ptr(), 0) == '_';
            if (fields.contains(key) || option) kept[key] = value;
        }
        base_settings.attr("__init__")(self, *args, **kept);
    });
    // Signature tools (and pydantic's own __signature__) follow this to the base's parameters.
    cls.namespace_()["__init__"].attr("__wrapped__") = base_settings.attr("__init__");
    cls.def("__repr_args__", "self", &repr_args);
    cls.def("__str__", "self", [](nb::object self) { return nb::repr(self); });
    cls.def("apply", "self, mutate_env=False", &apply,
            rt::doc("Export the model vendors' API keys to the process environment when mutate_env is true."));
    cls.def("resolved_agents_max_steps", "self", &resolved_agents_max_steps,
            rt::doc("The Agent S step budget: agents_max_steps when set, else max_steps."));
    cls.def("stuck_patterns", "self", &stuck_patterns,
            rt::doc("The stuck phrases of agent_stuck_patterns, trimmed and lower-cased, empty ones dropped."));
    cls.def("validate_for_sandbox", "self", &validate_for_sandbox,
            rt::doc("Check that the selected sandbox, agent and artifact store have the credentials and model they "
                    "need; raises ConfigError otherwise."));
    add_validators(cls);
    mask_credentials_from_the_start(cls, base_settings);

    cls.build();
}

}  // namespace

}  // namespace tolva::cu::config

TOLVA_SUBMODULE("config", tolva::cu::config::init_config);
