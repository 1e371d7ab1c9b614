// tolva_computer_use.agent.agent_s: the Agent S agent. It lets the Agent S framework choose each
// action from a screenshot and turns the code the framework generates into typed actions by
// reading it, never by running it. Nothing imports this module but a caller that registers the
// agent under "agents".
//
// Outline: the framework's set-up (model split, engine and grounding parameters, the framework's
// two classes), the grounding's coordinates on the real screen, the result, one run (prediction,
// the frame without an action, the action frame, the take-over triggers, the loop), the exits,
// the class. The reading of generated code and the actions themselves are in _agent_s_code.cpp.
//
// The loop's own choices where the obvious reading would misbehave:
//  - The grounding works in a fixed 1920x1080 space whatever the desktop's size. Every point of a
//    parsed action (the focus click before typing included) is carried to the sandbox's own
//    screen before it runs: the grounding pixel's cell, scaled, so that its bottom-right pixel is
//    the screen's. The screen size is asked of the sandbox once per run, at the first point.
//  - The framework's `predict` blocks; it runs on the event loop's default executor, never on the
//    kit's joined worker pool, which a model call of minutes must not hold (nor the interpreter's
//    exit wait for). It runs in one copy of the run's context, taken after the usage accumulator
//    was made current, so the patched engines count into it. A cancelled run cannot stop it: the
//    run ends at once, and the prediction's end is logged when it comes ("prediction_abandoned").
//    Its result is dropped, so nothing of it reaches the queue after the terminal event.
//  - A "DONE" whose info reads stuck is the model asking for a human, not the task's result: it
//    hands over ("AGENT_REQUESTED") rather than complete, and the next prediction goes on with the
//    human's guidance; stuck again after a hand-back without guidance, the task fails
//    (takeover::StuckEnding, which the OpenAI agent shares).
//  - Every way out ends with exactly one terminal event, a cancellation while TASK_STARTED waits
//    for room in the queue included. TASK_CANCELLED carries no result.
//  - The result's "steps" metadata and its `steps` list count the same thing on every exit: the
//    numbered steps reported, each executed action and the closing "DONE" step. The list holds
//    their step events without the screenshot, which the stream has stored already.
#include "tolva_computer_use/agent/_agent_s.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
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

namespace tolva::cu::agent_s {

namespace {

using takeover::kStepCompleted, takeover::kTaskCancelled, takeover::kTaskCompleted, takeover::kTaskFailed,
    takeover::kTaskStarted;
constexpr const char* kScreenshot = "SCREENSHOT";
constexpr const char* kGuiAgentsMissing =
    "gui-agents>=0.3.0 is required for agent='agents'. Agent-S is temporarily disabled; install it manually with: "
    "pip install 'gui-agents>=0.3.0' (Python <=3.12.0 only) and register it with register_agent('agents', "
    "AgentSAgent)";
constexpr const char* kAgentReportedFail =
    "The agent reported that it could not complete the task. Rephrase the prompt or take over the desktop, then run "
    "the task again.";
constexpr long kGroundingWidth = 1920;
constexpr long kGroundingHeight = 1080;
constexpr long kTrajectoryLength = 8;
constexpr double kFocusPause = 0.1;

constinit Logger logger{"agent"};

// ---- the framework's set-up -------------------------------------------------------------------

// (engine type, model name): split once at the first "/"; without one, an Anthropic model.
nb::tuple split_model(nb::object model) {
    nb::str text(model);
    nb::object parts = text.attr("partition")("/");
    if (!rt::truthy(parts[1])) return nb::make_tuple("anthropic", text);
    return nb::make_tuple(parts[0], parts[2]);
}

// The parameters of the framework's model engine; the provider's key from the settings, never from
// the environment, so that clients with different keys can share a process.
nb::dict engine_params(nb::object model, nb::object config) {
    nb::tuple split = split_model(model);
    nb::dict params;
    params["engine_type"] = split[0];
    params["model"] = split[1];
    nb::object key = nb::none();
    if (rt::equals(split[0], "anthropic")) key = config.attr("anthropic_api_key");
    if (rt::equals(split[0], "openai")) key = config.attr("openai_api_key");
    if (PyUnicode_Check(key.ptr()) && rt::truthy(key)) params["api_key"] = key;
    return params;
}

// `from module import name`, with a missing framework reported as the kit's error.
nb::object framework_class(const char* module, const char* name) {
    nb::object m = require_module(module, kGuiAgentsMissing);
    auto cls = rt::try_import_attr(module, name);
    if (cls) return *cls;
    nb::object cause = nb::handle(PyExc_ImportError)(
        rt::str_of(std::string("cannot import name '") + name + "' from '" + module + "'"));
    rt::raise_from(err::MissingDependencyError(rt::str_of(kGuiAgentsMissing)), cause);
}

nb::object build_agent(nb::object model, nb::object config) {
    nb::dict main = engine_params(model, config);
    nb::object temperature = config.attr("agents_temperature");
    if (!temperature.is_none()) main["temperature"] = temperature;
    nb::object grounding_model = config.attr("agents_grounding_model");
    nb::dict grounding = rt::truthy(grounding_model) ? engine_params(grounding_model, config)
                                                     : nb::borrow<nb::dict>(main.attr("copy")());
    grounding["grounding_width"] = kGroundingWidth;
    grounding["grounding_height"] = kGroundingHeight;

    nb::object agent_cls = framework_class("gui_agents.s3.agents.agent_s", "AgentS3");
    nb::object grounding_cls = framework_class("gui_agents.s3.agents.grounding", "OSWorldACI");
    nb::object platform = config.attr("agents_platform");
    nb::object aci = grounding_cls("env"_a = nb::none(), "platform"_a = platform,
                                   "engine_params_for_generation"_a = main, "engine_params_for_grounding"_a = grounding,
                                   "width"_a = kGroundingWidth, "height"_a = kGroundingHeight);
    return agent_cls(main, aci, "platform"_a = platform, "max_trajectory_length"_a = kTrajectoryLength,
                     "enable_reflection"_a = config.attr("agents_enable_reflection"));
}

// ---- the grounding's coordinates on the real screen ---------------------------------------------

struct Screen {
    nb::object width, height;
};

// The screen pixel whose cell holds the grounding pixel's: floor(v * screen / grounding).
nb::object to_screen(nb::handle v, nb::handle screen, long grounding) {
    nb::object product = nb::steal(PyNumber_Multiply(v.ptr(), screen.ptr()));
    if (!product.is_valid()) throw nb::python_error();
    nb::object scaled = nb::steal(PyNumber_FloorDivide(product.ptr(), nb::int_(grounding).ptr()));
    if (!scaled.is_valid()) throw nb::python_error();
    return scaled;
}

void scale_point(nb::handle point, const Screen& screen) {
    point["x"] = to_screen(point["x"], screen.width, kGroundingWidth);
    point["y"] = to_screen(point["y"], screen.height, kGroundingHeight);
}

bool has_point(nb::handle mapping) {
    return PyDict_Check(mapping.ptr()) && PyDict_Contains(mapping.ptr(), nb::str("x").ptr()) == 1 &&
           PyDict_Contains(mapping.ptr(), nb::str("y").ptr()) == 1;
}

// Whether anything of the action (or its focus point) lies on the screen.
bool has_points(nb::handle action, nb::handle focus) {
    return has_point(action) || has_point(focus) || rt::truthy(rt::item_or(action, "path", nb::none()));
}

void scale_action(nb::handle action, nb::handle focus, const Screen& screen) {
    if (has_point(action)) scale_point(action, screen);
    nb::object path = rt::item_or(action, "path", nb::none());
    if (rt::truthy(path)) {
        for (nb::handle point : path) scale_point(point, screen);
    }
    if (has_point(focus)) scale_point(focus, screen);
}

// ---- the result -------------------------------------------------------------------------------

nb::object build_result(nb::object ctx, nb::object accum, nb::object steps_completed, nb::object status,
                        nb::object output, nb::object error, nb::object steps) {
    nb::object session = ctx.attr("session");
    nb::object tokens_in = accum.attr("tokens_in");
    nb::object tokens_out = accum.attr("tokens_out");
    nb::dict metadata;
    metadata["model"] = session.attr("model");
    metadata["steps"] = steps_completed;
    metadata["tokens_in"] = tokens_in;
    metadata["tokens_out"] = tokens_out;
    metadata["tokens_total"] = tokens_in + tokens_out;
    metadata["cost_total"] = rt::truthy(accum.attr("cost_known")) ? accum.attr("cost") : nb::none();
    return types_class("TaskResult")("task_id"_a = session.attr("task_id"), "status"_a = status, "output"_a = output,
                                     "steps"_a = steps.is_none() ? nb::list() : nb::list(steps), "error"_a = error,
                                     "metadata"_a = metadata);
}

// ---- one run ----------------------------------------------------------------------------------

enum class Ending { Completed, CancelRequested };

// Everything of one task, for one call of `run`: an instance runs a session's tasks one after the
// other.
struct Run {
    nb::object agent;  // the AgentSAgent running the loop
    nb::object ctx, config;
    nb::object task_id, queue;
    nb::object policy, accum;
    nb::object usage_token;  // invalid until the accumulator is current
    nb::object framework;    // the framework's agent of this run
    nb::object context_copy;
    std::optional<Screen> screen;
    nb::list steps;  // the numbered steps reported, without their screenshots
    nb::object last_info = nb::none();
    long long step_index = 1;
    long long screenshot_seq = 0;
    takeover::StuckEnding stuck;
};
using RunPtr = std::shared_ptr<Run>;

// One frame's prediction and what it cost.
struct Frame {
    nb::object screenshot, info, stripped;
    nb::object tokens_in, tokens_out, cost;
};

template <class... F>
rt::Task<void> put(RunPtr r, const char* type, F... fields) {
    rt::Local ev = takeover::stamped_event(r->task_id, type, std::move(fields)...);
    co_await r->queue.attr("put")(ev);
}

bool cancel_requested(const RunPtr& r) { return rt::truthy(r->ctx.attr("cancel_event").attr("is_set")()); }

nb::object text_or_none(nb::handle info) { return rt::truthy(info) ? nb::object(nb::str(info)) : nb::none(); }

// A numbered step's event goes into the result too, without its screenshot.
void keep_step(const RunPtr& r, nb::handle ev) {
    r->steps.append(rt::cached_import("dataclasses", "replace")(ev, "screenshot_b64"_a = nb::none()));
}

// The end of a prediction that its cancelled run no longer waits for.
void log_abandoned_end(nb::object task_id, nb::object future) {
    if (rt::truthy(future.attr("cancelled")())) return;
    nb::object error = future.attr("exception")();
    logger.info("prediction_abandoned", "task_id"_a = task_id, "outcome"_a = error.is_none() ? "returned" : "raised",
                "error_type"_a = error.is_none() ? nb::none() : nb::object(rt::str_of(rt::type_name_of(error))));
}

// The framework's blocking `predict`, on the default executor in the run's context copy.
rt::Task<nb::object> predict(RunPtr r, nb::object observation) {
    rt::Local call = rt::cached_import("functools", "partial")(
        r->context_copy.attr("run"), r->framework.attr("predict"),
        "instruction"_a = r->ctx.attr("session").attr("prompt"), "observation"_a = observation);
    rt::Local future = rt::running_loop().attr("run_in_executor")(nb::none(), call);
    rt::Local shielded = rt::cached_import("asyncio", "shield")(future);
    auto out = co_await rt::capture(nb::object(shielded));
    if (out.cancelled() && !rt::truthy(future.attr("done")())) {
        nb::object task_id = r->task_id;
        future.attr("add_done_callback")(
            nb::cpp_function([task_id](nb::object f) { log_abandoned_end(task_id, std::move(f)); }));
    }
    if (!out) out.rethrow();
    co_return std::move(out.value());
}

// (info, actions) of a prediction; anything else is no prediction.
std::pair<nb::object, nb::object> unpack(nb::handle prediction) {
    if (!PyTuple_Check(prediction.ptr()) && !PyList_Check(prediction.ptr())) {
        rt::raise(PyExc_TypeError, "predict() returned " + rt::type_name_of(prediction) + ", not (info, actions)");
    }
    if (nb::len(prediction) != 2) {
        rt::raise(PyExc_ValueError,
                  "predict() returned " + std::to_string(nb::len(prediction)) + " items, not (info, actions)");
    }
    return {prediction[0], prediction[1]};
}

rt::Task<Frame> observe(RunPtr r) {
    rt::Local sandbox = r->ctx.attr("sandbox");
    Frame f;
    f.screenshot = co_await sandbox.attr("screenshot")();
    nb::dict observation;
    observation["screenshot"] = rt::b64decode(f.screenshot);
    nb::object accum = r->accum;
    rt::Local tokens_in = accum.attr("tokens_in");
    rt::Local tokens_out = accum.attr("tokens_out");
    rt::Local cost = accum.attr("cost");

    rt::Local prediction =
        co_await traced("tolvacu.agent.step", {{"step_index", nb::int_(r->step_index)}}, predict(r, observation));
    auto [info, actions] = unpack(prediction);
    f.info = info;
    f.tokens_in = accum.attr("tokens_in") - tokens_in;
    f.tokens_out = accum.attr("tokens_out") - tokens_out;
    f.cost = rt::truthy(accum.attr("cost_known")) ? nb::object(accum.attr("cost") - cost) : nb::none();
    nb::object first = rt::truthy(actions) ? nb::object(actions[0]) : nb::none();
    nb::str code = rt::truthy(first) ? nb::str(first) : nb::str("");
    f.stripped = code.attr("strip")();
    if (rt::truthy(info)) r->last_info = nb::str(info);
    logger.debug("step_tokens", "task_id"_a = r->task_id, "step_index"_a = r->step_index, "tokens_in"_a = f.tokens_in,
                 "tokens_out"_a = f.tokens_out, "cost"_a = f.cost);
    co_return f;
}

rt::Task<void> no_action(RunPtr r, Frame f) {
    rt::Local ctx = r->ctx;
    ctx.attr("noop_count") = ctx.attr("noop_count") + nb::int_(1);
    co_await put(r, kScreenshot, "step_index"_a = r->screenshot_seq, "screenshot_b64"_a = f.screenshot);
    ++r->screenshot_seq;
    if (!rt::truthy(f.info)) co_return;
    rt::Local reasoning = nb::str(f.info);
    ctx.attr("_last_message") = reasoning;
    co_await put(r, kStepCompleted, "step_index"_a = r->step_index, "reasoning"_a = reasoning,
                 "tokens_in"_a = f.tokens_in, "tokens_out"_a = f.tokens_out, "cost"_a = f.cost);
}

rt::Task<void> action(RunPtr r, Frame f, nb::object structured) {
    rt::Local sandbox = r->ctx.attr("sandbox");
    rt::Local focus = structured.attr("pop")("_focus", nb::none());
    if (has_points(structured, focus)) {
        if (!r->screen) {
            rt::Local dimensions = co_await sandbox.attr("get_dimensions")();
            r->screen = Screen{dimensions[0], dimensions[1]};
        }
        scale_action(structured, focus, *r->screen);
    }
    if (!focus.is_none()) {
        co_await sandbox.attr("click")(focus["x"], focus["y"]);
        co_await rt::sleep(kFocusPause);
    }
    rt::Local kind = rt::item_or(structured, "type", nb::str(""));
    co_await traced("tolvacu.sandbox.action", {{"action", kind}},
                    execute_action(sandbox, structured, r->config.attr("sensitive_data")));
    co_await rt::sleep(nb::cast<double>(r->config.attr("agents_step_delay")));
    rt::Local detail = action_to_detail(structured);
    rt::Local ev =
        takeover::stamped_event(r->task_id, kStepCompleted, "step_index"_a = r->step_index, "action"_a = detail,
                                "reasoning"_a = text_or_none(f.info), "screenshot_b64"_a = f.screenshot,
                                "tokens_in"_a = f.tokens_in, "tokens_out"_a = f.tokens_out, "cost"_a = f.cost);
    co_await r->queue.attr("put")(ev);
    keep_step(r, ev);
    ++r->screenshot_seq;
    r->ctx.attr("noop_count") = 0;
    logger.debug("step_completed", "task_id"_a = r->task_id, "step_index"_a = r->step_index,
                 "action_kind"_a = detail.attr("type"));
    ++r->step_index;
    r->policy.attr("steps_in_epoch") = r->policy.attr("steps_in_epoch") + nb::int_(1);
}

// Every take-over goes through the agent's own `_handle_takeover`, which a subclass may replace;
// the human's guidance then joins the prompt the framework gets at its next prediction. True when
// guidance came.
rt::Task<bool> hand_over(RunPtr r, const char* reason) {
    co_await r->agent.attr("_handle_takeover")(r->ctx, nb::str(reason));
    rt::Local ctx = r->ctx;
    nb::object guidance = ctx.attr("handoff_message");
    if (!rt::truthy(guidance)) co_return false;
    rt::Local session = ctx.attr("session");
    session.attr("prompt") = session.attr("prompt") + nb::str("\n\n[HUMAN GUIDANCE]: ") + nb::str(guidance);
    ctx.attr("handoff_message") = nb::none();
    co_return true;
}

// The take-over triggers of a frame that did not end the task, at most one.
rt::Task<void> triggers(RunPtr r, Frame f) {
    rt::Local ctx = r->ctx;
    rt::Local budget = r->config.attr("resolved_agents_max_steps")();
    rt::Local threshold = r->config.attr("repeated_noop_threshold");
    rt::Local combined = (rt::truthy(f.info) ? nb::str(f.info) : nb::str("")) + nb::str(" ") + f.stripped;
    if (rt::compare(r->policy.attr("steps_in_epoch"), budget, Py_GE)) {
        logger.info("max_steps_reached", "task_id"_a = r->task_id, "max_steps"_a = budget);
        co_await hand_over(r, "POLICY_TRIGGERED");
        r->policy.attr("steps_in_epoch") = 0;
    } else if (rt::compare(threshold, nb::int_(0), Py_GT) && rt::compare(ctx.attr("noop_count"), threshold, Py_GE)) {
        // The count stays: every further frame without an action hands over again until one runs.
        logger.info("repeated_noop_takeover", "task_id"_a = r->task_id, "noop_count"_a = ctx.attr("noop_count"));
        co_await hand_over(r, "POLICY_TRIGGERED");
    } else if (rt::truthy(r->policy.attr("is_stuck")(combined))) {
        logger.info("stuck_pattern_detected", "task_id"_a = r->task_id);
        co_await hand_over(r, "AGENT_REQUESTED");
    } else if (!rt::truthy(ctx.attr("resume_event").attr("is_set")())) {
        logger.info("caller_initiated_takeover", "task_id"_a = r->task_id);
        co_await hand_over(r, "CALLER_INITIATED");
    }
}

[[noreturn]] void raise_reported_fail(const RunPtr& r, nb::handle info) {
    nb::object detail =
        nb::str("step {}: {}").attr("format")(r->step_index, rt::truthy(info) ? nb::str(info) : nb::str(""));
    nb::dict debug_info = failure_debug_info(err::AgentError, "agent_s.step", "agent_reported_fail", detail);
    rt::raise_instance(err::AgentError(kAgentReportedFail, "debug_info"_a = debug_info));
}

rt::Task<Ending> loop(RunPtr r) {
    r->framework = build_agent(r->ctx.attr("session").attr("model"), r->config);
    long long max_outer = nb::cast<long long>(r->config.attr("resolved_agents_max_steps")()) * 10;
    // Taken after the log bindings and the accumulator: every prediction sees both.
    r->context_copy = rt::cached_import("contextvars", "copy_context")();

    for (long long iteration = 0; iteration < max_outer; ++iteration) {
        if (cancel_requested(r)) co_return Ending::CancelRequested;
        Frame f = co_await observe(r);
        if (rt::equals(f.stripped, "DONE")) {
            rt::Local output = text_or_none(f.info);
            if (r->stuck.hands_over(r->policy, output, r->task_id, "agent_s.run")) {
                r->ctx.attr("_last_message") = output;
                r->stuck.handed_back(co_await hand_over(r, "AGENT_REQUESTED"));
                continue;
            }
            rt::Local ev =
                takeover::stamped_event(r->task_id, kStepCompleted, "step_index"_a = r->step_index,
                                        "message"_a = text_or_none(f.info), "screenshot_b64"_a = f.screenshot,
                                        "tokens_in"_a = f.tokens_in, "tokens_out"_a = f.tokens_out, "cost"_a = f.cost);
            co_await r->queue.attr("put")(ev);
            keep_step(r, ev);
            co_return Ending::Completed;
        }
        if (rt::equals(f.stripped, "FAIL")) raise_reported_fail(r, f.info);
        r->stuck.reset();
        rt::Local structured = parse_pyautogui(f.stripped);
        if (structured.is_none() || !PyDict_Check(structured.ptr())) {
            co_await no_action(r, f);
        } else {
            co_await action(r, f, structured);
        }
        co_await triggers(r, f);
    }
    std::string detail = "exceeded " + std::to_string(max_outer) + " steps without completing";
    nb::dict info = failure_debug_info(err::AgentStepLimitError, "agent_s.run", "step_limit", rt::str_of(detail));
    rt::raise_instance(err::AgentStepLimitError("debug_info"_a = info));
}

void bind_log_context(const RunPtr& r) {
    auto bind = rt::try_import_attr("structlog.contextvars", "bind_contextvars");
    if (!bind) return;
    (*bind)("session_id"_a = r->ctx.attr("session").attr("session_id"), "task_id"_a = r->task_id);
}

rt::Task<Ending> drive(RunPtr r) {
    rt::Local session = r->ctx.attr("session");
    rt::Local addendum = rt::import_attr("tolva_computer_use._sensitive_data",
                                         "build_sensitive_data_prompt_addendum")(r->config.attr("sensitive_data"));
    if (rt::truthy(addendum)) session.attr("prompt") = session.attr("prompt") + nb::str("\n\n") + addendum;
    co_await put(r, kTaskStarted, "prompt"_a = session.attr("prompt"));
    r->policy = takeover::new_policy(r->config.attr("stuck_patterns")());
    r->usage_token = usage::current().set(r->accum);
    co_return co_await traced("tolvacu.task", {{"task_id", r->task_id}}, loop(r));
}

// ---- the exits --------------------------------------------------------------------------------

nb::object result_of(const RunPtr& r, const char* status, nb::handle output = nb::none(),
                     nb::handle error = nb::none()) {
    return build_result(r->ctx, r->accum, nb::int_(nb::len(r->steps)), nb::str(status), nb::borrow(output),
                        nb::borrow(error), r->steps);
}

rt::Task<void> report_end(RunPtr r, rt::Outcome<Ending> body) {
    if (body && body.value() == Ending::Completed) {
        co_await put(r, kTaskCompleted, "result"_a = result_of(r, "COMPLETED", r->last_info));
        nb::object accum = r->accum;
        logger.info("task_completed", "task_id"_a = r->task_id, "steps"_a = nb::len(r->steps));
        logger.info("task_tokens_summary", "task_id"_a = r->task_id, "tokens_in"_a = accum.attr("tokens_in"),
                    "tokens_out"_a = accum.attr("tokens_out"),
                    "tokens_total"_a = accum.attr("tokens_in") + accum.attr("tokens_out"),
                    "cost_total"_a = rt::truthy(accum.attr("cost_known")) ? accum.attr("cost") : nb::none());
        co_return;
    }
    if (body || body.cancelled()) {
        co_await put(r, kTaskCancelled);
        co_return;
    }
    co_await takeover::report_failure(r->queue, r->task_id, body.exception(), "agent_s.run",
                                      [r](nb::object message) { return result_of(r, "FAILED", nb::none(), message); });
}

// ---- the class ------------------------------------------------------------------------------

nb::object agent_init(nb::object self, nb::object config) {
    require_module("gui_agents", kGuiAgentsMissing);
    rt::import_submodule("agent._anthropic_usage").attr("install")();
    rt::import_submodule("agent._openai_usage").attr("install")();
    self.attr("_config") = config;
    return nb::none();
}

rt::Task<void> agent_run(nb::object self, nb::object ctx) {
    auto r = std::make_shared<Run>();
    r->agent = self;
    r->ctx = ctx;
    r->config = self.attr("_config");
    r->task_id = ctx.attr("session").attr("task_id");
    r->queue = ctx.attr("event_queue");
    r->accum = usage::new_accum();
    bind_log_context(r);

    // Each exit step runs whatever happened before it, cancellation included.
    auto body = co_await rt::capture(drive(r));
    auto ended = co_await rt::capture(report_end(r, body));
    if (r->usage_token.is_valid()) usage::current().reset(r->usage_token);
    // A failure of the exit itself (its put cancelled, say) leaves as it is: no second terminal event.
    if (!ended) ended.rethrow();
    if (body.cancelled()) body.rethrow();
}

nb::object build_result_py(nb::object ctx, nb::object accum, nb::object steps_completed, nb::object status,
                           nb::object output, nb::object error, nb::object steps) {
    return build_result(std::move(ctx), std::move(accum), std::move(steps_completed), std::move(status),
                        std::move(output), std::move(error), std::move(steps));
}

void init(nb::module_ m) {
    m.doc() = "The Agent S agent: the Agent S framework's predictions, read as typed actions.";
    m.attr("logger") = logger.object();
    m.attr("_TASK_STARTED") = kTaskStarted;
    m.attr("_STEP_COMPLETED") = kStepCompleted;
    m.attr("_TASK_COMPLETED") = kTaskCompleted;
    m.attr("_TASK_FAILED") = kTaskFailed;
    m.attr("_TASK_CANCELLED") = kTaskCancelled;
    m.attr("_GUI_AGENTS_MISSING_MESSAGE") = kGuiAgentsMissing;
    m.attr("_GROUNDING_WIDTH") = kGroundingWidth;
    m.attr("_GROUNDING_HEIGHT") = kGroundingHeight;
    define_code(m);
    rt::def(m, "_split_model", "model", &split_model,
            rt::doc("(engine type, model name): split at the first '/'; without one, ('anthropic', model)."));
    rt::def(m, "_engine_params", "model, config", &engine_params,
            rt::doc("The framework's engine parameters for `model`, with the provider's key from the settings."));
    rt::def(m, "_build_agent", "model, config", &build_agent,
            rt::doc("A new framework agent (AgentS3) with its grounding (OSWorldACI) for one task run."));
    rt::def(m, "_build_result", "ctx, accum, steps_completed, status, output=None, error=None, steps=None",
            &build_result_py, rt::doc("The task's result with its usage and step totals."));

    rt::ClassBuilder b("AgentSAgent", m);
    b.base(rt::import_submodule("agent.base").attr("BaseAgent"));
    b.doc("The agent that lets the Agent S framework drive a sandbox; register it under \"agents\".");
    b.def("__init__", "self, config", &agent_init);
    b.def("_handle_takeover", "self, ctx, reason", &takeover::agent_handle_takeover,
          rt::doc("Hand the desktop to a human and wait until it is handed back."));
    b.def("run", "self, ctx", &agent_run, rt::doc("Run one task from TASK_STARTED to its terminal event."));
    b.build();
}

}  // namespace

}  // namespace tolva::cu::agent_s

TOLVA_LAZY_SUBMODULE("agent.agent_s", tolva::cu::agent_s::init);
