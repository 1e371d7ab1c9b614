// tolva_computer_use.agent.openai_agent: the built-in agent, driving OpenAI's Responses API with
// its "computer" tool.
//
// One run is one task: ask the model what to do, perform the actions of its computer call on the
// sandbox, show it one screenshot of the result, report each action as a step event, hand the
// desktop to a human when a trigger fires, and end with exactly one terminal event. The
// conversation is chained by response id, so each request carries only what is new: the prompt,
// then one computer-call output and at most one guidance item.
//
// Outline: the model id, the usage and result functions, the run's state, the exchange with the
// model (request, usage line, response reading, output item), the computer call (take-over
// triggers, safety checks, actions, step events, guidance), the loop, the exits, the class and the
// module's registration. What each action does to the sandbox, and the checks of its arguments, is
// in _openai_actions.cpp; the model client and the checks of what the service answers in
// _openai_exchange.cpp.
//
// The loop's own choices where the obvious reading would misbehave:
//  - The model client is closed when the run ends, on every path, after the terminal event and
//    the trajectory are in place.
//  - The model client (its library's import included) is built on the worker pool before the first
//    request, and litellm loads there once the first answer is in, before its price is asked for:
//    the event loop never blocks on their imports, and the first request waits only for the
//    client. Building the agent only looks the client library up.
//  - A stuck phrase in the model's message hands over once: the message takes no further part in
//    the stuck test until a later response brings a message of its own.
//  - An answer without a computer call whose message reads stuck is the model asking for a human,
//    not the task's result: it hands over ("AGENT_REQUESTED") rather than complete, and the model
//    then hears the human's guidance, or that none came; stuck again after a hand-back without
//    guidance, the task fails (takeover::StuckEnding, which the Agent S agent shares).
//  - A take-over that ends because the task was asked to stop ends the run at once as cancelled;
//    nothing the model asked for runs after it.
//  - A model service that refuses the request (the key, the address, the rate, the request itself),
//    fails, cannot be reached or answers with something that is no answer fails the task with the
//    kit's AgentError naming what the service did: its status, the address (its credentials
//    masked), a short masked excerpt of what it said, and what to check (model_service_error).
//    The kit's general "could not be completed ... contact support" would hide the cause.
//  - The model's pending safety checks go with the take-over's announcement (`safety_checks`), so
//    that whoever answers it can tell them from any other reason to stop; what acknowledges them to
//    the model is a person's resume, never the run's own.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_secret_matcher.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_urls.hpp"
#include "tolva_computer_use/agent/_openai_actions.hpp"
#include "tolva_computer_use/agent/_openai_exchange.hpp"
#include "tolva_computer_use/agent/_takeover.hpp"
#include "tolva_computer_use/agent/_usage.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/tracing.hpp"
#include "tolva_computer_use/types.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::openai_agent {

namespace {

using takeover::kStepCompleted, takeover::kTaskCancelled, takeover::kTaskCompleted, takeover::kTaskFailed,
    takeover::kTaskStarted;
constexpr const char* kMissingOpenAI =
    "The `openai` package is required for agent='openai'. Install it with: pip install openai";
// What the model hears when the human it asked for hands the desktop back without a word.
constexpr const char* kNoGuidance =
    "The human you asked for handed the desktop back without guidance. Go on with the task if you can.";
constexpr const char* kIncompleteResponse =
    "The model response ended before the task finished. Run the task again; if it keeps failing, check the model "
    "output limits.";
constinit Logger logger{"agent"};

// `o.name`, or nullopt when the object has no such attribute (a None value is kept).
std::optional<nb::object> optional_attr(nb::handle o, const char* name) {
    PyObject* out = nullptr;
    if (PyObject_GetOptionalAttrString(o.ptr(), name, &out) < 0) throw nb::python_error();
    if (!out) return std::nullopt;
    return nb::steal(out);
}

long long as_count(nb::handle n) { return nb::cast<long long>(n); }

// The form a response object's item takes in the log and in the next request.
nb::object dumped(nb::handle o) {
    auto dump = optional_attr(o, "model_dump");
    return dump ? (*dump)() : nb::borrow(o);
}

// ---- the model --------------------------------------------------------------------------------

nb::object split_model(nb::object model) {
    nb::object parts = model.attr("partition")("/");
    return rt::truthy(parts[1]) ? nb::object(parts[2]) : model;
}

// ---- usage and result -----------------------------------------------------------------------

nb::object record_usage(nb::object accum, nb::object model, nb::object response) {
    nb::object use = rt::attr_or_none(response, "usage");
    if (use.is_none()) return nb::none();
    // All three counts are read before the first addition; one that is no count leaves the call out.
    usage::Counts counts("openai");
    nb::object ti = counts.read("input_tokens", rt::attr_or_none(use, "input_tokens"));
    nb::object to = counts.read("output_tokens", rt::attr_or_none(use, "output_tokens"));
    nb::object details = rt::attr_or_none(use, "input_tokens_details");
    nb::object cr = details.is_none() ? nb::object(nb::int_(0))
                                      : counts.read("cached_tokens", rt::attr_or_none(details, "cached_tokens"));
    counts.at_most("cached_tokens", cr, "input_tokens", ti);
    if (!counts.known()) return nb::none();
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
    nb::object agent;  // the agent running the loop
    nb::object ctx, config;
    nb::object task_id, queue;
    nb::object client;  // invalid until built
    nb::object model_id, tools, policy;
    nb::object accum;
    nb::object usage_token;  // invalid until the accumulator is current
    nb::object previous_response_id = nb::none();
    nb::object last_message = nb::none();
    // The last message has already handed over once as stuck.
    bool message_handed_over = false;
    takeover::StuckEnding stuck;
    nb::list pending_acks;
    long long step_index = 1;
    long long steps_completed = 0;
    long long iteration = 0;
    nb::object next_input;
    nb::object reasoning = nb::none();
    bool debug = false;
};
using RunPtr = std::shared_ptr<Run>;

// A task event of this run, stamped now.
template <class... F>
nb::object event(const RunPtr& r, const char* type, F&&... fields) {
    return takeover::stamped_event(r->task_id, type, std::forward<F>(fields)...);
}

rt::Task<void> put(RunPtr r, nb::object ev) { co_await r->queue.attr("put")(ev); }

nb::object trajectory_response_id(nb::handle history) {
    if (history.is_none() || !rt::truthy(history)) return nb::none();
    nb::object last = history[nb::len(history) - 1];
    if (!PyDict_Check(last.ptr())) return nb::none();
    return item_or(last, "response_id", nb::none());
}

// ---- the exchange with the model --------------------------------------------------------------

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

// A failure of the request as what the model service did (model_service_error): its refusal, an
// answer that is no answer, a service out of reach; anything else goes on as it is.
nb::object model_service_failure(nb::handle exc) { return model_service_error(exc, "openai.responses"); }

rt::Task<nb::object> send(RunPtr r) {
    nb::dict reasoning;
    reasoning["summary"] = "auto";
    rt::Local effort = r->config.attr("openai_reasoning_effort");
    if (!effort.is_none()) reasoning["effort"] = effort;
    co_return co_await rt::translating(
        &model_service_failure,
        r->client.attr("responses")
            .attr("create")("model"_a = r->model_id, "tools"_a = r->tools, "input"_a = r->next_input,
                            "previous_response_id"_a = r->previous_response_id, "reasoning"_a = reasoning));
}

rt::Task<nb::object> request(RunPtr r) {
    if (r->debug) {
        logger.debug("openai_iteration_request", "task_id"_a = r->task_id, "iteration_index"_a = r->iteration,
                     "previous_response_id"_a = r->previous_response_id, "input"_a = input_summary(r->next_input));
    }
    co_return co_await traced("tolvacu.agent.step",
                              {{"step_index", nb::int_(r->step_index)}, {"iteration_index", nb::int_(r->iteration)}},
                              send(r));
}

void usage_line(const RunPtr& r, nb::handle response) {
    nb::object counts = record_usage(r->accum, r->model_id, nb::borrow(response));
    if (!r->debug) return;
    bool known = !counts.is_none();
    auto count = [&](size_t i) { return known ? nb::object(counts[i]) : nb::none(); };
    logger.debug("openai_model_call_usage", "provider"_a = "openai", "call_type"_a = "computer_response",
                 "model"_a = r->model_id, "iteration_index"_a = r->iteration, "input_tokens"_a = count(0),
                 "output_tokens"_a = count(1), "cached_input_tokens"_a = count(2),
                 "tokens_total"_a = known ? nb::object(counts[0] + counts[1]) : nb::none());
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
    nb::dict info = failure_debug_info(err::AgentError, "openai.responses", "incomplete_response", text);
    rt::raise_instance(err::AgentError(kIncompleteResponse, "debug_info"_a = info));
}

// Takes the response apart; gives its computer calls and keeps its reasoning text.
nb::list read_response(const RunPtr& r, nb::handle response) {
    check_answer(response);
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
        logger.debug("openai_iteration_response", "task_id"_a = r->task_id, "iteration_index"_a = r->iteration,
                     "response_id"_a = r->previous_response_id, "status"_a = status, "output_types"_a = output_types,
                     "message"_a = r->last_message, "reasoning"_a = r->reasoning);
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

// ---- the computer call ------------------------------------------------------------------------

bool cancel_requested(const RunPtr& r) { return rt::truthy(r->ctx.attr("cancel_event").attr("is_set")()); }

// Every take-over of the loop goes through the agent's own `_handle_takeover`, which a subclass
// may replace.
rt::Task<void> hand_over(RunPtr r, const char* reason) {
    co_await r->agent.attr("_handle_takeover")(r->ctx, nb::str(reason));
}

// The take-over triggers after a computer call, at most one per iteration; true when the task
// was asked to stop meanwhile.
rt::Task<bool> triggers(RunPtr r) {
    rt::Local ctx = r->ctx;
    rt::Local max_steps = r->config.attr("max_steps");
    rt::Local threshold = r->config.attr("repeated_noop_threshold");
    rt::Local reasoning = r->reasoning.is_none() ? nb::str("") : nb::str(r->reasoning);
    rt::Local message = (r->last_message.is_none() || r->message_handed_over) ? nb::str("") : nb::str(r->last_message);
    rt::Local combined = reasoning + nb::str(" ") + message;
    bool took_over = true;
    if (rt::compare(r->policy.attr("steps_in_epoch"), max_steps, Py_GE)) {
        logger.info("max_steps_reached", "task_id"_a = r->task_id, "max_steps"_a = max_steps);
        co_await hand_over(r, "POLICY_TRIGGERED");
        r->policy.attr("steps_in_epoch") = 0;
    } else if (rt::compare(threshold, nb::int_(0), Py_GT) && rt::compare(ctx.attr("noop_count"), threshold, Py_GE)) {
        logger.info("repeated_noop_takeover", "task_id"_a = r->task_id, "noop_count"_a = ctx.attr("noop_count"));
        co_await hand_over(r, "POLICY_TRIGGERED");
        ctx.attr("noop_count") = 0;
    } else if (rt::truthy(r->policy.attr("is_stuck")(combined))) {
        logger.info("stuck_pattern_detected", "task_id"_a = r->task_id);
        co_await hand_over(r, "AGENT_REQUESTED");
        r->message_handed_over = true;
    } else if (!rt::truthy(ctx.attr("resume_event").attr("is_set")())) {
        logger.info("caller_initiated_takeover", "task_id"_a = r->task_id);
        co_await hand_over(r, "CALLER_INITIATED");
    } else {
        took_over = false;
    }
    co_return took_over&& cancel_requested(r);
}

// The call's actions in the form the log, the action functions and the step events read. The
// preview tool writes one action in `action` and no `actions` list (the library's type still has
// both): that action is a list of one, so that it is performed rather than passed over as a call
// that asks for nothing. A call with neither is a no-op, and a warning, as it most likely means
// the model's answer was not understood.
nb::list actions_of(const RunPtr& r, nb::handle call, nb::handle call_id) {
    nb::list actions;
    nb::object raw = rt::attr_or_none(call, "actions");
    if (rt::truthy(raw)) {
        for (nb::handle action : raw) actions.append(dumped(action));
        return actions;
    }
    nb::object single = rt::attr_or_none(call, "action");
    if (!single.is_none()) {
        actions.append(dumped(single));
        return actions;
    }
    logger.warning("openai_computer_call_without_action", "task_id"_a = r->task_id, "iteration_index"_a = r->iteration,
                   "call_id"_a = call_id);
    return actions;
}

// Pending safety checks go to a human before any action runs; their acknowledgements travel with
// the next output. True when the task was asked to stop meanwhile.
rt::Task<bool> hand_over_safety_checks(RunPtr r, nb::object checks) {
    r->ctx.attr("_last_message") = safety_check_summary(checks);
    // The take-over's announcement carries them, for whoever decides to tell them from any other
    // reason to stop.
    r->ctx.attr("_pending_safety_checks") = safety_check_records(checks);
    co_await hand_over(r, "AGENT_REQUESTED");
    r->ctx.attr("_pending_safety_checks") = nb::none();
    if (cancel_requested(r)) co_return true;
    nb::list acks;
    for (nb::handle check : checks) acks.append(dumped(check));
    r->pending_acks = acks;
    co_return false;
}

// Performs the actions, each in a span of its own, then captures the screen once.
rt::Task<nb::object> perform(RunPtr r, nb::list actions) {
    check_actions(actions);
    rt::Local sandbox = r->ctx.attr("sandbox");
    rt::Local sensitive_data = r->config.attr("sensitive_data");
    for (nb::handle action : actions) {
        rt::Local kind = PyDict_Check(action.ptr()) ? item_or(action, "type", nb::str("")) : nb::object(nb::str(""));
        co_await traced("tolvacu.sandbox.action", {{"action", kind}},
                        execute_action(sandbox, nb::borrow(action), sensitive_data));
    }
    co_return co_await sandbox.attr("screenshot")();
}

// One STEP_COMPLETED per action, each with the screenshot taken after them all.
rt::Task<void> report_steps(RunPtr r, nb::list actions, nb::object screenshot) {
    for (nb::handle action : actions) {
        co_await put(r, event(r, kStepCompleted, "step_index"_a = r->step_index, "iteration_index"_a = r->iteration,
                              "action"_a = action_to_detail(nb::borrow(action)), "reasoning"_a = r->reasoning,
                              "screenshot_b64"_a = screenshot));
        ++r->steps_completed;
        ++r->step_index;
    }
}

// What the human wrote during a take-over goes to the model once, after the call's output.
void add_guidance(const RunPtr& r) {
    nb::object guidance = r->ctx.attr("handoff_message");
    if (guidance.is_none() || !rt::truthy(guidance)) return;
    nb::dict human;
    human["role"] = "user";
    human["content"] = nb::str("[HUMAN GUIDANCE]: ") + nb::str(guidance);
    nb::list extended = nb::borrow<nb::list>(nb::steal(PySequence_List(r->next_input.ptr())));
    extended.append(human);
    r->next_input = extended;
    r->ctx.attr("handoff_message") = nb::none();
}

// An answer without a computer call that reads stuck hands the desktop over; the next request tells
// the model what the human answered: the guidance, or that none came. True when the task was asked
// to stop during the take-over.
rt::Task<bool> hand_over_stuck_ending(RunPtr r) {
    co_await hand_over(r, "AGENT_REQUESTED");
    r->message_handed_over = true;
    if (cancel_requested(r)) co_return true;
    nb::object guidance = r->ctx.attr("handoff_message");
    bool guided = !guidance.is_none() && rt::truthy(guidance);
    r->stuck.handed_back(guided);
    r->next_input = nb::list();
    if (guided) {
        add_guidance(r);
    } else {
        nb::dict note;
        note["role"] = "user";
        note["content"] = kNoGuidance;
        nb::borrow<nb::list>(r->next_input).append(note);
    }
    co_return false;
}

// One computer call; true when the task was asked to stop during a take-over.
rt::Task<bool> computer_call(RunPtr r, nb::object call) {
    check_computer_call(call);
    rt::Local call_id = call.attr("call_id");
    nb::list actions = actions_of(r, call, call_id);
    if (r->debug) {
        logger.debug("openai_computer_instructions", "task_id"_a = r->task_id, "iteration_index"_a = r->iteration,
                     "call_id"_a = call_id, "actions"_a = actions);
    }
    rt::Local checks = rt::attr_or_none(call, "pending_safety_checks");
    if (rt::truthy(checks)) {
        if (co_await hand_over_safety_checks(r, checks)) co_return true;
    }

    rt::Local screenshot = co_await perform(r, actions);
    if (r->debug) {
        logger.debug("openai_screenshot_returned", "task_id"_a = r->task_id, "iteration_index"_a = r->iteration,
                     "call_id"_a = call_id, "base64_characters"_a = nb::len(screenshot));
    }
    co_await report_steps(r, actions, screenshot);

    r->policy.attr("steps_in_epoch") = r->policy.attr("steps_in_epoch") + nb::int_(1);
    rt::Local ctx = r->ctx;
    ctx.attr("noop_count") = nb::len(actions) > 0 ? nb::int_(0) : ctx.attr("noop_count") + nb::int_(1);
    nb::list next;
    next.append(output_item(r, call_id, screenshot));
    r->next_input = next;

    if (co_await triggers(r)) co_return true;
    add_guidance(r);
    co_return false;
}

// ---- the loop ---------------------------------------------------------------------------------

rt::Task<Ending> loop(RunPtr r) {
    rt::Local ctx = r->ctx;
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
        r->debug = logger.debug_enabled();
        rt::Local response = co_await request(r);
        // litellm's import takes seconds and hundreds of megabytes, none of which the request needs:
        // loaded once its answer is in, never beside a request of this run (a library that peeks into
        // sys.modules, as the client does for an optional httpx, would find its imports half done).
        if (!rt::attr_or_none(response, "usage").is_none()) {
            rt::Local prices = usage::load_prices();
            if (!prices.is_none()) co_await prices;
        }
        usage_line(r, response);
        nb::list calls = read_response(r, response);
        ctx.attr("_last_message") = r->last_message;
        if (nb::len(calls) == 0) {
            if (r->stuck.hands_over(r->policy, r->last_message, r->task_id, "openai.run")) {
                if (co_await hand_over_stuck_ending(r)) co_return Ending::CancelRequested;
                continue;
            }
            co_await put(r, event(r, kStepCompleted, "step_index"_a = r->step_index, "iteration_index"_a = r->iteration,
                                  "message"_a = r->last_message, "reasoning"_a = r->reasoning));
            ++r->steps_completed;
            co_return Ending::Completed;
        }
        r->stuck.reset();
        if (co_await computer_call(r, calls[0])) co_return Ending::CancelRequested;
    }
    // The budget counts model iterations (max_steps times ten), not actions.
    std::string detail =
        "reached the limit of " + std::to_string(max_outer) + " model iterations (max_steps x 10) without completing";
    nb::dict info = failure_debug_info(err::AgentStepLimitError, "openai.run", "step_limit", rt::str_of(detail));
    rt::raise_instance(err::AgentStepLimitError("debug_info"_a = info));
}

// The run's model client, built on the worker pool: the library's import, the client's HTTP
// transport and its Responses resource each load modules on first use, long enough to stall the
// event loop. Awaited to its end even when the run is cancelled meanwhile, so that a client once
// built is the run's to close.
rt::Task<> build_client(RunPtr r) {
    rt::Local build = nb::cpp_function([r]() {
        require_module("openai", kMissingOpenAI);
        // The model is told the placeholder keys only; the client gets the key alone.
        r->client = new_model_client(r->config.attr("openai_api_key"));
        // Reached here once: the property loads the resource's modules on first use.
        rt::Local responses = r->client.attr("responses");
    });
    co_await rt::to_completion(rt::in_thread(build));
}

// Whether the client library can be loaded, without loading it: present in sys.modules, or found
// by the import system. A library that is not found is imported here, for the import error to
// raise.
void check_client_library() {
    try {
        if (rt::module_findable("openai")) return;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    require_module("openai", kMissingOpenAI);
}

rt::Task<Ending> drive(RunPtr r) {
    rt::Local ctx = r->ctx;
    co_await build_client(r);
    rt::Local session = ctx.attr("session");
    r->task_id = session.attr("task_id");
    r->queue = ctx.attr("event_queue");

    rt::Local addendum = rt::import_attr("tolva_computer_use._sensitive_data",
                                         "build_sensitive_data_prompt_addendum")(r->config.attr("sensitive_data"));
    if (rt::truthy(addendum)) {
        session.attr("prompt") = session.attr("prompt") + nb::str("\n\n") + addendum;
    }
    co_await put(r, event(r, kTaskStarted, "prompt"_a = session.attr("prompt")));

    r->model_id = split_model(session.attr("model"));
    r->policy = takeover::new_policy(r->config.attr("stuck_patterns")());
    r->usage_token = usage::current().set(r->accum);
    r->steps_completed = 0;
    r->previous_response_id = trajectory_response_id(ctx.attr("_resume_history"));

    co_return co_await traced("tolvacu.task", {{"task_id", r->task_id}}, loop(r));
}

// ---- the exits --------------------------------------------------------------------------------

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
        co_await put(r, event(r, kTaskCompleted, "result"_a = result_of(r, "COMPLETED", r->last_message)));
        logger.info("task_completed", "task_id"_a = r->task_id, "steps"_a = r->steps_completed);
        co_return;
    }
    if (body || body.cancelled()) {
        co_await put(r, event(r, kTaskCancelled, "result"_a = result_of(r, "CANCELLED")));
        co_return;
    }
    co_await takeover::report_failure(r->queue, r->task_id, body.exception(), "openai.run",
                                      [r](nb::object message) { return result_of(r, "FAILED", nb::none(), message); });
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
    rt::Local client = std::move(r->client);
    auto closed = co_await rt::attempt(client.attr("close")());
    // The task's outcome is already reported; a connection that would not close changes nothing.
    if (!closed) {
        logger.debug("openai_client_close_failed", "task_id"_a = r->task_id,
                     "error_type"_a = rt::type_name_of(closed.exception()));
    }
}

// ---- the class ------------------------------------------------------------------------------

nb::object agent_init(nb::object self, nb::object config) {
    // Only proves the client library is installed; `run` loads it, off the event loop.
    check_client_library();
    self.attr("_config") = config;
    return nb::none();
}

rt::Task<void> agent_run(nb::object self, nb::object ctx) {
    auto r = std::make_shared<Run>();
    r->agent = self;
    r->ctx = ctx;
    r->config = self.attr("_config");
    r->accum = usage::new_accum();

    // Each exit step runs whatever happened before it, cancellation included.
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
    m.attr("logger") = logger.object();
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
    b.def("_handle_takeover", "self, ctx, reason", &takeover::agent_handle_takeover,
          rt::doc("Hand the desktop to a human and wait until it is handed back."));
    b.def("run", "self, ctx", &agent_run, rt::doc("Run one task from TASK_STARTED to its terminal event."));
    b.build();
    init_exchange(m);
}

}  // namespace

}  // namespace tolva::cu::openai_agent

TOLVA_SUBMODULE("agent.openai_agent", tolva::cu::openai_agent::init);
