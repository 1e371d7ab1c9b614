// tolva_computer_use.agent._openai_usage: the usage of OpenAI chat-completion responses, counted
// into the run's accumulator of _usage (the same context variable, the same prices as every
// other recorder), and the Agent S framework's OpenAI engine that records it.
//
// Whether the engine is installed is read from the class bound in the framework's `mllm` module
// (its marker attribute), so that anything binding another class there is patched again.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/agent/_usage.hpp"

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::openai_usage {

namespace {

constexpr const char* kInstalledMarker = "_tolvacu_openai_usage_tracked";
constexpr const char* kNoOpenAIKey =
    "An API Key needs to be provided in either the api_key parameter or as an environment variable named "
    "OPENAI_API_KEY";

rt::Pinned module_ref;

nb::object environ_get(const char* name) { return rt::cached_import("os", "environ").attr("get")(name); }

void record(nb::object model, nb::object response) {
    nb::object accum = usage::current().get();
    if (accum.is_none()) return;
    nb::object use = rt::attr_or_none(response, "usage");
    if (use.is_none()) return;
    usage::Counts counts("openai");
    nb::object prompt = counts.read("prompt_tokens", rt::attr_or_none(use, "prompt_tokens"));
    nb::object completion = counts.read("completion_tokens", rt::attr_or_none(use, "completion_tokens"));
    nb::object details = rt::attr_or_none(use, "prompt_tokens_details");
    nb::object cached = details.is_none() ? nb::object(nb::int_(0))
                                          : counts.read("cached_tokens", rt::attr_or_none(details, "cached_tokens"));
    counts.at_most("cached_tokens", cached, "prompt_tokens", prompt);
    if (!counts.known()) return;
    usage::add_tokens(accum, "tokens_in", prompt);
    usage::add_tokens(accum, "tokens_out", completion);
    // Cached prompt tokens are priced as cache reads; they are already part of the prompt count.
    usage::add_price(accum, usage::compute_cost(model, prompt, completion, nb::int_(0), cached));
}

// The engine's client. It is rebuilt whenever the key, the organisation or the base URL differs
// from what it was built with: a client kept across a change of key would go on sending the old
// credentials.
nb::object client_for(nb::handle engine, nb::handle key, nb::handle organization) {
    nb::object base_url = engine.attr("base_url");
    nb::object built_with = nb::make_tuple(key, organization, base_url);
    nb::object current = engine.attr("llm_client");
    if (rt::truthy(current)) {
        nb::object recorded = rt::attr_or_none(engine, "_tolvacu_client_settings");
        if (!recorded.is_none() && rt::equals(recorded, built_with)) return current;
    }
    nb::object cls = rt::import_attr("openai", "OpenAI");
    nb::object client = rt::truthy(base_url)
                            ? cls("base_url"_a = base_url, "api_key"_a = key, "organization"_a = organization)
                            : cls("api_key"_a = key, "organization"_a = organization);
    engine.attr("llm_client") = client;
    engine.attr("_tolvacu_client_settings") = built_with;
    return client;
}

nb::object generate(nb::object self, nb::object messages, nb::object temperature, nb::object /*max_new_tokens*/,
                    nb::dict kwargs) {
    nb::object key = self.attr("api_key");
    if (!rt::truthy(key)) key = environ_get("OPENAI_API_KEY");
    if (key.is_none()) rt::raise(PyExc_ValueError, kNoOpenAIKey);
    nb::object organization = self.attr("organization");
    if (!rt::truthy(organization)) organization = environ_get("OPENAI_ORG_ID");
    nb::object client = client_for(self, key, organization);
    // The engine's own temperature wins; the call's applies only when the engine has none.
    nb::object engine_temperature = self.attr("temperature");
    if (!engine_temperature.is_none()) temperature = engine_temperature;
    nb::dict args;
    args["model"] = self.attr("model");
    args["messages"] = messages;
    args["temperature"] = temperature;
    nb::object response = usage::call_with_extra(client.attr("chat").attr("completions").attr("create"), args, kwargs);
    record(self.attr("model"), response);
    return response.attr("choices")[0].attr("message").attr("content");
}

void install() {
    nb::handle m = module_ref;
    nb::object mllm = rt::import_module("gui_agents.s3.core.mllm");
    nb::object bound = mllm.attr("LMMEngineOpenAI");
    if (rt::truthy(rt::attr_or_none(bound, kInstalledMarker))) return;
    nb::object backoff = rt::import_module("backoff");
    nb::object base = rt::import_attr("gui_agents.s3.core.engine", "LMMEngineOpenAI");
    nb::object retried =
        nb::make_tuple(rt::import_attr("openai", "APIConnectionError"), rt::import_attr("openai", "APIError"),
                       rt::import_attr("openai", "RateLimitError"));
    rt::import_attr("openai", "OpenAI");
    nb::object retry = usage::engine_retry(backoff, retried);

    rt::ClassBuilder b("_TrackingOpenAIEngine", m);
    b.base(base);
    b.doc("LMMEngineOpenAI subclass that records usage before discarding it.");
    b.def("generate", "self, messages, temperature=0.0, max_new_tokens=None, **kwargs", &generate, rt::decorate(retry));
    nb::object cls = b.build(false);
    cls.attr(kInstalledMarker) = true;
    mllm.attr("LMMEngineOpenAI") = cls;
}

void init(nb::module_ m) {
    module_ref = m;
    m.doc() = "Usage of OpenAI chat-completion responses; the Agent S OpenAI engine that records it.";
    // The shared objects are made with the module that publishes them first.
    rt::import_submodule("agent._anthropic_usage");
    m.attr("_compute_cost") = usage::compute_cost_function();
    m.attr("_current") = usage::current().object();
    m.attr("_INSTALLED_MARKER") = kInstalledMarker;
    rt::def(m, "_record", "model, response", &record,
            rt::doc("Add the usage of one OpenAI chat-completion response to the current run's accumulator."));
    rt::def(m, "install", "", &install,
            rt::doc("Make the Agent S framework build OpenAI engines that record their usage; once per process."));
}

}  // namespace

}  // namespace tolva::cu::openai_usage

TOLVA_SUBMODULE("agent._openai_usage", tolva::cu::openai_usage::init);
