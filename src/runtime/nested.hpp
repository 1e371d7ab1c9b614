// Copying a nested value while replacing its texts: the one walk behind every masking of log
// lines, Sentry events and span attributes.
#pragma once

#include "runtime/python.hpp"

#include <functional>

namespace tolva::rt {

using NestedFn = std::function<nb::object(nb::handle)>;

// A copy of `value` in which every str is replaced by `text(s)` (dict keys too when `keys` is
// set) and every other leaf by `leaf(v)` (an empty `leaf` keeps it). Dicts, subclasses included,
// become plain dicts in their own iteration order; lists stay lists and tuples tuples. Every
// container is copied, once: a container reached again takes the same copy, so shared and
// self-referencing containers keep their shape; the walk keeps its own stack, so depth is
// unbounded. Keys that `text` makes equal collapse into the last one. Needs the GIL; `text` and
// `leaf` may run Python code.
nb::object map_nested(nb::handle value, const NestedFn& text, const NestedFn& leaf = {}, bool keys = true);

}  // namespace tolva::rt
