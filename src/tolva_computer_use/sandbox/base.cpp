// tolva_computer_use.sandbox.base: the one abstract desktop sandbox every provider derives from,
// and the aids remote providers use to find sandboxes that a failed create request left behind.
//
// BaseSandbox holds no state. Its members come in the order callers read them in a class
// listing; the eighteen abstract ones have no behaviour a caller can reach, the optional ones
// either work (release_ref, wait_for_stream_ready, extra_tools) or refuse with the standard
// not-implemented error naming the most derived class, so that a caller learns what is missing
// from the error itself.
//
// The module's other rooms have files of their own beside this one: the life of a remote
// provider's sandbox, with the attempt aids registered here (`_remote_life.cpp`) and the hold of its
// live sandbox (`_remote_hold.cpp`), and the check of a sandbox's screenshots
// (`_screenshot_check.cpp`).
#include "tolva_computer_use/sandbox/base.hpp"

#include "tolva_computer_use/sandbox/_remote_life.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/errors.hpp"

#include <climits>
#include <string>
#include <string_view>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::sandbox_base {

rt::Pinned base_class;

nb::dict model_dump(nb::object self) {
    nb::dict out;
    out["type"] = rt::str_of(rt::type_name_of(self));
    return out;
}

// The optional operations a provider may leave out. Each refuses when awaited, whatever it is
// given.
rt::Task<nb::object> snapshot(nb::object self) {
    refuse_unsupported(self, "snapshot");
    co_return nb::none();
}
rt::Task<nb::object> resume_from(nb::object self, nb::object, nb::object) {
    refuse_unsupported(self, "resume_from");
    co_return nb::none();
}
rt::Task<nb::object> delete_snapshot(nb::object self, nb::object) {
    refuse_unsupported(self, "delete_snapshot");
    co_return nb::none();
}
rt::Task<nb::object> read_file(nb::object self, nb::object) {
    refuse_unsupported(self, "read_file");
    co_return nb::none();
}
rt::Task<nb::object> write_file(nb::object self, nb::object, nb::object) {
    refuse_unsupported(self, "write_file");
    co_return nb::none();
}
rt::Task<nb::object> run_command(nb::object self, nb::object) {
    refuse_unsupported(self, "run_command");
    co_return nb::none();
}
rt::Task<nb::object> get_cursor_position(nb::object self) {
    refuse_unsupported(self, "get_cursor_position");
    co_return nb::none();
}

// The kind is the provider's business; the base only knows snapshots. Looked up on the instance,
// so that a provider's own delete_snapshot is what runs.
rt::Task<nb::object> release_ref(nb::object self, nb::object ref, nb::object) {
    co_await self.attr("delete_snapshot")(ref);
    co_return nb::none();
}

rt::Task<bool> wait_for_stream_ready(nb::object, nb::object) { co_return true; }

void init(nb::module_ m) {
    m.attr("__doc__") = "The abstract desktop sandbox, and the provisioning aids of the remote providers.";
    m.attr("ATTEMPT_TAG_KEY") = kAttemptTagKey;
    m.attr("REAP_POLL_ATTEMPTS") = kReapPollAttempts;
    m.attr("REAP_POLL_INTERVAL_SECONDS") = kReapPollIntervalSeconds;
    m.attr("HOLD_LEASE_SECONDS") = kHoldLeaseSeconds;
    remote_life::define_hold_release(m);
    remote_life::define_create_release(m);

    rt::ClassBuilder b("BaseSandbox", m);
    b.base(rt::cached_import("abc", "ABC"));
    b.doc(
        "A desktop sandbox: a screen to capture, a pointer and keyboard to drive, a live view to watch and, "
        "where the backend allows, snapshots, files, shell commands and the pointer position.");
    b.attr("deletes_snapshots", nb::bool_(true));
    b.def("model_dump", "self", &model_dump);
    b.def_abstract("provision", "self", rt::Async);
    b.def_abstract("destroy", "self", rt::Async);
    b.def_property("supports_persistence", [](nb::object) { return false; });
    b.def_property("sandbox_id", [](nb::object) { return nb::none(); });
    b.def("snapshot", "self", &snapshot);
    b.def("resume_from", "self, ref, kind='snapshot'", &resume_from);
    b.def("delete_snapshot", "self, ref", &delete_snapshot);
    b.def("release_ref", "self, ref, kind='snapshot'", &release_ref);
    b.def_abstract("get_environment", "self", rt::Async);
    b.def_abstract("get_dimensions", "self", rt::Async);
    b.def_abstract("screenshot", "self, text=None", rt::Async);
    b.def_abstract("click", "self, x, y, button='left'", rt::Async);
    b.def_abstract("double_click", "self, x, y", rt::Async);
    b.def_abstract("right_click", "self, x, y", rt::Async);
    b.def_abstract("scroll", "self, x, y, scroll_x, scroll_y", rt::Async);
    b.def_abstract("type", "self, text", rt::Async);
    b.def_abstract("keypress", "self, keys", rt::Async);
    b.def_abstract("move", "self, x, y", rt::Async);
    b.def_abstract("drag", "self, path", rt::Async);
    b.def_abstract("wait", "self, ms=1000", rt::Async);
    b.def_abstract("left_mouse_down", "self, x=None, y=None", rt::Async);
    b.def_abstract("left_mouse_up", "self, x=None, y=None", rt::Async);
    b.def_abstract("get_current_url", "self", rt::Async);
    b.def_abstract_property("stream_url", [](nb::object) { return nb::none(); });
    b.def("wait_for_stream_ready", "self, poll_timeout=15.0", &wait_for_stream_ready);
    b.def("read_file", "self, path", &read_file);
    b.def("write_file", "self, path, data", &write_file);
    b.def("run_command", "self, cmd", &run_command);
    b.def("get_cursor_position", "self", &get_cursor_position);
    b.def("extra_tools", "self", [](nb::object) { return nb::list(); });
    base_class = b.build();

    rt::def(m, "new_attempt_tag", "", &new_attempt_tag,
            rt::doc("A new attempt tag: {ATTEMPT_TAG_KEY: 32 hexadecimal digits of a random UUID}."));
    rt::def(m, "create_may_have_left_sandbox", "exc", &create_may_have_left_sandbox,
            rt::doc("Whether a failed create may still have produced a sandbox (anything but a 4xx other than 408)."));
    rt::def(m, "poll_for_orphans", "find_and_kill", &poll_for_orphans,
            rt::doc("Up to REAP_POLL_ATTEMPTS lookups, REAP_POLL_INTERVAL_SECONDS apart, until one finds sandboxes."));
}

}  // namespace tolva::cu::sandbox_base

namespace tolva::cu {

nb::handle base_sandbox() { return sandbox_base::base_class; }

std::string trimmed(std::string_view text) {
    auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string ascii_lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void refuse_unsupported(nb::handle self, const char* operation) {
    rt::raise(PyExc_NotImplementedError, rt::type_name_of(self) + " does not support " + operation + "()");
}

nb::list take_deletes_failed_at_destroy(nb::handle sandbox) {
    nb::object failed = rt::attr_or_none(sandbox, kDeletesFailedAtDestroy);
    if (!PyList_Check(failed.ptr()) || PyList_GET_SIZE(failed.ptr()) == 0) return nb::list();
    nb::list taken(failed);
    sandbox.attr(kDeletesFailedAtDestroy) = nb::list();
    return taken;
}

nb::object read_file_bound(nb::handle config) {
    nb::object bound = config.is_none() ? nb::none() : rt::attr_or_none(config, "read_file_max_bytes");
    return bound.is_none() ? nb::int_(kReadFileMaxBytes) : bound;
}

long long read_file_limit(nb::handle self) {
    nb::object limit = rt::attr_or_none(self, "_read_file_max_bytes");
    if (limit.is_none()) return kReadFileMaxBytes;
    int overflow = 0;
    long long bound = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (bound == -1 && PyErr_Occurred()) throw nb::python_error();
    // Past any file: a bound a little below the largest count leaves room for the byte read past it.
    return overflow > 0 ? LLONG_MAX / 2 : bound;
}

void refuse_file_size(const std::string& size, long long bound) {
    rt::raise(err::DesktopError, "The file is too large to read: " + size + " bytes, over the bound of " +
                                     std::to_string(bound) + " bytes (the setting read_file_max_bytes).");
}

BoundedRead::BoundedRead(long long bound)
    : bound_(bound), content_(nb::steal(PyByteArray_FromStringAndSize(nullptr, 0))) {
    if (!content_.is_valid()) throw nb::python_error();
}

void BoundedRead::stated(nb::handle size) const {
    if (PyLong_Check(size.ptr()) && rt::compare(size, nb::int_(bound_), Py_GT)) {
        refuse_file_size(rt::utf8(nb::str(size)), bound_);
    }
}

void BoundedRead::add(nb::handle chunk) {
    total_ += static_cast<long long>(rt::Buffer(chunk).bytes().size());
    if (total_ > bound_) refuse_file_size("more than " + std::to_string(bound_), bound_);
    nb::object joined = nb::steal(PySequence_InPlaceConcat(content_.ptr(), chunk.ptr()));
    if (!joined.is_valid()) throw nb::python_error();
}

nb::object BoundedRead::take() {
    nb::object out = nb::steal(PyBytes_FromObject(content_.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

}  // namespace tolva::cu

TOLVA_SUBMODULE("sandbox.base", tolva::cu::sandbox_base::init);
