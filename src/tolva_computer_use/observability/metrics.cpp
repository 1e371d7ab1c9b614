// tolva_computer_use.observability.metrics: optional OpenTelemetry metrics.
//
// `init_metrics` asks the OpenTelemetry API for one meter and creates the kit's fifteen
// instruments on it; the recorders write into them. Which provider and exporter receive the
// measurements is the application's business: the kit installs none. The instruments live in
// process-wide slots that start empty, so a recorder called while metrics are off tests one
// pointer and returns before it builds anything, and callers never need to ask whether metrics
// are on.
#include "runtime/runtime.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::metrics {

namespace {

enum class InstrumentKind { Histogram, UpDownCounter, Counter };

struct InstrumentSpec {
    const char* slot;  // the module-level name that mirrors the slot
    const char* name;
    InstrumentKind kind;
};

// In creation order; the enum below indexes this table.
constexpr std::array<InstrumentSpec, 15> kMetricInstruments = {{
    {"_session_duration", "tolvacu.session.duration_seconds", InstrumentKind::Histogram},
    {"_provision_seconds", "tolvacu.sandbox.provision_seconds", InstrumentKind::Histogram},
    {"_active_sandboxes", "tolvacu.sandbox.active_count", InstrumentKind::UpDownCounter},
    {"_step_count", "tolvacu.agent.step_count", InstrumentKind::Histogram},
    {"_step_duration", "tolvacu.agent.step_duration_seconds", InstrumentKind::Histogram},
    {"_artifact_upload_seconds", "tolvacu.artifact.upload_seconds", InstrumentKind::Histogram},
    {"_artifact_upload_failures", "tolvacu.artifact.upload_failures_total", InstrumentKind::Counter},
    {"_recording_status", "tolvacu.recording.status_total", InstrumentKind::Counter},
    {"_takeover_duration", "tolvacu.takeover.duration_seconds", InstrumentKind::Histogram},
    {"_snapshot_seconds", "tolvacu.sandbox.snapshot_seconds", InstrumentKind::Histogram},
    {"_resume_seconds", "tolvacu.sandbox.resume_seconds", InstrumentKind::Histogram},
    {"_model_drift", "tolvacu.snapshot.model_drift_total", InstrumentKind::Counter},
    {"_snapshot_gc", "tolvacu.snapshot.gc_total", InstrumentKind::Counter},
    {"_snapshot_failures", "tolvacu.snapshot.failure_total", InstrumentKind::Counter},
    {"_snapshot_history_bytes", "tolvacu.snapshot.history_bytes", InstrumentKind::Histogram},
}};

enum Slot : size_t {
    SessionDuration,
    ProvisionSeconds,
    ActiveSandboxes,
    StepCount,
    StepDuration,
    ArtifactUploadSeconds,
    ArtifactUploadFailures,
    RecordingStatus,
    TakeoverDuration,
    SnapshotSeconds,
    ResumeSeconds,
    ModelDrift,
    SnapshotGc,
    SnapshotFailures,
    SnapshotHistoryBytes,
};

// Strong references, never released: an instrument may be in use by a recorder on another
// thread until the process ends, and dropping one after finalization would touch a dead
// interpreter. Every access holds the GIL.
PyObject* g_metric_slots[kMetricInstruments.size()] = {};
// The module, whose attributes mirror the slots for inspection from Python.
PyObject* g_metrics_module = nullptr;

void fill_slot(size_t slot, nb::object instrument) {
    PyObject* old = g_metric_slots[slot];
    g_metric_slots[slot] = instrument.inc_ref().ptr();
    Py_XDECREF(old);
    if (g_metrics_module) nb::handle(g_metrics_module).attr(kMetricInstruments[slot].slot) = instrument;
}

nb::handle metric_method_name(InstrumentKind kind) {
    static nb::handle record = nb::str("record").release();
    static nb::handle add = nb::str("add").release();
    return kind == InstrumentKind::Histogram ? record : add;
}

// Records `value` with a new attribute map built from `attributes`, keys in the given order.
void record_metric(Slot slot, nb::handle value, std::initializer_list<std::pair<const char*, nb::handle>> attributes) {
    PyObject* raw = g_metric_slots[slot];
    if (!raw) return;
    // Held for the call: another thread may refill the slot while the instrument runs.
    nb::object instrument = nb::borrow(raw);
    nb::dict map;
    for (const auto& [key, item] : attributes) map[key] = item;
    instrument.attr(metric_method_name(kMetricInstruments[slot].kind))(value, map);
}

nb::handle one() {
    static nb::handle value = nb::int_(1).release();
    return value;
}

void init_metrics(nb::object config) {
    if (!nb::cast<bool>(nb::bool_(config.attr("otel_enabled")))) return;
    nb::object get_meter;
    try {
        nb::object api = nb::module_::import_("opentelemetry.metrics");
        get_meter = api.attr("get_meter");
    } catch (nb::python_error& e) {
        // Metrics are an optional feature: an API that cannot be loaded leaves them as they are.
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return;
        throw;
    }
    nb::object meter = get_meter(config.attr("otel_service_name"));
    for (size_t i = 0; i < kMetricInstruments.size(); ++i) {
        const InstrumentSpec& spec = kMetricInstruments[i];
        const char* factory = spec.kind == InstrumentKind::Histogram       ? "create_histogram"
                              : spec.kind == InstrumentKind::UpDownCounter ? "create_up_down_counter"
                                                                           : "create_counter";
        // Each slot is filled as soon as its instrument exists, so a failure part-way keeps the
        // instruments already made by this call.
        fill_slot(i, meter.attr(factory)(spec.name));
    }
}

void init_metrics_module(nb::module_ m) {
    g_metrics_module = m.inc_ref().ptr();
    for (size_t i = 0; i < kMetricInstruments.size(); ++i) {
        nb::handle current = g_metric_slots[i] ? nb::handle(g_metric_slots[i]) : nb::handle(Py_None);
        m.attr(kMetricInstruments[i].slot) = current;
    }

    rt::def(m, "init_metrics", &init_metrics, nb::arg("config"),
            "Creates the kit's metric instruments on the OpenTelemetry meter named after "
            "`otel_service_name` when `otel_enabled` is set and the API is installed.");

    // Values and attribute values reach the instruments exactly as given; None included.
    rt::def(
        m, "record_session_duration",
        [](nb::handle seconds, nb::handle terminal_status) {
            record_metric(SessionDuration, seconds, {{"terminal_status", terminal_status}});
        },
        nb::arg("seconds").none(), nb::arg("terminal_status").none());
    rt::def(
        m, "record_provision_seconds",
        [](nb::handle seconds, nb::handle backend) {
            record_metric(ProvisionSeconds, seconds, {{"backend", backend}});
        },
        nb::arg("seconds").none(), nb::arg("backend").none());
    rt::def(
        m, "inc_active_sandboxes",
        [](nb::handle backend, nb::handle delta) { record_metric(ActiveSandboxes, delta, {{"backend", backend}}); },
        nb::arg("backend").none(), nb::arg("delta").none() = nb::int_(1));
    rt::def(
        m, "record_step_count",
        [](nb::handle count, nb::handle backend, nb::handle terminal_status) {
            record_metric(StepCount, count, {{"backend", backend}, {"terminal_status", terminal_status}});
        },
        nb::arg("count").none(), nb::arg("backend").none(), nb::arg("terminal_status").none());
    rt::def(
        m, "record_step_duration",
        [](nb::handle seconds, nb::handle backend) { record_metric(StepDuration, seconds, {{"backend", backend}}); },
        nb::arg("seconds").none(), nb::arg("backend").none());
    rt::def(
        m, "record_artifact_upload",
        [](nb::handle seconds, nb::handle kind) { record_metric(ArtifactUploadSeconds, seconds, {{"kind", kind}}); },
        nb::arg("seconds").none(), nb::arg("kind").none());
    rt::def(
        m, "inc_artifact_upload_failure",
        [](nb::handle kind) { record_metric(ArtifactUploadFailures, one(), {{"kind", kind}}); },
        nb::arg("kind").none());
    rt::def(
        m, "record_recording_status",
        [](nb::handle status) { record_metric(RecordingStatus, one(), {{"status", status}}); },
        nb::arg("status").none());
    rt::def(
        m, "record_takeover_duration",
        [](nb::handle seconds, nb::handle reason) {
            record_metric(TakeoverDuration, seconds, {{"reason", reason}});
        },
        nb::arg("seconds").none(), nb::arg("reason").none());
    rt::def(
        m, "record_snapshot_seconds",
        [](nb::handle seconds, nb::handle backend) {
            record_metric(SnapshotSeconds, seconds, {{"backend", backend}});
        },
        nb::arg("seconds").none(), nb::arg("backend").none());
    rt::def(
        m, "record_resume_seconds",
        [](nb::handle seconds, nb::handle backend) { record_metric(ResumeSeconds, seconds, {{"backend", backend}}); },
        nb::arg("seconds").none(), nb::arg("backend").none());
    rt::def(
        m, "inc_model_drift",
        [](nb::handle token_model, nb::handle config_model) {
            record_metric(ModelDrift, one(), {{"token_model", token_model}, {"config_model", config_model}});
        },
        nb::arg("token_model").none(), nb::arg("config_model").none());
    rt::def(
        m, "inc_snapshot_gc", [](nb::handle target) { record_metric(SnapshotGc, one(), {{"target", target}}); },
        nb::arg("target").none());
    rt::def(
        m, "inc_snapshot_failure",
        [](nb::handle reason) { record_metric(SnapshotFailures, one(), {{"reason", reason}}); },
        nb::arg("reason").none());
    rt::def(
        m, "record_snapshot_history_bytes",
        [](nb::handle size_bytes) {
            PyObject* raw = g_metric_slots[SnapshotHistoryBytes];
            if (!raw) return;
            // The trajectory size is recorded bare: it has no dimension worth splitting by.
            nb::object instrument = nb::borrow(raw);
            instrument.attr(metric_method_name(InstrumentKind::Histogram))(size_bytes);
        },
        nb::arg("size_bytes").none());
}

}  // namespace

}  // namespace tolva::cu::metrics

TOLVA_SUBMODULE("observability.metrics", tolva::cu::metrics::init_metrics_module);
