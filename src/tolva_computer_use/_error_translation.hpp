// Failure translation for the kit's C++ modules: the one place where a raw provider failure
// becomes an error of the hierarchy. The functions build and return errors, never raise them;
// the caller raises the result with the raw failure as its cause. Debug information is masked
// with the secret values active in the calling context. All need the GIL.
#pragma once

#include "runtime/python.hpp"

#include <optional>
#include <string_view>

namespace tolva::cu {

namespace nb = nanobind;

// Debug information for a failure without an exception object (a command exit, a refused input,
// a time-out): class_name, error_type, original_message (trimmed, "no detail" when empty,
// masked), operation.
nb::dict failure_debug_info(nb::handle error_cls, std::string_view operation, std::string_view error_type,
                            nb::handle detail);
// The same four keys for a raw failure, plus its masked traceback.
nb::dict build_debug_info(nb::handle error_cls, nb::handle exc, std::string_view operation);

// A new `error_cls` with `message` (None: the class's default) and the failure's debug information.
nb::object translate_error(nb::handle exc, std::string_view operation, nb::handle error_cls,
                           nb::handle message = nb::none());
// A new `error_cls` carrying a copy of `error`'s debug information with class_name replaced.
nb::object reclassify(nb::handle error, nb::handle error_cls, nb::handle message = nb::none());

// The HTTP status a failure carries, if any.
std::optional<long long> provider_status(nb::handle exc);
// Whether the provider definitively refused the request (a 4xx status other than 408).
bool is_definitive_rejection(nb::handle exc);

// The provisioning error class chosen from the failure's status, translated.
nb::object provision_error(nb::handle exc, std::string_view operation, nb::handle message = nb::none());
// ArtifactConfigError for configuration refusals, ArtifactStoreError otherwise, translated.
nb::object artifact_error(nb::handle exc, std::string_view operation);
// `exc` itself when it is already an error of the kit, else a translated `error_cls`
// (InternalError when null) caused by `exc`.
nb::object as_sdk_error(nb::handle exc, std::string_view operation, nb::handle error_cls = nb::handle());

}  // namespace tolva::cu
