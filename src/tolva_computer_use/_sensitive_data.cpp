// tolva_computer_use._sensitive_data: the run-scoped secret values, their compiled masks and
// the masking of a str, and the module's Python functions. The module's other files: the secret
// matcher (_secret_matcher.cpp, plain C++), the values remembered per error
// (_secret_captures.cpp), what leaves the kit (_secret_forms.cpp), the placeholders
// (_secret_placeholders.cpp) and the kit's credentials (_secret_credentials.cpp).
//
// Masking is on the path of every log line, so the matcher is plain C++ over UTF-8, run without
// the GIL for large texts; a str is masked by splicing the matcher's ranges straight into a new
// str.
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_sensitive_data_internal.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_child_environment.hpp"
#include "tolva_computer_use/_urls.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu {

namespace sensitive_data_detail {

// Below this size a text is masked with the GIL held: releasing it costs more than the scan, and
// a contended GIL can take a whole switch interval to come back.
constexpr size_t kReleaseGilBytes = 32 * 1024;

// Texts cross as UTF-8 through the runtime's helpers: lone surrogates (file names decoded with
// "surrogateescape") pass with "surrogatepass" instead of failing, so masking never raises on what a
// log line holds.

void require_str(nb::handle o, const char* what) {
    if (!PyUnicode_Check(o.ptr())) {
        rt::raise(PyExc_TypeError, std::string(what) + " must be a str, not " + rt::type_name_of(o));
    }
}

// Distinct values, longest first; values of equal length keep their first-seen order.
std::vector<std::string> longest_first(std::vector<std::string> values) {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    out.reserve(values.size());
    for (auto& v : values) {
        if (seen.count(v)) continue;
        out.push_back(std::move(v));
        seen.insert(out.back());  // views into `out` stay valid: reserved above
    }
    // Sorted by (length, first-seen position): a stable order without stable_sort's temporary
    // buffer, which newer compilers flag as deprecated in the standard library it comes from.
    std::vector<std::pair<size_t, size_t>> order;  // (code points, position in `out`)
    order.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) order.emplace_back(rt::code_points(out[i]), i);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> sorted;
    sorted.reserve(out.size());
    for (const auto& [length, i] : order) sorted.push_back(std::move(out[i]));
    return sorted;
}

// ---- masking a str ------------------------------------------------------------------------

template <class Unit>
Py_UCS4 max_char_kept(const void* data, Py_ssize_t length, const SecretMask::Ranges& ranges) noexcept {
    const auto* units = static_cast<const Unit*>(data);
    Unit top = '*';
    auto scan = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) top = units[i] > top ? units[i] : top;
    };
    size_t kept = 0;
    for (auto [start, end] : ranges) {
        scan(kept, start);
        kept = end;
    }
    scan(kept, static_cast<size_t>(length));
    return top;
}

template <class Out, class In>
void copy_units(const void* from, size_t start, size_t count, Out* to) noexcept {
    const In* in = static_cast<const In*>(from) + start;
    if constexpr (std::is_same_v<In, Out>) {
        std::memcpy(to, in, count * sizeof(Out));
    } else {
        for (size_t i = 0; i < count; ++i) to[i] = static_cast<Out>(in[i]);  // fits: the width was chosen for it
    }
}

// Writes `src` with the ranges masked into `out`, whose width is that of Out (never wider than
// `src`'s own).
template <class Out>
void write_spliced(PyObject* src, PyObject* out, const SecretMask::Ranges& ranges) noexcept {
    Out* to = static_cast<Out*>(PyUnicode_DATA(out));
    const void* from = PyUnicode_DATA(src);
    int kind = PyUnicode_KIND(src);
    auto copy = [&](size_t start, size_t end) {
        if (end <= start) return;
        size_t count = end - start;
        if (kind == PyUnicode_1BYTE_KIND)
            copy_units<Out, Py_UCS1>(from, start, count, to);
        else if (kind == PyUnicode_2BYTE_KIND)
            copy_units<Out, Py_UCS2>(from, start, count, to);
        else
            copy_units<Out, Py_UCS4>(from, start, count, to);
        to += count;
    };
    size_t kept = 0;
    for (auto [start, end] : ranges) {
        copy(kept, start);
        for (char c : kSecretMask) *to++ = static_cast<Out>(c);
        kept = end;
    }
    copy(kept, static_cast<size_t>(PyUnicode_GET_LENGTH(src)));
}

// `text` with the code point ranges replaced by masks, written straight into one new str of the
// exact width its kept characters need (a str must never be wider than its widest character).
// No round trip through UTF-8: for non-ASCII text that costs more than the scan itself.
nb::object splice_masks(nb::handle text, const SecretMask::Ranges& ranges) {
    PyObject* src = text.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(src);
    Py_UCS4 max_char = 127;
    if (!PyUnicode_IS_ASCII(src)) {
        const void* data = PyUnicode_DATA(src);
        switch (PyUnicode_KIND(src)) {
            case PyUnicode_1BYTE_KIND:
                max_char = max_char_kept<Py_UCS1>(data, length, ranges);
                break;
            case PyUnicode_2BYTE_KIND:
                max_char = max_char_kept<Py_UCS2>(data, length, ranges);
                break;
            default:
                max_char = max_char_kept<Py_UCS4>(data, length, ranges);
                break;
        }
    }
    Py_ssize_t out_length = length;
    for (auto [start, end] : ranges) {
        out_length += static_cast<Py_ssize_t>(kSecretMask.size()) - static_cast<Py_ssize_t>(end - start);
    }
    nb::object out = nb::steal(PyUnicode_New(out_length, max_char));
    if (!out.is_valid()) throw nb::python_error();
    switch (PyUnicode_KIND(out.ptr())) {
        case PyUnicode_1BYTE_KIND:
            write_spliced<Py_UCS1>(src, out.ptr(), ranges);
            break;
        case PyUnicode_2BYTE_KIND:
            write_spliced<Py_UCS2>(src, out.ptr(), ranges);
            break;
        default:
            write_spliced<Py_UCS4>(src, out.ptr(), ranges);
            break;
    }
    return out;
}

// What masking a UTF-8 text comes to: the ranges to replace by masks (code point indices when
// `code_points` is set, byte offsets otherwise), or, when the masks cannot be told apart as ranges
// of the original, the whole masked text in `out` (`changed` false when nothing matched). Runs
// without the GIL for large texts: `text` must stay alive and unchanged meanwhile, and the scan
// touches no Python object.
struct MaskScan {
    std::optional<SecretMask::Ranges> found;
    std::string out;
    bool changed = false;
};

MaskScan scan_masks(std::string_view text, const SecretMask& mask, bool code_points) {
    MaskScan result;
    auto run = [&] {
        result.found = mask.ranges(text);
        if (result.found) {
            if (code_points) to_code_points(text, *result.found);
        } else {
            result.changed = mask.apply(text, result.out);
        }
    };
    if (text.size() >= kReleaseGilBytes) {
        nb::gil_scoped_release release;
        run();
    } else {
        run();
    }
    return result;
}

// ---- compiled masks, cached ----------------------------------------------------------------

// Compiling a mask costs far more than applying it, and the same lists come back all the time
// (the active tuple of a run for every log line; one error's list for every text of an event).
class MaskCache {
public:
    SecretMaskPtr by_values(std::vector<std::string> values) {
        if (values.empty()) return empty();
        size_t h = hash(values);
        {
            std::lock_guard lock(mu_);
            for (size_t i = 0; i < by_values_.size(); ++i) {
                if (by_values_[i].hash == h && by_values_[i].mask->values() == values) {
                    auto hit = by_values_[i];
                    by_values_.erase(by_values_.begin() + static_cast<std::ptrdiff_t>(i));
                    by_values_.push_back(hit);
                    return hit.mask;
                }
            }
        }
        auto mask = std::make_shared<const SecretMask>(std::move(values));
        std::lock_guard lock(mu_);
        by_values_.push_back({h, mask});
        if (by_values_.size() > kMaxByValues) by_values_.erase(by_values_.begin());
        return mask;
    }

    // A tuple is immutable, so its identity stands for its content while the cache holds it.
    SecretMaskPtr by_tuple(nb::handle tuple) {
        if (PyTuple_GET_SIZE(tuple.ptr()) == 0) return empty();
        {
            std::lock_guard lock(mu_);
            for (auto& e : by_tuple_) {
                if (e.tuple.ptr() == tuple.ptr()) return e.mask;
            }
        }
        std::vector<std::string> values;
        values.reserve(static_cast<size_t>(PyTuple_GET_SIZE(tuple.ptr())));
        for (nb::handle v : nb::borrow<nb::tuple>(tuple)) {
            require_str(v, "a secret value");
            values.push_back(rt::utf8(v));
        }
        SecretMaskPtr mask = by_values(std::move(values));
        TupleEntry evicted;
        {
            std::lock_guard lock(mu_);
            if (by_tuple_.size() >= kMaxByTuple) {
                evicted = std::move(by_tuple_.front());
                by_tuple_.erase(by_tuple_.begin());
            }
            by_tuple_.push_back({nb::borrow(tuple), mask});
        }
        return mask;  // `evicted` drops its tuple here, outside the lock
    }

    static SecretMaskPtr empty() {
        static const auto* mask = new SecretMaskPtr(std::make_shared<const SecretMask>(std::vector<std::string>{}));
        return *mask;
    }

private:
    static constexpr size_t kMaxByValues = 32;
    static constexpr size_t kMaxByTuple = 8;

    static size_t hash(const std::vector<std::string>& values) noexcept {
        size_t h = 1469598103934665603ull;
        for (const auto& v : values) {
            h = (h ^ std::hash<std::string>{}(v)) * 1099511628211ull;
            h = (h ^ v.size()) * 1099511628211ull;
        }
        return h;
    }

    struct ValuesEntry {
        size_t hash;
        SecretMaskPtr mask;
    };
    struct TupleEntry {
        nb::object tuple;
        SecretMaskPtr mask;
    };
    std::mutex mu_;
    std::vector<ValuesEntry> by_values_;
    std::vector<TupleEntry> by_tuple_;
};

MaskCache& mask_cache() {
    static auto* cache = new MaskCache();  // never destroyed: it holds Python objects
    return *cache;
}

// ---- the active values ---------------------------------------------------------------------

const rt::ContextVar& active_var() {
    constinit static rt::MadeOnce<rt::ContextVar> var;
    return var.get([] { return rt::ContextVar("tolvacu_active_secret_values", nb::tuple()); });
}

nb::tuple active_tuple() {
    nb::object v = active_var().get();
    if (!PyTuple_Check(v.ptr())) {
        // Only this module sets the variable, always to a tuple; anything else is not ours.
        rt::raise(PyExc_TypeError, "the active secret values were replaced by a " + rt::type_name_of(v));
    }
    return nb::borrow<nb::tuple>(v);
}

// Distinct non-empty values of a mapping, longest first, as str objects. Keys play no part.
nb::tuple values_to_activate(nb::handle mapping) {
    if (mapping.is_none()) return nb::tuple();
    std::vector<nb::object> objects;
    std::vector<std::string> texts;
    for (nb::handle item : mapping.attr("items")()) {
        nb::object key = item[0];
        nb::object value = item[1];
        if (!PyUnicode_Check(value.ptr())) {
            // Name the key, never the value: the value is the secret.
            rt::raise(PyExc_TypeError, "sensitive_data value for key " + rt::safe_repr(key) + " must be a str, not " +
                                           rt::type_name_of(value));
        }
        if (PyUnicode_GET_LENGTH(value.ptr()) == 0) continue;
        objects.push_back(value);
        texts.push_back(rt::utf8(value));
    }
    // Order the objects as longest_first orders their texts.
    std::vector<std::string> ordered = longest_first(texts);
    std::unordered_map<std::string_view, size_t> first_index;
    for (size_t i = 0; i < texts.size(); ++i) first_index.try_emplace(texts[i], i);
    nb::list out;
    for (const auto& t : ordered) out.append(objects[first_index.at(t)]);
    return nb::tuple(out);
}

std::vector<std::string> values_of_sequence(nb::handle values) {
    std::vector<std::string> out;
    for (nb::handle v : values) {
        require_str(v, "a secret value");
        out.push_back(rt::utf8(v));
    }
    return out;
}

nb::tuple tuple_of(const std::vector<std::string>& values) {
    nb::list out;
    for (const auto& v : values) out.append(rt::str_of(v));
    return nb::tuple(out);
}

}  // namespace sensitive_data_detail

namespace sd = sensitive_data_detail;

// ---- the C++ interface -----------------------------------------------------------------------

SecretMaskPtr active_secret_mask() { return sd::mask_cache().by_tuple(sd::active_tuple()); }

SecretMaskPtr secret_mask_of(std::vector<std::string> values) { return sd::mask_cache().by_values(std::move(values)); }

SecretMaskPtr secret_mask_for(nb::handle error) {
    SecretMaskPtr active = active_secret_mask();
    if (!error.is_valid() || error.is_none()) return active;
    bool only_active = false;
    auto values = sd::values_for(error, *active, only_active);
    if (only_active) return active;
    return secret_mask_of(std::move(values));
}

nb::object mask_text(nb::handle text, const SecretMask& mask) {
    sd::require_str(text, "text");
    if (mask.empty()) return nb::borrow(text);
    rt::Utf8 u = rt::utf8_view(text);
    // A value's Base64 cut by one of MIME's line ends is found with the lines joined; what the
    // joined text's masks leave is masked as any text (a value that holds a line end).
    std::optional<std::string> joined;
    std::string again;
    bool changed = false;
    auto join = [&] {
        joined = sd::mask_joined_lines(u.view, mask);
        if (joined) changed = mask.apply(*joined, again);
    };
    if (u.view.size() >= sd::kReleaseGilBytes) {
        nb::gil_scoped_release release;
        join();
    } else {
        join();
    }
    if (joined) return rt::str_of(changed ? again : *joined);
    sd::MaskScan scanned = sd::scan_masks(u.view, mask, !PyUnicode_IS_ASCII(text.ptr()));
    if (scanned.found) return scanned.found->empty() ? nb::borrow(text) : sd::splice_masks(text, *scanned.found);
    if (!scanned.changed) return nb::borrow(text);
    return rt::str_of(scanned.out);
}

nb::object mask_text(nb::handle text) {
    sd::require_str(text, "text");
    return mask_text(text, *active_secret_mask());
}

namespace {

// A code point index of UTF-8 `text` as a byte offset, and back: the lead bytes before it.
size_t byte_offset(std::string_view text, Py_ssize_t code_point) {
    size_t byte = 0;
    for (Py_ssize_t seen = -1; byte < text.size(); ++byte) {
        if ((static_cast<unsigned char>(text[byte]) & 0xC0) != 0x80 && ++seen == code_point) break;
    }
    return byte;
}
Py_ssize_t code_point_index(std::string_view text, size_t byte) {
    byte = std::min(byte, text.size());
    return static_cast<Py_ssize_t>(std::count_if(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(byte),
                                                 [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

Py_ssize_t within_length(Py_ssize_t position, Py_ssize_t length) { return std::clamp<Py_ssize_t>(position, 0, length); }

}  // namespace

nb::object mask_spanned(nb::handle text, const SecretMask& mask, Py_ssize_t& start, Py_ssize_t& end) {
    const bool bytes = PyBytes_Check(text.ptr());
    if (!bytes) sd::require_str(text, "text");
    if (mask.empty()) return nb::borrow(text);
    rt::Utf8 u;
    if (bytes) {
        u.view = std::string_view(PyBytes_AS_STRING(text.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(text.ptr())));
    } else {
        u = rt::utf8_view(text);
    }
    const bool code_points = !bytes && !PyUnicode_IS_ASCII(text.ptr());
    auto to_byte = [&](Py_ssize_t at) {
        at = within_length(at, bytes ? PyBytes_GET_SIZE(text.ptr()) : PyUnicode_GET_LENGTH(text.ptr()));
        return code_points ? byte_offset(u.view, at) : static_cast<size_t>(at);
    };
    // As mask_text does, MIME's lines joined first, the span followed through both passes.
    std::array<FollowedPosition, 2> span{{{to_byte(start), false}, {to_byte(end), true}}};
    std::optional<std::string> joined = sd::mask_joined_lines(u.view, mask, span);
    sd::MaskScan scanned;
    if (!joined) scanned = sd::scan_masks(u.view, mask, code_points);
    if (joined || !scanned.found) {
        // Masks that can match across each other are applied one after the other: the span is
        // followed through each value's pass, in bytes.
        if (!joined && !scanned.changed) return nb::borrow(text);
        if (!joined) span = {{{to_byte(start), false}, {to_byte(end), true}}};
        std::string out;
        if (!mask.apply(joined ? std::string_view(*joined) : u.view, out, span)) out = std::move(*joined);
        auto back = [&](size_t at) {
            return code_points ? code_point_index(out, at) : static_cast<Py_ssize_t>(std::min(at, out.size()));
        };
        start = back(span[0].at);
        end = back(span[1].at);
        return bytes ? nb::object(nb::bytes(out.data(), out.size())) : nb::object(rt::str_of(out));
    }
    const SecretMask::Ranges& found = *scanned.found;
    if (found.empty()) return nb::borrow(text);
    nb::object masked;
    if (bytes) {
        std::string out;
        size_t kept = 0;
        for (auto [s, e] : found) {
            out.append(u.view.substr(kept, s - kept)).append(kSecretMask);
            kept = e;
        }
        out.append(u.view.substr(kept));
        masked = nb::bytes(out.data(), out.size());
    } else {
        masked = sd::splice_masks(text, found);
    }
    start = static_cast<Py_ssize_t>(position_after_masks(static_cast<size_t>(start), found, false));
    end = static_cast<Py_ssize_t>(position_after_masks(static_cast<size_t>(end), found, true));
    return masked;
}

ExtraSecretValues::ExtraSecretValues(std::initializer_list<nb::handle> values) { add(values.begin(), values.end()); }

ExtraSecretValues::ExtraSecretValues(const std::vector<nb::object>& values) { add(values.begin(), values.end()); }

ExtraSecretValues::ExtraSecretValues(const std::vector<std::string>& values) {
    std::vector<nb::object> texts;
    texts.reserve(values.size());
    for (const std::string& v : values) texts.push_back(rt::str_of(v));
    add(texts.begin(), texts.end());
}

std::vector<nb::object> secret_values_of(nb::handle sensitive_data) {
    std::vector<nb::object> values;
    if (sensitive_data.is_none()) return values;
    for (nb::handle v : sensitive_data.attr("values")()) {
        if (PyUnicode_Check(v.ptr())) values.push_back(nb::borrow(v));
    }
    return values;
}

std::vector<nb::object> settings_secret_values(nb::handle config) {
    if (config.is_none()) return {};
    std::vector<nb::object> values = secret_values_of(config.attr("sensitive_data"));
    for (nb::object& credential : settings_credentials(config)) values.push_back(std::move(credential));
    return values;
}

std::vector<nb::object> settings_credentials(nb::handle config) {
    if (config.is_none()) return {};
    std::vector<nb::object> values;
    auto add = [&values](nb::handle value) {
        if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0) values.push_back(nb::borrow(value));
    };
    for (const char* key :
         {"openai_api_key", "anthropic_api_key", "e2b_api_key", "opensandbox_api_key", "object_store_secret_key"}) {
        add(rt::attr_or_none(config, key));
    }
    // Endpoints may be written without a scheme ("user:password@host:9000").
    for (const char* endpoint : {"object_store_endpoint", "opensandbox_url", "otel_exporter_endpoint", "sentry_dsn"}) {
        for (nb::object& credential : endpoint_secret_values(rt::attr_or_none(config, endpoint), true)) {
            values.push_back(std::move(credential));
        }
    }
    for (nb::object& credential : header_secret_values(rt::attr_or_none(config, "otel_headers"))) {
        values.push_back(std::move(credential));
    }
    for (nb::object& credential : environment_endpoint_secret_values()) values.push_back(std::move(credential));
    register_credentials(config, values);
    return values;
}

std::vector<nb::object> endpoint_secret_values(nb::handle url, bool schemeless) {
    std::vector<nb::object> values;
    if (!url.is_valid() || !PyUnicode_Check(url.ptr())) return values;
    for (const std::string& credential : url_credentials(rt::utf8_view(url).view, schemeless)) {
        values.push_back(rt::str_of(credential));
    }
    return values;
}

namespace {

// A character of an authentication scheme's name (an HTTP token: "Bearer", "Basic", "Token", "AWS4-HMAC-SHA256").
bool scheme_character(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c < 0x80 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}

bool header_blank(Py_UCS4 c) { return c == ' ' || c == '\t'; }

// The schemes whose credential follows them in any header, lower case: most name their credential
// ("Token ..." in an X-Api-Key header). In an Authorization header any scheme does.
constexpr std::string_view kCredentialSchemes[] = {
    "basic", "bearer", "token", "digest", "negotiate", "ntlm",  "dpop",  "apikey",      "api-key",
    "key",   "oauth",  "hawk",  "hoba",   "mutual",    "vapid", "scram-sha-1", "scram-sha-256", "aws4-hmac-sha256",
};

// `text`'s ASCII letters in lower case.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool authorization_header(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string lower = ascii_lower(rt::utf8_view(name).view);
    return lower == "authorization" || lower == "proxy-authorization";
}

bool credential_scheme(nb::handle value, Py_ssize_t length) {
    if (length > 32) return false;  // longer than every scheme named
    std::string scheme;
    for (Py_ssize_t i = 0; i < length; ++i) scheme += static_cast<char>(PyUnicode_READ_CHAR(value.ptr(), i));
    scheme = ascii_lower(scheme);
    return std::find(std::begin(kCredentialSchemes), std::end(kCredentialSchemes), scheme) !=
           std::end(kCredentialSchemes);
}

}  // namespace

std::vector<nb::object> header_secret_values(nb::handle headers) {
    std::vector<nb::object> values;
    if (!headers.is_valid() || !PyDict_Check(headers.ptr())) return values;
    for (auto [name, value] : nb::borrow<nb::dict>(headers)) {
        if (!PyUnicode_Check(value.ptr())) continue;
        Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
        if (length == 0) continue;
        values.push_back(nb::borrow(value));
        // "<scheme> <credential>": an error text or a log line may quote the credential without its
        // scheme ("invalid token ..."), so it is a value of its own. Only after an authentication
        // scheme, and only one long enough to be a credential: the words of another header's value
        // ("team a") or a few letters would mask ordinary text.
        Py_ssize_t at = 0;
        while (at < length && scheme_character(PyUnicode_READ_CHAR(value.ptr(), at))) ++at;
        if (at == 0 || at == length || !header_blank(PyUnicode_READ_CHAR(value.ptr(), at))) continue;
        if (!authorization_header(name) && !credential_scheme(value, at)) continue;
        Py_ssize_t begin = at, end = length;
        while (begin < end && header_blank(PyUnicode_READ_CHAR(value.ptr(), begin))) ++begin;
        while (end > begin && header_blank(PyUnicode_READ_CHAR(value.ptr(), end - 1))) --end;
        if (end - begin < static_cast<Py_ssize_t>(sd::kShortestForEveryRecord)) continue;
        nb::object credential = nb::steal(PyUnicode_Substring(value.ptr(), begin, end));
        if (!credential.is_valid()) throw nb::python_error();
        values.push_back(std::move(credential));
    }
    return values;
}

std::vector<nb::object> environment_endpoint_secret_values() {
    // Read at each call: the libraries read them when they build a client, and a test or an
    // application may set them at any time before.
    nb::handle environ = rt::cached_import("os", "environ");
    std::vector<nb::object> values;
    for (size_t i = 0; i < kLibraryEndpointVariables; ++i) {
        nb::object endpoint = environ.attr("get")(rt::str_of(kEndpointVariables[i]));
        for (nb::object& credential : endpoint_secret_values(endpoint)) {
            values.push_back(std::move(credential));
        }
    }
    return values;
}

template <class It>
void ExtraSecretValues::add(It first, It last) {
    nb::tuple active = sd::active_tuple();
    nb::dict merged;  // a mapping, as activation takes one; the keys play no part
    size_t added = 0;
    for (nb::handle v : active) merged[nb::int_(merged.size())] = v;
    for (; first != last; ++first) {
        nb::handle v = *first;
        sd::require_str(v, "a secret value");
        if (PyUnicode_GET_LENGTH(v.ptr()) == 0) continue;
        merged[nb::int_(merged.size())] = v;
        ++added;
    }
    if (added == 0) return;
    token_ = sd::active_var().set(sd::values_to_activate(merged));
}

ExtraSecretValues::~ExtraSecretValues() {
    if (!token_.is_valid()) return;
    try {
        sd::active_var().reset(token_);
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("restoring the active secret values");
    }
}

}  // namespace tolva::cu

namespace {

namespace cu = tolva::cu;
namespace sd = tolva::cu::sensitive_data_detail;

void init_sensitive_data(nb::module_ m) {
    m.attr("_MASK") = nb::str(cu::kSecretMask.data(), cu::kSecretMask.size());
    // For callers that want the pattern itself; substitution below matches it in C++.
    m.attr("_SECRET_TAG_PATTERN") = rt::cached_import("re", "compile")("<secret>(.*?)</secret>");
    m.attr("_active_secret_values") = sd::active_var().object();
    // What the written forms of a secret are made with is loaded now, not at the first mask: that may
    // come when the process has run out of file descriptors and could import nothing more, and the
    // failure it reports must still be masked.
    (void)rt::cached_import("json", "dumps");
    (void)rt::cached_import("codecs", "lookup")("unicode_escape");

    rt::def(
        m, "activate_sensitive_values",
        [](nb::object sensitive_data) { return sd::active_var().set(sd::values_to_activate(sensitive_data)); },
        nb::arg("sensitive_data").none(),
        "Make the distinct non-empty values of `sensitive_data` the active secret values of the current "
        "context, longest first; returns the token that restores the previous ones.");
    rt::def(
        m, "deactivate_sensitive_values", [](nb::object token) { sd::active_var().reset(token); }, nb::arg("token"),
        "Restore the secret values that were active before the matching activation.");
    rt::def(
        m, "active_sensitive_values", []() -> nb::object { return sd::active_tuple(); },
        "The secret values active in the current context, longest first.");
    rt::def(
        m, "capture_sensitive_values", [](nb::object error) { cu::capture_secret_values(error); }, nb::arg("error"),
        "Remember the active secret values for `error` while it lives.");
    rt::def(
        m, "sensitive_values_for",
        [](nb::object error) -> nb::object {
            nb::tuple active = sd::active_tuple();
            if (error.is_none()) return active;
            bool only_active = false;
            return sd::tuple_of(sd::values_for(error, *cu::active_secret_mask(), only_active));
        },
        nb::arg("error").none(),
        "The active secret values plus those remembered by every error of `error`'s chain, longest first.");
    rt::def(
        m, "mask_sensitive_values",
        [](nb::object text, nb::object values) -> nb::object {
            sd::require_str(text, "text");
            if (values.is_none()) return cu::mask_text(text);
            cu::SecretMaskPtr mask = PyTuple_CheckExact(values.ptr())
                                         ? sd::mask_cache().by_tuple(values)
                                         : cu::secret_mask_of(sd::values_of_sequence(values));
            return cu::mask_text(text, *mask);
        },
        nb::arg("text").none(), nb::arg("values").none() = nb::none(),
        "Replace each of `values` (the active secret values when None), in order, by \"***\" in `text`.");
    rt::def(
        m, "build_sensitive_data_prompt_addendum", [](nb::object mapping) { return sd::prompt_addendum(mapping); },
        nb::arg("sensitive_data").none(), "The text that names the placeholder keys to the model, or None.");
    rt::def(
        m, "substitute_sensitive_data",
        [](nb::object text, nb::object mapping) { return sd::substitute(text, mapping); }, nb::arg("text").none(),
        nb::arg("sensitive_data").none(), "Replace the placeholders in text about to be typed by their values.");

    rt::def(
        m, "_longest_first",
        [](nb::object values) { return sd::tuple_of(sd::longest_first(sd::values_of_sequence(values))); },
        nb::arg("values"));
    rt::def(
        m, "_exception_chain",
        [](nb::object error) {
            nb::list out;
            for (auto& e : sd::exception_chain(error)) out.append(e);
            return out;
        },
        nb::arg("error").none());
    rt::def(
        m, "_captured_for", [](nb::object error) { return sd::tuple_of(cu::captured_secret_values(error)); },
        nb::arg("error").none());
    rt::def(m, "_captured_entry_count", []() { return sd::captured_entry_count(); });
    rt::def(
        m, "_register_credentials",
        [](nb::object owner, nb::object values) {
            std::vector<nb::object> list;
            for (nb::handle v : values) list.push_back(nb::borrow(v));
            cu::register_credentials(owner, list);
        },
        nb::arg("owner").none(), nb::arg("values"),
        "Mask `values` in every output of the process for as long as `owner` lives (for the process when "
        "None).");
    rt::def(
        m, "_credential_values", []() { return sd::tuple_of(sd::credential_values()); },
        "The kit's credentials registered now, longest first.");
    rt::def(m, "_mask_scratch_bytes", []() { return cu::SecretMask::scratch_bytes(); });
    rt::def(
        m, "_child_environment", []() { return cu::child_environment(); },
        "The environment a process the kit starts gets: this one's without the kit's credentials.");
}

}  // namespace

TOLVA_SUBMODULE("_sensitive_data", init_sensitive_data);
