// tolva_computer_use._sensitive_data: the run-scoped secret values, their masking, the values
// remembered per error, the prompt addendum naming the placeholders and the substitution of
// placeholders in text about to be typed.
//
// Masking is on the path of every log line, so it is plain C++ over UTF-8: all values are found
// in one pass (a pair-of-bytes prefilter in front of an Aho-Corasick automaton) and the result is
// then resolved in the values' order, which gives exactly what successive replacements would.
#include "tolva_computer_use/_sensitive_data.hpp"

#include "runtime/nested.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory_resource>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu {

namespace sensitive_data_detail {

// Below this size a text is masked with the GIL held: releasing it costs more than the scan, and
// a contended GIL can take a whole switch interval to come back.
constexpr size_t kReleaseGilBytes = 32 * 1024;
// Past this many candidate matches per byte of text the one-pass resolution would hold more
// memory than the text is worth (pathological inputs such as a run of one repeated character
// against values made of it); the sequential replacement is then used instead.
constexpr size_t kMaxMatchesPerByte = 4;

constexpr std::string_view kOpenTag = "<secret>";
constexpr std::string_view kCloseTag = "</secret>";

// ---- UTF-8 at the edge with Python ----------------------------------------------------------

// The UTF-8 bytes of a str. Lone surrogates (file names decoded with "surrogateescape") are kept
// with "surrogatepass" instead of failing, so masking never raises on what a log line holds.
struct Utf8 {
    nb::object owner;  // keeps the buffer alive
    std::string_view view;
};

Utf8 utf8_of(nb::handle s) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) {
        return {nb::borrow(s), std::string_view(data, static_cast<size_t>(size))};
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!bytes) throw nb::python_error();
    nb::object owner = nb::steal(bytes);
    return {owner, std::string_view(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)))};
}

std::string utf8_string(nb::handle s) {
    Utf8 u = utf8_of(s);
    return std::string(u.view);
}

nb::str str_from_utf8(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

std::string class_name_of(nb::handle o) { return nb::cast<std::string>(nb::str(o.type().attr("__name__"))); }

void require_str(nb::handle o, const char* what) {
    if (!PyUnicode_Check(o.ptr())) {
        rt::raise(PyExc_TypeError, std::string(what) + " must be a str, not " + class_name_of(o));
    }
}

// Length in code points, as Python counts it (a surrogate passed through is one code point).
size_t code_points(std::string_view s) noexcept {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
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
    std::stable_sort(out.begin(), out.end(),
                     [](const std::string& a, const std::string& b) { return code_points(a) > code_points(b); });
    return out;
}

// ---- masking ---------------------------------------------------------------------------------

// Successive replacement, value after value, each searched in the text as already masked.
// Used when a value could match across a mask ("*" in a value) or is empty, where finding all
// matches in the original text would not give the same result.
bool mask_sequentially(std::string_view text, const std::vector<std::string>& values, std::string& out) {
    std::string cur(text);
    bool changed = false;
    std::string next;
    for (const std::string& v : values) {
        next.clear();
        if (v.empty()) {
            // Like str.replace("", mask): a mask before every code point and one at the end.
            next.reserve(cur.size() * 4 + kSecretMask.size());
            for (unsigned char c : cur) {
                if ((c & 0xC0) != 0x80) next.append(kSecretMask);
                next.push_back(static_cast<char>(c));
            }
            next.append(kSecretMask);
        } else {
            size_t pos = cur.find(v);
            if (pos == std::string::npos) continue;
            size_t copied = 0;
            while (pos != std::string::npos) {
                next.append(cur, copied, pos - copied);
                next.append(kSecretMask);
                copied = pos + v.size();
                pos = cur.find(v, copied);
            }
            next.append(cur, copied, std::string::npos);
        }
        cur.swap(next);
        changed = true;
    }
    if (changed) out = std::move(cur);
    return changed;
}

}  // namespace sensitive_data_detail

namespace sd = sensitive_data_detail;

// All occurrences of all values in one pass. Positions where no value can start are passed over
// by a prefilter on the values' first bytes; from a candidate on, an Aho-Corasick automaton
// reports every value that ends at each byte, overlapping ones included.
struct SecretMask::Matcher {
    struct Node {
        uint32_t child_begin = 0;  // children in `children`: [child_begin, child_begin + child_count)
        uint32_t child_count = 0;
        int32_t fail = 0;          // longest proper suffix that is also a node
        int32_t emit = -1;         // first node on the suffix chain (itself included) where values end
        int32_t next_emit = -1;    // the next such node after this one
        uint32_t depth = 0;
        uint32_t term_begin = 0;   // values ending here: term_ids[term_begin, term_begin + term_count)
        uint32_t term_count = 0;
    };
    struct Child {
        uint8_t byte;
        int32_t node;
    };
    struct Match {
        uint32_t id;
        size_t start;
    };

    std::array<uint64_t, 1024> starts{};  // bit (b0 | b1 << 8): a value can start with b0 b1
    std::array<bool, 256> single{};       // one-byte values
    // When every value has at least kMinSkipLength bytes, the scan looks at the pair of bytes that
    // ends a window of `window` bytes and jumps as far as no value's start can hold that pair
    // (Wu-Manber). Pairs are hashed into a table small enough to stay in the first-level cache.
    static constexpr size_t kMinSkipLength = 4;
    size_t window = 0;  // 0: no skipping
    std::array<uint8_t, 4096> shift{};
    std::array<int32_t, 256> root_next{};  // the root's transitions (-1: stay at the root)
    std::vector<Node> nodes;
    std::vector<Child> children;  // sorted by byte per node
    std::vector<uint32_t> term_ids;
    std::vector<size_t> lengths;  // byte length of each value

    explicit Matcher(const std::vector<std::string>& values) {
        // A plain trie first, then flattened.
        std::vector<std::vector<Child>> kids(1);
        std::vector<std::vector<uint32_t>> terms(1);
        std::vector<uint32_t> depths(1, 0);
        lengths.reserve(values.size());
        for (uint32_t id = 0; id < values.size(); ++id) {
            const std::string& v = values[id];
            lengths.push_back(v.size());
            auto b0 = static_cast<uint8_t>(v[0]);
            if (v.size() == 1) {
                single[b0] = true;
                for (unsigned b1 = 0; b1 < 256; ++b1) mark_start(b0, static_cast<uint8_t>(b1));
            } else {
                mark_start(b0, static_cast<uint8_t>(v[1]));
            }
            int32_t node = 0;
            for (unsigned char c : v) {
                auto& ks = kids[node];
                auto it = std::lower_bound(ks.begin(), ks.end(), c,
                                           [](const Child& k, unsigned char b) { return k.byte < b; });
                if (it != ks.end() && it->byte == c) {
                    node = it->node;
                    continue;
                }
                auto child = static_cast<int32_t>(kids.size());
                ks.insert(it, Child{c, child});
                kids.emplace_back();
                terms.emplace_back();
                depths.push_back(depths[node] + 1);
                node = child;
            }
            terms[node].push_back(id);
        }

        size_t shortest = SIZE_MAX;
        for (const auto& v : values) shortest = std::min(shortest, v.size());
        if (shortest >= kMinSkipLength) {
            window = std::min<size_t>(shortest, 255);
            shift.fill(static_cast<uint8_t>(window - 1));
            for (const auto& v : values) {
                // The pair ending at offset q of a value's first `window` bytes allows a jump
                // of window - 1 - q at most.
                for (size_t q = 1; q < window; ++q) {
                    auto& sh = shift[pair_slot(static_cast<uint8_t>(v[q - 1]), static_cast<uint8_t>(v[q]))];
                    sh = std::min<uint8_t>(sh, static_cast<uint8_t>(window - 1 - q));
                }
            }
        }

        size_t n = kids.size();
        nodes.resize(n);
        for (size_t i = 0; i < n; ++i) {
            Node& node = nodes[i];
            node.child_begin = static_cast<uint32_t>(children.size());
            node.child_count = static_cast<uint32_t>(kids[i].size());
            children.insert(children.end(), kids[i].begin(), kids[i].end());
            node.term_begin = static_cast<uint32_t>(term_ids.size());
            node.term_count = static_cast<uint32_t>(terms[i].size());
            term_ids.insert(term_ids.end(), terms[i].begin(), terms[i].end());
            node.depth = depths[i];
        }
        root_next.fill(-1);
        for (const Child& k : kids[0]) root_next[k.byte] = k.node;

        // Suffix links in breadth-first order, so a node's parent and shorter suffixes are done.
        std::vector<int32_t> queue;
        queue.reserve(n);
        for (const Child& k : kids[0]) queue.push_back(k.node);
        for (size_t head = 0; head < queue.size(); ++head) {
            int32_t u = queue[head];
            Node& node = nodes[u];
            node.emit = node.term_count ? u : nodes[node.fail].emit;
            node.next_emit = nodes[node.fail].emit;
            for (const Child& k : kids[u]) {
                int32_t f = node.fail;
                int32_t target = -1;
                for (;;) {
                    target = child(f, k.byte);
                    if (target >= 0 || f == 0) break;
                    f = nodes[f].fail;
                }
                nodes[k.node].fail = target >= 0 ? target : 0;
                queue.push_back(k.node);
            }
        }
    }

    static unsigned pair_slot(uint8_t b0, uint8_t b1) noexcept {
        return ((static_cast<unsigned>(b0) << 6) ^ b1) & 0xFFF;
    }
    void mark_start(uint8_t b0, uint8_t b1) noexcept {
        unsigned k = b0 | (static_cast<unsigned>(b1) << 8);
        starts[k >> 6] |= uint64_t{1} << (k & 63);
    }
    bool may_start(uint8_t b0, uint8_t b1) const noexcept {
        unsigned k = b0 | (static_cast<unsigned>(b1) << 8);
        return (starts[k >> 6] >> (k & 63)) & 1;
    }

    int32_t child(int32_t node, uint8_t b) const noexcept {
        if (node == 0) return root_next[b];
        const Node& n = nodes[node];
        const Child* k = children.data() + n.child_begin;
        for (const Child* end = k + n.child_count; k < end; ++k) {
            if (k->byte == b) return k->node;
            if (k->byte > b) break;
        }
        return -1;
    }

    int32_t step(int32_t state, uint8_t b) const noexcept {
        for (;;) {
            int32_t next = child(state, b);
            if (next >= 0) return next;
            if (state == 0) return 0;
            state = nodes[state].fail;
        }
    }

    // Without skipping: the first position at or after `i` where a value may start, or `n`.
    size_t next_candidate(const uint8_t* s, size_t n, size_t i) const noexcept {
        for (; i + 1 < n; ++i) {
            if (may_start(s[i], s[i + 1])) return i;
        }
        if (i + 1 == n && single[s[i]]) return i;
        return n;
    }

    // With skipping: every position where a value may start, in order, none left out. Each jump
    // waits for the load that decides it, so the text is cut into lanes scanned side by side,
    // which lets the processor overlap their loads.
    static constexpr size_t kLanes = 4;
    void skip_candidates(const uint8_t* s, size_t n, std::array<std::vector<size_t>, kLanes>& lane_found,
                         std::vector<size_t>& out) const {
        if (n < window) return;
        size_t starts_count = n - window + 1;  // positions where a whole value still fits
        size_t lanes = starts_count >= 1024 ? kLanes : 1;
        size_t lane_len = (starts_count + lanes - 1) / lanes;
        std::array<size_t, kLanes> pos{}, end{};
        for (size_t l = 0; l < lanes; ++l) {
            pos[l] = std::min(l * lane_len, starts_count);
            end[l] = std::min(pos[l] + lane_len, starts_count);
            lane_found[l].clear();
        }
        for (;;) {
            bool busy = false;
            for (size_t l = 0; l < lanes; ++l) {
                size_t i = pos[l];
                if (i >= end[l]) continue;
                busy = true;
                size_t last = i + window - 1;
                uint8_t jump = shift[pair_slot(s[last - 1], s[last])];
                if (!jump) {
                    if (may_start(s[i], s[i + 1])) lane_found[l].push_back(i);
                    jump = 1;
                }
                pos[l] = i + jump;
            }
            if (!busy) break;
        }
        for (size_t l = 0; l < lanes; ++l) out.insert(out.end(), lane_found[l].begin(), lane_found[l].end());
    }

    // Buffers reused from call to call on the same thread, so a scan allocates nothing once warm.
    struct Scratch {
        std::array<std::vector<size_t>, kLanes> lanes;
        std::vector<size_t> candidates;
        std::vector<Match> found;
    };

    // Every occurrence of every value into scratch.found; false when there are too many to be
    // worth holding.
    bool find_all(std::string_view text, Scratch& scratch) const {
        const auto* s = reinterpret_cast<const uint8_t*>(text.data());
        size_t n = text.size();
        size_t limit = sd::kMaxMatchesPerByte * n + 1024;
        std::vector<Match>& out = scratch.found;
        std::vector<size_t>& candidates = scratch.candidates;
        out.clear();
        candidates.clear();
        size_t next = 0;
        if (window) skip_candidates(s, n, scratch.lanes, candidates);
        int32_t state = 0;
        size_t i = 0;
        while (i < n) {
            if (state == 0) {
                if (window) {
                    while (next < candidates.size() && candidates[next] < i) ++next;
                    i = next < candidates.size() ? candidates[next] : n;
                } else {
                    i = next_candidate(s, n, i);
                }
                if (i >= n) break;
            } else if (nodes[state].depth == 1 && !may_start(s[i - 1], s[i])) {
                // The one-byte partial match cannot grow; anything further starts at i or later.
                state = 0;
                continue;
            }
            state = step(state, s[i]);
            ++i;
            for (int32_t u = nodes[state].emit; u >= 0; u = nodes[u].next_emit) {
                const Node& hit = nodes[u];
                for (uint32_t k = hit.term_begin, end = k + hit.term_count; k < end; ++k) {
                    uint32_t id = term_ids[k];
                    out.push_back({id, i - lengths[id]});
                }
            }
            if (out.size() > limit) return false;
        }
        return true;
    }
};

SecretMask::SecretMask(std::vector<std::string> values) : values_(std::move(values)) {
    bool one_pass = true;
    for (const auto& v : values_) {
        // A "*" in a value could match across a mask written by an earlier value; an empty
        // value matches between every character. Both need the sequential path.
        if (v.empty() || v.find('*') != std::string::npos) one_pass = false;
    }
    if (one_pass && !values_.empty()) matcher_ = std::make_unique<const Matcher>(values_);
}

SecretMask::~SecretMask() = default;

std::optional<SecretMask::Ranges> SecretMask::ranges(std::string_view text) const {
    if (values_.empty()) return Ranges{};
    if (!matcher_) return std::nullopt;

    thread_local Matcher::Scratch scratch;
    if (!matcher_->find_all(text, scratch)) return std::nullopt;
    std::vector<Matcher::Match>& found = scratch.found;
    if (found.empty()) return Ranges{};

    // Resolve in the values' order: a value masks its occurrences from left to right, skipping
    // one that overlaps its previous mask or any mask of an earlier value. Since no value holds
    // "*", an occurrence in the text as already masked is exactly such an occurrence here.
    // (id, start) pairs are distinct, so no stable sort is needed.
    std::sort(found.begin(), found.end(), [](const Matcher::Match& a, const Matcher::Match& b) {
        return a.id != b.id ? a.id < b.id : a.start < b.start;
    });
    // The usual handful of masks fits in the arena; many more go to the heap.
    std::array<std::byte, 4096> arena;
    std::pmr::monotonic_buffer_resource pool(arena.data(), arena.size());
    std::pmr::map<size_t, size_t> masked(&pool);  // start -> end, disjoint
    auto overlaps = [&masked](size_t start, size_t end) {
        auto it = masked.lower_bound(end);
        if (it == masked.begin()) return false;
        --it;
        return it->second > start;
    };
    size_t k = 0;
    while (k < found.size()) {
        uint32_t id = found[k].id;
        size_t len = matcher_->lengths[id];
        size_t free_from = 0;
        for (; k < found.size() && found[k].id == id; ++k) {
            size_t start = found[k].start;
            if (start < free_from || overlaps(start, start + len)) continue;
            masked.emplace(start, start + len);
            free_from = start + len;
        }
    }
    return Ranges(masked.begin(), masked.end());
}

bool SecretMask::apply(std::string_view text, std::string& out) const {
    std::optional<Ranges> found = ranges(text);
    if (!found) return sd::mask_sequentially(text, values_, out);
    if (found->empty()) return false;
    std::string result;
    result.reserve(text.size());
    size_t copied = 0;
    for (auto& [start, end] : *found) {
        result.append(text.substr(copied, start - copied));
        result.append(kSecretMask);
        copied = end;
    }
    result.append(text.substr(copied));
    out = std::move(result);
    return true;
}

namespace sensitive_data_detail {

// Byte offsets of UTF-8 text to code point indices, in place; `ranges` are in text order. Code
// points are the bytes that are not continuation bytes (10xxxxxx), counted eight at a time.
void to_code_points(std::string_view text, SecretMask::Ranges& ranges) noexcept {
    const char* data = text.data();
    size_t byte = 0, continuations = 0;
    auto advance = [&](size_t to) {
        for (; byte + 8 <= to; byte += 8) {
            uint64_t w;
            std::memcpy(&w, data + byte, 8);
            continuations += static_cast<size_t>(std::popcount(w & ~(w << 1) & 0x8080808080808080ull));
        }
        for (; byte < to; ++byte) continuations += (static_cast<unsigned char>(data[byte]) & 0xC0) == 0x80;
        return byte - continuations;
    };
    for (auto& [start, end] : ranges) {
        start = advance(start);
        end = advance(end);
    }
}

template <class Unit>
Py_UCS4 max_char_kept(const void* data, Py_ssize_t length, const SecretMask::Ranges& ranges) noexcept {
    const auto* units = static_cast<const Unit*>(data);
    Unit top = '*';
    auto scan = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) top = units[i] > top ? units[i] : top;
    };
    size_t kept = 0;
    for (auto& [start, end] : ranges) {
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
        if (kind == PyUnicode_1BYTE_KIND) copy_units<Out, Py_UCS1>(from, start, count, to);
        else if (kind == PyUnicode_2BYTE_KIND) copy_units<Out, Py_UCS2>(from, start, count, to);
        else copy_units<Out, Py_UCS4>(from, start, count, to);
        to += count;
    };
    size_t kept = 0;
    for (auto& [start, end] : ranges) {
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
            case PyUnicode_1BYTE_KIND: max_char = max_char_kept<Py_UCS1>(data, length, ranges); break;
            case PyUnicode_2BYTE_KIND: max_char = max_char_kept<Py_UCS2>(data, length, ranges); break;
            default: max_char = max_char_kept<Py_UCS4>(data, length, ranges); break;
        }
    }
    Py_ssize_t out_length = length;
    for (auto& [start, end] : ranges) {
        out_length += static_cast<Py_ssize_t>(kSecretMask.size()) - static_cast<Py_ssize_t>(end - start);
    }
    nb::object out = nb::steal(PyUnicode_New(out_length, max_char));
    if (!out.is_valid()) throw nb::python_error();
    switch (PyUnicode_KIND(out.ptr())) {
        case PyUnicode_1BYTE_KIND: write_spliced<Py_UCS1>(src, out.ptr(), ranges); break;
        case PyUnicode_2BYTE_KIND: write_spliced<Py_UCS2>(src, out.ptr(), ranges); break;
        default: write_spliced<Py_UCS4>(src, out.ptr(), ranges); break;
    }
    return out;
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
            values.push_back(utf8_string(v));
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
    static const auto* var = new rt::ContextVar("tolvacu_active_secret_values", nb::tuple());
    return *var;
}

nb::tuple active_tuple() {
    nb::object v = active_var().get();
    if (!PyTuple_Check(v.ptr())) {
        // Only this module sets the variable, always to a tuple; anything else is not ours.
        rt::raise(PyExc_TypeError, "the active secret values were replaced by a " + class_name_of(v));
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
                                           class_name_of(value));
        }
        if (PyUnicode_GET_LENGTH(value.ptr()) == 0) continue;
        objects.push_back(value);
        texts.push_back(utf8_string(value));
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
        out.push_back(utf8_string(v));
    }
    return out;
}

nb::tuple tuple_of(const std::vector<std::string>& values) {
    nb::list out;
    for (const auto& v : values) out.append(str_from_utf8(v));
    return nb::tuple(out);
}

// ---- values captured per error ---------------------------------------------------------------

// Process-wide table from an error (by identity) to the mask of the values active when it was
// built. Each entry holds a weak reference whose callback removes the entry as the error dies,
// before its address can be reused. Every access is under the mutex; Python objects are created
// and released outside it.
class CapturedTable {
public:
    void put(nb::handle error, SecretMaskPtr mask) {
        {
            std::lock_guard lock(mu_);
            auto it = by_error_.find(error.ptr());
            if (it != by_error_.end()) {
                it->second.mask = std::move(mask);
                return;
            }
        }
        nb::object ref = nb::steal(PyWeakref_NewRef(error.ptr(), on_error_collected().ptr()));
        if (!ref.is_valid()) throw nb::python_error();
        std::lock_guard lock(mu_);
        auto [it, inserted] = by_error_.try_emplace(error.ptr(), Entry{nb::object(), mask});
        if (!inserted) {
            it->second.mask = std::move(mask);
            return;  // another capture got there first; `ref` is dropped after the lock is released
        }
        by_ref_.emplace(ref.ptr(), error.ptr());
        it->second.ref = std::move(ref);
    }

    SecretMaskPtr get(nb::handle error) {
        std::lock_guard lock(mu_);
        auto it = by_error_.find(error.ptr());
        return it == by_error_.end() ? SecretMaskPtr() : it->second.mask;
    }

    size_t size() {
        std::lock_guard lock(mu_);
        return by_error_.size();
    }

private:
    struct Entry {
        nb::object ref;
        SecretMaskPtr mask;
    };

    void forget(nb::handle ref) {
        Entry gone;
        {
            std::lock_guard lock(mu_);
            auto r = by_ref_.find(ref.ptr());
            if (r == by_ref_.end()) return;
            auto e = by_error_.find(r->second);
            if (e != by_error_.end() && e->second.ref.ptr() == ref.ptr()) {
                gone = std::move(e->second);
                by_error_.erase(e);
            }
            by_ref_.erase(r);
        }
        // `gone` releases the weak reference here, outside the lock.
    }

    nb::handle on_error_collected() {
        static PyObject* callback = nb::cpp_function([this](nb::handle ref) { forget(ref); }).release().ptr();
        return callback;
    }

    std::mutex mu_;
    std::unordered_map<PyObject*, Entry> by_error_;
    std::unordered_map<PyObject*, PyObject*> by_ref_;
};

CapturedTable& captured_table() {
    static auto* table = new CapturedTable();  // never destroyed: it holds Python objects
    return *table;
}

// The error, then its explicit cause or else its context, until the chain ends or loops.
std::vector<nb::object> exception_chain(nb::handle error) {
    std::vector<nb::object> chain;
    std::unordered_set<PyObject*> seen;
    nb::object cur = nb::borrow(error);
    while (cur.is_valid() && !cur.is_none() && seen.insert(cur.ptr()).second) {
        chain.push_back(cur);
        nb::object cause = nb::getattr(cur, "__cause__", nb::none());
        cur = cause.is_none() ? nb::getattr(cur, "__context__", nb::none()) : cause;
    }
    return chain;
}

// Errors looked at in one tree: a bound against hostile trees, far above any real one.
constexpr size_t kMaxTreeErrors = 1000;

// The errors of the error's tree: each error of its chain and, for an exception group (what
// asyncio.TaskGroup raises), the trees of its members; each error once.
std::vector<nb::object> exception_tree(nb::handle error) {
    std::vector<nb::object> out;
    std::unordered_set<PyObject*> seen;
    std::vector<nb::object> pending{nb::borrow(error)};
    while (!pending.empty() && out.size() < kMaxTreeErrors) {
        nb::object top = std::move(pending.back());
        pending.pop_back();
        for (nb::object& e : exception_chain(top)) {
            if (!seen.insert(e.ptr()).second) continue;
            if (PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup))) {
                nb::object members = e.attr("exceptions");
                for (Py_ssize_t i = static_cast<Py_ssize_t>(nb::len(members)) - 1; i >= 0; --i) {
                    pending.push_back(members[i]);
                }
            }
            out.push_back(std::move(e));
        }
    }
    return out;
}

// The active values plus those captured along the error's tree, longest first.
std::vector<std::string> values_for(nb::handle error, const SecretMask& active, bool& only_active) {
    std::vector<std::string> all = active.values();
    size_t active_count = all.size();
    for (const nb::object& e : exception_tree(error)) {
        if (SecretMaskPtr m = captured_table().get(e)) all.insert(all.end(), m->values().begin(), m->values().end());
    }
    std::vector<std::string> out = longest_first(std::move(all));
    only_active = out.size() == active_count;
    return out;
}

// ---- placeholders --------------------------------------------------------------------------

// Placeholder key to value, both UTF-8. Values must be str; keys that are not can never match.
std::unordered_map<std::string, std::string> placeholder_map(nb::handle mapping) {
    std::unordered_map<std::string, std::string> out;
    for (nb::handle item : mapping.attr("items")()) {
        nb::object key = item[0];
        nb::object value = item[1];
        if (!PyUnicode_Check(key.ptr())) continue;
        if (!PyUnicode_Check(value.ptr())) {
            rt::raise(PyExc_TypeError, "sensitive_data value for key " + rt::safe_repr(key) + " must be a str, not " +
                                           class_name_of(value));
        }
        out.emplace(utf8_string(key), utf8_string(value));
    }
    return out;
}

bool is_empty_mapping(nb::handle mapping) { return mapping.is_none() || nb::len(mapping) == 0; }

nb::object substitute(nb::handle text, nb::handle mapping) {
    require_str(text, "text");
    if (is_empty_mapping(mapping)) return nb::borrow(text);
    auto keys = placeholder_map(mapping);
    Utf8 u = utf8_of(text);
    std::string_view t = u.view;

    // Matches of "<secret>(.*?)</secret>": from an opening tag, the first closing tag after it,
    // provided no line feed stands between them; the next search starts after the match, or one
    // past a failed opening tag. The next closing tag and line feed are remembered, since the
    // positions only move forward.
    std::string out;
    bool matched = false;
    bool changed = false;
    size_t copied = 0;
    size_t pos = 0;
    size_t close = 0, newline = 0;
    bool close_known = false, newline_known = false;
    for (;;) {
        size_t open = t.find(kOpenTag, pos);
        if (open == std::string_view::npos) break;
        size_t content = open + kOpenTag.size();
        if (!close_known || (close != std::string_view::npos && close < content)) {
            close = t.find(kCloseTag, content);
            close_known = true;
        }
        if (close == std::string_view::npos) break;
        if (!newline_known || (newline != std::string_view::npos && newline < content)) {
            newline = t.find('\n', content);
            newline_known = true;
        }
        if (newline != std::string_view::npos && newline < close) {
            pos = open + 1;
            continue;
        }
        matched = true;
        auto it = keys.find(std::string(t.substr(content, close - content)));
        if (it != keys.end()) {
            out.append(t.substr(copied, open - copied));
            out.append(it->second);
            copied = close + kCloseTag.size();
            changed = true;
        }
        pos = close + kCloseTag.size();
    }
    if (matched) {
        if (!changed) return nb::borrow(text);
        out.append(t.substr(copied));
        return str_from_utf8(out);
    }
    // No tag anywhere: a text that is exactly a key stands for its value.
    auto it = keys.find(std::string(t));
    if (it != keys.end()) return str_from_utf8(it->second);
    return nb::borrow(text);
}

nb::object prompt_addendum(nb::handle mapping) {
    if (is_empty_mapping(mapping)) return nb::none();
    std::vector<std::string> keys;
    for (nb::handle key : mapping.attr("keys")()) {
        require_str(key, "a sensitive_data key");
        keys.push_back(utf8_string(key));
    }
    // Byte order of UTF-8 is code point order.
    std::sort(keys.begin(), keys.end());
    std::string text =
        "The following placeholder name(s) stand in for sensitive values you must never see directly: ";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) text += ", ";
        text += keys[i];
    }
    text +=
        ". To use one, type it wrapped as <secret>KEY</secret> (preferred) or type the bare KEY name exactly as "
        "given. Never guess or fabricate a value for these keys.";
    return str_from_utf8(text);
}

// ---- what leaves the kit ------------------------------------------------------------------

// The ways the usual writers put `value` into a text: repr() and ascii() with either quote, JSON
// with and without ensure_ascii, a bytes repr, the unicode_escape codec, and a JSON or repr escape
// of each of those (a JSON body inside a JSON line, a repr of a repr). A value without
// backslashes, quotes, control or non-ASCII characters is written as it is by all of them.
std::vector<std::string> written_forms(const std::string& value) {
    std::vector<std::string> forms{value};
    auto add = [&forms](std::string form) {
        if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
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

// The values of `plain` with their written forms, longest first. Computing the forms takes a few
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
        for (std::string& form : written_forms(v)) all.push_back(std::move(form));
    }
    SecretMaskPtr written = secret_mask_of(longest_first(std::move(all)));
    std::lock_guard lock(mu);
    if (cache->size() >= kEntries) cache->erase(cache->begin());
    cache->push_back({plain, written});
    return written;
}

}  // namespace sensitive_data_detail

// ---- the C++ interface -----------------------------------------------------------------------

SecretMaskPtr active_secret_mask() { return sd::mask_cache().by_tuple(sd::active_tuple()); }

SecretMaskPtr secret_mask_of(std::vector<std::string> values) {
    return sd::mask_cache().by_values(std::move(values));
}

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
    sd::Utf8 u = sd::utf8_of(text);
    std::optional<SecretMask::Ranges> found;
    std::string out;
    bool changed = false;
    // Read while the GIL is held: the scan below may run without it and touches no Python object.
    const bool ascii = PyUnicode_IS_ASCII(text.ptr());
    auto scan = [&] {
        found = mask.ranges(u.view);
        if (found) {
            if (!ascii) sd::to_code_points(u.view, *found);
        } else {
            changed = mask.apply(u.view, out);
        }
    };
    if (u.view.size() >= sd::kReleaseGilBytes) {
        nb::gil_scoped_release release;
        scan();
    } else {
        scan();
    }
    if (found) return found->empty() ? nb::borrow(text) : sd::splice_masks(text, *found);
    if (!changed) return nb::borrow(text);
    return sd::str_from_utf8(out);
}

nb::object mask_text(nb::handle text) {
    sd::require_str(text, "text");
    return mask_text(text, *active_secret_mask());
}

SecretMaskPtr output_mask(nb::handle error) { return sd::written_mask_of(secret_mask_for(error)); }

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
ExtraSecretValues::ExtraSecretValues(std::initializer_list<nb::handle> values) { add(values.begin(), values.end()); }

ExtraSecretValues::ExtraSecretValues(const std::vector<std::string>& values) {
    std::vector<nb::object> texts;
    texts.reserve(values.size());
    for (const std::string& v : values) texts.push_back(rt::str_of(v));
    add(texts.begin(), texts.end());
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

void capture_secret_values(nb::handle error) {
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(error.ptr()))) return;
    SecretMaskPtr active = active_secret_mask();
    if (active->empty()) return;
    sd::captured_table().put(error, std::move(active));
}

std::vector<std::string> captured_secret_values(nb::handle error) {
    if (!error.is_valid()) return {};
    SecretMaskPtr m = sd::captured_table().get(error);
    return m ? m->values() : std::vector<std::string>{};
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

    rt::def(
        m, "activate_sensitive_values",
        [](nb::object sensitive_data) { return sd::active_var().set(sd::values_to_activate(sensitive_data)); },
        nb::arg("sensitive_data").none(),
        "Make the distinct non-empty values of `sensitive_data` the active secret values of the current "
        "context, longest first; returns the token that restores the previous ones.");
    rt::def(
        m, "deactivate_sensitive_values", [](nb::object token) { sd::active_var().reset(token); },
        nb::arg("token"), "Restore the secret values that were active before the matching activation.");
    rt::def(
        m, "active_sensitive_values", []() -> nb::object { return sd::active_tuple(); },
        "The secret values active in the current context, longest first.");
    rt::def(
        m, "capture_sensitive_values", [](nb::object error) { cu::capture_secret_values(error); },
        nb::arg("error"), "Remember the active secret values for `error` while it lives.");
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
    rt::def(m, "_captured_entry_count", []() { return sd::captured_table().size(); });
}

}  // namespace

TOLVA_SUBMODULE("_sensitive_data", init_sensitive_data);
