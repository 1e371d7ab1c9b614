// Part of tolva_computer_use.client (client.cpp): `release`, which deletes what a resume token
// names (the sandbox snapshot, the saved agent trajectory) once the caller no longer needs it.
//
// A failed deletion is reported to the caller: both deletions are still attempted and logged (one
// line each: the error says what failed, its traceback is for debugging), then the first failure is
// raised as the kit's error naming what could not be deleted. A trajectory that the client's store
// refuses as not its own (a token released with other artifact settings) is left, and the error
// says so, and that the snapshot was deleted all the same. The sandbox object built for the
// snapshot's deletion is destroyed whatever the deletion did, also when the caller is cancelled
// meanwhile. What the release writes is masked with the secret values of the client's settings.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_client.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/artifact/base.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/types.hpp"

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::client {

namespace {

// The error that reports one failed deletion: an error of the kit as it is (a built-in provider's
// names the snapshot itself), anything else translated under `operation` with `message`.
nb::object deletion_error(nb::handle raw, const char* operation, ErrorRef cls, const std::string& message) {
    if (rt::is_instance(raw, err::TolvaComputerUseError)) return nb::borrow(raw);
    nb::object error = translate_error(raw, operation, cls, mask_output(rt::str_of(message)));
    rt::set_cause(error, raw);
    return error;
}

// The store's refusal speaks of a resume ("Resume with the artifact settings ..."); a release says
// what it deleted, what it left and why, and how to delete the rest.
nb::object foreign_history_error(nb::handle raw, nb::handle history, nb::handle deleted_snapshot) {
    std::string message = "The agent trajectory " + quoted(history) +
                          " named by the resume token was not deleted: it is not in the artifact store of this "
                          "client's settings, and the kit deletes nothing outside that store.";
    if (deleted_snapshot.is_valid()) message += " The snapshot " + quoted(deleted_snapshot) + " was deleted.";
    message +=
        " Release the token again with the artifact settings that saved the trajectory (a snapshot already "
        "deleted counts as deleted), or delete the trajectory yourself.";
    nb::object error = reclassify(raw, err::ArtifactConfigError, mask_output(rt::str_of(message)));
    rt::set_cause(error, raw);
    return error;
}

}  // namespace

rt::Task<void> client_release(nb::object self, nb::object token) {
    rt::Local config = self.attr("_config");
    ExtraSecretValues secrets(secret_values(config));
    token = resume_token_coerce(token);
    rt::Local provider = token.attr("provider");
    if (!rt::equals(provider, config.attr("sandbox"))) {
        provider_mismatch(provider, config.attr("sandbox"), ". Release it with the provider that created it.");
    }
    rt::Local registry = member("get_registry")();
    rt::Local sandbox = registry.attr("resolve_sandbox")(config.attr("sandbox"), config);
    rt::Local first_failure;     // invalid while every deletion succeeded
    rt::Local deleted_snapshot;  // the snapshot's ref once it is deleted

    rt::Local ref = token.attr("sandbox_ref");
    if (!ref.is_none() && rt::truthy(ref)) {
        // Captured rather than attempted: the sandbox object is destroyed below also when the
        // caller is cancelled during the deletion.
        auto deleted = co_await rt::capture(sandbox.attr("release_ref")(ref, token.attr("ref_kind")));
        if (!deleted && !deleted.cancelled()) {
            logger.warning_in_one_line("release_snapshot_failed", deleted.exception(), "ref"_a = ref);
            first_failure = deletion_error(deleted.exception(), "client.release_snapshot", err::SnapshotError,
                                           "The snapshot " + quoted(ref) +
                                               " named by the resume token could not be deleted. Check the sandbox "
                                               "provider, then release the token again.");
        }
        if (deleted) deleted_snapshot = ref;
        auto destroyed = co_await rt::attempt(rt::to_completion(sandbox.attr("destroy")()));
        if (!destroyed) {
            logger.warning_in_one_line("release_sandbox_destroy_failed", destroyed.exception(), "ref"_a = ref);
        }
        if (!deleted && deleted.cancelled()) deleted.rethrow();
    }

    rt::Local history = token.attr("history_ref");
    if (!history.is_none() && rt::truthy(history)) {
        rt::Local store = registry.attr("resolve_artifact")(config.attr("artifact"), config);
        auto deleted = co_await rt::attempt(store.attr("delete_history")(history));
        if (!deleted) {
            logger.warning_in_one_line("release_history_failed", deleted.exception(), "ref"_a = history);
            if (!first_failure.is_valid() && artifact::is_foreign_history_refusal(deleted.exception())) {
                first_failure = foreign_history_error(deleted.exception(), history, deleted_snapshot);
            } else if (!first_failure.is_valid()) {
                first_failure = deletion_error(deleted.exception(), "client.release_history", err::ArtifactStoreError,
                                               "The agent trajectory " + quoted(history) +
                                                   " named by the resume token could not be deleted. Check the "
                                                   "artifact store, then release the token again.");
            }
        }
    }
    if (first_failure.is_valid()) rt::raise_instance(first_failure);
}

}  // namespace tolva::cu::client
