// What the remote providers take from their services' answers, checked once and alike before the kit
// acts on it: the id of a sandbox that a create's or a listing's answer names, and the id of the
// snapshot that a capture's answer names. Every remote provider (E2B, OpenSandbox) reads such an id
// only through the checks below and goes on with the value they give, never with the raw one read
// again: a sandbox id goes into the path of each kill, into log lines and into the names the loop's
// end leaves, a snapshot id into the path of each poll and delete, into log lines and into the resume
// token; so a service (or whatever stands between the kit and it) that answers with something else is
// refused with the same words whichever provider asked. Kit-private; all need the GIL.
#pragma once

#include "runtime/python.hpp"

#include <string>

namespace tolva::cu::service_answers {

namespace nb = nanobind;

// The longest sandbox id taken from an answer: far beyond any service's (E2B's are about twenty
// characters, OpenSandbox's a UUID), and short enough for every line that names it.
inline constexpr Py_ssize_t kMaxSandboxIdLength = 256;

// What is wrong with `value` as a sandbox id, or the empty text. A sandbox id is a str of 1 to
// kMaxSandboxIdLength ASCII letters, digits, "-", "_" and ".", beginning with a letter or digit: no
// path separator, dot segment, white space, control character or leading "-" (read as an option on a
// command line) reaches a request's path or a log line. The text never quotes the value (an answer
// may carry anything, a credential a gateway echoed among it).
std::string sandbox_id_problem(nb::handle value);

// `value` as the id the kit goes on with: a plain str of its own (a subclass's methods never run
// again), or None when sandbox_id_problem refuses it. Never raises but for a memory failure.
nb::object sandbox_id_or_none(nb::handle value);

// The id a create's answer gives the new sandbox on `backend` ("e2b", "opensandbox"), checked as
// sandbox_id_or_none; a refusal is raised (create_refusal). The sandbox the service made is then left
// to the lookup of the attempt's tag (the refusal is no rejection of the create) and to its lifetime.
nb::object created_sandbox_id(nb::handle value, const char* backend);

// The refusal of a create's answer whose id has `problem` (sandbox_id_problem's text), as an error
// to raise: SandboxProvisionError "The <backend> service answered the create with a sandbox id the
// kit does not take: the id <problem>. ..."
nb::object create_refusal(const char* backend, const std::string& problem);

// Appends to `ids` the id `value` of one entry of a listing's answer on `backend`, checked as
// sandbox_id_or_none; an id refused is left out (no kill could name it) and logged as the warning
// "sandbox_answer_refused" with the backend, the answer ("list") and the problem.
void take_listed_id(nb::handle ids, nb::handle value, const char* backend);

// A SnapshotError for a capture that failed without a raw failure to translate: `message` (None:
// the class's default) and debug information with `operation`, `error_type` and `detail` (masked).
nb::object snapshot_failure(const std::string& operation, const char* error_type, const std::string& detail,
                            nb::handle message = nb::none());

// The id a snapshot create's answer gives on `backend` ("e2b", "opensandbox"), as the id the kit goes
// on with: a plain str of its own. Raised as SnapshotError (snapshot_failure, operation
// "<backend>.create_snapshot"): an answer without an id (None, or empty) as "missing_snapshot_id",
// one whose id is not of the form the backend's resume tokens take (snapshot_ref_problem: a str, of
// at most 256 characters, without control characters, an E2B template id with its tag or an
// OpenSandbox UUID) as "invalid_snapshot_id", its text saying what is wrong without the value. The
// snapshot the service may have stored under its own id is left there: no id the kit holds names it.
nb::object created_snapshot_id(nb::handle value, const char* backend);

}  // namespace tolva::cu::service_answers
