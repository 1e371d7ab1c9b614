// Part of tolva_computer_use.sandbox.base (base.cpp): the life of a remote provider's sandbox, which
// both remote providers share (base.hpp says what it promises): the attempt aids (tags, the poll for
// orphans), the tagged create followed to its end, the discard of a failed attempt, the reap of what
// a failed create may have left, destroy's part and the count of provisioning calls that a destroy
// refuses. The hold of the live sandbox is in _remote_hold.cpp.
#include "tolva_computer_use/sandbox/_remote_life.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/retries.hpp"
#include "tolva_computer_use/sandbox/_service_answers.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu {

// ---- the provisioning attempt aids ---------------------------------------------------------------

nb::dict new_attempt_tag() {
    nb::dict tag;
    tag[kAttemptTagKey] = rt::cached_import("uuid", "uuid4")().attr("hex");
    return tag;
}

bool create_may_have_left_sandbox(nb::handle exc) { return !is_definitive_rejection(exc); }

namespace {
// The attribute of a create's failure that mark_made_before_failing sets.
constexpr const char* kMadeMark = "_tolvacu_made_sandbox";
}  // namespace

void mark_made_before_failing(nb::handle error, const char* backend, nb::handle id) {
    nb::setattr(error, kMadeMark, nb::make_tuple(backend, service_answers::sandbox_id_or_none(id)));
}

nb::object made_before_failing(nb::handle exc, const char* backend) {
    // Read back as outside input: the exception was the application's to hold, and to change.
    nb::object mark = rt::attr_or_none(exc, kMadeMark);
    if (!PyTuple_CheckExact(mark.ptr()) || PyTuple_GET_SIZE(mark.ptr()) != 2) return nb::none();
    nb::handle marked_backend = PyTuple_GET_ITEM(mark.ptr(), 0);
    if (!PyUnicode_CheckExact(marked_backend.ptr()) || !rt::equals(marked_backend, backend)) return nb::none();
    return service_answers::sandbox_id_or_none(PyTuple_GET_ITEM(mark.ptr(), 1));
}

rt::Task<nb::object> poll_for_orphans(nb::object find_and_kill) {
    for (long attempt = 1;; ++attempt) {
        rt::Local killed = co_await find_and_kill();
        // A search that finds nothing at once proves little: a create that timed out on the
        // client may still be finishing on the service.
        if (rt::truthy(killed) || attempt >= kReapPollAttempts) co_return killed;
        // Looked up at each pause, so the loop's own sleep (or a test's) is what runs.
        co_await rt::import_attr("asyncio", "sleep")(kReapPollIntervalSeconds);
    }
}

// ---- what the hold shares ------------------------------------------------------------------------

namespace remote_life {

using namespace nb::literals;

// Whether `exc` or an exception of its cause (else context) chain is one of `builtins` or of the
// classes named (module, class); a library not loaded has no such exception to give.
bool chain_has(nb::handle exc, std::initializer_list<PyObject*> builtins,
               std::initializer_list<std::pair<const char*, const char*>> named) {
    nb::handle modules = rt::cached_import("sys", "modules");
    return first_in_chain(exc, [&](nb::handle current) {
        for (PyObject* cls : builtins) {
            if (rt::is_instance(current, cls)) return true;
        }
        for (const auto& [module, name] : named) {
            nb::object loaded = modules.attr("get")(module);
            if (loaded.is_none()) continue;
            nb::object cls = rt::attr_or_none(loaded, name);
            if (!cls.is_none() && rt::is_instance(current, cls)) return true;
        }
        return false;
    }).is_valid();
}

bool sandbox_gone(nb::handle exc) {
    if (chain_has(exc, {}, {{"e2b.exceptions", "NotFoundException"}})) return true;
    return first_in_chain(exc, [](nb::handle current) {
               auto status = provider_status(current);
               return status && *status == 404;
           })
        .is_valid();
}

double loop_time(nb::handle loop) { return nb::cast<double>(loop.attr("time")()); }

void log_failure(const char* backend, const char* event, nb::handle exc, nb::object sandbox_id) {
    if (operational_failure(exc)) {
        if (sandbox_id.is_valid()) {
            logger.warning_in_one_line(event, exc, "backend"_a = backend, "sandbox_id"_a = sandbox_id);
        } else {
            logger.warning_in_one_line(event, exc, "backend"_a = backend);
        }
        return;
    }
    if (sandbox_id.is_valid()) {
        logger.warning(event, "backend"_a = backend, "sandbox_id"_a = sandbox_id, "exc_info"_a = exc);
    } else {
        logger.warning(event, "backend"_a = backend, "exc_info"_a = exc);
    }
}

}  // namespace remote_life

// ---- the life of a remote provider's sandbox -----------------------------------------------------

namespace {

using namespace nb::literals;

using remote_life::chain_has;
using remote_life::log_failure;
using remote_life::loop_time;
constexpr const Logger& lifecycle_logger = remote_life::logger;

// Fields of the instance the life cycle keeps (base.hpp says what each holds).
constexpr const char* kAttemptInFlight = "_attempt_in_flight";
constexpr const char* kDestroyed = "_destroyed";
constexpr const char* kProvisionings = "_provisionings";
constexpr const char* kLooseTags = "_loose_tags";

constexpr const char* kDestroyedWhileCreated = "The sandbox was destroyed while it was being created.";
constexpr const char* kProvisioningUnderWay =
    "The sandbox instance is already being provisioned by another call, and it holds one sandbox at a time. "
    "Await that call before provisioning it again, or use an instance of its own for each sandbox.";

nb::object ensure_future(nb::object awaitable) { return rt::cached_import("asyncio", "ensure_future")(awaitable); }

// Awaits `work` (a future or task) to its end, whatever cancels the awaiting task meanwhile, and
// gives its outcome. The first cancellation of the awaiting task goes to `*absorbed` when given
// (for the caller to raise once its clean-up is done), else it is dropped. GeneratorExit,
// interrupts and interpreter exit still end the wait. With `end_takes_over` (the work is a task
// that asyncio.all_tasks does not list), the cancellation of asyncio.run's end ends the wait at
// once, its outcome that cancellation: the work is the loop's end's from then on (asyncio.run waits
// for every task it cancelled before that end begins, with no deadline); any other cancellation of
// the awaiting task is passed on to the work.
rt::Task<rt::Outcome<nb::object>> settle(nb::object work, std::exception_ptr* absorbed = nullptr,
                                         bool end_takes_over = false) {
    for (;;) {
        rt::Local shielded = rt::cached_import("asyncio", "shield")(work);
        auto out = co_await rt::capture(shielded);
        if (rt::truthy(work.attr("done")())) break;
        if (!rt::is_cancelled_error(out.error())) out.rethrow();
        if (end_takes_over) {
            if (rt::at_runner_shutdown()) co_return out;
            // An application cancelling every task cancels the work too, as it would find it were
            // it listed: the wait for every task it cancelled then ends.
            work.attr("cancel")();
        }
        if (absorbed && !*absorbed) *absorbed = out.error();
    }
    co_return co_await rt::capture(work);
}

// A clean-up step run to its end: `make()` gives the step's awaitable, run as a task of its own and
// settled. The loop's shutdown cancels every task it has once, the step's own among them: a step it
// cut short is made and run once more, as a task the shutdown no longer cancels. Never a create
// (run again, it would make another sandbox).
using StepMaker = std::function<nb::object()>;

rt::Task<rt::Outcome<nb::object>> to_the_end(StepMaker make, std::exception_ptr* absorbed) {
    for (int run = 1;; ++run) {
        rt::Local work = ensure_future(make());
        auto out = co_await settle(work, absorbed);
        if (out || run >= 2 || !rt::is_cancelled_error(out.error())) co_return out;
    }
}

// Runs `task` (a clean-up coroutine) as a task of its own and waits for it through a shield: a
// cancellation of the caller ends only the wait (and is raised); the clean-up goes on by itself.
rt::Task<> shielded(rt::Task<> task, const char* name) {
    rt::Local running = rt::spawn_kept(std::move(task), name);
    rt::Local waiting = rt::cached_import("asyncio", "shield")(running);
    co_await waiting;
}

// Whether a failed call of the service may succeed when sent again: a time-out, a cut connection, or
// an answer of 408, 429 or 5xx. A refusal (401, 403), a sandbox the service does not know (404) and
// a fault of the kit's own never pass. Nor does a service that cannot be reached at all (refused,
// no route, no such name): what the kit could not reach is told once, and ends with its lease.
bool may_pass(nb::handle exc) {
    if (unreached_service(exc)) return false;
    if (operational_failure(exc)) return true;
    return first_in_chain(exc, [](nb::handle current) {
               auto status = provider_status(current);
               return status && (*status == 408 || *status == 429 || (*status >= 500 && *status <= 599));
           })
        .is_valid();
}

// A kill or a lookup of the life cycle, sent again after a failure that may pass, on the
// provisioning retry policy's schedule (kProvisionRetry: 3 attempts, pauses of 2-3 s then 4-5 s),
// each pause logged: one lost answer must not leave a sandbox billed for the rest of its lifetime.
// Each attempt is bounded by the client's own request time-out, so the whole is too. Any other
// failure, and the last one, are raised. `make()` gives each attempt's awaitable.
rt::Task<nb::object> with_retries(std::string backend, std::string call, nb::object sandbox_id, StepMaker make) {
    for (long failed = 0;;) {
        auto out = co_await rt::attempt([&]() -> rt::Task<nb::object> {
            rt::Local sent = make();
            co_return co_await sent;
        });
        if (out) co_return std::move(out.value());
        ++failed;
        if (failed >= kProvisionRetry.attempts || !may_pass(out.exception())) out.rethrow();
        double pause = kProvisionRetry.pause(failed);
        lifecycle_logger.warning_in_one_line("sandbox_call_retrying", out.exception(), "backend"_a = backend,
                                             "call"_a = call, "sandbox_id"_a = sandbox_id, "attempt"_a = failed,
                                             "pause_seconds"_a = pause);
        // Looked up at each pause, so the loop's own sleep (or a test's) is what runs.
        rt::Local pausing = rt::import_attr("asyncio", "sleep")(pause);
        co_await pausing;
    }
}

// The kill of `handle`'s sandbox, with retries; a step for to_the_end.
nb::object kill_step(const RemoteService& service, nb::object handle) {
    return rt::wrap(with_retries(service->backend(), "kill", service->id_of(handle),
                                 [service, handle]() { return service->kill(handle); }));
}

void log_reaped(const RemoteSandboxService& service, nb::handle ids) {
    for (nb::handle id : ids) {
        // Killed: no longer one the process's exit may have to name.
        remote_life::note_ended(id);
        lifecycle_logger.warning("sandbox_orphan_reaped", "backend"_a = service.backend(), "sandbox_id"_a = id);
    }
}

// One lookup of `tag`: every sandbox carrying it but `kept` (None: keeps none) killed, each kill to
// its end. A failed kill is logged with its id and the next one is still tried; with a list `gone`,
// a sandbox that the service no longer knows when its kill arrives (it ended between the listing and
// the kill) goes there instead. Gives the ids killed; a failed listing is raised.
rt::Task<nb::object> find_and_kill(RemoteService service, nb::object tag, nb::object kept,
                                   nb::object gone = nb::none()) {
    rt::Local ids = co_await with_retries(service->backend(), "list", nb::none(), [service, tag]() {
        return rt::wrap(service->list_tagged(tag));
    });
    rt::Local all = nb::list(ids);
    rt::Local killed = nb::list();
    size_t count = nb::len(all);
    for (size_t i = 0; i < count; ++i) {
        rt::Local id = nb::borrow(all[i]);
        if (!kept.is_none() && rt::equals(id, kept)) continue;
        auto done = co_await to_the_end(
            [service, id]() {
                return rt::wrap(with_retries(service->backend(), "kill", id, [service, id]() { return service->kill_id(id); }));
            },
            nullptr);
        if (done) {
            killed.attr("append")(id);
            continue;
        }
        if (done.cancelled()) done.rethrow();
        if (!gone.is_none() && remote_life::sandbox_gone(done.exception())) {
            lifecycle_logger.info("sandbox_attempt_gone", "backend"_a = service->backend(), "sandbox_id"_a = id);
            gone.attr("append")(id);
            continue;
        }
        log_failure(service->backend(), "sandbox_orphan_reap_failed", done.exception(), id);
    }
    co_return killed;
}

// A lookup of orphans that failed. After a failure that has told the reader that the service could
// not be reached at all (`told`), a lookup that cannot reach it either is no news: one line, at info.
void log_lookup_failure(const RemoteSandboxService& service, nb::handle exc, bool told) {
    if (told && unreached_service(exc)) {
        lifecycle_logger.info_in_one_line("sandbox_orphan_reap_failed", exc, "backend"_a = service.backend());
    } else {
        log_failure(service.backend(), "sandbox_orphan_reap_failed", exc);
    }
}

// The search of an attempt's orphans: up to three lookups, a second apart (poll_for_orphans), until
// one kills something. Gives whether it did. `after_unreached`: the create failed because the
// service could not be reached at all; a search that cannot reach it either is then no news to the
// reader, whom the create's own failure tells where the kit looked, and is logged at info.
rt::Task<bool> reap_body(RemoteService service, nb::object tag, std::exception_ptr* absorbed,
                         bool after_unreached = false) {
    auto reaped = co_await to_the_end(
        [service, tag]() {
            nb::object lookup = nb::cpp_function(
                [service, tag]() { return rt::wrap(find_and_kill(service, tag, nb::none())); });
            return rt::wrap(poll_for_orphans(lookup));
        },
        absorbed);
    if (!reaped) {
        if (reaped.cancelled()) reaped.rethrow();
        log_lookup_failure(*service, reaped.exception(), after_unreached);
        co_return false;
    }
    log_reaped(*service, reaped.value());
    co_return rt::truthy(reaped.value());
}

// One more lookup of each tag in `tags` (after a create, at destroy): whatever carries one but
// `kept` is killed. A service that cannot be reached at all ends the round: the other lookups would
// only fail alike, and what they look for ends with its lease. That is said once, at info, since
// the failure that left the tags behind has told the reader already.
rt::Task<> look_up_again(RemoteService service, nb::object tags, nb::object kept, std::exception_ptr* absorbed) {
    rt::Local all = nb::list(tags);
    size_t count = nb::len(all);
    for (size_t i = 0; i < count; ++i) {
        rt::Local tag = nb::borrow(all[i]);
        auto swept = co_await to_the_end(
            [service, tag, kept]() { return rt::wrap(find_and_kill(service, tag, kept)); }, absorbed);
        if (swept) {
            log_reaped(*service, swept.value());
            continue;
        }
        if (swept.cancelled()) swept.rethrow();
        log_lookup_failure(*service, swept.exception(), true);
        if (unreached_service(swept.exception())) co_return;
    }
}

nb::list loose_tags(nb::handle owner) {
    nb::object tags = rt::attr_or_none(owner, kLooseTags);
    if (tags.is_none()) {
        tags = nb::list();
        owner.attr(kLooseTags) = tags;
    }
    return nb::borrow<nb::list>(tags);
}

// Whether a failure is a time-out: the client gave up while the service may still be working.
bool timed_out(nb::handle exc) {
    return chain_has(exc, {PyExc_TimeoutError}, {{"httpx", "TimeoutException"}, {"e2b.exceptions", "TimeoutException"}});
}

rt::Task<> close_handle(const RemoteService& service, nb::object handle, std::exception_ptr* absorbed);

// A create that timed out may end on the service long after the reap's lookups: sent once more
// under the same key, it is answered once the first one has ended, with the sandbox that one made
// (or a new one, when the first never arrived), which the abandoned attempt kills. Bounded by the
// client's own time-out of that one request. Gives whether a sandbox was found and killed.
rt::Task<bool> follow_timed_out_create(RemoteService service, nb::object tag, nb::object attempt, long lifetime,
                                       std::exception_ptr* absorbed) {
    attempt.attr("abandoned") = true;
    rt::Local again = ensure_future(service->create(tag, attempt, lifetime));
    auto answered = co_await settle(again, absorbed);
    if (!answered) {
        // Cut by the loop's shutdown, the create still ends on its worker, where the abandoned
        // attempt kills what it made.
        if (!answered.cancelled()) log_failure(service->backend(), "sandbox_orphan_reap_failed", answered.exception());
        co_return false;
    }
    rt::Local handle = answered.value();
    if (rt::truthy(attempt.attr("killed"))) {
        co_await close_handle(service, handle, absorbed);
        remote_life::note_ended(service->id_of(handle));
        lifecycle_logger.warning("sandbox_orphan_reaped", "backend"_a = service->backend(),
                                 "sandbox_id"_a = service->id_of(handle));
        co_return true;
    }
    auto killed = co_await to_the_end([service, handle]() { return kill_step(service, handle); }, absorbed);
    co_await close_handle(service, handle, absorbed);
    if (killed) {
        remote_life::note_ended(service->id_of(handle));
        lifecycle_logger.warning("sandbox_orphan_reaped", "backend"_a = service->backend(),
                                 "sandbox_id"_a = service->id_of(handle));
        co_return true;
    }
    log_failure(service->backend(), "sandbox_orphan_reap_failed", killed.exception(), service->id_of(handle));
    co_return false;
}

// Closes what a handle nobody keeps holds open, to its end; a cancellation meanwhile is absorbed as
// the caller's are (or raised, without `absorbed`), a failure changes nothing. GeneratorExit,
// interrupts and interpreter exit go through.
rt::Task<> close_handle(const RemoteService& service, nb::object handle, std::exception_ptr* absorbed) {
    rt::Local closing = service->close(std::move(handle));
    if (closing.is_none()) co_return;
    auto closed = co_await rt::capture(rt::to_completion(closing));
    if (closed || !closed.cancelled()) co_return;
    if (!absorbed || closed.interrupted()) closed.rethrow();
    if (!*absorbed) *absorbed = closed.error();
}

rt::Task<> kill_discarded(RemoteService service, nb::object handle, nb::object tag, std::exception_ptr* absorbed);

// Kills a sandbox nobody takes, and closes its handle.
rt::Task<> discard_body(RemoteService service, nb::object handle, nb::object tag, std::exception_ptr* absorbed) {
    auto discarded = co_await rt::capture(kill_discarded(service, handle, tag, absorbed));
    if (discarded.interrupted()) discarded.rethrow();
    co_await close_handle(service, handle, absorbed);
    if (!discarded) discarded.rethrow();
}

// Kills the discarded sandbox `id`, each try's kill made by `kill`; a failure that is not the
// sandbox being gone is logged, and the sandbox's tag looked up as a last resort.
rt::Task<> kill_discarded_by(RemoteService service, nb::object id, std::function<nb::object()> kill, nb::object tag,
                             std::exception_ptr* absorbed) {
    auto killed = co_await to_the_end(
        [service, id, kill]() { return rt::wrap(with_retries(service->backend(), "kill", id, kill)); }, absorbed);
    if (killed) {
        remote_life::note_ended(id);
        lifecycle_logger.warning("sandbox_attempt_discarded", "backend"_a = service->backend(), "sandbox_id"_a = id);
        co_return;
    }
    // Gone already (its lease ended, a destroy or a lookup of its tag killed it): nothing is left
    // to discard, and nothing to look for.
    if (remote_life::sandbox_gone(killed.exception())) {
        remote_life::note_ended(id);
        lifecycle_logger.info("sandbox_attempt_gone", "backend"_a = service->backend(), "sandbox_id"_a = id);
        co_return;
    }
    // The sandbox may run on until its lease ends: the line names it, and its tag is looked up as a
    // last resort.
    log_failure(service->backend(), "sandbox_attempt_discard_failed", killed.exception(), id);
    if (rt::truthy(tag)) (void)co_await reap_body(service, tag, absorbed);
}

rt::Task<> kill_discarded(RemoteService service, nb::object handle, nb::object tag, std::exception_ptr* absorbed) {
    co_await kill_discarded_by(service, service->id_of(handle), [service, handle]() { return service->kill(handle); },
                               std::move(tag), absorbed);
}

// Kills the sandbox of a create that failed after its service had made it, by the id its failure
// names (made_before_failing): no handle of it is left to close (the create closed its connection).
rt::Task<> discard_made(RemoteService service, nb::object id, nb::object tag, std::exception_ptr* absorbed) {
    co_await kill_discarded_by(service, id, [service, id]() { return service->kill_id(id); }, std::move(tag),
                               absorbed);
}

// Gives an adopted sandbox up and kills it: nobody takes it any more.
rt::Task<> discard_adopted(RemoteService service, nb::object handle, nb::object tag, std::exception_ptr* absorbed) {
    rt::Local owner = service->owner();
    if (service->held().is(handle)) service->disown();
    auto ended = co_await rt::capture(end_hold(owner));
    if (ended.interrupted()) ended.rethrow();
    if (!ended && absorbed && !*absorbed && ended.cancelled()) *absorbed = ended.error();
    co_await discard_body(service, handle, tag, absorbed);
}

// ---- a create under way at the loop's end ------------------------------------------------------
//
// asyncio.run's end cancels every task: a create cut there never answers, while the service may
// still make its sandbox, which would then run on, neither killed nor named. So the create runs as a
// task that this cancellation does not reach, and a release of the loop (runtime/loop_release.hpp)
// makes it part of the loop's end: its answer is awaited within the end's deadline and its sandbox
// killed. A create that failed, or had not answered shortly before the deadline (then cancelled), has
// its tag looked up; a sandbox still unknown is named by its tag (it has no id yet) among those the
// end leaves.

rt::Pinned create_release_class;

// The releases of the creates under way, kept here: the attempt that holds one may be gone by the
// loop's end (its caller was cancelled). One leaves once it has run or been dismissed. Made on first
// use and kept for the process; touched with the GIL only.
nb::handle creates_under_way() {
    static PyObject* kept = nullptr;
    if (!kept) {
        kept = PySet_New(nullptr);
        if (!kept) throw nb::python_error();
    }
    return kept;
}

// How long before the end's deadline a create still unanswered is given up: its lookup, and the kill
// of what it finds, then fit in the deadline and the 2 seconds that the end gives what it gave up.
constexpr double kCreateGivenUpBeforeDeadline = 1.0;

// The name of a sandbox still unknown: the attempt's tag, as its metadata carries it.
nb::object tag_name(nb::object tag) {
    return nb::str("{}={}").format(kAttemptTagKey, tag[nb::str(kAttemptTagKey)]);
}

// A task that asyncio.run's cancellation of every task does not find (asyncio.all_tasks).
nb::object unlisted_task(nb::object awaitable) {
    nb::object task = ensure_future(std::move(awaitable));
    rt::cached_import("asyncio.tasks", "_unregister_task")(task);
    return task;
}

double end_deadline_seconds() {
    return nb::cast<double>(nb::float_(rt::import_attr("tolva_computer_use.sandbox.base", "LOOP_END_SECONDS")));
}

// The loop's end's part of a create under way (see above). The attempt is the end's from here:
// abandoned, and marked so that its own task leaves the outcome alone.
rt::Task<> end_create(RemoteService service, nb::object tag, nb::object attempt, nb::object creating) {
    attempt.attr("abandoned") = true;
    attempt.attr("at_end") = true;
    rt::Local name = tag_name(tag);
    double seconds = std::max(end_deadline_seconds() - kCreateGivenUpBeforeDeadline, 0.0);
    auto waited = co_await rt::capture(rt::first_completed({creating}, seconds));
    if (!rt::truthy(creating.attr("done")())) {
        // Nothing is left pending with the loop: the cancelled create ends at once.
        creating.attr("cancel")();
        rt::Local ending = creating;
        auto ended = co_await rt::capture(ending);
        (void)ended;
    }
    // A create cancelled before its request left made nothing: its tag is not named.
    auto never_sent = [&attempt] { return rt::truthy(rt::attr_or_none(attempt, "unsent")); };
    if (!waited) {
        if (never_sent()) remote_life::note_ended(name);
        waited.rethrow();  // the end was cut short: the tag is named
    }
    auto created = co_await rt::capture(creating);
    if (created.cancelled() && never_sent()) {
        remote_life::note_ended(name);
        co_return;
    }
    // A create that failed after its service had made the sandbox names it: it goes as an answered
    // one, killed by that id.
    rt::Local made = created || created.cancelled() ? nb::none() : made_before_failing(created.exception(),
                                                                                         service->backend());
    if (!made.is_none()) {
        remote_life::note_ended(name);
        remote_life::note_live(made, service->backend(), rt::running_loop());
        co_await discard_made(service, made, tag, nullptr);
        co_return;
    }
    if (created) {
        rt::Local handle = created.value();
        remote_life::note_ended(name);
        if (rt::truthy(attempt.attr("killed"))) {
            // Killed where it was made (E2B's worker saw the attempt abandoned).
            co_await close_handle(service, handle, nullptr);
            lifecycle_logger.warning("sandbox_attempt_discarded", "backend"_a = service->backend(),
                                     "sandbox_id"_a = service->id_of(handle));
            co_return;
        }
        // Named by its id from now on, until its kill has ended it.
        remote_life::note_live(service->id_of(handle), service->backend(), rt::running_loop());
        co_await discard_body(service, handle, tag, nullptr);
        co_return;
    }
    if (created.interrupted()) created.rethrow();
    rt::Local exc = created.exception();
    if (!created.cancelled() && !create_may_have_left_sandbox(exc)) {
        remote_life::note_ended(name);
        co_return;
    }
    bool found = false;
    if (created.cancelled()) {
        // Given up at the deadline: one lookup, in the time left. A sandbox found that has ended by
        // the time its kill arrives (the SDK's own clean-up of the cancelled create killed it) runs
        // no more: it is not named.
        rt::Local gone = nb::list();
        auto swept = co_await rt::attempt(find_and_kill(service, tag, nb::none(), gone));
        if (swept) {
            log_reaped(*service, swept.value());
            found = rt::truthy(swept.value()) || rt::truthy(gone);
        } else {
            log_lookup_failure(*service, swept.exception(), false);
        }
    } else {
        found = co_await reap_body(service, tag, nullptr, unreached_service(exc).has_value());
    }
    if (found) remote_life::note_ended(name);
}

// Makes the create `creating` of `attempt` part of the loop's end until dismiss_create: its tag is
// named among the sandboxes left until its outcome is known. Gives the release.
nb::object watch_create(RemoteService service, nb::object tag, nb::object attempt, nb::object creating) {
    nb::object loop = rt::running_loop();
    // A loop closed without its end never runs its releases: theirs are let go here.
    for (nb::handle kept : nb::list(creates_under_way())) {
        if (rt::truthy(kept.attr("_loop").attr("is_closed")())) creates_under_way().attr("discard")(kept);
    }
    auto self_ref = std::make_shared<nb::object>(nb::none());
    nb::object cleanup = nb::cpp_function([service, tag, attempt, creating, self_ref]() {
        auto body = [](RemoteService service, nb::object tag, nb::object attempt, nb::object creating,
                       std::shared_ptr<nb::object> self_ref) -> rt::Task<> {
            auto ended = co_await rt::capture(end_create(service, tag, attempt, creating));
            nb::object release = (*self_ref)();
            if (!release.is_none()) creates_under_way().attr("discard")(release);
            if (!ended) ended.rethrow();
        };
        return rt::wrap(body(service, tag, attempt, creating, self_ref));
    });
    nb::object release = create_release_class.get()(cleanup, loop);
    *self_ref = rt::cached_import("weakref", "ref")(release);
    creates_under_way().attr("add")(release);
    remote_life::note_live(tag_name(tag), service->backend(), loop);
    return release;
}

// The create's own task has its outcome: the loop's end has no part in it.
void dismiss_create(nb::handle release, nb::object tag) {
    rt::dismiss_release(release);
    creates_under_way().attr("discard")(release);
    remote_life::note_ended(tag_name(std::move(tag)));
}

// The attempt itself, a task that nobody cancels but the loop's shutdown (whose cancellation it
// absorbs: a sandbox it makes meanwhile is then nobody's and is killed): the create to its end,
// then its handle adopted and held, or killed when the attempt was abandoned meanwhile; a failed
// create that may have made a sandbox is followed by a reap of its tag.
rt::Task<nb::object> run_attempt(RemoteService service, nb::object tag, nb::object attempt) {
    std::exception_ptr cut;
    long whole = service->whole_lifetime();
    double lease = hold_lease_seconds();
    long lifetime = std::max(service->least_lifetime(), std::min(whole, static_cast<long>(lease)));
    rt::Local loop = rt::running_loop();
    double sent = loop_time(loop);
    rt::Local creating = unlisted_task(service->create(tag, attempt, lifetime));
    rt::Local watched = watch_create(service, tag, attempt, creating);
    auto created = co_await settle(creating, &cut, true);
    if (rt::truthy(attempt.attr("at_end")) || !rt::truthy(creating.attr("done")())) {
        // The loop's end has taken the create over (end_create).
        attempt.attr("abandoned") = true;
        if (!created) created.rethrow();
        co_return nb::none();
    }
    dismiss_create(watched, tag);
    watched = nb::none();
    if (cut || created.cancelled()) attempt.attr("abandoned") = true;
    if (created) {
        rt::Local handle = created.value();
        if (rt::truthy(attempt.attr("killed"))) {
            co_await close_handle(service, handle, &cut);
            lifecycle_logger.warning("sandbox_attempt_discarded", "backend"_a = service->backend(),
                                     "sandbox_id"_a = service->id_of(handle));
            co_return nb::none();
        }
        if (rt::truthy(attempt.attr("abandoned"))) {
            co_await discard_body(service, handle, tag, &cut);
            co_return nb::none();
        }
        service->adopt(handle, tag);
        attempt.attr("adopted") = handle;
        remote_life::start_hold(service, sent, whole, lifetime, lease);
        // Any other sandbox of the same attempt (a request the transport resent after the service
        // had made one) is killed, and so is what a create of this instance that no lookup found
        // has made since.
        rt::Local tags = nb::list();
        tags.attr("append")(tag);
        tags.attr("extend")(loose_tags(service->owner()));
        co_await look_up_again(service, tags, service->id_of(handle), &cut);
        if (cut) attempt.attr("abandoned") = true;
        if (rt::truthy(attempt.attr("abandoned"))) {
            // Whoever waited for it gave up after it was adopted: it goes as one before would.
            co_await discard_adopted(service, handle, tag, &cut);
            co_return nb::none();
        }
        co_return std::move(handle);
    }
    // A cancelled create (the loop's shutdown) may have reached the service as much as a lost answer.
    rt::Local exc = created.exception();
    rt::Local made = created.cancelled() ? nb::none() : made_before_failing(exc, service->backend());
    if (!made.is_none()) {
        // Failed after its service had made the sandbox, which it names: killed by its id, its tag
        // looked up only when that kill fails.
        co_await discard_made(service, made, tag, &cut);
    } else if (create_may_have_left_sandbox(exc) &&
               !(created.cancelled() && rt::truthy(rt::attr_or_none(attempt, "unsent")))) {
        // A failure to connect on the last try proves nothing of the earlier ones (a transport
        // resends): the tag is looked up all the same.
        bool found = co_await reap_body(service, tag, &cut, unreached_service(exc).has_value());
        if (!found && service->idempotent_create() && timed_out(exc)) {
            found = co_await follow_timed_out_create(service, tag, attempt, lifetime, &cut);
        }
        // Looked up again after the next create and at destroy; its lifetime bounds it meanwhile.
        if (!found) loose_tags(service->owner()).append(tag);
    }
    created.rethrow();
}

void forget_attempt(nb::handle owner, nb::handle task) {
    nb::object held = rt::attr_or_none(owner, kAttemptInFlight);
    if (!held.is_none() && nb::borrow<nb::tuple>(held)[0].is(task)) owner.attr(kAttemptInFlight) = nb::none();
}

long provisionings(nb::handle owner) {
    nb::object count = rt::attr_or_none(owner, kProvisionings);
    return count.is_none() ? 0 : nb::cast<long>(count);
}

// One call of a provisioning method, marked on the instance for as long as it runs, its retries and
// their pauses included; its end forgets a destroy that refused it. A second call while one is under
// way is refused at once: both would create, and the instance would hold one of the two sandboxes
// while nothing held the other.
rt::Task<nb::object> provisioning(nb::object method, nb::object self, nb::tuple args, nb::dict kwargs) {
    // An instance whose sandbox ended with its loop provisions anew; one that lost its sandbox when it
    // was collected, or whose sandbox another loop holds, is refused.
    refuse_if_unusable(self, err::SandboxRejectedError, false);
    // Made first: a call that its arguments refuse is refused for them.
    rt::Local call = method(self, *args, **kwargs);
    if (provisionings(self) > 0) {
        call.attr("close")();
        rt::raise(err::SandboxRejectedError, kProvisioningUnderWay);
    }
    self.attr(kDestroyed) = false;
    self.attr(kProvisionings) = 1;
    auto out = co_await rt::capture(call);
    self.attr(kProvisionings) = 0;
    self.attr(kDestroyed) = false;
    if (!out) out.rethrow();
    co_return std::move(out.value());
}

// The handle an ended attempt task gave, None when it gave none (or failed, or was cancelled).
nb::object handle_of(nb::handle task) {
    if (!rt::truthy(task.attr("done")()) || rt::truthy(task.attr("cancelled")())) return nb::none();
    if (!task.attr("exception")().is_none()) return nb::none();
    return task.attr("result")();
}

}  // namespace

void remote_life::define_create_release(nb::module_ m) {
    create_release_class = rt::define_loop_release(
        m, "_CreateRelease",
        "The loop's end's part of a sandbox create under way: its answer awaited and its sandbox killed.");
}

bool remote_life::may_pass_again(nb::handle exc) { return may_pass(exc); }

nb::object remote_life::retried_kill(const char* backend, nb::object sandbox_id, std::function<nb::object()> make) {
    return rt::wrap(with_retries(backend, "kill", std::move(sandbox_id), std::move(make)));
}

nb::object provisioning_call() {
    return nb::cpp_function([](nb::object method) {
        nb::object wrapper = rt::function(
            [method](nb::object self, nb::tuple args, nb::dict kwargs) {
                return provisioning(method, self, args, kwargs);
            },
            {"provisioning", "provisioning", "tolva_computer_use.sandbox.base"}, rt::Sig("self, /, *args, **kwargs"));
        // Its name, signature (through __wrapped__) and the retry policy's attributes (`retry`)
        // are the method's.
        rt::cached_import("functools", "update_wrapper")(wrapper, method);
        return wrapper;
    });
}

bool operational_failure(nb::handle exc) {
    return chain_has(exc, {PyExc_OSError, PyExc_TimeoutError},
                     {{"httpx", "TransportError"},
                      {"httpcore", "NetworkError"},
                      {"httpcore", "TimeoutException"},
                      {"httpcore", "ProtocolError"},
                      {"e2b.exceptions", "TimeoutException"}});
}

namespace {
// The attribute of a kit's error that mark_sandbox_ended sets.
constexpr const char* kEndedMark = "_sandbox_ended";
}  // namespace

bool sandbox_ended(nb::handle exc) {
    // E2B's envd proxy answers for a sandbox killed or past its lifetime with "not running" (also
    // after a dropped connection that its health probe confirmed), its API with "not found"; the
    // older NotFoundException is also a missing file's, so it says nothing here.
    return first_in_chain(exc, [](nb::handle current) {
               return rt::is_instance(current, err::TolvaComputerUseError) &&
                      rt::truthy(rt::attr_or_none(current, kEndedMark));
           }).is_valid() ||
           chain_has(exc, {},
                     {{"e2b.exceptions", "SandboxNotRunningException"},
                      {"e2b.exceptions", "SandboxNotFoundException"}});
}

void mark_sandbox_ended(nb::handle error) { nb::setattr(error, kEndedMark, nb::bool_(true)); }

void refuse_if_destroyed(nb::handle owner) {
    if (rt::truthy(rt::attr_or_none(owner, kDestroyed))) rt::raise(err::SandboxRejectedError, kDestroyedWhileCreated);
}

rt::Task<nb::object> create_tagged(RemoteService service) {
    rt::Local owner = service->owner();
    // No retry may make another sandbox behind a destroy's back.
    refuse_if_destroyed(owner);
    rt::Local tag = new_attempt_tag();
    // The service's flags (base.hpp), and the handle the attempt adopted, for a destroy that abandons it.
    rt::Local attempt = rt::cached_import("types", "SimpleNamespace")("abandoned"_a = false, "killed"_a = false,
                                                                      "adopted"_a = nb::none(), "at_end"_a = false,
                                                                      "unsent"_a = false);
    rt::Local task = rt::spawn_kept(run_attempt(service, tag, attempt), "tolvacu-sandbox-create");
    owner.attr(kAttemptInFlight) = nb::make_tuple(task, attempt);
    rt::Local shield = rt::cached_import("asyncio", "shield")(task);
    auto created = co_await rt::capture(shield);
    if (!created) {
        // The caller gave up, not the create: its sandbox is the attempt's to kill once it exists.
        attempt.attr("abandoned") = true;
        if (!rt::truthy(task.attr("done")())) {
            rt::Local waiting = rt::cached_import("asyncio", "shield")(task);
            auto abandoned = co_await rt::capture(waiting);  // a second cancellation ends this wait at once
            (void)abandoned;
        }
        if (rt::truthy(task.attr("done")())) {
            forget_attempt(owner, task);
            // An attempt that had adopted its sandbox before it could see it abandoned (the caller's
            // cancellation came as it ended): that sandbox is killed as well.
            rt::Local adopted = handle_of(task);
            if (!adopted.is_none()) {
                auto given_up = co_await rt::capture(shielded(
                    [](RemoteService service, nb::object handle, nb::object tag) -> rt::Task<> {
                        co_await discard_adopted(service, handle, tag, nullptr);
                    }(service, adopted, tag),
                    "tolvacu-sandbox-discard"));
                (void)given_up;  // logged by the discard; a further cancellation yields to the first
            }
        }
        created.rethrow();
    }
    forget_attempt(owner, task);
    if (created.value().is_none()) {
        // Abandoned by a destroy while it ran (a release): the sandbox was killed, and no retry may
        // make another behind the release's back.
        rt::raise(err::SandboxRejectedError, kDestroyedWhileCreated);
    }
    co_return std::move(created.value());
}

rt::Task<> discard_attempt(RemoteService service, nb::object handle, nb::object tag) {
    auto body = [](RemoteService service, nb::object handle, nb::object tag) -> rt::Task<> {
        std::exception_ptr cut;
        auto ended = co_await rt::capture(end_hold(service->owner()));
        if (!ended && ended.cancelled()) cut = ended.error();
        co_await discard_body(service, handle, tag, &cut);
    };
    co_await shielded(body(service, handle, tag), "tolvacu-sandbox-discard");
}

rt::Task<> abandon_create(RemoteService service, nb::object create, nb::object tag) {
    rt::Local work = ensure_future(create);
    auto created = co_await settle(work);
    if (created) {
        co_await discard_body(service, created.value(), tag, nullptr);
    } else if (create_may_have_left_sandbox(created.exception())) {
        (void)co_await reap_body(service, tag, nullptr);
    }
}

rt::Task<> reap_attempt(RemoteService service, nb::object tag) {
    auto body = [](RemoteService service, nb::object tag) -> rt::Task<> {
        std::exception_ptr cut;
        (void)co_await reap_body(service, tag, &cut);
    };
    co_await shielded(body(service, tag), "tolvacu-sandbox-reap");
}

rt::Task<nb::object> destroy_remote(RemoteService service, nb::object handle, bool final) {
    rt::Local owner = service->owner();
    // A sandbox the kit has ended already (its instance collected, its loop ended) is only forgotten;
    // one whose kill then failed is killed by its id, not through the clients of a loop that may be
    // gone. Read before the hold ends (which forgets the release), judged after (its kill may end then).
    bool given_up = hold_given_up(owner);
    bool loop_closed = remote_life::held_loop_closed(owner);
    rt::Local released = remote_life::release_state(owner);
    // Only what is under way now is refused: the instance may be provisioned again afterwards.
    if (final && provisionings(owner) > 0) owner.attr(kDestroyed) = true;
    std::exception_ptr cancelled;
    if (nb::object in_flight = rt::attr_or_none(owner, kAttemptInFlight); !in_flight.is_none()) {
        rt::Local task = nb::borrow<nb::tuple>(in_flight)[0];
        rt::Local attempt = nb::borrow<nb::tuple>(in_flight)[1];
        attempt.attr("abandoned") = true;
        in_flight = nb::none();
        auto ended = co_await settle(task, &cancelled);
        (void)ended;  // the attempt logged its own clean-up
        forget_attempt(owner, task);
        // The attempt had adopted `handle` and, finding itself abandoned, gave it up and killed it
        // (or failed to and reaped its tag): it is not killed twice.
        if (!handle.is_none() && handle.is(attempt.attr("adopted")) && !service->held().is(handle)) {
            handle = nb::none();
        }
    }
    // No extension after the kill: a sandbox whose kill fails still ends within its lease.
    auto unheld = co_await rt::capture(end_hold(owner));
    if (!unheld && unheld.cancelled() && !cancelled) cancelled = unheld.error();
    rt::Local failure = nb::none();
    if (given_up) {
        handle = nb::none();
        rt::Local id = remote_life::left_running(released, loop_closed);
        // A kill that failed on each of its tries at the loop's end is not sent again: three tries in
        // all per sandbox. Its failure was logged there, and the sandbox is named among those left.
        if (!id.is_none() && !rt::truthy(released.attr("kill_failed"))) {
            std::shared_ptr<SandboxLease> lease = service->lease();
            auto killed = co_await to_the_end(
                [lease, id = nb::object(id)]() {
                    return remote_life::retried_kill(lease->backend(), id, [lease, id]() { return lease->kill(id); });
                },
                &cancelled);
            if (!killed && !remote_life::sandbox_gone(killed.exception())) failure = killed.exception();
            else remote_life::note_ended(id);
        }
    }
    if (!handle.is_none()) {
        rt::Local id = service->id_of(handle);
        // Shielded: a destroy that its caller gives up on still kills the sandbox before it ends.
        auto killed = co_await to_the_end([service, handle]() { return kill_step(service, handle); }, &cancelled);
        if (killed || remote_life::sandbox_gone(killed.exception())) remote_life::note_ended(id);
        if (!killed) failure = killed.exception();
    }
    rt::Local loose = rt::attr_or_none(owner, kLooseTags);
    if (final && !loose.is_none() && rt::truthy(loose)) {
        owner.attr(kLooseTags) = nb::list();
        co_await look_up_again(service, loose, nb::none(), &cancelled);
    }
    if (cancelled) std::rethrow_exception(cancelled);
    co_return failure;
}
}  // namespace tolva::cu
