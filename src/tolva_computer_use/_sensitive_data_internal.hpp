// tolva_computer_use._sensitive_data: what the module's own files share, kit-private. The module
// is _sensitive_data.cpp (the active values, their compiled masks, masking a str, the Python
// functions), _secret_matcher.cpp (the matching itself), _secret_captures.cpp (the values
// remembered per error), _secret_forms.cpp (what leaves the kit: the values' written forms) and
// _secret_placeholders.cpp (the prompt addendum and the placeholders' substitution).
#pragma once

#include "runtime/python.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"

#include <string>
#include <vector>

namespace tolva::cu::sensitive_data_detail {

namespace nb = nanobind;

// Raises TypeError, naming `what`, unless `o` is a str.
void require_str(nb::handle o, const char* what);

// Distinct values, longest first (in code points); values of equal length keep their first-seen
// order.
std::vector<std::string> longest_first(std::vector<std::string> values);

// ---- values remembered per error (_secret_captures.cpp)

// The error, then its explicit cause or else its context, until the chain ends or loops.
std::vector<nb::object> exception_chain(nb::handle error);
// The active values plus those captured along the error's tree, longest first; `only_active`
// tells whether the errors added none.
std::vector<std::string> values_for(nb::handle error, const SecretMask& active, bool& only_active);
// How many errors remember values now.
size_t captured_entry_count();

// ---- placeholders (_secret_placeholders.cpp)

// `text` with "<secret>KEY</secret>" replaced by KEY's value, or the value of a text that is
// exactly a key; the same object when nothing was replaced.
nb::object substitute(nb::handle text, nb::handle mapping);
// The text naming the mapping's keys to the model, or None without keys.
nb::object prompt_addendum(nb::handle mapping);

}  // namespace tolva::cu::sensitive_data_detail
