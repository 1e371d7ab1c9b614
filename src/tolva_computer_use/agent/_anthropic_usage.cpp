// tolva_computer_use.agent._anthropic_usage: the usage of Anthropic message responses, and the
// Agent S framework's Anthropic engine that records it.
//
// The run's accumulator, its context variable and the price function live in _usage; this module
// is where Python code finds them (`_Accum`, `_current`, `_compute_cost`).
//
// `install` replaces the Agent S framework's Anthropic engine, process-wide and for good, by one
// that makes the model call itself and records the response's usage before it returns the text.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/agent/_usage.hpp"

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::anthropic_usage {

namespace {

constexpr const char* kNoAnthropicKey =
    "ANTHROPIC_API_KEY must be provided as api_key parameter or as an environment variable.";

rt::Pinned module_ref;

nb::object environ_get(const char* name) { return rt::cached_import("os", "environ").attr("get")(name); }

void record(nb::object model, nb::object response) {
    nb::object accum = usage::current().get();
    if (accum.is_none()) return;
    nb::object use = rt::attr_or_none(response, "usage");
    if (use.is_none()) return;
    // Every count is read before the first addition, so one that is no count leaves the run's
    // totals untouched.
    usage::Counts counts("anthropic");
    nb::object ti = counts.read("input_tokens", rt::attr_or_none(use, "input_tokens"));
    nb::object to = counts.read("output_tokens", rt::attr_or_none(use, "output_tokens"));
    nb::object cc = counts.read("cache_creation_input_tokens", rt::attr_or_none(use, "cache_creation_input_tokens"));
    nb::object cr = counts.read("cache_read_input_tokens", rt::attr_or_none(use, "cache_read_input_tokens"));
    if (!counts.known()) return;
    usage::add_tokens(accum, "tokens_in", ti);
    usage::add_tokens(accum, "tokens_out", to);
    usage::add_tokens(accum, "cache_creation", cc);
    usage::add_tokens(accum, "cache_read", cr);
    usage::add_price(accum, usage::compute_cost(model, ti, to, cc, cr));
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
    return usage::call_with_extra(client.attr("messages").attr("create"), args, kwargs);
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
        response = usage::call_with_extra(client.attr("messages").attr("create"), args, kwargs);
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
    nb::object retry = usage::engine_retry(backoff, retried);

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
    usage::publish(m);
    m.attr("_INSTALLED") = false;
    rt::def(m, "_record", "model, response", &record,
            rt::doc("Add the usage of one Anthropic message response to the current run's accumulator."));
    rt::def(m, "install", "", &install,
            rt::doc("Make the Agent S framework build Anthropic engines that record their usage; once per "
                    "process."));
}

}  // namespace

}  // namespace tolva::cu::anthropic_usage

TOLVA_SUBMODULE("agent._anthropic_usage", tolva::cu::anthropic_usage::init);
