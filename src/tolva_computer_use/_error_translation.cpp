// tolva_computer_use._error_translation: raw provider failures become errors of the hierarchy
// here and nowhere else. The error class is chosen in one place (from the HTTP status where the
// failure carries one); the error's message is the class's reviewed default or one chosen by the
// caller, never the provider's text; that text and the traceback go only into the debug
// information, masked with the secret values active where the translation happens.
#include "tolva_computer_use/_error_translation.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_secret_matcher.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_urls.hpp"
#include "tolva_computer_use/errors.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu {

namespace error_translation_detail {

constexpr long long kRequestTimeout = 408;
constexpr long long kClientErrors[2] = {400, 500};  // [first, past the last)
// The provisioning errors chosen by status; any other definitive rejection is
// SandboxRejectedError and anything else SandboxProvisionError.
struct StatusClass {
    long long status;
    Error error;
};
constexpr std::array<StatusClass, 3> kProvisionErrorByStatus = {{
    {401, Error::SandboxAuthError},
    {403, Error::SandboxAuthError},
    {429, Error::SandboxRateLimitError},
}};
constexpr std::array<const char*, 8> kArtifactConfigCodes = {
    "AccessDenied", "InvalidAccessKeyId", "SignatureDoesNotMatch", "NoSuchBucket", "PermanentRedirect", "301", "401",
    "403"};
constexpr std::array<long long, 3> kArtifactConfigStatuses = {301, 401, 403};

void require_kit_class(nb::handle error_cls) {
    bool ok = PyType_Check(error_cls.ptr()) && rt::is_subclass(error_cls, err::TolvaComputerUseError);
    if (!ok) {
        rt::raise(PyExc_TypeError,
                  "error_cls must be a class of the kit's error hierarchy, not " + rt::safe_repr(error_cls));
    }
}

nb::dict failure_info(nb::handle error_cls, nb::handle operation, nb::handle error_type, nb::handle detail,
                      const SecretMask& mask) {
    require_kit_class(error_cls);
    if (!PyUnicode_Check(detail.ptr())) {
        rt::raise(PyExc_TypeError, "detail must be a str, not " + rt::type_name_of(detail));
    }
    // Masked before trimming: trimming first would cut the edge off a secret that ends in white
    // space (a password read with its trailing newline) and leave the rest of it unmatched. For
    // any other secret the order makes no difference.
    nb::object text = mask_text(detail, mask).attr("strip")();
    if (nb::len(text) == 0) text = mask_text(nb::str("no detail"), mask);
    nb::dict info;
    info["class_name"] = error_cls.attr("__name__");
    info["error_type"] = error_type;
    info["original_message"] = text;
    info["operation"] = operation;
    return info;
}

}  // namespace error_translation_detail

nb::str exception_text(nb::handle exc) {
    PyObject* text = PyObject_Str(exc.ptr());
    if (text) return nb::steal<nb::str>(text);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return nb::str("<exception str() failed>");
}

namespace error_translation_detail {

nb::dict exception_info(nb::handle error_cls, nb::handle exc, nb::handle operation) {
    SecretMaskPtr mask = output_mask(exc);
    nb::handle type = exc.type();
    nb::str error_type = nb::str("{}.{}").format(type.attr("__module__"), type.attr("__qualname__"));
    nb::dict info = failure_info(error_cls, operation, error_type, exception_text(exc), *mask);
    // The text the interpreter prints for an uncaught failure, chained failures included.
    nb::object lines = rt::cached_import("traceback", "format_exception")(exc);
    info["traceback"] = mask_text(nb::str("").attr("join")(lines), *mask);
    return info;
}

// The status as Python sees it (an int, or None), from the first source that has one: the
// `status_code` attribute, the S3 client's error response, or a "NNN:" prefix of the message.
// An attribute's int is returned as given, however large.
nb::object status_object(nb::handle exc) {
    nb::object code = nb::getattr(exc, "status_code", nb::none());
    if (PyLong_Check(code.ptr())) return code;

    nb::object response = nb::getattr(exc, "response", nb::none());
    if (PyDict_Check(response.ptr())) {
        nb::object metadata = nb::borrow<nb::dict>(response).attr("get")("ResponseMetadata");
        if (!PyDict_Check(metadata.ptr())) return nb::none();
        nb::object status = nb::borrow<nb::dict>(metadata).attr("get")("HTTPStatusCode");
        if (PyLong_Check(status.ptr())) return status;
        return nb::none();
    }

    // "^\s*(\d{3})\s*:" in the Unicode sense: any white space, any decimal digit by its value.
    nb::str text = exception_text(exc);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    Py_ssize_t i = 0;
    while (i < n && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
    long status = 0;
    for (int digits = 0; digits < 3; ++digits, ++i) {
        if (i >= n) return nb::none();
        int value = Py_UNICODE_TODECIMAL(PyUnicode_READ(kind, data, i));
        if (value < 0) return nb::none();
        status = status * 10 + value;
    }
    while (i < n && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
    if (i < n && PyUnicode_READ(kind, data, i) == ':') return nb::int_(status);
    return nb::none();
}

bool artifact_config_failure(nb::handle exc) {
    nb::object response = nb::getattr(exc, "response", nb::none());
    if (PyDict_Check(response.ptr())) {
        nb::object error = nb::borrow<nb::dict>(response).attr("get")("Error");
        if (PyDict_Check(error.ptr())) {
            nb::object code = nb::borrow<nb::dict>(error).attr("get")("Code");
            if (PyUnicode_Check(code.ptr())) {
                // Compared as text: a code that is no valid UTF-8 simply matches none.
                for (const char* known : kArtifactConfigCodes) {
                    if (PyUnicode_CompareWithASCIIString(code.ptr(), known) == 0) return true;
                }
            }
        }
    }
    auto status = provider_status(exc);
    if (!status) return false;
    for (long long s : kArtifactConfigStatuses) {
        if (*status == s) return true;
    }
    return false;
}

// The failures to connect of the HTTP libraries the sandbox SDKs use ("httpx2" is its later
// releases' name), as (module, class): a library not loaded has no such failure to give.
constexpr std::pair<const char*, const char*> kConnectFailures[] = {
    {"httpx", "ConnectError"}, {"httpx", "ConnectTimeout"}, {"httpx2", "ConnectError"}, {"httpx2", "ConnectTimeout"}};
// What a user checks when the sandbox service cannot be reached, by the operation's component.
constexpr std::pair<std::string_view, const char*> kUnreachedAdvice[] = {
    {"e2b", "Check E2B_DOMAIN (or E2B_API_URL) and the network."},
    {"opensandbox", "Check TOLVACU_OPENSANDBOX_URL and the network."},
};
constexpr const char* kUnreachedAdviceOtherwise = "Check the service's address and the network.";

bool is_connect_failure(nb::handle exc) {
    nb::handle modules = rt::cached_import("sys", "modules");
    for (const auto& [module, name] : kConnectFailures) {
        nb::object loaded = modules.attr("get")(module);
        if (loaded.is_none()) continue;
        nb::object cls = rt::attr_or_none(loaded, name);
        if (!cls.is_none() && PyType_Check(cls.ptr()) && rt::is_instance(exc, cls)) return true;
    }
    return false;
}

// The scheme and authority of the address of the request that `exc` failed on, its credentials
// masked; empty when it names none. httpx's `request` raises when the failure carries no request.
std::string request_origin(nb::handle exc) {
    nb::object request = nb::steal(PyObject_GetAttrString(exc.ptr(), "request"));
    if (!request.is_valid()) {
        PyErr_Clear();
        return {};
    }
    nb::object url = rt::attr_or_none(request, "url");
    if (url.is_none()) return {};
    nb::object text = nb::steal(PyObject_Str(url.ptr()));
    if (!text.is_valid()) {
        PyErr_Clear();
        return {};
    }
    std::string address = rt::utf8(text);
    size_t authority = address.find("://");
    if (authority == std::string::npos) return {};
    address.resize(std::min(address.find_first_of("/?#", authority + 3), address.size()));
    if (auto masked = mask_url_credentials(address, kSecretMask)) return *masked;
    return address;
}

nb::handle provision_class(nb::handle exc) {
    auto status = provider_status(exc);
    for (const StatusClass& entry : kProvisionErrorByStatus) {
        if (status && *status == entry.status) return error_class(entry.error);
    }
    if (is_definitive_rejection(exc)) return err::SandboxRejectedError;
    return err::SandboxProvisionError;
}

}  // namespace error_translation_detail

namespace et = error_translation_detail;

nb::dict failure_debug_info(nb::handle error_cls, std::string_view operation, std::string_view error_type,
                            nb::handle detail) {
    return et::failure_info(error_cls, rt::str_of(operation), rt::str_of(error_type), detail, *output_mask());
}

nb::dict build_debug_info(nb::handle error_cls, nb::handle exc, std::string_view operation) {
    return et::exception_info(error_cls, exc, rt::str_of(operation));
}

namespace {

// `value` masked, or null when nothing in it was a secret (the same object came back).
nb::object masked_or_null(nb::handle value, const SecretMaskPtr& mask) {
    nb::object out = mask_output_with(value, mask);
    return out.is(value) || rt::compare(out, value, Py_EQ) ? nb::object() : out;
}

// `value` (a field's text or container) masked as a value of its own type, or null when nothing in
// it was a secret or it cannot be rebuilt as its type: a named tuple (a parsed address) is made
// again from its masked items; any other subclass of a container or of str is left as it is, as
// its owner may rely on its type.
nb::object masked_field_or_null(nb::handle value, const SecretMaskPtr& mask) {
    PyObject* p = value.ptr();
    bool exact = PyUnicode_CheckExact(p) || PyBytes_CheckExact(p) || PyList_CheckExact(p) || PyTuple_CheckExact(p) ||
                 PyDict_CheckExact(p);
    if (exact) return masked_or_null(value, mask);
    nb::object make = PyTuple_Check(p) ? rt::attr_or_none(value.type(), "_make") : nb::none();
    if (make.is_none()) return nb::object();
    nb::object items = masked_or_null(nb::tuple(nb::borrow<nb::tuple>(value)), mask);
    return items.is_valid() ? make(items) : nb::object();
}

// Masks the text fields of `target`'s instance (an exception, or an error record it holds, to a
// depth of `depth` records) in place. A field that refuses the masked value keeps its own.
void mask_fields_in_place(nb::handle target, const SecretMaskPtr& mask, int depth) {
    auto set = [&](nb::handle name, nb::handle value) {
        if (PyObject_SetAttr(target.ptr(), name.ptr(), value.ptr()) < 0) PyErr_Clear();
    };
    nb::object fields = rt::attr_or_none(target, "__dict__");
    if (!PyDict_Check(fields.ptr())) return;
    for (auto [key, value] : nb::dict(nb::borrow<nb::dict>(fields))) {
        if (!PyUnicode_Check(key.ptr())) continue;
        if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyList_Check(value.ptr()) ||
            PyTuple_Check(value.ptr()) || PyDict_Check(value.ptr())) {
            if (nb::object masked = masked_field_or_null(value, mask); masked.is_valid()) set(key, masked);
        } else if (depth > 0 && !PyExceptionInstance_Check(value.ptr()) && !PyType_Check(value.ptr())) {
            mask_fields_in_place(value, mask, depth - 1);
        }
    }
}

// A codec's failure keeps the whole text it worked on (`object`: a str, or bytes for a decoding)
// and the span it failed at, beside its arguments: the text is masked with the span moved along,
// so that the failure still points at the same characters of what is left, and its arguments
// are rebuilt from the masked fields. Gives false for any other exception.
bool mask_codec_failure_in_place(nb::handle exc, const SecretMaskPtr& mask) {
    using Get = int (*)(PyObject*, Py_ssize_t*);
    using Set = int (*)(PyObject*, Py_ssize_t);
    Get get_start = nullptr, get_end = nullptr;
    Set set_start = nullptr, set_end = nullptr;
    bool translating = false;
    if (rt::is_instance(exc, PyExc_UnicodeEncodeError)) {
        get_start = PyUnicodeEncodeError_GetStart, get_end = PyUnicodeEncodeError_GetEnd;
        set_start = PyUnicodeEncodeError_SetStart, set_end = PyUnicodeEncodeError_SetEnd;
    } else if (rt::is_instance(exc, PyExc_UnicodeDecodeError)) {
        get_start = PyUnicodeDecodeError_GetStart, get_end = PyUnicodeDecodeError_GetEnd;
        set_start = PyUnicodeDecodeError_SetStart, set_end = PyUnicodeDecodeError_SetEnd;
    } else if (rt::is_instance(exc, PyExc_UnicodeTranslateError)) {
        get_start = PyUnicodeTranslateError_GetStart, get_end = PyUnicodeTranslateError_GetEnd;
        set_start = PyUnicodeTranslateError_SetStart, set_end = PyUnicodeTranslateError_SetEnd;
        translating = true;
    } else {
        return false;
    }
    nb::object object = rt::attr_or_none(exc, "object");
    Py_ssize_t start = 0, end = 0;
    bool spanned = (PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr())) && get_start(exc.ptr(), &start) == 0 &&
                   get_end(exc.ptr(), &end) == 0;
    if (!spanned) {
        PyErr_Clear();
        return false;  // an instance built without its fields: masked as any other exception
    }
    nb::object masked = mask_spanned(object, *mask, start, end);
    if (!masked.is(object)) {
        if (PyObject_SetAttrString(exc.ptr(), "object", masked.ptr()) < 0 || set_start(exc.ptr(), start) < 0 ||
            set_end(exc.ptr(), end) < 0) {
            PyErr_Clear();
        }
    }
    for (const char* field : {"encoding", "reason"}) {
        nb::object value = rt::attr_or_none(exc, field);
        if (!PyUnicode_Check(value.ptr())) continue;
        if (nb::object text = masked_or_null(value, mask); text.is_valid()) {
            if (PyObject_SetAttrString(exc.ptr(), field, text.ptr()) < 0) PyErr_Clear();
        }
    }
    // The arguments as the type's constructor takes them, from the masked fields; arguments of
    // another shape (a subclass's own) are masked as any exception's.
    nb::object args = exc.attr("args");
    size_t arity = translating ? 4 : 5;
    if (PyTuple_Check(args.ptr()) && nb::len(args) == arity) {
        nb::object span = nb::make_tuple(rt::attr_or_none(exc, "object"), start, end, rt::attr_or_none(exc, "reason"));
        nb::object rebuilt = translating ? span : nb::make_tuple(rt::attr_or_none(exc, "encoding")) + span;
        if (PyObject_SetAttrString(exc.ptr(), "args", rebuilt.ptr()) < 0) PyErr_Clear();
    } else if (nb::object masked_args = masked_or_null(args, mask); masked_args.is_valid()) {
        if (PyObject_SetAttrString(exc.ptr(), "args", masked_args.ptr()) < 0) PyErr_Clear();
    }
    return true;
}

// Masks one raw exception's own words where a traceback reads them: its arguments, the text
// fields of its instance (and of the error records it holds, to `record_depth`) and its notes.
void mask_exception_in_place(nb::handle exc, const SecretMaskPtr& mask, int record_depth) {
    if (!mask_codec_failure_in_place(exc, mask)) {
        if (nb::object args = masked_or_null(exc.attr("args"), mask); args.is_valid()) {
            if (PyObject_SetAttrString(exc.ptr(), "args", args.ptr()) < 0) PyErr_Clear();
        }
    }
    mask_fields_in_place(exc, mask, record_depth);
}

}  // namespace

void mask_failure_chain(nb::handle exc, int record_depth) {
    if (!exc.is_valid() || exc.is_none() || !PyExceptionInstance_Check(exc.ptr())) return;
    SecretMaskPtr mask = output_mask(exc);
    std::vector<nb::handle> pending{exc};
    std::vector<PyObject*> seen;
    while (!pending.empty() && seen.size() < 64) {
        nb::handle current = pending.back();
        pending.pop_back();
        if (std::find(seen.begin(), seen.end(), current.ptr()) != seen.end()) continue;
        seen.push_back(current.ptr());
        // The kit's own errors were masked when they were made; a raw failure says what the
        // service said, credentials it echoed included.
        if (!rt::is_instance(current, err::TolvaComputerUseError)) mask_exception_in_place(current, mask, record_depth);
        for (PyObject* next : {PyException_GetCause(current.ptr()), PyException_GetContext(current.ptr())}) {
            if (!next) continue;
            pending.push_back(next);
            Py_DECREF(next);  // kept by the exception it hangs from
        }
        nb::object members = rt::attr_or_none(current, "exceptions");
        if (rt::is_instance(current, PyExc_BaseExceptionGroup) && PyTuple_Check(members.ptr())) {
            for (nb::handle member : nb::borrow<nb::tuple>(members)) pending.push_back(member);
        }
    }
}

nb::object translate_error(nb::handle exc, std::string_view operation, nb::handle error_cls, nb::handle message) {
    // Whatever the kit raises from this failure carries it as its cause: tracebacks print it.
    mask_failure_chain(exc);
    nb::dict info = build_debug_info(error_cls, exc, operation);
    return error_cls(message, nb::arg("debug_info") = info);
}

nb::object reclassify(nb::handle error, nb::handle error_cls, nb::handle message) {
    et::require_kit_class(error_cls);
    // A copy (dict order kept, so class_name keeps its place): the given error keeps its mapping.
    nb::object info = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))(error.attr("debug_info"));
    info["class_name"] = error_cls.attr("__name__");
    return error_cls(message, nb::arg("debug_info") = info);
}

// The status as a machine integer. One beyond its range is held at the nearest end, which every
// status range and table here classifies as it would the exact value: as no known status.
std::optional<long long> provider_status(nb::handle exc) {
    nb::object status = et::status_object(exc);
    if (status.is_none()) return std::nullopt;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(status.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return value;
}

bool is_definitive_rejection(nb::handle exc) {
    auto status = provider_status(exc);
    return status && *status >= et::kClientErrors[0] && *status < et::kClientErrors[1] &&
           *status != et::kRequestTimeout;
}

nb::object first_in_chain(nb::handle exc, const std::function<bool(nb::handle)>& matches) {
    std::vector<PyObject*> seen;
    nb::object current = nb::borrow(exc);
    for (int depth = 0; depth < 16 && current.is_valid() && !current.is_none(); ++depth) {
        if (!PyExceptionInstance_Check(current.ptr())) break;
        if (std::find(seen.begin(), seen.end(), current.ptr()) != seen.end()) break;
        seen.push_back(current.ptr());
        if (matches(current)) return current;
        PyObject* next = PyException_GetCause(current.ptr());
        if (!next) next = PyException_GetContext(current.ptr());
        current = nb::steal(next);
    }
    return nb::object();
}

std::optional<std::string> unreached_service(nb::handle exc) {
    nb::object failure = first_in_chain(exc, et::is_connect_failure);
    if (!failure.is_valid()) return std::nullopt;
    return et::request_origin(failure);
}

nb::object provision_error(nb::handle exc, std::string_view operation, nb::handle message) {
    if (!message.is_valid() || message.is_none()) {
        // A service out of reach is the user's to mend (an address, a network): the error says
        // where the kit looked, as the model service's errors do.
        if (auto address = unreached_service(exc)) {
            const char* advice = et::kUnreachedAdviceOtherwise;
            std::string_view component = operation.substr(0, operation.find('.'));
            for (const auto& [name, text] : et::kUnreachedAdvice) {
                if (component == name) advice = text;
            }
            std::string where = address->empty() ? "" : " at " + *address;
            nb::object reached = mask_output(rt::str_of("The sandbox service" + where + " could not be reached. " + advice));
            return translate_error(exc, operation, et::provision_class(exc), reached);
        }
    }
    return translate_error(exc, operation, et::provision_class(exc), message);
}

nb::object artifact_error(nb::handle exc, std::string_view operation) {
    nb::handle cls = et::artifact_config_failure(exc) ? err::ArtifactConfigError : err::ArtifactStoreError;
    return translate_error(exc, operation, cls, nb::none());
}

nb::object as_sdk_error(nb::handle exc, std::string_view operation, nb::handle error_cls) {
    if (rt::is_instance(exc, err::TolvaComputerUseError)) return nb::borrow(exc);
    // Out of descriptors, any operation fails somewhere; the class's "try again, contact support"
    // would hide a limit the user can raise.
    nb::object message = descriptors_exhausted(exc) ? nb::object(nb::str(kDescriptorsExhausted)) : nb::none();
    nb::object error =
        translate_error(exc, operation, error_cls.is_valid() ? error_cls : err::InternalError, message);
    // As if raised from `exc`: the cause is set and the implicit context suppressed.
    if (PyExceptionInstance_Check(error.ptr())) {
        rt::set_cause(error, exc);
    } else {
        error.attr("__cause__") = exc;
    }
    return error;
}

// ---- causes a user can mend -------------------------------------------------------------------

const char* const kDescriptorsExhausted =
    "The process ran out of file descriptors (too many open files). Raise the limit (ulimit -n, or "
    "LimitNOFILE for a service), or run fewer tasks at once, then run the task again.";

bool descriptors_exhausted(nb::handle exc) {
    nb::object found = first_in_chain(exc, [](nb::handle e) {
        if (!rt::is_instance(e, PyExc_OSError)) return false;
        nb::object code = rt::attr_or_none(e, "errno");
        return PyLong_Check(code.ptr()) && (rt::equals(code, nb::int_(EMFILE)) || rt::equals(code, nb::int_(ENFILE)));
    });
    return found.is_valid();
}

std::string excerpt(nb::handle text, size_t limit) {
    // Masked before anything is cut, so that no cut leaves part of a secret unmatched.
    nb::object masked = mask_output(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(masked.ptr());
    int kind = PyUnicode_KIND(masked.ptr());
    const void* data = PyUnicode_DATA(masked.ptr());
    std::u32string out;
    bool blank = true;  // no blank at the start
    for (Py_ssize_t i = 0; i < n && out.size() <= limit; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // White space, controls and anything else not printable (a terminal's escapes) become one blank.
        if (Py_UNICODE_ISSPACE(c) || !Py_UNICODE_ISPRINTABLE(c)) {
            if (!blank) out.push_back(U' ');
            blank = true;
            continue;
        }
        out.push_back(c);
        blank = false;
    }
    bool cut = out.size() > limit;
    if (cut) out.resize(limit);
    while (!out.empty() && out.back() == U' ') out.pop_back();
    if (cut) out += U"...";
    nb::object back = nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                          static_cast<Py_ssize_t>(out.size())));
    if (!back.is_valid()) throw nb::python_error();
    return rt::utf8(back);
}

namespace {

constexpr const char* kCheckKey =
    "Check the API key (OPENAI_API_KEY or TOLVACU_OPENAI_API_KEY) and what it is allowed to use.";
constexpr const char* kCheckAddress =
    "Check OPENAI_BASE_URL: the service's address ends in /v1 (as in https://api.openai.com/v1), and the service "
    "must offer the model named by TOLVACU_MODEL.";
constexpr const char* kCheckReach = "Check OPENAI_BASE_URL and the network.";
constexpr const char* kCheckLimits =
    "Wait a while, or check the rate limits and the quota of the key's account, then run the task again.";
constexpr const char* kCheckRequest =
    "Check TOLVACU_MODEL (a model that offers the computer tool) and OPENAI_BASE_URL, then run the task again.";
constexpr const char* kCheckService =
    "Run the task again later; if it keeps failing, check the service's status.";
constexpr const char* kCheckSpeaks =
    "Check OPENAI_BASE_URL: it must name a service that speaks the OpenAI Responses API.";

// The address a failed request went to, its credentials masked; nullopt when the failure names none.
std::optional<std::string> model_request_address(nb::handle exc) {
    nb::object request = nb::steal(PyObject_GetAttrString(exc.ptr(), "request"));
    if (!request.is_valid()) {
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object url = rt::attr_or_none(request, "url");
    if (url.is_none()) return std::nullopt;
    nb::str text(url);
    rt::Utf8 view = rt::utf8_view(text);
    if (auto masked = mask_url_credentials(view.view, kSecretMask)) return masked;
    return std::string(view.view);
}

// What an error answer said: the message of its error object when it has one, else its body.
std::string said_by(nb::handle exc) {
    nb::object body = rt::attr_or_none(exc, "body");
    if (PyDict_Check(body.ptr())) {
        nb::object message = nb::borrow<nb::dict>(body).attr("get")("message");
        if (PyUnicode_Check(message.ptr())) return excerpt(message);
    }
    if (PyUnicode_Check(body.ptr())) return excerpt(body);
    nb::object response = rt::attr_or_none(exc, "response");
    if (response.is_none()) return {};
    nb::object text = nb::steal(PyObject_GetAttrString(response.ptr(), "text"));
    if (!text.is_valid()) {
        PyErr_Clear();
        return {};
    }
    return PyUnicode_Check(text.ptr()) ? excerpt(text) : std::string();
}

nb::object model_error(nb::handle exc, std::string_view operation, const std::string& what, const char* advice) {
    nb::object message = mask_output(rt::str_of("The model service " + what + ". " + advice));
    return translate_error(exc, operation, err::AgentError, message);
}

}  // namespace

nb::object model_service_error(nb::handle exc, std::string_view operation) {
    if (rt::is_instance(exc, err::TolvaComputerUseError)) return nb::borrow(exc);
    if (descriptors_exhausted(exc)) {
        nb::object message = mask_output(rt::str_of(
            std::string("The model service could not be asked: ") + kDescriptorsExhausted));
        return translate_error(exc, operation, err::AgentError, message);
    }
    auto address = model_request_address(exc);
    std::string at = address ? " for " + *address : "";
    if (rt::is_instance(exc, rt::import_attr("openai", "APIStatusError"))) {
        auto status = provider_status(exc);
        if (!status) return nb::borrow(exc);
        nb::object response = rt::attr_or_none(exc, "response");
        nb::object phrase = response.is_none() ? nb::none() : rt::attr_or_none(response, "reason_phrase");
        std::string answered = "answered " + std::to_string(*status);
        if (PyUnicode_Check(phrase.ptr()) && PyUnicode_GET_LENGTH(phrase.ptr()) > 0) {
            answered += " " + excerpt(phrase, 60);
        }
        answered += at;
        if (*status == 401 || *status == 403) return model_error(exc, operation, answered, kCheckKey);
        if (*status == 404) return model_error(exc, operation, answered, kCheckAddress);
        std::string said = said_by(exc);
        std::string quote = said.empty() ? "" : " (\"" + said + "\")";
        if (*status == 429) {
            return model_error(exc, operation, "limits the requests: it " + answered + quote + ", also after the "
                               "client's retries", kCheckLimits);
        }
        if (*status >= 400 && *status < 500) {
            return model_error(exc, operation, "refused the request: it " + answered + quote, kCheckRequest);
        }
        if (*status >= 500 && *status < 600) {
            return model_error(exc, operation, "failed: it " + answered + quote + ", also after the client's retries",
                               kCheckService);
        }
        return model_error(exc, operation, "answered wrongly: it " + answered + quote, kCheckSpeaks);
    }
    if (rt::is_instance(exc, rt::import_attr("openai", "APITimeoutError"))) {
        std::string what = address ? "at " + *address + " did not answer in time" : "did not answer in time";
        return model_error(exc, operation, what + ", also after the client's retries", kCheckService);
    }
    if (rt::is_instance(exc, rt::import_attr("openai", "APIConnectionError"))) {
        std::string what = address ? "at " + *address + " could not be reached" : "could not be reached";
        return model_error(exc, operation, what, kCheckReach);
    }
    if (rt::is_instance(exc, rt::import_attr("openai", "APIResponseValidationError"))) {
        return model_error(exc, operation, "answered wrongly: its answer is not a Responses API answer", kCheckSpeaks);
    }
    nb::object bad_json = first_in_chain(exc, [](nb::handle e) {
        return rt::is_instance(e, rt::cached_import("json", "JSONDecodeError"));
    });
    if (bad_json.is_valid()) {
        nb::object doc = rt::attr_or_none(bad_json, "doc");
        std::string said = PyUnicode_Check(doc.ptr()) ? excerpt(doc) : std::string();
        std::string quote = said.empty() ? " (an empty body)" : " (\"" + said + "\")";
        return model_error(exc, operation, "answered wrongly: its answer is not valid JSON" + quote, kCheckSpeaks);
    }
    return nb::borrow(exc);
}

}  // namespace tolva::cu

namespace {

namespace cu = tolva::cu;
namespace et = tolva::cu::error_translation_detail;

void init_error_translation(nb::module_ m) {
    rt::import_submodule("errors");
    rt::import_submodule("_sensitive_data");
    m.attr("DebugInfo") = rt::cached_import("tolvallm_core.exceptions", "DebugInfo");

    // The rules as data, for callers that want them; the functions below apply them in C++.
    m.attr("_STATUS_PREFIX") = rt::cached_import("re", "compile")(R"(^\s*(\d{3})\s*:)");
    m.attr("_CLIENT_ERRORS") =
        nb::borrow(reinterpret_cast<PyObject*>(&PyRange_Type))(et::kClientErrors[0], et::kClientErrors[1]);
    m.attr("_REQUEST_TIMEOUT") = et::kRequestTimeout;
    nb::dict by_status;
    for (const et::StatusClass& entry : et::kProvisionErrorByStatus) {
        by_status[nb::int_(entry.status)] = cu::error_class(entry.error);
    }
    m.attr("_PROVISION_ERROR_BY_STATUS") = by_status;
    nb::list codes;
    for (const char* c : et::kArtifactConfigCodes) codes.append(c);
    m.attr("_ARTIFACT_CONFIG_CODES") = nb::frozenset(codes);
    nb::list statuses;
    for (long long s : et::kArtifactConfigStatuses) statuses.append(s);
    m.attr("_ARTIFACT_CONFIG_STATUSES") = nb::frozenset(statuses);

    rt::def(
        m, "sanitize", "text", [](nb::object text) { return cu::mask_text(text); },
        rt::doc("The text with the secret values active in the current context masked."));
    rt::def(m, "failure_debug_info", "error_cls, *, operation, error_type, detail", &cu::failure_debug_info,
            rt::doc("Debug information for a failure without an exception object."));
    rt::def(m, "build_debug_info", "error_cls, exc, *, operation", &cu::build_debug_info,
            rt::doc("Debug information for a raw failure, its masked traceback included."));
    rt::def(m, "translate_error", "exc, *, operation, error_cls, message=None", &cu::translate_error,
            rt::doc("A new `error_cls` describing `exc`; the caller raises it from `exc`."));
    rt::def(m, "reclassify", "error, error_cls, message=None", &cu::reclassify,
            rt::doc("A new `error_cls` carrying `error`'s debug information under its own class name."));
    rt::def(m, "provider_status", "exc", &et::status_object, rt::doc("The HTTP status a failure carries, or None."));
    rt::def(m, "is_definitive_rejection", "exc", &cu::is_definitive_rejection,
            rt::doc("Whether the provider definitively refused the request (4xx but 408)."));
    rt::def(m, "provision_error", "exc, *, operation, message=None", &cu::provision_error,
            rt::doc("The provisioning error for a failed sandbox creation."));
    rt::def(m, "artifact_error", "exc, *, operation", &cu::artifact_error,
            rt::doc("The artifact-store error for an object-store failure."));
    rt::def(m, "_is_artifact_config_failure", "exc", &et::artifact_config_failure);
    rt::def(m, "as_sdk_error", "exc, *, operation, error_cls", &cu::as_sdk_error,
            rt::Default{"error_cls", nb::borrow(cu::err::InternalError)},
            rt::doc("`exc` when it is already an error of the kit, else a new `error_cls` caused by it."));
}

}  // namespace

TOLVA_SUBMODULE("_error_translation", init_error_translation);
