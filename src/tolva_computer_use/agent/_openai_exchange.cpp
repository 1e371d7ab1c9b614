// The OpenAI agent (tolva_computer_use.agent.openai_agent): the model client it builds and the
// checks of what the model service answers, before anything of an answer acts.
//
// An answer is outside input. Its body is read through a bound (kMaxAnswerBytes) as it arrives:
// the client library parses a whole body into objects some sixty times its size, so an unbounded
// one could take the process's memory before any check ran. The bound sits in the client's
// transport, as a hook on every answer that wraps the body's byte stream; it refuses with the
// kit's AgentError, which the library neither retries nor wraps. An answer read whole is then
// checked for the shape the loop relies on: what does not have it is the service's failure, never
// a task that completed with nothing to show.
#include "tolva_computer_use/agent/_openai_exchange.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_secret_matcher.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_urls.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::openai_agent {

namespace {

constexpr const char* kAnswersWrongly =
    "Check OPENAI_BASE_URL and TOLVACU_MODEL: the service must speak the OpenAI Responses API with the computer "
    "tool. Run the task again; if it keeps failing, check the service.";

rt::Pinned exchange_module;
// The wrapper of answer bodies, made on first use on the base class of the transport's byte
// streams (the HTTP library that the client library brings), and that base.
rt::Pinned bounded_body_class;
rt::Pinned bounded_body_base;
rt::Pinned bound_answer_hook;

// The address an answer came from, its credentials masked.
std::string answer_origin(nb::handle response) {
    nb::object request = nb::steal(PyObject_GetAttrString(response.ptr(), "request"));
    if (!request.is_valid()) {
        PyErr_Clear();
        return "the model service";
    }
    nb::str text(rt::attr_or_none(request, "url"));
    rt::Utf8 view = rt::utf8_view(text);
    if (auto masked = mask_url_credentials(view.view, kSecretMask)) return *masked;
    return std::string(view.view);
}

// `size`: what the answer declared, or empty when it was read up to the bound.
[[noreturn]] void refuse_oversized(const std::string& origin, const std::string& size) {
    std::string larger = "larger than " + std::to_string(kMaxAnswerBytes) + " bytes" +
                         (size.empty() ? std::string() : " (" + size + " bytes)");
    nb::dict info = failure_debug_info(err::AgentError, "openai.responses", "oversized_response",
                                       rt::str_of("an answer " + larger + " from " + origin));
    std::string message = "The model service answered wrongly: its answer for " + origin + " is " + larger +
                          ", far more than any Responses API answer, and the kit read no more of it. " +
                          kAnswersWrongly;
    rt::raise_instance(err::AgentError(mask_output(rt::str_of(message)), "debug_info"_a = info));
}

nb::object body_init(nb::object self, nb::object inner, nb::object origin) {
    self.attr("_inner") = inner;
    self.attr("_origin") = origin;
    self.attr("_chunks") = nb::none();
    self.attr("_read") = 0;
    return nb::none();
}

nb::object body_aiter(nb::object self) {
    self.attr("_chunks") = self.attr("_inner").attr("__aiter__")();
    return self;
}

rt::Task<nb::object> body_anext(nb::object self) {
    rt::Local chunks = self.attr("_chunks");
    if (chunks.is_none()) chunks = body_aiter(self).attr("_chunks");
    // The end of the inner stream (StopAsyncIteration) ends this one.
    rt::Local next = chunks.attr("__anext__")();
    rt::Local chunk = co_await next;
    long long read = nb::cast<long long>(self.attr("_read")) + static_cast<long long>(nb::len(chunk));
    self.attr("_read") = read;
    if (read > kMaxAnswerBytes) refuse_oversized(rt::utf8(self.attr("_origin")), "");
    co_return std::move(chunk);
}

rt::Task<void> body_aclose(nb::object self) {
    rt::Local chunks = self.attr("_chunks");
    if (!chunks.is_none()) {
        rt::Local aclose = rt::attr_or_none(chunks, "aclose");
        if (!aclose.is_none()) {
            rt::Local closing = aclose();
            co_await closing;
        }
    }
    rt::Local closing = self.attr("_inner").attr("aclose")();
    co_await closing;
}

// The wrapper class for the byte streams of `response`'s HTTP library (its AsyncByteStream is the
// base a response's async stream must have), or an invalid handle when that library has none.
nb::handle bounded_body_for(nb::handle response) {
    std::string module = rt::utf8(nb::str(response.type().attr("__module__")));
    module = module.substr(0, module.find('.'));
    auto base = rt::try_import_attr(module.c_str(), "AsyncByteStream");
    if (!base) return nb::handle();
    if (bounded_body_class && base->is(bounded_body_base.get())) return bounded_body_class;
    rt::ClassBuilder b("_BoundedAnswerBody", exchange_module.get());
    b.base(*base);
    b.doc("An answer body read through the agent's bound on the size of an answer.");
    b.def("__init__", "self, inner, origin", &body_init);
    b.def("__aiter__", "self", &body_aiter);
    b.def("__anext__", "self", &body_anext);
    b.def("aclose", "self", &body_aclose);
    bounded_body_class = b.build(false);
    bounded_body_base = *base;
    return bounded_body_class;
}

// The transport's hook on every answer, before its body is read: a declared size over the bound
// is refused at once; any other body is read through the bound.
rt::Task<void> bound_answer(nb::object response) {
    std::string origin = answer_origin(response);
    nb::object declared = response.attr("headers").attr("get")("content-length");
    if (PyUnicode_Check(declared.ptr())) {
        std::string digits = rt::utf8(declared);
        bool number = !digits.empty() && digits.size() < 19 &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
        if (number && std::stoll(digits) > kMaxAnswerBytes) refuse_oversized(origin, digits);
    }
    rt::Local stream = response.attr("stream");
    nb::handle bounded = bounded_body_for(response);
    // Only an asynchronous body is read here; the client library reads no other.
    if (bounded.is_valid() && rt::is_instance(stream, bounded_body_base.get())) {
        response.attr("stream") = bounded(stream, rt::str_of(origin));
    }
    co_return;
}

[[noreturn]] void refuse_answer(const std::string& what, nb::handle detail) {
    nb::dict info = failure_debug_info(err::AgentError, "openai.responses", "malformed_response", detail);
    std::string message = "The model service answered wrongly: " + what + ". " + kAnswersWrongly;
    rt::raise_instance(err::AgentError(mask_output(rt::str_of(message)), "debug_info"_a = info));
}

// A value that JSON has but an object of the library's is not: a text, a number, true or false,
// null, a list.
bool is_json_scalar_or_list(nb::handle v) {
    PyObject* p = v.ptr();
    return v.is_none() || PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyList_Check(p) ||
           PyTuple_Check(p) || PyBytes_Check(p);
}

}  // namespace

nb::object new_model_client(nb::handle api_key) {
    nb::list hooks;
    hooks.append(bound_answer_hook.get());
    nb::dict event_hooks;
    event_hooks["response"] = hooks;
    nb::object transport = rt::import_attr("openai", "DefaultAsyncHttpxClient")("event_hooks"_a = event_hooks);
    return rt::import_attr("openai", "AsyncOpenAI")("api_key"_a = api_key, "http_client"_a = transport);
}

void check_answer(nb::handle response) {
    if (PyUnicode_Check(response.ptr())) {
        // The library hands back the text of an answer that is no JSON object (an HTML page).
        std::string said = excerpt(response);
        refuse_answer(said.empty() ? "it sent an empty answer" : "it sent text instead of a Responses API answer (\"" +
                                                                     said + "\")",
                      nb::str("a text answer"));
    }
    if (is_json_scalar_or_list(response) || PyDict_Check(response.ptr())) {
        refuse_answer("its answer is not a Responses API answer but " + arguments::describe(response),
                      rt::str_of(rt::type_name_of(response)));
    }
    // The library's objects hold None for what the answer left out.
    nb::object id = rt::attr_or_none(response, "id");
    if (!PyUnicode_Check(id.ptr()) || PyUnicode_GET_LENGTH(id.ptr()) == 0) {
        refuse_answer("its answer has no id", nb::str("no id"));
    }
    nb::object output = rt::attr_or_none(response, "output");
    if (!PyList_Check(output.ptr())) {
        refuse_answer("the output of its answer is not a list of items but " + arguments::describe(output),
                      rt::str_of("output: " + rt::type_name_of(output)));
    }
    for (nb::handle item : output) {
        if (is_json_scalar_or_list(item)) {
            refuse_answer("an item of its answer's output is not an object but " + arguments::describe(item),
                          rt::str_of("output item: " + rt::type_name_of(item)));
        }
    }
}

void check_computer_call(nb::handle call) {
    nb::object call_id = rt::attr_or_none(call, "call_id");
    if (!PyUnicode_Check(call_id.ptr()) || PyUnicode_GET_LENGTH(call_id.ptr()) == 0) {
        refuse_answer("its computer call has no call id", nb::str("computer call without call_id"));
    }
    for (const char* field : {"actions", "pending_safety_checks"}) {
        nb::object list = rt::attr_or_none(call, field);
        if (!list.is_none() && !PyList_Check(list.ptr())) {
            refuse_answer(std::string("the ") + field + " of its computer call are not a list but " + arguments::describe(list),
                          rt::str_of(std::string(field) + ": " + rt::type_name_of(list)));
        }
    }
    nb::object checks = rt::attr_or_none(call, "pending_safety_checks");
    if (checks.is_none()) return;
    for (nb::handle check : checks) {
        if (is_json_scalar_or_list(check)) {
            refuse_answer("a pending safety check of its computer call is not an object but " + arguments::describe(check),
                          rt::str_of("safety check: " + rt::type_name_of(check)));
        }
    }
}

void init_exchange(nb::module_ m) {
    exchange_module = m;
    bound_answer_hook = rt::function(&bound_answer, {"_bound_answer", "_bound_answer", "tolva_computer_use.agent.openai_agent"},
                                     rt::Sig("response"),
                                     rt::doc("Read an answer of the model service through the bound on its size."));
}

}  // namespace tolva::cu::openai_agent
