// The OpenAI agent's side of the exchange with the model service (_openai_exchange.cpp), for its
// loop (openai_agent.cpp): the client, and the checks of what the service answers. All need the
// GIL.
#pragma once

#include "runtime/coro.hpp"

namespace tolva::cu::openai_agent {

namespace nb = nanobind;

// The most bytes of one answer of the model service that the agent reads, far beyond any Responses
// API answer (a few kilobytes; ten type actions of the longest text the sandbox types still pass):
// a larger one is refused as it arrives, so that a runaway or hostile service cannot fill the
// process's memory with the objects the client library builds from it.
inline constexpr long long kMaxAnswerBytes = 4LL * 1024 * 1024;

// A new AsyncOpenAI client with the key alone, its HTTP transport the library's own with one
// change: every answer body is read through a bound of kMaxAnswerBytes (AgentError beyond it).
// Blocks while the library loads: call it on a worker.
nb::object new_model_client(nb::handle api_key);

// Refuses an answer that is not a Responses API answer with AgentError ("The model service
// answered wrongly: ..."): no object at all (the text of an HTML page), no id, an output that is
// not a list, an item of it that is not an object.
void check_answer(nb::handle response);

// Refuses a computer call that is not one in the same way: no call id, actions or pending safety
// checks that are not lists, a safety check that is not an object.
void check_computer_call(nb::handle call);

// Registers what the module needs of this file.
void init_exchange(nb::module_ m);

}  // namespace tolva::cu::openai_agent
