// tolva_computer_use._urls: the endpoint scheme split.
#include "tolva_computer_use/_urls.hpp"

#include "runtime/runtime.hpp"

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
        case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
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
constexpr std::string_view kCredentialWords[] = {"token", "key", "secret", "password", "passwd", "pwd",
                                                 "auth",  "signature", "sig", "credential", "session"};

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

// The byte ranges [first, second) of `value` that hold credentials, in text order: the user
// information of the authority, then the values of credential query parameters. The authority
// is the text after "scheme://" (or, when `schemeless`, from the start) up to the first "/", "?"
// or "#".
std::vector<std::pair<size_t, size_t>> credential_ranges(std::string_view value, bool schemeless) {
    std::vector<std::pair<size_t, size_t>> out;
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

std::string percent_decoded(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        int hi, lo;
        if (text[i] == '%' && i + 2 < text.size() &&
            (hi = hex(text[i + 1])) >= 0 && (lo = hex(text[i + 2])) >= 0) {
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace urls_detail

std::optional<std::string> mask_url_credentials(std::string_view value, std::string_view mask, bool schemeless) {
    auto ranges = urls_detail::credential_ranges(value, schemeless);
    if (ranges.empty()) return std::nullopt;
    std::string out;
    size_t done = 0;
    for (auto [first, last] : ranges) {
        out.append(value.substr(done, first - done));
        out.append(mask);
        done = last;
    }
    out.append(value.substr(done));
    return out;
}

std::vector<std::string> url_credentials(std::string_view value, bool schemeless) {
    std::vector<std::string> out;
    auto add = [&out](std::string_view text) {
        if (text.empty()) return;
        for (const std::string& known : out) {
            if (known == text) return;
        }
        out.emplace_back(text);
    };
    auto ranges = urls_detail::credential_ranges(value, schemeless);
    for (size_t i = 0; i < ranges.size(); ++i) {
        std::string_view text = value.substr(ranges[i].first, ranges[i].second - ranges[i].first);
        add(text);
        add(urls_detail::percent_decoded(text));
        // The user information "user:password": the password alone shows in some messages.
        if (i == 0 && ranges[i].second < value.size() && value[ranges[i].second] == '@') {
            size_t colon = text.find(':');
            if (colon != std::string_view::npos) {
                add(text.substr(colon + 1));
                add(urls_detail::percent_decoded(text.substr(colon + 1)));
            }
        }
    }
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
