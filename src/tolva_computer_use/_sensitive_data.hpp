// Secret values of the current task run, for the kit's C++ modules (logging, Sentry hooks, spans,
// failure translation). The Python module `tolva_computer_use._sensitive_data` is a thin layer
// over these functions.
//
// Values are UTF-8 (lone surrogates kept via "surrogatepass"), in masking order: longest first,
// as activated for a run or as returned for an error.
#pragma once

#include "runtime/python.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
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

// Disjoint ranges [start, end) of a text, in text order. Each is held as two base-128 varints,
// its distance from the previous range's end and its length: a text masked at nearly every byte
// costs two bytes a range, not sixteen.
class MaskRanges {
public:
    using value_type = std::pair<size_t, size_t>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = MaskRanges::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        const_iterator() = default;
        value_type operator*() const noexcept { return {start_, end_}; }
        const_iterator& operator++() noexcept {
            at_ = next_;
            decode();
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& other) const noexcept { return at_ == other.at_; }

    private:
        friend class MaskRanges;
        const_iterator(const uint8_t* at, const uint8_t* stop) noexcept : at_(at), next_(at), stop_(stop) { decode(); }
        void decode() noexcept {
            if (at_ == stop_) return;
            start_ = end_ + read_varint(next_);
            end_ = start_ + read_varint(next_);
        }
        const uint8_t* at_ = nullptr;    // encoding of the current range
        const uint8_t* next_ = nullptr;  // encoding of the one after it
        const uint8_t* stop_ = nullptr;
        size_t start_ = 0, end_ = 0;
    };
    using iterator = const_iterator;

    // `start` is at or after the end of the last range pushed.
    void push_back(size_t start, size_t end) {
        uint8_t buf[20];
        uint8_t* stop = put_varint(put_varint(buf, start - last_end_), end - start);
        bytes_.insert(bytes_.end(), buf, stop);
        last_end_ = end;
        ++count_;
    }
    size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    const_iterator begin() const noexcept { return {bytes_.data(), bytes_.data() + bytes_.size()}; }
    const_iterator end() const noexcept {
        const uint8_t* stop = bytes_.data() + bytes_.size();
        return {stop, stop};
    }

    // Replaces every offset x by to(x), called on offsets in increasing order; `to` must neither
    // widen a distance nor reorder offsets (as byte offsets to code point indices), which lets
    // the ranges be rewritten in place.
    template <class To>
    void remap(To&& to) {
        uint8_t* out = bytes_.data();
        const uint8_t* in = out;
        const uint8_t* stop = in + bytes_.size();
        size_t old_end = 0;
        last_end_ = 0;
        while (in < stop) {
            size_t start = old_end + read_varint(in);
            old_end = start + read_varint(in);
            size_t new_start = to(start);
            size_t new_end = to(old_end);
            out = put_varint(out, new_start - last_end_);
            out = put_varint(out, new_end - new_start);
            last_end_ = new_end;
        }
        bytes_.resize(static_cast<size_t>(out - bytes_.data()));
    }

private:
    static size_t read_varint(const uint8_t*& p) noexcept {
        size_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            uint8_t b = *p++;
            v |= static_cast<size_t>(b & 0x7F) << shift;
            if (b < 0x80) return v;
        }
    }
    static uint8_t* put_varint(uint8_t* p, size_t v) noexcept {
        for (; v >= 0x80; v >>= 7) *p++ = static_cast<uint8_t>(v | 0x80);
        *p++ = static_cast<uint8_t>(v);
        return p;
    }
    std::vector<uint8_t> bytes_;
    size_t count_ = 0;
    size_t last_end_ = 0;
};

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
    // otherwise. Pure C++. Time linear in the text plus the values' occurrences in it; memory
    // beyond the result bounded by the values' total length, whatever the text.
    using Ranges = MaskRanges;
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
// `value` written as a Python literal (its repr: a str in quotes), with the secret values active in
// the current context masked before quoting (quoting doubles a backslash, which would hide a secret
// from the mask) and after it. For names quoted in messages.
std::string quoted(nb::handle value);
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
    // The same for a list assembled at run time (a run's `sensitive_data` values, a URL's
    // credentials).
    explicit ExtraSecretValues(const std::vector<nb::object>& values);
    explicit ExtraSecretValues(const std::vector<std::string>& values);  // UTF-8 texts
    ~ExtraSecretValues();
    ExtraSecretValues(const ExtraSecretValues&) = delete;
    ExtraSecretValues& operator=(const ExtraSecretValues&) = delete;

private:
    template <class It>
    void add(It first, It last);
    nb::object token_;  // invalid when nothing was added
};

// The str values of a settings object's `sensitive_data` mapping (None gives none): what a run's
// own output is masked with besides the active values, through ExtraSecretValues.
std::vector<nb::object> secret_values_of(nb::handle sensitive_data);

// Remembers the active values for `error` (nothing when none are active). The entry lives as
// long as the error and never keeps it alive, so only an error that can be weakly referenced
// remembers anything: every class defined in Python can; instances of the built-in exception
// types cannot, and are left as they are.
void capture_secret_values(nb::handle error);
// The values remembered for `error` (empty when none, or when it cannot be a key).
std::vector<std::string> captured_secret_values(nb::handle error);

}  // namespace tolva::cu
