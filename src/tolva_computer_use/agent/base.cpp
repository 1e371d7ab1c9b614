// tolva_computer_use.agent.base: the contract of an agent provider.
//
// An agent is handed the run context of one task and drives it from its first event to exactly
// one terminal event on the run's queue, reporting failures as events rather than raising them.
// One instance runs every task of its session in turn, so a provider keeps a task's state inside
// `run`. The class is an abstract base class that Python code subclasses like any other.
#include "runtime/runtime.hpp"

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::agent_base {

namespace {

// What a subclass reaches through super(): nothing happens.
rt::Task<void> run(nb::object /*self*/, nb::object /*ctx*/) { co_return; }

void init(nb::module_ m) {
    m.doc() = "The abstract agent provider.";
    rt::ClassBuilder b("BaseAgent", m);
    b.base(rt::cached_import("abc", "ABC"));
    b.doc("An agent provider: drives one task per `run` and reports it as task events on the run's queue.");
    b.attr("supports_trajectory_persistence", nb::bool_(false));
    b.def_abstract("run", "self, ctx", &run,
                   rt::doc("Drive one task from its first event to exactly one terminal event on "
                           "`ctx.event_queue`; failures travel as TASK_FAILED, a cancellation as TASK_CANCELLED "
                           "and is then raised again."));
    b.build();
}

}  // namespace

}  // namespace tolva::cu::agent_base

TOLVA_SUBMODULE("agent.base", tolva::cu::agent_base::init);
