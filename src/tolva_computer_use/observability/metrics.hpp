// The kit's metric recorders for its C++ modules. Each does nothing until init_metrics has
// created the instruments (one pointer test), so callers never ask whether metrics are on.
// Values and attribute values reach the instruments exactly as given. Need the GIL.
#pragma once

#include "runtime/python.hpp"

namespace tolva::cu::metrics {

namespace nb = nanobind;

void init_metrics(nb::handle config);

void record_session_duration(nb::handle seconds, nb::handle terminal_status);
void record_provision_seconds(nb::handle seconds, nb::handle backend);
void inc_active_sandboxes(nb::handle backend, nb::handle delta);
void record_step_count(nb::handle count, nb::handle backend, nb::handle terminal_status);
void record_step_duration(nb::handle seconds, nb::handle backend);
void record_artifact_upload(nb::handle seconds, nb::handle kind);
void inc_artifact_upload_failure(nb::handle kind);
void record_recording_status(nb::handle status);
void record_takeover_duration(nb::handle seconds, nb::handle reason);
void record_snapshot_seconds(nb::handle seconds, nb::handle backend);
void record_resume_seconds(nb::handle seconds, nb::handle backend);
void inc_model_drift(nb::handle token_model, nb::handle config_model);
void inc_snapshot_gc(nb::handle target);
void inc_snapshot_failure(nb::handle reason);
void record_snapshot_history_bytes(nb::handle size_bytes);

}  // namespace tolva::cu::metrics
