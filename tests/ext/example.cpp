// tolva_testing.example: a provider class written the way the kit's providers are, to show (and
// test) that one reads like its Python twin. `ExampleDesktop` drives a blocking "desktop library"
// (the module named by its `library` attribute, looked up at each call so tests can replace it):
// every call runs on the worker pool in the caller's context, a failure becomes the kit's
// DesktopError for the operation (raised from the original; the kit's own errors and
// cancellation pass untouched), and the input-free reads are retried by the kit's desktop policy.
//
// The test extension cannot call the kit's C++ functions, so the translation is the kit's
// as_sdk_error reached through Python; inside the kit the same method reads
//   co_return co_await cu::raising_as(cu::err::DesktopError, "example.click", ...);
#include "runtime/runtime.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace {

// The library's function `name`, looked up now.
nb::object lib(nb::handle self, const char* name) {
    return rt::import_module(rt::utf8(self.attr("library")).c_str()).attr(name);
}

// The failure of `operation` as the kit reports it.
struct DesktopFailure {
    std::string operation;
    nb::object operator()(nb::handle exc) const {
        return rt::import_attr("tolva_computer_use._error_translation", "as_sdk_error")(
            exc, "operation"_a = operation,
            "error_cls"_a = rt::import_attr("tolva_computer_use.errors", "DesktopError"));
    }
};

// Awaits one library call as operation `operation` of the desktop.
rt::Task<nb::object> as_desktop(std::string operation, nb::object call) {
    return rt::translating(DesktopFailure{std::move(operation)}, std::move(call));
}

rt::Task<nb::object> screenshot(nb::object self) {
    co_return co_await as_desktop("example.screenshot", rt::in_thread(lib(self, "screenshot")));
}
rt::Task<nb::object> screen_size(nb::object self) {
    co_return co_await as_desktop("example.size", rt::in_thread(lib(self, "size")));
}
rt::Task<nb::object> cursor(nb::object self) {
    co_return co_await as_desktop("example.cursor", rt::in_thread(lib(self, "position")));
}
rt::Task<nb::object> click(nb::object self, long x, long y, std::string button) {
    co_return co_await as_desktop("example.click", rt::in_thread(lib(self, "click"), x, y, "button"_a = button));
}
rt::Task<nb::object> double_click(nb::object self, long x, long y) {
    co_return co_await as_desktop("example.double click", rt::in_thread(lib(self, "click"), x, y, "clicks"_a = 2));
}
rt::Task<nb::object> move(nb::object self, long x, long y) {
    co_return co_await as_desktop("example.move", rt::in_thread(lib(self, "move_to"), x, y));
}
rt::Task<nb::object> scroll(nb::object self, long x, long y, long amount) {
    co_return co_await as_desktop("example.scroll", rt::in_thread(lib(self, "scroll"), amount, "x"_a = x, "y"_a = y));
}
rt::Task<nb::object> type_text(nb::object self, std::string text, double interval) {
    co_return co_await as_desktop("example.type", rt::in_thread(lib(self, "write"), text, "interval"_a = interval));
}
rt::Task<nb::object> press(nb::object self, nb::tuple keys) {
    co_return co_await as_desktop("example.key", rt::in_thread(lib(self, "hotkey"), *keys));
}
rt::Task<nb::object> read_file(nb::object self, std::string path) {
    co_return co_await as_desktop("example.read file", rt::in_thread(lib(self, "read"), path));
}
rt::Task<nb::object> write_file(nb::object self, std::string path, nb::bytes data) {
    co_return co_await as_desktop("example.write file", rt::in_thread(lib(self, "write_file"), path, data));
}
rt::Task<> wait(nb::object self, long ms) { co_await rt::sleep(static_cast<double>(ms) / 1000.0); }

void init(nb::module_ m) {
    nb::object retry = rt::import_attr("tolva_computer_use.observability.retries", "retry_desktop")();
    rt::ClassBuilder b("ExampleDesktop", m);
    b.doc("A desktop provider driving a blocking library, as the kit's providers are written.");
    b.attr("library", nb::str("example_desktop_library"));
    b.def("screenshot", "self", &screenshot, rt::decorate(retry));
    b.def("screen_size", "self", &screen_size, rt::decorate(retry));
    b.def("cursor", "self", &cursor, rt::decorate(retry));
    b.def("click", "self, x, y, button='left'", &click);
    b.def("double_click", "self, x, y", &double_click);
    b.def("move", "self, x, y", &move);
    b.def("scroll", "self, x, y, amount=1", &scroll);
    b.def("type_text", "self, text, *, interval=0.0", &type_text);
    b.def("press", "self, *keys", &press);
    b.def("read_file", "self, path", &read_file, rt::decorate(retry));
    b.def("write_file", "self, path, data", &write_file);
    b.def("wait", "self, ms", &wait);
    b.build();
}

}  // namespace

TOLVA_LAZY_SUBMODULE("example", init);
