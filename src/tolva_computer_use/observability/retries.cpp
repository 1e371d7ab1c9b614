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
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <random>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::retries {

namespace {

constexpr const char* kModuleName = "tolva_computer_use.observability.retries";
constexpr const char* kRetriesLoggerName = "tolva_computer_use.retries";
constexpr const char* kTenacityMissing =
    "retries_disabled: tenacity is not installed; install tolva-computer-use[retries]";

// The module keeps its state (`logger`, `_warned_tenacity_missing`) in ordinary attributes so
// that it reads the way it would in Python.
rt::Pinned retries_module;
// SandboxAuthError, SandboxRejectedError, ArtifactConfigError: never worth another attempt.
rt::Pinned never_retried;
rt::Pinned before_sleep_warning;

nb::object is_retryable(nb::tuple error_types) {
    nb::handle never = never_retried;
    return rt::function(
        [error_types, never](nb::handle exc) -> bool {
            // The family test comes first: the exclusions only narrow the family. An error the kit
            // marks as final (a refusal that no attempt can change) is not tried again either.
            return rt::is_instance(exc, error_types) && !rt::is_instance(exc, never) &&
                   !rt::truthy(rt::attr_or_none(exc, "_final"));
        },
        {"predicate", "_is_retryable.<locals>.predicate", kModuleName}, rt::Sig("exception"));
}

void warn_tenacity_missing() {
    nb::handle m = retries_module;
    if (rt::truthy(m.attr("_warned_tenacity_missing"))) return;
    // Set before writing, so a handler that itself decorates something cannot warn twice.
    m.attr("_warned_tenacity_missing") = true;
    m.attr("logger").attr("warning")(kTenacityMissing);
}

// The four facilities a policy is built from, looked up at each use, or nullopt when tenacity,
// or any one of them, cannot be loaded.
struct TenacityFacilities {
    nb::object retry, retry_if_exception, stop_after_attempt, wait_exponential_jitter;
};

std::optional<TenacityFacilities> load_tenacity() {
    constexpr std::array<const char*, 4> names = {"retry", "retry_if_exception", "stop_after_attempt",
                                                  "wait_exponential_jitter"};
    std::array<nb::object, 4> found;
    for (size_t i = 0; i < names.size(); ++i) {
        auto facility = rt::try_import_attr("tenacity", names[i]);
        if (!facility) return std::nullopt;
        found[i] = std::move(*facility);
    }
    return TenacityFacilities{found[0], found[1], found[2], found[3]};
}

// The warning before each pause: tenacity's own before-sleep line ("Retrying <fn> in <s> seconds as
// it raised <Type>: <text>."), written to the same logger at WARNING, but masked first: the
// failure's text may quote a secret of the run, or one its error remembers.
void warn_before_sleep(nb::object retry_state) {
    nb::object outcome = retry_state.attr("outcome");
    nb::object error = nb::none();
    nb::object text;
    if (rt::truthy(outcome.attr("failed"))) {
        error = outcome.attr("exception")();
        text = nb::str("raised {}: {}").format(error.type().attr("__name__"), error);
    } else {
        text = nb::str("returned {}").format(outcome.attr("result")());
    }
    // Named and timed as tenacity's own line does it.
    nb::object get_fn_name = rt::attr_or_none(retry_state, "get_fn_name");
    nb::object name;
    if (!get_fn_name.is_none()) {
        name = get_fn_name();
    } else {
        nb::object fn = retry_state.attr("fn");
        name = fn.is_none() ? nb::object(nb::str("<unknown>"))
                            : rt::import_attr("tenacity._utils", "get_callback_name")(fn);
    }
    nb::object seconds =
        nb::steal(PyUnicode_Format(nb::str("%.3g").ptr(), retry_state.attr("next_action").attr("sleep").ptr()));
    if (!seconds.is_valid()) throw nb::python_error();
    nb::object line = nb::str("Retrying {} in {} seconds as it {}.").format(name, seconds, text);
    nb::object masked = mask_output(line, error);
    retries_module.get().attr("logger").attr("log")(rt::cached_import("logging", "WARNING"), masked);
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
        return retries_module.get().attr("_noop");
    }
    return t->retry(nb::arg("retry") = t->retry_if_exception(is_retryable(nb::borrow<nb::tuple>(error_types))),
                    nb::arg("stop") = t->stop_after_attempt(max_attempts),
                    nb::arg("wait") = exponential_jitter(t->wait_exponential_jitter, initial, max_wait, jitter),
                    nb::arg("before_sleep") = before_sleep_warning.get(), nb::arg("reraise") = true);
}

nb::object preset(ErrorRef family, long max_attempts, double initial, double max_wait) {
    return make_retry(nb::make_tuple(family.cls()), max_attempts, initial, max_wait, 1.0);
}

void init_retries(nb::module_ m) {
    retries_module = m;
    rt::import_submodule("errors");
    never_retried = nb::make_tuple(err::SandboxAuthError, err::SandboxRejectedError, err::ArtifactConfigError);

    m.attr("logger") = rt::cached_import("logging", "getLogger")(kRetriesLoggerName);
    before_sleep_warning = rt::function(&warn_before_sleep, {"_warn_before_sleep", "_warn_before_sleep", kModuleName},
                                        rt::Sig("retry_state"));
    m.attr("_warn_before_sleep") = before_sleep_warning.get();
    m.attr("_warned_tenacity_missing") = false;

    rt::def(m, "_noop", "fn", [](nb::object fn) { return fn; });
    rt::def(m, "_is_retryable", "error_types", &is_retryable);
    rt::def(m, "_warn_tenacity_missing", "", &warn_tenacity_missing);
    rt::def(m, "_make_retry", "error_types, *, max_attempts, initial, max_wait, jitter=1.0", &make_retry);
    rt::def(m, "retry_provision", "", &retry_provision,
            rt::doc("Retries SandboxProvisionError (not SandboxAuthError or SandboxRejectedError): 3 attempts, "
                    "pauses of 2-3 s then 4-5 s."));
    rt::def(m, "retry_artifact", "", &retry_artifact,
            rt::doc("Retries ArtifactStoreError (not ArtifactConfigError): 4 attempts, pauses of 1-2, 2-3 and 4-5 s."));
    rt::def(m, "retry_desktop", "", &retry_desktop,
            rt::doc("Retries DesktopError: 2 attempts, one pause of 0.5-1.5 s."));
}

}  // namespace

}  // namespace tolva::cu::retries

namespace tolva::cu {

nb::object retry_provision() {
    return retries::make_retry(nb::make_tuple(err::SandboxProvisionError.cls()), kProvisionRetry.attempts,
                               kProvisionRetry.initial, kProvisionRetry.max_wait, kProvisionRetry.jitter);
}

double RetrySchedule::pause(long failed) const {
    thread_local std::mt19937_64 bits{std::random_device{}()};
    double drawn = std::uniform_real_distribution<double>(0.0, jitter)(bits);
    return std::min(initial * std::pow(2.0, static_cast<double>(failed - 1)) + drawn, max_wait);
}
nb::object retry_artifact() { return retries::preset(err::ArtifactStoreError, 4, 1.0, 30.0); }
nb::object retry_desktop() { return retries::preset(err::DesktopError, 2, 0.5, 5.0); }

}  // namespace tolva::cu

TOLVA_SUBMODULE("observability.retries", tolva::cu::retries::init_retries);
