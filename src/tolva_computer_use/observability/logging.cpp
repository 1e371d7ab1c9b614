// tolva_computer_use.observability.logging: structured logging for the whole kit.
//
// structlog does the work; this module configures it for the process and supplies the kit's two
// processors, both C++: secret masking (after the exception has been rendered to text, with the
// values active in the calling context plus those captured by the errors of the logged
// exception's chain) and personal-data masking through the observability library. Output is left
// to the application's handlers: the kit's root logger only gets a null handler.
//
// A line is masked by walking it once: text at any depth of nested dicts, lists and tuples is
// masked, keys are kept, and every container is copied once (memoised, so shared and
// self-referencing containers neither duplicate nor loop). Any other value (bytes, an exception,
// an arbitrary object) reaches the renderer as its repr(); the secret processor therefore masks
// that rendered text too and puts it in place of the object when a secret value shows in it, so
// a secret cannot leave through a non-text field. Numbers, booleans and None always keep their
// type.
//
// The client libraries the kit drives log through the standard library on their own: their records
// are masked by a record factory (_logging_records.cpp).
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/_logging.hpp"

#include "runtime/runtime.hpp"
#include "runtime/nested.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::logging_detail {

// Libraries that log at INFO what the kit's own lines already say. The model client logs each of
// its requests through its HTTP library, "httpx" or, in its later releases, "httpx2".
constexpr const char* kNoisyThirdPartyLoggers[] = {
    "LiteLLM", "e2b.api", "e2b.api.client_sync", "httpx", "httpx2", "desktopenv.agent", "desktopenv",
};
// Client libraries whose every warning and error is a failure they raise to the kit (or a retry on
// the way to one): the kit says in its own lines what it made of it, so above debug only what they
// call critical is let through. OpenSandbox's SDK logs each failed request, each of its transport's
// retries and each failed command, the last with its traceback.
constexpr const char* kQuietedClientLoggers[] = {"opensandbox"};

// structlog is looked up at each use, so that an application or a test that replaces one of its
// functions sees the replacement used; the standard library's logging never changes.
nb::object structlog_fn(const char* module, const char* name) { return rt::import_attr(module, name); }
nb::handle logging_fn(const char* name) { return rt::cached_import("logging", name); }

// ---- walking a line -------------------------------------------------------------------------

// A new dict with the line's keys in order and every text and value walked (rt::map_nested).
nb::object walk_line(nb::handle event_dict, const rt::NestedFn& text, const rt::NestedFn& other, bool keys) {
    if (PyDict_Check(event_dict.ptr())) return rt::map_nested(event_dict, text, other, keys);
    // Another mapping type: its items, in its own order, into the dict that structlog expects.
    nb::dict plain;
    for (nb::handle item : event_dict.attr("items")()) plain[item[0]] = item[1];
    return rt::map_nested(plain, text, other, keys);
}

// ---- masking a line --------------------------------------------------------------------------

// Every text of the line, keys included, with the output mask (the values and the forms writers
// give them); any other value as the renderer will print it (see mask_output).
nb::object mask_line_secrets(nb::handle event_dict, const SecretMaskPtr& mask) {
    if (PyDict_Check(event_dict.ptr())) return mask_output_with(event_dict, mask);
    nb::dict plain;
    for (nb::handle item : event_dict.attr("items")()) plain[item[0]] = item[1];
    return mask_output_with(plain, mask);
}

nb::object mask_line_with(nb::handle event_dict, nb::handle mask) {
    return walk_line(event_dict, [mask](nb::handle s) { return mask(s); }, {}, false);
}

// ---- the processors -------------------------------------------------------------------------

nb::object logged_exception(nb::handle exc_info) {
    if (!exc_info.is_valid() || exc_info.is_none()) return nb::none();
    PyObject* p = exc_info.ptr();
    if (PyExceptionInstance_Check(p)) return nb::borrow(exc_info);
    if (PyTuple_Check(p)) return PyTuple_GET_SIZE(p) >= 2 ? nb::borrow(PyTuple_GET_ITEM(p, 1)) : nb::none();
    if (!rt::truthy(exc_info)) return nb::none();
    // The exception being handled in the calling thread, as sys.exc_info() gives it.
    PyObject* handled = PyErr_GetHandledException();
    return handled ? nb::steal(handled) : nb::none();
}

nb::object render_exc_info_masked(nb::handle logger, nb::handle method, nb::handle event_dict) {
    PyObject* exc_info = nullptr;
    int found = PyMapping_GetOptionalItemString(event_dict.ptr(), "exc_info", &exc_info);
    if (found < 0) throw nb::python_error();
    nb::object exc_value = nb::steal(exc_info);
    // Taken before rendering, which removes the exception from the line.
    SecretMaskPtr mask = output_mask(logged_exception(found ? nb::handle(exc_value) : nb::handle()));
    nb::object line = nb::borrow(event_dict);
    // Without the key, structlog's renderer would leave the line as it is.
    if (found) line = structlog_fn("structlog.processors", "format_exc_info")(logger, method, event_dict);
    // Nothing to mask: the line goes on as it is, without a copy.
    if (mask->empty()) return line;
    return mask_line_secrets(line, mask);
}

// One function object for the process, so that every configuration holds the same processor.
rt::Pinned render_processor_fn;

nb::handle render_processor() {
    if (!render_processor_fn) {
        render_processor_fn = rt::function(
            &render_exc_info_masked, {"_render_exc_info_masked", "_render_exc_info_masked", kModuleName},
            rt::Sig("logger, method, event_dict"),
            rt::doc("Render the line's exception to text, then mask the secret values of the context and of the "
                    "exception's chain in every text of the line."));
    }
    return render_processor_fn;
}

nb::object pii_processor() {
    nb::object mask = pii_masker();
    if (mask.is_none()) return nb::none();
    return rt::function(
        [mask](nb::object, nb::object, nb::object event_dict) { return mask_line_with(event_dict, mask); },
        {"_mask_pii", "_mask_pii", kModuleName}, rt::Sig("_logger, _method, event_dict"),
        rt::doc("Mask personal data in every text of the line."));
}

// ---- the console renderer --------------------------------------------------------------------

bool is_terminal(nb::handle stream) {
    if (stream.is_none()) return false;
    try {
        nb::object isatty = rt::attr_or_none(stream, "isatty");
        return !isatty.is_none() && rt::truthy(isatty());
    } catch (nb::python_error& e) {
        // A closed or detached stream is no terminal.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Whether console lines are coloured, as structlog decides for its own default: never with
// NO_COLOR set, always with FORCE_COLOR, otherwise only when every stream the lines reach is a
// terminal. The lines reach the root logger's handlers; without any, Python's last resort writes
// them to standard error. A handler that is not a stream handler (a file, a socket, the
// application's own) takes plain text.
bool colour_output() {
    nb::handle environ = rt::cached_import("os", "environ");
    if (rt::truthy(environ.attr("get")("NO_COLOR", ""))) return false;
    if (rt::truthy(environ.attr("get")("FORCE_COLOR", ""))) return true;
    nb::object handlers = logging_fn("getLogger")().attr("handlers");
    if (nb::len(handlers) == 0) return is_terminal(rt::import_attr("sys", "stderr"));
    nb::handle stream_handler = logging_fn("StreamHandler");
    for (nb::handle h : handlers) {
        if (!rt::is_instance(h, stream_handler) || !is_terminal(rt::attr_or_none(h, "stream"))) return false;
    }
    return true;
}

nb::object console_renderer() {
    return structlog_fn("structlog.dev", "ConsoleRenderer")(nb::arg("colors") = colour_output());
}

nb::list processors(nb::handle renderer, bool pii_redaction_enabled) {
    nb::list out;
    out.append(structlog_fn("structlog.contextvars", "merge_contextvars"));
    out.append(structlog_fn("structlog.processors", "add_log_level"));
    out.append(structlog_fn("structlog.processors", "TimeStamper")(nb::arg("fmt") = "iso"));
    out.append(structlog_fn("structlog.processors", "StackInfoRenderer")());
    out.append(render_processor());
    if (pii_redaction_enabled) {
        nb::object pii = pii_processor();
        if (!pii.is_none()) out.append(pii);
    }
    out.append(renderer);
    return out;
}

void route_sdk_logger(nb::handle level) {
    nb::object root = logging_fn("getLogger")(nb::str(kSdkLoggerName.data(), kSdkLoggerName.size()));
    root.attr("setLevel")(level);
    nb::handle null_handler = logging_fn("NullHandler");
    for (nb::handle h : root.attr("handlers")) {
        if (rt::is_instance(h, null_handler)) return;
    }
    root.attr("addHandler")(null_handler());
}

void suppress_noisy_loggers(nb::handle level) {
    if (!rt::compare(level, logging_fn("DEBUG"), Py_GT)) return;
    for (const char* name : kNoisyThirdPartyLoggers)
        logging_fn("getLogger")(name).attr("setLevel")(logging_fn("WARNING"));
    for (const char* name : kQuietedClientLoggers)
        logging_fn("getLogger")(name).attr("setLevel")(logging_fn("CRITICAL"));
}

void configure_structlog(nb::handle level, nb::handle renderer, bool pii_redaction_enabled) {
    structlog_fn("structlog", "configure")(
        nb::arg("processors") = processors(renderer, pii_redaction_enabled),
        nb::arg("wrapper_class") = structlog_fn("structlog", "make_filtering_bound_logger")(level),
        nb::arg("context_class") = nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)),
        nb::arg("logger_factory") = structlog_fn("structlog.stdlib", "LoggerFactory")(),
        nb::arg("cache_logger_on_first_use") = false);
    route_sdk_logger(level);
}

// The processors of the kit's own loggers: structlog's configured chain, looked up at each line as
// structlog itself does, with the kit's masking step in front when the chain is not the kit's. An
// application that configured structlog before the kit keeps its chain for its own lines, and the
// kit's lines reach that chain already masked, their exception rendered to masked text.
rt::Pinned kit_processors_class;

nb::object kit_processors_iter(nb::object) {
    nb::object configured = structlog_fn("structlog", "get_config")()["processors"];
    nb::handle mask = render_processor();
    bool ours = false;
    for (nb::handle p : configured) ours = ours || p.is(mask);
    if (ours) return nb::iter(configured);
    nb::list chain;
    chain.append(mask);
    for (nb::handle p : configured) chain.append(p);
    return nb::iter(chain);
}

nb::object logger_for(nb::str component) {
    // A module that gets its logger while the package loads may come before this one.
    if (!kit_processors_class) rt::import_submodule("observability.logging");
    if (!rt::truthy(structlog_fn("structlog", "is_configured")())) {
        configure_structlog(logging_fn("INFO"), console_renderer(), false);
    }
    nb::object name = nb::str(kSdkLoggerName.data(), kSdkLoggerName.size()) + nb::str(".") + component;
    return structlog_fn("structlog", "wrap_logger")(nb::none(), nb::arg("processors") = kit_processors_class.get()(),
                                                    nb::arg("logger_factory_args") = nb::make_tuple(name),
                                                    nb::arg("component") = component);
}

nb::object level_for(nb::handle log_level) {
    nb::object name = nb::str(log_level).attr("upper")();
    nb::object levels = logging_fn("getLevelNamesMapping")();
    return levels.attr("get")(name, logging_fn("INFO"));
}

void init(nb::module_ m) {
    // The masking functions and their context variable.
    rt::import_submodule("_sensitive_data");
    nb::module_::import_("structlog");
    nb::module_::import_("structlog.stdlib");

    m.attr("SDK_LOGGER_NAME") = nb::str(kSdkLoggerName.data(), kSdkLoggerName.size());
    rt::ClassBuilder chain("_KitProcessors", m);
    chain.doc(
        "The processor chain of the kit's loggers: structlog's configured one, masked first when it is not "
        "the kit's.");
    chain.def("__iter__", "self", &kit_processors_iter);
    kit_processors_class = chain.build();
    nb::list noisy;
    for (const char* name : kNoisyThirdPartyLoggers) noisy.append(name);
    m.attr("_NOISY_THIRD_PARTY_LOGGERS") = noisy;
    nb::list quieted;
    for (const char* name : kQuietedClientLoggers) quieted.append(name);
    m.attr("_QUIETED_CLIENT_LOGGERS") = quieted;
    install_record_masking(m);

    rt::def(
        m, "get_logger", "component",
        [](nb::object component) {
            if (!PyUnicode_Check(component.ptr())) {
                rt::raise(PyExc_TypeError, "get_logger() takes the component name as a str, not " +
                                               rt::utf8(nb::str(component.type().attr("__qualname__"))));
            }
            return logger_for(nb::borrow<nb::str>(component));
        },
        rt::doc("A structlog logger carrying the field `component` and writing to the standard logger "
                "\"tolva_computer_use.<component>\"; configures structlog first when nothing has."));
    rt::def(m, "configure_logging", "config", &configure_logging,
            rt::doc("Configure logging for the whole process from the settings' log_level, log_format and "
                    "pii_redaction_enabled."));
    rt::def(m, "pii_masker", "", &pii_masker,
            rt::doc("The observability library's personal-data masking function, or None when the library is "
                    "absent."));

    rt::def(m, "_configure_structlog", "level, renderer, pii_redaction_enabled",
            [](nb::object level, nb::object renderer, nb::object pii) {
                configure_structlog(level, renderer, rt::truthy(pii));
            });
    rt::def(m, "_processors", "renderer, pii_redaction_enabled",
            [](nb::object renderer, nb::object pii) { return processors(renderer, rt::truthy(pii)); });
    m.attr("_render_exc_info_masked") = render_processor();
    rt::def(m, "_logged_exception", "exc_info", &logged_exception);
    rt::def(m, "_mask_strings", "event_dict, mask", &mask_line_with);
    rt::def(m, "_pii_processor", "", &pii_processor);
    rt::def(m, "_route_sdk_logger", "level", &route_sdk_logger);
    rt::def(m, "_suppress_noisy_loggers", "level", &suppress_noisy_loggers);
}

}  // namespace tolva::cu::logging_detail

namespace tolva::cu {

namespace ld = logging_detail;

nb::object get_logger(std::string_view component) {
    return ld::logger_for(nb::str(component.data(), component.size()));
}

nb::handle Logger::object() const {
    if (!logger_) logger_ = get_logger(component_);
    return logger_.get();
}

bool Logger::debug_enabled() const {
    constexpr int kDebugLevel = 10;  // logging.DEBUG
    nb::object check = rt::attr_or_none(object(), "is_enabled_for");
    return check.is_none() || rt::truthy(check(kDebugLevel));
}

nb::object error_line(nb::handle error) {
    std::string line;
    nb::object current = nb::borrow(error);
    // A wrapper without words of its own says little: its cause says why.
    for (int depth = 0; depth < 4 && current.is_valid() && !current.is_none(); ++depth) {
        if (!line.empty()) line.append(" <- ");
        line.append(rt::type_name_of(current));
        // A text that cannot be had leaves the type alone: the line is written all the same.
        nb::object text = nb::steal(PyObject_Str(current.ptr()));
        if (!text.is_valid()) PyErr_Clear();
        std::string_view first;
        rt::Utf8 whole;
        if (text.is_valid()) {
            whole = rt::utf8_view(text);
            first = whole.view;
            first = first.substr(0, std::min(first.find('\n'), first.size()));
            while (!first.empty() && (first.back() == ' ' || first.back() == '\r' || first.back() == '\t')) {
                first.remove_suffix(1);
            }
        }
        if (!first.empty()) {
            line.append(": ").append(first);
            break;
        }
        if (!PyExceptionInstance_Check(current.ptr())) break;
        PyObject* next = PyException_GetCause(current.ptr());
        if (!next) next = PyException_GetContext(current.ptr());
        current = nb::steal(next);
    }
    return mask_output(rt::str_of(line), error);
}

void configure_logging(nb::handle config) {
    nb::object level = ld::level_for(config.attr("log_level"));
    bool json = rt::equals(config.attr("log_format"), "json");
    // The handlers first: whether console lines are coloured depends on where they go.
    ld::logging_fn("basicConfig")(nb::arg("level") = level, nb::arg("format") = "%(message)s");
    nb::object renderer = json ? ld::structlog_fn("structlog.processors", "JSONRenderer")() : ld::console_renderer();
    ld::configure_structlog(level, renderer, rt::truthy(config.attr("pii_redaction_enabled")));
    ld::suppress_noisy_loggers(level);
}

nb::object pii_masker() {
    // A missing module or name means the library is absent; any other failure of the import is
    // the library's and propagates.
    auto handler_cls = rt::try_import_attr("tolva_observability.logs.regex_pii_logger_handler", "RegexLoggerHandler");
    if (!handler_cls) return nb::none();
    nb::object handler = (*handler_cls)(nb::arg("pii_regex_process_enabled") = true);
    return handler.attr("process_message_using_regex");
}

}  // namespace tolva::cu

TOLVA_SUBMODULE("observability.logging", tolva::cu::logging_detail::init);
