// The kit's error classes for its C++ modules, and the one way to import an optional library.
#pragma once

#include "runtime/python.hpp"

#include <string_view>
#include <utility>

namespace tolva::cu {

namespace nb = nanobind;

// The kit's error classes, in definition order (every class after its bases). The one table of
// their bases, codes and messages is in errors.cpp, keyed by these names.
#define TOLVA_CU_ERRORS(X)         \
    X(TolvaComputerUseError)       \
    X(InternalError)               \
    X(ConfigError)                 \
    X(MissingDependencyError)      \
    X(TolvaConnectionError)        \
    X(SandboxError)                \
    X(SandboxProvisionError)       \
    X(SandboxAuthError)            \
    X(SandboxRateLimitError)       \
    X(SandboxRejectedError)        \
    X(SnapshotError)               \
    X(ResumeError)                 \
    X(InvalidResumeTokenError)     \
    X(ProviderMismatchError)       \
    X(AgentError)                  \
    X(AgentStepLimitError)         \
    X(DesktopError)                \
    X(_ResumableError)             \
    X(TaskError)                   \
    X(TaskFailedError)             \
    X(TaskCancelledError)          \
    X(TakeoverRequiredError)       \
    X(TolvaTimeoutError)           \
    X(TaskWaitTimeoutError)        \
    X(TakeoverError)               \
    X(TakeoverInProgressError)     \
    X(TakeoverNotActiveError)      \
    X(SessionError)                \
    X(SessionBusyError)            \
    X(SessionNotReadyError)        \
    X(SessionNotFoundError)        \
    X(TaskNotFoundError)           \
    X(InvalidStateTransitionError) \
    X(ArtifactStoreError)          \
    X(ArtifactConfigError)

enum class Error {
#define TOLVA_CU_ERROR_ENUM(name) name,
    TOLVA_CU_ERRORS(TOLVA_CU_ERROR_ENUM)
#undef TOLVA_CU_ERROR_ENUM
};

// Its name, as the class is called in tolva_computer_use.errors.
const char* error_name(Error e) noexcept;

// The class of tolva_computer_use.errors. Needs the GIL.
nb::handle error_class(Error e);

// One error class, named at compile time: `err::DesktopError` is the class (it converts to a
// handle), and `err::DesktopError(message)` builds an error of it.
//
//   co_await cu::raising_as(err::DesktopError, "local.click", rt::in_thread(gui.attr("click"), x, y));
//   rt::raise_instance(err::SessionBusyError(nb::str(text)));
struct ErrorRef {
    Error which;
    nb::handle cls() const { return error_class(which); }
    operator nb::handle() const { return cls(); }  // NOLINT: stands for the class wherever one is taken
    template <class... A>
    nb::object operator()(A&&... args) const {
        return cls()(std::forward<A>(args)...);
    }
};

namespace err {
#define TOLVA_CU_ERROR_REF(name) inline constexpr ErrorRef name{Error::name};
TOLVA_CU_ERRORS(TOLVA_CU_ERROR_REF)
#undef TOLVA_CU_ERROR_REF
}  // namespace err

}  // namespace tolva::cu

// An ErrorRef passed to Python (`nb::make_tuple(err::A, err::B)`, a call's argument) is its class.
namespace nanobind::detail {
template <>
struct type_caster<tolva::cu::ErrorRef> {
    NB_TYPE_CASTER(tolva::cu::ErrorRef, const_name("type[TolvaComputerUseError]"))
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(const tolva::cu::ErrorRef& ref, rv_policy, cleanup_list*) noexcept {
        try {
            return ref.cls().inc_ref();
        } catch (python_error& e) {
            e.restore();
            return handle();
        }
    }
};
}  // namespace nanobind::detail

namespace tolva::cu {

// `import module` for a library that only some providers need. When it cannot be imported, raises
// MissingDependencyError with `message` (which says what to install), from the ImportError; any
// other failure of the import propagates as it is.
nb::object require_module(const char* module, std::string_view message);

}  // namespace tolva::cu
