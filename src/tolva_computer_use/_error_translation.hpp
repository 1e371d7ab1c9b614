// Failure translation for the kit's C++ modules: the one place where a raw provider failure
// becomes an error of the hierarchy. The functions build and return errors, never raise them;
// the caller raises the result with the raw failure as its cause, or lets `raising_as` do both
// around an awaited operation. Debug information is masked with the secret values active in the
// calling context. All need the GIL.
#pragma once

#include "runtime/asyncio.hpp"
#include "tolva_computer_use/errors.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolva::cu {

namespace nb = nanobind;
namespace rt = tolva::rt;

// Debug information for a failure without an exception object (a command exit, a refused input,
// a time-out): class_name, error_type, original_message (trimmed, "no detail" when empty,
// masked), operation.
nb::dict failure_debug_info(nb::handle error_cls, std::string_view operation, std::string_view error_type,
                            nb::handle detail);
// The same four keys for a raw failure, plus its masked traceback.
nb::dict build_debug_info(nb::handle error_cls, nb::handle exc, std::string_view operation);

// str(exc), or, when the failure's own __str__ fails (raises, or gives no str), the text the
// interpreter's tracebacks show for it: a failure is reported whatever its text does. An interrupt
// raised by __str__ goes on.
nb::str exception_text(nb::handle exc);

// Masks the secret values (active ones and those its errors remember) in the raw exceptions of
// `exc`'s tree (cause, context, group members), in place: their arguments, text fields and notes,
// and those of the records they hold (a request, a response) to `record_depth`, so that a
// traceback of an error raised from them shows none. translate_error does it first, once the
// library is done with them; while a library may still use its records (a failure it logs before
// raising it), a depth of 0 leaves them alone.
void mask_failure_chain(nb::handle exc, int record_depth = 2);
// A new `error_cls` with `message` (None: the class's default) and the failure's debug information.
nb::object translate_error(nb::handle exc, std::string_view operation, nb::handle error_cls,
                           nb::handle message = nb::none());
// A new `error_cls` carrying a copy of `error`'s debug information with class_name replaced.
nb::object reclassify(nb::handle error, nb::handle error_cls, nb::handle message = nb::none());

// The HTTP status a failure carries, if any (one beyond 64 bits is held at the nearest end).
std::optional<long long> provider_status(nb::handle exc);
// Whether the provider definitively refused the request (a 4xx status other than 408).
bool is_definitive_rejection(nb::handle exc);

// The first of `exc` and the exceptions of its cause (else context) chain that `matches`, or an
// invalid object; the walk is bounded and stops where the chain comes back on itself.
nb::object first_in_chain(nb::handle exc, const std::function<bool(nb::handle)>& matches);

// When `exc` (or an exception of its cause, else context, chain) is a failure to connect to a
// service at all (refused, no route, no such name, the connection timed out), the address it tried:
// the request's scheme and authority, its user information masked ("http://***@host:8080"), or an
// empty text when the failure names none. nullopt for any other failure.
std::optional<std::string> unreached_service(nb::handle exc);

// The provisioning error class chosen from the failure's status, translated. Without a message of
// the caller's, a service that could not be reached at all is named, with its address, in the
// error's message.
nb::object provision_error(nb::handle exc, std::string_view operation, nb::handle message = nb::none());
// ArtifactConfigError for configuration refusals, ArtifactStoreError otherwise, translated.
nb::object artifact_error(nb::handle exc, std::string_view operation);
// `exc` itself when it is already an error of the kit, else a translated `error_cls`
// (InternalError when null) caused by `exc`; one that comes of the process running out of file
// descriptors says so (kDescriptorsExhausted) instead of the class's default message.
nb::object as_sdk_error(nb::handle exc, std::string_view operation, nb::handle error_cls = nb::handle());

// ---- causes a user can mend ---------------------------------------------------------------------

// Whether `exc` or an exception of its cause (else context) chain is the process running out of
// file descriptors (EMFILE, or ENFILE for the whole system).
bool descriptors_exhausted(nb::handle exc);
// What an error says of it: "... ran out of file descriptors (too many open files) ..." and how
// to raise the limit.
extern const char* const kDescriptorsExhausted;

// A service's words (`text`, a str) as an error message quotes them: masked, every run of white
// space and control characters one blank, at most `limit` characters, "..." marking a cut.
std::string excerpt(nb::handle text, size_t limit = 160);

// A failure of a request to the model service (OpenAI's client library and its HTTP transport)
// as the kit's AgentError for `operation`, saying what happened and what to check: the status the
// service answered with and where it came from (the address's credentials masked), with a short
// excerpt of what it said; an answer that is not JSON; a service out of reach or too slow; the
// process out of file descriptors. Any other failure is returned as it is.
nb::object model_service_error(nb::handle exc, std::string_view operation);

// ---- around an operation ---------------------------------------------------------------------
//
//   nb::object shot = co_await cu::raising_as(err::DesktopError, "local.screenshot",
//                                             rt::in_thread(pyautogui.attr("screenshot")));
//
// Awaits the operation; when it fails, the failure is raised as the kit's error for `operation`,
// from the original: an error of the kit passes unchanged, anything else becomes `error_cls`
// (`as_sdk_error`), or what `translate` chooses (provision_error, artifact_error). Cancellation,
// interrupts and interpreter exit pass untouched (see rt::translating).

using Translator = nb::object (*)(nb::handle exc, std::string_view operation);

// The translation of one operation, as rt::translating takes it.
struct ErrorFor {
    nb::object error_cls;  // or invalid when `translate` chooses
    std::string operation;
    Translator translate = nullptr;
    nb::object operator()(nb::handle exc) const {
        if (translate) {
            if (rt::is_instance(exc, err::TolvaComputerUseError)) return nb::borrow(exc);
            return translate(exc, operation);
        }
        return as_sdk_error(exc, operation, error_cls);
    }
};

template <class A>
auto raising_as(nb::handle error_cls, std::string operation, A&& work) {
    return rt::translating(ErrorFor{nb::borrow(error_cls), std::move(operation)}, std::forward<A>(work));
}
template <class A>
auto raising_as(Translator translate, std::string operation, A&& work) {
    return rt::translating(ErrorFor{nb::object(), std::move(operation), translate}, std::forward<A>(work));
}

// The same around a synchronous call: `f()`'s result, or its failure translated.
template <class F>
auto raising_as_now(nb::handle error_cls, std::string_view operation, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        ErrorFor translate{nb::borrow(error_cls), std::string(operation)};
        rt::raise_translated(std::current_exception(), translate);
    }
}

}  // namespace tolva::cu
