// tolva_computer_use.observability.metrics: optional OpenTelemetry metrics.
//
// `init_metrics` asks the OpenTelemetry API for one meter and creates the kit's fifteen
// instruments on it; the recorders write into them. Which provider and exporter receive the
// measurements is the application's business: the kit installs none. The instruments live in
// process-wide slots that start empty, so a recorder called while metrics are off tests one
// pointer and returns before it builds anything, and callers never need to ask whether metrics
// are on.
#include "tolva_computer_use/observability/metrics.hpp"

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
// thread until the process ends. Every access holds the GIL.
rt::Pinned metric_slots[kMetricInstruments.size()];
// The module, whose attributes mirror the slots for inspection from Python.
rt::Pinned metrics_module;

void fill_slot(size_t slot, nb::object instrument) {
    metric_slots[slot] = instrument;
    if (metrics_module) metrics_module.get().attr(kMetricInstruments[slot].slot) = instrument;
}

// Records `value` with a new attribute map built from `attributes`, keys in the given order.
void record_metric(Slot slot, nb::handle value, std::initializer_list<std::pair<const char*, nb::handle>> attributes) {
    if (!metric_slots[slot]) return;
    // Held for the call: another thread may refill the slot while the instrument runs.
    nb::object instrument = nb::borrow(metric_slots[slot].get());
    const char* method = kMetricInstruments[slot].kind == InstrumentKind::Histogram ? "record" : "add";
    if (attributes.size() == 0) {
        // The trajectory size is recorded bare: it has no dimension worth splitting by.
        instrument.attr(method)(value);
        return;
    }
    nb::dict map;
    for (const auto& [key, item] : attributes) map[key] = item;
    instrument.attr(method)(value, map);
}

nb::handle one() {
    static rt::Pinned value;
    if (!value) value = nb::int_(1);
    return value;
}

void init_metrics_module(nb::module_ m) {
    metrics_module = m;
    for (size_t i = 0; i < kMetricInstruments.size(); ++i) {
        m.attr(kMetricInstruments[i].slot) = metric_slots[i] ? metric_slots[i].get() : nb::handle(Py_None);
    }

    rt::def(m, "init_metrics", "config", &init_metrics,
            rt::doc("Creates the kit's metric instruments on the OpenTelemetry meter named after "
                    "`otel_service_name` when `otel_enabled` is set and the API is installed."));
    rt::def(m, "record_session_duration", "seconds, terminal_status", &record_session_duration);
    rt::def(m, "record_provision_seconds", "seconds, backend", &record_provision_seconds);
    rt::def(m, "inc_active_sandboxes", "backend, delta=1", &inc_active_sandboxes);
    rt::def(m, "record_step_count", "count, backend, terminal_status", &record_step_count);
    rt::def(m, "record_step_duration", "seconds, backend", &record_step_duration);
    rt::def(m, "record_artifact_upload", "seconds, kind", &record_artifact_upload);
    rt::def(m, "inc_artifact_upload_failure", "kind", &inc_artifact_upload_failure);
    rt::def(m, "record_recording_status", "status", &record_recording_status);
    rt::def(m, "record_takeover_duration", "seconds, reason", &record_takeover_duration);
    rt::def(m, "record_snapshot_seconds", "seconds, backend", &record_snapshot_seconds);
    rt::def(m, "record_resume_seconds", "seconds, backend", &record_resume_seconds);
    rt::def(m, "inc_model_drift", "token_model, config_model", &inc_model_drift);
    rt::def(m, "inc_snapshot_gc", "target", &inc_snapshot_gc);
    rt::def(m, "inc_snapshot_failure", "reason", &inc_snapshot_failure);
    rt::def(m, "record_snapshot_history_bytes", "size_bytes", &record_snapshot_history_bytes);
}

}  // namespace

void init_metrics(nb::handle config) {
    if (!rt::truthy(config.attr("otel_enabled"))) return;
    // Metrics are an optional feature: an API that cannot be loaded leaves them as they are.
    auto get_meter = rt::try_import_attr("opentelemetry.metrics", "get_meter");
    if (!get_meter) return;
    nb::object meter = (*get_meter)(config.attr("otel_service_name"));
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

void record_session_duration(nb::handle seconds, nb::handle terminal_status) {
    record_metric(SessionDuration, seconds, {{"terminal_status", terminal_status}});
}
void record_provision_seconds(nb::handle seconds, nb::handle backend) {
    record_metric(ProvisionSeconds, seconds, {{"backend", backend}});
}
void inc_active_sandboxes(nb::handle backend, nb::handle delta) {
    record_metric(ActiveSandboxes, delta, {{"backend", backend}});
}
void record_step_count(nb::handle count, nb::handle backend, nb::handle terminal_status) {
    record_metric(StepCount, count, {{"backend", backend}, {"terminal_status", terminal_status}});
}
void record_step_duration(nb::handle seconds, nb::handle backend) {
    record_metric(StepDuration, seconds, {{"backend", backend}});
}
void record_artifact_upload(nb::handle seconds, nb::handle kind) {
    record_metric(ArtifactUploadSeconds, seconds, {{"kind", kind}});
}
void inc_artifact_upload_failure(nb::handle kind) { record_metric(ArtifactUploadFailures, one(), {{"kind", kind}}); }
void record_recording_status(nb::handle status) { record_metric(RecordingStatus, one(), {{"status", status}}); }
void record_takeover_duration(nb::handle seconds, nb::handle reason) {
    record_metric(TakeoverDuration, seconds, {{"reason", reason}});
}
void record_snapshot_seconds(nb::handle seconds, nb::handle backend) {
    record_metric(SnapshotSeconds, seconds, {{"backend", backend}});
}
void record_resume_seconds(nb::handle seconds, nb::handle backend) {
    record_metric(ResumeSeconds, seconds, {{"backend", backend}});
}
void inc_model_drift(nb::handle token_model, nb::handle config_model) {
    record_metric(ModelDrift, one(), {{"token_model", token_model}, {"config_model", config_model}});
}
void inc_snapshot_gc(nb::handle target) { record_metric(SnapshotGc, one(), {{"target", target}}); }
void inc_snapshot_failure(nb::handle reason) { record_metric(SnapshotFailures, one(), {{"reason", reason}}); }
void record_snapshot_history_bytes(nb::handle size_bytes) { record_metric(SnapshotHistoryBytes, size_bytes, {}); }

}  // namespace tolva::cu::metrics

TOLVA_SUBMODULE("observability.metrics", tolva::cu::metrics::init_metrics_module);
