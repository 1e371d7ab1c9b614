#include "runtime/loop_release.hpp"

#include "runtime/asyncio.hpp"
#include "runtime/classes.hpp"

namespace tolva::rt {

namespace {

// The releases asked for and not yet run to their end: kept here, since their owners may be gone
// and the loop holds what registered with its hooks only weakly. Made on first use and kept for the
// process. Touched with the GIL only.
nb::handle pending_releases() {
    static PyObject* kept = nullptr;
    if (!kept) {
        kept = PySet_New(nullptr);
        if (!kept) throw nb::python_error();
    }
    return kept;
}

bool has_finished(nb::handle release) { return truthy(release.attr("_finished")); }

// One run of `cleanup`. An end other than a cancellation (it returned or failed) finishes the
// release; a run the loop's shutdown cut short leaves it to be run again.
Task<void> run_cleanup(nb::object release, nb::object cleanup) {
    auto out = co_await capture(cleanup());
    if (out || !out.cancelled()) {
        release.attr("_finished") = true;
        pending_releases().attr("discard")(release);
    }
    if (!out) out.rethrow();
}

// The task of the run under way, started (with `cleanup`) unless one is; None once finished.
nb::object run_task(nb::handle release, nb::object cleanup) {
    if (has_finished(release)) return nb::none();
    nb::object task = release.attr("_task");
    if (!task.is_none() && !truthy(task.attr("done")())) return task;
    pending_releases().attr("add")(release);
    task = spawn(run_cleanup(nb::borrow(release), std::move(cleanup)), "tolvacu-loop-release");
    release.attr("_task") = task;
    return task;
}

nb::object release_init(nb::object self, nb::object cleanup, nb::object loop) {
    self.attr("_cleanup") = cleanup;
    self.attr("_loop") = loop;
    self.attr("_task") = nb::none();
    self.attr("_finished") = false;
    // The loop's shutdown closes it (see the header comment).
    nb::object firstiter = cached_import("sys", "get_asyncgen_hooks")().attr("firstiter");
    if (!firstiter.is_none()) firstiter(self);
    return nb::none();
}

// What the loop's shutdown awaits: the run to its end, run again once when the shutdown's
// cancellation of every task cut it short.
Task<void> release_aclose(nb::object self) {
    for (int run = 1;; ++run) {
        Local task = run_task(self, self.attr("_cleanup"));
        if (task.is_none()) co_return;
        auto out = co_await capture(to_completion(task));
        if (out || has_finished(self) || run >= 2) {
            if (!out) out.rethrow();
            co_return;
        }
    }
}

}  // namespace

nb::object define_loop_release(nb::module_ module, const char* name, const char* docstring) {
    ClassBuilder b(name, module);
    b.doc(docstring);
    b.def("__init__", "self, cleanup, loop", &release_init);
    b.def("aclose", "self", &release_aclose, doc("Run the cleanup unless it has run, or wait for the run under way."));
    return b.build();
}

Task<void> release_now(nb::object release, nb::object cleanup) {
    Local task = run_task(release, cleanup.is_valid() ? cleanup : nb::object(release.attr("_cleanup")));
    if (task.is_none()) co_return;
    co_await to_completion(task);
}

void release_dropped(nb::object release) {
    if (has_finished(release)) return;
    nb::object loop = release.attr("_loop");
    if (loop.is_none() || truthy(loop.attr("is_closed")())) return;
    pending_releases().attr("add")(release);
    nb::object start = nb::cpp_function([release]() { (void)run_task(release, release.attr("_cleanup")); });
    try {
        loop.attr("call_soon_threadsafe")(start);
    } catch (nb::python_error& e) {
        // The loop closed meanwhile: nothing runs on it any more.
        if (!e.matches(PyExc_RuntimeError)) throw;
        pending_releases().attr("discard")(release);
    }
}

void dismiss_release(nb::handle release) {
    release.attr("_finished") = true;
    pending_releases().attr("discard")(release);
}

}  // namespace tolva::rt
