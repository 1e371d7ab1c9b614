// Base64 (RFC 4648, section 4: the standard alphabet, "=" padding) in both directions: pure C++
// cores that need no GIL, and Python edges that release it while they work on large inputs.
//
// Screenshots travel as Base64 text (a sandbox returns them so, task events carry them so) and
// are stored as raw PNG bytes; a screenshot is a few hundred kilobytes, decoded several times a
// second per session, so the work is worth doing outside the interpreter.
//
// Decoding accepts what encoders in the wild produce: padded or unpadded text, and ASCII white
// space anywhere (line-wrapped output of the `base64` tool). Anything else (another alphabet, a
// stray "=", a lone final character) is refused rather than skipped, so corrupt input never
// turns into a plausible-looking truncated image.
#pragma once

#include "runtime/python.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolva::rt {

// ---- pure C++ (no GIL) ----------------------------------------------------------------------

// The length of the padded encoding of `n` bytes.
constexpr size_t base64_encoded_size(size_t n) noexcept { return (n + 2) / 3 * 4; }
// Writes the padded encoding of `data` to `out`, which holds base64_encoded_size(data.size()).
void base64_encode_into(std::string_view data, char* out) noexcept;
std::string base64_encode(std::string_view data);

// The most bytes `text_size` characters of Base64 can decode to.
constexpr size_t base64_decoded_bound(size_t text_size) noexcept { return text_size / 4 * 3 + 2; }
// The number of bytes `text` decodes to when it is Base64, counted without decoding: every
// character but white space and padding carries six bits. Lets a caller weigh text before it
// allocates and decodes (text that is not Base64 gets a number and fails its decoding later).
size_t base64_decoded_size(std::string_view text) noexcept;
// Decodes `text` into `out`, which holds base64_decoded_bound(text.size()); returns the number of
// bytes written, or nullopt when `text` is not Base64 (then `out` holds garbage).
std::optional<size_t> base64_decode_into(std::string_view text, char* out) noexcept;
std::optional<std::string> base64_decode(std::string_view text);

// ---- Python edges (GIL held on entry) ---------------------------------------------------------

// The bytes encoded by `text`, an ASCII str or a bytes-like object. Raises ValueError for text that
// is not Base64 (or not ASCII) and TypeError for any other type.
nb::bytes b64decode(nb::handle text);
// The padded Base64 str of a bytes-like object; TypeError for any other type.
nb::str b64encode(nb::handle data);
// base64_decoded_size of an ASCII str or a bytes-like object (the UTF-8 of any other str), without
// the GIL for large inputs; TypeError for any other type.
size_t b64decoded_size(nb::handle text);
// b64decoded_size when it is over `limit`, else nullopt; counted only when the text's length alone
// does not settle it.
std::optional<size_t> b64decoded_size_over(nb::handle text, unsigned long long limit);

}  // namespace tolva::rt
