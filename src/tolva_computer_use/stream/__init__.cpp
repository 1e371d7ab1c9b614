// tolva_computer_use.stream: the package of the Layer 1 event stream. It holds no code and exports
// no name: the stream itself is in `.client`.
#include "runtime/runtime.hpp"

namespace tolva::cu::stream_package {

void init(nanobind::module_ m) { m.attr("__doc__") = "Streaming layer: async iteration over a task's events."; }

}  // namespace tolva::cu::stream_package

TOLVA_SUBMODULE("stream", tolva::cu::stream_package::init);
