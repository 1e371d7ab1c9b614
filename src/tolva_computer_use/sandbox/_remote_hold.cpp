// Part of tolva_computer_use.sandbox.base (base.cpp): the hold of a remote provider's live sandbox,
// the task that keeps the sandbox a lease ahead of its end for as long as its instance holds it
// (base.hpp says what it promises).
//
// Where the obvious reading would misbehave:
//  - The hold holds its instance weakly. A task of the kit that held it would keep an instance its
//    caller dropped alive, and its billed sandbox renewed to the end of its whole lifetime. The
//    instance is looked up at each wake and let go before anything is awaited; its collection wakes
//    the hold, which kills the sandbox by its id through the provider's lease, which holds nothing
//    of the instance.
//  - A renewal whose answer was lost may have taken effect all the same, so a failure says nothing
//    of when the sandbox ends. The hold never gives the sandbox up on such a guess: it tries again,
//    less often the longer the failures last, until the service says the sandbox is gone (not
//    found), the hold is ended, or the whole lifetime is reached.
#include "tolva_computer_use/sandbox/_remote_life.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::remote_life {

namespace {

using namespace nb::literals;

// The pause after the `failures`-th failed renewal in a row: a twentieth of a lease, doubled with
// each further failure up to a fifth of one, so that a service that is down for a while is not
// pressed, and one that answers again is tried well before a lease could run out.
double retry_pause(double lease, int failures) {
    double pause = lease / 20;
    for (int i = 1; i < failures && pause < lease / 5; ++i) pause *= 2;
    return std::min(pause, lease / 5);
}

// A weak reference to the instance and a future of the loop that its collection sets: the weak
// reference's callback runs wherever the instance is collected (any thread, the cycle collector)
// and only hands the news to the loop. Once the loop is closed there is nobody left to tell, and the
// sandbox ends with its lease.
struct Watch {
    nb::object ref, gone;
};

Watch watch(nb::handle owner, nb::handle loop) {
    nb::object gone = loop.attr("create_future")();
    nb::object tell = nb::cpp_function([gone]() {
        if (!rt::truthy(gone.attr("done")())) gone.attr("set_result")(nb::none());
    });
    nb::object on_loop = nb::borrow(loop);
    nb::object collected = nb::cpp_function([on_loop, tell](nb::handle) {
        try {
            if (!rt::truthy(on_loop.attr("is_closed")())) on_loop.attr("call_soon_threadsafe")(tell);
        } catch (nb::python_error& e) {
            // The loop closed meanwhile.
            if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("waking the hold of a dropped sandbox");
        }
    });
    return {rt::cached_import("weakref", "ref")(owner, collected), gone};
}

// The instance was collected while it held the sandbox: nobody will destroy it any more.
rt::Task<> kill_dropped(std::shared_ptr<SandboxLease> lease, nb::object id) {
    auto killed = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        rt::Local killing = lease->kill(id);
        co_return co_await killing;
    });
    if (killed) {
        logger.warning("sandbox_killed_when_dropped", "backend"_a = lease->backend(), "sandbox_id"_a = id);
        co_return;
    }
    log_failure(lease->backend(), "sandbox_kill_when_dropped_failed", killed.exception(), id);
}

// Keeps the held sandbox's lifetime a lease ahead of the loop's clock, never past `deadline` (when
// its whole lifetime is reached): extended at once, as soon as it is adopted (the create's lifetime
// ran from before the kit had it, and a service that refuses extensions is told of now, not a half
// lease into the task), then half a lease before each end. A failed extension is logged and tried
// again (retry_pause). Ends at the deadline, when the instance holds no sandbox any more, when the
// service says the sandbox is gone, when the instance is collected (its sandbox killed), or when it
// is cancelled (end_hold, the loop's shutdown).
rt::Task<> hold_body(std::shared_ptr<SandboxLease> lease, std::vector<nb::object> secrets, nb::object owner_ref,
                     nb::object gone, double deadline, double expiry, double lease_seconds) {
    ExtraSecretValues masked(secrets);
    rt::Local loop = rt::running_loop();
    rt::Local id = nb::none();  // the held sandbox's, as last seen
    bool adopted = true;
    int failures = 0;
    for (;;) {
        double now = loop_time(loop);
        if (now >= deadline) co_return;  // the service has ended it
        rt::Local handle = nb::none();
        {
            nb::object owner = owner_ref();
            if (owner.is_none()) {
                if (!id.is_none()) co_await kill_dropped(lease, id);
                co_return;
            }
            handle = lease->held(owner);
        }
        // Given up: a discard or a destroy is under way, and ends the hold.
        if (handle.is_none()) co_return;
        id = lease->id_of(handle);
        auto seconds = static_cast<long>(std::floor(std::min(now + lease_seconds, deadline) - now));
        bool renew = expiry < deadline - 1.0 && seconds >= 1 &&
                     (adopted || failures > 0 || std::fabs(now + static_cast<double>(seconds) - expiry) >= 1.0);
        bool retrying = false;
        if (renew) {
            auto extended = co_await rt::attempt([&]() -> rt::Task<nb::object> {
                rt::Local extending = lease->extend(handle, seconds);
                co_return co_await extending;
            });
            if (extended) {
                expiry = now + static_cast<double>(seconds);
                adopted = false;
                failures = 0;
            } else {
                log_failure(lease->backend(), "sandbox_renew_failed", extended.exception(), id);
                if (sandbox_gone(extended.exception())) co_return;
                retrying = true;
                ++failures;
            }
        }
        handle = nb::none();
        double pause = retry_pause(lease_seconds, failures);
        if (!retrying) {
            // Nothing to extend any more once the whole lifetime is granted: the hold only watches.
            now = loop_time(loop);
            pause = expiry >= deadline - 1.0 ? deadline - now
                                             : std::max(expiry - lease_seconds / 2 - now, lease_seconds / 20);
        }
        co_await rt::first_completed({gone}, std::max(pause, 0.0));
    }
}

}  // namespace

void start_hold(const RemoteService& service, double sent, long whole, long lifetime, double lease) {
    nb::object owner = service->owner();
    nb::object previous = rt::attr_or_none(owner, kHold);
    if (!previous.is_none()) previous.attr("cancel")();
    owner.attr(kHold) = nb::none();
    double deadline = sent + static_cast<double>(whole);
    double expiry = sent + static_cast<double>(lifetime);
    Watch watched = watch(owner, rt::running_loop());
    owner.attr(kHold) = rt::spawn_kept(
        hold_body(service->lease(), service->secrets(), watched.ref, watched.gone, deadline, expiry, lease),
        "tolvacu-sandbox-hold");
}

}  // namespace tolva::cu::remote_life

namespace tolva::cu {

double hold_lease_seconds() {
    return nb::cast<double>(nb::float_(rt::import_attr("tolva_computer_use.sandbox.base", "HOLD_LEASE_SECONDS")));
}

rt::Task<> end_hold(nb::object owner) {
    nb::object held = rt::attr_or_none(owner, remote_life::kHold);
    if (held.is_none()) co_return;
    owner.attr(remote_life::kHold) = nb::none();
    rt::Local task = held;
    co_await rt::cancel_and_wait(task);
}

}  // namespace tolva::cu
