// The usage accumulator of a task run and the one pricing function, for the kit's C++ modules
// (the OpenAI agent and the engine patches of both vendors). The Python module
// `tolva_computer_use.agent._anthropic_usage` exposes the same objects. All need the GIL.
#pragma once

#include "runtime/asyncio.hpp"

namespace tolva::cu::usage {

namespace nb = nanobind;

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

// Adds `count` (any value; a false one counts 0) to the accumulator's field, after `int()`.
nb::object count_of(nb::handle value);

// The retry of an engine call: `backoff.on_exception(backoff.expo, exceptions, max_time=60)`,
// giving up at once on a definitive refusal of the request (a 4xx answer other than 408 and 429),
// which no wait would change.
nb::object engine_retry(nb::handle backoff, nb::handle exceptions);

// `callable(**ours, **extra)` as Python calls it: an extra keyword that repeats one of ours is
// refused with TypeError before the call.
nb::object call_with_extra(nb::handle callable, nb::dict ours, nb::handle extra);

}  // namespace tolva::cu::usage
