// tolva_computer_use.agent._anthropic_usage: what one task run's model calls cost.
//
// Each run counts its tokens and price in an `_Accum` of its own, made current for the run's
// asyncio task through the context variable `_current`, so that code deep inside a model client
// (the Agent S engines, which hand their caller only the answer's text) finds it without a run
// context at hand. Prices come from litellm's bundled table; litellm is loaded only when a price
// is first asked for, never at the kit's import, and always with its local table
// (LITELLM_LOCAL_MODEL_COST_MAP), so that it never reaches for the network.
//
// `install` replaces the Agent S framework's Anthropic engine, process-wide and for good, by one
// that makes the model call itself and records the response's usage before it returns the text.
#include "tolva_computer_use/agent/_anthropic_usage.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"

#include <atomic>
#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::usage {

namespace {

constexpr const char* kModule = "tolva_computer_use.agent._anthropic_usage";
constexpr const char* kNoAnthropicKey =
    "ANTHROPIC_API_KEY must be provided as api_key parameter or as an environment variable.";

rt::Pinned module_ref;
rt::Pinned accum_class;
rt::ContextVar* current_var = nullptr;

// Set once litellm's price function has been found; until then every price request first makes
// sure litellm will read its local table.
std::atomic<bool> prices_loaded{false};

nb::object environ_get(const char* name) { return rt::cached_import("os", "environ").attr("get")(name); }

nb::object price_function() {
    if (!prices_loaded.load(std::memory_order_acquire)) {
        // Only the application's own choice may send litellm to the network for its table.
        rt::cached_import("os", "environ").attr("setdefault")("LITELLM_LOCAL_MODEL_COST_MAP", "True");
    }
    nb::object fn = rt::import_attr("litellm", "cost_per_token");
    prices_loaded.store(true, std::memory_order_release);
    return fn;
}

bool gives_up(nb::handle exc) {
    if (!is_definitive_rejection(exc)) return false;
    std::optional<long long> status = provider_status(exc);
    return !(status && *status == 429);
}

void add_to(nb::handle accum, const char* field, nb::handle amount) {
    accum.attr(field) = accum.attr(field) + amount;
}

// Adds a priced call's cost; an unknown price leaves both cost fields as they are.
void add_price(nb::handle accum, nb::handle price) {
    if (price.is_none()) return;
    add_to(accum, "cost", price);
    accum.attr("cost_known") = true;
}

void record(nb::object model, nb::object response) {
    nb::object accum = current().get();
    if (accum.is_none()) return;
    nb::object usage = rt::attr_or_none(response, "usage");
    if (usage.is_none()) return;
    // Every count is converted before the first addition, so a bad one leaves the run's totals
    // untouched.
    nb::object ti = count_of(rt::attr_or_none(usage, "input_tokens"));
    nb::object to = count_of(rt::attr_or_none(usage, "output_tokens"));
    nb::object cc = count_of(rt::attr_or_none(usage, "cache_creation_input_tokens"));
    nb::object cr = count_of(rt::attr_or_none(usage, "cache_read_input_tokens"));
    add_to(accum, "tokens_in", ti);
    add_to(accum, "tokens_out", to);
    add_to(accum, "cache_creation", cc);
    add_to(accum, "cache_read", cr);
    add_price(accum, compute_cost(model, ti, to, cc, cr));
}

// ---- the tracking engine --------------------------------------------------------------------

nb::object resolve_key(nb::handle engine) {
    nb::object key = engine.attr("api_key");
    if (!rt::truthy(key)) key = environ_get("ANTHROPIC_API_KEY");
    if (key.is_none()) rt::raise(PyExc_ValueError, kNoAnthropicKey);
    return key;
}

// The engine's client, built anew whenever the key differs from the one it was built with.
nb::object client_for(nb::handle engine, nb::handle key) {
    int built = PyObject_HasAttrStringWithError(engine.ptr(), "_cached_api_key");
    if (built < 0) throw nb::python_error();
    bool reuse = built == 1 && rt::equals(engine.attr("_cached_api_key"), key);
    if (!reuse) {
        engine.attr("llm_client") = rt::import_attr("anthropic", "Anthropic")("api_key"_a = key);
        engine.attr("_cached_api_key") = key;
    }
    return engine.attr("llm_client");
}

// The arguments every call sends: the first message's first text part is the system prompt, the
// other messages are the conversation.
nb::dict base_arguments(nb::handle engine, nb::handle messages) {
    nb::dict args;
    args["system"] = messages[0]["content"][0]["text"];
    args["model"] = engine.attr("model");
    nb::object rest = nb::steal(PySequence_GetSlice(messages.ptr(), 1, PY_SSIZE_T_MAX));
    if (!rest.is_valid()) throw nb::python_error();
    args["messages"] = rest;
    return args;
}

nb::object thinking_call(nb::handle engine, nb::handle client, nb::handle messages, nb::dict kwargs) {
    nb::dict args = base_arguments(engine, messages);
    args["max_tokens"] = 8192;
    nb::dict thinking;
    thinking["type"] = "enabled";
    thinking["budget_tokens"] = 4096;
    args["thinking"] = thinking;
    return call_with_extra(client.attr("messages").attr("create"), args, kwargs);
}

nb::object block_text(nb::handle content, size_t index, const char* field) {
    return nb::str(content[index].attr(field));
}

nb::object generate(nb::object self, nb::object messages, nb::object temperature, nb::object max_new_tokens,
                    nb::dict kwargs) {
    nb::object key = resolve_key(self);
    nb::object client = client_for(self, key);
    // The call's own temperature wins; the engine's applies only when the call gives None.
    if (temperature.is_none()) temperature = self.attr("temperature");
    bool thinking = rt::truthy(self.attr("thinking"));
    nb::object response;
    if (thinking) {
        response = thinking_call(self, client, messages, kwargs);
    } else {
        nb::dict args = base_arguments(self, messages);
        args["max_tokens"] = rt::truthy(max_new_tokens) ? max_new_tokens : nb::object(nb::int_(4096));
        args["temperature"] = temperature;
        response = call_with_extra(client.attr("messages").attr("create"), args, kwargs);
    }
    record(self.attr("model"), response);
    nb::object content = response.attr("content");
    if (thinking && nb::len(content) > 1) return content[1].attr("text");
    return content[0].attr("text");
}

nb::object generate_with_thinking(nb::object self, nb::object messages, nb::object /*temperature*/,
                                  nb::object /*max_new_tokens*/, nb::dict kwargs) {
    nb::object key = resolve_key(self);
    nb::object client = client_for(self, key);
    nb::object response = thinking_call(self, client, messages, kwargs);
    record(self.attr("model"), response);
    nb::object content = response.attr("content");
    nb::object thoughts = nb::str("");
    nb::object answer;
    if (nb::len(content) > 1) {
        thoughts = block_text(content, 0, "thinking");
        answer = block_text(content, 1, "text");
    } else {
        answer = block_text(content, 0, "text");
    }
    return nb::str("<thoughts>\n") + thoughts + nb::str("\n</thoughts>\n\n<answer>\n") + answer +
           nb::str("\n</answer>\n");
}

void install() {
    nb::handle m = module_ref;
    if (rt::truthy(m.attr("_INSTALLED"))) return;
    nb::object mllm = rt::import_module("gui_agents.s3.core.mllm");
    nb::object base = rt::import_attr("gui_agents.s3.core.engine", "LMMEngineAnthropic");
    nb::object backoff = rt::import_module("backoff");
    rt::import_attr("anthropic", "Anthropic");
    nb::object retried = nb::make_tuple(rt::import_attr("anthropic", "APIConnectionError"),
                                        rt::import_attr("anthropic", "RateLimitError"));
    nb::object retry = engine_retry(backoff, retried);

    rt::ClassBuilder b("_TrackingAnthropicEngine", m);
    b.base(base);
    b.doc("LMMEngineAnthropic subclass that records usage before discarding it.");
    constexpr const char* sig = "self, messages, temperature=0.0, max_new_tokens=None, **kwargs";
    b.def("generate", sig, &generate, rt::decorate(retry));
    b.def("generate_with_thinking", sig, &generate_with_thinking, rt::decorate(retry));
    mllm.attr("LMMEngineAnthropic") = b.build(false);
    m.attr("_INSTALLED") = true;
}

void init(nb::module_ m) {
    module_ref = m;
    m.doc() = "Usage and cost of a task run's model calls; the Agent S Anthropic engine that records them.";

    rt::Field fields[] = {
        {"tokens_in", nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)), nb::int_(0)},
        {"tokens_out", nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)), nb::int_(0)},
        {"cache_creation", nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)), nb::int_(0)},
        {"cache_read", nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type)), nb::int_(0)},
        {"cost", nb::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type)), nb::float_(0.0)},
        {"cost_known", nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type)), nb::bool_(false)},
    };
    accum_class = rt::make_dataclass("_Accum", m, std::vector<rt::Field>(std::begin(fields), std::end(fields)));

    // Created once, here: every run and every recorder reads this one variable.
    current_var = new rt::ContextVar("tolvacu_agents_usage", nb::none());
    m.attr("_current") = current_var->object();
    m.attr("_INSTALLED") = false;

    rt::def(m, "_compute_cost", "model, ti, to_, cc, cr",
            [](nb::object model, nb::object ti, nb::object to, nb::object cc, nb::object cr) {
                return compute_cost(model, ti, to, cc, cr);
            },
            rt::doc("The price in US dollars of one model call from litellm's price table, or None when it "
                    "cannot be priced."));
    rt::def(m, "_record", "model, response", &record,
            rt::doc("Add the usage of one Anthropic message response to the current run's accumulator."));
    rt::def(m, "install", "", &install,
            rt::doc("Make the Agent S framework build Anthropic engines that record their usage; once per "
                    "process."));
}

}  // namespace

nb::object new_accum() { return accum_class.get()(); }

const rt::ContextVar& current() { return *current_var; }

nb::object count_of(nb::handle value) {
    if (!rt::truthy(value)) return nb::int_(0);
    nb::object n = nb::steal(PyNumber_Long(value.ptr()));
    if (!n.is_valid()) throw nb::python_error();
    return n;
}

nb::object compute_cost(nb::handle model, nb::handle tokens_in, nb::handle tokens_out, nb::handle cache_creation,
                        nb::handle cache_read) {
    try {
        nb::object answer = price_function()("model"_a = model, "prompt_tokens"_a = tokens_in,
                                             "completion_tokens"_a = tokens_out,
                                             "cache_creation_input_tokens"_a = cache_creation,
                                             "cache_read_input_tokens"_a = cache_read);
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
                }
            },
            {"_load_prices", "_load_prices", kModule}, rt::Sig(""));
    }
    return rt::in_thread(loader);
}

nb::object engine_retry(nb::handle backoff, nb::handle exceptions) {
    static rt::Pinned giveup;
    if (!giveup) {
        giveup = rt::function([](nb::object exc) { return gives_up(exc); }, {"_gives_up", "_gives_up", kModule},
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

TOLVA_SUBMODULE("agent._anthropic_usage", tolva::cu::usage::init);
