// tolva_computer_use.sandbox.e2b: E2B Desktop cloud sandboxes, driven through E2B's synchronous
// desktop SDK (e2b_desktop) and one query type of its core SDK (e2b).
//
// Every SDK call blocks on the network, so each instance owns a pool of two worker threads
// ("tolvacu-e2b"), and every call goes there through run_on_pool (the create excepted: a daemon
// thread of its own, which the interpreter's exit never joins); the event loop only ever waits.
// An instance holds one sandbox at a time: destroy shuts the pool down, and a provisioning after it
// opens a new one.
//
// The service bills for every sandbox that runs, so a provisioning attempt never leaves one behind:
//
//  - The create call carries a fresh attempt tag in the sandbox's metadata. The create runs as a
//    task that nobody cancels; a cancelled caller stops waiting only once the create has ended and
//    its sandbox (if any) has been killed. A create that failed in a way that may still have made a
//    sandbox (a time-out, a lost connection, a 5xx) is followed by a lookup of the tag, and whatever
//    carries it is killed.
//  - A step after a successful create that fails (the live view's start) kills the new sandbox
//    before the error leaves, shielded from the caller's cancellation.
//  - No sandbox outlives the kit's hold on it by more than a lease (sandbox/base.hpp): each create
//    asks for at most that lifetime, and while the instance holds the sandbox its lifetime is
//    extended (set_timeout, the SDK's asynchronous call: no worker stands in its way), never past
//    sandbox_timeout (at most 3600 s) from its create; an instance dropped without destroy has its
//    sandbox killed once it is collected.
//  - A provisioning that a destroy overtook ends refused rather than successful; provisioned again
//    afterwards, the instance makes a new sandbox.
//  - The SDK's HTTP client does not survive a fork: a process forked after the kit had used the SDK
//    refuses new sandbox work at once rather than wait forever for its first request.
//
// Outline: module values and the debug trace; the pool bridge; construction; provisioning (tagged
// create, abandonment, discard, reaping); destroy; the live view and its readiness; snapshots and
// resume; the module. The desktop actions, text entry, files and commands are in _e2b_actions.cpp.
#include "tolva_computer_use/sandbox/_e2b.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_urls.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/retries.hpp"
#include "tolva_computer_use/sandbox/_service_answers.hpp"
#include "tolva_computer_use/sandbox/base.hpp"
#include "tolva_computer_use/types.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::sandbox_e2b {

namespace {

constexpr const char* kDefaultTemplate = "desktop";
constexpr long long kMaxLifetimeSeconds = 3600;
constexpr const char* kBackend = "e2b";

constexpr const char* kSnapshotNotRunning =
    "The E2B sandbox is not running, so no snapshot can be captured. Provision it before snapshotting.";
constexpr const char* kResumeKind =
    "E2B can only resume from a snapshot reference. Pass the resume token produced by a snapshot.";
constexpr const char* kResumeNothing =
    "The resume token names no snapshot (its sandbox_ref is empty), so there is nothing to resume. Pass the resume "
    "token produced by a snapshot, or start a new task without resume_from.";
// The default sandbox: a plain install of the kit lacks its SDK.
constexpr const char* kMissingSdk =
    "The E2B sandbox (sandbox='e2b', the default) needs the e2b-desktop package, which is not installed. Install "
    "it with: pip install 'tolva-computer-use[e2b]', or choose another sandbox with TOLVACU_SANDBOX (local, "
    "opensandbox).";
constexpr const char* kMissingKey =
    "e2b_api_key is required when sandbox='e2b'. Set TOLVACU_E2B_API_KEY in your environment or .env file.";

// The live-view check: each try gets this long to connect and read the answer's status line; the
// pause between tries starts at the first value and doubles up to the second.
constexpr double kProbeTrySeconds = 2.0;
constexpr double kProbeFirstDelay = 0.5;
constexpr double kProbeMaxDelay = 4.0;

constinit Logger logger{"sandbox"};

// Fixed when the module is loaded, like the environment variable it comes from.
bool debug_trace = false;

bool trace_switch_from_environment() {
    const char* raw = std::getenv("TOLVACU_E2B_DEBUG");
    std::string value = raw ? raw : "";
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value == "1" || value == "true" || value == "yes";
}

}  // namespace

// ---- the debug trace -------------------------------------------------------------------------------
//
// Written outside the logger, straight to the standard error stream, so that it shows whatever the
// application did with logging; it is masked like every other output all the same. Call sites pass
// lengths, never typed text or file contents.

bool trace_enabled() noexcept { return debug_trace; }

namespace {

void write_trace(std::string_view action, const std::vector<std::pair<std::string, nb::object>>& fields) {
    std::string line = "[E2BSandbox] ";
    line += action;
    line += "(";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += ", ";
        line += fields[i].first + "=" + rt::utf8(nb::repr(fields[i].second));
    }
    line += ")\n";
    nb::object stream = rt::import_attr("sys", "stderr");
    if (stream.is_none()) return;
    stream.attr("write")(mask_output(rt::str_of(line)));
    stream.attr("flush")();
}

// _dbg(action, **fields): the trace as the module offers it.
void trace_from_python(nb::object action, nb::dict fields) {
    if (!debug_trace) return;
    std::vector<std::pair<std::string, nb::object>> list;
    for (auto [key, value] : fields) list.emplace_back(rt::utf8(key), nb::borrow(value));
    write_trace(rt::utf8(action), list);
}

}  // namespace

void trace(const char* action, std::initializer_list<TraceField> fields) {
    if (!debug_trace) return;
    std::vector<std::pair<std::string, nb::object>> list;
    for (const TraceField& field : fields) list.emplace_back(field.first, field.second);
    write_trace(action, list);
}

// ---- the pool bridge -------------------------------------------------------------------------------

namespace {

// The SDK's HTTP client runs on a runtime of its own, one for the process, whose threads do not
// survive a fork: in a process forked after the SDK sent a request, every request of its own waits
// forever, and no time-out of the client's fires. The process that first had the kit send one is
// kept (under the GIL); its forked descendants refuse new sandbox work at once instead.
long sdk_used_by = 0;

void note_sdk_use() {
    if (sdk_used_by == 0) sdk_used_by = static_cast<long>(getpid());
}

constexpr const char* kForkedAfterUse =
    "This process was forked from one that had already used the E2B SDK, whose HTTP client does not survive a "
    "fork: any request from here would wait forever. Start worker processes with multiprocessing's 'spawn' or "
    "'forkserver' method, or fork before the first E2B call (gunicorn: without --preload).";

void refuse_if_forked_after_use(ErrorRef cls) {
    if (sdk_used_by != 0 && sdk_used_by != static_cast<long>(getpid())) rt::raise(cls, kForkedAfterUse);
}

}  // namespace

void open_pool(nb::handle self);

rt::Task<nb::object> run_on_pool(nb::object self, nb::object call) {
    note_sdk_use();
    // A pool collected with its instance (an application's finalizer revived both) has let its
    // workers go and would take work that nobody runs: a new one takes its place.
    nb::object watch = rt::attr_or_none(self, "_pool_watch");
    if (!watch.is_none() && watch().is_none() && !rt::truthy(self.attr("_pool_closed"))) open_pool(self);
    // In a copy of the caller's context, as the runtime's own threads run work: what the SDK logs
    // and raises there is masked with the caller's secrets.
    rt::Local in_context = bound(rt::cached_import("contextvars", "copy_context")().attr("run"), call);
    rt::Local running = rt::running_loop().attr("run_in_executor")(self.attr("_executor"), in_context);
    co_return co_await running;
}

std::vector<nb::object> own_secrets(nb::handle self) {
    // The SDK reads its endpoints from the environment; credentials written into them are secrets.
    std::vector<nb::object> values = environment_endpoint_secret_values();
    nb::object key = rt::attr_or_none(self, "_api_key");
    if (PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) > 0) values.push_back(key);
    // The live view's password: whoever has it and the view's address drives the desktop.
    nb::object view_key = rt::attr_or_none(self, "_stream_auth_key");
    if (PyUnicode_Check(view_key.ptr()) && PyUnicode_GET_LENGTH(view_key.ptr()) > 0) values.push_back(view_key);
    // The SDK's clients keep them and log from its threads after a call has returned.
    register_credentials(self, values);
    return values;
}

nb::object live_handle(nb::handle self) {
    refuse_if_unusable(self, err::DesktopError);
    nb::object handle = self.attr("_sandbox");
    if (handle.is_none()) rt::raise(err::DesktopError, "The E2B sandbox is not provisioned.");
    return handle;
}

namespace {

rt::Task<nb::object> run_method(nb::object self, nb::object fn, nb::tuple args) {
    rt::Local call = rt::cached_import("functools", "partial")(fn, *args);
    co_return co_await run_on_pool(self, call);
}

// The SDK's Sandbox class, imported at each use: its absence is a failure of the attempt.
nb::object sdk_class() { return rt::import_attr("e2b_desktop", "Sandbox"); }

// Whether a top-level package can be imported, without importing it.
bool importable(const char* package) { return !rt::cached_import("importlib.util", "find_spec")(package).is_none(); }

// ---- construction ----------------------------------------------------------------------------------

nb::object new_pool() {
    return rt::cached_import("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = 2,
                                                                        "thread_name_prefix"_a = "tolvacu-e2b");
}

}  // namespace

void open_pool(nb::handle self) {
    nb::object pool = new_pool();
    self.attr("_executor") = pool;
    self.attr("_pool_watch") = rt::cached_import("weakref", "ref")(pool);
    self.attr("_pool_closed") = false;
}

namespace {

// An instance provisioned again after destroy works on a pool of its own anew: destroy shut the
// last one down.
void reopen_pool(nb::handle self) {
    if (!rt::truthy(self.attr("_pool_closed"))) return;
    open_pool(self);
}

void init_sandbox(nb::object self, nb::object config) {
    // The provider is nothing without its SDK: say so when it is built, not after three attempts at
    // provisioning that could never succeed. Checked on every construction, nothing imported.
    if (!importable("e2b_desktop") || !importable("e2b")) {
        rt::raise(err::MissingDependencyError, kMissingSdk);
    }
    self.attr("_api_key") = config.attr("e2b_api_key");
    self.attr("_screenshot_max_bytes") = screenshot_bound(config);
    self.attr("_read_file_max_bytes") = read_file_bound(config);
    nb::object lifetime = config.attr("sandbox_timeout");
    self.attr("_timeout") = rt::compare(lifetime, nb::int_(kMaxLifetimeSeconds), Py_GT)
                                ? nb::object(nb::int_(kMaxLifetimeSeconds))
                                : lifetime;
    nb::object image = config.attr("sandbox_image");
    self.attr("_template") = rt::truthy(image) ? image : nb::object(nb::str(kDefaultTemplate));
    self.attr("_sandbox") = nb::none();
    self.attr("_stream_url") = nb::none();
    self.attr("_stream_auth_key") = nb::none();
    self.attr("_attempt_in_flight") = nb::none();
    self.attr("_attempt_tag") = nb::none();
    self.attr("_hold") = nb::none();
    self.attr("_provisionings") = 0;
    self.attr("_destroyed") = false;
    self.attr("_loose_tags") = nb::list();
    open_pool(self);
}

nb::object handle_id(nb::handle handle);

nb::object sandbox_id(nb::object self) {
    nb::object handle = self.attr("_sandbox");
    return handle.is_none() ? nb::none() : handle_id(handle);
}

// ---- provisioning ----------------------------------------------------------------------------------

// Every call of the service carries the key: without one the SDK would send requests that cannot
// succeed (or take whatever key its own environment variable holds). Checked before anything is sent.
void require_key(nb::handle self) {
    if (!rt::truthy(rt::attr_or_none(self, "_api_key"))) rt::raise(err::ConfigError, kMissingKey);
}

// The create of one attempt: the SDK's create under the attempt's tag, for `lifetime` seconds, with an
// idempotency key made from the tag so that every resend of the request (the SDK's transport resends
// a create answered 429 or 5xx without a retry header) names the same sandbox. It runs on a thread of
// its own, not on the instance's pool: a daemon, whose frames are all Python's (the standard
// library's work item, the SDK's create), so that the interpreter's exit never joins it. A create the
// service has not answered by the loop's end is given up there, its sandbox named by its tag, and the
// program ends within the end's deadline; the interpreter then ends the thread wherever it next needs
// it, with no frame of the kit's on its stack. A create abandoned meanwhile is killed on the event
// loop by the attempt (or by the loop's end) once it has answered.
rt::Task<nb::object> create_on_own_thread(nb::object call) {
    note_sdk_use();
    // In a copy of the caller's context, as the pool's calls: what the SDK logs and raises there is
    // masked with the caller's secrets.
    rt::Local in_context = bound(rt::cached_import("contextvars", "copy_context")().attr("run"), call);
    rt::Local answer = rt::cached_import("concurrent.futures", "Future")();
    rt::Local item = rt::cached_import("concurrent.futures.thread", "_WorkItem")(answer, in_context, nb::tuple(),
                                                                                 nb::dict());
    rt::Local waiting = rt::cached_import("asyncio", "wrap_future")(answer);
    rt::cached_import("threading", "Thread")("target"_a = item.attr("run"), "name"_a = "tolvacu-e2b-create",
                                             "daemon"_a = true)
        .attr("start")();
    item = nb::none();
    co_return co_await waiting;
}

// Every page of the tag's sandboxes, on a worker, before anything is killed.
constexpr int kMaxOrphanPages = 100;

nb::list list_tagged_in_worker(nb::object cls, nb::object tag, nb::object api_key) {
    nb::object query = rt::import_attr("e2b.sandbox.sandbox_api", "SandboxQuery")("metadata"_a = tag);
    nb::object pager = cls.attr("list")("query"_a = query, "api_key"_a = api_key);
    nb::list ids;
    for (int page = 1; page <= kMaxOrphanPages; ++page) {
        for (nb::handle entry : pager.attr("next_items")()) {
            service_answers::take_listed_id(ids, rt::attr_or_none(entry, "sandbox_id"), kBackend);
        }
        if (!rt::truthy(pager.attr("has_next"))) break;
    }
    return ids;
}

// The handle's sandbox id as the create's answer gave it, checked (the create refused any other); None
// when it has none the kit takes.
nb::object handle_id(nb::handle handle) {
    try {
        return service_answers::sandbox_id_or_none(handle.attr("sandbox_id"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

// The create on its own thread, then the id its answer gave the new sandbox checked before the kit
// takes the handle: refused, the create fails, and the attempt's tag is looked up as after any
// failed create.
rt::Task<nb::object> checked_create(nb::object call) {
    rt::Local handle = co_await create_on_own_thread(std::move(call));
    (void)service_answers::created_sandbox_id(rt::attr_or_none(handle, "sandbox_id"), kBackend);
    co_return std::move(handle);
}

// What the hold does with an E2B sandbox: the SDK's asynchronous calls by the sandbox's id, on the
// event loop. A renewal waits behind no worker of the instance (a long shell command of the
// caller's) nor of the process (artifact writes, recordings), and nothing of the instance is kept.
class E2BLease final : public SandboxLease {
public:
    explicit E2BLease(nb::object api_key) : api_key_(std::move(api_key)) {}
    const char* backend() const override { return kBackend; }
    nb::object extend(nb::object handle, long seconds) override {
        note_sdk_use();
        trace("set_timeout", {{"timeout", nb::int_(seconds)}});
        nb::object cls = rt::import_attr("e2b", "AsyncSandbox");
        return cls.attr("set_timeout")(handle_id(handle), seconds, "api_key"_a = api_key_);
    }
    nb::object kill(nb::object id) override {
        note_sdk_use();
        // Bounded, and sent once: the kit's retries are the only ones (the SDK would resend a 5xx
        // three times beneath each of them, each waiting up to a minute).
        return rt::import_attr("e2b", "AsyncSandbox")
            .attr("kill")(id, "api_key"_a = api_key_, "request_timeout"_a = kKillRequestSeconds, "retries"_a = 0);
    }
    nb::object id_of(nb::handle handle) override { return handle_id(handle); }
    nb::object held(nb::handle owner) override { return owner.attr("_sandbox"); }

private:
    nb::object api_key_;
};

// The E2B service as the shared life cycle drives it: every call on the instance's pool.
class E2BLife final : public RemoteSandboxService {
public:
    E2BLife(nb::object self, nb::object source) : self_(std::move(self)), source_(std::move(source)) {}
    const char* backend() const override { return kBackend; }
    nb::object create(nb::object tag, nb::object, long lifetime) override {
        std::string key = "tolvacu-" + rt::utf8(nb::str(tag[nb::str(kAttemptTagKey)]));
        nb::object call = bound(sdk_class().attr("create"), source_, "api_key"_a = self_.attr("_api_key"),
                                "timeout"_a = lifetime, "metadata"_a = tag, "idempotency_key"_a = key);
        return rt::wrap(checked_create(call));
    }
    // By the sandbox's id, on the event loop, as the hold's kills: a worker of the pool blocked in a
    // kill whose request hangs could not be cancelled, and the interpreter's exit joins the pool's
    // workers, which would hold the program's end past the loop's deadline.
    nb::object kill(nb::object handle) override { return E2BLease(self_.attr("_api_key")).kill(handle_id(handle)); }
    nb::object id_of(nb::handle handle) override { return handle_id(handle); }
    rt::Task<nb::object> list_tagged(nb::object tag) override {
        rt::Local call = bound(nb::cpp_function(&list_tagged_in_worker), sdk_class(), tag, self_.attr("_api_key"));
        co_return co_await run_on_pool(self_, call);
    }
    nb::object kill_id(nb::object id) override {
        nb::object call = bound(sdk_class().attr("kill"), id, "api_key"_a = self_.attr("_api_key"),
                                "request_timeout"_a = kKillRequestSeconds, "retries"_a = 0);
        return rt::wrap(run_on_pool(self_, call));
    }
    std::shared_ptr<SandboxLease> lease() override {
        return std::make_shared<E2BLease>(self_.attr("_api_key"));
    }
    void adopt(nb::object handle, nb::object tag) override {
        self_.attr("_sandbox") = handle;
        self_.attr("_attempt_tag") = tag;
    }
    void disown() override {
        self_.attr("_sandbox") = nb::none();
        self_.attr("_stream_url") = nb::none();
    }
    nb::object held() override { return self_.attr("_sandbox"); }
    nb::object owner() override { return self_; }
    long whole_lifetime() override { return nb::cast<long>(self_.attr("_timeout")); }
    std::vector<nb::object> secrets() override { return own_secrets(self_); }
    bool idempotent_create() const override { return true; }

private:
    nb::object self_, source_;
};

RemoteService life_of(nb::object self, nb::object source = nb::none()) {
    return std::make_shared<E2BLife>(std::move(self), std::move(source));
}

// Kills and forgets the sandbox of an attempt that failed after its create. Only a cancellation
// leaves it.
rt::Task<> discard_failed_attempt(nb::object self) {
    RemoteService life = life_of(self);
    rt::Local handle = life->held();
    life->disown();
    if (handle.is_none()) co_return;
    rt::Local tag = rt::attr_or_none(self, "_attempt_tag");
    co_await discard_attempt(life, handle, tag);
}

rt::Task<> reap_attempt_method(nb::object self, nb::object tag) { co_await reap_attempt(life_of(self), tag); }

rt::Task<> abandon_create_method(nb::object self, nb::object create, nb::object tag) {
    co_await abandon_create(life_of(self), create, tag);
}

// Creates a sandbox from `source` (a template name or a snapshot id) under a fresh attempt tag and
// keeps its handle; leaves no sandbox behind when it fails or its caller is cancelled.
rt::Task<> create_tagged_method(nb::object self, nb::object source) {
    rt::Local handle = co_await create_tagged(life_of(self, source));
    (void)handle;
}

rt::Task<> remember_live_view_url(nb::object self) {
    rt::Local handle = self.attr("_sandbox");
    if (handle.is_none()) co_return;
    // The address carries the view's password (noVNC reads `password` from its query), so that the
    // caller's browser opens it from the address alone.
    rt::Local get_url = bound(handle.attr("stream").attr("get_url"), "auth_key"_a = self.attr("_stream_auth_key"));
    auto url = co_await rt::attempt(run_on_pool(self, get_url));
    if (!url || !PyUnicode_Check(url.value().ptr())) {
        self.attr("_stream_url") = nb::none();
        co_return;
    }
    std::string address = without_user_information(rt::utf8(url.value()));
    // The address is a credential, and so is its host alone, which names the sandbox and with it
    // where to try the password. Masked from now on in whatever the process writes (a transport's or
    // a resolver's debug line during the readiness check, on threads the kit's context never
    // reaches), for the instance's life.
    std::vector<nb::object> credentials;
    for (const std::string& value : live_view_credentials(address)) credentials.push_back(rt::str_of(value));
    register_credentials(self, credentials);
    self.attr("_stream_url") = rt::str_of(address);
}

// The password the SDK made for the live view as it started it (its auth key), remembered and
// registered as a credential of the instance; none when the start never got as far as making one.
void remember_auth_key(nb::handle self, nb::handle stream) {
    nb::object key = nb::none();
    try {
        key = stream.attr("get_auth_key")();
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
    }
    if (!PyUnicode_Check(key.ptr()) || PyUnicode_GET_LENGTH(key.ptr()) == 0) return;
    self.attr("_stream_auth_key") = key;
    (void)own_secrets(self);
}

// Starts the live view behind a password of this sandbox's life (the SDK's `require_auth`: its VNC
// server asks every viewer for it). The key is registered before anything reports on the start, a
// failed one too: the SDK writes it on the commands that store it.
rt::Task<> start_authenticated_view(nb::object self) {
    rt::Local stream = self.attr("_sandbox").attr("stream");
    self.attr("_stream_auth_key") = nb::none();
    rt::Local start = bound(stream.attr("start"), "require_auth"_a = true);
    auto started = co_await rt::capture(run_on_pool(self, start));
    remember_auth_key(self, stream);
    if (!started) started.rethrow();
}

// The live view's URL, read on the worker once it runs: the property answers without a call.
rt::Task<> start_live_view(nb::object self) {
    co_await start_authenticated_view(self);
    co_await remember_live_view_url(self);
}

// A view that runs already (a sandbox restored from a snapshot brings back the one its source ran)
// asks for a password that this run never had, or for none: its VNC server is stopped, and started
// again with a password of this run. The noVNC relay that runs already goes on relaying to it.
rt::Task<> restart_live_view(nb::object self) {
    rt::Local handle = self.attr("_sandbox");
    rt::Local stop = bound(handle.attr("commands").attr("run"),
                           "pkill -x x11vnc; for i in $(seq 50); do pgrep -x x11vnc >/dev/null || exit 0; "
                           "sleep 0.1; done; exit 0");
    co_await run_on_pool(self, stop);
    co_await start_live_view(self);
}

// The live view's start, or on any failure (a cancellation included) the discard of the new
// sandbox, which the caller's cancellation cannot interrupt, before the failure goes on.
rt::Task<> start_live_view_or_discard(nb::object self, bool tolerate_running) {
    auto started = co_await rt::capture(start_live_view(self));
    if (started) co_return;
    if (tolerate_running && !started.cancelled()) {
        nb::object exc = started.exception();
        if (rt::is_instance(exc, PyExc_RuntimeError)) {
            std::string text = rt::utf8(nb::str(exc));
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
            if (text.find("already running") != std::string::npos) {
                trace("stream.start", {{"status", nb::str("already_running")}});
                started = co_await rt::capture(restart_live_view(self));
                if (started) co_return;
            }
        }
    }
    // A destroy meanwhile has the sandbox: it kills it, and the provisioning ends refused.
    if (!started.cancelled()) refuse_if_destroyed(self);
    auto discarded = co_await rt::capture(rt::to_completion(rt::wrap(discard_failed_attempt(self))));
    (void)discarded;  // the discard logs its own failure; a cancellation meanwhile yields to `started`
    started.rethrow();
}

rt::Task<> release(nb::object self, bool final);

rt::Task<> provision(nb::object self) {
    ExtraSecretValues masked(own_secrets(self));
    require_key(self);
    refuse_if_forked_after_use(err::SandboxRejectedError);
    reopen_pool(self);
    // An instance holds one sandbox: provisioning it again first gives the running one back.
    if (!self.attr("_sandbox").is_none()) co_await release(self, false);
    rt::Local source = self.attr("_template");
    trace("Sandbox.create", {{"template", source}, {"timeout", self.attr("_timeout")}});
    auto attempt = co_await rt::attempt([&]() -> rt::Task<void> {
        co_await create_tagged_method(self, source);
        trace("stream.start");
        co_await start_live_view_or_discard(self, false);
        // Destroyed while the live view started: no success after a destroy.
        refuse_if_destroyed(self);
        logger.info("sandbox_provisioned", "backend"_a = kBackend);
    });
    if (attempt) co_return;
    nb::object exc = attempt.exception();
    if (rt::is_instance(exc, err::SandboxProvisionError)) attempt.rethrow();
    rt::raise_from(provision_error(exc, "e2b.provision"), exc);
}

// ---- destroy ---------------------------------------------------------------------------------------

// Kills the live sandbox and forgets its handle: for good (destroy), or to provision the instance
// anew (`final` false). An attempt in flight ends first (its sandbox killed).
rt::Task<> release(nb::object self, bool final) {
    rt::Local handle = self.attr("_sandbox");
    if (!handle.is_none()) trace("kill");
    rt::Local id = sandbox_id(self);
    RemoteService life = life_of(self);
    auto killed = co_await rt::capture(destroy_remote(life, handle, final));
    if (killed && !killed.value().is_none()) {
        // The sandbox may run on until its lifetime ends, billed: whoever reads the log must
        // learn it, with the id to kill it by hand.
        logger.warning("sandbox_destroy_failed", "backend"_a = kBackend, "sandbox_id"_a = id,
                       "exc_info"_a = killed.value());
    }
    if (life->held().is(handle)) life->disown();
    if (!killed) killed.rethrow();
}

rt::Task<> destroy(nb::object self) {
    refuse_destroy_elsewhere(self);
    ExtraSecretValues masked(own_secrets(self));
    // The pool outlives the work handed to it.
    auto released = co_await rt::capture(release(self, true));
    self.attr("_executor").attr("shutdown")("wait"_a = false);
    self.attr("_pool_closed") = true;
    if (!released) released.rethrow();
}

// ---- the live view ---------------------------------------------------------------------------------

nb::object stream_url(nb::object self) {
    if (self.attr("_sandbox").is_none()) return nb::none();
    return self.attr("_stream_url");
}

// The URL as trace lines and logs show it: whoever holds the address sees the desktop.
nb::object url_for_log(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return nb::borrow(url);
    return rt::str_of(live_view_for_log(rt::utf8(url)));
}

// One try: ask for the page and read the answer's status, never its body. True when the view
// answered with a success or a redirect. httpx does what a browser's way there does: TLS with the
// system's authorities (and SSL_CERT_FILE), the environment's proxies.
rt::Task<bool> probe_live_view(nb::object client, nb::object url) {
    nb::dict headers;
    headers["User-Agent"] = "tolva-computer-use";
    headers["Accept"] = "text/html";
    rt::Local request = client.attr("build_request")("GET", url, "headers"_a = headers);
    rt::Local sending = client.attr("send")(request, "stream"_a = true);
    rt::Local response = co_await sending;
    long code = nb::cast<long>(response.attr("status_code"));
    auto closed = co_await rt::attempt(response.attr("aclose")());
    (void)closed;
    co_return code >= 200 && code < 400;
}

rt::Task<bool> wait_for_stream_ready(nb::object self, nb::object poll_timeout) {
    nb::object url = stream_url(self);
    if (url.is_none()) co_return false;
    rt::Local shown = url_for_log(url);
    std::string text = rt::utf8(nb::str(url));
    bool usable = is_http_url(text);
    if (usable) {
        try {
            (void)rt::cached_import("urllib.parse", "urlsplit")(url).attr("port");  // ValueError: port out of range
        } catch (nb::python_error&) {
            usable = false;
        }
    }

    rt::Local loop = rt::running_loop();
    double deadline = nb::cast<double>(loop.attr("time")()) + nb::cast<double>(nb::float_(poll_timeout));
    double delay = kProbeFirstDelay;
    if (!usable) {
        trace("wait_for_stream_ready", {{"status", nb::str("timeout")}, {"url", shown}});
        co_return false;
    }
    rt::Local client = rt::cached_import("httpx", "AsyncClient")(
        "verify"_a = rt::cached_import("ssl", "create_default_context")(), "follow_redirects"_a = false,
        "timeout"_a = kProbeTrySeconds);
    bool ready = false;
    // Polls until ready or the deadline; the client is closed however it ends (a cancellation too).
    auto poll = [&]() -> rt::Task<> {
        while (nb::cast<double>(loop.attr("time")()) < deadline) {
            auto answered = co_await rt::attempt(
                rt::with_timeout(kProbeTrySeconds, rt::wrap(probe_live_view(client, url)), "the live view check"));
            if (answered && rt::truthy(answered.value())) {
                ready = true;
                co_return;
            }
            double remaining = deadline - nb::cast<double>(loop.attr("time")());
            if (remaining <= 0) break;
            co_await rt::sleep(std::min(delay, remaining));
            delay = std::min(delay * 2, kProbeMaxDelay);
        }
    };
    auto polled = co_await rt::capture(poll());
    auto closed = co_await rt::attempt(client.attr("aclose")());
    (void)closed;
    if (!polled) polled.rethrow();
    if (ready) {
        trace("wait_for_stream_ready", {{"status", nb::str("ready")}, {"url", shown}});
        co_return true;
    }
    trace("wait_for_stream_ready", {{"status", nb::str("timeout")}, {"url", shown}});
    co_return false;
}

// ---- snapshots and resume --------------------------------------------------------------------------

// Every failure of a capture or a resume is one error of the operation's class, from the original.
[[noreturn]] void raise_translated(nb::object exc, nb::handle error_cls, const char* operation) {
    rt::raise_from(translate_error(exc, operation, error_cls), exc);
}

rt::Task<nb::object> snapshot(nb::object self) {
    ExtraSecretValues masked(own_secrets(self));
    // From another loop, or after its own ended: refused before anything reaches the service.
    refuse_if_unusable(self, err::DesktopError);
    rt::Local handle = self.attr("_sandbox");
    if (handle.is_none()) rt::raise(err::SnapshotError, kSnapshotNotRunning);
    trace("create_snapshot");
    auto captured = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        rt::Local capture = handle.attr("create_snapshot");
        rt::Local result = co_await run_on_pool(self, capture);
        co_return result.attr("snapshot_id");
    });
    if (!captured) raise_translated(captured.exception(), err::SnapshotError, "e2b.create_snapshot");
    // The SDK hands on whatever the answer's "snapshotID" held: checked before the token takes it.
    co_return service_answers::created_snapshot_id(captured.value(), kBackend);
}

// The most pages of one snapshot look-up: the service filters by the id, so the first page answers.
constexpr int kMaxSnapshotPages = 10;

// Whether `ref` is one of the team's snapshots, on a worker. On E2B a snapshot is a kind of template:
// a create takes either, and the delete route removes either. Only what the service lists as a
// snapshot is resumed or deleted, so a token naming a template (the team's own "desktop", say)
// neither starts a sandbox that restored nothing nor deletes the template.
bool is_snapshot_in_worker(nb::object cls, nb::object ref, nb::object api_key) {
    nb::object pager = cls.attr("list_snapshots")("name"_a = ref, "api_key"_a = api_key);
    for (int page = 1; page <= kMaxSnapshotPages; ++page) {
        for (nb::handle entry : pager.attr("next_items")()) {
            if (rt::equals(rt::attr_or_none(entry, "snapshot_id"), ref)) return true;
        }
        if (!rt::truthy(pager.attr("has_next"))) break;
    }
    return false;
}

// A snapshot outlives its sandbox: once the instance is destroyed (its pool shut down), its snapshot
// calls go to the runtime's workers, each bounded by the SDK's request time-out.
rt::Task<nb::object> run_snapshot_call(nb::object self, nb::object call) {
    if (rt::truthy(rt::attr_or_none(self, "_pool_closed"))) {
        note_sdk_use();
        co_return co_await rt::in_thread(call);
    }
    co_return co_await run_on_pool(self, call);
}

rt::Task<bool> is_snapshot(nb::object self, nb::object ref) {
    rt::Local call = bound(nb::cpp_function(&is_snapshot_in_worker), sdk_class(), ref, self.attr("_api_key"));
    rt::Local found = co_await run_snapshot_call(self, call);
    co_return rt::truthy(found);
}

// What is wrong with `ref` as an E2B snapshot id, or the empty text. Tokens are checked when they
// are read; this holds for a reference handed to the provider directly too.
std::string ref_problem(nb::handle ref) { return snapshot_ref_problem(nb::str(kBackend), ref); }

rt::Task<> resume_from(nb::object self, nb::object ref, nb::object kind) {
    ExtraSecretValues masked(own_secrets(self));
    if (!rt::equals(kind, "snapshot")) rt::raise(err::ResumeError, kResumeKind);
    if (std::string problem = ref_problem(ref); !problem.empty()) {
        rt::raise(err::ResumeError, mask_output(rt::str_of("The resume token's sandbox_ref " + problem +
                                                          ". Pass the resume token produced by a snapshot.")));
    }
    if (!rt::truthy(ref)) rt::raise(err::ResumeError, kResumeNothing);
    require_key(self);
    refuse_if_forked_after_use(err::ResumeError);
    // Before anything is created: a reference that is no snapshot restores nothing.
    auto found = co_await rt::attempt(is_snapshot(self, ref));
    if (!found) raise_translated(found.exception(), err::ResumeError, "e2b.find_snapshot");
    if (!found.value()) {
        std::string message =
            "The resume token names " + quoted(ref) +
            ", which is not a snapshot of this E2B team: it was deleted (its token was released, or a later run "
            "resumed from it took its place), or it names something else, such as a template. Resume from a token "
            "whose snapshot still exists, or start a new task without resume_from.";
        rt::raise(err::ResumeError, mask_output(rt::str_of(message)));
    }
    reopen_pool(self);
    if (!self.attr("_sandbox").is_none()) co_await release(self, false);
    trace("Sandbox.create(from_snapshot)", {{"template", ref}, {"timeout", self.attr("_timeout")}});
    auto resumed = co_await rt::attempt([&]() -> rt::Task<void> {
        co_await create_tagged_method(self, ref);
        trace("stream.start");
        co_await start_live_view_or_discard(self, true);
        refuse_if_destroyed(self);
        logger.info("sandbox_resumed", "backend"_a = kBackend, "ref"_a = ref);
    });
    if (!resumed) raise_translated(resumed.exception(), err::ResumeError, "e2b.resume_from_snapshot");
}

// Deletes the snapshot, or raises SnapshotError naming it. A snapshot that is no longer there (a
// token released twice) counts as deleted; a reference that is not one of the team's snapshots is
// left alone.
rt::Task<> delete_snapshot(nb::object self, nb::object ref) {
    ExtraSecretValues masked(own_secrets(self));
    refuse_deletion_of_bad_ref(nb::str(kBackend), ref);
    if (!rt::truthy(ref)) co_return;
    refuse_if_forked_after_use(err::SnapshotError);
    rt::Local cls = sdk_class();
    trace("delete_snapshot", {{"ref", ref}});
    auto deleted = co_await rt::attempt([&]() -> rt::Task<void> {
        bool listed = co_await is_snapshot(self, ref);
        if (!listed) {
            logger.info("e2b_snapshot_not_deleted", "ref"_a = ref,
                        "reason"_a = "not a snapshot of this team (already deleted, or not a snapshot)");
            co_return;
        }
        // The SDK escapes the id into the request's path; a snapshot gone meanwhile answers False.
        rt::Local call = bound(cls.attr("delete_snapshot"), ref, "api_key"_a = self.attr("_api_key"));
        co_await run_snapshot_call(self, call);
    });
    if (deleted) co_return;
    nb::object exc = deleted.exception();
    std::string message = "The E2B snapshot " + quoted(ref) +
                          " could not be deleted, so it is still stored. Check the E2B service and the API key, then "
                          "release its resume token again.";
    nb::object error =
        translate_error(exc, "e2b.delete_snapshot", err::SnapshotError, mask_output(rt::str_of(message)));
    rt::raise_from(error, exc);
}

// ---- the module ------------------------------------------------------------------------------------

void init(nb::module_ m) {
    m.attr("__doc__") = "E2B Desktop cloud sandboxes, through E2B's desktop SDK.";
    rt::import_submodule("errors");
    rt::import_submodule("_error_translation");
    rt::import_submodule("observability.retries");
    debug_trace = trace_switch_from_environment();
    m.attr("_DEFAULT_TEMPLATE") = kDefaultTemplate;
    m.attr("_MAX_LIFETIME_SECONDS") = kMaxLifetimeSeconds;
    m.attr("_DEBUG") = debug_trace;
    rt::def(m, "_dbg", "action, **fields", &trace_from_python,
            rt::doc("Writes one debug trace line to standard error when TOLVACU_E2B_DEBUG was on at load."));

    rt::ClassBuilder b("E2BSandbox", m);
    b.base(rt::import_submodule("sandbox.base").attr("BaseSandbox"));
    b.doc(
        "A desktop sandbox on E2B Desktop, the default provider. Each instance serves one sandbox at a time: "
        "provision (or resume_from), then destroy; provisioned again after destroy, it makes a new one.");
    b.def("__init__", "self, config", &init_sandbox);
    b.def("_run", "self, fn, /, *args", &run_method,
          rt::doc("Runs fn(*args) on the instance's worker pool and returns its result."));
    b.def("provision", "self", &provision, rt::decorate(retry_provision()), rt::decorate(provisioning_call()));
    b.def("_create_tagged", "self, template", &create_tagged_method);
    b.def("_abandon_create", "self, create, attempt_tag", &abandon_create_method);
    b.def("_discard_failed_attempt", "self", &discard_failed_attempt);
    b.def("_reap_attempt", "self, attempt_tag", &reap_attempt_method);
    b.def("destroy", "self", &destroy);
    b.def_property("sandbox_id", &sandbox_id);
    b.def_property("supports_persistence", [](nb::object) { return true; });
    b.def_property("stream_url", &stream_url);
    b.def("wait_for_stream_ready", "self, poll_timeout=15.0", &wait_for_stream_ready);
    b.def("snapshot", "self", &snapshot);
    b.def("resume_from", "self, ref, kind='snapshot'", &resume_from, rt::decorate(retry_provision()),
          rt::decorate(provisioning_call()));
    b.def("delete_snapshot", "self, ref", &delete_snapshot);
    define_actions(b);
    b.build();
}

}  // namespace

}  // namespace tolva::cu::sandbox_e2b

TOLVA_SUBMODULE("sandbox.e2b", tolva::cu::sandbox_e2b::init);
