// The C++/asyncio bridge used by every module of the kit.
#pragma once

#include "runtime/asyncio.hpp"
#include "runtime/classes.hpp"
#include "runtime/coro.hpp"
#include "runtime/modules.hpp"
#include "runtime/python.hpp"
#include "runtime/threads.hpp"

namespace tolva::rt {
// Readies the runtime's types; call first thing in a package's initialisation.
inline void init_runtime() {
    init_coroutines();
    init_classes();
}
}  // namespace tolva::rt
