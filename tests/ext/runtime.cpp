// tolva_testing.runtime: helpers that exercise the C++/asyncio bridge from pytest (and the
// runtime benchmark). They run on this extension's own copy of the runtime.
#include "runtime/runtime.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace {

// Appends `text` to a Python list when it goes out of scope: shows that RAII ran.
struct Trace {
    nb::object log;
    const char* text;
    ~Trace() {
        try {
            log.attr("append")(text);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("Trace");
        }
    }
};

rt::Task<nb::object> await_value(nb::object awaitable) { co_return co_await awaitable; }

rt::Task<nb::object> await_all(nb::list awaitables) {
    nb::list out;
    for (nb::handle a : awaitables) out.append(co_await nb::borrow(a));
    co_return out;
}

rt::Task<long> add_one(long x) { co_return x + 1; }

rt::Task<long> nested_depth(long depth, nb::object awaitable) {
    if (depth == 0) {
        co_await awaitable;
        co_return 0;
    }
    long below = co_await nested_depth(depth - 1, awaitable);
    co_return below + 1;
}

rt::Task<nb::object> raise_cpp(std::string kind, nb::object awaitable) {
    co_await awaitable;
    if (kind == "runtime") throw std::runtime_error("runtime failure");
    if (kind == "invalid_argument") throw std::invalid_argument("bad argument");
    if (kind == "out_of_range") throw std::out_of_range("too far");
    if (kind == "value_error") throw nb::value_error("nanobind value error");
    if (kind == "key_error") throw nb::key_error("missing");
    if (kind == "stop_iteration") rt::raise(PyExc_StopIteration, "leaked");
    if (kind == "python") rt::raise(PyExc_LookupError, "python failure");
    co_return nb::none();
}

// Raised in one C++ frame, passing through another on its way out.
rt::Task<nb::object> raise_nested(std::string kind, nb::object awaitable) {
    co_return co_await raise_cpp(std::move(kind), std::move(awaitable));
}

// Catches whatever the awaitable raises and raises it again, unchanged.
rt::Task<nb::object> catch_and_reraise(nb::object awaitable, nb::list seen) {
    try {
        co_return co_await awaitable;
    } catch (nb::python_error& e) {
        seen.append(e.value());
        throw;
    }
}

// Raises a new error chained to the one the awaitable raised.
rt::Task<nb::object> raise_from_awaited(nb::object awaitable) {
    auto out = co_await rt::attempt(awaitable);
    if (!out) rt::raise_from(PyExc_RuntimeError, "wrapped failure", out.exception());
    co_return out.value();
}

// `try: await first; await second  except Exception as e: log(e)`, written with the body form of
// attempt (a lambda capturing this frame's locals by reference); returns what the body returned,
// or the name of the ordinary error it swallowed.
rt::Task<nb::object> attempt_body(nb::object first, nb::object second, nb::list log) {
    Trace trace{log, "raii"};
    nb::object seen;
    auto out = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        seen = co_await first;
        log.append("first-done");
        co_return co_await second;
    });
    if (!out) {
        log.append(nb::str("swallowed ") + nb::str(out.exception().type().attr("__name__")));
        co_return seen.is_valid() ? seen : nb::none();
    }
    co_return out.value();
}

// On failure (cancellation included) awaits `cleanup`, logs, and rethrows; RAII runs last.
rt::Task<nb::object> guarded(nb::object awaitable, nb::object cleanup, nb::list log) {
    Trace trace{log, "raii"};
    auto out = co_await rt::capture(awaitable);
    if (!out) {
        log.append(out.cancelled() ? "caught-cancel" : "caught-error");
        co_await cleanup;
        log.append("cleanup-done");
        out.rethrow();
    }
    log.append("ok");
    co_return out.value();
}

// Keeps `keep` in a local variable only (its parameter emptied) while it awaits `awaitable`, and
// returns it: the frame's own reference must show in its traverse as a Python frame's local does.
rt::Task<nb::object> await_holding(nb::object keep, nb::object awaitable) {
    rt::Local held = keep;
    keep = nb::none();
    co_await awaitable;
    co_return held;
}

// Swallows a cancellation: used to check that asyncio's own rules still apply (uncancel).
rt::Task<nb::object> swallow_cancel(nb::object awaitable) {
    auto out = co_await rt::capture(awaitable);
    if (!out) co_return nb::str("swallowed");
    co_return out.value();
}

// Keeps a RAII trace alive while suspended, for close() and garbage collection tests.
rt::Task<nb::object> hold_and_await(nb::object awaitable, nb::list log) {
    Trace trace{log, "released"};
    co_return co_await awaitable;
}

// Awaits twice; the second await happens during close(), which must be refused.
rt::Task<nb::object> await_in_cleanup(nb::object first, nb::object second) {
    auto out = co_await rt::capture(first);
    co_await second;
    if (!out) out.rethrow();
    co_return out.value();
}

// --- context variables ---
rt::Task<nb::object> set_then_read(nb::object var, nb::object value, nb::object awaitable) {
    PyObject* token = PyContextVar_Set(var.ptr(), value.ptr());
    if (!token) throw nb::python_error();
    Py_DECREF(token);
    co_await awaitable;
    PyObject* out = nullptr;
    if (PyContextVar_Get(var.ptr(), nullptr, &out) < 0) throw nb::python_error();
    co_return nb::steal(out);
}

rt::Task<nb::object> scoped_value(nb::object awaitable) {
    static rt::ContextVar var("tolva_test_scoped", nb::str("default"));
    nb::list seen;
    seen.append(var.get());
    {
        rt::ContextVarScope scope(var, nb::str("inside"));
        seen.append(var.get());
        co_await awaitable;
        seen.append(var.get());
    }
    seen.append(var.get());
    co_return seen;
}

// The index of the first of `awaitables` to finish, or None when `timeout` ran out.
rt::Task<nb::object> first_completed(nb::list awaitables, nb::object timeout) {
    std::vector<nb::object> items;
    for (nb::handle a : awaitables) items.push_back(nb::borrow(a));
    std::optional<double> limit;
    if (!timeout.is_none()) limit = nb::cast<double>(timeout);
    auto first = co_await rt::first_completed(std::move(items), limit);
    if (!first) co_return nb::none();
    co_return nb::int_(*first);
}

rt::Task<> cancel_and_wait(nb::object task) { co_await rt::cancel_and_wait(task); }

rt::Task<nb::object> spawn_child(nb::object var, nb::object value) {
    PyObject* token = PyContextVar_Set(var.ptr(), value.ptr());
    if (!token) throw nb::python_error();
    Py_DECREF(token);
    nb::object child = rt::spawn(
        [](nb::object v) -> rt::Task<nb::object> {
            PyObject* out = nullptr;
            if (PyContextVar_Get(v.ptr(), nullptr, &out) < 0) throw nb::python_error();
            nb::object seen = nb::steal(out);
            // The child's own change must not reach the parent.
            PyObject* t = PyContextVar_Set(v.ptr(), nb::str("child").ptr());
            Py_XDECREF(t);
            co_return seen;
        }(var),
        "tolva-child");
    nb::object seen = co_await child;
    PyObject* out = nullptr;
    if (PyContextVar_Get(var.ptr(), nullptr, &out) < 0) throw nb::python_error();
    co_return nb::make_tuple(seen, nb::steal(out), child.attr("get_name")());
}

// --- worker threads ---
nb::object sleep_in_worker(double seconds, long value) {
    return rt::to_thread([seconds, value] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return value;
    });
}

nb::object watch_cancel_in_worker(double seconds, nb::list flag_seen) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    nb::object fut = rt::to_thread([seconds, seen](const std::atomic<bool>& cancelled) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (cancelled.load()) {
                seen->store(1);
                return 1L;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return 0L;
    });
    flag_seen.append(nb::cpp_function([seen] { return seen->load(); }));
    return fut;
}

nb::object fail_in_worker() {
    return rt::to_thread([]() -> long { throw std::out_of_range("worker failed"); });
}

long gil_free_sum(long n) {
    nb::gil_scoped_release release;
    long s = 0;
    for (long i = 0; i < n; ++i) s += i;
    return s;
}

// --- async iteration and context managers from C++ ---
rt::Task<nb::object> collect_async(nb::object iterable) {
    nb::object it = iterable.type().attr("__aiter__")(iterable);
    nb::list out;
    while (auto item = co_await rt::anext(it)) out.append(*item);
    co_return out;
}

rt::Task<nb::object> use_manager(nb::object manager, bool fail, nb::list log) {
    co_return co_await rt::async_with(manager, [fail, log](nb::object value) mutable -> rt::Task<nb::object> {
        log.append(nb::make_tuple("body", value));
        co_await rt::sleep(0);
        if (fail) rt::raise(PyExc_ValueError, "body failed");
        co_return nb::str("body-result");
    });
}

// --- classes built from C++ ---
void build_classes(nb::module_ m) {
    // An async iterator: counts down, awaiting the loop between items.
    rt::ClassBuilder countdown("Countdown", m);
    countdown.def("__init__", [](nb::object self, long n) { self.attr("n") = n; });
    countdown.def("__aiter__", [](nb::object self) { return self; });
    countdown.def("__anext__", [](nb::object self) -> rt::Task<nb::object> {
        long n = nb::cast<long>(self.attr("n"));
        co_await rt::sleep(0);
        if (n <= 0) rt::raise(PyExc_StopAsyncIteration, "");
        self.attr("n") = n - 1;
        co_return nb::int_(n);
    });
    countdown.build();

    // An async context manager that records what its exit saw, optionally suppressing it.
    rt::ClassBuilder resource("Resource", m);
    resource.def("__init__", [](nb::object self, nb::list log, bool suppress) {
        self.attr("log") = log;
        self.attr("suppress") = suppress;
    });
    resource.def("__aenter__", [](nb::object self) -> rt::Task<nb::object> {
        co_await rt::sleep(0);
        self.attr("log").attr("append")("enter");
        co_return nb::str("resource");
    });
    resource.def("__aexit__", [](nb::object self, nb::object type, nb::object value, nb::object tb) -> rt::Task<bool> {
        co_await rt::sleep(0);
        self.attr("log").attr("append")(nb::make_tuple("exit", type, value));
        co_return nb::cast<bool>(self.attr("suppress"));
    });
    resource.build();

    // An abstract base with a sync and an async abstract method and a concrete async method.
    nb::handle abcmeta = rt::cached_import("abc", "ABCMeta");
    rt::ClassBuilder shape("Shape", m);
    shape.metaclass(abcmeta);
    shape.def_abstract("area");
    shape.def_abstract("render", true);
    shape.def("describe", [](nb::object self) -> rt::Task<nb::object> {
        nb::object area = self.attr("area")();
        nb::object rendered = co_await self.attr("render")();
        co_return nb::str("{} {}").format(area, rendered);
    });
    shape.def_property("kind", [](nb::object self) { return nb::str(self.type().attr("__name__")); });
    shape.def_static("unit", [] { return 1; });
    shape.def_class("create", [](nb::object cls) { return cls(); });
    shape.build();

    // Exception classes: several bases, a class keyword consumed by __init_subclass__, and
    // a class attribute that subclasses override.
    rt::ClassBuilder base_error("BaseTestError", m);
    base_error.base(PyExc_Exception);
    base_error.attr("code", nb::none());
    base_error.def_class("__init_subclass__", [](nb::object cls, nb::kwargs kw) {
        bool abstract = kw.contains("abstract") ? nb::cast<bool>(kw["abstract"]) : false;
        cls.attr("abstract") = abstract;
    });
    base_error.def("__str__", [](nb::object self) {
        nb::tuple args = self.attr("args");
        return args.size() ? nb::str(args[0]) : nb::str("");
    });
    nb::object base_cls = base_error.build();

    rt::ClassBuilder lookup_error("MissingThingError", m);
    lookup_error.base(base_cls).base(PyExc_KeyError).keyword("abstract", nb::bool_(false));
    lookup_error.attr("code", nb::str("TEST-MISSING"));
    lookup_error.build();

    rt::ClassBuilder abstract_error("AbstractThingError", m);
    abstract_error.base(base_cls).keyword("abstract", nb::bool_(true));
    abstract_error.build();

    // A dataclass with defaults, a fresh default per instance and a field left out of repr
    // and comparisons.
    std::vector<rt::Field> fields;
    nb::object int_type = nb::borrow(rt::cached_import("builtins", "int"));
    nb::object list_type = nb::borrow(rt::cached_import("builtins", "list"));
    fields.push_back({"x", int_type});
    fields.push_back({"y", int_type, nb::int_(0)});
    rt::Field tags{"tags", list_type};
    tags.factory = list_type;
    fields.push_back(tags);
    rt::Field secret{"secret", nb::borrow(rt::cached_import("builtins", "object")), nb::none()};
    secret.repr = false;
    secret.compare = false;
    fields.push_back(secret);
    nb::dict extra;
    extra["norm"] =
        rt::function([](nb::object self) { return nb::cast<long>(self.attr("x")) + nb::cast<long>(self.attr("y")); },
                     {"norm", "Point.norm", "tolva_testing.runtime"});
    rt::make_dataclass("Point", m, fields, {}, extra);

    rt::DataclassOptions frozen;
    frozen.frozen = true;
    rt::make_dataclass("FrozenPoint", m, {rt::Field{"x", int_type}}, frozen);

    rt::make_str_enum("Color", m, std::vector<std::string>{"RED", "GREEN"});
    rt::make_str_enum_with_values("Disposition", m, {{"DESTROY", "destroy"}, {"SNAPSHOT", "snapshot"}});
}

// --- benchmark helpers ---
rt::Task<long> await_done_loop(nb::object future, long n) {
    long count = 0;
    for (long i = 0; i < n; ++i) {
        co_await future;
        ++count;
    }
    co_return count;
}

rt::Task<> produce(nb::object queue, long n) {
    nb::object put = queue.attr("put");
    for (long i = 0; i < n; ++i) co_await put(nb::int_(i));
    co_await put(nb::none());
}

void build_bench_classes(nb::module_ m) {
    // Async iterator over a queue until it yields None.
    rt::ClassBuilder drain("QueueDrain", m);
    drain.def("__init__", [](nb::object self, nb::object queue) { self.attr("get") = queue.attr("get"); });
    drain.def("__aiter__", [](nb::object self) { return self; });
    drain.def("__anext__", [](nb::object self) -> rt::Task<nb::object> {
        static nb::handle get_name = nb::str("get").release();
        nb::object item = co_await self.attr(get_name)();
        if (item.is_none()) rt::raise(PyExc_StopAsyncIteration, "");
        co_return item;
    });
    drain.build();
}

// The same drain as a native async iterator.
nb::object fast_queue_drain(nb::object queue) {
    nb::object get = queue.attr("get");
    return rt::make_async_iterator([get](nb::object) -> rt::Task<nb::object> {
        nb::object item = co_await get();
        if (item.is_none()) rt::raise(PyExc_StopAsyncIteration, "");
        co_return item;
    });
}

rt::Task<long> consume_sum(nb::object drain) {
    long total = 0;
    nb::object it = drain.type().attr("__aiter__")(drain);
    while (auto item = co_await rt::anext(it)) total += nb::cast<long>(*item);
    co_return total;
}

// --- functions and members declared by their Python signature ---
void build_signature_helpers(nb::module_ m) {
    // Every kind of parameter; returns what was bound, in order.
    rt::def(m, "every_kind", "a, b=2, /, c='x', *args, d, e=None, **kwargs",
            [](nb::object a, nb::object b, nb::object c, nb::tuple args, nb::object d, nb::object e, nb::dict kwargs) {
                return nb::make_tuple(a, b, c, args, d, e, kwargs);
            });
    rt::def(
        m, "plain", "x, y=1.5, flag=True, label=\"it's\", none=None",
        [](nb::object x, nb::object y, nb::object flag, nb::object label, nb::object none) {
            return nb::make_tuple(x, y, flag, label, none);
        },
        rt::doc("Five parameters, four with literal defaults."));
    rt::def(
        m, "with_default_object", "value, *, factory",
        [](nb::object value, nb::object factory) { return factory(value); },
        rt::Default{"factory", nb::borrow(rt::cached_import("builtins", "list"))});
    // Defines a two-parameter function with the given signature text.
    rt::def(m, "define_with", "text", [](std::string text) {
        return rt::function([](nb::object a, nb::object b) { return nb::make_tuple(a, b); }, {"probe"},
                            rt::Sig(text.c_str()));
    });

    // A class whose members come from signatures: an async method, a class method, an abstract
    // coroutine, and a method wrapped by a decorator given when the class is built.
    rt::def(m, "make_mover", "decorator", [](nb::object decorator) {
        rt::ClassBuilder b("Mover", rt::import_submodule("runtime"));
        b.metaclass(rt::cached_import("abc", "ABCMeta"));
        b.def("move", "self, x, y=0, *, speed=1",
              [](nb::object self, long x, long y, long speed) -> rt::Task<nb::object> {
                  co_await rt::sleep(0);
                  co_return nb::make_tuple(self.attr("name"), x * speed, y * speed);
              });
        b.def_class("named", "cls, name", [](nb::object cls, nb::object name) {
            nb::object out = cls();
            out.attr("name") = name;
            return out;
        });
        b.def_abstract("target", "self, where", rt::Async, "Where to go.");
        b.def("decorated", "self, value", [](nb::object, nb::object value) { return value; }, rt::decorate(decorator));
        b.attr("name", nb::str("mover"));
        return b.build(false);
    });
}

// --- what suspended frames show the cycle collector ---
// Parks on `before` (unless None) in the outermost frame, then on `after` `depth` frames down,
// and returns `payload`, of which every frame holds a copy.
rt::Task<nb::object> keep_nested(long depth, nb::object payload, nb::object before, nb::object after) {
    if (!before.is_none()) co_await before;
    if (depth == 0) {
        co_await after;
    } else {
        co_await keep_nested(depth - 1, payload, nb::none(), after);
    }
    co_return payload;
}

// Awaits what `make()` returns: a temporary that only the awaiter holds.
rt::Task<nb::object> await_made(nb::object make) { co_return co_await make(); }

// --- a clean-up bound to the loop ---
// The deadline of a loop's end, as a test sets it, and what the ends gave up on: (seconds waited,
// the releases) for each, in `given_up`.
double loop_end_seconds = rt::kDefaultLoopEndSeconds;
rt::Pinned given_up;

void build_loop_release(nb::module_ m) {
    rt::define_loop_release(m, "LoopRelease", "A clean-up bound to the loop, as the kit's modules make them.");
    rt::define_loop_release(m, "InnerLoopRelease", "A clean-up of another class, as a nested owner's.");
    given_up = nb::list();
    m.attr("given_up") = given_up.get();
    rt::set_loop_end_seconds([] { return loop_end_seconds; });
    rt::add_end_report([](nb::handle, nb::handle releases, double waited) {
        if (nb::len(releases) > 0) given_up.get().attr("append")(nb::make_tuple(waited, nb::list(releases)));
    });
    rt::def(m, "order_releases", "earlier, later",
            [](nb::object earlier, nb::object later) { rt::order_releases(earlier, later); });
    rt::def(m, "set_loop_end_seconds", "seconds", [](double seconds) { loop_end_seconds = seconds; });
    rt::def(m, "at_loop_end", "call", [](nb::object call) { rt::at_loop_end(rt::running_loop(), call); });
    rt::def(m, "loop_end_under_way", "", [] { return rt::loop_end_under_way(rt::running_loop()); });
    rt::def(m, "release_now", "release",
            [](nb::object release) -> rt::Task<void> { co_await rt::release_now(std::move(release)); });
    rt::def(m, "release_dropped", "release", [](nb::object release) { rt::release_dropped(std::move(release)); });
    rt::def(m, "dismiss_release", "release", [](nb::object release) { rt::dismiss_release(release); });
    rt::def(m, "spawn_kept", "coroutine", [](nb::object coroutine) { return rt::spawn_kept(std::move(coroutine)); });
    m.def("kept_loop_entries", [] {
        rt::LoopEntries kept = rt::kept_loop_entries();
        return nb::make_tuple(kept.guards, kept.pending);
    });
}

void init(nb::module_ m) {
    build_signature_helpers(m);
    build_loop_release(m);
    rt::def(m, "await_value", &await_value);
    rt::def(m, "await_all", &await_all);
    rt::def(m, "add_one", &add_one);
    rt::def(m, "nested_depth", &nested_depth);
    rt::def(m, "raise_cpp", &raise_cpp);
    rt::def(m, "raise_nested", &raise_nested);
    rt::def(m, "catch_and_reraise", &catch_and_reraise);
    rt::def(m, "raise_from_awaited", &raise_from_awaited);
    rt::def(m, "attempt_body", &attempt_body);
    rt::def(m, "await_holding", &await_holding);
    rt::def(m, "guarded", &guarded);
    rt::def(m, "swallow_cancel", &swallow_cancel);
    rt::def(m, "to_completion", "awaitable", [](nb::object awaitable) { return rt::to_completion(awaitable); });
    rt::def(m, "hold_and_await", &hold_and_await);
    rt::def(m, "await_in_cleanup", &await_in_cleanup);
    rt::def(m, "set_then_read", &set_then_read);
    rt::def(m, "scoped_value", &scoped_value);
    rt::def(m, "spawn_child", &spawn_child);
    rt::def(m, "first_completed", "awaitables, timeout=None", &first_completed);
    rt::def(m, "cancel_and_wait", "task", &cancel_and_wait);
    rt::def(m, "sleep_in_worker", &sleep_in_worker);
    rt::def(m, "watch_cancel_in_worker", &watch_cancel_in_worker);
    rt::def(m, "fail_in_worker", &fail_in_worker);
    m.def("to_thread_py", &rt::to_thread_py);
    m.def("gil_free_sum", &gil_free_sum);
    m.def("worker_count", &rt::worker_count);
    rt::def(m, "collect_async", &collect_async);
    rt::def(m, "use_manager", &use_manager);
    rt::def(m, "await_done_loop", &await_done_loop);
    rt::def(m, "produce", &produce);
    rt::def(m, "consume_sum", &consume_sum);
    m.def("fast_queue_drain", &fast_queue_drain);
    m.def("is_cpp_coroutine", [](nb::handle o) { return rt::is_coroutine(o); });
    rt::def(m, "b64decode", "text", [](nb::object text) { return rt::b64decode(text); });
    rt::def(m, "b64encode", "data", [](nb::object data) { return rt::b64encode(data); });
    rt::def(m, "b64decoded_size", "text", [](nb::object text) { return rt::b64decoded_size(text); });
    build_classes(m);
    build_bench_classes(m);
    rt::def(m, "keep_nested", &keep_nested);
    rt::def(m, "await_made", &await_made);
    rt::def(m, "with_timeout", "seconds, awaitable, what",
            [](double seconds, nb::object awaitable, std::string what) -> rt::Task<nb::object> {
                co_return co_await rt::with_timeout(seconds, std::move(awaitable), std::move(what));
            });
    // A lambda's frame: its parameters come without the closure object.
    rt::def(m, "await_in_lambda", [](nb::object awaitable) -> rt::Task<nb::object> { co_return co_await awaitable; });
}

}  // namespace

TOLVA_LAZY_SUBMODULE("runtime", init);
