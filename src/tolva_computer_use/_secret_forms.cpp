// tolva_computer_use._sensitive_data: masking what leaves the kit. Writers escape what they
// write (repr, JSON, ...), so a secret may leave in a form other than its own: output is masked
// with each value in every form the usual writers give it, and masks of those forms are cached.
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_sensitive_data_internal.hpp"

#include "runtime/base64.hpp"
#include "runtime/nested.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu {

namespace sensitive_data_detail {

// The ways the usual writers put `value` into a text: repr() and ascii() with either quote, JSON
// with and without ensure_ascii, a bytes repr, the unicode_escape codec, and a JSON or repr escape
// of each of those (a JSON body inside a JSON line, a repr of a repr). A value without
// backslashes, quotes, control or non-ASCII characters is written as it is by all of them.
std::vector<std::string> written_forms(const std::string& value) {
    std::vector<std::string> forms{value};
    auto add = [&forms](std::string form) {
        if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end())
            forms.push_back(std::move(form));
    };
    // The text between the writer's quotes: `head` and `tail` are ASCII characters to drop.
    auto inner = [](nb::handle written, size_t head, size_t tail) {
        std::string text = rt::utf8(written);
        return text.size() > head + tail ? text.substr(head, text.size() - head - tail) : std::string();
    };
    nb::handle dumps = rt::cached_import("json", "dumps");
    nb::handle ascii = rt::cached_import("builtins", "ascii");
    auto escapes = [&](const std::string& text, bool deep) {
        nb::str s = rt::str_of(text);
        bool has_double = text.find('"') != std::string::npos;
        // Both quotes after it make repr() use single quotes and escape those; a single quote
        // before it (and no double quote in it) makes repr() use double quotes.
        add(inner(nb::repr(s + nb::str("\"'")), 1, 4));
        if (!has_double) add(inner(nb::repr(nb::str("'") + s), 2, 1));
        add(inner(dumps(s), 1, 1));
        if (!deep) return;
        add(inner(ascii(s + nb::str("\"'")), 1, 4));
        if (!has_double) add(inner(ascii(nb::str("'") + s), 2, 1));
        add(inner(dumps(s, nb::arg("ensure_ascii") = false), 1, 1));
        nb::object b = s.attr("encode")("utf-8", "surrogatepass");
        add(inner(nb::repr(b + nb::bytes("\"'", 2)), 2, 4));
        if (!has_double) add(inner(nb::repr(nb::bytes("'", 1) + b), 3, 1));
        add(rt::utf8(s.attr("encode")("unicode_escape").attr("decode")("ascii")));
    };
    escapes(value, true);
    for (size_t i = 1, first_level = forms.size(); i < first_level; ++i) escapes(std::string(forms[i]), false);
    return forms;
}

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// `value`'s UTF-8 bytes percent-encoded as urllib.parse writes them: every byte but the unreserved
// ones and those of `safe`, a space as "+" when `plus` (quote_plus, a form body), hex digits in
// `hex`'s case.
std::string percent_encoded(std::string_view value, std::string_view safe, bool plus, const char* hex) {
    std::string out;
    out.reserve(value.size() * 3);
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (c < 0x80 && safe.find(ch) != std::string_view::npos)) {
            out.push_back(ch);
        } else if (plus && c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    return out;
}

// `encoded` (standard Base64, padded) in the URL-safe alphabet.
std::string urlsafe(std::string encoded) {
    for (char& c : encoded) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return encoded;
}

std::string unpadded(std::string encoded) {
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return encoded;
}

// `value` (UTF-8) in Latin-1, as requests and aiohttp encode a Basic header's "user:password";
// nullopt when it holds a character beyond it.
std::optional<std::string> latin1(const std::string& value) {
    nb::object text = rt::str_of(value);
    PyObject* encoded = PyUnicode_AsLatin1String(text.ptr());
    if (!encoded) {
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object bytes = nb::steal(encoded);
    return std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

// MIME's line length for Base64.
constexpr size_t kMimeLine = 76;

// `encoded` cut into lines of kMimeLine characters, joined by `eol`.
std::string mime_lines(const std::string& encoded, std::string_view eol) {
    std::string out;
    for (size_t at = 0; at < encoded.size(); at += kMimeLine) {
        if (at) out.append(eol);
        out.append(encoded, at, kMimeLine);
    }
    return out;
}

// What a credential that is itself a Basic token ("Authorization: Basic dXNlcjpwYXNz" in a telemetry
// header) reads decoded: "user:password" and the password, as a service's refusal or a library's
// debug line may quote what it decoded. Only a value that is wholly Base64 and decodes to text with a
// colon is one.
std::vector<std::string> basic_decoded(const std::string& value) {
    std::vector<std::string> out;
    size_t padding = 0;
    for (char c : value) {
        bool alphabet = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '-' || c == '_';
        if (c == '=') {
            ++padding;
        } else if (!alphabet || padding) {
            return out;
        }
    }
    if (padding > 2) return out;
    std::string standard = value;
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    std::optional<std::string> decoded = rt::base64_decode(standard);
    if (!decoded || decoded->find(':') == std::string::npos) return out;
    PyObject* text = PyUnicode_DecodeUTF8(decoded->data(), static_cast<Py_ssize_t>(decoded->size()), "strict");
    if (!text) {
        PyErr_Clear();
        return out;
    }
    nb::object owned = nb::steal(text);
    if (!rt::truthy(owned.attr("isprintable")())) return out;
    out.push_back(*decoded);
    std::string password = decoded->substr(decoded->find(':') + 1);
    if (rt::code_points(password) >= kShortestForEveryRecord) out.push_back(std::move(password));
    return out;
}

// pydantic's errors quote a refused value (input_value=...) by its repr, cut when longer than
// kQuotedBytes bytes to its first kQuotedHead and last kQuotedTail bytes around "...", each cut
// back to whole characters.
constexpr size_t kQuotedBytes = 50, kQuotedHead = 25, kQuotedTail = 24;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What of `value` its shortened reprs show, without their quotes: pydantic's (above) and reprlib's
// (its default repr, which cuts a str of more than 30 characters to its first and last few).
std::vector<std::string> shortened_forms(const std::string& value) {
    std::vector<std::string> out;
    nb::object text = rt::str_of(value);
    std::string whole = rt::utf8(nb::repr(text));
    if (whole.size() > kQuotedBytes) {
        size_t head = kQuotedHead, tail = whole.size() - kQuotedTail;
        while (head > 0 && continuation(whole[head])) --head;
        while (tail < whole.size() && continuation(whole[tail])) ++tail;
        out.push_back(whole.substr(1, head - 1) + "..." + whole.substr(tail, whole.size() - tail - 1));
    }
    std::string cut = rt::utf8(rt::cached_import("reprlib", "repr")(text));
    if (cut != whole && cut.size() > 2) out.push_back(cut.substr(1, cut.size() - 2));
    return out;
}

}  // namespace

std::vector<std::string> credential_forms(const std::string& value) {
    std::vector<std::string> forms;
    auto add = [&forms](std::string form) {
        if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    };
    auto add_all = [&](const std::string& text) {
        for (std::string& form : written_forms(text)) add(std::move(form));
        for (const std::string& shortened : shortened_forms(text)) {
            for (std::string& form : written_forms(shortened)) add(std::move(form));
        }
        // A few characters encoded stand for as many in other texts (a PIN's digits encode to
        // themselves; its Base64 is a few letters of any other Base64 text): only a value long
        // enough to be found inside another text is looked for encoded.
        if (rt::code_points(text) < kShortestForEveryRecord) return;
        // An address's query or path (quote, with "/" kept or not), a form body (quote_plus), in
        // either case of hex digits: percent-encoding writers differ only there.
        for (const char* hex : {"0123456789ABCDEF", "0123456789abcdef"}) {
            add(percent_encoded(text, "/", false, hex));
            add(percent_encoded(text, "", false, hex));
            add(percent_encoded(text, "", true, hex));
        }
        // Base64 of its UTF-8, and of its Latin-1 (a Basic header's "user:password" as requests
        // encodes it), in both alphabets, padded or not.
        std::vector<std::string> encodings{rt::base64_encode(text)};
        if (std::optional<std::string> narrow = latin1(text)) encodings.push_back(rt::base64_encode(*narrow));
        for (const std::string& encoded : encodings) {
            add(encoded);
            add(unpadded(encoded));
            add(urlsafe(encoded));
            add(unpadded(urlsafe(encoded)));
        }
        // MIME's Base64 (base64.encodebytes, a mail's body) breaks its lines every 76 characters,
        // which cuts a long value's Base64 in pieces none of the forms above holds whole.
        for (const std::string& encoded : encodings) {
            if (encoded.size() <= kMimeLine) continue;
            for (std::string_view eol : {"\n", "\r\n"}) {
                for (std::string& form : written_forms(mime_lines(encoded, eol))) add(std::move(form));
            }
        }
        // Its bytes inside any longer text in Base64 (the Basic header of any user with it as the
        // password, "<user>:<value>", or of it as the user, "<value>:"; a JSON body or a .env file
        // sent in Base64): the letters that encode its bytes alone depend only on where it starts
        // among the groups of three bytes, not on what comes before or after it. MIME's lines are
        // joined before matching (mask_text), so these forms hold for its Base64 too.
        std::vector<std::string> raw{text};
        if (std::optional<std::string> narrow = latin1(text); narrow && *narrow != text) raw.push_back(*narrow);
        for (const std::string& bytes : raw) {
            for (size_t before : {0, 1, 2}) {
                // The letters whose six bits all fall among the value's: from the first letter that
                // starts at or after its first bit to the last one that ends at or before its last.
                size_t first = (8 * before + 5) / 6, last = (8 * (before + bytes.size())) / 6;
                if (last <= first) continue;
                std::string inner = rt::base64_encode(std::string(before, '\0') + bytes + std::string(2, '\0'))
                                        .substr(first, last - first);
                add(inner);
                add(urlsafe(inner));
                // Where it ends the text: its last letters and the padding.
                if (before == 0) continue;
                std::string encoded = rt::base64_encode(std::string(before, '\0') + bytes);
                std::string after = encoded.substr(first);
                add(after);
                add(unpadded(after));
                add(urlsafe(after));
                add(unpadded(urlsafe(after)));
            }
        }
    };
    add_all(value);
    for (const std::string& decoded : basic_decoded(value)) add_all(decoded);
    return forms;
}

namespace {

bool base64_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The length of the line end at `at`: "\n" or "\r\n", or either written by repr or JSON once or
// twice ("\\n", "\\r\\n", "\\\\n", "\\\\r\\\\n"); 0 when none starts there.
size_t line_end_at(std::string_view text, size_t at) {
    if (text[at] == '\n') return 1;
    if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 0;
    size_t slashes = 0;
    while (slashes < 2 && at + slashes < text.size() && text[at + slashes] == '\\') ++slashes;
    if (slashes == 0) return 0;
    std::string_view rest = text.substr(at + slashes);
    if (!rest.empty() && rest[0] == 'n') return slashes + 1;
    std::string_view escape = text.substr(at, slashes);
    if (rest.size() >= slashes + 2 && rest[0] == 'r' && rest.substr(1, slashes) == escape && rest[slashes + 1] == 'n') {
        return 2 * slashes + 2;
    }
    return 0;
}

struct LineBreak {
    size_t at, length;
};

// The line ends of `text` that end a full line of MIME's Base64 (kMimeLine letters, begun at the
// start of the text, after a character outside the alphabet or after another line end) and are
// followed by more of it.
std::vector<LineBreak> mime_line_breaks(std::string_view text) {
    std::vector<LineBreak> breaks;
    const size_t n = text.size();
    if (n < kMimeLine + 2) return breaks;
    auto next = [&](char c, size_t from) {
        const void* hit = from < n ? std::memchr(text.data() + from, c, n - from) : nullptr;
        return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : n;
    };
    size_t newline = next('\n', 0), backslash = next('\\', 0);
    size_t last_end = n;  // the end of the last line end seen (none yet)
    for (size_t from = 0;;) {
        if (newline < from) newline = next('\n', from);
        if (backslash < from) backslash = next('\\', from);
        size_t at = std::min(newline, backslash);
        if (at >= n) break;
        size_t start = at;
        if (at == newline && at > 0 && text[at - 1] == '\r') start = at - 1;
        size_t length = line_end_at(text, start);
        if (length == 0) {
            from = at + 1;
            continue;
        }
        size_t end = start + length;
        if (start >= kMimeLine && end < n && (base64_letter(text[end]) || text[end] == '=')) {
            size_t line = start - kMimeLine;
            bool full = std::all_of(text.begin() + static_cast<std::ptrdiff_t>(line),
                                    text.begin() + static_cast<std::ptrdiff_t>(start),
                                    [](char c) { return base64_letter(static_cast<unsigned char>(c)); });
            if (full && (line == 0 || line == last_end || !base64_letter(static_cast<unsigned char>(text[line - 1])))) {
                breaks.push_back({start, length});
            }
        }
        last_end = end;
        from = end;
    }
    return breaks;
}

}  // namespace

std::optional<std::string> mask_joined_lines(std::string_view text, const SecretMask& mask,
                                             std::span<FollowedPosition> follow) {
    std::vector<LineBreak> breaks = mime_line_breaks(text);
    if (breaks.empty()) return std::nullopt;
    std::string joined;
    joined.reserve(text.size());
    std::vector<size_t> cuts;  // where each line end stood in `joined`
    size_t from = 0;
    for (const LineBreak& b : breaks) {
        joined.append(text, from, b.at - from);
        cuts.push_back(joined.size());
        from = b.at + b.length;
    }
    joined.append(text.substr(from));
    auto line_end = [&](size_t i) { return text.substr(breaks[i].at, breaks[i].length); };
    std::string out;
    std::optional<SecretMask::Ranges> found;
    if (follow.empty()) found = mask.ranges(joined);
    if (found) {
        if (found->empty()) return std::nullopt;
        out.reserve(text.size());
        size_t at = 0, cut = 0;
        // `joined` up to `to`, with the line ends that stood there back in place.
        auto copy_to = [&](size_t to) {
            for (; cut < cuts.size() && cuts[cut] <= to; ++cut) {
                out.append(joined, at, cuts[cut] - at);
                out.append(line_end(cut));
                at = cuts[cut];
            }
            out.append(joined, at, to - at);
            at = to;
        };
        for (auto [start, end] : *found) {
            copy_to(start);
            out.append(kSecretMask);
            while (cut < cuts.size() && cuts[cut] < end) ++cut;  // the mask stands for the line ends it covers
            at = end;
        }
        copy_to(joined.size());
        return out;
    }
    // Masks that can match across each other, or positions to follow: each line end, and each
    // position given, is followed through the masking.
    std::vector<FollowedPosition> moved;
    for (size_t c : cuts) {
        moved.push_back({c, false});
        moved.push_back({c, true});
    }
    for (const FollowedPosition& p : follow) {
        // Into `joined`: less the line ends before it (one it falls inside ends where it stood).
        size_t at = p.at;
        for (const LineBreak& b : breaks) {
            if (b.at >= p.at) break;
            at -= std::min(b.length, p.at - b.at);
        }
        moved.push_back({at, p.span_end});
    }
    std::string masked;
    if (!mask.apply(joined, masked, moved)) return std::nullopt;
    std::vector<std::pair<size_t, size_t>> kept;  // (where in `masked`, which line end)
    size_t at = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
        if (moved[2 * i].at != moved[2 * i + 1].at) continue;  // inside a mask
        size_t to = std::max(at, moved[2 * i].at);
        out.append(masked, at, to - at);
        out.append(line_end(i));
        kept.emplace_back(to, i);
        at = to;
    }
    out.append(masked, at, std::string::npos);
    // Back out of `joined`: plus the line ends put back before it.
    for (size_t k = 0; k < follow.size(); ++k) {
        const FollowedPosition& p = moved[2 * cuts.size() + k];
        size_t shifted = p.at;
        for (auto [where, i] : kept) {
            if (where < p.at || (where == p.at && !p.span_end)) shifted += breaks[i].length;
        }
        follow[k].at = shifted;
    }
    return out;
}

namespace {

// The values of `plain` with the forms they travel in (credential_forms), longest first. Computing the forms takes a few
// calls of the writers per value, so the masks of the last few value lists are kept.
SecretMaskPtr written_mask_of(const SecretMaskPtr& plain) {
    if (plain->empty()) return plain;
    struct Entry {
        std::weak_ptr<const SecretMask> key;
        SecretMaskPtr written;
    };
    static std::mutex mu;
    static std::vector<Entry>* cache = new std::vector<Entry>();  // holds no Python object
    constexpr size_t kEntries = 8;
    {
        std::lock_guard lock(mu);
        for (const Entry& e : *cache) {
            if (e.key.lock() == plain) return e.written;
        }
    }
    std::vector<std::string> all;
    for (const std::string& v : plain->values()) {
        for (std::string& form : credential_forms(v)) all.push_back(std::move(form));
    }
    SecretMaskPtr written = secret_mask_of(longest_first(std::move(all)));
    std::lock_guard lock(mu);
    if (cache->size() >= kEntries) cache->erase(cache->begin());
    cache->push_back({plain, written});
    return written;
}

}  // namespace

}  // namespace sensitive_data_detail

namespace sd = sensitive_data_detail;

namespace sensitive_data_detail {

namespace {

// The run's mask (its values and those its errors remember) together with the kit's credentials,
// longest first across both. The same few pairs come back for every line of a run, so the unions
// of the last few are kept.
SecretMaskPtr union_mask(const SecretMaskPtr& run, const SecretMaskPtr& credentials) {
    if (credentials->empty()) return run;
    if (run->empty()) return credentials;
    struct Entry {
        std::weak_ptr<const SecretMask> run, credentials;
        SecretMaskPtr both;
    };
    static std::mutex mu;
    static std::vector<Entry>* cache = new std::vector<Entry>();  // holds no Python object
    constexpr size_t kEntries = 8;
    {
        std::lock_guard lock(mu);
        for (const Entry& e : *cache) {
            if (e.run.lock() == run && e.credentials.lock() == credentials) return e.both;
        }
    }
    std::vector<std::string> all = run->values();
    all.insert(all.end(), credentials->values().begin(), credentials->values().end());
    auto both = std::make_shared<const SecretMask>(longest_first(std::move(all)));
    std::lock_guard lock(mu);
    if (cache->size() >= kEntries) cache->erase(cache->begin());
    cache->push_back({run, credentials, both});
    return both;
}

}  // namespace

}  // namespace sensitive_data_detail

SecretMaskPtr output_mask(nb::handle error) {
    return sd::union_mask(sd::written_mask_of(secret_mask_for(error)), sd::credential_mask());
}

nb::object mask_output_with(nb::handle value, const SecretMaskPtr& mask) {
    if (mask->empty()) return nb::borrow(value);
    const SecretMask& m = *mask;
    if (PyUnicode_Check(value.ptr())) return mask_text(value, m);
    return rt::map_nested(
        value, [&m](nb::handle text) { return mask_text(text, m); },
        [&m](nb::handle leaf) -> nb::object {
            PyObject* p = leaf.ptr();
            if (p == Py_None || PyBool_Check(p)) return nb::borrow(leaf);
            // A number keeps its type unless its digits are a secret (a PIN, an account number);
            // any other object leaves as the text a renderer prints for it, masked when that text
            // shows a secret.
            nb::object text = (PyLong_Check(p) || PyFloat_Check(p)) ? nb::object(nb::str(leaf)) : nb::repr(leaf);
            nb::object masked = mask_text(text, m);
            return masked.ptr() == text.ptr() ? nb::borrow(leaf) : masked;
        });
}

nb::object mask_output(nb::handle value, nb::handle error) { return mask_output_with(value, output_mask(error)); }

std::string quoted(nb::handle value) { return rt::utf8(mask_output(nb::repr(mask_output(value)))); }

}  // namespace tolva::cu
