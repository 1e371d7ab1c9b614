// tolva_computer_use.sandbox.local, the input library's connection to the X display (Linux).
//
// PyAutoGUI connects to the X display once, when it is imported, and keeps that connection for
// the life of the process. Its X client (python-xlib) does not survive the server going away: a
// request that meets the closed connection can fail in a way that leaves the client marked busy,
// and every later request (the fail-safe's pointer query first) then waits, on the worker thread
// that made it, for an answer that never comes. A server that is stopped, or grabbed by another
// client, keeps a request waiting just as long. So, with that client:
//
//  - At provisioning, a connection that its server closed, that failed, or that is of another
//    display than DISPLAY names now is dropped, and the library's X11 module is loaded again, which
//    connects afresh (and reads the keyboard map of the server that answers now).
//  - Before each call of the library, a connection found dead fails the call at once, naming the
//    lost display, instead of handing the call to a client that would wait forever.
//  - Each call has a bound: when the display has not answered within kAnswerSeconds, a watchdog
//    thread (plain C++, no Python) shuts the connection's socket down. That ends the waiting call
//    with an error, which frees its worker; the operation fails naming the display that stopped
//    answering, and the next provisioning connects afresh.
//
// The screenshot is taken over a connection of its own (Pillow's X11 grab), which no bound reaches
// and which holds the interpreter's lock while it waits: a round trip on the library's bounded
// connection goes first, so that a display that does not answer fails the screenshot instead.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/sandbox/_local.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::sandbox_local {

namespace {

using Clock = std::chrono::steady_clock;

// How long one call of the input library may wait for the X display. The library's calls each
// take well under a second (the longest types a few keys with their pauses); a display silent for
// this long has stopped.
constexpr int kAnswerSeconds = 10;

// ---- the library's connection -------------------------------------------------------------------

// The input library's X connection (python-xlib's Display), or None where the library has none
// (another platform, an application's stand-in).
nb::object connection_of(nb::handle desktop) {
    nb::object platform = rt::attr_or_none(desktop, "platformModule");
    if (platform.is_none()) return nb::none();
    return rt::attr_or_none(platform, "_display");
}

// The descriptor of the connection's socket, or -1 once it is closed (or unknown).
int socket_of(nb::handle connection) {
    nb::object wire = rt::attr_or_none(connection, "display");
    nb::object sock = wire.is_none() ? nb::none() : rt::attr_or_none(wire, "socket");
    if (sock.is_none()) return -1;
    return nb::cast<int>(sock.attr("fileno")());
}

// Whether the peer has closed the socket (or it failed): readable with nothing to read.
bool peer_gone(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n <= 0) return false;
    if (p.revents & (POLLERR | POLLNVAL)) return true;
    char byte;
    ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return true;
    return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Whether the connection can carry no more requests: its client has recorded a failure, is still
// marked busy although no call of ours is in flight (a request that failed half-way leaves it so),
// closed its socket, or the server closed the other end. Only asked between calls.
bool connection_lost(nb::handle connection) {
    nb::object wire = rt::attr_or_none(connection, "display");
    if (wire.is_none()) return false;  // a client we do not know: nothing to judge by
    if (!rt::attr_or_none(wire, "socket_error").is_none()) return true;
    if (rt::truthy(rt::attr_or_none(wire, "send_active")) || rt::truthy(rt::attr_or_none(wire, "recv_active"))) {
        return true;
    }
    int fd = socket_of(connection);
    return fd < 0 || peer_gone(fd);
}

std::string display_name(nb::handle connection) {
    nb::object name = rt::attr_or_none(connection, "get_display_name");
    return name.is_none() ? std::string("named by DISPLAY") : rt::utf8(nb::str(name()));
}

[[noreturn]] void raise_lost(nb::handle connection, nb::handle cause) {
    nb::object error = err::DesktopError(rt::str_of(
        "The connection to the X display " + display_name(connection) +
        " was lost: its X server ended or was restarted. Run the task again once the display is back; the "
        "local desktop then connects to it afresh."));
    if (cause.is_valid()) rt::raise_from(error, cause);
    rt::raise_instance(error);
}

[[noreturn]] void raise_unanswered(nb::handle connection, nb::handle cause) {
    nb::object error = err::DesktopError(rt::str_of(
        "The X display " + display_name(connection) + " did not answer within " + std::to_string(kAnswerSeconds) +
        " seconds, so the local desktop gave up its connection to it. Check that its X server is running and not "
        "stopped, then run the task again; the local desktop then connects afresh."));
    if (cause.is_valid()) rt::raise_from(error, cause);
    rt::raise_instance(error);
}

// ---- the bound on a call --------------------------------------------------------------------------
//
// One call at a time is watched (the provider runs one operation at a time, and one provider holds
// the host). The watchdog shuts down a duplicate of the connection's socket, taken when the
// connection is first watched: shutting down a socket acts on the socket, not on the descriptor,
// and a duplicate of our own is never closed under us and handed to another file.

struct Watch {
    std::mutex mu;
    std::condition_variable wake;
    int socket = -1;
    std::optional<Clock::time_point> deadline;
    bool fired = false;
    bool shut = false;            // the watchdog has shut `connection` down
    pid_t thread_of = 0;          // the process whose watchdog thread runs (a fork has none)
    nb::object connection;        // the connection `socket` duplicates; read and written with the GIL
};

// Leaked on purpose: the watchdog thread may still wait on it while the process exits.
Watch& watch() {
    static auto* w = new Watch();
    return *w;
}

void watchdog(Watch* w) {
    std::unique_lock lock(w->mu);
    for (;;) {
        if (!w->deadline) {
            w->wake.wait(lock);
            continue;
        }
        Clock::time_point until = *w->deadline;
        if (w->wake.wait_until(lock, until) == std::cv_status::no_timeout) continue;
        if (w->deadline && *w->deadline <= Clock::now()) {
            if (w->socket >= 0) ::shutdown(w->socket, SHUT_RDWR);
            w->fired = true;
            w->shut = true;
            w->deadline.reset();
        }
    }
}

// The duplicate of `connection`'s socket that the watchdog shuts down, taken anew for a new
// connection. With the GIL.
void watch_connection(nb::handle connection) {
    Watch& w = watch();
    if (w.connection.is_valid() && w.connection.is(connection)) return;
    int fd = socket_of(connection);
    int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::lock_guard lock(w.mu);
    if (w.socket >= 0) ::close(w.socket);
    w.socket = copy;
    w.shut = false;
    w.connection = nb::borrow(connection);
}

// Whether the watchdog has shut `connection` down: it is lost because it did not answer.
bool given_up(nb::handle connection) {
    Watch& w = watch();
    if (!w.connection.is_valid() || !w.connection.is(connection)) return false;
    std::lock_guard lock(w.mu);
    return w.shut;
}

// Arms the watchdog for one call; disarms it when the call is over.
class Bound {
public:
    Bound() {
        Watch& w = watch();
        std::lock_guard lock(w.mu);
        if (w.thread_of != ::getpid()) {
            std::thread(watchdog, &w).detach();
            w.thread_of = ::getpid();
        }
        w.fired = false;
        w.deadline = Clock::now() + std::chrono::seconds(kAnswerSeconds);
        w.wake.notify_one();
    }
    ~Bound() {
        Watch& w = watch();
        std::lock_guard lock(w.mu);
        w.deadline.reset();
    }
    bool fired() const {
        Watch& w = watch();
        std::lock_guard lock(w.mu);
        return w.fired;
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
};

// Calls of the library nest (a guarded call reads the pointer first): the outermost one is watched.
thread_local int calls_in_flight = 0;

struct InFlight {
    InFlight() { ++calls_in_flight; }
    ~InFlight() { --calls_in_flight; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

// ---- shared with the provider (_local.hpp) --------------------------------------------------------

nb::object on_display(nb::handle desktop, const LibraryCall& call) {
    if (calls_in_flight > 0) return call();
    nb::object connection = connection_of(desktop);
    if (connection.is_none()) return call();
    InFlight nested;
    if (connection_lost(connection)) {
        if (given_up(connection)) raise_unanswered(connection, nb::handle());
        raise_lost(connection, nb::handle());
    }
    watch_connection(connection);
    std::optional<Bound> bound;
    bound.emplace();
    try {
        nb::object result = call();
        bound.reset();
        return result;
    } catch (nb::python_error& e) {
        bool fired = bound->fired();
        bound.reset();
        if (rt::is_cancellation(e)) throw;
        nb::object failure = nb::borrow(e.value());
        if (fired) raise_unanswered(connection, failure);
        if (connection_lost(connection)) raise_lost(connection, failure);
        throw;
    }
}

void answer_check(nb::handle desktop) {
    nb::object connection = connection_of(desktop);
    if (connection.is_none()) return;
    on_display(desktop, [&] { return connection.attr("sync")(); });
}

void connect_display(nb::handle desktop) {
    nb::object connection = connection_of(desktop);
    if (connection.is_none()) return;
    nb::object wanted = rt::import_attr("os", "environ").attr("get")("DISPLAY");
    bool elsewhere = rt::truthy(wanted) && !rt::equals(nb::str(connection.attr("get_display_name")()), wanted);
    if (connection_lost(connection) || elsewhere) {
        // The old connection goes first: it holds a descriptor, and nothing of it is of use.
        nb::object wire = rt::attr_or_none(connection, "display");
        nb::object sock = wire.is_none() ? nb::none() : rt::attr_or_none(wire, "socket");
        if (!sock.is_none()) {
            try {
                sock.attr("close")();
            } catch (nb::python_error& e) {
                if (rt::is_cancellation(e)) throw;
            }
        }
        rt::cached_import("importlib", "reload")(desktop.attr("platformModule"));
        connection = connection_of(desktop);
    }
    // PyAutoGUI sees and captures the default screen of the display, but its pointer moves go to
    // the screen the pointer is on, and it cannot aim them at another: on any screen but the first,
    // which holds the pointer when nothing moved it, the agent would click where it does not look.
    // The screen DISPLAY names counts, not the connection's: the library falls back to the last
    // screen the server has, so ":0.1" on a server of one screen would pass as screen 0 here and
    // fail at the capture with no word of the screen.
    long screen = nb::cast<long>(connection.attr("get_default_screen")());
    std::string name = display_name(connection);
    size_t colon = name.rfind(':');
    size_t dot = name.rfind('.');
    if (colon != std::string::npos && dot != std::string::npos && dot > colon) {
        std::string named = name.substr(dot + 1);
        if (!named.empty() && named.size() < 6 && named.find_first_not_of("0123456789") == std::string::npos) {
            screen = std::max(screen, std::stol(named));
        }
    }
    if (screen != 0) {
        std::string base = name.substr(0, name.rfind('.'));
        rt::raise(err::SandboxProvisionError,
                  "DISPLAY=" + name + " names screen " + std::to_string(screen) +
                      " of its X display: the local desktop would capture that screen, but PyAutoGUI sends the "
                      "pointer and the keys to the screen the pointer is on, and cannot aim them at another. Set "
                      "DISPLAY to the display's first screen (" + base + ".0), or give the local desktop an X "
                      "display of its own, then run again.");
    }
}

std::optional<long> screen_depth(nb::handle desktop) {
    nb::object connection = connection_of(desktop);
    if (connection.is_none()) return std::nullopt;
    nb::object depth = rt::attr_or_none(connection.attr("screen")(), "root_depth");
    if (depth.is_none()) return std::nullopt;
    return nb::cast<long>(depth);
}

std::string x_display_of(nb::handle desktop) {
    nb::object connection = connection_of(desktop);
    return connection.is_none() ? std::string("named by DISPLAY") : display_name(connection);
}

}  // namespace tolva::cu::sandbox_local
