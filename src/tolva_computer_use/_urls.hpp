// Splitting an endpoint setting into its scheme and bare host, shared by the settings checks,
// the S3-compatible store and the OpenSandbox provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva::cu {

// The host name of Amazon S3's public global endpoint, in lower case: the settings check refuses
// it without an explicit region, and the S3-compatible store passes no endpoint URL for it.
inline constexpr std::string_view kAwsGlobalS3Host = "s3.amazonaws.com";

// Returns (scheme, host). A leading "http://" or "https://" (any case) wins over
// `default_scheme`, which is returned untouched when the endpoint carries no scheme. Whitespace
// around the whole value and slashes at both ends of the host are removed; nothing else is
// (port, path and case stay). `value` is UTF-8.
std::pair<std::string, std::string> split_scheme(std::string_view value, std::string_view default_scheme = "http");

// `value` with the credentials an endpoint can carry replaced by `mask`: the user information of
// its authority ("https://user:password@host", a Sentry DSN's key) and the values of query
// parameters whose names say they hold one (token, key, secret, password, auth, signature,
// credential, session). The authority is the text after "scheme://", or, when `schemeless` is
// set and there is no "://", the text from the start; it ends at the first "/", "?" or "#".
// Returns nullopt when nothing was masked. `value` is UTF-8; no GIL needed.
std::optional<std::string> mask_url_credentials(std::string_view value, std::string_view mask, bool schemeless = false);

// The credentials that mask_url_credentials masks in `value`, each as written and also as it reads
// once percent-decoded and once percent-encoded the way a browser writes an address back, so that
// they can be masked wherever a library quotes the address (an error naming the page it could not
// open); for the user information also the password alone and the "Authorization: Basic" token an
// HTTP client makes of it (Base64 of "user:password"), which a service may quote back. Empty when
// the value carries none. `value` is UTF-8; no GIL needed.
std::vector<std::string> url_credentials(std::string_view value, bool schemeless = false);

// A live-view address as logs and traces show it: whoever holds the address sees the desktop, so
// its authority (the host names the sandbox) and its query (a view password) become the mask;
// the scheme and the path stay. "https://6080-abc.e2b.app/vnc.html?autoconnect=true" shows as
// "https://***/vnc.html". `url` is UTF-8; no GIL needed.
std::string live_view_for_log(std::string_view url);

// What of a live-view address is a credential, as live_view_for_log masks it: the address itself,
// its authority and its host alone (the host names the sandbox: a transport's debug line, a
// resolver's, shows only that), and the credentials of its query (url_credentials). `url` is
// UTF-8; no GIL needed.
std::vector<std::string> live_view_credentials(std::string_view url);

// `url` without the user information of its authority: "http://user:password@host:8080/p" gives
// "http://host:8080/p"; anything else comes back as it is. An address the kit hands out carries no
// credential: a browser asks for the server's own. `url` is UTF-8; no GIL needed.
std::string without_user_information(std::string_view url);

// Whether `value` is an absolute http or https address (the scheme in any case) with a host, and
// holds no space or control character: the only kind of address the kit opens in a browser.
bool is_http_url(std::string_view value) noexcept;

}  // namespace tolva::cu
