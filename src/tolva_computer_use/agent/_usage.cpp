// What one task run's model calls cost.
//
// Each run counts its tokens and price in an `_Accum` of its own, made current for the run's
// asyncio task through the context variable `_current`, so that code deep inside a model client
// (the Agent S engines, which hand their caller only the answer's text) finds it without a run
// context at hand. Prices come from litellm's bundled table; litellm is loaded only when a price
// is first asked for, never at the kit's import, and always with its local table
// (LITELLM_LOCAL_MODEL_COST_MAP), so that it never reaches for the network.
//
// The counts are what the model service reported, outside input like the rest of its answer: a
// count that the host's integer conversion refuses, or one below 0 or beyond reason, makes that
// call's usage unknown (a warning says so) rather than failing an answer that is otherwise sound or corrupting the run's totals.
#include "tolva_computer_use/agent/_usage.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <atomic>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::usage {

namespace {

// The module that shows the functions made here, as their qualified names say.
constexpr const char* kHome = "tolva_computer_use.agent._anthropic_usage";

constinit Logger usage_logger{"agent"};

rt::Pinned accum_class;
rt::Pinned compute_cost_fn;
rt::ContextVar* current_var = nullptr;

// Set once litellm's price function has been found; until then every price request first makes
// sure litellm will read its local table.
std::atomic<bool> prices_loaded{false};

nb::object price_function() {
    if (!prices_loaded.load(std::memory_order_acquire)) {
        // Only the application's own choice may send litellm to the network for its table.
        rt::cached_import("os", "environ").attr("setdefault")("LITELLM_LOCAL_MODEL_COST_MAP", "True");
    }
    nb::object fn = rt::import_attr("litellm", "cost_per_token");
    prices_loaded.store(true, std::memory_order_release);
    return fn;
}

// litellm prints a "Provider List" banner to standard output whenever it is asked about a model it
// does not know, unless its `suppress_debug_info` is set; the kit writes nothing to standard
// output. The flag is set while the kit's look-ups run (the first one in sets it, the last one out
// puts the application's value back, all under the GIL), so an application's own setting still
// governs its own calls.
class QuietLitellm {
public:
    QuietLitellm() : litellm_(rt::import_module("litellm")) {
        if (in_flight_ == 0) {
            nb::object before = rt::attr_or_none(litellm_, "suppress_debug_info");
            if (!before.is(Py_True)) litellm_.attr("suppress_debug_info") = true;
            saved_ = rt::SafeRef(before);
        }
        ++in_flight_;
    }
    ~QuietLitellm() {
        if (--in_flight_ > 0) return;
        nb::object saved = saved_.get();
        saved_.reset();
        if (saved.is(Py_True)) return;
        try {
            // Left as it is when something else has set it meanwhile.
            if (rt::attr_or_none(litellm_, "suppress_debug_info").is(Py_True))
                litellm_.attr("suppress_debug_info") = saved;
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("restoring litellm.suppress_debug_info");
        }
    }
    QuietLitellm(const QuietLitellm&) = delete;
    QuietLitellm& operator=(const QuietLitellm&) = delete;

private:
    nb::object litellm_;
    static inline int in_flight_ = 0;
    static inline rt::SafeRef saved_;
};

bool gives_up(nb::handle exc) {
    if (!is_definitive_rejection(exc)) return false;
    std::optional<long long> status = provider_status(exc);
    return !(status && *status == 429);
}

}  // namespace

void publish(nb::module_ home) {
    rt::Field fields[] = {
        {"tokens_in", nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)), nb::int_(0)},
        {"tokens_out", nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)), nb::int_(0)},
        {"cache_creation", nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)), nb::int_(0)},
        {"cache_read", nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)), nb::int_(0)},
        {"cost", nb::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type)), nb::float_(0.0)},
        {"cost_known", nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type)), nb::bool_(false)},
    };
    accum_class = rt::make_dataclass("_Accum", home, std::vector<rt::Field>(std::begin(fields), std::end(fields)));

    // Created once, here: every run and every recorder reads this one variable.
    current_var = new rt::ContextVar("tolvacu_agents_usage", nb::none());
    home.attr("_current") = current_var->object();

    rt::def(
        home, "_compute_cost", "model, ti, to_, cc, cr",
        [](nb::object model, nb::object ti, nb::object to, nb::object cc, nb::object cr) {
            return compute_cost(model, ti, to, cc, cr);
        },
        rt::doc("The price in US dollars of one model call from litellm's price table, or None when it "
                "cannot be priced."));
    compute_cost_fn = home.attr("_compute_cost");
}

nb::handle compute_cost_function() { return compute_cost_fn; }

nb::object new_accum() { return accum_class.get()(); }

const rt::ContextVar& current() { return *current_var; }

nb::object Counts::read(const char* field, nb::handle value) {
    if (!known_) return nb::int_(0);
    if (value.is_none() || !rt::truthy(value)) return nb::int_(0);
    // int() as the host converts: a fraction is truncated and a numeric text read, as services
    // have sent both; only what that conversion refuses, or a count out of reason, is unknown.
    PyObject* converted = PyNumber_Long(value.ptr());
    if (!converted) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_OverflowError)) {
            throw nb::python_error();
        }
        PyErr_Clear();
    } else {
        nb::object count = nb::steal(converted);
        if (!arguments::beyond_bound(count, kMostTokensPerCall) && rt::compare(count, nb::int_(0), Py_GE)) {
            return nb::int_(nb::cast<long long>(count));
        }
    }
    unknown(field, "not a whole number of tokens from 0 to " + std::to_string(kMostTokensPerCall) + " but " +
                       arguments::describe(value));
    return nb::int_(0);
}

void Counts::at_most(const char* part_field, nb::handle part, const char* whole_field, nb::handle whole) {
    if (known_ && rt::compare(part, whole, Py_GT)) {
        unknown(part_field, std::string("above ") + whole_field + " (" + rt::utf8(nb::str(part)) + " > " +
                                rt::utf8(nb::str(whole)) + ")");
    }
}

bool Counts::known() const { return known_; }

void Counts::unknown(const char* field, std::string why) {
    known_ = false;
    usage_logger.warning("model_usage_unknown", "provider"_a = provider_, "field"_a = field, "reason"_a = why,
                         "detail"_a = "the call's usage is left out of the task's totals");
}

void add_tokens(nb::handle accum, const char* field, nb::handle amount) {
    accum.attr(field) = accum.attr(field) + amount;
}

void add_price(nb::handle accum, nb::handle price) {
    if (price.is_none()) return;
    add_tokens(accum, "cost", price);
    accum.attr("cost_known") = true;
}

nb::object compute_cost(nb::handle model, nb::handle tokens_in, nb::handle tokens_out, nb::handle cache_creation,
                        nb::handle cache_read) {
    try {
        nb::object price = price_function();
        nb::object answer;
        {
            QuietLitellm quiet;
            answer = price("model"_a = model, "prompt_tokens"_a = tokens_in, "completion_tokens"_a = tokens_out,
                           "cache_creation_input_tokens"_a = cache_creation, "cache_read_input_tokens"_a = cache_read);
        }
        // Unpacked as `prompt_cost, completion_cost = answer` would: exactly two values.
        nb::object items = nb::steal(PySequence_Tuple(answer.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        if (PyTuple_GET_SIZE(items.ptr()) != 2) return nb::none();
        nb::object prompt = nb::steal(PyNumber_Float(PyTuple_GET_ITEM(items.ptr(), 0)));
        if (!prompt.is_valid()) throw nb::python_error();
        nb::object completion = nb::steal(PyNumber_Float(PyTuple_GET_ITEM(items.ptr(), 1)));
        if (!completion.is_valid()) throw nb::python_error();
        return prompt + completion;
    } catch (nb::python_error& e) {
        // Cancellation, interrupts and interpreter exit are no pricing failure.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

nb::object load_prices() {
    if (prices_loaded.load(std::memory_order_acquire)) return nb::none();
    static rt::Pinned loader;
    if (!loader) {
        loader = rt::function(
            []() {
                try {
                    price_function();
                } catch (nb::python_error& e) {
                    // A missing litellm is a run without prices, not a failure.
                    if (!e.matches(PyExc_Exception)) throw;
                    return;
                }
                // litellm's first look-up, whatever the model, loads the modules of its provider
                // tables: made here, so that the run's own look-ups find them loaded.
                compute_cost(nb::str("gpt-4o"), nb::int_(0), nb::int_(0), nb::int_(0), nb::int_(0));
            },
            {"_load_prices", "_load_prices", kHome}, rt::Sig(""));
    }
    return rt::in_thread(loader);
}

nb::object engine_retry(nb::handle backoff, nb::handle exceptions) {
    static rt::Pinned giveup;
    if (!giveup) {
        giveup = rt::function([](nb::object exc) { return gives_up(exc); }, {"_gives_up", "_gives_up", kHome},
                              rt::Sig("exc"),
                              rt::doc("Whether the provider refused the request for good (4xx but 408 and 429)."));
    }
    return backoff.attr("on_exception")(backoff.attr("expo"), exceptions, "max_time"_a = 60, "giveup"_a = giveup.get());
}

nb::object call_with_extra(nb::handle callable, nb::dict ours, nb::handle extra) {
    for (auto [key, value] : nb::borrow<nb::dict>(extra)) {
        int taken = PyDict_Contains(ours.ptr(), key.ptr());
        if (taken < 0) throw nb::python_error();
        if (taken) {
            nb::object name = rt::attr_or_none(callable, "__qualname__");
            std::string shown = name.is_none() ? rt::type_name_of(callable) : rt::utf8(nb::str(name));
            rt::raise(PyExc_TypeError,
                      shown + "() got multiple values for keyword argument '" + rt::utf8(nb::str(key)) + "'");
        }
        ours[key] = value;
    }
    return callable(**ours);
}

}  // namespace tolva::cu::usage
