// Splitting an endpoint setting into its scheme and bare host, shared by the settings checks,
// the S3-compatible store and the OpenSandbox provider.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tolva::cu {

// Returns (scheme, host). A leading "http://" or "https://" (any case) wins over
// `default_scheme`, which is returned untouched when the endpoint carries no scheme. Whitespace
// around the whole value and slashes at both ends of the host are removed; nothing else is
// (port, path and case stay). `value` is UTF-8.
std::pair<std::string, std::string> split_scheme(std::string_view value, std::string_view default_scheme = "http");

}  // namespace tolva::cu
