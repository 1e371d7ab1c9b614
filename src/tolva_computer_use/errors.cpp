// tolva_computer_use.errors: every error the kit raises on its own account. Each concrete class
// has a stable code and a reviewed default message; both are part of the kit's external
// interface, so they are written out literally here rather than derived from the class names.
// Every error remembers the secret values active where it is built (kept in the side table of
// _sensitive_data, never on the error), so that an error reported later, outside its task run,
// still has the raw text chained beneath it masked.
#include "tolva_computer_use/errors.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"

#include <map>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::errors {

constexpr size_t kErrorCount = 0
#define TOLVA_CU_ERROR_COUNT(name) +1
    TOLVA_CU_ERRORS(TOLVA_CU_ERROR_COUNT)
#undef TOLVA_CU_ERROR_COUNT
    ;

// Set when the module is built; the initialisers call super() on them.
rt::Pinned root_class;
rt::Pinned resumable_class;

nb::object super_of(nb::handle cls, nb::handle self) {
    return nb::borrow(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, self);
}

void init_root(nb::object self, nb::object message, nb::object debug_info) {
    // Message and debug information go to the base exactly as given: the translation masks the
    // mapping when it builds it, and callers pass the very mapping they want kept.
    super_of(root_class, self).attr("__init__")(message, nb::arg("debug_info") = debug_info);
    tolva::cu::capture_secret_values(self);
}

void init_resumable(nb::object self, nb::object message, nb::object debug_info, nb::object resume_token,
                    nb::object result) {
    super_of(resumable_class, self).attr("__init__")(message, nb::arg("debug_info") = debug_info);
    self.attr("resume_token") = resume_token;
    self.attr("result") = result;
}

// The code of the explicit cause only: never the implicit context, never further down. Only a
// missing attribute means "no code"; any other failure of the look-up (an interrupt raised by a
// property, say) goes on to the caller instead of being read as None.
nb::object cause_code(nb::object self) {
    nb::object cause = nb::getattr(self, "__cause__", nb::none());
    if (cause.is_none()) return nb::none();
    return rt::attr_or_none(cause, "code");
}

struct ErrorClass {
    Error which;
    std::vector<const char*> bases;  // names of kit classes before it, or builtin exception types
    const char* code;                // nullptr: abstract
    const char* default_message;
};

// In definition order: every class after its bases.
const std::vector<ErrorClass>& error_classes() {
    static const std::vector<ErrorClass> classes = {
        {Error::InternalError,
         {"TolvaComputerUseError"},
         "TOLVA-CUA-INTERNAL",
         "The computer-use operation could not be completed. Please try again; if it keeps failing, contact support "
         "with the error details."},
        {Error::ConfigError,
         {"TolvaComputerUseError"},
         "TOLVA-CUA-CONFIG",
         "The SDK configuration is invalid. Check the TOLVACU_* settings and try again."},
        {Error::MissingDependencyError,
         {"ConfigError", "ImportError"},
         "TOLVA-CUA-MISSING-DEPENDENCY",
         "A package required by the selected provider is not installed. Install the matching tolva-computer-use "
         "extra and try again."},
        {Error::TolvaConnectionError,
         {"TolvaComputerUseError"},
         "TOLVA-CUA-CONNECTION",
         "The SDK could not reach the sandbox backend or the object store. Check the network and endpoint settings, "
         "then try again."},
        {Error::SandboxError, {"TolvaComputerUseError"}, nullptr, nullptr},
        {Error::SandboxProvisionError,
         {"SandboxError"},
         "TOLVA-CUA-SANDBOX-PROVISION",
         "The sandbox could not be created. Please try again; if it keeps failing, check the sandbox provider "
         "status."},
        {Error::SandboxAuthError,
         {"SandboxProvisionError"},
         "TOLVA-CUA-SANDBOX-AUTH",
         "The sandbox provider rejected the credentials. Check the sandbox API key and its permissions, then try "
         "again."},
        {Error::SandboxRateLimitError,
         {"SandboxProvisionError"},
         "TOLVA-CUA-SANDBOX-RATE-LIMIT",
         "The sandbox provider is rate limiting requests. Please wait and try again."},
        {Error::SandboxRejectedError,
         {"SandboxProvisionError"},
         "TOLVA-CUA-SANDBOX-REJECTED",
         "The sandbox provider rejected the request. Check the sandbox template, image, and quota settings, then try "
         "again."},
        {Error::SnapshotError,
         {"SandboxError"},
         "TOLVA-CUA-SNAPSHOT",
         "The sandbox snapshot could not be captured. Please try again; the task result is still available without "
         "a resume token."},
        {Error::ResumeError,
         {"SandboxError"},
         "TOLVA-CUA-RESUME",
         "The sandbox could not be restored from the resume token. Check that the snapshot still exists, or start a "
         "new task without resume_from."},
        {Error::InvalidResumeTokenError,
         {"ResumeError", "ValueError", "TypeError"},
         "TOLVA-CUA-RESUME-TOKEN-INVALID",
         "The resume token is not valid. Pass the ResumeToken, dict, or JSON string returned by a previous task."},
        {Error::ProviderMismatchError,
         {"SandboxError"},
         "TOLVA-CUA-PROVIDER-MISMATCH",
         "The resume token was created by a different sandbox provider. Resume it with the provider that created "
         "it."},
        {Error::AgentError,
         {"TolvaComputerUseError"},
         "TOLVA-DOZ-AZUZE",
         "The agent could not complete the task. Please run the task again; if it keeps failing, rephrase the prompt "
         "or check the model settings."},
        {Error::AgentStepLimitError,
         {"AgentError"},
         "TOLVA-DOZ-AZUZE-STEP-LIMIT",
         "The agent reached its step limit before finishing the task. Increase max_steps or split the task into "
         "smaller prompts."},
        {Error::DesktopError,
         {"TolvaComputerUseError", "RuntimeError"},
         "TOLVA-CUA-DESKTOP",
         "The desktop action could not be completed. Please run the task again; if it keeps failing, check that the "
         "sandbox is still running."},
        // _ResumableError is built apart (its own initialiser) and comes here in the order.
        {Error::_ResumableError, {"TolvaComputerUseError"}, nullptr, nullptr},
        {Error::TaskError, {"_ResumableError"}, nullptr, nullptr},
        {Error::TaskFailedError,
         {"TaskError"},
         "TOLVA-CUA-TASK-FAILED",
         "The task could not be completed. Please run it again, or resume it from its resume token when one is "
         "available."},
        {Error::TaskCancelledError,
         {"TaskError"},
         "TOLVA-CUA-TASK-CANCELLED",
         "The task was cancelled before it finished. Run it again, or resume it from its resume token when one is "
         "available."},
        {Error::TakeoverRequiredError,
         {"TaskError"},
         "TOLVA-CUA-TAKEOVER-REQUIRED",
         "The task needs a human to take over and could not continue. Provide an on_takeover_needed callback that "
         "resumes the task."},
        {Error::TolvaTimeoutError,
         {"_ResumableError"},
         "TOLVA-CUA-TASK-TIMEOUT",
         "The task stopped responding and was cancelled. Run it again with a longer timeout, or resume it from its "
         "resume token when one is available."},
        // A session task's wait that ran out: the standard TimeoutError that a session's callers
        // catch, and the kit's time-out, with its code, for those that catch the kit's errors.
        {Error::TaskWaitTimeoutError,
         {"TolvaTimeoutError", "TimeoutError"},
         "TOLVA-CUA-TASK-TIMEOUT",
         "No event of the session's task came in time, so the task was cancelled. Run it again with a longer "
         "timeout."},
        {Error::TakeoverError, {"TolvaComputerUseError"}, nullptr, nullptr},
        {Error::TakeoverInProgressError,
         {"TakeoverError"},
         "TOLVA-CUA-TAKEOVER-IN-PROGRESS",
         "A takeover is already active for this task. Resume the current takeover before starting another."},
        {Error::TakeoverNotActiveError,
         {"TakeoverError"},
         "TOLVA-CUA-TAKEOVER-NOT-ACTIVE",
         "No takeover is active for this task. Start a takeover before resuming one."},
        {Error::SessionError, {"TolvaComputerUseError"}, nullptr, nullptr},
        {Error::SessionBusyError,
         {"SessionError"},
         "TOLVA-CUA-SESSION-BUSY",
         "The session is already running a task. Wait for it to finish, then try again."},
        {Error::SessionNotReadyError,
         {"SessionError"},
         "TOLVA-CUA-SESSION-NOT-READY",
         "The session sandbox is not ready. Call sandbox.prepare() first, then try again."},
        {Error::SessionNotFoundError,
         {"SessionError", "KeyError"},
         "TOLVA-CUA-SESSION-NOT-FOUND",
         "The session could not be found. It may have been released; start a new session."},
        {Error::TaskNotFoundError,
         {"SessionError", "KeyError"},
         "TOLVA-CUA-TASK-NOT-FOUND",
         "The task could not be found in this session. Check the task id and try again."},
        {Error::InvalidStateTransitionError,
         {"SessionError"},
         "TOLVA-CUA-SESSION-STATE-INVALID",
         "The session cannot perform this operation in its current state. Check the session state before calling it "
         "again."},
        {Error::ArtifactStoreError,
         {"TolvaComputerUseError"},
         "TOLVA-CUA-ARTIFACT-STORE",
         "The artifact could not be stored or loaded. Please try again; if it keeps failing, check the object store "
         "status."},
        {Error::ArtifactConfigError,
         {"ArtifactStoreError"},
         "TOLVA-CUA-ARTIFACT-CONFIG",
         "The object store rejected the request. Check the TOLVACU_OBJECT_STORE_* credentials, bucket, and prefix "
         "settings."},
    };
    return classes;
}

nb::handle builtin_base(const std::string& name) {
    if (name == "ImportError") return PyExc_ImportError;
    if (name == "RuntimeError") return PyExc_RuntimeError;
    if (name == "ValueError") return PyExc_ValueError;
    if (name == "TypeError") return PyExc_TypeError;
    if (name == "KeyError") return PyExc_KeyError;
    if (name == "TimeoutError") return PyExc_TimeoutError;
    return nb::handle();
}

void init(nb::module_ m) {
    // The secret-value side table must exist before the first error is built.
    rt::import_submodule("_sensitive_data");
    nb::handle base_error = rt::cached_import("tolvallm_core.exceptions", "BaseError");

    rt::ClassBuilder root("TolvaComputerUseError", m);
    root.base(base_error).keyword("abstract", nb::bool_(true));
    root.doc("Root of the errors the kit raises on its own account; the kit recognises its own errors by it.");
    root.def("__init__", "self, message=None, *, debug_info=None", &init_root);
    nb::object root_cls = root.build();
    root_class = root_cls;

    std::map<std::string, nb::object> built{{"TolvaComputerUseError", root_cls}};
    for (const ErrorClass& spec : error_classes()) {
        const char* name = error_name(spec.which);
        rt::ClassBuilder b(name, m);
        for (const char* base : spec.bases) {
            nb::handle builtin = builtin_base(base);
            b.base(builtin.is_valid() ? builtin : nb::handle(built.at(base)));
        }
        if (spec.code) {
            b.attr("code", nb::str(spec.code));
            b.attr("default_message", nb::str(spec.default_message));
        } else {
            b.keyword("abstract", nb::bool_(true));
        }
        if (spec.which == Error::_ResumableError) {
            b.doc("Base of the errors that end a task and carry its resume token and partial result.");
            b.def("__init__", "self, message=None, *, debug_info=None, resume_token=None, result=None",
                  &init_resumable);
            b.def_property("cause_code", &cause_code, "The `code` of the error this one was raised from, or None.");
        }
        nb::object cls = b.build();
        if (spec.which == Error::_ResumableError) resumable_class = cls;
        built.emplace(name, cls);
    }
    // Every name of the header's list has its row here (the root is built above).
    for (size_t i = 0; i < kErrorCount; ++i) {
        const char* name = error_name(static_cast<Error>(i));
        if (!built.count(name)) rt::raise(PyExc_SystemError, std::string("error class without a row: ") + name);
    }
}

}  // namespace tolva::cu::errors

namespace tolva::cu {

const char* error_name(Error e) noexcept {
    static constexpr const char* names[] = {
#define TOLVA_CU_ERROR_NAME(name) #name,
        TOLVA_CU_ERRORS(TOLVA_CU_ERROR_NAME)
#undef TOLVA_CU_ERROR_NAME
    };
    return names[static_cast<size_t>(e)];
}

nb::handle error_class(Error e) {
    static rt::Pinned classes[errors::kErrorCount];
    rt::Pinned& slot = classes[static_cast<size_t>(e)];
    if (!slot) slot = rt::cached_import("tolva_computer_use.errors", error_name(e));
    return slot.get();
}

nb::object require_module(const char* module, std::string_view message) {
    try {
        return rt::import_module(module);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        nb::object cause = nb::borrow(e.value());
        nb::object error = err::MissingDependencyError(rt::str_of(message));
        rt::raise_from(error, cause);
    }
}

}  // namespace tolva::cu

TOLVA_SUBMODULE("errors", tolva::cu::errors::init);
