// Secret values of the current task run, for the kit's C++ modules (logging, Sentry hooks, spans,
// failure translation). The Python module `tolva_computer_use._sensitive_data` is a thin layer
// over these functions.
//
// Values are UTF-8 (lone surrogates kept via "surrogatepass"), in masking order: longest first,
// as activated for a run or as returned for an error.
#pragma once

#include "runtime/python.hpp"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva::cu {

namespace nb = nanobind;

// What every secret value is replaced by.
inline constexpr std::string_view kSecretMask = "***";

// An ordered list of secret values compiled for masking. Immutable once built: share it freely
// between threads and use it without the GIL.
class SecretMask {
public:
    // `values` in the order they are masked; neither re-ordered nor filtered.
    explicit SecretMask(std::vector<std::string> values);
    ~SecretMask();
    SecretMask(const SecretMask&) = delete;
    SecretMask& operator=(const SecretMask&) = delete;

    const std::vector<std::string>& values() const noexcept { return values_; }
    bool empty() const noexcept { return values_.empty(); }

    // Replaces each value, in order, by "***" in `text` (UTF-8), exactly as successive
    // non-overlapping substring replacements would. Returns false, leaving `out` untouched, when
    // no value occurs. Pure C++: no GIL needed.
    bool apply(std::string_view text, std::string& out) const;

    // The byte ranges [first, second) of `text` that apply() replaces, in text order, when masking
    // comes down to replacing ranges of the original (no value is empty or holds "*"); nullopt
    // otherwise. Pure C++.
    using Ranges = std::vector<std::pair<size_t, size_t>>;
    std::optional<Ranges> ranges(std::string_view text) const;

    struct Matcher;

private:
    std::vector<std::string> values_;
    std::unique_ptr<const Matcher> matcher_;  // null when a value needs the sequential path
};

using SecretMaskPtr = std::shared_ptr<const SecretMask>;

// The functions below need the GIL.

// The mask of the values active in the current context (empty outside a task run).
SecretMaskPtr active_secret_mask();
// The mask of `values` in the given order (compiled masks are cached by content).
SecretMaskPtr secret_mask_of(std::vector<std::string> values);
// The mask for reporting `error`: the active values plus those captured by every error of its
// chain, longest first; the active mask when `error` is None or invalid.
SecretMaskPtr secret_mask_for(nb::handle error);

// `text` (a str) masked with `mask`: the same object when nothing matched. Releases the GIL
// while scanning large texts. Raises TypeError for a non-str.
nb::object mask_text(nb::handle text, const SecretMask& mask);
// `text` masked with the values active in the current context.
nb::object mask_text(nb::handle text);

// ---- what leaves the kit ---------------------------------------------------------------------
//
// Everything that leaves the kit (log lines, spans, Sentry events, retry warnings, error texts,
// debug information) passes `mask_output`: `value` masked with the values active in the current
// context plus those remembered by the errors of `error`'s tree (its cause or context chain and
// the members of exception groups; None or invalid: the active values only), each value also in
// the forms writers give it when they escape it (repr, ascii, JSON, bytes, unicode escapes). A
// str comes back masked (the same object when nothing matched); dicts, lists and tuples come back
// as copies with keys and items masked; a number keeps its type unless its digits are a secret;
// any other object is replaced by its masked repr when that shows a secret.
nb::object mask_output(nb::handle value, nb::handle error = nb::handle());
// The mask mask_output applies, for callers that mask many values of one output.
SecretMaskPtr output_mask(nb::handle error = nb::handle());
nb::object mask_output_with(nb::handle value, const SecretMaskPtr& output_mask);
// Adds `values` (str objects; empty ones are skipped) to the secret values active in the current
// context for the life of the scope, then restores the previous set. For a component whose own
// credentials must never show in what it emits: log lines and spans written meanwhile are masked
// with them, and errors built meanwhile remember them. Keep it where the context cannot change
// under it (a local of a function or of a coroutine frame, which always runs in its task's context).
class ExtraSecretValues {
public:
    explicit ExtraSecretValues(std::initializer_list<nb::handle> values);
    explicit ExtraSecretValues(const std::vector<std::string>& values);  // UTF-8 texts
    ~ExtraSecretValues();
    ExtraSecretValues(const ExtraSecretValues&) = delete;
    ExtraSecretValues& operator=(const ExtraSecretValues&) = delete;

private:
    template <class It>
    void add(It first, It last);
    nb::object token_;  // invalid when nothing was added
};

// Remembers the active values for `error` (nothing when none are active). The entry lives as
// long as the error and never keeps it alive, so only an error that can be weakly referenced
// remembers anything: every class defined in Python can; instances of the built-in exception
// types cannot, and are left as they are.
void capture_secret_values(nb::handle error);
// The values remembered for `error` (empty when none, or when it cannot be a key).
std::vector<std::string> captured_secret_values(nb::handle error);

}  // namespace tolva::cu
