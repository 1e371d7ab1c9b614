// tolva_computer_use._urls: the endpoint scheme split.
#include "tolva_computer_use/_urls.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_secret_matcher.hpp"

#include <algorithm>
#include <cstdint>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu {

namespace urls_detail {

// The code points Python's str.isspace() accepts, so that a value stripped here matches what
// str.strip() would leave (settings often arrive with a stray non-breaking space or newline).
bool is_unicode_space(std::uint32_t cp) noexcept {
    if (cp <= 0x7f) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x1f);
    switch (cp) {
        case 0x85:
        case 0xa0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202f:
        case 0x205f:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200a;
    }
}

// Decodes the code point starting at s[i]; `len` receives its byte length. Malformed bytes
// count as one non-space unit so that they are kept, never stripped.
std::uint32_t decode_at(std::string_view s, size_t i, size_t& len) noexcept {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return 0xfffd;
    }
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xc0) != 0x80) {
            len = 1;
            return 0xfffd;
        }
        cp = (cp << 6) | (c & 0x3f);
    }
    len = n;
    return cp;
}

std::string_view strip_spaces(std::string_view s) noexcept {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = 0;
        if (!is_unicode_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        // Step back to the first byte of the last code point.
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
        size_t len = 0;
        std::uint32_t cp = decode_at(s, start, len);
        if (start + len != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view strip_slashes(std::string_view s) noexcept {
    size_t begin = s.find_first_not_of('/');
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of('/') - begin + 1);
}

bool ascii_iequals(std::string_view a, std::string_view lower) noexcept {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Length of a leading "http://" or "https://" in any case, or 0. Only these two count: an
// endpoint such as "ftp://host" is left whole so the caller sees it unchanged.
size_t scheme_prefix(std::string_view raw, std::string_view& scheme) noexcept {
    for (std::string_view word : {std::string_view("https"), std::string_view("http")}) {
        if (raw.size() >= word.size() + 3 && ascii_iequals(raw.substr(0, word.size()), word) &&
            raw.substr(word.size(), 3) == "://") {
            scheme = word;
            return word.size() + 3;
        }
    }
    return 0;
}

struct SchemeParts {
    std::string_view scheme;  // "http" or "https" when written, else empty
    std::string_view host;
    bool written;
};

SchemeParts parse_endpoint(std::string_view value) noexcept {
    std::string_view raw = strip_spaces(value);
    std::string_view scheme;
    size_t prefix = scheme_prefix(raw, scheme);
    return {scheme, strip_slashes(raw.substr(prefix)), prefix != 0};
}

// Query parameter names that hold a credential, compared without case as parts of the name
// ("access_token", "X-Amz-Signature", "apiKey", "sig").
constexpr std::string_view kCredentialWords[] = {"token", "key",       "secret", "password",   "passwd", "pwd",
                                                 "auth",  "signature", "sig",    "credential", "session"};

bool names_a_credential(std::string_view name) noexcept {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view word : kCredentialWords) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Where "scheme://" ends, or npos. The scheme is a letter followed by letters, digits, "+", "-", ".".
size_t after_scheme(std::string_view s) noexcept {
    size_t sep = s.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(s[0])) return std::string_view::npos;
    for (size_t i = 1; i < sep; ++i) {
        char c = s[i];
        if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::string_view::npos;
    }
    return sep + 3;
}

}  // namespace urls_detail

namespace urls_detail {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// The byte ranges [first, second) of the credentials in `value`, in text order: the user information
// of its authority, and the values of query parameters whose names say they hold one. The authority
// is the text after "scheme://", or, when `schemeless` is set and there is no "://", the text from
// the start; it ends at the first "/", "?" or "#".
Ranges credential_ranges(std::string_view value, bool schemeless) {
    Ranges out;
    size_t authority = after_scheme(value);
    if (authority == std::string_view::npos) {
        if (!schemeless) return out;
        authority = 0;
    }
    size_t authority_end = value.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = value.size();
    // The user information ends at the last "@" of the authority: a password may hold "@" itself.
    size_t at = value.substr(authority, authority_end - authority).rfind('@');
    if (at != std::string_view::npos) out.emplace_back(authority, authority + at);
    size_t query = value.find('?', authority_end);
    size_t fragment = value.find('#', authority_end);
    if (query == std::string_view::npos || (fragment != std::string_view::npos && fragment < query)) return out;
    size_t query_end = fragment == std::string_view::npos ? value.size() : fragment;
    size_t pos = query + 1;
    while (pos <= query_end) {
        size_t amp = value.find_first_of("&;", pos);
        size_t end = amp == std::string_view::npos || amp > query_end ? query_end : amp;
        std::string_view pair = value.substr(pos, end - pos);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && eq + 1 < pair.size() && names_a_credential(pair.substr(0, eq))) {
            out.emplace_back(pos + eq + 1, end);
        }
        if (end == query_end) break;
        pos = end + 1;
    }
    return out;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        int hi = 0, lo = 0;
        if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 && (lo = hex_value(s[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool valid_utf8(std::string_view s) noexcept {
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        if (decode_at(s, i, len) == 0xfffd && len == 1) return false;
        i += len;
    }
    return true;
}

// `s` with the bytes of `set` (besides controls, space and everything outside ASCII) written as
// %XX, as the URL standard's percent-encode sets have a browser write an address back.
std::string percent_encoded(std::string_view s, std::string_view set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f || set.find(ch) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// The "Authorization: Basic" token an HTTP client sends for user information `raw` (as written in
// the address): Base64 of "user:password", which a service that quotes the header it was given
// (a 401 body, a debug echo) writes back. Clients decode the address first and encode the text as
// UTF-8 (httpx) or Latin-1 (requests, aiohttp); user information without a colon is a user with an
// empty password. The raw text is taken too, for a client that does not decode.
std::vector<std::string> basic_forms(std::string_view raw) {
    std::vector<std::string> out;
    auto add = [&out](std::string userpass) {
        if (userpass.find(':') == std::string::npos) userpass.push_back(':');
        std::string token = rt::base64_encode(userpass);
        if (std::find(out.begin(), out.end(), token) == out.end()) out.push_back(std::move(token));
    };
    add(std::string(raw));
    std::string decoded = percent_decoded(raw);
    if (!valid_utf8(decoded)) return out;
    add(decoded);
    std::string latin1;
    for (size_t i = 0; i < decoded.size();) {
        size_t len = 0;
        std::uint32_t cp = decode_at(decoded, i, len);
        if (cp > 0xff) return out;  // no Latin-1 form
        latin1.push_back(static_cast<char>(cp));
        i += len;
    }
    add(std::move(latin1));
    return out;
}

// The special-query set for query values, the userinfo set for the user information.
constexpr std::string_view kQueryEncodeSet = "\"#<>'";
constexpr std::string_view kUserinfoEncodeSet = "\"#<>?`{}/:;=@[\\]^|";

}  // namespace urls_detail

std::optional<std::string> mask_url_credentials(std::string_view value, std::string_view mask, bool schemeless) {
    urls_detail::Ranges ranges = urls_detail::credential_ranges(value, schemeless);
    if (ranges.empty()) return std::nullopt;
    std::string out;
    size_t pos = 0;
    for (auto [begin, end] : ranges) {
        out.append(value.substr(pos, begin - pos));
        out.append(mask);
        pos = end;
    }
    out.append(value.substr(pos));
    return out;
}

std::vector<std::string> url_credentials(std::string_view value, bool schemeless) {
    std::vector<std::string> out;
    auto add = [&out](std::string form) {
        if (!form.empty() && std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
    };
    auto add_forms = [&add](std::string_view raw) {
        add(std::string(raw));
        // A decoded form that is not UTF-8 text cannot show in one.
        if (std::string decoded = urls_detail::percent_decoded(raw); urls_detail::valid_utf8(decoded)) {
            add(std::move(decoded));
        }
        add(urls_detail::percent_encoded(raw, urls_detail::kQueryEncodeSet));
        add(urls_detail::percent_encoded(raw, urls_detail::kUserinfoEncodeSet));
    };
    for (auto [begin, end] : urls_detail::credential_ranges(value, schemeless)) {
        std::string_view raw = value.substr(begin, end - begin);
        add_forms(raw);
        bool user_information = end < value.size() && value[end] == '@';
        if (!user_information) continue;
        // The password of the user information ("user:password@") on its own too: a library may
        // quote it without its user.
        if (size_t colon = raw.find(':'); colon != std::string_view::npos) add_forms(raw.substr(colon + 1));
        for (std::string& basic : urls_detail::basic_forms(raw)) add(std::move(basic));
    }
    return out;
}

bool is_http_url(std::string_view value) noexcept {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    std::string_view scheme;
    size_t prefix = urls_detail::scheme_prefix(value, scheme);
    if (prefix == 0) return false;
    size_t authority_end = value.find_first_of("/?#", prefix);
    if (authority_end == std::string_view::npos) authority_end = value.size();
    std::string_view authority = value.substr(prefix, authority_end - prefix);
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    return !host.empty() && host.front() != ':';
}

std::string live_view_for_log(std::string_view url) {
    size_t separator = url.find("://");
    if (separator == std::string_view::npos) return std::string(kSecretMask);
    size_t authority = separator + 3;
    size_t end = url.find_first_of("/?#", authority);
    std::string shown(url.substr(0, authority));
    shown += kSecretMask;
    if (end == std::string_view::npos) return shown;
    size_t path_end = url.find_first_of("?#", end);
    shown += url.substr(end, path_end == std::string_view::npos ? std::string_view::npos : path_end - end);
    return shown;
}

std::vector<std::string> live_view_credentials(std::string_view url) {
    std::vector<std::string> out;
    auto add = [&out](std::string_view value) {
        if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end()) out.emplace_back(value);
    };
    add(url);
    size_t authority = urls_detail::after_scheme(url);
    if (authority != std::string_view::npos) {
        size_t end = url.find_first_of("/?#", authority);
        std::string_view whole = url.substr(authority, end == std::string_view::npos ? end : end - authority);
        if (size_t at = whole.rfind('@'); at != std::string_view::npos) whole.remove_prefix(at + 1);
        add(whole);
        // The host without its port: "[v6]:port" keeps its brackets.
        std::string_view host = whole;
        if (!host.empty() && host.front() == '[') {
            host = host.substr(0, host.find(']') + 1);
        } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
            host = host.substr(0, colon);
        }
        add(host);
        if (!host.empty() && host.front() == '[' && host.back() == ']') add(host.substr(1, host.size() - 2));
    }
    for (std::string& credential : url_credentials(url)) add(credential);
    return out;
}

std::string without_user_information(std::string_view url) {
    size_t authority = urls_detail::after_scheme(url);
    if (authority == std::string_view::npos) return std::string(url);
    size_t end = url.find_first_of("/?#", authority);
    std::string_view whole = url.substr(authority, end == std::string_view::npos ? end : end - authority);
    size_t at = whole.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authority));
    out += url.substr(authority + at + 1);
    return out;
}

std::pair<std::string, std::string> split_scheme(std::string_view value, std::string_view default_scheme) {
    urls_detail::SchemeParts parts = urls_detail::parse_endpoint(value);
    return {std::string(parts.written ? parts.scheme : default_scheme), std::string(parts.host)};
}

}  // namespace tolva::cu

namespace {

// Texts cross as UTF-8 with lone surrogates passed through, so any str is accepted and comes back
// as it went in.
nb::tuple urls_split_scheme(nb::str value, nb::str default_scheme) {
    rt::Utf8 text = rt::utf8_view(value);
    tolva::cu::urls_detail::SchemeParts parts = tolva::cu::urls_detail::parse_endpoint(text.view);
    // The default goes back as the very object given: it is never checked or normalised.
    nb::object scheme = parts.written ? nb::object(rt::str_of(parts.scheme)) : nb::object(default_scheme);
    return nb::make_tuple(scheme, rt::str_of(parts.host));
}

void init_urls(nb::module_ m) {
    nb::object re_compile = nb::borrow(rt::cached_import("re", "compile"));
    nb::object flags = rt::cached_import("re", "IGNORECASE") | rt::cached_import("re", "ASCII");
    // Kept for callers that match the prefix themselves; ASCII keeps its case-insensitivity to
    // the letters of "http"/"https" (Unicode folding would also accept "httpſ://").
    m.attr("_SCHEME_PREFIX") = re_compile("^(https?)://", flags);
    rt::def(m, "split_scheme", "value, default_scheme='http'", &urls_split_scheme,
            rt::doc("Split an endpoint into (scheme, host); a written http/https scheme wins over the default."));
}

}  // namespace

TOLVA_SUBMODULE("_urls", init_urls);
