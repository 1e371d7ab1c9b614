// The C++/asyncio bridge used by every module of the kit.
#pragma once

#include "runtime/asyncio.hpp"
#include "runtime/base64.hpp"
#include "runtime/classes.hpp"
#include "runtime/coro.hpp"
#include "runtime/loop_release.hpp"
#include "runtime/modules.hpp"
#include "runtime/python.hpp"
#include "runtime/threads.hpp"

#include <string>

namespace tolva::rt {
// Readies the runtime's types, named for the extension hosting this copy of the runtime
// ("tolva_computer_use._runtime.Coroutine"); call first thing in a package's initialisation.
inline void init_runtime(nb::module_ host) {
    std::string name = nb::cast<std::string>(host.attr("__name__"));
    init_coroutines(name);
    init_classes(name);
    init_async_iterators(name);
}
}  // namespace tolva::rt
