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
//
// An application's own telemetry stays its own. A tracer provider it installed before the client
// was built stays the global one and receives the kit's spans; the kit then exports nothing of
// its own (its exporter would receive every span of the application, with the kit's credentials),
// and one line says so. A Sentry client it started is kept likewise: the kit adds its grouping and
// masking to that client's events (`observability.sentry`) instead of replacing the client, and
// one line says the kit's DSN was not used.
#include "tolva_computer_use/observability/tracing.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/observability/logging.hpp"

#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::tracing {

using namespace nb::literals;

constexpr const char* kDefaultErrorCode = "TOLVA-CUA-INTERNAL";

constinit Logger logger{"observability.tracing"};

rt::Pinned tracing_module;

nb::handle module() { return tracing_module; }

// `from module import name`, or an ImportError when the module or the name is missing.
nb::object import_from(const char* module, const char* name) {
    auto found = rt::try_import_attr(module, name);
    if (!found) rt::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
    return std::move(*found);
}

bool filled(nb::handle value) { return !value.is_none() && rt::truthy(value); }

// The process's tracer provider when someone installed one: OpenTelemetry's API answers a proxy
// until then.
nb::object installed_tracer_provider() {
    nb::object current = rt::import_attr("opentelemetry.trace", "get_tracer_provider")();
    if (rt::is_instance(current, rt::import_attr("opentelemetry.trace", "ProxyTracerProvider"))) return {};
    return current;
}

// The Sentry client the application started, when one is active: one that can send. A closed
// client stays the current one, without a transport, as does one started without a DSN.
nb::object active_sentry_client() {
    auto get_client = rt::try_import_attr("sentry_sdk", "get_client");
    if (!get_client) return {};  // not installed: starting the kit's client names the package
    nb::object client = (*get_client)();
    if (!rt::truthy(client.attr("is_active")()) || rt::attr_or_none(client, "transport").is_none()) return {};
    return client;
}

void init_tracing(nb::handle config) {
    nb::handle mod = module();
    if (rt::truthy(mod.attr("_enabled"))) return;
    bool otel_enabled = rt::truthy(config.attr("otel_enabled"));
    bool sentry_enabled = rt::truthy(config.attr("sentry_enabled"));
    if (!otel_enabled && !sentry_enabled) return;

    nb::object telemetry_config, otel_backend, sentry_backend, init_telemetry, get_tracer;
    try {
        otel_backend = import_from("tolva_observability", "OpenTelemetryBackendConfig");
        sentry_backend = import_from("tolva_observability", "SentryBackendConfig");
        telemetry_config = import_from("tolva_observability", "TelemetryConfig");
        init_telemetry = import_from("tolva_observability", "init_telemetry");
        get_tracer = import_from("opentelemetry.trace", "get_tracer");
    } catch (nb::python_error& e) {
        // Not installed: tracing stays off, silently, and the next client tries again.
        if (e.matches(PyExc_ImportError)) return;
        throw;
    }

    // The exporter and Sentry's client keep the endpoint's credentials, the headers and the DSN for
    // the rest of the process and log from threads of their own ("Failed to export traces to
    // user:password@host"), long after these settings may be gone: their credentials are masked for
    // the process.
    std::vector<nb::object> credentials = endpoint_secret_values(config.attr("otel_exporter_endpoint"), true);
    for (nb::object& value : endpoint_secret_values(config.attr("sentry_dsn"), true)) credentials.push_back(value);
    for (nb::object& value : header_secret_values(config.attr("otel_headers"))) credentials.push_back(value);
    register_credentials(nb::none(), credentials);

    nb::object service_name = config.attr("otel_service_name");
    if (otel_enabled && !rt::truthy(mod.attr("_otel_started"))) {
        nb::object endpoint = config.attr("otel_exporter_endpoint");
        nb::object application_provider = filled(endpoint) ? installed_tracer_provider() : nb::object();
        if (application_provider.is_valid()) {
            logger.warning("otel_export_not_started", "reason"_a = "the application's tracer provider is in place: "
                                                                  "the kit's spans go to its exporters, "
                                                                  "otel_exporter_endpoint and otel_headers are unused",
                           "tracer_provider"_a = application_provider.type().attr("__qualname__"));
        } else if (filled(endpoint)) {
            nb::dict attributes;
            attributes["service.name"] = service_name;
            nb::object headers = config.attr("otel_headers");
            if (!filled(headers)) headers = nb::dict();
            nb::object backend = otel_backend("endpoint"_a = endpoint, "use_grpc"_a = config.attr("otel_use_grpc"),
                                              "headers"_a = headers);
            init_telemetry(telemetry_config("attributes"_a = attributes, "backend_config"_a = backend,
                                            "use_httpx"_a = true, "use_requests"_a = true));
            // Started once: a later start, after the Sentry start below failed, would add a second
            // exporter and send every span twice.
            mod.attr("_otel_started") = true;
        }
    }
    if (sentry_enabled) {
        nb::object dsn = config.attr("sentry_dsn");
        nb::object application_client = filled(dsn) ? active_sentry_client() : nb::object();
        if (application_client.is_valid()) {
            rt::import_submodule("observability.sentry").attr("_join_client")(application_client);
            logger.warning("sentry_dsn_unused", "reason"_a = "the application's Sentry client is active and is kept: "
                                                             "the kit's events go through it, tagged and masked; "
                                                             "sentry_dsn, sentry_environment and sentry_release "
                                                             "are unused");
        } else if (filled(dsn)) {
            nb::dict attributes;
            attributes["service.name"] = service_name;
            nb::object backend =
                sentry_backend("dsn"_a = dsn, "environment"_a = config.attr("sentry_environment"),
                               "release"_a = config.attr("sentry_release"), "include_local_variables"_a = false,
                               "before_send"_a = mod.attr("sentry_before_send"),
                               "before_breadcrumb"_a = mod.attr("sentry_before_breadcrumb"),
                               "before_send_log"_a = mod.attr("sentry_before_send_log"));
            init_telemetry(telemetry_config("attributes"_a = attributes, "backend_config"_a = backend));
        }
    }

    mod.attr("_tracer") = get_tracer(service_name);
    mod.attr("_enabled") = true;
}

// Records `exc` leaving `span`: the kit's error code, the exception event with its text and
// stack trace masked (the secret values of the current context and those the failure's errors
// remember), and status ERROR.
void record_failure(nb::handle span, nb::handle exc) {
    nb::object status = rt::import_attr("opentelemetry.trace", "Status");
    nb::object status_code = rt::import_attr("opentelemetry.trace", "StatusCode");

    nb::object message = mask_output(exception_text(exc), exc);

    nb::object code = rt::attr_or_none(exc, "code");
    if (!filled(code)) code = nb::str(kDefaultErrorCode);
    span.attr("set_attribute")("error.code", mask_output(code, exc));

    nb::object lines = rt::cached_import("traceback", "format_exception")(exc);
    nb::object stacktrace = mask_output(nb::str("").attr("join")(lines), exc);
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
    if (!rt::truthy(mod.attr("_enabled")) || tracer.is_none()) return nb::none();
    // A span's name and attributes leave the process like any other text.
    nb::object cm = tracer.attr("start_as_current_span")(mask_output(self.attr("_name")), "record_exception"_a = false,
                                                         "set_status_on_exception"_a = false);
    nb::object span = cm.attr("__enter__")();
    try {
        nb::dict attrs = nb::borrow<nb::dict>(self.attr("_attrs"));
        for (auto [key, value] : attrs) span.attr("set_attribute")(mask_output(key), mask_output(value));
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
    tracing_module = m;
    nb::module_ sentry = rt::import_submodule("observability.sentry");
    rt::import_submodule("_sensitive_data");

    m.attr("_enabled") = false;
    m.attr("_otel_started") = false;
    m.attr("_tracer") = nb::none();
    m.attr("sentry_before_send") = sentry.attr("before_send");
    m.attr("sentry_before_breadcrumb") = sentry.attr("before_breadcrumb");
    m.attr("sentry_before_send_log") = sentry.attr("before_send_log");

    rt::ClassBuilder scope("_SpanScope", m);
    scope.doc("The context manager of one span: gives the span, or None while tracing is off.");
    scope.def("__init__", "self, name, attrs", &scope_init);
    scope.def("__enter__", "self", &scope_enter);
    scope.def("__exit__", "self, exc_type, exc, tb", &scope_exit);
    nb::object scope_cls = scope.build();

    rt::def(m, "init_tracing", "config", &init_tracing,
            rt::doc("Start OpenTelemetry export and/or Sentry through tolva_observability, once per process."));
    rt::def(
        m, "start_span", "name, **attrs",
        [scope_cls](nb::object name, nb::dict attrs) { return scope_cls(name, attrs); },
        rt::doc("A context manager running its block inside a span (None while tracing is off); each keyword "
                "becomes a span attribute. A failure leaving the block is recorded, masked, and raised again."));
    rt::def(m, "_record_failure", "span, exc", &record_failure);
}

}  // namespace tolva::cu::tracing

namespace tolva::cu {

nb::object open_span(std::string_view name, const SpanAttributes& attributes) {
    nb::dict attrs;
    for (const auto& [key, value] : attributes) attrs[rt::str_of(key)] = value;
    nb::object scope = tracing::module().attr("start_span")(rt::str_of(name), **attrs);
    scope.attr("__enter__")();
    return scope;
}

void close_span(nb::handle scope, nb::handle error) {
    if (error.is_none()) {
        scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
        return;
    }
    nb::object tb = nb::steal(PyException_GetTraceback(error.ptr()));
    scope.attr("__exit__")(error.type(), error, tb.is_valid() ? tb : nb::none());
}

rt::Task<nb::object> traced(std::string name, SpanAttributes attributes, nb::object awaitable) {
    rt::Local scope = open_span(name, attributes);
    auto out = co_await rt::capture(std::move(awaitable));
    close_span(scope, out ? nb::none() : out.exception());
    if (!out) out.rethrow();
    co_return std::move(out.value());
}

}  // namespace tolva::cu

TOLVA_SUBMODULE("observability.tracing", tolva::cu::tracing::init);
