// tolva_computer_use.agent.openai_agent: the built-in agent, driving OpenAI's Responses API with
// its "computer" tool.
//
// One run is one task: ask the model what to do, perform the actions of its computer call on the
// sandbox, show it one screenshot of the result, report each action as a step event, hand the
// desktop to a human when a trigger fires, and end with exactly one terminal event. The
// conversation is chained by response id, so each request carries only what is new: the prompt,
// then one computer-call output and at most one guidance item.
//
// Outline: the action functions (execution, details, scroll notches, safety-check summary), the
// usage and result functions, the exchange (request, usage line, response reading, output item),
// the loop, the exits, the class and the module's registration.
//
// The loop's own choices where the obvious reading would misbehave:
//  - The model client is closed when the run ends, on every path, after the terminal event and
//    the trajectory are in place.
//  - litellm loads on the worker pool, awaited before the first request, so the event loop never
//    blocks on its import.
//  - A stuck phrase in the model's message hands over once: the message takes no further part in
//    the stuck test until a later response brings a message of its own.
//  - A take-over that ends because the task was asked to stop ends the run at once as cancelled;
//    nothing the model asked for runs after it.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/agent/_takeover.hpp"
#include "tolva_computer_use/agent/_usage.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/tracing.hpp"
#include "tolva_computer_use/types.hpp"

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::openai_agent {

namespace {

constexpr const char* kModule = "tolva_computer_use.agent.openai_agent";
constexpr const char* kTaskStarted = "TASK_STARTED";
constexpr const char* kStepCompleted = "STEP_COMPLETED";
constexpr const char* kTaskCompleted = "TASK_COMPLETED";
constexpr const char* kTaskFailed = "TASK_FAILED";
constexpr const char* kTaskCancelled = "TASK_CANCELLED";
constexpr long long kScrollPixelsPerNotch = 100;
constexpr const char* kMissingOpenAI =
    "The `openai` package is required for agent='openai'. Install it with: pip install openai";
constexpr const char* kIncompleteResponse =
    "The model response ended before the task finished. Run the task again; if it keeps failing, check the model "
    "output limits.";
constexpr int kDebugLevel = 10;

rt::Pinned logger;

nb::object sensitive(const char* name) { return rt::import_attr("tolva_computer_use._sensitive_data", name); }

// `o.name`, or nullopt when the object has no such attribute (a None value is kept).
std::optional<nb::object> optional_attr(nb::handle o, const char* name) {
    PyObject* out = nullptr;
    if (PyObject_GetOptionalAttrString(o.ptr(), name, &out) < 0) throw nb::python_error();
    if (!out) return std::nullopt;
    return nb::steal(out);
}

// mapping[key], raising KeyError when it is missing.
nb::object item(nb::handle mapping, const char* key) {
    nb::object k = nb::str(key);
    PyObject* out = PyObject_GetItem(mapping.ptr(), k.ptr());
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

nb::object item_or(nb::handle mapping, const char* key, nb::handle fallback) {
    nb::object found = rt::item_or_invalid(mapping, key);
    return found.is_valid() ? found : nb::borrow(fallback);
}

nb::object negated(nb::handle n) {
    nb::object out = nb::steal(PyNumber_Negative(n.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

long long as_count(nb::handle n) { return nb::cast<long long>(n); }

// The form a response object's item takes in the log and in the next request.
nb::object dumped(nb::handle o) {
    auto dump = optional_attr(o, "model_dump");
    return dump ? (*dump)() : nb::borrow(o);
}

void log(const char* level, const char* event, nb::dict fields) { logger.get().attr(level)(event, **fields); }

// ---- actions --------------------------------------------------------------------------------

nb::object split_model(nb::object model) {
    nb::object parts = model.attr("partition")("/");
    return rt::truthy(parts[1]) ? nb::object(parts[2]) : model;
}

nb::object scroll_delta_to_notches(nb::object delta) {
    if (PyLong_CheckExact(delta.ptr())) {
        int overflow = 0;
        long long d = PyLong_AsLongLongAndOverflow(delta.ptr(), &overflow);
        if (d == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow && d != LLONG_MIN) {
            // Exact: |d| / 100 rounded to the nearest integer, ties to the even one, at least 1.
            if (d == 0) return nb::int_(0);
            long long a = d < 0 ? -d : d;
            long long q = a / kScrollPixelsPerNotch, rem = a % kScrollPixelsPerNotch;
            if (rem * 2 > kScrollPixelsPerNotch || (rem * 2 == kScrollPixelsPerNotch && (q & 1))) ++q;
            if (q == 0) q = 1;
            return nb::int_(d > 0 ? q : -q);
        }
    }
    // Any other number, as Python computes it; a non-number fails in abs() with TypeError.
    if (rt::equals(delta, nb::int_(0))) return nb::int_(0);
    nb::object magnitude = nb::steal(PyNumber_Absolute(delta.ptr()));
    if (!magnitude.is_valid()) throw nb::python_error();
    if (PyLong_Check(delta.ptr())) {
        // A huge integer: the exact quotient, not a float's.
        nb::object qr = nb::steal(PyNumber_Divmod(magnitude.ptr(), nb::int_(kScrollPixelsPerNotch).ptr()));
        if (!qr.is_valid()) throw nb::python_error();
        nb::object q = qr[0];
        long long rem = nb::cast<long long>(qr[1]);
        bool odd = rt::truthy(q & nb::int_(1));
        if (rem * 2 > kScrollPixelsPerNotch || (rem * 2 == kScrollPixelsPerNotch && odd)) q = q + nb::int_(1);
        if (rt::compare(q, nb::int_(1), Py_LT)) q = nb::int_(1);
        return rt::compare(delta, nb::int_(0), Py_GT) ? q : negated(q);
    }
    nb::object ratio = nb::steal(PyNumber_TrueDivide(magnitude.ptr(), nb::int_(kScrollPixelsPerNotch).ptr()));
    if (!ratio.is_valid()) throw nb::python_error();
    nb::object n = rt::cached_import("builtins", "round")(ratio);
    if (rt::compare(n, nb::int_(1), Py_LT)) n = nb::int_(1);
    return rt::compare(delta, nb::int_(0), Py_GT) ? n : negated(n);
}

rt::Task<void> execute_action(nb::object sandbox, nb::object action, nb::object sensitive_data) {
    nb::object type = item(action, "type");
    std::string_view kind;
    std::string kind_text;
    if (PyUnicode_Check(type.ptr())) {
        kind_text = rt::utf8(type);
        kind = kind_text;
    }
    if (kind == "click") {
        nb::object button = item_or(action, "button", nb::str("left"));
        nb::object x = item(action, "x"), y = item(action, "y");
        if (rt::equals(button, "right")) {
            co_await sandbox.attr("right_click")(x, y);
        } else if (rt::equals(button, "wheel")) {
            co_await sandbox.attr("click")(x, y, "middle");
        } else {
            co_await sandbox.attr("click")(x, y, button);
        }
    } else if (kind == "double_click" || kind == "move") {
        nb::object x = item(action, "x"), y = item(action, "y");
        co_await sandbox.attr(kind == "move" ? "move" : "double_click")(x, y);
    } else if (kind == "drag") {
        nb::list path;
        for (nb::handle point : item_or(action, "path", nb::list())) {
            nb::dict p;
            p["x"] = item(point, "x");
            p["y"] = item(point, "y");
            path.append(p);
        }
        co_await sandbox.attr("drag")(path);
    } else if (kind == "keypress") {
        co_await sandbox.attr("keypress")(item(action, "keys"));
    } else if (kind == "scroll") {
        nb::object x = item(action, "x"), y = item(action, "y");
        nb::object sx = scroll_delta_to_notches(item_or(action, "scroll_x", nb::int_(0)));
        nb::object sy = scroll_delta_to_notches(item_or(action, "scroll_y", nb::int_(0)));
        // The tool counts vertical pixels positive downwards, the sandbox notches positive upwards.
        co_await sandbox.attr("scroll")(x, y, sx, negated(sy));
    } else if (kind == "type") {
        // Placeholders become their values only in the argument handed to the sandbox; the action
        // itself (and with it the step's detail) keeps what the model wrote.
        nb::object text = sensitive("substitute_sensitive_data")(item(action, "text"), sensitive_data);
        co_await sandbox.attr("type")(text);
    } else if (kind == "wait") {
        co_await sandbox.attr("wait")();
    }
    // "screenshot": the loop captures the screen after the actions. Anything else is ignored.
}

nb::object action_to_detail(nb::object action) {
    nb::object type = item(action, "type");
    nb::handle detail = types_class("ActionDetail");
    auto xy = [&] { return nb::make_tuple(item(action, "x"), item(action, "y")); };
    if (rt::equals(type, "click")) {
        bool right = rt::equals(item_or(action, "button", nb::str("left")), "right");
        return detail("type"_a = right ? "right_click" : "click", "coordinate"_a = xy(), "raw"_a = action);
    }
    if (rt::equals(type, "double_click") || rt::equals(type, "move")) {
        return detail("type"_a = type, "coordinate"_a = xy(), "raw"_a = action);
    }
    if (rt::equals(type, "drag")) {
        nb::object path = item_or(action, "path", nb::none());
        nb::object coordinate = nb::none();
        if (!path.is_none() && nb::len(path) > 0) {
            nb::object release = path[nb::len(path) - 1];
            coordinate = nb::make_tuple(item(release, "x"), item(release, "y"));
        }
        return detail("type"_a = "drag", "coordinate"_a = coordinate, "raw"_a = action);
    }
    if (rt::equals(type, "keypress")) {
        nb::object keys = item_or(action, "keys", nb::list());
        return detail("type"_a = "key", "key"_a = nb::str("+").attr("join")(keys), "raw"_a = action);
    }
    if (rt::equals(type, "scroll")) {
        nb::object sx = scroll_delta_to_notches(item_or(action, "scroll_x", nb::int_(0)));
        nb::object sy = scroll_delta_to_notches(item_or(action, "scroll_y", nb::int_(0)));
        nb::object zero = nb::int_(0);
        const char* direction = "left";
        nb::object amount;
        if (rt::compare(sy, zero, Py_GT)) {
            direction = "down";
            amount = sy;
        } else if (rt::compare(sy, zero, Py_LT)) {
            direction = "up";
            amount = negated(sy);
        } else if (rt::compare(sx, zero, Py_GT)) {
            direction = "right";
            amount = sx;
        } else {
            amount = nb::steal(PyNumber_Absolute(sx.ptr()));
            if (!amount.is_valid()) throw nb::python_error();
        }
        return detail("type"_a = "scroll", "coordinate"_a = xy(), "direction"_a = direction, "amount"_a = amount,
                      "raw"_a = action);
    }
    if (rt::equals(type, "type")) {
        return detail("type"_a = "type", "text"_a = item(action, "text"), "raw"_a = action);
    }
    return detail("type"_a = type, "raw"_a = action);
}

nb::object check_field(nb::handle check, const char* name) {
    nb::object value = rt::attr_or_none(check, name);
    if (rt::truthy(value)) return value;
    if (PyDict_Check(check.ptr())) return item_or(check, name, nb::none());
    return nb::none();
}

nb::object safety_check_summary(nb::object checks) {
    nb::list lines;
    for (nb::handle check : checks) {
        lines.append(nb::str("[") + nb::str(check_field(check, "code")) + nb::str("] ") +
                     nb::str(check_field(check, "message")));
    }
    return nb::str("\n").attr("join")(lines);
}

// ---- usage and result -----------------------------------------------------------------------

nb::object record_usage(nb::object accum, nb::object model, nb::object response) {
    nb::object use = rt::attr_or_none(response, "usage");
    if (use.is_none()) return nb::none();
    // All three counts are read before the first addition.
    nb::object ti = usage::count_of(rt::attr_or_none(use, "input_tokens"));
    nb::object to = usage::count_of(rt::attr_or_none(use, "output_tokens"));
    nb::object details = rt::attr_or_none(use, "input_tokens_details");
    nb::object cr =
        details.is_none() ? nb::object(nb::int_(0)) : usage::count_of(rt::attr_or_none(details, "cached_tokens"));
    usage::add_tokens(accum, "tokens_in", ti);
    usage::add_tokens(accum, "tokens_out", to);
    usage::add_tokens(accum, "cache_read", cr);
    usage::add_price(accum, usage::compute_cost(model, ti, to, nb::int_(0), cr));
    return nb::make_tuple(ti, to, cr);
}

nb::object build_result(nb::object ctx, nb::object accum, nb::object steps_completed, nb::object status,
                        nb::object output, nb::object error) {
    nb::object session = ctx.attr("session");
    nb::object tokens_in = accum.attr("tokens_in");
    nb::object tokens_out = accum.attr("tokens_out");
    nb::dict metadata;
    metadata["model"] = session.attr("model");
    metadata["steps"] = steps_completed;
    metadata["tokens_in"] = tokens_in;
    metadata["tokens_out"] = tokens_out;
    metadata["tokens_total"] = tokens_in + tokens_out;
    metadata["cached_input_tokens"] = accum.attr("cache_read");
    metadata["cost_total"] = rt::truthy(accum.attr("cost_known")) ? accum.attr("cost") : nb::none();
    return types_class("TaskResult")("task_id"_a = session.attr("task_id"), "status"_a = status, "output"_a = output,
                                    "steps"_a = nb::list(), "error"_a = error, "metadata"_a = metadata);
}

// ---- one run --------------------------------------------------------------------------------

enum class Ending { Completed, CancelRequested };

// Everything of one task lives here, for one call of `run`: the same agent instance runs the
// session's tasks one after the other.
struct Run {
    nb::object self, ctx, config;
    nb::object task_id, queue;
    nb::object client;  // invalid until built
    nb::object model_id, tools, policy;
    nb::object accum;
    nb::object usage_token;  // invalid until the accumulator is current
    nb::object previous_response_id = nb::none();
    nb::object last_message = nb::none();
    // The last message has already handed over once as stuck.
    bool message_handed_over = false;
    nb::list pending_acks;
    long long step_index = 1;
    long long steps_completed = 0;
    long long iteration = 0;
    nb::object next_input;
    nb::object reasoning = nb::none();
    bool debug = false;
};
using RunPtr = std::shared_ptr<Run>;

nb::object event(const RunPtr& r, const char* type, nb::dict fields) {
    fields["event_type"] = type;
    fields["task_id"] = r->task_id;
    fields["timestamp"] = takeover::now();
    return types_class("TaskEvent")(**fields);
}

rt::Task<void> put(RunPtr r, nb::object ev) { co_await r->queue.attr("put")(ev); }

bool debug_enabled() {
    nb::object check = rt::attr_or_none(logger.get(), "is_enabled_for");
    return check.is_none() || rt::truthy(check(kDebugLevel));
}

nb::object trajectory_response_id(nb::handle history) {
    if (history.is_none() || !rt::truthy(history)) return nb::none();
    nb::object last = history[nb::len(history) - 1];
    if (!PyDict_Check(last.ptr())) return nb::none();
    return item_or(last, "response_id", nb::none());
}

// What the log shows of a request's input: never a screenshot.
nb::object input_summary(nb::handle input) {
    if (PyUnicode_Check(input.ptr())) {
        nb::dict task;
        task["type"] = "task";
        task["text"] = input;
        return task;
    }
    nb::list out;
    for (nb::handle entry : input) {
        nb::dict summary;
        if (PyDict_Check(entry.ptr())) {
            summary["type"] = item_or(entry, "type", nb::none());
            summary["call_id"] = item_or(entry, "call_id", nb::none());
            nb::object output = item_or(entry, "output", nb::none());
            bool shot = PyDict_Check(output.ptr()) && rt::truthy(item_or(output, "image_url", nb::none()));
            summary["has_screenshot"] = shot;
        } else {
            summary["type"] = rt::type_name_of(entry);
        }
        out.append(summary);
    }
    return out;
}

rt::Task<nb::object> send(RunPtr r) {
    nb::dict reasoning;
    reasoning["summary"] = "auto";
    nb::object effort = r->config.attr("openai_reasoning_effort");
    if (!effort.is_none()) reasoning["effort"] = effort;
    co_return co_await r->client.attr("responses").attr("create")(
        "model"_a = r->model_id, "tools"_a = r->tools, "input"_a = r->next_input,
        "previous_response_id"_a = r->previous_response_id, "reasoning"_a = reasoning);
}

rt::Task<nb::object> request(RunPtr r) {
    if (r->debug) {
        nb::dict f;
        f["task_id"] = r->task_id;
        f["iteration_index"] = r->iteration;
        f["previous_response_id"] = r->previous_response_id;
        f["input"] = input_summary(r->next_input);
        log("debug", "openai_iteration_request", f);
    }
    co_return co_await traced("tolvacu.agent.step",
                              {{"step_index", nb::int_(r->step_index)}, {"iteration_index", nb::int_(r->iteration)}},
                              send(r));
}

void usage_line(const RunPtr& r, nb::handle response) {
    nb::object counts = record_usage(r->accum, r->model_id, nb::borrow(response));
    if (!r->debug) return;
    nb::dict f;
    f["provider"] = "openai";
    f["call_type"] = "computer_response";
    f["model"] = r->model_id;
    f["iteration_index"] = r->iteration;
    bool known = !counts.is_none();
    f["input_tokens"] = known ? nb::object(counts[0]) : nb::none();
    f["output_tokens"] = known ? nb::object(counts[1]) : nb::none();
    f["cached_input_tokens"] = known ? nb::object(counts[2]) : nb::none();
    f["tokens_total"] = known ? nb::object(counts[0] + counts[1]) : nb::none();
    log("debug", "openai_model_call_usage", f);
}

[[noreturn]] void raise_incomplete(nb::handle status, nb::handle response) {
    nb::object detail = nb::none();
    nb::object error = rt::attr_or_none(response, "error");
    if (!error.is_none()) {
        nb::object message = rt::attr_or_none(error, "message");
        if (rt::truthy(message)) detail = message;
    }
    if (detail.is_none()) {
        nb::object incomplete = rt::attr_or_none(response, "incomplete_details");
        if (!incomplete.is_none()) {
            nb::object reason = rt::attr_or_none(incomplete, "reason");
            if (rt::truthy(reason)) detail = reason;
        }
    }
    if (detail.is_none()) detail = nb::str("no further detail");
    nb::object text = nb::str("status=") + nb::repr(status) + nb::str(": ") + nb::str(detail);
    nb::handle cls = err::AgentError;
    nb::dict info = failure_debug_info(cls, "openai.responses", "incomplete_response", text);
    rt::raise_instance(cls(kIncompleteResponse, "debug_info"_a = info));
}

// Takes the response apart; gives its computer calls and keeps its reasoning text.
nb::list read_response(const RunPtr& r, nb::handle response) {
    // The chain's latest response, also when it then fails the completion test.
    r->previous_response_id = response.attr("id");
    nb::object status = rt::attr_or_none(response, "status");
    if (!status.is_none() && !rt::equals(status, "completed")) raise_incomplete(status, response);

    nb::list calls, texts, summaries, output_types;
    for (nb::handle output : response.attr("output")) {
        auto type = optional_attr(output, "type");
        if (r->debug) output_types.append(type ? *type : nb::object(rt::str_of(rt::type_name_of(output))));
        if (!type) continue;
        if (rt::equals(*type, "computer_call")) {
            calls.append(output);
        } else if (rt::equals(*type, "message")) {
            nb::object content = rt::attr_or_none(output, "content");
            if (!rt::truthy(content)) continue;
            for (nb::handle part : content) {
                nb::object text = rt::attr_or_none(part, "text");
                if (rt::truthy(text)) texts.append(text);
            }
        } else if (rt::equals(*type, "reasoning")) {
            nb::object summary = rt::attr_or_none(output, "summary");
            if (!rt::truthy(summary)) continue;
            for (nb::handle entry : summary) {
                nb::object text = rt::attr_or_none(entry, "text");
                if (rt::truthy(text)) summaries.append(text);
            }
        }
    }
    if (nb::len(texts) > 0) {
        r->last_message = nb::str(" ").attr("join")(texts);
        r->message_handed_over = false;
    }
    r->reasoning = nb::len(summaries) > 0 ? nb::object(nb::str(" ").attr("join")(summaries)) : nb::none();
    if (!rt::truthy(r->reasoning)) r->reasoning = nb::none();
    if (r->debug) {
        nb::dict f;
        f["task_id"] = r->task_id;
        f["iteration_index"] = r->iteration;
        f["response_id"] = r->previous_response_id;
        f["status"] = status;
        f["output_types"] = output_types;
        f["message"] = r->last_message;
        f["reasoning"] = r->reasoning;
        log("debug", "openai_iteration_response", f);
    }
    return calls;
}

nb::dict output_item(const RunPtr& r, nb::handle call_id, nb::handle screenshot) {
    nb::dict shot;
    shot["type"] = "computer_screenshot";
    shot["image_url"] = nb::str("data:image/png;base64,") + nb::borrow(screenshot);
    shot["detail"] = "original";
    nb::dict out;
    out["type"] = "computer_call_output";
    out["call_id"] = call_id;
    out["output"] = shot;
    // Acknowledgements are sent exactly once, with the output that follows the human's resume.
    if (nb::len(r->pending_acks) > 0) {
        out["acknowledged_safety_checks"] = r->pending_acks;
        r->pending_acks = nb::list();
    }
    return out;
}

bool cancel_requested(const RunPtr& r) { return rt::truthy(r->ctx.attr("cancel_event").attr("is_set")()); }

rt::Task<void> hand_over(RunPtr r, const char* reason) {
    co_await r->self.attr("_handle_takeover")(r->ctx, reason);
}

void log_info(const RunPtr& r, const char* event, const char* field = nullptr, nb::handle value = nb::handle()) {
    nb::dict f;
    f["task_id"] = r->task_id;
    if (field) f[field] = value;
    log("info", event, f);
}

// The take-over triggers after a computer call, at most one per iteration; true when the task
// was asked to stop meanwhile.
rt::Task<bool> triggers(RunPtr r) {
    nb::object ctx = r->ctx;
    nb::object max_steps = r->config.attr("max_steps");
    nb::object threshold = r->config.attr("repeated_noop_threshold");
    nb::object reasoning = r->reasoning.is_none() ? nb::str("") : nb::str(r->reasoning);
    nb::object message = (r->last_message.is_none() || r->message_handed_over) ? nb::str("") : nb::str(r->last_message);
    nb::object combined = reasoning + nb::str(" ") + message;
    bool took_over = true;
    if (rt::compare(r->policy.attr("steps_in_epoch"), max_steps, Py_GE)) {
        log_info(r, "max_steps_reached", "max_steps", max_steps);
        co_await hand_over(r, "POLICY_TRIGGERED");
        r->policy.attr("steps_in_epoch") = 0;
    } else if (rt::compare(threshold, nb::int_(0), Py_GT) && rt::compare(ctx.attr("noop_count"), threshold, Py_GE)) {
        log_info(r, "repeated_noop_takeover", "noop_count", ctx.attr("noop_count"));
        co_await hand_over(r, "POLICY_TRIGGERED");
        ctx.attr("noop_count") = 0;
    } else if (rt::truthy(r->policy.attr("is_stuck")(combined))) {
        log_info(r, "stuck_pattern_detected");
        co_await hand_over(r, "AGENT_REQUESTED");
        r->message_handed_over = true;
    } else if (!rt::truthy(ctx.attr("resume_event").attr("is_set")())) {
        log_info(r, "caller_initiated_takeover");
        co_await hand_over(r, "CALLER_INITIATED");
    } else {
        took_over = false;
    }
    co_return took_over && cancel_requested(r);
}

// One computer call: safety hand-over, actions, one screenshot, step events, counters, triggers
// and guidance. True when the task was asked to stop during a take-over.
rt::Task<bool> computer_call(RunPtr r, nb::object call) {
    nb::object ctx = r->ctx;
    nb::list actions;
    nb::object raw = rt::attr_or_none(call, "actions");
    if (rt::truthy(raw)) {
        for (nb::handle action : raw) actions.append(dumped(action));
    }
    nb::object call_id = call.attr("call_id");
    if (r->debug) {
        nb::dict f;
        f["task_id"] = r->task_id;
        f["iteration_index"] = r->iteration;
        f["call_id"] = call_id;
        f["actions"] = actions;
        log("debug", "openai_computer_instructions", f);
    }

    nb::object checks = rt::attr_or_none(call, "pending_safety_checks");
    if (rt::truthy(checks)) {
        ctx.attr("_last_message") = safety_check_summary(checks);
        co_await hand_over(r, "AGENT_REQUESTED");
        if (cancel_requested(r)) co_return true;
        nb::list acks;
        for (nb::handle check : checks) acks.append(dumped(check));
        r->pending_acks = acks;
    }

    nb::object sandbox = ctx.attr("sandbox");
    nb::object sensitive_data = r->config.attr("sensitive_data");
    for (nb::handle action : actions) {
        nb::object kind = PyDict_Check(action.ptr()) ? item_or(action, "type", nb::str("")) : nb::object(nb::str(""));
        co_await traced("tolvacu.sandbox.action", {{"action", kind}},
                        execute_action(sandbox, nb::borrow(action), sensitive_data));
    }
    nb::object screenshot = co_await sandbox.attr("screenshot")();
    if (r->debug) {
        nb::dict f;
        f["task_id"] = r->task_id;
        f["iteration_index"] = r->iteration;
        f["call_id"] = call_id;
        f["base64_characters"] = nb::len(screenshot);
        log("debug", "openai_screenshot_returned", f);
    }

    for (nb::handle action : actions) {
        nb::dict f;
        f["step_index"] = r->step_index;
        f["iteration_index"] = r->iteration;
        f["action"] = action_to_detail(nb::borrow(action));
        f["reasoning"] = r->reasoning;
        f["screenshot_b64"] = screenshot;
        co_await put(r, event(r, kStepCompleted, f));
        ++r->steps_completed;
        ++r->step_index;
    }

    r->policy.attr("steps_in_epoch") = r->policy.attr("steps_in_epoch") + nb::int_(1);
    ctx.attr("noop_count") = nb::len(actions) > 0 ? nb::int_(0) : ctx.attr("noop_count") + nb::int_(1);
    nb::list next;
    next.append(output_item(r, call_id, screenshot));
    r->next_input = next;

    if (co_await triggers(r)) co_return true;

    nb::object guidance = ctx.attr("handoff_message");
    if (!guidance.is_none() && rt::truthy(guidance)) {
        nb::dict human;
        human["role"] = "user";
        human["content"] = nb::str("[HUMAN GUIDANCE]: ") + nb::str(guidance);
        nb::list extended = nb::borrow<nb::list>(nb::steal(PySequence_List(r->next_input.ptr())));
        extended.append(human);
        r->next_input = extended;
        ctx.attr("handoff_message") = nb::none();
    }
    co_return false;
}

rt::Task<Ending> loop(RunPtr r) {
    nb::object ctx = r->ctx;
    nb::list tools;
    nb::dict computer;
    computer["type"] = "computer";
    tools.append(computer);
    r->tools = tools;
    r->step_index = 1;
    r->last_message = nb::none();
    r->pending_acks = nb::list();
    long long max_outer = as_count(r->config.attr("max_steps")) * 10;
    r->next_input = ctx.attr("session").attr("prompt");

    for (r->iteration = 1; r->iteration <= max_outer; ++r->iteration) {
        if (cancel_requested(r)) co_return Ending::CancelRequested;
        r->debug = debug_enabled();
        nb::object response = co_await request(r);
        usage_line(r, response);
        nb::list calls = read_response(r, response);
        ctx.attr("_last_message") = r->last_message;
        if (nb::len(calls) == 0) {
            nb::dict f;
            f["step_index"] = r->step_index;
            f["iteration_index"] = r->iteration;
            f["message"] = r->last_message;
            f["reasoning"] = r->reasoning;
            co_await put(r, event(r, kStepCompleted, f));
            ++r->steps_completed;
            co_return Ending::Completed;
        }
        if (co_await computer_call(r, calls[0])) co_return Ending::CancelRequested;
    }
    // The budget counts model iterations (max_steps times ten), not actions.
    nb::handle cls = err::AgentStepLimitError;
    std::string detail = "reached the limit of " + std::to_string(max_outer) +
                         " model iterations (max_steps x 10) without completing";
    nb::dict info = failure_debug_info(cls, "openai.run", "step_limit", rt::str_of(detail));
    rt::raise_instance(cls("debug_info"_a = info));
}

rt::Task<Ending> drive(RunPtr r) {
    nb::object ctx = r->ctx;
    nb::object async_openai = rt::import_attr("openai", "AsyncOpenAI");
    nb::object session = ctx.attr("session");
    r->task_id = session.attr("task_id");
    r->queue = ctx.attr("event_queue");

    nb::object addendum = sensitive("build_sensitive_data_prompt_addendum")(r->config.attr("sensitive_data"));
    if (rt::truthy(addendum)) {
        session.attr("prompt") = session.attr("prompt") + nb::str("\n\n") + addendum;
    }
    nb::dict started;
    started["prompt"] = session.attr("prompt");
    co_await put(r, event(r, kTaskStarted, started));

    // The model is told the placeholder keys only; the client gets the key alone.
    r->client = async_openai("api_key"_a = r->config.attr("openai_api_key"));
    // Awaited before the first request rather than beside it: a library that peeks into
    // sys.modules (the client looks for an optional httpx there) would find litellm's imports
    // half done.
    nb::object prices = usage::load_prices();
    if (!prices.is_none()) co_await prices;
    r->model_id = split_model(session.attr("model"));
    r->policy = takeover::new_policy(r->config.attr("stuck_patterns")());
    r->usage_token = usage::current().set(r->accum);
    r->steps_completed = 0;
    r->previous_response_id = trajectory_response_id(ctx.attr("_resume_history"));

    co_return co_await traced("tolvacu.task", {{"task_id", r->task_id}}, loop(r));
}

nb::object task_id_of(const RunPtr& r) {
    if (!r->task_id.is_valid()) r->task_id = r->ctx.attr("session").attr("task_id");
    if (!r->queue.is_valid()) r->queue = r->ctx.attr("event_queue");
    return r->task_id;
}

nb::object result_of(const RunPtr& r, const char* status, nb::handle output = nb::none(),
                     nb::handle error = nb::none()) {
    return build_result(r->ctx, r->accum, nb::int_(r->steps_completed), nb::str(status), nb::borrow(output),
                        nb::borrow(error));
}

// The terminal event of whichever way the run ended.
rt::Task<void> report_end(RunPtr r, rt::Outcome<Ending> body) {
    task_id_of(r);
    if (body && body.value() == Ending::Completed) {
        nb::dict f;
        f["result"] = result_of(r, "COMPLETED", r->last_message);
        co_await put(r, event(r, kTaskCompleted, f));
        log_info(r, "task_completed", "steps", nb::int_(r->steps_completed));
        co_return;
    }
    if (body || body.cancelled()) {
        nb::dict f;
        f["result"] = result_of(r, "CANCELLED");
        co_await put(r, event(r, kTaskCancelled, f));
        co_return;
    }
    nb::object error = as_sdk_error(body.exception(), "openai.run");
    nb::object code = error.attr("code");
    nb::object message = error.attr("message");
    nb::dict failed;
    failed["task_id"] = r->task_id;
    failed["code"] = code;
    log("warning", "task_failed", failed);
    nb::object result = result_of(r, "FAILED", nb::none(), message);
    result.attr("error_code") = code;
    nb::dict f;
    f["result"] = result;
    f["error"] = message;
    f["error_code"] = code;
    f["exception"] = error;
    co_await put(r, event(r, kTaskFailed, f));
}

// Nothing here awaits: the trajectory is in place before a consumer can take the terminal event.
void clean_up(const RunPtr& r) {
    if (!r->previous_response_id.is_none()) {
        nb::dict record;
        record["response_id"] = r->previous_response_id;
        nb::list history;
        history.append(record);
        r->ctx.attr("_captured_history") = history;
    }
    if (r->usage_token.is_valid()) usage::current().reset(r->usage_token);
}

rt::Task<void> close_client(RunPtr r) {
    if (!r->client.is_valid()) co_return;
    nb::object client = std::move(r->client);
    auto closed = co_await rt::capture(client.attr("close")());
    if (closed || closed.cancelled()) {
        if (!closed) closed.rethrow();
        co_return;
    }
    // The task's outcome is already reported; a connection that would not close changes nothing.
    nb::dict f;
    f["task_id"] = r->task_id;
    f["error_type"] = rt::type_name_of(closed.exception());
    log("debug", "openai_client_close_failed", f);
}

// ---- the class ------------------------------------------------------------------------------

nb::object agent_init(nb::object self, nb::object config) {
    // Only proves the client library is installed; `run` imports what it uses.
    require_module("openai", kMissingOpenAI);
    self.attr("_config") = config;
    return nb::none();
}

rt::Task<void> agent_handle_takeover(nb::object /*self*/, nb::object ctx, nb::object reason) {
    co_await takeover::handle_takeover(ctx, reason);
}

rt::Task<void> agent_run(nb::object self, nb::object ctx) {
    auto r = std::make_shared<Run>();
    r->self = self;
    r->ctx = ctx;
    r->config = self.attr("_config");
    r->accum = usage::new_accum();

    auto body = co_await rt::capture(drive(r));
    auto ended = co_await rt::capture(report_end(r, body));
    clean_up(r);
    auto closed = co_await rt::capture(close_client(r));
    // A failure of the exit itself (its put cancelled, say) leaves as it is: no second terminal event.
    if (!ended) ended.rethrow();
    if (body.cancelled()) body.rethrow();
    if (!closed) closed.rethrow();
}

void init(nb::module_ m) {
    m.doc() = "The OpenAI computer-use agent: Responses API with the computer tool.";
    logger = get_logger("agent");
    m.attr("logger") = logger.get();
    m.attr("_TASK_STARTED") = kTaskStarted;
    m.attr("_STEP_COMPLETED") = kStepCompleted;
    m.attr("_TASK_COMPLETED") = kTaskCompleted;
    m.attr("_TASK_FAILED") = kTaskFailed;
    m.attr("_TASK_CANCELLED") = kTaskCancelled;
    rt::def(m, "_split_model", "model", &split_model,
            rt::doc("The model id sent to the API: what follows the first '/', or the whole string."));
    m.attr("_SCROLL_PIXELS_PER_NOTCH") = kScrollPixelsPerNotch;
    rt::def(m, "_scroll_delta_to_notches", "delta", &scroll_delta_to_notches,
            rt::doc("Wheel notches for a pixel delta: 100 pixels a notch, ties to even, at least one."));
    rt::def(m, "_record_usage", "accum, model, response", &record_usage,
            rt::doc("Add one Responses API call's tokens and price to `accum`; its (input, output, cached input) "
                    "tokens, or None without usage."));
    rt::def(m, "_build_result", "ctx, accum, steps_completed, status, output=None, error=None", &build_result,
            rt::doc("The task's result with its usage and step totals."));
    rt::def(m, "_execute_action", "sandbox, action, sensitive_data=None", &execute_action,
            rt::doc("Perform one computer-tool action on the sandbox."));
    rt::def(m, "_action_to_detail", "action", &action_to_detail,
            rt::doc("The ActionDetail that the action's step event carries."));
    rt::def(m, "_safety_check_summary", "checks", &safety_check_summary,
            rt::doc("One '[code] message' line per pending safety check."));

    rt::ClassBuilder b("OpenAIAgent", m);
    b.base(rt::import_submodule("agent.base").attr("BaseAgent"));
    b.doc("The agent that drives OpenAI's Responses API with the computer tool.");
    b.attr("supports_trajectory_persistence", nb::bool_(true));
    b.def("__init__", "self, config", &agent_init);
    b.def("_handle_takeover", "self, ctx, reason", &agent_handle_takeover,
          rt::doc("Hand the desktop to a human and wait until it is handed back."));
    b.def("run", "self, ctx", &agent_run, rt::doc("Run one task from TASK_STARTED to its terminal event."));
    b.build();
}

}  // namespace

}  // namespace tolva::cu::openai_agent

TOLVA_SUBMODULE("agent.openai_agent", tolva::cu::openai_agent::init);
