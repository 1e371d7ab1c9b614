// tolva_computer_use.observability.tracing: starting telemetry once per process and the kit's
// spans.
//
// Tracing is optional: `init_tracing` asks the maker's observability library to start
// OpenTelemetry export, Sentry (with the kit's hooks) or both, and keeps a tracer of the global
// provider. Until it has run to its end, `start_span` gives None and costs two attribute reads.
//
// The tracer's own exception recording is switched off on every span: it would export the raw
// exception text and stack trace, secrets included. `_record_failure` records the failure
// instead, masked, with the kit's error code.
//
// The state lives in the module attributes `_enabled` and `_tracer`, read on every span, so an
// application (or a test) that installs a tracer of its own sees it used at once.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"

#include <string>
#include <utility>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::tracing {

using namespace nb::literals;

constexpr const char* kDefaultErrorCode = "TOLVA-CUA-INTERNAL";

PyObject* tracing_module = nullptr;  // kept for the life of the process

nb::handle module() { return tracing_module; }

bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool is_import_error(const nb::python_error& e) noexcept {
    return PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_ImportError) != 0;
}

// `from module import name`: a missing attribute is an import error as well.
nb::object import_from(nb::handle mod, const char* name) {
    PyObject* out = nullptr;
    if (PyObject_GetOptionalAttrString(mod.ptr(), name, &out) < 0) throw nb::python_error();
    if (!out) {
        rt::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" +
                                         nb::cast<std::string>(nb::str(mod.attr("__name__"))) + "'");
    }
    return nb::steal(out);
}

void init_tracing(nb::object config) {
    nb::handle mod = module();
    if (truthy(mod.attr("_enabled"))) return;
    bool otel_enabled = truthy(config.attr("otel_enabled"));
    if (!otel_enabled && !truthy(config.attr("sentry_enabled"))) return;

    nb::object telemetry_config, otel_backend, sentry_backend, init_telemetry, trace;
    try {
        nb::object library = nb::module_::import_("tolva_observability");
        otel_backend = import_from(library, "OpenTelemetryBackendConfig");
        sentry_backend = import_from(library, "SentryBackendConfig");
        telemetry_config = import_from(library, "TelemetryConfig");
        init_telemetry = import_from(library, "init_telemetry");
        trace = nb::module_::import_("opentelemetry.trace");
    } catch (nb::python_error& e) {
        // Not installed: tracing stays off, silently, and the next client tries again.
        if (is_import_error(e)) return;
        throw;
    }

    nb::object service_name = config.attr("otel_service_name");
    if (otel_enabled) {
        nb::object endpoint = config.attr("otel_exporter_endpoint");
        if (!endpoint.is_none() && truthy(endpoint)) {
            nb::dict attributes;
            attributes["service.name"] = service_name;
            nb::object headers = config.attr("otel_headers");
            if (headers.is_none() || !truthy(headers)) headers = nb::dict();
            nb::object backend = otel_backend("endpoint"_a = endpoint, "use_grpc"_a = config.attr("otel_use_grpc"),
                                              "headers"_a = headers);
            init_telemetry(telemetry_config("attributes"_a = attributes, "backend_config"_a = backend,
                                            "use_httpx"_a = true, "use_requests"_a = true));
        }
    }
    if (truthy(config.attr("sentry_enabled"))) {
        nb::object dsn = config.attr("sentry_dsn");
        if (!dsn.is_none() && truthy(dsn)) {
            nb::dict attributes;
            attributes["service.name"] = service_name;
            nb::object backend = sentry_backend(
                "dsn"_a = dsn, "environment"_a = config.attr("sentry_environment"),
                "release"_a = config.attr("sentry_release"), "include_local_variables"_a = false,
                "before_send"_a = mod.attr("sentry_before_send"),
                "before_breadcrumb"_a = mod.attr("sentry_before_breadcrumb"));
            init_telemetry(telemetry_config("attributes"_a = attributes, "backend_config"_a = backend));
        }
    }

    mod.attr("_tracer") = trace.attr("get_tracer")(service_name);
    mod.attr("_enabled") = true;
}

// Records `exc` leaving `span`: the kit's error code, the exception event with its text and
// stack trace masked for the secret values of the current context, and status ERROR.
void record_failure(nb::handle span, nb::handle exc) {
    nb::handle status = rt::cached_import("opentelemetry.trace", "Status");
    nb::handle status_code = rt::cached_import("opentelemetry.trace", "StatusCode");

    SecretMaskPtr secrets = active_secret_mask();
    nb::object message = mask_text(nb::str(exc), *secrets);

    PyObject* raw_code = nullptr;
    if (PyObject_GetOptionalAttrString(exc.ptr(), "code", &raw_code) < 0) throw nb::python_error();
    nb::object code = nb::steal(raw_code);
    if (!code.is_valid() || !truthy(code)) code = nb::str(kDefaultErrorCode);
    span.attr("set_attribute")("error.code", code);

    nb::object lines = rt::cached_import("traceback", "format_exception")(exc);
    nb::object stacktrace = mask_text(nb::str("").attr("join")(lines), *secrets);
    nb::dict attributes;
    attributes["exception.message"] = message;
    attributes["exception.stacktrace"] = stacktrace;
    span.attr("record_exception")(exc, "attributes"_a = attributes, "escaped"_a = true);

    nb::object description = nb::str("{}: {}").format(exc.type().attr("__name__"), message);
    span.attr("set_status")(status(status_code.attr("ERROR"), description));
}

// The context manager that start_span returns. It decides at entry whether tracing is on, so
// a scope created before init_tracing still traces when entered after it.
void scope_init(nb::object self, nb::object name, nb::dict attrs) {
    self.attr("_name") = name;
    self.attr("_attrs") = attrs;
    self.attr("_cm") = nb::none();
    self.attr("_span") = nb::none();
}

nb::object scope_enter(nb::object self) {
    nb::handle mod = module();
    nb::object tracer = mod.attr("_tracer");
    if (!truthy(mod.attr("_enabled")) || tracer.is_none()) return nb::none();
    nb::object cm = tracer.attr("start_as_current_span")(self.attr("_name"), "record_exception"_a = false,
                                                          "set_status_on_exception"_a = false);
    nb::object span = cm.attr("__enter__")();
    try {
        nb::dict attrs = nb::borrow<nb::dict>(self.attr("_attrs"));
        for (auto [key, value] : attrs) span.attr("set_attribute")(key, value);
    } catch (nb::python_error& e) {
        // The span was started: end it, recording nothing, and let the failure through.
        cm.attr("__exit__")(e.type(), e.value(), e.traceback());
        throw;
    }
    self.attr("_cm") = cm;
    self.attr("_span") = span;
    return span;
}

bool scope_exit(nb::object self, nb::object type, nb::object value, nb::object tb) {
    nb::object cm = self.attr("_cm");
    if (cm.is_none()) return false;
    nb::object span = self.attr("_span");
    self.attr("_cm") = nb::none();
    self.attr("_span") = nb::none();
    if (value.is_none()) {
        cm.attr("__exit__")(nb::none(), nb::none(), nb::none());
        return false;
    }
    try {
        record_failure(span, value);
    } catch (nb::python_error& e) {
        // The recording failure replaces the block's exception; the span still ends.
        cm.attr("__exit__")(e.type(), e.value(), e.traceback());
        throw;
    }
    cm.attr("__exit__")(type, value, tb);
    return false;  // the very exception that left the block goes on
}

void init(nb::module_ m) {
    tracing_module = m.inc_ref().ptr();
    nb::module_ sentry = rt::import_submodule("observability.sentry");
    rt::import_submodule("_sensitive_data");

    m.attr("_enabled") = false;
    m.attr("_tracer") = nb::none();
    m.attr("sentry_before_send") = sentry.attr("before_send");
    m.attr("sentry_before_breadcrumb") = sentry.attr("before_breadcrumb");

    rt::ClassBuilder scope("_SpanScope", m);
    scope.doc("The context manager of one span: gives the span, or None while tracing is off.");
    scope.def("__init__", &scope_init, nb::arg("self"), nb::arg("name"), nb::arg("attrs"));
    scope.def("__enter__", &scope_enter, nb::arg("self"));
    scope.def("__exit__", &scope_exit, nb::arg("self"), nb::arg("exc_type").none(), nb::arg("exc").none(),
              nb::arg("tb").none());
    nb::object scope_cls = scope.build();

    rt::def(m, "init_tracing", &init_tracing, nb::arg("config"),
            "Start OpenTelemetry export and/or Sentry through tolva_observability, once per process.");
    rt::def(
        m, "start_span",
        [scope_cls](nb::object name, nb::kwargs attrs) { return scope_cls(name, nb::dict(attrs)); },
        nb::arg("name"), nb::arg("attrs"),
        "A context manager running its block inside a span (None while tracing is off); each keyword "
        "becomes a span attribute. A failure leaving the block is recorded, masked, and raised again.");
    rt::def(m, "_record_failure", [](nb::object span, nb::object exc) { record_failure(span, exc); },
            nb::arg("span"), nb::arg("exc"));
}

}  // namespace tolva::cu::tracing

TOLVA_SUBMODULE("observability.tracing", tolva::cu::tracing::init);
