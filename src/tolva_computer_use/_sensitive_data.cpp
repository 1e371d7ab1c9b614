// tolva_computer_use._sensitive_data: the run-scoped secret values, their masking, the values
// remembered per error, the prompt addendum naming the placeholders and the substitution of
// placeholders in text about to be typed.
//
// Masking is on the path of every log line, so it is plain C++ over UTF-8: all values are found
// in one pass (a pair-of-bytes prefilter in front of an Aho-Corasick automaton) and resolved in
// the values' order while the pass goes on, which gives exactly what successive replacements
// would, in time linear in the text and its occurrences and in memory bounded whatever the text.
#include "tolva_computer_use/_sensitive_data.hpp"

#include "runtime/nested.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

constexpr std::string_view kOpenTag = "<secret>";
constexpr std::string_view kCloseTag = "</secret>";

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

// ---- masking ---------------------------------------------------------------------------------

// The first occurrence of `needle` (not empty) in `hay` at or after `from`, or npos. glibc's
// memmem bounds its work per byte of the haystack whatever the two hold (two-way matching for
// long needles), where std::string::find may compare the whole needle again at every position.
size_t find_from(std::string_view hay, std::string_view needle, size_t from) noexcept {
    if (from > hay.size()) return std::string_view::npos;
    const void* at = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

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
            size_t pos = find_from(cur, v, 0);
            if (pos == std::string::npos) continue;
            size_t copied = 0;
            while (pos != std::string::npos) {
                next.append(cur, copied, pos - copied);
                next.append(kSecretMask);
                copied = pos + v.size();
                pos = find_from(cur, v, copied);
            }
            next.append(cur, copied, std::string::npos);
        }
        cur.swap(next);
        changed = true;
    }
    if (changed) out = std::move(cur);
    return changed;
}

// Bits over a window sliding along the text: position p is bit p mod size(), a power of two and
// a multiple of 64, so a range never straddles a word at the window's wrap. Ranges are at most
// size() long.
class RingBits {
public:
    void reset(size_t size) {
        words_.assign(size / 64, 0);
        mask_ = size - 1;
    }
    void release() noexcept {
        std::vector<uint64_t>().swap(words_);
        mask_ = 63;
    }
    size_t size() const noexcept { return mask_ + 1; }
    size_t bytes() const noexcept { return words_.capacity() * sizeof(uint64_t); }
    bool holds(size_t size) const noexcept { return words_.size() * 64 == size; }

    bool test(size_t p) const noexcept {
        p &= mask_;
        return (words_[p >> 6] >> (p & 63)) & 1;
    }
    void set(size_t p) noexcept {
        p &= mask_;
        words_[p >> 6] |= uint64_t{1} << (p & 63);
    }
    void clear(size_t p) noexcept {
        p &= mask_;
        words_[p >> 6] &= ~(uint64_t{1} << (p & 63));
    }

    // Whether any bit of [from, to) is set.
    bool any(size_t from, size_t to) const noexcept { return find(from, to, 0) < to; }
    // The first set (clear) bit of [from, to), or `to`.
    size_t find_set(size_t from, size_t to) const noexcept { return find(from, to, 0); }
    size_t find_clear(size_t from, size_t to) const noexcept { return find(from, to, ~uint64_t{0}); }
    void set(size_t from, size_t to) noexcept {
        each_word(from, to, [](uint64_t& w, uint64_t bits) { w |= bits; });
    }
    void clear(size_t from, size_t to) noexcept {
        each_word(from, to, [](uint64_t& w, uint64_t bits) { w &= ~bits; });
    }

private:
    // Word by word; a hit beyond `to` counts as none.
    size_t find(size_t from, size_t to, uint64_t flip) const noexcept {
        if (from >= to) return to;
        size_t at = from;  // the position of bit 0 of w
        uint64_t w = (words_[(from & mask_) >> 6] ^ flip) >> (from & 63);
        while (!w) {
            at = (at | 63) + 1;
            if (at >= to) return to;
            w = words_[(at & mask_) >> 6] ^ flip;
        }
        return std::min(to, at + static_cast<size_t>(std::countr_zero(w)));
    }
    template <class Op>
    void each_word(size_t from, size_t to, Op op) noexcept {
        while (from < to) {
            size_t p = from & mask_;
            unsigned off = p & 63;
            size_t avail = std::min<size_t>(64 - off, to - from);
            uint64_t bits = (avail == 64 ? ~uint64_t{0} : (uint64_t{1} << avail) - 1) << off;
            op(words_[p >> 6], bits);
            from += avail;
        }
    }

    std::vector<uint64_t> words_;
    size_t mask_ = 63;
};

// What a thread keeps of its scratch buffers between two scans; anything beyond is given back.
constexpr size_t kKeptScratchBytes = 64 * 1024;

}  // namespace sensitive_data_detail

namespace sd = sensitive_data_detail;

// Which occurrences of the values successive replacement masks, found in one pass over the text
// and decided while the pass goes on.
//
// Finding: positions where no value can start are passed over by a prefilter on the values'
// first bytes; from a candidate on, an Aho-Corasick automaton reports at each byte every value
// that ends there, overlapping ones included.
//
// Deciding: value k masks, from left to right, each of its occurrences that overlaps neither its
// own previous mask nor any mask of an earlier value (no value holds "*", so an occurrence in the
// text as already masked is exactly such an occurrence in the original). The decision for k at
// start s thus needs k's decisions before s and those of every earlier value j for starts before
// s + len_k. Keyed by s + P_k, where P_k is the total length of values 0..k, every such decision
// has a smaller key; and an occurrence is reported by the time the scan reaches its key, which is
// past its end. So occurrences wait by key and are decided in key order as the scan passes their
// key; masks are marked in a bitmap over the positions still open. Waiting keys span at most
// P_last + 1, and open positions about as many, whatever the text: both live in rings that size.
//
// The values ending at one byte are taken in value order, one at a time: once one of them is
// masked, or that byte is masked already, all the others overlap a mask and the byte is done.
// Bytes waiting on the same value of the same list wait together, as runs of consecutive bytes
// in a queue, and a masked stretch at the head of a queue goes at once (a mask is final). A run
// of one character against many values made of it thus costs a few steps per byte, not one per
// value.
struct SecretMask::Matcher {
    // 32 bytes, aligned: a step reads one cache line.
    struct alignas(32) Node {
        int32_t first_child = -1;  // the child with the smallest byte, kept here: most nodes have one
        uint8_t first_byte = 0;
        bool leading = false;      // `ending` starts with value 0
        uint32_t child_begin = 0;  // the other children, in `children`
        uint32_t child_count = 0;
        int32_t fail = 0;          // longest proper suffix that is also a node
        int32_t ending = -1;       // in `endings`: the values that end here, its own or on its suffix chain
        uint32_t depth = 0;
    };
    struct Child {
        uint8_t byte;
        int32_t node;
    };
    // One value of a list of values ending at one node.
    struct Ending {
        uint32_t value;   // kNoValue after the last one of a list
        uint32_t length;
        size_t wait;      // key - end of its occurrences: 1 + the total length of the values before it
    };

    static constexpr uint32_t kNoValue = UINT32_MAX;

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
    // For each node where a value ends, the values ending there (its own and those on its suffix
    // chain) by id, then a kNoValue entry. Such a list holds values that are suffixes of one value,
    // of distinct lengths, so all lists together hold fewer entries than the values have bytes,
    // plus one per value.
    std::vector<Ending> endings;
    size_t values = 0;
    size_t total = 0;  // total length of the values
    size_t longest = 0;

    explicit Matcher(const std::vector<std::string>& list) : values(list.size()) {
        // A plain trie first, then flattened.
        std::vector<std::vector<Child>> kids(1);
        std::vector<int32_t> ends(1, -1);
        std::vector<uint32_t> depths(1, 0);
        std::vector<size_t> before;  // total length of the values before each one
        before.reserve(list.size());
        for (uint32_t id = 0; id < list.size(); ++id) {
            const std::string& v = list[id];
            before.push_back(total);
            total += v.size();
            longest = std::max(longest, v.size());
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
                ends.push_back(-1);
                depths.push_back(depths[node] + 1);
                node = child;
            }
            // A value repeated later never masks anything: each of its occurrences was either
            // masked by its first copy or overlaps a mask that also stopped the first copy.
            if (ends[node] < 0) ends[node] = static_cast<int32_t>(id);
        }

        size_t shortest = SIZE_MAX;
        for (const auto& v : list) shortest = std::min(shortest, v.size());
        if (shortest >= kMinSkipLength) {
            window = std::min<size_t>(shortest, 255);
            shift.fill(static_cast<uint8_t>(window - 1));
            for (const auto& v : list) {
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
            if (!kids[i].empty()) {
                node.first_byte = kids[i][0].byte;
                node.first_child = kids[i][0].node;
            }
            node.child_begin = static_cast<uint32_t>(children.size());
            node.child_count = kids[i].empty() ? 0 : static_cast<uint32_t>(kids[i].size() - 1);
            if (kids[i].size() > 1) children.insert(children.end(), kids[i].begin() + 1, kids[i].end());
            node.depth = depths[i];
        }
        root_next.fill(-1);
        for (const Child& k : kids[0]) root_next[k.byte] = k.node;

        // Suffix links in breadth-first order, so a node's parent and shorter suffixes are done.
        std::vector<int32_t> queue;
        std::vector<int32_t> emit(n, -1);       // the first node on the suffix chain where a value ends
        std::vector<int32_t> next_emit(n, -1);  // the next such node after this one
        queue.reserve(n);
        for (const Child& k : kids[0]) queue.push_back(k.node);
        for (size_t head = 0; head < queue.size(); ++head) {
            int32_t u = queue[head];
            int32_t fail = nodes[u].fail;
            emit[u] = ends[u] >= 0 ? u : emit[fail];
            next_emit[u] = emit[fail];
            for (const Child& k : kids[u]) {
                int32_t f = fail;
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
        std::vector<uint32_t> ids;
        for (int32_t u : queue) {
            if (ends[u] < 0) continue;
            nodes[u].ending = static_cast<int32_t>(endings.size());
            ids.clear();
            for (int32_t w = u; w >= 0; w = next_emit[w]) ids.push_back(static_cast<uint32_t>(ends[w]));
            std::sort(ids.begin(), ids.end());
            for (uint32_t id : ids) endings.push_back({id, static_cast<uint32_t>(list[id].size()), 1 + before[id]});
            endings.push_back({kNoValue, 0, 0});
        }
        for (int32_t u : queue) {
            Node& node = nodes[u];
            if (ends[u] < 0 && emit[u] >= 0) node.ending = nodes[emit[u]].ending;
            node.leading = node.ending >= 0 && endings[static_cast<size_t>(node.ending)].value == 0;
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
        if (b == n.first_byte) return n.first_child;
        if (b < n.first_byte) return -1;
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

    // With skipping, the positions where a value may start are found a block at a time. Each jump
    // waits for the load that decides it, so a block is cut into lanes scanned side by side,
    // which lets the processor overlap their loads.
    static constexpr size_t kLanes = 4;
    // Lanes long enough that they finish together; finds kept as they come, few in most texts.
    struct SkipBlock {
        static constexpr size_t kSize = 65536;
        std::array<std::vector<uint16_t>, kLanes> found;  // per lane, as offsets from `base`
        size_t base = 0, end = 0, lanes = 0, lane_len = 0;
        size_t lane = 0, index = 0;  // the next find to hand out

        size_t bytes() const noexcept {
            size_t n = 0;
            for (const auto& f : found) n += f.capacity() * sizeof(uint16_t);
            return n;
        }
        void release() noexcept {
            for (auto& f : found) std::vector<uint16_t>().swap(f);
        }
    };

    void fill(const uint8_t* s, size_t from, size_t to, SkipBlock& b) const {
        size_t span = to - from;
        b.base = from;
        b.end = to;
        b.lanes = span >= 1024 ? kLanes : 1;
        b.lane_len = (span + b.lanes - 1) / b.lanes;
        std::array<size_t, kLanes> pos{}, end{};
        for (size_t l = 0; l < b.lanes; ++l) {
            pos[l] = std::min(from + l * b.lane_len, to);
            end[l] = std::min(pos[l] + b.lane_len, to);
            b.found[l].clear();
        }
        for (;;) {
            bool busy = false;
            for (size_t l = 0; l < b.lanes; ++l) {
                size_t i = pos[l];
                if (i >= end[l]) continue;
                busy = true;
                size_t last = i + window - 1;
                uint8_t jump = shift[pair_slot(s[last - 1], s[last])];
                if (!jump) {
                    if (may_start(s[i], s[i + 1])) b.found[l].push_back(static_cast<uint16_t>(i - from));
                    jump = 1;
                }
                pos[l] = i + jump;
            }
            if (!busy) break;
        }
        b.lane = 0;
        b.index = 0;
    }

    // With skipping: the first position at or after `i` where a value may start, or `n`.
    size_t next_skip(const uint8_t* s, size_t n, size_t i, SkipBlock& b) const {
        if (n < window) return n;
        size_t starts_end = n - window + 1;  // positions where a whole value still fits
        for (;;) {
            for (; b.lane < b.lanes; ++b.lane, b.index = 0) {
                const std::vector<uint16_t>& found = b.found[b.lane];
                for (; b.index < found.size(); ++b.index) {
                    size_t p = b.base + found[b.index];
                    if (p >= i) return p;
                }
            }
            size_t from = std::max(i, b.end);
            if (from >= starts_end) return n;
            fill(s, from, std::min(from + SkipBlock::kSize, starts_end), b);
        }
    }

    // The decisions of one scan (see above). Positions and keys are absolute; rings hold the ones
    // still open.
    struct Resolver {
        // The bytes waiting on one entry of `endings`, as a queue of runs; all come from the entry
        // before it in the same list (or, for a list's first entry, from the scan), so in order.
        struct Queue {
            int32_t head = -1, tail = -1;  // in `runs`
            int32_t next = -1;             // the next queue in the same bucket
        };
        struct Run {
            size_t first, last;  // consecutive end bytes
            int32_t next;        // the next run of its queue, or of the free list
        };

        const Matcher* m = nullptr;
        const Ending* endings = nullptr;  // m->endings, read at every occurrence
        MaskRanges* out = nullptr;
        size_t text_size = 0;
        bool ready = false;     // the buffers below are set up for this scan (at its first occurrence)
        size_t due = SIZE_MAX;  // the smallest key waiting
        size_t live = 0;        // queues waiting
        size_t flushed = 0;     // the masks that start before this are in `out`, their bits cleared
        size_t marked_end = 0;  // no position from here on is marked
        size_t tail_end = 0;    // a mask flushed last time ran on to here
        size_t flush_every = SIZE_MAX;  // half the position ring
        // The run last grown, which the next byte most often grows again.
        uint32_t hot_queue = kNoValue;
        int32_t hot_run = -1;
        size_t hot_last = 0;
        std::vector<Queue> queues;      // one per entry of `endings`
        std::vector<Run> runs;
        int32_t free_run = -1;
        std::unique_ptr<int32_t[]> heads;  // each bucket's first queue, where `waiting` is set
        size_t heads_size = 0;
        sd::RingBits waiting;      // over keys: the bucket holds queues
        sd::RingBits masked;       // over positions: inside a mask
        sd::RingBits mask_starts;  // over positions: a mask starts here
        std::vector<size_t> free_from;  // per value: the end of its last mask
        std::vector<uint32_t> marked_values;  // the values with a mask in this scan
        // A scan that ends leaves every buffer above as it found it: queues served, bits flushed.
        // Only one cut short (by an allocation failure) leaves work for the next to undo.
        bool clean = true;

        void begin(const Matcher& matcher, size_t n, MaskRanges& result) noexcept {
            m = &matcher;
            endings = matcher.endings.data();
            out = &result;
            text_size = n;
            ready = false;
            live = flushed = marked_end = tail_end = 0;
            due = flush_every = SIZE_MAX;
            hot_queue = kNoValue;
        }

        // At the first occurrence, ending at byte `end`: nothing is marked, and nothing to be
        // decided starts more than `longest` before it.
        void prepare(size_t end) {
            flushed = end + 1 > m->longest ? end + 1 - m->longest : 0;
            // Waiting keys lie in [due, due + total].
            size_t keys = std::bit_ceil(std::max<size_t>(m->total + 2, 64));
            if (heads_size < keys) {
                heads.reset(new int32_t[keys]);
                heads_size = keys;
            }
            // Open positions lie within total + longest of the scan; the ring holds twice that, so
            // masks are flushed half a ring at a time. One that holds the whole text never wraps.
            size_t positions = std::bit_ceil(std::min(2 * (m->total + m->longest) + 128, text_size + m->longest + 64));
            // Small texts are most of what is masked: what the last scan left clean is reused as is.
            if (!clean || !waiting.holds(keys)) waiting.reset(keys);
            if (!clean || !masked.holds(positions)) {
                masked.reset(positions);
                mask_starts.reset(positions);
            }
            if (!clean || queues.size() != m->endings.size()) queues.assign(m->endings.size(), Queue{});
            if (!clean || free_from.size() != m->values) {
                free_from.assign(m->values, 0);
                marked_values.clear();
            }
            flush_every = masked.size() / 2;
            runs.clear();
            free_run = -1;
            clean = false;
            ready = true;
        }

        void push(size_t key, int32_t q) noexcept {
            due = std::min(due, key);
            size_t slot = key & (waiting.size() - 1);
            queues[static_cast<size_t>(q)].next = waiting.test(key) ? heads[slot] : -1;
            waiting.set(key);
            heads[slot] = q;
        }

        // Byte `end` waits on entry `e` of `endings`.
        void wait_on(uint32_t e, size_t end) {
            if (e == hot_queue && end == hot_last + 1) {
                runs[static_cast<size_t>(hot_run)].last = hot_last = end;
            } else {
                join_queue(e, end);
            }
        }

        [[gnu::noinline]] void join_queue(uint32_t e, size_t end) {
            Queue& q = queues[e];
            hot_queue = e;
            hot_last = end;
            if (q.tail >= 0 && runs[static_cast<size_t>(q.tail)].last + 1 == end) {
                runs[static_cast<size_t>(q.tail)].last = end;
                hot_run = q.tail;
                return;
            }
            int32_t r = free_run;
            if (r >= 0) {
                free_run = runs[static_cast<size_t>(r)].next;
                runs[static_cast<size_t>(r)] = {end, end, -1};
            } else {
                r = static_cast<int32_t>(runs.size());
                runs.push_back({end, end, -1});
            }
            hot_run = r;
            if (q.tail >= 0) {
                runs[static_cast<size_t>(q.tail)].next = r;
                q.tail = r;
                return;
            }
            q.head = q.tail = r;
            push(end + endings[e].wait, static_cast<int32_t>(e));
            ++live;
        }

        // The values in `endings` from entry `e` on end at byte `end`; `leading`: the first is
        // value 0, whose key is end + 1: due now, and nothing decides before it.
        void add(size_t end, uint32_t e, bool leading) {
            if (!ready) prepare(end);
            if (leading && !decide(e, end)) return;
            wait_on(e + leading, end);
        }

        // Decides the occurrence of entry `e` that ends at byte `end`, which is not masked; true
        // when the byte waits on for the next entry.
        [[gnu::always_inline]] bool decide(uint32_t e, size_t end) {
            const Ending& v = endings[e];
            size_t start = end + 1 - v.length;
            // Most often an occurrence overlaps the value's own last mask, as in a run of it.
            if (start >= free_from[v.value] && !masked.any(start, end + 1)) {
                mark(v.value, start, end + 1);
                return false;
            }
            return endings[e + 1].value != kNoValue;
        }

        [[gnu::noinline]] void mark(uint32_t value, size_t start, size_t end) {
            masked.set(start, end);
            mask_starts.set(start);
            if (!free_from[value]) marked_values.push_back(value);
            free_from[value] = end;
            marked_end = std::max(marked_end, end);
        }

        // Decides the head byte of queue `e`, whose key has come.
        void serve(uint32_t e) {
            Queue& q = queues[e];
            int32_t h = q.head;
            size_t end = runs[static_cast<size_t>(h)].first;
            size_t last = runs[static_cast<size_t>(h)].last;
            size_t next;
            if (masked.test(end)) {
                // Every value ending on a masked byte overlaps that mask: the masked stretch of the
                // run is done, however far its keys.
                next = masked.find_clear(end, last + 1);
            } else {
                if (decide(e, end)) wait_on(e + 1, end);
                next = end + 1;
            }
            if (next <= last) {
                runs[static_cast<size_t>(h)].first = next;
            } else {
                q.head = runs[static_cast<size_t>(h)].next;
                runs[static_cast<size_t>(h)].next = free_run;
                free_run = h;
                if (h == hot_run) hot_queue = kNoValue;
                if (q.head < 0) {
                    q.tail = -1;
                    --live;
                    return;
                }
            }
            push(runs[static_cast<size_t>(q.head)].first + endings[e].wait, static_cast<int32_t>(e));
        }

        // The scan has reported every occurrence that ends before `i`; those still to come start
        // at `i - depth` or later. Between occurrences this is two comparisons.
        void at(size_t i, size_t depth) {
            if (i >= due) decide_until(i);
            // Decisions so far marked positions before i, which the ring holds: the last flush
            // left at most total + longest of it open, half the ring.
            if (i - flushed >= flush_every) flush(low(i, depth));
        }

        void finish() {
            if (!ready) return;
            at(text_size, 0);
            decide_until(SIZE_MAX);
            flush(text_size);
            for (uint32_t v : marked_values) free_from[v] = 0;
            marked_values.clear();
            clean = true;
        }

        // No mask still to be decided starts before this.
        size_t low(size_t i, size_t depth) const noexcept {
            size_t lo = i - depth;
            if (live) lo = std::min(lo, due > m->total ? due - m->total : 0);  // a key is start + P_k
            return lo;
        }

        void decide_until(size_t limit) {
            size_t keys = waiting.size();
            while (live && due <= limit) {
                size_t key = due;
                int32_t q = heads[key & (keys - 1)];
                waiting.clear(key);
                while (q >= 0) {
                    int32_t next = queues[static_cast<size_t>(q)].next;
                    serve(static_cast<uint32_t>(q));
                    q = next;
                }
                due = live ? waiting.find_set(key + 1, key + keys) : SIZE_MAX;
            }
        }

        // Moves the masks that start before `low`, final now, to the result in text order.
        void flush(size_t low) {
            if (low <= flushed) return;
            // Bits are cleared mask by mask, those from `low` on left for the decisions to come.
            if (tail_end > flushed) masked.clear(flushed, std::min(tail_end, low));
            size_t stop = std::min({low, marked_end, flushed + masked.size()});
            size_t reach = m->longest + 1;
            for (size_t p = mask_starts.find_set(flushed, stop); p < stop; p = mask_starts.find_set(p + 1, stop)) {
                // A mask runs to the next one's start or to the first position not masked.
                size_t end = std::min(mask_starts.find_set(p + 1, p + reach), masked.find_clear(p + 1, p + reach));
                out->push_back(p, end);
                mask_starts.clear(p);
                masked.clear(p, std::min(end, low));
                tail_end = end;
            }
            flushed = low;
        }

        size_t bytes() const noexcept {
            return queues.capacity() * sizeof(Queue) + runs.capacity() * sizeof(Run) +
                   heads_size * sizeof(int32_t) + waiting.bytes() + masked.bytes() + mask_starts.bytes() +
                   free_from.capacity() * sizeof(size_t) + marked_values.capacity() * sizeof(uint32_t);
        }

        void release() noexcept {
            std::vector<Queue>().swap(queues);
            std::vector<Run>().swap(runs);
            heads.reset();
            heads_size = 0;
            waiting.release();
            masked.release();
            mask_starts.release();
            std::vector<size_t>().swap(free_from);
            std::vector<uint32_t>().swap(marked_values);
        }
    };

    // Buffers reused from call to call on the same thread, so a scan allocates nothing once warm.
    struct Scratch {
        SkipBlock block;
        Resolver resolver;

        size_t bytes() const noexcept { return sizeof(Scratch) + block.bytes() + resolver.bytes(); }
        // What a large or hostile text needed is not kept for the small ones that follow.
        void trim() noexcept {
            resolver.m = nullptr;
            resolver.out = nullptr;
            if (bytes() > sd::kKeptScratchBytes) {
                block.release();
                resolver.release();
            }
        }
    };

    static Scratch& thread_scratch() {
        thread_local Scratch scratch;
        return scratch;
    }

    void scan(std::string_view text, Scratch& scratch, MaskRanges& out) const {
        const auto* s = reinterpret_cast<const uint8_t*>(text.data());
        size_t n = text.size();
        Resolver& r = scratch.resolver;
        r.begin(*this, n, out);
        SkipBlock& block = scratch.block;
        block.end = block.lanes = block.lane = block.index = 0;
        int32_t state = 0;
        size_t i = 0;
        while (i < n) {
            if (state == 0) {
                i = window ? next_skip(s, n, i, block) : next_candidate(s, n, i);
                r.at(i, 0);
                if (i >= n) break;
            } else if (nodes[state].depth == 1 && !may_start(s[i - 1], s[i])) {
                // The one-byte partial match cannot grow; anything further starts at i or later.
                state = 0;
                continue;
            }
            state = step(state, s[i]);
            ++i;
            const Node& node = nodes[state];
            if (node.ending >= 0) r.add(i - 1, static_cast<uint32_t>(node.ending), node.leading);
            r.at(i, node.depth);
        }
        r.finish();
    }
};

SecretMask::SecretMask(std::vector<std::string> values) : values_(std::move(values)) {
    bool one_pass = true;
    size_t total = 0;
    for (const auto& v : values_) {
        // A "*" in a value could match across a mask written by an earlier value; an empty
        // value matches between every character. Both need the sequential path.
        if (v.empty() || v.find('*') != std::string::npos) one_pass = false;
        total += v.size();
    }
    // The one pass keeps rings as long as the values together, indexed in 32 bits.
    if (total >= (size_t{1} << 30)) one_pass = false;
    if (one_pass && !values_.empty()) matcher_ = std::make_unique<const Matcher>(values_);
}

SecretMask::~SecretMask() = default;

std::optional<SecretMask::Ranges> SecretMask::ranges(std::string_view text) const {
    if (values_.empty()) return Ranges{};
    if (!matcher_) return std::nullopt;
    Matcher::Scratch& scratch = Matcher::thread_scratch();
    struct Trim {
        Matcher::Scratch& scratch;
        ~Trim() { scratch.trim(); }
    } trim{scratch};
    Ranges out;
    matcher_->scan(text, scratch, out);
    return out;
}

bool SecretMask::apply(std::string_view text, std::string& out) const {
    std::optional<Ranges> found = ranges(text);
    if (!found) return sd::mask_sequentially(text, values_, out);
    if (found->empty()) return false;
    std::string result;
    result.reserve(text.size());
    size_t copied = 0;
    for (auto [start, end] : *found) {
        result.append(text.substr(copied, start - copied));
        result.append(kSecretMask);
        copied = end;
    }
    result.append(text.substr(copied));
    out = std::move(result);
    return true;
}

namespace sensitive_data_detail {

// The scratch this thread holds between scans, in bytes.
size_t mask_scratch_bytes() { return SecretMask::Matcher::thread_scratch().bytes(); }

// Byte offsets of UTF-8 text to code point indices, in place; `ranges` are in text order. Code
// points are the bytes that are not continuation bytes (10xxxxxx), counted eight at a time.
void to_code_points(std::string_view text, SecretMask::Ranges& ranges) {
    const char* data = text.data();
    size_t byte = 0, continuations = 0;
    ranges.remap([&](size_t to) {
        for (; byte + 8 <= to; byte += 8) {
            uint64_t w;
            std::memcpy(&w, data + byte, 8);
            continuations += static_cast<size_t>(std::popcount(w & ~(w << 1) & 0x8080808080808080ull));
        }
        for (; byte < to; ++byte) continuations += (static_cast<unsigned char>(data[byte]) & 0xC0) == 0x80;
        return byte - continuations;
    });
}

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
        if (kind == PyUnicode_1BYTE_KIND) copy_units<Out, Py_UCS1>(from, start, count, to);
        else if (kind == PyUnicode_2BYTE_KIND) copy_units<Out, Py_UCS2>(from, start, count, to);
        else copy_units<Out, Py_UCS4>(from, start, count, to);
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
            case PyUnicode_1BYTE_KIND: max_char = max_char_kept<Py_UCS1>(data, length, ranges); break;
            case PyUnicode_2BYTE_KIND: max_char = max_char_kept<Py_UCS2>(data, length, ranges); break;
            default: max_char = max_char_kept<Py_UCS4>(data, length, ranges); break;
        }
    }
    Py_ssize_t out_length = length;
    for (auto [start, end] : ranges) {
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
    static const auto* var = new rt::ContextVar("tolvacu_active_secret_values", nb::tuple());
    return *var;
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
        static rt::Pinned callback;
        if (!callback) callback = nb::cpp_function([this](nb::handle ref) { forget(ref); });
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
                                           rt::type_name_of(value));
        }
        out.emplace(rt::utf8(key), rt::utf8(value));
    }
    return out;
}

bool is_empty_mapping(nb::handle mapping) { return mapping.is_none() || nb::len(mapping) == 0; }

nb::object substitute(nb::handle text, nb::handle mapping) {
    require_str(text, "text");
    if (is_empty_mapping(mapping)) return nb::borrow(text);
    auto keys = placeholder_map(mapping);
    rt::Utf8 u = rt::utf8_view(text);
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
        return rt::str_of(out);
    }
    // No tag anywhere: a text that is exactly a key stands for its value.
    auto it = keys.find(std::string(t));
    if (it != keys.end()) return rt::str_of(it->second);
    return nb::borrow(text);
}

nb::object prompt_addendum(nb::handle mapping) {
    if (is_empty_mapping(mapping)) return nb::none();
    std::vector<std::string> keys;
    for (nb::handle key : mapping.attr("keys")()) {
        require_str(key, "a sensitive_data key");
        keys.push_back(rt::utf8(key));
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
    return rt::str_of(text);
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
    rt::Utf8 u = rt::utf8_view(text);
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
    return rt::str_of(out);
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

std::string quoted(nb::handle value) { return rt::utf8(mask_output(nb::repr(mask_output(value)))); }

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
    rt::def(m, "_mask_scratch_bytes", []() { return sd::mask_scratch_bytes(); });
}

}  // namespace

TOLVA_SUBMODULE("_sensitive_data", init_sensitive_data);
