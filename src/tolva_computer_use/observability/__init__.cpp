// tolva_computer_use.observability: the package of the kit's logging, metrics, retries, Sentry hooks
// and tracing. Loading it loads only structured logging, whose two entry points it re-exports.
#include "runtime/runtime.hpp"

namespace nb = nanobind;

namespace tolva::cu::observability_package {

void init(nb::module_ m) {
    m.attr("__doc__") = "Observability module \xe2\x80\x94 structured logging, retries, and optional OpenTelemetry.";
    nb::module_ logging = tolva::rt::import_submodule("observability.logging");
    m.attr("configure_logging") = logging.attr("configure_logging");
    m.attr("get_logger") = logging.attr("get_logger");
    nb::list all;
    all.append("configure_logging");
    all.append("get_logger");
    m.attr("__all__") = all;
}

}  // namespace tolva::cu::observability_package

TOLVA_SUBMODULE("observability", tolva::cu::observability_package::init);
