// tolva_observability: our own stand-in for the maker's observability library, shipped in the same
// wheel so that tracing, Sentry and personal-data masking work on a machine without the real one.
//
// It holds the telemetry records and `init_telemetry`, which starts one backend for the whole
// process: OpenTelemetry's SDK with an OTLP span exporter (HTTP or gRPC) installed as the global
// tracer provider, or the Sentry client, which reports what is captured and sets up no integration
// that would capture on its own. The personal-data masker lives in the lazy submodule
// `logs.regex_pii_logger_handler`, so that importing the package compiles no pattern.
//
// The backends' packages (opentelemetry-sdk, the OTLP exporters, sentry-sdk) are imported when a
// backend is started, never when the package loads: a missing one surfaces as ImportError from
// `init_telemetry` for that backend alone.
#include "runtime/runtime.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva_observability_telemetry {

// The classes of the three records, set once the package is built.
rt::Pinned telemetry_config_class;
rt::Pinned otel_backend_class;
rt::Pinned sentry_backend_class;

std::string qualname_of_type(nb::handle obj) { return rt::utf8(nb::str(obj.type().attr("__qualname__"))); }

// Imports `module`, naming the package to install when it is missing. Other failures of the
// import propagate unchanged.
nb::object import_backend_module(const char* module, const char* package) {
    PyObject* m = PyImport_ImportModule(module);
    if (m) return nb::steal(m);
    nb::python_error error;
    if (!error.matches(PyExc_ImportError)) throw error;
    rt::raise_from(PyExc_ImportError,
                   std::string(module) + " is not installed; install the " + package + " package to use this backend",
                   error.value());
}

nb::dict mapping_copy(nb::handle value) {
    if (value.is_none()) return nb::dict();
    return nb::borrow<nb::dict>(rt::cached_import("builtins", "dict")(value));
}

// The OTLP/HTTP exporter posts to exactly the URL it is given, while collectors listen on
// "/v1/traces" and people usually configure the collector's base address: an endpoint without a
// path gets the traces path, one with a path is taken as written.
nb::object http_traces_url(nb::handle endpoint) {
    nb::object parts = rt::cached_import("urllib.parse", "urlsplit")(endpoint);
    std::string path = nb::cast<std::string>(parts.attr("path"));
    if (!path.empty() && path != "/") return nb::borrow(endpoint);
    nb::object with_path = parts.attr("_replace")(nb::arg("path") = "/v1/traces");
    return rt::cached_import("urllib.parse", "urlunsplit")(with_path);
}

void start_opentelemetry(nb::handle telemetry, nb::handle backend) {
    nb::object endpoint = backend.attr("endpoint");
    if (!PyUnicode_Check(endpoint.ptr()) || PyUnicode_GET_LENGTH(endpoint.ptr()) == 0) {
        rt::raise(PyExc_ValueError, "OpenTelemetryBackendConfig.endpoint must be a non-empty str");
    }
    bool use_grpc = rt::truthy(backend.attr("use_grpc"));
    nb::dict headers = mapping_copy(backend.attr("headers"));

    nb::object sdk_trace = import_backend_module("opentelemetry.sdk.trace", "opentelemetry-sdk");
    nb::object export_mod = import_backend_module("opentelemetry.sdk.trace.export", "opentelemetry-sdk");
    nb::object resources = import_backend_module("opentelemetry.sdk.resources", "opentelemetry-sdk");
    nb::object exporter;
    if (use_grpc) {
        nb::object grpc = import_backend_module("opentelemetry.exporter.otlp.proto.grpc.trace_exporter",
                                                "opentelemetry-exporter-otlp-proto-grpc");
        exporter = grpc.attr("OTLPSpanExporter")(nb::arg("endpoint") = endpoint, nb::arg("headers") = headers);
    } else {
        nb::object http = import_backend_module("opentelemetry.exporter.otlp.proto.http.trace_exporter",
                                                "opentelemetry-exporter-otlp-proto-http");
        exporter = http.attr("OTLPSpanExporter")(nb::arg("endpoint") = http_traces_url(endpoint),
                                                 nb::arg("headers") = headers);
    }
    nb::object processor = export_mod.attr("BatchSpanProcessor")(exporter);

    nb::object trace = nb::module_::import_("opentelemetry.trace");
    nb::object current = trace.attr("get_tracer_provider")();
    nb::object sdk_provider_cls = sdk_trace.attr("TracerProvider");
    if (rt::is_instance(current, sdk_provider_cls)) {
        // OpenTelemetry installs the global provider once per process and ignores later attempts
        // with a warning: our exporter would then receive nothing. Join the provider already in
        // place (the application's, or one we started earlier) instead.
        current.attr("add_span_processor")(processor);
        return;
    }
    nb::object resource = resources.attr("Resource").attr("create")(mapping_copy(telemetry.attr("attributes")));
    nb::object provider = sdk_provider_cls(nb::arg("resource") = resource);
    provider.attr("add_span_processor")(processor);
    trace.attr("set_tracer_provider")(provider);
}

void start_sentry(nb::handle backend) {
    nb::object dsn = backend.attr("dsn");
    if (!PyUnicode_Check(dsn.ptr()) || PyUnicode_GET_LENGTH(dsn.ptr()) == 0) {
        rt::raise(PyExc_ValueError, "SentryBackendConfig.dsn must be a non-empty str");
    }
    nb::object sentry = import_backend_module("sentry_sdk", "sentry-sdk");
    nb::dict options;
    options["dsn"] = dsn;
    options["environment"] = backend.attr("environment");
    options["release"] = backend.attr("release");
    options["before_send"] = backend.attr("before_send");
    options["before_breadcrumb"] = backend.attr("before_breadcrumb");
    // The client reports what its caller captures. Integrations capture on their own (the OpenAI
    // integration reports a failed model call, marked unhandled and without the caller's tags,
    // even when the caller translates it and reports its own error: two issues for one failure;
    // the excepthook and threading ones report the whole process's crashes), so none of those is
    // set up. Two defaults only shape what the caller captures and stay: the client sends from a
    // daemon thread, so without the atexit one an event captured just before the process exits is
    // lost; the dedupe one keeps an exception reported twice on its way up to one event.
    options["default_integrations"] = false;
    options["auto_enabling_integrations"] = false;
    nb::list integrations;
    integrations.append(nb::module_::import_("sentry_sdk.integrations.atexit").attr("AtexitIntegration")());
    integrations.append(nb::module_::import_("sentry_sdk.integrations.dedupe").attr("DedupeIntegration")());
    options["integrations"] = integrations;
    nb::object defaults = nb::module_::import_("sentry_sdk.consts").attr("DEFAULT_OPTIONS");
    // Log items (the SDK's logs product) bypass before_send; their hook has its own option since
    // 2.35 and was an experiment before.
    nb::object before_send_log = backend.attr("before_send_log");
    if (!before_send_log.is_none()) {
        if (rt::truthy(defaults.attr("__contains__")("before_send_log"))) {
            options["before_send_log"] = before_send_log;
        } else {
            nb::dict experiments;
            experiments["before_send_log"] = before_send_log;
            options["_experiments"] = experiments;
        }
    }
    // Frame locals may hold credentials, so the switch must reach whichever SDK is installed:
    // 2.x takes `include_local_variables`, 3.x refuses that name and reads
    // `data_collection["stack_frame_variables"]` instead.
    bool locals = rt::truthy(backend.attr("include_local_variables"));
    int knows_old_name = PySequence_Contains(defaults.ptr(), nb::str("include_local_variables").ptr());
    if (knows_old_name < 0) throw nb::python_error();
    if (knows_old_name) {
        options["include_local_variables"] = locals;
    } else {
        nb::dict collection;
        collection["stack_frame_variables"] = locals;
        options["data_collection"] = collection;
    }
    sentry.attr("init")(**options);
}

void init_telemetry(nb::object config) {
    if (!rt::is_instance(config, telemetry_config_class)) {
        rt::raise(PyExc_TypeError, "init_telemetry() takes a TelemetryConfig, not " + qualname_of_type(config));
    }
    nb::object backend = config.attr("backend_config");
    if (rt::is_instance(backend, otel_backend_class)) {
        start_opentelemetry(config, backend);
    } else if (rt::is_instance(backend, sentry_backend_class)) {
        start_sentry(backend);
    } else {
        rt::raise(
            PyExc_TypeError,
            "TelemetryConfig.backend_config must be an OpenTelemetryBackendConfig or a SentryBackendConfig, not " +
                qualname_of_type(backend));
    }
}

void init(nb::module_ m) {
    nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);
    nb::handle dict_t = reinterpret_cast<PyObject*>(&PyDict_Type);
    nb::handle any = rt::cached_import("typing", "Any");
    nb::object opt_str = rt::cached_import("typing", "Optional")[str_t];
    nb::object dict_factory = nb::borrow(dict_t);

    rt::DataclassOptions kw_only;
    kw_only.kw_only = true;

    rt::Field headers{"headers", nb::borrow(dict_t)};
    headers.factory = dict_factory;
    // Header values usually carry the collector's token.
    headers.repr = false;
    nb::object otel = rt::make_dataclass("OpenTelemetryBackendConfig", m,
                                         {rt::Field{"endpoint", nb::borrow(str_t)},
                                          rt::Field{"use_grpc", nb::borrow(bool_t), nb::bool_(false)}, headers},
                                         kw_only);
    otel.attr("__doc__") = "Span export over OTLP: the collector endpoint, gRPC or HTTP, and the request headers.";

    rt::Field dsn{"dsn", nb::borrow(str_t)};
    // A DSN holds the project's key.
    dsn.repr = false;
    nb::object sentry = rt::make_dataclass(
        "SentryBackendConfig", m,
        {dsn, rt::Field{"environment", opt_str, nb::none()}, rt::Field{"release", opt_str, nb::none()},
         rt::Field{"include_local_variables", nb::borrow(bool_t), nb::bool_(false)},
         rt::Field{"before_send", nb::borrow(any), nb::none()},
         rt::Field{"before_breadcrumb", nb::borrow(any), nb::none()},
         rt::Field{"before_send_log", nb::borrow(any), nb::none()}},
        kw_only);
    sentry.attr("__doc__") = "The Sentry client's options: DSN, environment, release, locals and the event hooks.";

    rt::Field attributes{"attributes", nb::borrow(dict_t)};
    attributes.factory = dict_factory;
    nb::object telemetry = rt::make_dataclass("TelemetryConfig", m,
                                              {attributes, rt::Field{"backend_config", nb::borrow(any)},
                                               rt::Field{"use_httpx", nb::borrow(bool_t), nb::bool_(false)},
                                               rt::Field{"use_requests", nb::borrow(bool_t), nb::bool_(false)}},
                                              kw_only);
    telemetry.attr("__doc__") =
        "One backend to start with init_telemetry(), with the resource attributes of the process (service.name). "
        "use_httpx and use_requests are accepted for compatibility; this build instruments no HTTP client.";

    telemetry_config_class = telemetry;
    otel_backend_class = otel;
    sentry_backend_class = sentry;

    rt::def(m, "init_telemetry", &init_telemetry, nb::arg("config"),
            "Start the backend named by `config` for the whole process: OpenTelemetry span export over OTLP, "
            "installed as the global tracer provider, or the Sentry client.");
}

}  // namespace tolva_observability_telemetry

NB_MODULE(tolva_observability, m) {
    tolva::rt::init_runtime(m);
    m.attr("__doc__") = "Telemetry start-up (OpenTelemetry, Sentry) and personal-data masking for log lines.";
    tolva_observability_telemetry::init(m);
    tolva::rt::init_package(m);
}
