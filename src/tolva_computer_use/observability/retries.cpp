// tolva_computer_use.observability.retries: ready-made retry policies for calls to remote
// services that can fail for a moment (sandbox provisioning, desktop actions, object-store
// transfers).
//
// The machinery is tenacity's: a policy is its `retry` decorator with a family predicate, an
// attempt limit, jittered exponential pauses and its standard before-sleep log line. Our C++
// coroutine methods count as coroutine functions for inspect, so tenacity picks its asyncio
// path for them and pauses with asyncio.sleep. Failures that would fail the same way on every
// attempt (credentials refused, request rejected, store misconfigured) are never retried.
//
// tenacity is optional: without it every policy leaves the method as it is, and the process is
// told once that retries are off.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/observability/retries.hpp"

#include <array>
#include <optional>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::retries {

namespace {

constexpr const char* kRetriesLoggerName = "tolva_computer_use.retries";
constexpr const char* kTenacityMissing =
    "retries_disabled: tenacity is not installed; install tolva-computer-use[retries]";

// The module keeps its state (`logger`, `_warned_tenacity_missing`) in ordinary attributes so
// that it reads the way it would in Python; held for the life of the process.
PyObject* g_retries_module = nullptr;
// SandboxAuthError, SandboxRejectedError, ArtifactConfigError: never worth another attempt.
PyObject* g_never_retried = nullptr;

nb::handle retries_module() { return nb::handle(g_retries_module); }

nb::object error_class(const char* name) { return rt::import_submodule("errors").attr(name); }

bool is_instance(nb::handle obj, nb::handle classes) {
    int r = PyObject_IsInstance(obj.ptr(), classes.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object is_retryable(nb::tuple error_types) {
    nb::handle never = g_never_retried;
    return rt::function(
        [error_types, never](nb::handle exc) -> bool {
            // The family test comes first: the exclusions only narrow the family.
            if (!is_instance(exc, error_types)) return false;
            return !is_instance(exc, never);
        },
        {"predicate", "_is_retryable.<locals>.predicate", "tolva_computer_use.observability.retries"},
        nb::arg("exception").none());
}

void warn_tenacity_missing() {
    nb::handle m = retries_module();
    if (nb::cast<bool>(nb::bool_(m.attr("_warned_tenacity_missing")))) return;
    // Set before writing, so a handler that itself decorates something cannot warn twice.
    m.attr("_warned_tenacity_missing") = true;
    m.attr("logger").attr("warning")(kTenacityMissing);
}

// The five facilities a policy is built from, or nullopt when tenacity, or any one of them,
// cannot be loaded.
struct TenacityFacilities {
    nb::object retry, retry_if_exception, stop_after_attempt, wait_exponential_jitter, before_sleep_log;
};

std::optional<TenacityFacilities> load_tenacity() {
    nb::object tenacity;
    try {
        tenacity = nb::module_::import_("tenacity");
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ImportError)) return std::nullopt;
        throw;
    }
    constexpr std::array<const char*, 5> names = {"retry", "retry_if_exception", "stop_after_attempt",
                                                  "wait_exponential_jitter", "before_sleep_log"};
    std::array<nb::object, 5> found;
    for (size_t i = 0; i < names.size(); ++i) {
        PyObject* attr = PyObject_GetAttrString(tenacity.ptr(), names[i]);
        if (!attr) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                return std::nullopt;
            }
            throw nb::python_error();
        }
        found[i] = nb::steal(attr);
    }
    return TenacityFacilities{found[0], found[1], found[2], found[3], found[4]};
}

// tenacity 9.2 renamed the base of wait_exponential_jitter from `initial` to `multiplier` and
// warns about the old name; older releases know only `initial`. Same formula either way.
nb::object exponential_jitter(nb::handle factory, double initial, double max_wait, double jitter) {
    try {
        return factory(nb::arg("multiplier") = initial, nb::arg("max") = max_wait, nb::arg("jitter") = jitter);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    return factory(nb::arg("initial") = initial, nb::arg("max") = max_wait, nb::arg("jitter") = jitter);
}

nb::object make_retry(nb::object error_types, long max_attempts, double initial, double max_wait, double jitter) {
    // Checked here rather than at the first failure, where a TypeError from isinstance would
    // replace the error being reported.
    constexpr const char* refused = "error_types must be a tuple of exception classes";
    if (!nb::isinstance<nb::tuple>(error_types)) rt::raise(PyExc_TypeError, refused);
    for (nb::handle t : nb::borrow<nb::tuple>(error_types)) {
        if (!PyExceptionClass_Check(t.ptr())) rt::raise(PyExc_TypeError, refused);
    }

    std::optional<TenacityFacilities> t = load_tenacity();
    if (!t) {
        warn_tenacity_missing();
        return retries_module().attr("_noop");
    }
    nb::handle warning = rt::cached_import("logging", "WARNING");
    return t->retry(nb::arg("retry") = t->retry_if_exception(is_retryable(nb::borrow<nb::tuple>(error_types))),
                    nb::arg("stop") = t->stop_after_attempt(max_attempts),
                    nb::arg("wait") = exponential_jitter(t->wait_exponential_jitter, initial, max_wait, jitter),
                    nb::arg("before_sleep") = t->before_sleep_log(retries_module().attr("logger"), warning),
                    nb::arg("reraise") = true);
}

nb::object preset(const char* family, long max_attempts, double initial, double max_wait) {
    return make_retry(nb::make_tuple(error_class(family)), max_attempts, initial, max_wait, 1.0);
}

nb::object preset_provision() { return preset("SandboxProvisionError", 3, 2.0, 60.0); }
nb::object preset_artifact() { return preset("ArtifactStoreError", 4, 1.0, 30.0); }
nb::object preset_desktop() { return preset("DesktopError", 2, 0.5, 5.0); }

void init_retries(nb::module_ m) {
    g_retries_module = m.inc_ref().ptr();
    g_never_retried = nb::make_tuple(error_class("SandboxAuthError"), error_class("SandboxRejectedError"),
                                     error_class("ArtifactConfigError"))
                          .release()
                          .ptr();

    m.attr("logger") = rt::cached_import("logging", "getLogger")(kRetriesLoggerName);
    m.attr("_warned_tenacity_missing") = false;

    rt::def(m, "_noop", [](nb::object fn) { return fn; }, nb::arg("fn").none());
    rt::def(m, "_is_retryable", &is_retryable, nb::arg("error_types"));
    rt::def(m, "_warn_tenacity_missing", &warn_tenacity_missing);
    rt::def(m, "_make_retry", &make_retry, nb::arg("error_types").none(), nb::kw_only(), nb::arg("max_attempts"),
            nb::arg("initial"), nb::arg("max_wait"), nb::arg("jitter") = 1.0);
    rt::def(m, "retry_provision", &preset_provision,
            "Retries SandboxProvisionError (not SandboxAuthError or SandboxRejectedError): 3 attempts, "
            "pauses of 2-3 s then 4-5 s.");
    rt::def(m, "retry_artifact", &preset_artifact,
            "Retries ArtifactStoreError (not ArtifactConfigError): 4 attempts, pauses of 1-2, 2-3 and 4-5 s.");
    rt::def(m, "retry_desktop", &preset_desktop, "Retries DesktopError: 2 attempts, one pause of 0.5-1.5 s.");
}

}  // namespace

}  // namespace tolva::cu::retries

namespace tolva::cu {

namespace {
nb::object named_retry_policy(const char* factory) {
    return rt::import_submodule("observability.retries").attr(factory)();
}
}  // namespace

nb::object retry_provision() { return named_retry_policy("retry_provision"); }
nb::object retry_artifact() { return named_retry_policy("retry_artifact"); }
nb::object retry_desktop() { return named_retry_policy("retry_desktop"); }

}  // namespace tolva::cu

TOLVA_SUBMODULE("observability.retries", tolva::cu::retries::init_retries);
