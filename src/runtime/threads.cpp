#include "runtime/threads.hpp"

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tolva::rt {

namespace {

struct Pending {
    SafeRef loop;
    SafeRef future;
    std::shared_ptr<std::atomic<bool>> cancelled;
    detail::Work work;
};

// A worker waiting for work, woken by itself: the pool wakes the one that went idle last. Its
// thread has just run and is likely still on a processor with its caches warm; one idle for
// long is woken only when every other worker is busy (on a virtual machine waking a cold thread
// can wait for a processor for milliseconds).
struct Idle {
    std::condition_variable cv;
    bool woken = false;
};

struct Pool {
    std::mutex mu;
    std::vector<Idle*> idle;  // the workers waiting, the one that went idle last at the back
    std::deque<Pending> queue;
    std::vector<SafeRef> threads;  // threading.Thread objects
    bool started = false;
    bool stopping = false;
    size_t size = 4;
};

// Outlives static destruction; joined at atexit. A forked child has only the thread that forked:
// the pool's workers are gone there, and its lock may be held by one of them for good. The child
// starts from a new pool (renew_after_fork) and leaves the old one as it is: its queue holds the
// parent's work, for futures of loops that the child never runs, and is never run nor released.
Pool*& current_pool() {
    static Pool* p = new Pool();
    return p;
}

Pool& pool() { return *current_pool(); }

// Set once in the process that first starts a pool, and inherited by its forked children, whose
// interpreter keeps the registrations made before the fork.
bool exit_and_fork_hooks = false;

// How long the exit waits on a worker between two looks for a signal that came meanwhile.
constexpr double kExitJoinSliceSeconds = 0.1;

void renew_after_fork() { current_pool() = new Pool(); }

// Hands the outcome to the loop thread; the callback there sets it only on a pending future.
void deliver(Pending& job, detail::Deliver result, std::exception_ptr error) {
    nb::gil_scoped_acquire gil;
    if (Py_IsFinalizing()) return;
    try {
        nb::object future = job.future.get();
        nb::object callback = nb::cpp_function([future, result = std::move(result), error]() {
            if (nb::cast<bool>(future.attr("done")())) return;
            try {
                if (error) std::rethrow_exception(error);
                future.attr("set_result")(result());
            } catch (nb::python_error& e) {
                if (is_cancellation(e)) throw;
                future.attr("set_exception")(e.value());
            } catch (...) {
                future.attr("set_exception")(exception_object(std::current_exception()));
            }
        });
        job.loop.get().attr("call_soon_threadsafe")(callback);
    } catch (nb::python_error&) {
        // The loop is closed: nobody is waiting for this result any more.
    }
    job.future.reset();
    job.loop.reset();
}

// Runs on a worker's own thread, called with the GIL and returning with it. Workers are Python
// threads so that each has one interpreter thread state for its whole life, made by the thread
// that starts it, under the GIL. A thread that has none gets a fresh one from every
// PyGILState_Ensure and drops it again: an allocation without the GIL each time, which on
// CPython 3.13.0 races with tracemalloc.stop() and crashes. Every acquisition on the worker
// (delivery, SafeRef, to_thread_py's jobs) now reuses its state, so a job's threading.local()
// values also stay for the worker's next job.
void worker_main() {
    Pool& p = pool();
    // Back with the GIL however the loop ends: Thread.run's caller expects to hold it.
    struct Released {
        PyThreadState* state = PyEval_SaveThread();
        ~Released() { PyEval_RestoreThread(state); }
    } released;
    Idle me;
    for (;;) {
        Pending job;
        {
            std::unique_lock lock(p.mu);
            while (!p.stopping && p.queue.empty()) {
                me.woken = false;
                p.idle.push_back(&me);
                me.cv.wait(lock, [&] { return me.woken || p.stopping; });
                // Still listed when the pool stops: never left behind for a wake-up.
                if (auto at = std::find(p.idle.begin(), p.idle.end(), &me); at != p.idle.end()) p.idle.erase(at);
            }
            if (p.stopping) break;
            job = std::move(p.queue.front());
            p.queue.pop_front();
        }
        if (job.cancelled->load()) continue;  // SafeRef drops the references with the GIL
        detail::Deliver result;
        std::exception_ptr error;
        try {
            result = job.work(*job.cancelled);
        } catch (...) {
            error = std::current_exception();
        }
        job.work = nullptr;
        deliver(job, std::move(result), std::move(error));
    }
}

// Daemon threads: interpreter exit joins non-daemon threads before atexit handlers run, and
// these stop only in ours (shutdown_workers), which joins them. Each is recorded as soon as it
// runs, so that a failure to start the next one leaves none unjoined.
void start_workers(Pool& p) {
    nb::handle thread_type = cached_import("threading", "Thread");
    nb::object target = nb::cpp_function([] { worker_main(); });
    for (size_t i = 0; i < p.size; ++i) {
        nb::object t = thread_type(nb::arg("target") = target, nb::arg("name") = "tolva-worker-" + std::to_string(i),
                                   nb::arg("daemon") = true);
        t.attr("start")();
        std::lock_guard lock(p.mu);
        p.threads.emplace_back(std::move(t));
    }
}

// Ends the process at once by SIGINT's default action, its standard streams flushed first.
void end_by_interrupt() {
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            nb::object out = import_attr("sys", stream);
            if (!out.is_none()) out.attr("flush")();
        } catch (nb::python_error&) {
            // A closed stream, or another signal meanwhile: the process ends all the same.
        }
    }
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
}

}  // namespace

namespace detail {
nb::object submit(Work work) {
    Pool& p = pool();
    nb::object loop = cached_import("asyncio", "get_running_loop")();
    nb::object future = loop.attr("create_future")();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    future.attr("add_done_callback")(nb::cpp_function([flag](nb::object f) {
        if (nb::cast<bool>(f.attr("cancelled")())) flag->store(true);
    }));
    bool first = false;
    {
        std::lock_guard lock(p.mu);
        if (p.stopping) throw std::runtime_error("the worker pool has shut down");
        first = !std::exchange(p.started, true);
        p.queue.push_back(Pending{SafeRef(loop), SafeRef(future), flag, std::move(work)});
        if (!p.idle.empty()) {
            Idle* worker = p.idle.back();
            p.idle.pop_back();
            worker->woken = true;
            worker->cv.notify_one();
        }
    }
    if (first) {
        // Outside the lock: Thread.start() waits for the new thread, which needs the GIL first.
        if (!std::exchange(exit_and_fork_hooks, true)) {
            cached_import("atexit", "register")(nb::cpp_function([] { shutdown_workers(); }));
            // os.fork and multiprocessing's 'fork' call it in the child, with the GIL, before any
            // code of the child runs; a fork that execs at once (subprocess) never does.
            cached_import("os", "register_at_fork")(nb::arg("after_in_child") =
                                                        nb::cpp_function([] { renew_after_fork(); }));
        }
        start_workers(p);
    }
    return future;
}
}  // namespace detail

nb::object to_thread_py(nb::object fn, nb::args args, nb::kwargs kwargs) {
    nb::object ctx = nb::steal(PyContext_CopyCurrent());
    if (!ctx.is_valid()) throw nb::python_error();
    auto call = std::make_shared<SafeRef>(nb::make_tuple(ctx, fn, args, kwargs));
    return detail::submit([call](const std::atomic<bool>&) -> detail::Deliver {
        nb::gil_scoped_acquire gil;
        nb::tuple parts = nb::borrow<nb::tuple>(call->get());
        auto outcome = std::make_shared<SafeRef>();
        bool failed = false;
        try {
            nb::object runner = parts[0].attr("run");
            nb::object value = runner(parts[1], *nb::borrow<nb::args>(parts[2]), **nb::borrow<nb::kwargs>(parts[3]));
            *outcome = SafeRef(std::move(value));
        } catch (nb::python_error& e) {
            // Keep the exception object, not the C++ wrapper, so no Python state is released
            // off the GIL.
            *outcome = SafeRef(nb::borrow(e.value()));
            failed = true;
        }
        call->reset();
        return [outcome, failed]() -> nb::object {
            if (failed) raise_instance(outcome->get());
            return outcome->get();
        };
    });
}

size_t worker_count() noexcept { return pool().size; }

void shutdown_workers() noexcept {
    Pool& p = pool();
    std::vector<SafeRef> threads;
    std::deque<Pending> dropped;
    {
        std::lock_guard lock(p.mu);
        p.stopping = true;
        threads.swap(p.threads);
        dropped.swap(p.queue);
        for (Idle* worker : p.idle) worker->cv.notify_one();
    }
    nb::gil_scoped_acquire gil;
    for (auto& t : threads) {
        // Thread.join lets go of the GIL while it waits: a worker finishing a job needs it. The
        // interpreter never finalizes beside a worker still in a job: a thread that takes the GIL
        // back after that is ended by the interpreter from inside the job's frames.
        for (;;) {
            try {
                // A slice at a time: a Ctrl-C that lands as the wait begins (and so cuts no wait
                // short) is seen when the slice ends, not once the job has.
                t.get().attr("join")(kExitJoinSliceSeconds);
                if (PyErr_CheckSignals() < 0) throw nb::python_error();
                if (!truthy(t.get().attr("is_alive")())) break;
            } catch (nb::python_error& e) {
                // Ctrl-C while the exit waits on a job under way (a create that takes seconds)
                // means "stop now": the process ends by SIGINT, as Python ends one whose program
                // was interrupted, without waiting for the job.
                if (e.matches(PyExc_KeyboardInterrupt)) end_by_interrupt();
                e.discard_as_unraisable("joining a worker thread");
            }
        }
    }
    threads.clear();
    dropped.clear();
}

}  // namespace tolva::rt
