// tolva_testing, the test suite's own extension: helpers for the tests, one submodule per test
// folder (`runtime`, `observability`) or subject (`masking`), each created on its first import. It links its own copy
// of the runtime, so its C++ coroutines and functions are types of their own
// (tolva_testing._runtime.Coroutine), distinct from the kit's. Built only for the tests
// (TOLVA_BUILD_TESTING), never part of the wheel.
#include "runtime/runtime.hpp"

NB_MODULE(tolva_testing, m) {
    tolva::rt::init_runtime(m);
    tolva::rt::init_package(m);
}
