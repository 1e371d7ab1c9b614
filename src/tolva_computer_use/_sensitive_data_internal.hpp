// tolva_computer_use._sensitive_data: what the module's own files share, kit-private. The module
// is _sensitive_data.cpp (the active values, their compiled masks, masking a str, the Python
// functions), _secret_matcher.cpp (the matching itself), _secret_captures.cpp (the values
// remembered per error), _secret_forms.cpp (what leaves the kit: the values' written forms),
// _secret_placeholders.cpp (the prompt addendum and the placeholders' substitution) and
// _secret_credentials.cpp (the kit's credentials, masked in every output of the process).
#pragma once

#include "runtime/python.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::cu::sensitive_data_detail {

namespace nb = nanobind;

// Raises TypeError, naming `what`, unless `o` is a str.
void require_str(nb::handle o, const char* what);

// Distinct values, longest first (in code points); values of equal length keep their first-seen
// order.
std::vector<std::string> longest_first(std::vector<std::string> values);

// ---- what leaves the kit (_secret_forms.cpp)

// `value` and the ways the usual writers (repr, ascii, JSON, bytes, unicode escapes) put it into a
// text, `value` first.
std::vector<std::string> written_forms(const std::string& value);
// Every form a secret travels in, `value` first: its written forms, what pydantic's errors and
// reprlib show of it as a long value (its head and tail around "...") and, for one of at least
// kShortestForEveryRecord code points, its percent-encodings (urllib's quote and quote_plus, hex in
// either case), its Base64 (UTF-8 and Latin-1, standard and URL-safe, padded or not: the Basic
// header made of a "user:password"), the letters that encode its bytes alone inside the Base64 of a
// longer text (at each of the three places it may start among the groups of three bytes), and, for
// a Basic token, what it decodes to; each of those in its written forms too. The one rule for every
// secret: the kit's credentials of every kind and a run's own values.
std::vector<std::string> credential_forms(const std::string& value);
// `text` masked with `mask` once the lines of MIME's Base64 in it are joined (a value's Base64 cut
// by a line end, wherever its text starts in a line), every line end a mask does not cover kept in
// place; nullopt when it holds no such lines or no value matched. Each of `follow` (byte positions
// of `text`) is moved to where it falls in the result, as SecretMask::apply moves them. Pure C++: no
// GIL needed.
std::optional<std::string> mask_joined_lines(std::string_view text, const SecretMask& mask,
                                             std::span<FollowedPosition> follow = {});

// ---- the kit's credentials (_secret_credentials.cpp)

// The fewest characters (code points) of a credential masked in every record of the process, and
// of a part the kit cuts out of a longer credential (a header's credential after its scheme): one of
// a few characters ("k", "pw", "a") stands inside ordinary words ("Traceback") and would garble them.
inline constexpr size_t kShortestForEveryRecord = 6;

// The mask of every credential registered now, each in its written forms (empty when none).
SecretMaskPtr credential_mask();
// The credentials registered now, longest first.
std::vector<std::string> credential_values();
// The same with those too short to be masked in every record: what no process the kit starts gets.
std::vector<std::string> held_credentials();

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
