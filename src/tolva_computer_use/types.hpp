// The records module's operations for C++ callers (the runner and the client), so that they
// need not go through attribute look-ups on the Python classes.
#pragma once

#include "runtime/python.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva::cu {

// A class of tolva_computer_use.types ("TaskResult", "SessionState", ...). Needs the GIL.
nanobind::handle types_class(const char* name);

// A TaskEvent with the given fields, as keyword arguments:
//   queue.attr("put_nowait")(cu::task_event("event_type"_a = "SANDBOX_READY", "task_id"_a = id));
template <class... F>
nanobind::object task_event(F&&... fields) {
    return types_class("TaskEvent")(std::forward<F>(fields)...);
}

// `record` (a TaskEvent, a TaskResult or a record inside them) with every text of its fields masked
// with the secret values of `secrets` (str objects) besides those active in the current context,
// in all their written forms: the same object when nothing showed a secret, a copy otherwise.
// What a caller relies on passes unchanged: the screenshot, the live view's address (its
// credentials are the caller's to use), the resume token, the live error object and the times.
// Events are masked once, as they enter a task's queue; results travel inside them.
nanobind::object masked_record(nanobind::handle record, const std::vector<nanobind::object>& secrets);

// ResumeToken.coerce: a token, its mapping form or its JSON text as a ResumeToken; raises
// InvalidResumeTokenError.
nanobind::object resume_token_coerce(nanobind::handle value);

// What is wrong with `ref` as the snapshot reference of a resume token of sandbox provider
// `provider`, as the rest of a sentence about it ("must be ..., got '../x'"), or the empty text when
// nothing is. The empty text passes: a token that names no snapshot. Needs the GIL.
std::string snapshot_ref_problem(nanobind::handle provider, nanobind::handle ref);
// The same check, its text showing no more of `ref` than its type or its length ("must be ...,
// got a text of 300 characters"): for a reference read from a service's answer, which may hold
// anything, a credential a gateway echoed among it.
std::string snapshot_ref_problem_unshown(nanobind::handle provider, nanobind::handle ref);

// Raises SnapshotError ("Nothing was deleted: ...", masked) when `ref` is not a snapshot reference of
// `provider`: a provider checks a reference handed to its deletion directly as a token's is checked.
void refuse_deletion_of_bad_ref(nanobind::handle provider, nanobind::handle ref);

// ResumeToken.to_json of `token`.
std::string resume_token_to_json(nanobind::handle token);

// SandboxDisposition.coerce: a member, or any value whose lower-cased text names one; raises
// ValueError otherwise.
nanobind::object sandbox_disposition_coerce(nanobind::handle value);

// TaskWarning.from_error(error, operation).
nanobind::object task_warning_from_error(nanobind::handle error, std::string_view operation);

}  // namespace tolva::cu
