// What both artifact stores check before they touch a file or the network, so that a name
// given by a caller or a sandbox can never place an artifact outside its session's area, and a
// bad value never replaces a good artifact. Every refusal is an ArtifactConfigError (never
// retried) whose message says what was wrong, with the offending value quoted and masked, and
// whose debug information names the store's operation. All need the GIL.
#pragma once

#include "runtime/python.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::cu::artifact {

namespace nb = nanobind;

// The name every save groups a session's artifacts under: one directory of the local store, one
// key segment of the S3 store. Refused: anything but a str; the empty text, "." and ".."; "/",
// "\" (a separator on some hosts), control characters, lone surrogates (undecodable file-name
// bytes); more than 255 bytes of UTF-8.
std::string session_segment(nb::handle session_id, std::string_view operation);
// The same test on UTF-8 text (a lone surrogate written as "surrogatepass" encodes it), without
// raising: for reading a session id back out of a history URI.
bool is_session_segment(std::string_view utf8_text) noexcept;

// A screenshot's sequence number in decimal, zero-padded to at least four digits ("0007",
// "12345"). Refused: anything but an int (bool included), a negative number.
std::string sequence_digits(nb::handle seq, std::string_view operation);

// A recording's extension as given ("webm", "GIF"). Refused: anything but 1 to 16 ASCII letters
// and digits (a dot, a separator or a path would put the recording elsewhere).
std::string recording_extension(nb::handle ext, std::string_view operation);

// The name segments under which a file retrieved from the sandbox is stored: the segments of its
// absolute path, so that two different paths never share a stored name. Only a path written
// plainly is taken: refused are a relative path (which file it names depends on the sandbox's
// working directory), an empty, "." or ".." segment or a "/" at the end (another spelling of a
// path, or through "..", after the sandbox's symbolic links, another file), a NUL character, a
// lone surrogate, a segment longer than 255 bytes. The refusal names the path.
std::vector<std::string> sandbox_path_segments(nb::handle path, std::string_view operation);

// The size of a payload, a bytes-like object (TypeError for anything else, str included). An
// empty payload is refused unless `allow_empty`: an empty screenshot, recording or trajectory is
// always a fault upstream, and storing it would replace the good one saved before. `what` names
// the artifact in the message ("screenshot").
size_t payload_size(nb::handle data, bool allow_empty, std::string_view what, std::string_view operation);

// The most bytes a trajectory load reads: the settings' `trajectory_max_bytes` when set (the most
// the runner ever saves), else 64 MiB. A history reference arrives from outside (a resume token),
// so what it names is never read unbounded.
inline constexpr size_t kDefaultHistoryLoadLimit = 64ull * 1024 * 1024;
size_t history_load_limit(nb::handle config);
// Refuses a trajectory larger than `limit` (`size`: its size when known, else 0).
[[noreturn]] void refuse_history_too_large(size_t limit, std::string_view operation);

// Whether `exc` is a store's refusal of a trajectory reference as another store's (a resume token
// made with other artifact settings): an ArtifactConfigError whose debug information says
// "foreign_history_uri".
bool is_foreign_history_refusal(nb::handle exc);

// Why S3 refuses `bucket` as a bucket name, or the empty text when it takes it: 3 to 63
// characters of lower-case ASCII letters, digits, "." and "-", beginning and ending with a letter
// or a digit, no ".." and not written as an IPv4 address.
std::string bucket_name_problem(std::string_view bucket);

// Raises ArtifactConfigError with `message` and the debug information of a failure without an
// exception object (`operation`, `error_type`, `detail`), all masked.
[[noreturn]] void refuse(const std::string& message, std::string_view operation, std::string_view error_type,
                         const std::string& detail);

}  // namespace tolva::cu::artifact
