// tolva_computer_use.sandbox.opensandbox, kit-private: snapshots. The capture (a flush of the
// guest's file system, the server's snapshot, the wait until it is ready), the deletion of a
// snapshot, and the deletions that had to wait until the sandbox made from the snapshot was gone.
// The resume from a snapshot boots like a provisioning and is in opensandbox.cpp.
#include "tolva_computer_use/sandbox/_opensandbox.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/sandbox/_service_answers.hpp"
#include "tolva_computer_use/sandbox/base.hpp"
#include "tolva_computer_use/types.hpp"

#include <algorithm>
#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::sandbox_opensandbox {

namespace {

constexpr const char* kSnapshotNotRunning =
    "The OpenSandbox sandbox is not running, so no snapshot can be captured. Provision it before snapshotting.";

constinit Logger snapshot_logger{"sandbox"};

using service_answers::snapshot_failure;

// A snapshot the server would not delete (one still being made cannot go) is stored on: the
// warning names it, so that it can be deleted by hand.
rt::Task<> delete_snapshot_quietly(nb::object service, nb::object id) {
    auto deleted = co_await rt::attempt(service.attr("delete_snapshot")(id));
    if (!deleted) snapshot_logger.warning_in_one_line("opensandbox_delete_snapshot_failed", deleted.exception(), "ref"_a = id);
}

// Polls the snapshot until the server says it is ready, for at most the provisioning time-out in
// all (each poll's own time counts); a snapshot that failed or never got ready is deleted, so that a
// failed capture leaves nothing stored.
rt::Task<> wait_for_snapshot_ready(nb::object self, nb::object id) {
    rt::Local service = self.attr("_sandbox").attr("_sandbox_service");
    rt::Local loop = rt::running_loop();
    double budget = std::max(1.0, nb::cast<double>(nb::float_(self.attr("_provision_timeout"))));
    double deadline = nb::cast<double>(loop.attr("time")()) + budget;
    std::string ident = rt::utf8(nb::str(id));
    for (;;) {
        rt::Local polling = service.attr("get_snapshot")(id);
        rt::Local answer = co_await polling;
        nb::object status = nb::getattr(answer, "status", nb::none());
        nb::object state = status.is_none() ? nb::none() : nb::getattr(status, "state", nb::none());
        if (rt::equals(state, "Ready")) co_return;
        if (rt::equals(state, "Failed")) {
            auto text = [](nb::handle v) { return v.is_none() ? std::string() : rt::utf8(nb::str(v)); };
            std::string detail = "snapshot " + ident + " failed: " + text(nb::getattr(status, "reason", nb::none())) +
                                 " " + text(nb::getattr(status, "message", nb::none()));
            co_await delete_snapshot_quietly(service, id);
            rt::raise_instance(snapshot_failure("opensandbox.wait_for_snapshot", "snapshot_failed", detail));
        }
        double remaining = deadline - nb::cast<double>(loop.attr("time")());
        if (remaining <= 0) break;
        co_await rt::sleep(std::min(1.0, remaining));
    }
    co_await delete_snapshot_quietly(service, id);
    rt::raise_instance(snapshot_failure("opensandbox.wait_for_snapshot", "snapshot_timeout",
                                        "snapshot " + ident + " did not become Ready within " +
                                            rt::utf8(nb::str(nb::handle(self.attr("_provision_timeout")))) + "s"));
}

rt::Task<nb::object> snapshot(nb::object self) {
    ExtraSecretValues masked(own_secrets(self));
    // From another loop, or after its own ended: refused before anything reaches the service.
    refuse_if_unusable(self, err::DesktopError);
    rt::Local handle = self.attr("_sandbox");
    if (handle.is_none()) rt::raise(err::SnapshotError, kSnapshotNotRunning);
    auto measured = co_await rt::attempt(self.attr("get_dimensions")());
    (void)measured;  // the token's size is asked again after the capture; nothing to do here
    auto flushed = co_await rt::attempt(run_raw(self, "sync"));
    if (!flushed) {
        nb::object exc = flushed.exception();
        rt::raise_from(translate_error(exc, "opensandbox.pre_snapshot_sync", err::SnapshotError), exc);
    }
    auto captured = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        rt::Local capturing = handle.attr("create_snapshot")();
        rt::Local answer = co_await capturing;
        // Checked before anything names it: it goes into each poll's path, a delete's and log lines.
        nb::object id = service_answers::created_snapshot_id(nb::getattr(answer, "id", nb::none()), kBackend);
        co_await wait_for_snapshot_ready(self, id);
        co_return id;
    });
    if (captured) co_return std::move(captured.value());
    nb::object exc = captured.exception();
    if (rt::is_instance(exc, err::SnapshotError)) captured.rethrow();
    rt::raise_from(translate_error(exc, "opensandbox.create_snapshot", err::SnapshotError), exc);
}


// Deletes the snapshot, or raises SnapshotError naming it. A snapshot the server no longer knows
// (a token released twice) counts as deleted.
rt::Task<> delete_snapshot(nb::object self, nb::object ref) {
    ExtraSecretValues masked(own_secrets(self));
    refuse_deletion_of_bad_ref(nb::str(kBackend), ref);
    if (!rt::truthy(ref)) co_return;
    // The sandbox this instance runs was made from the snapshot: a Docker runtime cannot delete the
    // image a container still uses (its answer is a conflict, and the snapshot would stay for good),
    // so it goes when the sandbox does.
    if (!self.attr("_sandbox").is_none() && rt::equals(self.attr("_resumed_from"), ref)) {
        self.attr("_deletes_after_destroy").attr("append")(ref);
        snapshot_logger.debug("opensandbox_snapshot_delete_deferred", "ref"_a = ref);
        co_return;
    }
    auto deleted = co_await rt::attempt([&]() -> rt::Task<void> {
        rt::Local handle = self.attr("_sandbox");
        if (!handle.is_none()) {
            rt::Local deleting = handle.attr("_sandbox_service").attr("delete_snapshot")(ref);
            co_await deleting;
            co_return;
        }
        co_await on_transient_service(self, [ref](nb::object service) { return service.attr("delete_snapshot")(ref); });
    });
    if (deleted) co_return;
    nb::object exc = deleted.exception();
    if (provider_status(exc) == 404) {
        snapshot_logger.debug("opensandbox_snapshot_already_deleted", "ref"_a = ref);
        co_return;
    }
    std::string message = "The OpenSandbox snapshot " + quoted(ref) +
                          " could not be deleted, so it is still stored. Check the OpenSandbox server, then release "
                          "its resume token again.";
    nb::object error =
        translate_error(exc, "opensandbox.delete_snapshot", err::SnapshotError, mask_output(rt::str_of(message)));
    rt::raise_from(error, exc);
}

}  // namespace

std::string ref_problem(nb::handle ref) { return snapshot_ref_problem(nb::str(kBackend), ref); }

rt::Task<> delete_deferred_snapshots(nb::object self) {
    rt::Local deferred = self.attr("_deletes_after_destroy");
    self.attr("_deletes_after_destroy") = nb::list();
    for (nb::handle ref : nb::list(deferred)) {
        rt::Local deleting = self.attr("delete_snapshot")(ref);
        auto deleted = co_await rt::attempt(deleting);
        if (deleted) continue;
        // Nobody awaits this deletion: the line tells whoever reads the log, and the failure stays
        // on the instance for whoever destroyed it (sandbox/base.hpp), the snapshot still stored.
        snapshot_logger.warning_in_one_line("opensandbox_delete_snapshot_failed", deleted.exception(), "ref"_a = ref);
        self.attr(kDeletesFailedAtDestroy).attr("append")(nb::make_tuple(ref, deleted.exception()));
    }
}

void define_snapshots(rt::ClassBuilder& b) {
    b.def("snapshot", "self", &snapshot);
    b.def("delete_snapshot", "self, ref", &delete_snapshot);
}

}  // namespace tolva::cu::sandbox_opensandbox
