// tolva_computer_use.sandbox.base: the one abstract desktop sandbox every provider derives from,
// and the aids remote providers use to find sandboxes that a failed create request left behind.
//
// BaseSandbox holds no state. Its members come in the order callers read them in a class
// listing; the eighteen abstract ones have no behaviour a caller can reach, the optional ones
// either work (release_ref, wait_for_stream_ready, extra_tools) or refuse with the standard
// not-implemented error naming the most derived class, so that a caller learns what is missing
// from the error itself.
#include "tolva_computer_use/sandbox/base.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_gif_encoder.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::sandbox_base {

constexpr const char* kAttemptTagKey = "tolvacu-attempt";
constexpr long kReapPollAttempts = 3;
constexpr double kReapPollIntervalSeconds = 1.0;

rt::Pinned base_class;

nb::dict model_dump(nb::object self) {
    nb::dict out;
    out["type"] = rt::str_of(rt::type_name_of(self));
    return out;
}

// The optional operations a provider may leave out. Each refuses when awaited, whatever it is
// given.
rt::Task<nb::object> snapshot(nb::object self) {
    refuse_unsupported(self, "snapshot");
    co_return nb::none();
}
rt::Task<nb::object> resume_from(nb::object self, nb::object, nb::object) {
    refuse_unsupported(self, "resume_from");
    co_return nb::none();
}
rt::Task<nb::object> delete_snapshot(nb::object self, nb::object) {
    refuse_unsupported(self, "delete_snapshot");
    co_return nb::none();
}
rt::Task<nb::object> read_file(nb::object self, nb::object) {
    refuse_unsupported(self, "read_file");
    co_return nb::none();
}
rt::Task<nb::object> write_file(nb::object self, nb::object, nb::object) {
    refuse_unsupported(self, "write_file");
    co_return nb::none();
}
rt::Task<nb::object> run_command(nb::object self, nb::object) {
    refuse_unsupported(self, "run_command");
    co_return nb::none();
}
rt::Task<nb::object> get_cursor_position(nb::object self) {
    refuse_unsupported(self, "get_cursor_position");
    co_return nb::none();
}

// The kind is the provider's business; the base only knows snapshots. Looked up on the instance,
// so that a provider's own delete_snapshot is what runs.
rt::Task<nb::object> release_ref(nb::object self, nb::object ref, nb::object) {
    co_await self.attr("delete_snapshot")(ref);
    co_return nb::none();
}

rt::Task<bool> wait_for_stream_ready(nb::object, nb::object) { co_return true; }

void init(nb::module_ m) {
    m.attr("__doc__") = "The abstract desktop sandbox, and the provisioning aids of the remote providers.";
    m.attr("ATTEMPT_TAG_KEY") = kAttemptTagKey;
    m.attr("REAP_POLL_ATTEMPTS") = kReapPollAttempts;
    m.attr("REAP_POLL_INTERVAL_SECONDS") = kReapPollIntervalSeconds;

    rt::ClassBuilder b("BaseSandbox", m);
    b.base(rt::cached_import("abc", "ABC"));
    b.doc(
        "A desktop sandbox: a screen to capture, a pointer and keyboard to drive, a live view to watch and, "
        "where the backend allows, snapshots, files, shell commands and the pointer position.");
    b.attr("deletes_snapshots", nb::bool_(true));
    b.def("model_dump", "self", &model_dump);
    b.def_abstract("provision", "self", rt::Async);
    b.def_abstract("destroy", "self", rt::Async);
    b.def_property("supports_persistence", [](nb::object) { return false; });
    b.def_property("sandbox_id", [](nb::object) { return nb::none(); });
    b.def("snapshot", "self", &snapshot);
    b.def("resume_from", "self, ref, kind='snapshot'", &resume_from);
    b.def("delete_snapshot", "self, ref", &delete_snapshot);
    b.def("release_ref", "self, ref, kind='snapshot'", &release_ref);
    b.def_abstract("get_environment", "self", rt::Async);
    b.def_abstract("get_dimensions", "self", rt::Async);
    b.def_abstract("screenshot", "self, text=None", rt::Async);
    b.def_abstract("click", "self, x, y, button='left'", rt::Async);
    b.def_abstract("double_click", "self, x, y", rt::Async);
    b.def_abstract("right_click", "self, x, y", rt::Async);
    b.def_abstract("scroll", "self, x, y, scroll_x, scroll_y", rt::Async);
    b.def_abstract("type", "self, text", rt::Async);
    b.def_abstract("keypress", "self, keys", rt::Async);
    b.def_abstract("move", "self, x, y", rt::Async);
    b.def_abstract("drag", "self, path", rt::Async);
    b.def_abstract("wait", "self, ms=1000", rt::Async);
    b.def_abstract("left_mouse_down", "self, x=None, y=None", rt::Async);
    b.def_abstract("left_mouse_up", "self, x=None, y=None", rt::Async);
    b.def_abstract("get_current_url", "self", rt::Async);
    b.def_abstract_property("stream_url", [](nb::object) { return nb::none(); });
    b.def("wait_for_stream_ready", "self, poll_timeout=15.0", &wait_for_stream_ready);
    b.def("read_file", "self, path", &read_file);
    b.def("write_file", "self, path, data", &write_file);
    b.def("run_command", "self, cmd", &run_command);
    b.def("get_cursor_position", "self", &get_cursor_position);
    b.def("extra_tools", "self", [](nb::object) { return nb::list(); });
    base_class = b.build();

    rt::def(m, "new_attempt_tag", "", &new_attempt_tag,
            rt::doc("A new attempt tag: {ATTEMPT_TAG_KEY: 32 hexadecimal digits of a random UUID}."));
    rt::def(m, "create_may_have_left_sandbox", "exc", &create_may_have_left_sandbox,
            rt::doc("Whether a failed create may still have produced a sandbox (anything but a 4xx other than 408)."));
    rt::def(m, "poll_for_orphans", "find_and_kill", &poll_for_orphans,
            rt::doc("Up to REAP_POLL_ATTEMPTS lookups, REAP_POLL_INTERVAL_SECONDS apart, until one finds sandboxes."));
}

}  // namespace tolva::cu::sandbox_base

namespace tolva::cu {

using sandbox_base::kAttemptTagKey;
using sandbox_base::kReapPollAttempts;
using sandbox_base::kReapPollIntervalSeconds;

nb::handle base_sandbox() { return sandbox_base::base_class; }

std::string describe(nb::handle v) {
    if ((PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr())) return rt::safe_repr(v);
    if (v.is_none()) return "None";
    return "a value of type " + rt::type_name_of(v);
}

std::string trimmed(std::string_view text) {
    auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string ascii_lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void refuse_unsupported(nb::handle self, const char* operation) {
    rt::raise(PyExc_NotImplementedError, rt::type_name_of(self) + " does not support " + operation + "()");
}

nb::dict new_attempt_tag() {
    nb::dict tag;
    tag[kAttemptTagKey] = rt::cached_import("uuid", "uuid4")().attr("hex");
    return tag;
}

bool create_may_have_left_sandbox(nb::handle exc) { return !is_definitive_rejection(exc); }

bool beyond_bound(nb::handle count, long long bound) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow != 0 || value > bound || value < -bound;
}

void refuse_over_bound(const char* operation, const char* argument, nb::handle count, const char* unit,
                       long long bound) {
    // Python writes out no integer of more than some thousands of digits.
    std::string written = rt::safe_repr(count);
    bool unwritten = written.empty() || written[0] == '<';
    std::string what = unwritten ? std::string("a count of ") + unit + " too long to write out" : written + " " + unit;
    std::string message = std::string("Invalid argument for ") + operation + ": " + argument + " is " + what +
                          ", over the bound of " + std::to_string(bound) + ".";
    rt::raise_instance(err::DesktopError(rt::str_of(message)));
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

// ---- the life of a remote provider's sandbox -----------------------------------------------------

namespace {

using namespace nb::literals;

constinit Logger lifecycle_logger{"sandbox"};

// Attribute of the instance that holds its attempt in flight: (task, attempt flags), or None.
constexpr const char* kAttemptInFlight = "_attempt_in_flight";

// Whether `exc` or an exception of its cause (else context) chain is one of `builtins` or of the
// classes named (module, class); a library not loaded has no such exception to give.
bool chain_has(nb::handle exc, std::initializer_list<PyObject*> builtins,
               std::initializer_list<std::pair<const char*, const char*>> named) {
    nb::handle modules = rt::cached_import("sys", "modules");
    nb::handle current = exc;
    for (int depth = 0; depth < 8 && current.is_valid() && !current.is_none(); ++depth) {
        for (PyObject* cls : builtins) {
            if (rt::is_instance(current, cls)) return true;
        }
        for (const auto& [module, name] : named) {
            nb::object loaded = modules.attr("get")(module);
            if (loaded.is_none()) continue;
            nb::object cls = rt::attr_or_none(loaded, name);
            if (!cls.is_none() && rt::is_instance(current, cls)) return true;
        }
        PyObject* next = PyException_GetCause(current.ptr());
        if (!next) next = PyException_GetContext(current.ptr());
        if (!next) break;
        current = next;
        Py_DECREF(next);  // kept by the exception it hangs from
    }
    return false;
}

// Awaits `work` (a future or task) to its end, whatever cancels the awaiting task meanwhile, and
// gives its outcome. The first cancellation of the awaiting task goes to `*absorbed` when given
// (for the caller to raise once its clean-up is done), else it is dropped. GeneratorExit,
// interrupts and interpreter exit still end the wait.
rt::Task<rt::Outcome<nb::object>> settle(nb::object work, std::exception_ptr* absorbed = nullptr) {
    for (;;) {
        rt::Local shielded = rt::cached_import("asyncio", "shield")(work);
        auto out = co_await rt::capture(shielded);
        if (rt::truthy(work.attr("done")())) break;
        if (!out.cancelled()) out.rethrow();
        if (absorbed && !*absorbed) *absorbed = out.error();
    }
    co_return co_await rt::capture(work);
}

// Runs `task` (a clean-up coroutine) as a task of its own and waits for it through a shield: a
// cancellation of the caller ends only the wait (and is raised); the clean-up goes on by itself.
rt::Task<> shielded(rt::Task<> task, const char* name) {
    rt::Local running = rt::spawn_kept(std::move(task), name);
    rt::Local waiting = rt::cached_import("asyncio", "shield")(running);
    co_await waiting;
}

void log_failure(const RemoteSandboxService& service, const char* event, nb::handle exc,
                 nb::object sandbox_id = nb::object()) {
    if (operational_failure(exc)) {
        if (sandbox_id.is_valid()) {
            lifecycle_logger.warning_in_one_line(event, exc, "backend"_a = service.backend(), "sandbox_id"_a = sandbox_id);
        } else {
            lifecycle_logger.warning_in_one_line(event, exc, "backend"_a = service.backend());
        }
        return;
    }
    if (sandbox_id.is_valid()) {
        lifecycle_logger.warning(event, "backend"_a = service.backend(), "sandbox_id"_a = sandbox_id, "exc_info"_a = exc);
    } else {
        lifecycle_logger.warning(event, "backend"_a = service.backend(), "exc_info"_a = exc);
    }
}

rt::Task<nb::object> find_and_kill(RemoteService service, nb::object tag) {
    rt::Local ids = co_await service->list_tagged(tag);
    rt::Local killed = nb::list();
    for (nb::handle id : nb::list(ids)) {
        rt::Local one = nb::borrow(id);
        rt::Local killing = service->kill_id(one);
        co_await killing;
        killed.attr("append")(one);
    }
    co_return killed;
}

// Gives whether the search killed anything. `after_unreached`: the create failed because the
// service could not be reached at all; a search that cannot reach it either is then no news to
// the reader, whom the create's own failure tells where the kit looked, and is logged at info.
rt::Task<bool> reap_body(RemoteService service, nb::object tag, bool after_unreached = false) {
    auto reaped = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        rt::Local lookup =
            nb::cpp_function([service, tag]() { return rt::wrap(find_and_kill(service, tag)); });
        co_return co_await poll_for_orphans(lookup);
    });
    if (!reaped) {
        if (after_unreached && unreached_service(reaped.exception())) {
            lifecycle_logger.info_in_one_line("sandbox_orphan_reap_failed", reaped.exception(),
                                              "backend"_a = service->backend());
        } else {
            log_failure(*service, "sandbox_orphan_reap_failed", reaped.exception());
        }
        co_return false;
    }
    for (nb::handle id : reaped.value()) {
        lifecycle_logger.warning("sandbox_orphan_reaped", "backend"_a = service->backend(), "sandbox_id"_a = id);
    }
    co_return rt::truthy(reaped.value());
}

// Whether a failure is a time-out: the client gave up while the service may still be working.
bool timed_out(nb::handle exc) {
    return chain_has(exc, {PyExc_TimeoutError}, {{"httpx", "TimeoutException"}, {"e2b.exceptions", "TimeoutException"}});
}

// A create that timed out may end on the service long after the reap's lookups: sent once more
// under the same key, it is answered once the first one has ended, with the sandbox that one made
// (or a new one, when the first never arrived), which the abandoned attempt kills.
rt::Task<> follow_timed_out_create(RemoteService service, nb::object tag, nb::object attempt) {
    attempt.attr("abandoned") = true;
    rt::Local again = rt::cached_import("asyncio", "ensure_future")(service->create(tag, attempt));
    auto answered = co_await settle(again);
    if (!answered) {
        log_failure(*service, "sandbox_orphan_reap_failed", answered.exception());
        co_return;
    }
    rt::Local handle = answered.value();
    if (rt::truthy(attempt.attr("killed"))) {
        lifecycle_logger.warning("sandbox_orphan_reaped", "backend"_a = service->backend(),
                                 "sandbox_id"_a = service->id_of(handle));
        co_return;
    }
    rt::Local killing = rt::cached_import("asyncio", "ensure_future")(service->kill(handle));
    auto killed = co_await settle(killing);
    if (killed) {
        lifecycle_logger.warning("sandbox_orphan_reaped", "backend"_a = service->backend(),
                                 "sandbox_id"_a = service->id_of(handle));
    } else {
        log_failure(*service, "sandbox_orphan_reap_failed", killed.exception(), service->id_of(handle));
    }
}

rt::Task<> discard_body(RemoteService service, nb::object handle, nb::object tag) {
    nb::object id = service->id_of(handle);
    rt::Local killing = rt::cached_import("asyncio", "ensure_future")(service->kill(handle));
    auto killed = co_await settle(killing);
    if (killed) {
        lifecycle_logger.warning("sandbox_attempt_discarded", "backend"_a = service->backend(), "sandbox_id"_a = id);
        co_return;
    }
    // The sandbox may run on, billed: the line names it, and its tag is looked up as a last resort.
    log_failure(*service, "sandbox_attempt_discard_failed", killed.exception(), id);
    if (rt::truthy(tag)) (void)co_await reap_body(service, tag);
}

// After a successful create: any other sandbox of the same attempt (a request the transport resent
// after the service had already made one) is killed, as the orphans of a failed create are.
rt::Task<> sweep_twins(RemoteService service, nb::object tag, nb::object kept) {
    auto swept = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        rt::Local ids = co_await service->list_tagged(tag);
        rt::Local killed = nb::list();
        for (nb::handle id : nb::list(ids)) {
            if (rt::equals(id, kept)) continue;
            rt::Local one = nb::borrow(id);
            rt::Local killing = service->kill_id(one);
            co_await killing;
            killed.attr("append")(one);
        }
        co_return killed;
    });
    if (!swept) {
        log_failure(*service, "sandbox_orphan_reap_failed", swept.exception());
        co_return;
    }
    for (nb::handle id : swept.value()) {
        lifecycle_logger.warning("sandbox_orphan_reaped", "backend"_a = service->backend(), "sandbox_id"_a = id);
    }
}

// The attempt itself, a task that nobody cancels but the loop's shutdown: the create to its end,
// then its handle adopted, or killed when the attempt was abandoned meanwhile; a failed create that
// may have made a sandbox is followed by a reap of its tag.
rt::Task<nb::object> run_attempt(RemoteService service, nb::object tag, nb::object attempt) {
    rt::Local creating = rt::cached_import("asyncio", "ensure_future")(service->create(tag, attempt));
    auto created = co_await settle(creating);
    if (created) {
        rt::Local handle = created.value();
        if (rt::truthy(attempt.attr("killed"))) {
            lifecycle_logger.warning("sandbox_attempt_discarded", "backend"_a = service->backend(),
                                     "sandbox_id"_a = service->id_of(handle));
            co_return nb::none();
        }
        if (rt::truthy(attempt.attr("abandoned"))) {
            co_await discard_body(service, handle, tag);
            co_return nb::none();
        }
        service->adopt(handle, tag);
        co_await sweep_twins(service, tag, service->id_of(handle));
        co_return std::move(handle);
    }
    // A cancelled create (the loop's shutdown) may have reached the service as much as a lost answer.
    nb::object exc = created.exception();
    if (create_may_have_left_sandbox(exc)) {
        // A failure to connect on the last try proves nothing of the earlier ones (a transport
        // resends): the tag is looked up all the same.
        bool found = co_await reap_body(service, tag, unreached_service(exc).has_value());
        if (!found && service->idempotent_create() && timed_out(exc)) {
            co_await follow_timed_out_create(service, tag, attempt);
        }
    }
    created.rethrow();
}

void forget_attempt(nb::handle owner, nb::handle task) {
    nb::object held = rt::attr_or_none(owner, kAttemptInFlight);
    if (!held.is_none() && nb::borrow<nb::tuple>(held)[0].is(task)) owner.attr(kAttemptInFlight) = nb::none();
}

}  // namespace

bool operational_failure(nb::handle exc) {
    return chain_has(exc, {PyExc_OSError, PyExc_TimeoutError},
                     {{"httpx", "TransportError"},
                      {"httpcore", "NetworkError"},
                      {"httpcore", "TimeoutException"},
                      {"httpcore", "ProtocolError"},
                      {"e2b.exceptions", "TimeoutException"}});
}

rt::Task<nb::object> create_tagged(RemoteService service) {
    rt::Local owner = service->owner();
    rt::Local tag = new_attempt_tag();
    rt::Local attempt = rt::cached_import("types", "SimpleNamespace")("abandoned"_a = false, "killed"_a = false);
    rt::Local task = rt::spawn_kept(run_attempt(service, tag, attempt), "tolvacu-sandbox-create");
    owner.attr(kAttemptInFlight) = nb::make_tuple(task, attempt);
    rt::Local shield = rt::cached_import("asyncio", "shield")(task);
    auto created = co_await rt::capture(shield);
    if (!created && !rt::truthy(task.attr("done")())) {
        // The caller gave up, not the create: its sandbox is the attempt's to kill once it exists.
        attempt.attr("abandoned") = true;
        rt::Local waiting = rt::cached_import("asyncio", "shield")(task);
        auto abandoned = co_await rt::capture(waiting);  // a second cancellation ends this wait at once
        if (rt::truthy(task.attr("done")())) forget_attempt(owner, task);
        (void)abandoned;
        created.rethrow();
    }
    forget_attempt(owner, task);
    if (!created) created.rethrow();
    if (created.value().is_none()) {
        // Abandoned by a destroy while it ran (a release): the sandbox was killed, and no retry may
        // make another behind the release's back.
        rt::raise(err::SandboxRejectedError, "The sandbox was destroyed while it was being created.");
    }
    co_return std::move(created.value());
}

rt::Task<> discard_attempt(RemoteService service, nb::object handle, nb::object tag) {
    co_await shielded(discard_body(service, handle, tag), "tolvacu-sandbox-discard");
}

rt::Task<> abandon_create(RemoteService service, nb::object create, nb::object tag) {
    rt::Local work = rt::cached_import("asyncio", "ensure_future")(create);
    auto created = co_await settle(work);
    if (created) {
        co_await discard_body(service, created.value(), tag);
    } else if (create_may_have_left_sandbox(created.exception())) {
        (void)co_await reap_body(service, tag);
    }
}

rt::Task<> reap_attempt(RemoteService service, nb::object tag) {
    auto body = [](RemoteService service, nb::object tag) -> rt::Task<> { (void)co_await reap_body(service, tag); };
    co_await shielded(body(service, tag), "tolvacu-sandbox-reap");
}

rt::Task<nb::object> destroy_remote(RemoteService service, nb::object handle) {
    rt::Local owner = service->owner();
    std::exception_ptr cancelled;
    nb::object in_flight = rt::attr_or_none(owner, kAttemptInFlight);
    if (!in_flight.is_none()) {
        nb::tuple pair = nb::borrow<nb::tuple>(in_flight);
        rt::Local task = pair[0];
        pair[1].attr("abandoned") = true;
        auto ended = co_await settle(task, &cancelled);
        (void)ended;  // the attempt logged its own clean-up
        forget_attempt(owner, task);
    }
    nb::object failure = nb::none();
    if (!handle.is_none()) {
        rt::Local killing = rt::cached_import("asyncio", "ensure_future")(service->kill(handle));
        // Shielded: a destroy that its caller gives up on still kills the sandbox before it ends.
        auto killed = co_await settle(killing, &cancelled);
        if (!killed) failure = killed.exception();
    }
    if (cancelled) std::rethrow_exception(cancelled);
    co_return failure;
}

// ---- screenshots ---------------------------------------------------------------------------------

namespace {

[[noreturn]] void refuse_screenshot(const std::string& message) {
    rt::raise_instance(err::DesktopError(rt::str_of(message)));
}

long long screenshot_limit(nb::handle self) {
    nb::object bound = rt::attr_or_none(self, "_screenshot_max_bytes");
    if (bound.is_none()) return kScreenshotMaxBytes;
    return nb::cast<long long>(bound);
}

void refuse_over_bytes(size_t size, long long limit) {
    if (size > static_cast<unsigned long long>(limit)) {
        refuse_screenshot("The sandbox's screenshot is " + std::to_string(size) + " bytes, over the bound of " +
                          std::to_string(limit) + " bytes (the setting screenshot_max_bytes).");
    }
}

void check_png(std::string_view png) {
    using recording::PngHeader;
    PngHeader header = recording::png_header(png);
    switch (header.status) {
        case PngHeader::Sane:
            return;
        case PngHeader::NotPng:
            refuse_screenshot(png.empty() ? "The sandbox's screenshot is empty."
                                          : "The sandbox's screenshot is not a PNG image.");
        case PngHeader::Damaged:
            refuse_screenshot("The sandbox's screenshot is a damaged PNG image.");
        case PngHeader::TooLarge:
            refuse_screenshot("The sandbox's screenshot declares " + std::to_string(header.width) + " x " +
                              std::to_string(header.height) + " pixels, over the bound of " +
                              std::to_string(recording::kMaxImagePixels) + " pixels.");
    }
}

}  // namespace

nb::object screenshot_bound(nb::handle config) {
    nb::object bound = config.is_none() ? nb::none() : rt::attr_or_none(config, "screenshot_max_bytes");
    return bound.is_none() ? nb::int_(kScreenshotMaxBytes) : bound;
}

namespace {

nb::object bytes_of_screenshot(nb::handle png) {
    if (PyBytes_Check(png.ptr())) return nb::borrow(png);
    nb::object bytes = nb::steal(PyBytes_FromObject(png.ptr()));
    if (!bytes.is_valid()) throw nb::python_error();
    return bytes;
}

void check_bytes(nb::handle self, nb::handle bytes) {
    long long limit = screenshot_limit(self);
    auto size = static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()));
    refuse_over_bytes(size, limit);
    check_png({PyBytes_AS_STRING(bytes.ptr()), size});
}

}  // namespace

void check_screenshot(nb::handle self, nb::handle png) { check_bytes(self, bytes_of_screenshot(png)); }

nb::object checked_screenshot(nb::handle self, nb::handle png) {
    nb::object bytes = bytes_of_screenshot(png);
    check_bytes(self, bytes);
    return rt::b64encode(bytes);
}

nb::object checked_screenshot_text(nb::handle self, nb::handle text) {
    long long limit = screenshot_limit(self);
    if (!PyUnicode_Check(text.ptr())) refuse_screenshot("The sandbox's screenshot is not Base64 text.");
    rt::Utf8 chars = rt::utf8_view(text);
    // Text far beyond what the bound's Base64 could hold, white space and all, is refused unread.
    if (chars.view.size() / 4 * 3 > static_cast<size_t>(limit) * 2) refuse_over_bytes(chars.view.size() / 4 * 3, limit);
    size_t bound = rt::base64_decoded_bound(chars.view.size());
    std::unique_ptr<char[]> decoded(new char[bound]);
    std::optional<size_t> size;
    {
        nb::gil_scoped_release released;
        size = rt::base64_decode_into(chars.view, decoded.get());
    }
    if (!size) refuse_screenshot("The sandbox's screenshot is not Base64 text.");
    refuse_over_bytes(*size, limit);
    check_png({decoded.get(), *size});
    return nb::borrow(text);
}

}  // namespace tolva::cu

TOLVA_SUBMODULE("sandbox.base", tolva::cu::sandbox_base::init);
