// What one task run's model calls cost, for the kit's C++ modules: the run's usage accumulator,
// litellm's prices, and the parts that the Agent S engine patches of both vendors share. The
// agents and every recorder count into the same accumulator through the same context variable.
// All need the GIL.
#pragma once

#include "runtime/asyncio.hpp"

#include <string>

namespace tolva::cu::usage {

namespace nb = nanobind;

// Creates the accumulator class `_Accum`, the context variable `_current` and the price function
// `_compute_cost`, and publishes them in `home`: agent._anthropic_usage, the module Python code
// has always imported them from. Called once, by that module's initialisation.
void publish(nb::module_ home);

// The Python function `_compute_cost`, for a module that shows it too.
nb::handle compute_cost_function();

// A new, empty `_Accum`.
nb::object new_accum();

// The context variable "tolvacu_agents_usage": the accumulator of the run that the current task
// (or a context copied from it) belongs to, or None.
const rt::ContextVar& current();

// The price in US dollars of one model call, or None when litellm is missing, does not know the
// model or gives an answer that is no pair of numbers. Loads litellm on first use: call it on
// the event loop's thread only after `load_prices` has finished.
nb::object compute_cost(nb::handle model, nb::handle tokens_in, nb::handle tokens_out, nb::handle cache_creation,
                        nb::handle cache_read);

// litellm's import takes seconds: this starts it on the runtime's worker pool and returns the
// awaitable of that job (which never fails; a missing litellm only means unknown prices), or
// None once it has been loaded.
nb::object load_prices();

// The most tokens one model call may report, far beyond any model's context.
inline constexpr long long kMostTokensPerCall = 1000000000;

// Reads the token counts of one model call from what its service reported: all of them or none.
// A count is what int() makes of it (a fraction truncated, a numeric text read) from 0 to
// kMostTokensPerCall; an absent or false one (None, 0, "") is 0. Anything else (NaN, an infinity,
// a text that is no whole number, a negative or absurd count, or cached tokens above the input
// tokens) makes the call's usage unknown: `known()` is then false, having logged the warning
// "model_usage_unknown" with the provider, the field and what it held, and the call adds nothing
// to the run (its answer is carried out all the same).
//   usage::Counts counts("openai");
//   nb::object ti = counts.read("input_tokens", rt::attr_or_none(use, "input_tokens"));
//   ...
//   counts.at_most("cached_tokens", cr, "input_tokens", ti);
//   if (!counts.known()) return;
class Counts {
public:
    explicit Counts(const char* provider) : provider_(provider) {}
    // The count `value` holds; 0 once the usage is unknown.
    nb::object read(const char* field, nb::handle value);
    // The usage is unknown when `part` exceeds `whole`.
    void at_most(const char* part_field, nb::handle part, const char* whole_field, nb::handle whole);
    bool known() const;

private:
    void unknown(const char* field, std::string why);
    const char* provider_;
    bool known_ = true;
};

// `accum.<field> += amount`.
void add_tokens(nb::handle accum, const char* field, nb::handle amount);

// Adds a priced call's cost; an unknown price (None) leaves both cost fields as they are.
void add_price(nb::handle accum, nb::handle price);

// ---- the engine patches ---------------------------------------------------------------------

// The retry of an engine call: `backoff.on_exception(backoff.expo, exceptions, max_time=60)`,
// giving up at once on a definitive refusal of the request (a 4xx answer other than 408 and 429),
// which no wait would change.
nb::object engine_retry(nb::handle backoff, nb::handle exceptions);

// `callable(**ours, **extra)` as Python calls it: an extra keyword that repeats one of ours is
// refused with TypeError before the call.
nb::object call_with_extra(nb::handle callable, nb::dict ours, nb::handle extra);

}  // namespace tolva::cu::usage
