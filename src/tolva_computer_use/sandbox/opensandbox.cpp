// tolva_computer_use.sandbox.opensandbox: desktop containers on an OpenSandbox server, driven through
// the server's asynchronous SDK (opensandbox) and shell commands inside the container.
//
// A container starts without a desktop: after every create (fresh or from a snapshot) the provider
// starts Xvfb, the session, a VNC server and the noVNC proxy in it, each waited for. Creation and
// bring-up run on a handle whose every request may take `sandbox_provision_timeout` (an image pull is
// slow); a second handle, connected with `sandbox_request_timeout`, serves the agent loop, so that one
// hung action cannot hold it for minutes. When that connect fails twice, the creation handle stays in
// use and `steady_state_degraded` says so.
//
// As with every remote provider, a failed attempt leaves no container behind: each create carries a
// fresh attempt tag, a create that may have made a container is followed by a lookup of the tag (every
// page of it), and a later step that fails kills the new container. Both clean-ups are shielded from
// the caller's cancellation. No container outlives the kit's hold on it by more than a lease
// (sandbox/base.hpp): each create asks for at most that lifetime (the server's floor of 60 s aside),
// and while the instance holds the container its end is renewed, never past sandbox_timeout from its
// create; an instance dropped without destroy has its container killed once it is collected. A
// provisioning that a destroy overtook ends refused rather than successful; provisioned again
// afterwards, the instance makes a new container.
//
// The desktop inside is reachable only through the live view: Xvfb keeps X's access control (no -ac)
// and listens on no TCP port, x11vnc listens on the container's loopback only, and websockify, which
// relays the live view to it, is the one service on the container's own address. The VNC server asks
// every viewer for a password made at each bring-up, which only the handed-out address carries.
//
// Outline: module values; the SDK's warning of a kill that finds its sandbox gone, dropped for the
// kit's own kills; construction and connection settings; the command runners; the steady-state
// switch; the life cycle; resume; the module. The desktop bring-up and live view are in
// _opensandbox_bring_up.cpp, snapshots (capture and deletion) in _opensandbox_snapshots.cpp, screen
// capture and the desktop actions in _opensandbox_desktop.cpp, the transport that notes a create's
// answer in _opensandbox_create_answer.cpp.
#include "tolva_computer_use/sandbox/_opensandbox.hpp"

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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::sandbox_opensandbox {

namespace {

// A desktop image with what the bring-up, the capture and the actions run.
constexpr const char* kDefaultImage = "opensandbox/desktop:latest";
constexpr const char* kMissingSdk =
    "The opensandbox package is required for sandbox='opensandbox'. Install it with: pip install "
    "tolva-computer-use[opensandbox]";
constexpr const char* kRedirectMessage =
    "The OpenSandbox lifecycle API redirected the request. Set TOLVACU_OPENSANDBOX_URL to the canonical "
    "management URL (scheme, host, and port), using https:// if the server redirects http to https.";
constexpr const char* kResumeNothing =
    "The resume token names no snapshot (its sandbox_ref is empty), so there is nothing to resume. Pass the resume "
    "token produced by a snapshot, or start a new task without resume_from.";
constexpr const char* kResumeKind =
    "OpenSandbox can only resume from a snapshot reference. Pass the resume token produced by a snapshot.";

constexpr int kReconnectAttempts = 2;
constexpr double kReconnectDelaySeconds = 1.0;
// Between two health checks of a new sandbox, as the SDK's own readiness wait polls.
constexpr double kReadinessPollSeconds = 0.2;
// Orphan lookups read at most this many pages of one answer: a server that always says "more" must
// not keep a clean-up going for ever.
constexpr int kMaxOrphanPages = 100;

constinit Logger logger{"sandbox"};

// ---- the kit's kills, told by the kit alone -----------------------------------------------------------

// The SDK warns on a logger of its own of every kill that fails, before it raises: of a sandbox that
// is gone already, too. The kit sends a kill again whenever it cannot know how the last one ended (its
// answer lost, its connection cut, the loop's end cutting it short), and a sandbox found gone is then
// the end it asked for, which it logs as a kill; a kill that fails is the kit's to tell, once: its own
// lines say each try, and a sandbox whose kill failed on every try is named in the one warning of
// what is left. Where the application configured no logging, Python's last resort would print the
// SDK's warning on standard error at each try all the same: a filter on that logger drops it while
// a kill of the kit's runs (a context variable marks it). The SDK's other lines and the
// application's own kills pass untouched.
constexpr const char* kSdkSandboxesLogger = "opensandbox.adapters.sandboxes_adapter";
constexpr std::string_view kSdkKillFailed = "Failed to terminate sandbox ";

const rt::ContextVar& kit_kill_running() {
    constinit static rt::MadeOnce<rt::ContextVar> var;
    return var.get([] { return rt::ContextVar("tolvacu_opensandbox_kill", nb::bool_(false)); });
}

// The filter: false for the SDK's warning of a failed kill of the kit's, which it logs while it
// handles that failure. Never raises: a filter's failure would end the SDK's kill.
bool keep_sdk_line(nb::handle record) {
    try {
        if (!rt::truthy(kit_kill_running().get())) return true;
        nb::object msg = rt::attr_or_none(record, "msg");
        return !PyUnicode_Check(msg.ptr()) || !rt::utf8(msg).starts_with(kSdkKillFailed);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
}

void quiet_kills_of_gone_sandboxes() {
    static bool installed = false;
    if (installed) return;
    nb::object sdk_logger = rt::cached_import("logging", "getLogger")(kSdkSandboxesLogger);
    sdk_logger.attr("addFilter")(nb::cpp_function([](nb::handle record) { return keep_sdk_line(record); }));
    installed = true;
}

// Awaits `killing`, one of the SDK's kills, as a kill of the kit's.
rt::Task<nb::object> as_kit_kill(nb::object killing) {
    rt::Local token = kit_kill_running().set(nb::bool_(true));
    auto done = co_await rt::capture(killing);
    try {
        kit_kill_running().reset(token);
    } catch (nb::python_error&) {
        // Resumed in another context: the mark goes with that context.
    }
    if (!done) done.rethrow();
    co_return std::move(done.value());
}

// ---- construction and connection settings ----------------------------------------------------------

[[noreturn]] void raise_missing_sdk(nb::python_error& failure) {
    nb::object cause = nb::borrow(failure.value());
    rt::raise_from(err::MissingDependencyError(nb::str(kMissingSdk)), cause);
}

void import_sdk_module() {
    try {
        nb::module_::import_("opensandbox");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_missing_sdk(e);
    }
    quiet_kills_of_gone_sandboxes();
}

// (Sandbox, ConnectionConfig), imported at each call.
nb::tuple import_sdk() {
    try {
        nb::object sandbox = rt::import_attr("opensandbox", "Sandbox");
        nb::object config = rt::import_attr("opensandbox.config", "ConnectionConfig");
        return nb::make_tuple(sandbox, config);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_missing_sdk(e);
    }
}

nb::object setting_text(nb::handle config, const char* name) {
    nb::object value = config.attr(name);
    return value.is_none() ? nb::object(nb::str("")) : value;
}

void init_sandbox(nb::object self, nb::object config) {
    import_sdk_module();
    refuse_short_timeout(config.attr("sandbox_timeout"));
    self.attr("_api_key") = setting_text(config, "opensandbox_api_key");
    self.attr("_url") = config.attr("opensandbox_url");
    self.attr("_screenshot_max_bytes") = screenshot_bound(config);
    self.attr("_read_file_max_bytes") = read_file_bound(config);
    self.attr("_use_server_proxy") = config.attr("opensandbox_server_proxy");
    nb::object image = config.attr("sandbox_image");
    self.attr("_image") = rt::truthy(image) ? image : nb::object(nb::str(kDefaultImage));
    self.attr("_timeout") = config.attr("sandbox_timeout");
    self.attr("_provision_timeout") = config.attr("sandbox_provision_timeout");
    self.attr("_ready_timeout") = config.attr("sandbox_ready_timeout");
    self.attr("_request_timeout") = config.attr("sandbox_request_timeout");
    self.attr("_sandbox") = nb::none();
    self.attr("_sandbox_id") = nb::none();
    self.attr("_novnc_url") = nb::none();
    self.attr("_vnc_password") = nb::none();
    self.attr("_steady_state_degraded") = false;
    self.attr("_screenshot_tmp") = rt::str_of(
        "/tmp/_tolvacu_screen_" + rt::utf8(rt::cached_import("uuid", "uuid4")().attr("hex")).substr(0, 8) + ".png");
    self.attr("_dimensions") = nb::none();
    self.attr("_warned_plain_http") = false;
    self.attr("_resumed_from") = nb::none();
    self.attr("_deletes_after_destroy") = nb::list();
    self.attr(kDeletesFailedAtDestroy) = nb::list();
    self.attr("_attempt_in_flight") = nb::none();
    self.attr("_attempt_tag") = nb::none();
    self.attr("_hold") = nb::none();
    self.attr("_provisionings") = 0;
    self.attr("_destroyed") = false;
    self.attr("_loose_tags") = nb::list();
}

}  // namespace

std::vector<nb::object> own_secrets(nb::handle self) {
    // Credentials written into the server's address are as secret as the key.
    std::vector<nb::object> values = endpoint_secret_values(rt::attr_or_none(self, "_url"), true);
    nb::object key = rt::attr_or_none(self, "_api_key");
    if (PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) > 0) values.push_back(key);
    // The live view's password and the address that carries it: whoever has either drives the desktop.
    for (const char* name : {"_vnc_password", "_novnc_url"}) {
        nb::object value = rt::attr_or_none(self, name);
        if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0) values.push_back(value);
    }
    // The SDK's clients keep them and log from its threads after a call has returned.
    register_credentials(self, values);
    return values;
}

nb::object handle_id(nb::handle handle) { return service_answers::sandbox_id_or_none(rt::attr_or_none(handle, "id")); }

namespace {

nb::object seconds(nb::handle value) { return rt::cached_import("datetime", "timedelta")("seconds"_a = value); }

bool loopback_host(std::string host) {
    // The user information goes ("user:password@host"), then the port: "[v6]:port" keeps its
    // brackets, "name:port" loses all from its colon.
    if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (size_t close = host.find(']'); !host.empty() && host[0] == '[' && close != std::string::npos) {
        host.resize(close + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// (protocol, domain, config) for one phase's per-request time-out.
nb::tuple resolve_connection(nb::object self, nb::object config_cls, nb::object request_timeout) {
    auto [protocol, domain] = split_scheme(rt::utf8(self.attr("_url")), "http");
    nb::object key = self.attr("_api_key");
    bool has_key = rt::truthy(key);
    // The API key rides in a header: over plain http anyone on the path reads it.
    if (has_key && protocol == "http" && !loopback_host(domain) && !rt::truthy(self.attr("_warned_plain_http"))) {
        self.attr("_warned_plain_http") = true;
        logger.warning("opensandbox_plain_http", "backend"_a = kBackend, "domain"_a = domain);
    }
    nb::object made = config_cls("domain"_a = domain, "protocol"_a = protocol, "api_key"_a = has_key ? key : nb::none(),
                                 "request_timeout"_a = seconds(request_timeout));
    // The SDK marks the server-proxied data path deprecated and warns on every config built with the
    // flag, one warning per phase of every sandbox; it is still the only way to reach the daemon when
    // the client cannot reach the sandbox, and the setting asks for it. A copy takes the flag without
    // running the SDK's field validator, so the application's warning filters are left alone (no
    // process-wide catch_warnings while other threads run).
    if (rt::truthy(self.attr("_use_server_proxy"))) {
        nb::dict update;
        update["use_server_proxy"] = true;
        made = made.attr("model_copy")("update"_a = update);
    }
    return nb::make_tuple(rt::str_of(protocol), rt::str_of(domain), made);
}

// The connection settings of a sandbox service without a handle, on the steady-state time-out.
nb::object transient_settings(nb::object self) {
    nb::object config_cls = rt::import_attr("opensandbox.config", "ConnectionConfig");
    return resolve_connection(self, config_cls, self.attr("_request_timeout"))[2];
}

// (service, cleanup) of a sandbox service without a handle, made with `settings`.
nb::tuple transient_service_with(nb::object settings) {
    nb::object factory = rt::import_attr("opensandbox.adapters.factory", "AdapterFactory");
    nb::object owned = settings.attr("with_transport_if_missing")();
    nb::object service = factory(owned).attr("create_sandbox_service")();
    nb::object cleanup = nb::cpp_function([owned]() -> nb::object {
        return rt::wrap([](nb::object owned) -> rt::Task<> {
            // To its end, as a handle's (close_transport).
            auto closed = co_await rt::capture(rt::to_completion(owned.attr("close_transport_if_owned")()));
            if (closed.cancelled()) closed.rethrow();
            // Otherwise: releasing a transport nobody else uses; its failure changes nothing.
        }(owned));
    });
    return nb::make_tuple(service, cleanup);
}

}  // namespace

nb::tuple transient_service(nb::object self) { return transient_service_with(transient_settings(self)); }

// Orphan lookups, kills and snapshot deletions without a handle run on a sandbox service of their
// own (no handle may exist), on the steady-state time-out (a kill's capped: sent_once), whose transport
// is closed after each call.
namespace {

rt::Task<nb::object> on_transient_service_with(nb::object settings, std::function<nb::object(nb::object)> call) {
    nb::tuple pair = transient_service_with(settings);
    rt::Local service = pair[0];
    rt::Local cleanup = pair[1];
    auto done = co_await rt::capture(call(service));
    rt::Local closing = cleanup();
    co_await rt::to_completion(closing);
    if (!done) done.rethrow();
    co_return std::move(done.value());
}

}  // namespace

rt::Task<nb::object> on_transient_service(nb::object self, std::function<nb::object(nb::object)> call) {
    co_return co_await on_transient_service_with(transient_settings(self), std::move(call));
}

// ---- the command runners ------------------------------------------------------------------------------

namespace {

std::string joined_text(nb::handle messages) {
    std::string out;
    if (messages.is_none()) return out;
    for (nb::handle message : messages) out += rt::utf8(nb::str(message.attr("text")));
    return out;
}

}  // namespace

Output read_result(nb::handle result) {
    Output out;
    nb::object logs = nb::getattr(result, "logs", nb::none());
    if (!logs.is_none() && rt::truthy(logs)) {
        out.stdout_text = joined_text(nb::getattr(logs, "stdout", nb::none()));
        out.stderr_text = joined_text(nb::getattr(logs, "stderr", nb::none()));
    }
    out.error = nb::getattr(result, "error", nb::none());
    return out;
}

namespace {

std::string error_line(nb::handle error) {
    return rt::utf8(nb::str(nb::getattr(error, "name", nb::none()))) + ": " +
           rt::utf8(nb::str(nb::getattr(error, "value", nb::none())));
}

nb::object run_options(bool background, nb::object envs) {
    nb::object cls = rt::import_attr("opensandbox.models.execd", "RunCommandOpts");
    if (envs.is_none()) return cls("background"_a = background);
    return cls("background"_a = background, "envs"_a = envs);
}

}  // namespace

std::string strip(std::string text) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    return text.substr(start);
}

// A command streams its output for as long as it runs, so the handle's per-request time-out (the
// provisioning one during the bring-up, the steady-state one after) bounds no command that never
// ends: the whole call is bounded by it here.
rt::Task<nb::object> bounded_by_handle(nb::object handle, nb::object running) {
    nb::object config = rt::attr_or_none(handle, "connection_config");
    nb::object limit = config.is_none() ? nb::none() : rt::attr_or_none(config, "request_timeout");
    if (limit.is_none()) co_return co_await running;
    double seconds = nb::cast<double>(limit.attr("total_seconds")());
    co_return co_await rt::with_timeout(seconds, running, "The sandbox command");
}

namespace {

rt::Task<nb::object> run_desktop_body(nb::object self, std::string cmd, bool background, nb::object envs) {
    refuse_if_unusable(self, err::DesktopError);
    rt::Local opts = run_options(background, envs);
    rt::Local handle = self.attr("_sandbox");
    rt::Local running = handle.attr("commands").attr("run")("DISPLAY=:0 " + cmd, "opts"_a = opts);
    rt::Local result = co_await bounded_by_handle(handle, running);
    Output out = read_result(result);
    if (!out.error.is_none() && rt::truthy(out.error)) {
        rt::raise_instance(command_failure(rt::str_of(error_line(out.error) + "\nstderr: " + out.stderr_text)));
    }
    co_return rt::str_of(strip(out.stdout_text));
}

}  // namespace

nb::object command_failure(nb::handle detail) {
    nb::object error = err::DesktopError(nb::none());
    error.attr("debug_info") =
        failure_debug_info(err::DesktopError, "opensandbox.desktop_command", "command_error", detail);
    return error;
}

std::string failure_detail(nb::handle error) {
    nb::object info = nb::getattr(error, "debug_info", nb::none());
    if (PyDict_Check(info.ptr())) {
        PyObject* found = PyDict_GetItemString(info.ptr(), "original_message");
        if (found) return rt::utf8(nb::str(nb::handle(found)));
    }
    return rt::utf8(nb::str(nb::getattr(error, "message", nb::str(""))));
}

rt::Task<nb::object> run_desktop(nb::object self, std::string cmd, bool background, nb::object envs) {
    ExtraSecretValues masked(own_secrets(self));
    auto ran = co_await rt::attempt(run_desktop_body(self, std::move(cmd), background, std::move(envs)));
    if (ran) co_return std::move(ran.value());
    nb::object exc = ran.exception();
    if (rt::is_instance(exc, err::DesktopError)) ran.rethrow();
    rt::raise_from(translate_error(exc, "opensandbox.desktop_command", err::DesktopError), exc);
}

rt::Task<nb::object> run_raw(nb::object self, std::string cmd, bool background, nb::object envs) {
    ExtraSecretValues masked(own_secrets(self));
    refuse_if_unusable(self, err::DesktopError);
    rt::Local opts = run_options(background, envs);
    rt::Local handle = self.attr("_sandbox");
    rt::Local running = handle.attr("commands").attr("run")(cmd, "opts"_a = opts);
    rt::Local result = co_await bounded_by_handle(handle, running);
    Output out = read_result(result);
    if (!background && !out.error.is_none() && rt::truthy(out.error)) {
        rt::raise_instance(command_failure(rt::str_of(error_line(out.error))));
    }
    co_return rt::str_of(out.stdout_text);
}

std::string shell_word(std::string_view value) {
    if (value.empty()) return "''";
    bool bare = std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || std::string_view("_@%+=:,./-").find(ch) != std::string_view::npos;
    });
    if (bare) return std::string(value);
    std::string out = "'";
    for (char ch : value) {
        if (ch == '\'') {
            out += "'\"'\"'";
        } else {
            out += ch;
        }
    }
    return out + "'";
}

namespace {

// ---- the steady-state switch ----------------------------------------------------------------------

// Releases the transport a handle's connection made for itself; the failure, or None. Nobody else
// uses it, so a caller may log the failure or let it go.
// Runs to its end whatever cancels the caller meanwhile (raised afterwards): a close cut short
// leaves the transport's connections open, on a loop that may be about to close.
rt::Task<nb::object> close_transport(nb::object handle) {
    auto closed = co_await rt::capture(
        rt::to_completion(handle.attr("connection_config").attr("close_transport_if_owned")()));
    if (closed.cancelled()) closed.rethrow();
    co_return closed ? nb::none() : closed.exception();
}

rt::Task<nb::object> awaited(nb::object awaitable) { co_return co_await awaitable; }

// The SDK's create with `kwargs`, made with a connection whose transport the kit made: when the
// create fails, the transport is closed here, to its end. The SDK closes a transport it made itself
// only if its own clean-up is not cancelled again (an application cancelling every task, then the
// kit's cancel of the attempt), which left its connections open on a closing loop. The transport and
// the SDK's coroutine are made once this runs: a create cancelled before its first step makes
// neither, and leaves no coroutine unawaited.
//
// The wait for the new sandbox to answer its health check is the kit's, not the SDK's: cancelled in
// its own wait, the SDK kills the sandbox and raises, and the kit, never given the id, would look its
// tag up, find nothing and name at the loop's end a sandbox that is gone. Here the handle is known as
// soon as the service has answered: a wait cancelled (the loop's end giving the create up, an
// application cancelling every task) gives it back with `attempt` abandoned, and whoever awaits the
// create kills it by its id. A failed wait ends as the SDK's own does: the sandbox killed, its
// transport closed, an error that is not the SDK's own wrapped as the SDK wraps it.
//
// The SDK's create itself, cancelled after the service's answer (while it looks the endpoints up),
// kills the sandbox and raises, with no handle given. The answer, noted on the create's transport,
// gives the id all the same: the create then ends as a cancelled wait does, with a handle that
// carries only the id and the create's settings, and the kit kills the sandbox by its id (found gone
// when the SDK's own kill has ended it). A create that fails there raises its error marked with the
// id and the backend alone (mark_made_before_failing), for the same kill: the error reaches the
// application, so neither the handle nor its settings (the key among them) ride on it. Only a create
// cut before its answer, or an answer the SDK never read, leaves the tag to look up. Whichever way
// the id comes (the answer noted here, or the SDK's handle), it is the one service_answers checked.
rt::Task<nb::object> created_or_closed(nb::object sandbox_cls, nb::dict kwargs, nb::object attempt) {
    nb::tuple noted = noting_create_answer(nb::borrow(kwargs["connection_config"]).attr("with_transport_if_missing")());
    rt::Local owned = noted[0];
    rt::Local note = noted[1];
    kwargs["connection_config"] = owned;
    rt::Local ready_timeout = kwargs["ready_timeout"];
    kwargs["skip_health_check"] = true;
    auto out = co_await rt::capture(
        [&]() -> rt::Task<nb::object> { co_return co_await awaited(sandbox_cls.attr("create")(**kwargs)); }());
    if (!out) {
        // Cancelled before its request left the SDK: no sandbox can come of it, nor be named.
        if (out.cancelled() && !create_handed_over(note)) attempt.attr("unsent") = true;
        auto closed = co_await rt::capture(rt::to_completion(owned.attr("close_transport_if_owned")()));
        if (closed.cancelled() && !out.cancelled()) closed.rethrow();
        nb::object answered = out.interrupted() ? nb::object() : answered_id(note);
        std::string problem = answered.is_valid() ? service_answers::sandbox_id_problem(answered) : std::string();
        if (answered.is_valid() && problem.empty()) {
            nb::object id = service_answers::sandbox_id_or_none(answered);
            if (out.cancelled()) {
                attempt.attr("abandoned") = true;
                co_return rt::cached_import("types", "SimpleNamespace")("id"_a = id, "connection_config"_a = owned);
            }
            mark_made_before_failing(out.exception(), kBackend, id);
        } else if (!problem.empty() && !out.cancelled()) {
            // The service made a sandbox and named it with an id the kit does not take: the create
            // fails with that refusal, which (unlike what the SDK met next) rejects nothing, so the
            // attempt's tag is looked up.
            rt::raise_from(service_answers::create_refusal(kBackend, problem), out.exception());
        }
        out.rethrow();
    }
    rt::Local handle = out.value();
    // The id the SDK read from the create's answer, checked before the kit takes the handle; refused,
    // the create fails as one that may have made a sandbox (its tag is looked up).
    rt::Local answered = nb::getattr(handle, "id", nb::none());
    if (!service_answers::sandbox_id_problem(answered).empty()) {
        auto closed = co_await rt::capture(rt::to_completion(owned.attr("close_transport_if_owned")()));
        if (closed.interrupted()) closed.rethrow();
        (void)service_answers::created_sandbox_id(answered, kBackend);
    }
    rt::Local checking = handle.attr("check_ready")(ready_timeout, seconds(nb::float_(kReadinessPollSeconds)));
    auto ready = co_await rt::capture(checking);
    if (ready) co_return nb::object(handle);
    if (ready.cancelled() && !ready.interrupted()) {
        attempt.attr("abandoned") = true;
        co_return nb::object(handle);
    }
    rt::Local killing = handle.attr("kill")();
    auto killed = co_await rt::capture(killing);
    // Not killed (or cut): the failed create's lookup of its tag finds it.
    if (killed.interrupted()) killed.rethrow();
    auto closed = co_await rt::capture(rt::to_completion(owned.attr("close_transport_if_owned")()));
    if (closed.interrupted()) closed.rethrow();
    rt::Local exc = ready.exception();
    nb::object sdk_error = rt::import_attr("opensandbox.exceptions", "SandboxException");
    if (!ready.cancelled() && rt::is_instance(exc, PyExc_Exception) && !rt::is_instance(exc, sdk_error)) {
        nb::object internal = rt::import_attr("opensandbox.exceptions", "SandboxInternalException");
        rt::raise_from(internal(nb::str("Internal exception when creating sandbox: {}").format(exc)), exc);
    }
    ready.rethrow();
}

rt::Task<nb::object> connect_steady_state(nb::object self, nb::object sandbox_cls, nb::object id, nb::object config) {
    nb::object last = nb::none();
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        auto connected = co_await rt::attempt(sandbox_cls.attr("connect")(id, "connection_config"_a = config));
        if (connected) co_return std::move(connected.value());
        last = connected.exception();
        if (attempt < kReconnectAttempts) co_await rt::sleep(kReconnectDelaySeconds);
    }
    logger.warning("sandbox_reconnect_failed", "backend"_a = kBackend, "attempts"_a = kReconnectAttempts,
                   "exc_info"_a = last, "degraded_timeout"_a = self.attr("_provision_timeout"));
    co_return nb::none();
}

rt::Task<nb::object> reconnect_for_steady_state(nb::object self, nb::object sandbox_cls, nb::object config_cls,
                                                nb::object created) {
    rt::Local steady = resolve_connection(self, config_cls, self.attr("_request_timeout"))[2];
    rt::Local handle = co_await connect_steady_state(self, sandbox_cls, handle_id(created), steady);
    self.attr("_steady_state_degraded") = handle.is_none();
    if (handle.is_none()) co_return nb::borrow(created);
    // The creation handle's transport is no longer needed. Failing to close it harms nobody: the
    // sandbox is healthy and the new handle serves it, so the failure is logged, never fatal.
    rt::Local failed = co_await close_transport(created);
    if (!failed.is_none())
        logger.warning("opensandbox_transport_close_failed", "backend"_a = kBackend, "exc_info"_a = failed);
    co_return std::move(handle);
}

// ---- the life cycle -------------------------------------------------------------------------------


rt::Task<nb::object> list_tagged_pages(nb::object service, nb::object tag) {
    rt::Local found = nb::list();
    nb::object filter_cls = rt::import_attr("opensandbox.models.sandboxes", "SandboxFilter");
    for (int page = 1; page <= kMaxOrphanPages; ++page) {
        rt::Local filter = filter_cls("metadata"_a = tag, "page"_a = page);
        rt::Local listing = service.attr("list_sandboxes")(filter);
        rt::Local answer = co_await listing;
        nb::object infos = nb::getattr(answer, "sandbox_infos", nb::none());
        if (!infos.is_none()) {
            for (nb::handle item : nb::list(infos)) {
                service_answers::take_listed_id(found, rt::attr_or_none(item, "id"), kBackend);
            }
        }
        nb::object pagination = nb::getattr(answer, "pagination", nb::none());
        if (pagination.is_none() || !rt::truthy(nb::getattr(pagination, "has_next_page", nb::bool_(false)))) break;
    }
    co_return found;
}

// The TLS context of every kill's transport, made as httpx makes its default one (from the trust
// store SSL_CERT_FILE or SSL_CERT_DIR name, else certifi's) and made again when they change. The SDK
// makes one for each connection's settings, and each kill goes on settings of its own: loading the
// trust store takes tens of milliseconds on the loop's thread, so a loop's end that kills a hundred
// sandboxes would send the last kill seconds late, past its deadline. Kept for the process; touched
// with the GIL only.
nb::object shared_tls_context() {
    static PyObject* made_for = nullptr;
    static PyObject* context = nullptr;
    nb::handle environ = rt::cached_import("os", "environ");
    nb::object trust = nb::make_tuple(environ.attr("get")("SSL_CERT_FILE"), environ.attr("get")("SSL_CERT_DIR"));
    if (!context || !rt::equals(nb::handle(made_for), trust)) {
        nb::object fresh = rt::import_attr("httpx", "create_ssl_context")();
        Py_XDECREF(context);
        Py_XDECREF(made_for);
        context = fresh.release().ptr();
        made_for = trust.release().ptr();
    }
    return nb::borrow(context);
}

// `settings` whose transport sends each request once: the kit's own retries are the only ones (the
// SDK's would resend a failing kill four times beneath each of them). Each request takes at most
// kKillRequestSeconds, as E2B's kills do: the steady-state time-out (a minute by default) would
// outlast the loop's end that waits on the kill. The transport is the kit's (on the shared TLS
// context), as the SDK would make it for a policy that never retries; the caller closes it.
nb::object sent_once(nb::object settings) {
    nb::dict update;
    update["retry_policy"] = rt::import_attr("opensandbox.transport", "RetryPolicy").attr("disabled")();
    update["transport"] = rt::import_attr("httpx", "AsyncHTTPTransport")("verify"_a = shared_tls_context());
    nb::object cap = seconds(nb::float_(kKillRequestSeconds));
    nb::object current = rt::attr_or_none(settings, "request_timeout");
    update["request_timeout"] = !current.is_none() && rt::compare(current, cap, Py_LT) ? current : cap;
    return settings.attr("model_copy")("update"_a = update);
}

// Kills a sandbox by its id through a service of its own, made with `settings`.
rt::Task<> kill_with(nb::object settings, nb::object id) {
    rt::Local once = sent_once(settings);
    auto killed = co_await rt::capture(on_transient_service_with(
        once, [id](nb::object service) { return rt::wrap(as_kit_kill(service.attr("kill_sandbox")(id))); }));
    // The service closes it when its settings own it (a copy of settings that had none does); closed
    // here in any case, to its end: a second close finds nothing open.
    rt::Local closing = once.attr("transport").attr("aclose")();
    auto closed = co_await rt::capture(rt::to_completion(closing));
    if (closed.cancelled()) closed.rethrow();
    if (!killed) killed.rethrow();
}

// What the hold does with an OpenSandbox container: renewals through the handle the instance
// holds at the time, and the kill of a dropped instance's container through a connection of its
// own, made with the instance's settings as they were when the hold began.
class OpenSandboxLease final : public SandboxLease {
public:
    explicit OpenSandboxLease(nb::object settings) : settings_(std::move(settings)) {}
    const char* backend() const override { return kBackend; }
    // The server takes any later end, however short (its floor holds only for a create).
    nb::object extend(nb::object handle, long lifetime) override {
        return handle.attr("renew")(seconds(nb::int_(lifetime)));
    }
    nb::object kill(nb::object id) override { return rt::wrap(kill_with(settings_, id)); }
    nb::object id_of(nb::handle handle) override { return handle_id(handle); }
    nb::object held(nb::handle owner) override { return owner.attr("_sandbox"); }
    nb::object close_handle(nb::handle handle) override { return rt::wrap(close_transport(nb::borrow(handle))); }

private:
    nb::object settings_;
};

// The OpenSandbox server as the shared life cycle drives it, for one boot.
class OpenSandboxLife final : public RemoteSandboxService {
public:
    OpenSandboxLife(nb::object self, nb::object sandbox_cls, nb::dict create_kwargs)
        : self_(std::move(self)), sandbox_cls_(std::move(sandbox_cls)), create_kwargs_(std::move(create_kwargs)) {}
    const char* backend() const override { return kBackend; }
    nb::object create(nb::object tag, nb::object attempt, long lifetime) override {
        nb::dict kwargs;
        for (auto [key, value] : create_kwargs_) kwargs[key] = value;
        kwargs["timeout"] = seconds(nb::int_(lifetime));
        kwargs["metadata"] = tag;
        // With its own transport, which the handle keeps and its close ends.
        return rt::wrap(created_or_closed(sandbox_cls_, std::move(kwargs), std::move(attempt)));
    }
    // By the container's id, sent once per try of the kit's, as every kill of the kit's: through the
    // handle's own transport, one that got no answer in time would be sent again beneath each try.
    nb::object kill(nb::object handle) override {
        return rt::wrap(kill_with(transient_settings(self_), id_of(handle)));
    }
    nb::object close(nb::object handle) override { return rt::wrap(close_transport(std::move(handle))); }
    nb::object id_of(nb::handle handle) override { return handle_id(handle); }
    rt::Task<nb::object> list_tagged(nb::object tag) override {
        co_return co_await on_transient_service(
            self_, [tag](nb::object service) { return rt::wrap(list_tagged_pages(service, tag)); });
    }
    nb::object kill_id(nb::object id) override { return rt::wrap(kill_with(transient_settings(self_), id)); }
    std::shared_ptr<SandboxLease> lease() override {
        return std::make_shared<OpenSandboxLease>(transient_settings(self_));
    }
    void adopt(nb::object handle, nb::object tag) override {
        self_.attr("_sandbox") = handle;
        self_.attr("_attempt_tag") = tag;
    }
    void disown() override {
        self_.attr("_sandbox") = nb::none();
        self_.attr("_novnc_url") = nb::none();
    }
    nb::object held() override { return self_.attr("_sandbox"); }
    nb::object owner() override { return self_; }
    long whole_lifetime() override { return nb::cast<long>(self_.attr("_timeout")); }
    long least_lifetime() const override { return kLeastTimeoutSeconds; }
    std::vector<nb::object> secrets() override { return own_secrets(self_); }

private:
    nb::object self_, sandbox_cls_;
    nb::dict create_kwargs_;
};

RemoteService life_of(nb::object self, nb::object sandbox_cls = nb::none(), nb::dict create_kwargs = nb::dict()) {
    return std::make_shared<OpenSandboxLife>(std::move(self), std::move(sandbox_cls), std::move(create_kwargs));
}

nb::object boot_failure(nb::handle exc, nb::handle error_cls, const char* operation) {
    auto status = provider_status(exc);
    nb::object message =
        status && *status >= 300 && *status <= 399 ? nb::object(nb::str(kRedirectMessage)) : nb::none();
    if (error_cls.is(err::SandboxProvisionError.cls())) return provision_error(exc, operation, message);
    return translate_error(exc, operation, error_cls, message);
}

rt::Task<nb::object> bring_up_and_switch(nb::object self, std::string protocol, std::string domain,
                                         nb::object sandbox_cls, nb::object config_cls, nb::object created) {
    co_await bring_up_after_create(self, protocol, domain);
    co_return co_await reconnect_for_steady_state(self, sandbox_cls, config_cls, created);
}

// Creates a sandbox, brings its desktop up and switches it to the steady-state handle; leaves no
// sandbox behind when any step fails or the caller is cancelled.
rt::Task<> boot(nb::object self, nb::object error_cls, const char* operation, nb::dict create_kwargs) {
    nb::tuple sdk = import_sdk();
    rt::Local sandbox_cls = sdk[0];
    rt::Local config_cls = sdk[1];
    nb::tuple connection = resolve_connection(self, config_cls, self.attr("_provision_timeout"));
    std::string protocol = rt::utf8(connection[0]);
    std::string domain = rt::utf8(connection[1]);
    rt::Local provisioning = connection[2];
    nb::dict kwargs;
    kwargs["connection_config"] = provisioning;
    kwargs["ready_timeout"] = seconds(self.attr("_ready_timeout"));
    for (auto [key, value] : create_kwargs) kwargs[key] = value;
    RemoteService life = life_of(self, sandbox_cls, kwargs);
    // The create runs to its end as a task of its own; what a failed one may have left is reaped.
    auto created = co_await rt::capture(create_tagged(life));
    if (!created) {
        nb::object exc = created.exception();
        if (created.cancelled() || !rt::is_instance(exc, PyExc_Exception)) created.rethrow();
        if (rt::is_instance(exc, error_cls) || rt::is_instance(exc, err::TolvaComputerUseError)) created.rethrow();
        rt::raise_from(boot_failure(exc, error_cls, operation), exc);
    }
    rt::Local tag = rt::attr_or_none(self, "_attempt_tag");
    rt::Local handle = created.value();
    self.attr("_sandbox") = handle;
    auto up = co_await rt::capture(bring_up_and_switch(self, protocol, domain, sandbox_cls, config_cls, handle));
    if (rt::truthy(self.attr("_destroyed"))) {
        // A destroy during the bring-up had the sandbox and killed it: whatever the bring-up made of
        // that, the provisioning ends refused (not retried), and a steady-state handle it opened goes.
        if (self.attr("_sandbox").is(handle)) self.attr("_sandbox") = nb::none();
        self.attr("_novnc_url") = nb::none();
        if (up && !up.value().is(handle)) (void)co_await close_transport(up.value());
        if (!up && up.cancelled()) up.rethrow();
        refuse_if_destroyed(self);
    }
    if (up) {
        self.attr("_sandbox") = up.value();
        note_held_handle(self, up.value());
        co_return;
    }
    life->disown();
    auto discarded = co_await rt::capture(discard_attempt(life, handle, tag));
    // The creation handle goes with its sandbox: every failed attempt made one.
    (void)co_await close_transport(handle);
    if (discarded.cancelled() && !up.cancelled()) discarded.rethrow();
    // A failure of the SDK itself (the command daemon refusing, a lost connection) is the kit's
    // error like a failed create, never the SDK's own exception with the server's words in it.
    nb::object exc = up.exception();
    if (!up.cancelled() && rt::is_instance(exc, PyExc_Exception) && !rt::is_instance(exc, err::TolvaComputerUseError)) {
        rt::raise_from(boot_failure(exc, error_cls, operation), exc);
    }
    up.rethrow();
}

// Kills the live sandbox and drops its handle: for good (destroy), or to provision the instance anew
// (`final` false).
rt::Task<> release(nb::object self, bool final) {
    refuse_destroy_elsewhere(self);
    ExtraSecretValues masked(own_secrets(self));
    rt::Local handle = self.attr("_sandbox");
    if (handle.is_none()) {
        // An attempt still in flight ends first, its sandbox killed.
        auto settled = co_await rt::capture(destroy_remote(life_of(self), handle, final));
        if (!settled) settled.rethrow();
        co_return;
    }
    // Shielded: a destroy that its caller gives up on still kills the sandbox, then is cancelled.
    auto killed = co_await rt::capture(destroy_remote(life_of(self), handle, final));
    if (killed && !killed.value().is_none()) {
        logger.warning("sandbox_destroy_error", "backend"_a = kBackend, "exc_info"_a = killed.value());
    }
    // The handle's transport goes with it: a client of the kit makes many sandboxes in one process.
    (void)co_await close_transport(handle);
    // The id stays: it names the sandbox that was, for whoever reports on it afterwards.
    self.attr("_sandbox") = nb::none();
    self.attr("_novnc_url") = nb::none();
    self.attr("_resumed_from") = nb::none();
    // The snapshots asked to go while this sandbox ran from them go now that it is gone.
    co_await delete_deferred_snapshots(self);
    if (!killed) killed.rethrow();
}

rt::Task<> destroy(nb::object self) { co_await release(self, true); }

rt::Task<> provision(nb::object self) {
    ExtraSecretValues masked(own_secrets(self));
    // An instance holds one sandbox: provisioning it again first gives the running one back.
    if (!self.attr("_sandbox").is_none()) co_await release(self, false);
    nb::dict kwargs;
    kwargs["image"] = self.attr("_image");
    co_await boot(self, nb::borrow(err::SandboxProvisionError.cls()), "opensandbox.provision", kwargs);
    logger.info("sandbox_provisioned", "backend"_a = kBackend,
                "stream_url"_a = rt::str_of(live_view_for_log(rt::utf8(self.attr("_novnc_url")))));
}

// ---- resume -----------------------------------------------------------------------------------------

rt::Task<> resume_from(nb::object self, nb::object ref, nb::object kind) {
    if (!rt::equals(kind, "snapshot")) rt::raise(err::ResumeError, kResumeKind);
    ExtraSecretValues masked(own_secrets(self));
    if (std::string problem = ref_problem(ref); !problem.empty()) {
        rt::raise(err::ResumeError, mask_output(rt::str_of("The resume token's sandbox_ref " + problem +
                                                          ". Pass the resume token produced by a snapshot.")));
    }
    if (!rt::truthy(ref)) rt::raise(err::ResumeError, kResumeNothing);
    if (!self.attr("_sandbox").is_none()) co_await release(self, false);
    nb::dict kwargs;
    kwargs["snapshot_id"] = ref;
    co_await boot(self, nb::borrow(err::ResumeError.cls()), "opensandbox.resume_from_snapshot", kwargs);
    self.attr("_resumed_from") = ref;
    logger.info("sandbox_resumed", "backend"_a = kBackend, "ref"_a = ref,
                "stream_url"_a = rt::str_of(live_view_for_log(rt::utf8(self.attr("_novnc_url")))));
}

rt::Task<nb::object> run_method(nb::object self, nb::str cmd, bool background) {
    co_return co_await run_desktop(std::move(self), rt::utf8(cmd), background);
}

rt::Task<nb::object> run_raw_method(nb::object self, nb::str cmd, bool background) {
    co_return co_await run_raw(std::move(self), rt::utf8(cmd), background);
}

// ---- the module -----------------------------------------------------------------------------------

void init(nb::module_ m) {
    m.attr("__doc__") = "Desktop containers on an OpenSandbox server, through its asynchronous SDK.";
    rt::import_submodule("errors");
    rt::import_submodule("_error_translation");
    rt::import_submodule("observability.retries");
    m.attr("_DEFAULT_IMAGE") = kDefaultImage;
    m.attr("_MISSING_SDK_MESSAGE") = kMissingSdk;
    m.attr("_REDIRECT_MESSAGE") = kRedirectMessage;
    m.attr("_DESKTOP_STARTUP_MESSAGE") = kDesktopStartup;
    m.attr("_RECONNECT_ATTEMPTS") = kReconnectAttempts;
    m.attr("_RECONNECT_RETRY_DELAY_SECONDS") = kReconnectDelaySeconds;
    rt::def(m, "_command_failure", "detail", [](nb::object detail) { return command_failure(detail); });
    rt::def(m, "_desktop_startup_failure", "detail",
            [](nb::object detail) { return startup_failure(rt::utf8(nb::str(detail))); });
    rt::def(m, "_failure_detail", "error", [](nb::object error) { return rt::str_of(failure_detail(error)); });
    rt::def(m, "_live_view_url", "protocol, domain, endpoint", [](nb::str protocol, nb::str domain, nb::str endpoint) {
        return rt::str_of(live_view_url(rt::utf8(protocol), rt::utf8(domain), rt::utf8(endpoint)));
    });

    rt::ClassBuilder b("OpenSandboxComputer", m);
    b.base(rt::import_submodule("sandbox.base").attr("BaseSandbox"));
    b.doc(
        "A desktop container on an OpenSandbox server. Each instance serves one sandbox at a time: provision "
        "(or resume_from), then destroy; provisioned again after destroy, it makes a new one.");
    b.def("__init__", "self, config", &init_sandbox);
    b.def_static("_import_sdk", "", &import_sdk);
    b.def("_resolve_connection", "self, connection_config_cls, request_timeout", &resolve_connection);
    b.def("_transient_snapshot_service", "self", &transient_service);
    b.def("_run", "self, cmd, *, background=False", &run_method);
    b.def("_run_raw", "self, cmd, *, background=False", &run_raw_method);
    b.def("provision", "self", &provision, rt::decorate(retry_provision()), rt::decorate(provisioning_call()));
    b.def("destroy", "self", &destroy);
    b.def("resume_from", "self, ref, kind='snapshot'", &resume_from, rt::decorate(retry_provision()),
          rt::decorate(provisioning_call()));
    b.def_property("sandbox_id", [](nb::object self) { return self.attr("_sandbox_id"); });
    b.def_property("supports_persistence", [](nb::object) { return true; });
    b.def_property("stream_url", [](nb::object self) { return self.attr("_novnc_url"); });
    b.def_property("steady_state_degraded", [](nb::object self) { return self.attr("_steady_state_degraded"); });
    define_snapshots(b);
    define_desktop(b);
    b.build();
}

}  // namespace

}  // namespace tolva::cu::sandbox_opensandbox

TOLVA_LAZY_SUBMODULE("sandbox.opensandbox", tolva::cu::sandbox_opensandbox::init);
