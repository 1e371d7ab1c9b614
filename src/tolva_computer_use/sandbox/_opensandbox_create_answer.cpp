// Part of tolva_computer_use.sandbox.opensandbox (opensandbox.cpp): the transport of a create that
// notes the service's answer, so that the kit knows the new sandbox's id as soon as the service has
// made it.
//
// The SDK's create does more after the service has answered (it looks the new sandbox's endpoints up)
// before it hands the kit a handle. Cancelled there, the SDK kills the sandbox itself and raises, and
// the kit, never told the id, would look the attempt's tag up and name a sandbox that is gone or
// going (or miss one whose kill the cancellation cut). The transport below wraps the one the kit made
// for the create and keeps the create's answer as the SDK received it, and whether the create was
// handed to it at all (a create cancelled before that never reached the service); everything else the SDK does
// (its retries, errors, time-outs, its own clean-up) is untouched.
#include "tolva_computer_use/sandbox/_opensandbox.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/sandbox/_service_answers.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::sandbox_opensandbox {

namespace {

bool is_create(nb::handle request) {
    if (!rt::equals(request.attr("method"), "POST")) return false;
    std::string path = rt::utf8(nb::str(request.attr("url").attr("path")));
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path.ends_with("/sandboxes");
}

void init_note(nb::object self, nb::object inner) {
    self.attr("_inner") = inner;
    self.attr("_answer") = nb::none();
    self.attr("_sent") = false;
}

rt::Task<nb::object> handle_request(nb::object self, nb::object request) {
    // From here on the service may make the sandbox: its create has left the SDK.
    if (is_create(request)) self.attr("_sent") = true;
    rt::Local sending = self.attr("_inner").attr("handle_async_request")(request);
    rt::Local response = co_await sending;
    long status = nb::cast<long>(response.attr("status_code"));
    if (status >= 200 && status <= 299 && is_create(request)) self.attr("_answer") = response;
    co_return nb::object(response);
}

rt::Task<nb::object> close_note(nb::object self) {
    rt::Local closing = self.attr("_inner").attr("aclose")();
    co_return co_await closing;
}

nb::object note_class() {
    constinit static rt::MadeOnce<nb::object> cls;
    return cls.get([] {
        rt::ClassBuilder b("_CreateAnswerTransport", rt::import_submodule("sandbox.opensandbox"));
        b.base(rt::import_attr("httpx", "AsyncBaseTransport"));
        b.doc("The transport of one create, which keeps the service's answer to it.");
        b.def("__init__", "self, inner", &init_note);
        b.def("handle_async_request", "self, request", &handle_request);
        b.def("aclose", "self", &close_note);
        return b.build(false);
    });
}

}  // namespace

nb::tuple noting_create_answer(nb::object config) {
    nb::object note = note_class()(config.attr("transport"));
    nb::dict update;
    update["transport"] = note;
    // A copy keeps whether the settings own their transport: closing the note closes the one it wraps.
    return nb::make_tuple(config.attr("model_copy")("update"_a = update), note);
}

bool create_handed_over(nb::handle note) { return rt::truthy(rt::attr_or_none(note, "_sent")); }

nb::object answered_id(nb::handle note) {
    nb::object response = rt::attr_or_none(note, "_answer");
    if (response.is_none()) return nb::object();
    try {
        // Unread, the answer never reached the SDK either: it has no id to kill by.
        nb::object body = response.attr("content");
        nb::object parsed = rt::cached_import("json", "loads")(body);
        if (!PyDict_Check(parsed.ptr())) return nb::none();
        return parsed.attr("get")("id");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
}

}  // namespace tolva::cu::sandbox_opensandbox
