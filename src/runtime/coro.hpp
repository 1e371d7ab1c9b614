// C++20 coroutines that Python sees as coroutines.
//
// `Task<T>` is the return type of a C++ coroutine. Calling such a function only builds the
// suspended frame; handing the task to Python (returning it from a bound function, `wrap`)
// gives a coroutine object that asyncio drives like `async def` code: awaiting a Python
// awaitable from C++ delegates exactly as `yield from` does, in the same asyncio task, and
// awaiting another `Task` runs it inline in the same driver without touching the event loop.
//
// Rules the compiler cannot check for you:
//  - Never `co_await` inside a catch handler (ill-formed); use `capture()` and await after it.
//  - A `catch (nb::python_error&)` also catches CancelledError: test `is_cancellation()` and
//    rethrow those, or cancellation stops working.
//  - The cycle collector sees what a frame holds through its by-value Python-object parameters
//    (nb::object, nb::list, nb::args, ...), the Python object it is awaiting and its `rt::Local`
//    variables. A Python object that a coroutine keeps in a local variable across an await is an
//    `rt::Local`: a plain nb::object local, a capture, a reference or a C++ container of Python
//    objects is invisible to it, and a cycle through one (say, a local holding the queue whose
//    waiter wakes the task that owns the frame) is never collected.
//  - Build with clang: GCC before 15 destroys some temporaries of a co_await expression twice
//    (CMakeLists.txt refuses it).
#pragma once

#include "runtime/python.hpp"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

namespace tolva::rt {

struct Driver;
struct PromiseBase;
class PyAwaiter;
class Local;

namespace detail {
// The innermost frame running on this thread (null outside frames): `Local`s made in its body
// belong to it. Set wherever control passes into a frame, and put back by the driver when the
// frames suspend or end.
inline thread_local PromiseBase* running_frame = nullptr;
// The size of the frame allocated last on this thread, for its promise to keep.
inline thread_local std::uint32_t allocated_frame_size = 0;
}  // namespace detail

template <class T = void>
class Task;

namespace detail {
template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<Task<T>> : std::true_type {};
}  // namespace detail
template <class T>
inline constexpr bool is_task_v = detail::is_task<std::remove_cvref_t<T>>::value;

struct PromiseBase {
    // Frames come and go on every await of a C++ task. They are made and freed only while the
    // GIL is held (they own Python references, and every coroutine function is called from
    // Python or from another frame), so they come from Python's small-object allocator: quick,
    // sized to 16 bytes, and counted by tracemalloc like the Python coroutines they stand for.
    static void* operator new(std::size_t size) {
        if (void* p = PyMem_Malloc(size)) {
            detail::allocated_frame_size = static_cast<std::uint32_t>(size);
            return p;
        }
        throw std::bad_alloc();
    }
    // The frame's promise is built right after the frame is allocated, with nothing in between
    // that could allocate another.
    PromiseBase() noexcept : frame_size(detail::allocated_frame_size) {}
    static void operator delete(void* p) noexcept { PyMem_Free(p); }

    // Every C++ task awaited and every parked coroutine object holds one of these: each word
    // here counts per task.
    Driver* driver = nullptr;
    // The frame this one runs inline for, resumed when it ends: set when a Task is awaited or a
    // coroutine object adopted, and left as it was afterwards (nothing walks a finished frame).
    PromiseBase* parent = nullptr;
    std::exception_ptr error;
    std::source_location site;  // where the frame last awaited, for tracebacks
    // The Python await this frame is suspended in; cleared as it resumes.
    PyAwaiter* awaiting = nullptr;
    // The frame's `Local` variables alive now, most recent first.
    Local* locals = nullptr;
    // What the cycle collector is shown of this frame (coro.cpp, coro_traverse): the frame's own
    // copies of its by-value Python-object parameters, whose addresses FramePromise keeps
    // `param_offset` bytes from here. They are read when visited, so a parameter moved from or
    // reassigned shows what it holds now.
    std::uint16_t param_offset = 0;
    std::uint8_t param_count = 0;
    // The root frame of a coroutine object (rather than a task awaited inline by another frame),
    // and that object's state while the frame exists (it ends when the root is destroyed).
    bool is_root = false;
    bool started = false;
    bool running = false;
    // The frame's bytes, from the handle's address: a `Local` inside them is one of its variables.
    std::uint32_t frame_size = 0;

    // Whether `address` lies in this frame's own bytes.
    bool holds(const void* address) const noexcept {
        auto* start = static_cast<const char*>(
            std::coroutine_handle<PromiseBase>::from_promise(const_cast<PromiseBase&>(*this)).address());
        auto* at = static_cast<const char*>(address);
        return at >= start && at < start + frame_size;
    }

    const nb::handle* const* params() const noexcept {
        return reinterpret_cast<const nb::handle* const*>(reinterpret_cast<const char*>(this) + param_offset);
    }

    // Runs this frame inline for `p`: under the same driver, and `p` resumes when it ends.
    void attach(PromiseBase& p) noexcept {
        driver = p.driver;
        parent = &p;
    }

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            if (PromiseBase* next = h.promise().parent) {
                detail::running_frame = next;
                return std::coroutine_handle<PromiseBase>::from_promise(*next);
            }
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    // Keeps the exception; a Python exception also gets a traceback entry for this frame.
    void unhandled_exception() noexcept;

    // co_await of another C++ task: runs inline under the same driver.
    template <class U>
    auto await_transform(Task<U>&& task, std::source_location loc = std::source_location::current()) noexcept;
    template <class U>
    auto await_transform(Task<U>& task, std::source_location loc = std::source_location::current()) noexcept = delete;

    // co_await of any Python awaitable (coroutine, Future, Task, object with __await__).
    PyAwaiter await_transform(nb::handle awaitable, std::source_location loc = std::source_location::current());
    // A temporary (`co_await fn()`) is handed to the awaiter, where the collector can see it.
    template <class O>
        requires(std::is_base_of_v<nb::object, O> && !std::is_reference_v<O>)
    PyAwaiter await_transform(O&& awaitable, std::source_location loc = std::source_location::current());

    // Runtime-internal awaiters pass through unchanged.
    template <class A>
        requires requires(A a) { a.await_ready(); }
    A&& await_transform(A&& a, std::source_location loc = std::source_location::current()) noexcept {
        note(loc);
        return std::forward<A>(a);
    }

    void note(const std::source_location& loc) noexcept { site = loc; }
};

// The state shared by one Python coroutine object and every C++ frame it is running. While
// suspended, `inner` is the iterator of the Python awaitable that the innermost frame (`parked`)
// awaits through its `awaiting` awaiter, which receives the outcome. A coroutine object adopted
// by another driver runs its frames under that driver (its root frame's `driver`) until it
// finishes. The root frame holds the started and running flags; it is gone once finished.
struct Driver {
    std::coroutine_handle<PromiseBase> root;
    nb::object (*take_result)(std::coroutine_handle<PromiseBase>) = nullptr;
    PromiseBase* parked = nullptr;
    PyObject* inner = nullptr;  // strong

    bool finished() const noexcept { return !root; }
    bool started() const noexcept { return !root || root.promise().started; }
    bool running() const noexcept { return root && root.promise().running; }
    void set_running(bool r) noexcept { root.promise().running = r; }
    // The driver running this one's frames: another one's while adopted.
    const Driver& active() const noexcept { return root ? *root.promise().driver : *this; }
};

// Awaits a Python awaitable from C++. The first send happens in await_ready, so an awaitable
// that completes at once (a done Future, a coroutine that never suspends) costs no suspension.
// A C++ coroutine object that has not started (a C++ coroutine method called through Python)
// is adopted: its frame runs inline under the awaiting driver, as a Task would.
class PyAwaiter {
public:
    explicit PyAwaiter(nb::handle awaitable) noexcept : awaitable_(awaitable.ptr()) {}
    // Owns the awaitable until the await ends.
    explicit PyAwaiter(nb::object&& awaitable) noexcept : awaitable_(awaitable.release().ptr()), owns_(true) {}
    PyAwaiter(PyAwaiter&& o) noexcept
        : awaitable_(o.awaitable_),
          held_(std::exchange(o.held_, nullptr)),
          value_(std::exchange(o.value_, nullptr)),
          owns_(std::exchange(o.owns_, false)),
          adopted_(std::exchange(o.adopted_, false)),
          failed_(o.failed_) {}
    PyAwaiter& operator=(PyAwaiter&&) = delete;
    ~PyAwaiter() {
        if (adopted_) abandon_adopted();
        Py_XDECREF(held_);
        Py_XDECREF(value_);
        if (owns_) Py_XDECREF(awaitable_);
    }

    bool valid() const noexcept { return awaitable_ != nullptr; }
    bool await_ready();
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        return suspend(h.promise());
    }
    nb::object await_resume();

    // Visits the references this awaiter owns while its frame is suspended.
    int traverse(visitproc visit, void* arg) const noexcept {
        if (owns_) Py_VISIT(awaitable_);
        Py_VISIT(held_);
        Py_VISIT(value_);
        return 0;
    }

    // Called by the driver: what the awaitable yielded as the frame suspended, for the event
    // loop, and then the awaitable's outcome (stolen references).
    PyObject* take_yielded() noexcept { return std::exchange(value_, nullptr); }
    void set_result(PyObject* value) noexcept { Py_XSETREF(value_, value); }
    void set_error(PyObject* exc) noexcept {
        Py_XSETREF(value_, exc);
        failed_ = true;
    }
    // For awaiters built on this one: the failure, if any, before await_resume raises it.
    bool failed_with(PyObject* exc_type) const noexcept {
        return failed_ && value_ && PyErr_GivenExceptionMatches(value_, exc_type);
    }

private:
    std::coroutine_handle<> suspend(PromiseBase& p) noexcept;
    void abandon_adopted() noexcept;

    PyObject* awaitable_ = nullptr;  // strong when owns_
    PyObject* held_ = nullptr;       // strong: the awaitable's iterator until the frame suspends,
                                     // or the adopted coroutine object
    PyObject* value_ = nullptr;      // strong: what the iterator yielded, then its outcome
    bool owns_ = false;
    bool adopted_ = false;
    bool failed_ = false;
};

// A Python object held in a coroutine's local variable across its awaits, shown to the cycle
// collector as the frame's own, as a Python frame's locals are:
//
//   rt::Local queue = self.attr("_queue");
//   nb::object event = co_await queue.attr("get")();
//
// It is an nb::object in every other respect. Made anywhere but in a frame's own bytes (a plain
// function's stack, a container, a capture) it is a plain reference the collector does not see.
class Local : public nb::object {
public:
    Local() noexcept { enlist(); }
    Local(nb::object o) noexcept : nb::object(std::move(o)) { enlist(); }  // NOLINT: as an nb::object
    // What nanobind's conversions build (`rt::Local queue = self.attr("_queue")`).
    Local(nb::handle h, nb::detail::borrow_t) noexcept : nb::object(h, nb::detail::borrow_t()) { enlist(); }
    Local(nb::handle h, nb::detail::steal_t) noexcept : nb::object(h, nb::detail::steal_t()) { enlist(); }
    Local(const Local& o) noexcept : nb::object(o) { enlist(); }
    Local(Local&& o) noexcept : nb::object(std::move(static_cast<nb::object&>(o))) { enlist(); }
    Local& operator=(const Local& o) noexcept {
        nb::object::operator=(o);
        return *this;
    }
    Local& operator=(Local&& o) noexcept {
        nb::object::operator=(std::move(static_cast<nb::object&>(o)));
        return *this;
    }
    using nb::object::operator=;
    // `local = self.attr("x")`: the attribute's value, as for an nb::object.
    template <class D>
    Local& operator=(const nb::detail::accessor<D>& a) {
        nb::object::operator=(nb::object(a));
        return *this;
    }
    ~Local() { delist(); }

    // For the frame's traverse: each Local alive in it, most recent first.
    const Local* next_local() const noexcept { return next_; }

private:
    void enlist() noexcept {
        PromiseBase* f = detail::running_frame;
        if (!f || !f->holds(this)) return;
        frame_ = f;
        next_ = f->locals;
        if (next_) next_->prev_ = this;
        f->locals = this;
    }
    void delist() noexcept {
        if (!frame_) return;
        if (prev_) {
            prev_->next_ = next_;
        } else {
            frame_->locals = next_;
        }
        if (next_) next_->prev_ = prev_;
    }

    PromiseBase* frame_ = nullptr;
    Local* prev_ = nullptr;
    Local* next_ = nullptr;
};

template <class T>
struct TaskPromise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class V>
        requires std::is_convertible_v<V&&, T>
    void return_value(V&& v) {
        value.emplace(std::forward<V>(v));
    }
};

template <>
struct TaskPromise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

// Owns a C++ coroutine frame until it is awaited, wrapped for Python, or destroyed.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = TaskPromise<T>;
    using value_type = T;
    using handle_type = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(handle_type h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { destroy(); }

    handle_type handle() const noexcept { return h_; }
    handle_type release() noexcept { return std::exchange(h_, {}); }
    explicit operator bool() const noexcept { return static_cast<bool>(h_); }

    // Awaiter used when another C++ frame awaits this task.
    struct Awaiter {
        handle_type h;
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            h.promise().attach(parent.promise());
            detail::running_frame = &h.promise();
            return h;
        }
        T await_resume() {
            auto& p = h.promise();
            if (p.error) std::rethrow_exception(p.error);
            if constexpr (!std::is_void_v<T>) return std::move(*p.value);
        }
    };

private:
    void destroy() noexcept {
        if (h_) {
            h_.destroy();
            h_ = {};
        }
    }
    handle_type h_;
};

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

namespace detail {
// Holds the awaited task alive in the awaiting frame for as long as the await expression lasts.
template <class U>
struct OwningTaskAwaiter : Task<U>::Awaiter {
    Task<U> owner;
    explicit OwningTaskAwaiter(Task<U>&& t) noexcept : Task<U>::Awaiter{t.handle()}, owner(std::move(t)) {}
};

template <class T>
nb::object take_result(std::coroutine_handle<PromiseBase> h) {
    auto& p = static_cast<TaskPromise<T>&>(h.promise());
    if constexpr (std::is_void_v<T>) {
        return nb::none();
    } else {
        return nb::cast(std::move(*p.value));
    }
}

nb::object wrap_handle(std::coroutine_handle<PromiseBase> h, nb::object (*take)(std::coroutine_handle<PromiseBase>),
                       const char* name);
}  // namespace detail

template <class U>
auto PromiseBase::await_transform(Task<U>&& task, std::source_location loc) noexcept {
    note(loc);
    return detail::OwningTaskAwaiter<U>(std::move(task));
}

template <class O>
    requires(std::is_base_of_v<nb::object, O> && !std::is_reference_v<O>)
PyAwaiter PromiseBase::await_transform(O&& awaitable, std::source_location loc) {
    note(loc);
    return PyAwaiter(nb::object(std::move(awaitable)));
}

namespace detail {
// A parameter whose copy in the frame owns a Python reference: a Python object taken by value.
// A reference parameter refers to an object someone else owns; reporting it would let the
// collector free an object that is still in use.
template <class P>
inline constexpr bool owns_python_ref_v = !std::is_reference_v<P> && std::is_base_of_v<nb::object, std::remove_cv_t<P>>;

template <std::size_t N>
struct ParamSlots {
    const nb::handle* at[N];
};
template <>
struct ParamSlots<0> {};

template <class... P>
struct TypeList {};
template <class First, class... Rest>
TypeList<Rest...> drop_first(TypeList<First, Rest...>);

// The promise of a Task<T> coroutine taking `Args` (the object parameter first, for member
// functions and lambdas). C++ constructs it from the frame's parameter copies; it records where
// those of Python object type live. The declared types, not the lvalues the constructor
// receives, tell a by-value parameter from a reference.
template <class T, class... Args>
struct FramePromise : TaskPromise<T> {
    static constexpr std::size_t kOwned = (std::size_t{owns_python_ref_v<Args>} + ... + 0);
    static_assert(kOwned < 256, "too many Python object parameters for one coroutine");
    [[no_unique_address]] ParamSlots<kOwned> slots;

    explicit FramePromise(const std::remove_reference_t<Args>&... args) noexcept {
        record(TypeList<Args...>{}, args...);
    }
    // clang passes a lambda's parameters without the closure object the traits name first.
    template <class... V>
        requires(sizeof...(V) + 1 == sizeof...(Args))
    explicit FramePromise(const V&... args) noexcept {
        record(decltype(drop_first(TypeList<Args...>{})){}, args...);
    }

private:
    template <class... P, class... V>
    void record(TypeList<P...>, const V&... args) noexcept {
        if constexpr (kOwned > 0) {
            std::size_t i = 0;
            (record_one<P>(args, i), ...);
            const PromiseBase* base = this;
            this->param_offset = static_cast<std::uint16_t>(reinterpret_cast<const char*>(slots.at) -
                                                            reinterpret_cast<const char*>(base));
            this->param_count = static_cast<std::uint8_t>(kOwned);
        }
    }
    template <class P, class V>
    void record_one(const V& v, std::size_t& i) noexcept {
        if constexpr (owns_python_ref_v<P>) slots.at[i++] = &v;
    }
};
}  // namespace detail

// Gives a task to Python as a coroutine object. `name` becomes its __name__/__qualname__.
template <class T>
nb::object wrap(Task<T>&& task, const char* name = nullptr) {
    auto h = task.release();
    return detail::wrap_handle(std::coroutine_handle<PromiseBase>::from_address(h.address()), &detail::take_result<T>,
                               name);
}

// The Python type of wrapped tasks.
PyTypeObject* coroutine_type() noexcept;
bool is_coroutine(nb::handle o) noexcept;

// Registers the runtime's coroutine type, named for `host` (the package of the extension);
// called once from the module's initialisation.
void init_coroutines(std::string_view host);

}  // namespace tolva::rt

// Every Task<T> coroutine gets the promise that records its Python object parameters.
template <class T, class... Args>
struct std::coroutine_traits<tolva::rt::Task<T>, Args...> {
    using promise_type = tolva::rt::detail::FramePromise<T, Args...>;
    // Frames are handled through handles of their base promise types (Task<T>::handle_type,
    // PromiseBase for the driver): the promise must sit where those expect it.
    static_assert(alignof(promise_type) == alignof(tolva::rt::PromiseBase) &&
                      alignof(tolva::rt::TaskPromise<T>) == alignof(tolva::rt::PromiseBase),
                  "the promise's alignment decides its place in the frame");
};

namespace nanobind::detail {
// Returning a Task from a bound function hands Python a coroutine object.
template <class T>
struct type_caster<tolva::rt::Task<T>> {
    NB_TYPE_CASTER(tolva::rt::Task<T>, const_name("collections.abc.Coroutine"))
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(tolva::rt::Task<T>&& t, rv_policy, cleanup_list*) noexcept {
        try {
            return tolva::rt::wrap(std::move(t)).release();
        } catch (python_error& e) {
            e.restore();
            return handle();
        }
    }
    static handle from_cpp(tolva::rt::Task<T>& t, rv_policy p, cleanup_list* l) noexcept {
        return from_cpp(std::move(t), p, l);
    }
};
}  // namespace nanobind::detail
