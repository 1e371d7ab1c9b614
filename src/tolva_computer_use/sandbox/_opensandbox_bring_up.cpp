// tolva_computer_use.sandbox.opensandbox: the desktop bring-up and live view. After every create the
// provider starts Xvfb, the session, a VNC server asking for a password of the bring-up, and the noVNC
// proxy in the container, each waited for, and makes the live view's address, which carries the
// password.
#include "tolva_computer_use/sandbox/_opensandbox.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_urls.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/sandbox/base.hpp"
#include "tolva_computer_use/types.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::sandbox_opensandbox {

namespace {

constexpr const char* kLiveViewQuery =
    "/vnc.html?autoconnect=true&reconnect=true&reconnect_delay=2000&resize=scale&quality=6&compression=2";

// The live view's password: its length, and the command variable that carries it to the VNC server.
constexpr int kVncPasswordCharacters = 8;
constexpr const char* kVncPasswordVariable = "TOLVACU_VNC_PASSWORD";

constinit Logger bring_up_logger{"sandbox"};

}  // namespace

nb::object startup_failure(const std::string& detail) {
    nb::object error = err::DesktopError(nb::str(kDesktopStartup));
    error.attr("debug_info") =
        failure_debug_info(err::DesktopError, "opensandbox.desktop_setup", "startup_timeout", rt::str_of(detail));
    return error;
}

namespace {

bool contains(nb::handle text, std::string_view part) { return rt::utf8(text).find(part) != std::string::npos; }

// Waits for `label`'s process to listen on `port`; a process that has ended (it failed at start, or
// was never found) ends the wait at once instead of after every attempt.
rt::Task<> wait_for_port(nb::object self, int port, std::string label, std::string log_path, int attempts = 20) {
    // "[w]ebsockify": the pattern finds the process and not the shell whose command line holds it.
    std::string pattern = "[" + label.substr(0, 1) + "]" + label.substr(1);
    std::string why = " within " + std::to_string(attempts) + "s";
    for (int i = 0; i < attempts; ++i) {
        // Without pgrep in the image, the process cannot be looked for: the wait goes on.
        rt::Local out = co_await run_raw(self, "nc -z 127.0.0.1 " + std::to_string(port) +
                                                   " 2>/dev/null && echo OPEN || { command -v pgrep >/dev/null && ! "
                                                   "pgrep -f '" +
                                                   pattern + "' >/dev/null && echo GONE || echo CLOSED; }");
        if (contains(out, "OPEN")) co_return;
        if (contains(out, "GONE")) {
            why = ": it is not running";
            break;
        }
        co_await rt::sleep(1.0);
    }
    rt::Local tail = co_await run_raw(self, "tail -n 30 " + log_path + " 2>/dev/null || true");
    rt::raise_instance(startup_failure(label + " did not bind :" + std::to_string(port) + why + ".\n--- " + log_path +
                                       " ---\n" + rt::utf8(tail)));
}

// Starts the VNC server with the live view's password of this bring-up. The password reaches it in a
// file of a directory of its own (mode 0700), which the server removes once read. A command of its own
// writes the file, carrying the password in its environment (never on a command line that any process
// of the container can read) and ending with it; the server is started by another command, which has
// never had it: no process that lives on keeps it in its environment.
rt::Task<> start_vnc_server(nb::object self) {
    nb::dict envs;
    envs[kVncPasswordVariable] = self.attr("_vnc_password");
    rt::Local written = co_await run_raw(self,
                                         std::string("umask 077 && dir=$(mktemp -d) && printf '%s\\n' \"$") +
                                             kVncPasswordVariable + "\" > \"$dir/passwd\" && echo \"$dir\"",
                                         false, envs);
    std::string directory = strip(rt::utf8(written));
    bool plain = !directory.empty() && directory[0] == '/' &&
                 std::all_of(directory.begin(), directory.end(), [](unsigned char c) {
                     return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-';
                 });
    if (!plain) rt::raise_instance(startup_failure("The VNC password file was not written: " + directory));
    co_await run_raw(self, "nohup x11vnc -display :0 -forever -shared -rfbport 5900 -localhost -passwdfile " +
                               shell_word("rm:" + directory + "/passwd") + " >/tmp/x11vnc.log 2>&1 &");
    co_await wait_for_port(self, 5900, "x11vnc", "/tmp/x11vnc.log");
}

rt::Task<> setup_desktop(nb::object self) {
    rt::Local running = co_await run_raw(self, "pgrep -x Xvfb || echo NOT_RUNNING");
    if (!contains(running, "NOT_RUNNING")) {
        // A desktop that runs already (the image starts one) keeps its session, but the VNC server
        // takes this bring-up's password: one that an earlier run knew, or none, would open the view.
        // Until its port is free: an ended server can stay listed, unreaped by the image's first process.
        co_await run_raw(self,
                         "pkill -x x11vnc; n=0; while nc -z 127.0.0.1 5900 2>/dev/null && [ $n -lt 50 ]; do "
                         "sleep 0.1; n=$((n+1)); done; true");
        co_await start_vnc_server(self);
        co_return;
    }
    co_await run_raw(self,
                     "mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix && rm -f /tmp/.X11-unix/X0 /tmp/.X0-lock "
                     "2>/dev/null; true");
    // X's own access control stays on, and no TCP port: only processes of the container reach it.
    co_await run_raw(self, "nohup Xvfb :0 -screen 0 1280x800x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &");
    bool ready = false;
    for (int i = 0; i < 20 && !ready; ++i) {
        rt::Local probe = co_await run_raw(self, "test -S /tmp/.X11-unix/X0 && echo READY || echo WAIT");
        ready = contains(probe, "READY");
        if (!ready) co_await rt::sleep(1.0);
    }
    if (!ready) {
        rt::Local tail = co_await run_raw(self, "tail -n 20 /tmp/xvfb.log 2>/dev/null || true");
        rt::raise_instance(startup_failure("Xvfb failed to create :0 socket within 20s.\n" + rt::utf8(tail)));
    }
    co_await run_raw(self, "nohup env DISPLAY=:0 dbus-launch startxfce4 >/tmp/xfce.log 2>&1 &");
    // The VNC server answers only inside the container; the live view reaches it through websockify.
    co_await start_vnc_server(self);
    co_await run_raw(self, "nohup websockify --web=/opt/novnc 0.0.0.0:6080 127.0.0.1:5900 >/tmp/websockify.log 2>&1 &");
    co_await wait_for_port(self, 6080, "websockify", "/tmp/websockify.log");
    bring_up_logger.debug("desktop_stack_ready", "sandbox_type"_a = kBackend);
}

bool display_ready(const std::string& text) {
    std::string lowered = strip(text);
    if (lowered.empty()) return false;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string_view bad : {"unable to connect", "can't open display", "failed creating", "error"}) {
        if (lowered.find(bad) != std::string::npos) return false;
    }
    return true;
}

rt::Task<> wait_for_display(nb::object self, int max_attempts = 30) {
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        rt::Local handle = self.attr("_sandbox");
        rt::Local probing = handle.attr("commands").attr("run")("DISPLAY=:0 xdotool getmouselocation 2>&1 || true");
        rt::Local result = co_await bounded_by_handle(handle, probing);
        Output out = read_result(result);
        if (display_ready(out.stdout_text + out.stderr_text)) co_return;
        if (attempt % 5 == 0) {
            bring_up_logger.debug("waiting_for_display", "attempt"_a = attempt, "max_attempts"_a = max_attempts);
        }
        co_await rt::sleep(2.0);
    }
    rt::raise_instance(startup_failure("X display :0 not ready after " + std::to_string(max_attempts * 2) +
                                       "s; xdotool cannot connect. Xvfb may have crashed."));
}

// The server's answer for the live view's port, checked before it goes into a URL that callers open:
// host (a name, an IPv4 address or a bracketed IPv6 one), an optional port, an optional path.
bool usable_endpoint(std::string_view endpoint) {
    if (endpoint.empty() || endpoint.size() > 2048) return false;
    size_t slash = endpoint.find('/');
    std::string_view authority = endpoint.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : endpoint.substr(slash);
    if (authority.empty()) return false;
    for (char ch : authority) {
        auto c = static_cast<unsigned char>(ch);
        if (!(std::isalnum(c) || ch == '.' || ch == '-' || ch == ':' || ch == '[' || ch == ']' || ch == '_')) {
            return false;
        }
    }
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (!(std::isalnum(c) || std::string_view("/-._~%!$&'()*+,;=:@").find(ch) != std::string_view::npos)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string live_view_url(const std::string& protocol, const std::string& domain, const std::string& endpoint) {
    size_t slash = endpoint.find('/');
    std::string authority = endpoint.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : endpoint.substr(slash);
    size_t colon = authority.rfind(':');
    std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    if (host == "127.0.0.1" || host == "localhost") {
        // The server's host, without the credentials its address may carry: the live view's address
        // is handed out and shown, and a browser asks for the server's credentials itself.
        std::string server = domain.substr(std::min(domain.size(), domain.rfind('@') + 1));
        size_t server_colon = server.rfind(':');
        authority = server_colon == std::string::npos ? server : server.substr(0, server_colon);
        if (!port.empty()) authority += ":" + port;
    }
    std::string url = protocol + "://" + authority + path + kLiveViewQuery;
    // noVNC opens its WebSocket at "/<path>" of the page's host, "websockify" unless told: behind a
    // path prefix (the server's proxy, a daemon's /proxy/6080) it must be told, percent-encoded.
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty()) {
        url += "&path=";
        for (char ch : path.substr(1) + "/websockify") {
            auto c = static_cast<unsigned char>(ch);
            if (std::isalnum(c) || std::string_view("/-._~").find(ch) != std::string_view::npos) {
                url += ch;
            } else {
                static constexpr char kHex[] = "0123456789ABCDEF";
                url += '%';
                url += kHex[c >> 4];
                url += kHex[c & 15];
            }
        }
    }
    return url;
}

namespace {

// The VNC protocol's authentication reads 8 characters of a password (its DES key): 8 letters and
// digits, drawn by the operating system's generator.
nb::object vnc_password() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    nb::handle below = rt::cached_import("secrets", "randbelow");
    std::string password;
    for (int i = 0; i < kVncPasswordCharacters; ++i) {
        password += kAlphabet[nb::cast<size_t>(below(kAlphabet.size()))];
    }
    return rt::str_of(password);
}

}  // namespace

rt::Task<> bring_up_after_create(nb::object self, std::string protocol, std::string domain) {
    rt::Local handle = self.attr("_sandbox");
    rt::Local asking = handle.attr("get_endpoint")(6080);
    rt::Local answer = co_await asking;
    std::string endpoint = rt::utf8(nb::str(answer.attr("endpoint")));
    if (!usable_endpoint(endpoint)) {
        nb::object error = err::SandboxProvisionError(nb::none());
        error.attr("debug_info") = failure_debug_info(err::SandboxProvisionError, "opensandbox.desktop_setup",
                                                      "invalid_endpoint", rt::str_of(endpoint));
        rt::raise_instance(error);
    }
    // A password of this sandbox's life, which the address carries (noVNC reads `password` from its
    // query): the view opens from the address alone, and to nobody who merely reaches the port.
    nb::object password = vnc_password();
    self.attr("_vnc_password") = password;
    self.attr("_novnc_url") = rt::str_of(live_view_url(protocol, domain, endpoint) + "&password=" + rt::utf8(password));
    (void)own_secrets(self);
    auto started = co_await rt::attempt([&]() -> rt::Task<void> {
        co_await setup_desktop(self);
        co_await wait_for_display(self);
    });
    if (!started) {
        nb::object exc = started.exception();
        if (!rt::is_instance(exc, err::DesktopError)) started.rethrow();
        nb::object message = exc.attr("message");
        rt::raise_from(reclassify(exc, err::SandboxProvisionError, message), exc);
    }
    // The create took the handle only with an id it checked.
    self.attr("_sandbox_id") = handle_id(handle);
}


}  // namespace tolva::cu::sandbox_opensandbox
