// tolva_testing.observability: helpers for the tests of the kit's observability modules.
//
// `make_scripted_class(name)` builds, on every call, a class whose C++ coroutine methods carry
// the retry presets the way the remote providers apply them: decorated while the class is
// built. Each call of a method takes the next scripted outcome: an exception instance is
// raised, an asyncio future is awaited for its result, anything else is returned.
//
// This extension cannot call the kit's C++ functions (each extension keeps its symbols to
// itself), so it calls the presets through tolva_computer_use.observability.retries, where the
// kit binds the very functions retries.hpp declares.
#include "runtime/runtime.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace {

rt::Task<nb::object> scripted_outcome(nb::object self, std::string method, nb::tuple args) {
    self.attr("calls").attr("append")(nb::make_tuple(nb::str(method.c_str()), args));
    // Suspends once, so every attempt really runs across an await of the event loop.
    co_await rt::sleep(0);
    nb::list outcomes = nb::borrow<nb::list>(self.attr("outcomes"));
    if (outcomes.size() == 0) rt::raise(PyExc_AssertionError, "no scripted outcome left");
    nb::object next = outcomes.attr("pop")(0);
    if (PyExceptionInstance_Check(next.ptr())) rt::raise_instance(next);
    if (nb::isinstance(next, rt::cached_import("asyncio", "Future"))) co_return co_await next;
    co_return next;
}

// A new decorator from one of the kit's preset factories (retry_provision, ...).
nb::object kit_retry_policy(const char* factory) {
    return nb::module_::import_("tolva_computer_use.observability.retries").attr(factory)();
}

nb::object make_scripted_class(std::string name) {
    nb::module_ m = rt::import_submodule("observability");
    rt::ClassBuilder b(name, m);
    b.def(
        "__init__",
        [](nb::object self, nb::object outcomes) {
            self.attr("outcomes") = nb::list(outcomes);
            self.attr("calls") = nb::list();
        },
        nb::arg("self"), nb::arg("outcomes"));
    b.def(
        "provision",
        [](nb::object self, nb::object request) {
            return scripted_outcome(self, "provision", nb::make_tuple(request));
        },
        nb::arg("self"), nb::arg("request").none());
    b.def(
        "click",
        [](nb::object self, nb::object x, nb::object y) {
            return scripted_outcome(self, "click", nb::make_tuple(x, y));
        },
        nb::arg("self"), nb::arg("x").none(), nb::arg("y").none());
    b.def(
        "_put_object",
        [](nb::object self, nb::object key, nb::object body) {
            return scripted_outcome(self, "_put_object", nb::make_tuple(key, body));
        },
        nb::arg("self"), nb::arg("key").none(), nb::arg("body").none());

    nb::dict& ns = b.namespace_();
    ns["provision"] = kit_retry_policy("retry_provision")(ns["provision"]);
    ns["click"] = kit_retry_policy("retry_desktop")(ns["click"]);
    ns["_put_object"] = kit_retry_policy("retry_artifact")(ns["_put_object"]);
    return b.build(false);
}

void init(nb::module_ m) { m.def("make_scripted_class", &make_scripted_class, nb::arg("name")); }

}  // namespace

TOLVA_LAZY_SUBMODULE("observability", init);
