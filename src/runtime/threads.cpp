#include "runtime/threads.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tolva::rt {

namespace {

struct Pending {
    SafeRef loop;
    SafeRef future;
    std::shared_ptr<std::atomic<bool>> cancelled;
    detail::Work work;
};

struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Pending> queue;
    std::vector<std::thread> threads;
    bool started = false;
    bool stopping = false;
    size_t size = 4;
};

Pool& pool() {
    static auto* p = new Pool();  // outlives static destruction; joined at atexit
    return *p;
}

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

void worker_main() {
    Pool& p = pool();
    for (;;) {
        Pending job;
        {
            std::unique_lock lock(p.mu);
            p.cv.wait(lock, [&] { return p.stopping || !p.queue.empty(); });
            if (p.stopping) return;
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

void start_locked(Pool& p) {
    p.started = true;
    for (size_t i = 0; i < p.size; ++i) p.threads.emplace_back(worker_main);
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
        if (!p.started) {
            start_locked(p);
            first = true;
        }
        p.queue.push_back(Pending{SafeRef(loop), SafeRef(future), flag, std::move(work)});
    }
    p.cv.notify_one();
    if (first) cached_import("atexit", "register")(nb::cpp_function([] { shutdown_workers(); }));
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
    std::vector<std::thread> threads;
    std::deque<Pending> dropped;
    {
        std::lock_guard lock(p.mu);
        p.stopping = true;
        threads.swap(p.threads);
        dropped.swap(p.queue);
    }
    p.cv.notify_all();
    {
        // Workers finishing a job need the GIL to hand it back.
        std::optional<nb::gil_scoped_release> release;
        if (PyGILState_Check()) release.emplace();
        for (auto& t : threads) t.join();
    }
    dropped.clear();
}

}  // namespace tolva::rt
