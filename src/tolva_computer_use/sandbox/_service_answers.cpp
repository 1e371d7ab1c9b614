// The checks of what the remote providers take from their services' answers (see _service_answers.hpp).
#include "tolva_computer_use/sandbox/_service_answers.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/types.hpp"

#include <string>

namespace tolva::cu::service_answers {

namespace rt = tolva::rt;
using namespace nb::literals;

namespace {

constinit Logger logger{"sandbox"};

// Explicit ranges keep this to ASCII: a letter such as "é" or a full-width digit fails, where a
// Unicode-aware test would let it pass.
bool letter_or_digit(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool id_character(Py_UCS4 c) { return letter_or_digit(c) || c == '-' || c == '_' || c == '.'; }

// A str of its own of `value`, a str a check took: whatever the answer's parser made (a subclass among
// it), what goes on is the text that was checked.
nb::object own_copy(nb::handle value) {
    // These macros read the str's storage directly without checking the type, so a caller must
    // have established that `value` is a str. No method of a subclass runs, and the result is an
    // exact str.
    PyObject* copy = PyUnicode_FromKindAndData(PyUnicode_KIND(value.ptr()), PyUnicode_DATA(value.ptr()),
                                               PyUnicode_GET_LENGTH(value.ptr()));
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

}  // namespace

// Each problem is a verb phrase without a full stop, because the callers put "the id " before it
// and may continue the sentence after it. The empty string means accepted, so no refusal may ever
// return one.
std::string sandbox_id_problem(nb::handle value) {
    // This has to come first: the length, kind and data reads below are valid only on a str. A
    // subclass of str passes here.
    if (!PyUnicode_Check(value.ptr())) return "is not a str but a value of type " + rt::type_name_of(value);
    Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
    if (length == 0) return "is empty";
    // An id of exactly 256 characters passes and one of 257 is refused, before the scan, so an
    // oversized answer is never walked.
    if (length > kMaxSandboxIdLength) {
        return "has " + std::to_string(length) + " characters, over the bound of " +
               std::to_string(kMaxSandboxIdLength);
    }
    int kind = PyUnicode_KIND(value.ptr());
    const void* data = PyUnicode_DATA(value.ptr());
    if (!letter_or_digit(PyUnicode_READ(kind, data, 0))) return "does not begin with an ASCII letter or digit";
    // Index 0 has already met the stricter rule, so the scan starts at 1: "ab/c" is refused at
    // index 2, while "a.b" passes and ".ab" fails above.
    for (Py_ssize_t i = 1; i < length; ++i) {
        if (!id_character(PyUnicode_READ(kind, data, i))) {
            return "holds a character other than ASCII letters, digits, \"-\", \"_\" and \".\" (at index " +
                   std::to_string(i) + ")";
        }
    }
    return {};
}

nb::object sandbox_id_or_none(nb::handle value) {
    if (!sandbox_id_problem(value).empty()) return nb::none();
    return own_copy(value);
}

nb::object create_refusal(const char* backend, const std::string& problem) {
    return err::SandboxProvisionError(rt::str_of(
        "The " + std::string(backend) + " service answered the create with a sandbox id the kit does not take: the id " +
        problem + ". Check what answers at the service's address; a sandbox it made ends with its lifetime."));
}

nb::object created_sandbox_id(nb::handle value, const char* backend) {
    std::string problem = sandbox_id_problem(value);
    // The raise has to leave the function here, since the copy below relies on a value that passed
    // the check.
    if (!problem.empty()) rt::raise_instance(create_refusal(backend, problem));
    return own_copy(value);
}

// A refused id raises nothing, so one bad entry does not cost the caller the good ones in the same
// listing.
void take_listed_id(nb::handle ids, nb::handle value, const char* backend) {
    std::string problem = sandbox_id_problem(value);
    if (problem.empty()) {
        ids.attr("append")(own_copy(value));
        return;
    }
    logger.warning("sandbox_answer_refused", "backend"_a = backend, "answer"_a = "list",
                   "problem"_a = "the id " + problem);
}

// Builds the error and returns it without raising; `message` is what the error says, while
// `detail` goes only into its debug information.
nb::object snapshot_failure(const std::string& operation, const char* error_type, const std::string& detail,
                            nb::handle message) {
    nb::object error = err::SnapshotError(message);
    error.attr("debug_info") = failure_debug_info(err::SnapshotError, operation, error_type, rt::str_of(detail));
    return error;
}

nb::object created_snapshot_id(nb::handle value, const char* backend) {
    std::string operation = std::string(backend) + ".create_snapshot";
    // Truthiness decides what counts as missing, so 0 or an empty list is reported like None or
    // "", while a non-zero number goes on to the form check and is refused there as invalid.
    if (value.is_none() || !rt::truthy(value)) {
        rt::raise_instance(snapshot_failure(operation, "missing_snapshot_id",
                                            "create_snapshot succeeded but returned no snapshot id"));
    }
    // The same form a resume token's reference is held to when it is read, so that what a capture
    // gives is always a token that can be read back; its text shows nothing of the value.
    std::string problem = snapshot_ref_problem_unshown(nb::str(backend), value);
    if (!problem.empty()) {
        std::string said = "the id " + problem;
        std::string message = "The " + std::string(backend) +
                              " service answered the snapshot's create with an id the kit does not take: " + said +
                              ". Check what answers at the service's address; a snapshot it stored under another id "
                              "stays until it is deleted there.";
        std::string detail = "create_snapshot answered with a snapshot id the kit does not take: " + said;
        rt::raise_instance(snapshot_failure(operation, "invalid_snapshot_id", detail, rt::str_of(message)));
    }
    return own_copy(value);
}

}  // namespace tolva::cu::service_answers
