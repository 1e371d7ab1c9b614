// tolva_computer_use._sensitive_data, the secret matcher: finding every secret value in a text
// in one pass and telling which of their occurrences successive replacement masks. Pure C++, so
// masking runs without the GIL and the test suite's extension builds this file on its own; the
// contract is in _secret_matcher.hpp, the deciding half in _secret_resolver.hpp.
//
// Finding: positions where no value can start are passed over, by jumps over blocks of text that
// no value's start holds and by a check of the positions they stop at (a filter of hashes of the
// values' first bytes, then the values that share words of their first bytes with the text
// compared); from a candidate on, an Aho-Corasick automaton reports at each byte every value that
// ends there, overlapping ones included. Deciding goes on while the pass does.
// The automaton is one for all values, built once per list, so a scan costs about the same for a
// few values as for thousands.
#include "tolva_computer_use/_secret_matcher.hpp"

#include "tolva_computer_use/_secret_resolver.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolva::cu {

namespace secret_matcher_detail {

// The first occurrence of `needle` (not empty) in `hay` at or after `from`, or npos. glibc's
// memmem bounds its work per byte of the haystack whatever the two hold (two-way matching for
// long needles), where std::string::find may compare the whole needle again at every position.
size_t find_from(std::string_view hay, std::string_view needle, size_t from) noexcept {
    if (from > hay.size()) return std::string_view::npos;
    const void* at = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

}  // namespace secret_matcher_detail

size_t position_after_masks(size_t position, const MaskRanges& ranges, bool span_end) noexcept {
    size_t moved = position;
    for (auto [start, end] : ranges) {
        if (position <= start) break;
        if (position < end) return moved - (position - start) + (span_end ? kSecretMask.size() : 0);
        moved = moved - (end - start) + kSecretMask.size();
    }
    return moved;
}

namespace secret_matcher_detail {

// Successive replacement, value after value, each searched in the text as already masked.
// Used when a value could match across a mask ("*" in a value) or is empty, where finding all
// matches in the original text would not give the same result.
bool mask_sequentially(std::string_view text, const std::vector<std::string>& values, std::string& out,
                       std::span<FollowedPosition> follow = {}) {
    std::string cur(text);
    bool changed = false;
    std::string next;
    MaskRanges replaced;
    for (const std::string& v : values) {
        next.clear();
        if (v.empty()) {
            // Like str.replace("", mask): a mask before every code point and one at the end. A
            // position moves by the masks written before the code point it stands at.
            auto lead = [](unsigned char c) { return (c & 0xC0) != 0x80; };
            for (FollowedPosition& p : follow) {
                size_t at = std::min(p.at, cur.size());
                p.at = at + kSecretMask.size() * static_cast<size_t>(std::count_if(
                                                     cur.begin(), cur.begin() + static_cast<std::ptrdiff_t>(at), lead));
            }
            next.reserve(cur.size() * 4 + kSecretMask.size());
            for (unsigned char c : cur) {
                if (lead(c)) next.append(kSecretMask);
                next.push_back(static_cast<char>(c));
            }
            next.append(kSecretMask);
        } else {
            size_t pos = find_from(cur, v, 0);
            if (pos == std::string::npos) continue;
            size_t copied = 0;
            replaced = MaskRanges{};
            while (pos != std::string::npos) {
                next.append(cur, copied, pos - copied);
                next.append(kSecretMask);
                if (!follow.empty()) replaced.push_back(pos, pos + v.size());
                copied = pos + v.size();
                pos = find_from(cur, v, copied);
            }
            next.append(cur, copied, std::string::npos);
            for (FollowedPosition& p : follow) p.at = position_after_masks(p.at, replaced, p.span_end);
        }
        cur.swap(next);
        changed = true;
    }
    if (changed) out = std::move(cur);
    return changed;
}

// How many of the first `n` bytes of `a` and `b` are alike before the first that differ, eight at
// a time.
size_t common_prefix(const uint8_t* a, const char* b, size_t n) noexcept {
    size_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; k + 8 <= n; k += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + k, 8);
            std::memcpy(&y, b + k, 8);
            if (x != y) return k + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
        }
    }
    for (; k < n; ++k) {
        if (a[k] != static_cast<uint8_t>(b[k])) return k;
    }
    return n;
}

}  // namespace secret_matcher_detail

namespace sm = secret_matcher_detail;

struct SecretMask::Matcher : sm::EndingTable {
    using Ending = sm::Ending;
    static constexpr uint32_t kNoValue = sm::kNoValue;

    // 32 bytes, aligned: a step reads one cache line.
    struct alignas(32) Node {
        int32_t first_child = -1;  // the child with the smallest byte, kept here: most nodes have one
        uint8_t first_byte = 0;
        bool leading = false;      // `ending` starts with value 0
        uint32_t child_begin = 0;  // the other children, in `children`
        uint32_t child_count = 0;
        int32_t fail = 0;     // longest proper suffix that is also a node
        int32_t ending = -1;  // in `endings`: the values that end here, its own or on its suffix chain
        uint32_t depth = 0;
    };
    struct Child {
        uint8_t byte;
        int32_t node;
    };

    std::array<uint64_t, 1024> starts{};  // bit (b0 | b1 << 8): a value can start with b0 b1
    std::array<bool, 256> single{};       // one-byte values
    // When every value has at least kMinSkipLength bytes, the scan looks at the three bytes that
    // end a window of `window` bytes and jumps as far as no value's start can hold them
    // (Wu-Manber). Pairs of bytes would do for a few values, but each value marks about a window's
    // worth of blocks as short jumps: with hundreds of values every pair is one, and the scan
    // crawls. Blocks of three are hashed into a table with room for some sixteen times the
    // distinct blocks the values mark, so the jumps stay as long whatever the number of values,
    // from 4 KiB (the first-level cache's share for a few values) up to 256 KiB (a quarter of the
    // second level's). Past that, blocks of three run out too: the Base64 forms of hundreds of
    // keys hold a good part of Base64's 2^18 blocks of three, and text of its kind (near copies of
    // a key, any Base64) would jump a few bytes at a time. Such lists take blocks of four
    // (`block`), which few texts hold by chance, in a table of up to 1 MiB.
    static constexpr size_t kMinSkipLength = 4;
    static constexpr unsigned kMaxShiftBits = 18;
    static constexpr unsigned kMaxWideShiftBits = 20;
    unsigned block = 3;
    size_t window = 0;  // 0: no skipping
    unsigned shift_bits = 12;
    std::vector<uint8_t> shift;
    // A position the jumps stop at is handed to the automaton only when a value starts there.
    // Values are grouped by two words of their head (its first head_length() bytes): the eight
    // bytes it starts with and the eight it ends with. A stop looks its two words up in an open
    // table of the groups, and only on a hit compares the group's values with the text. Text
    // close to a value (its Base64 with a letter changed) stops the jumps at every copy: a change
    // in either word is refused by the lookup alone, one elsewhere by a comparison, and following
    // each copy through the automaton would cost several times what either does. The head's end
    // rather than its second word keys the table because keys of one kind share their first
    // bytes (a prefix, and its Base64), so the groups stay small whatever the number of values.
    // A group holds what the common check reads, its lead's bytes at hand, in 32 bytes: a stop
    // costs a load of the slot and one of the lead, where the table outgrows the caches.
    struct HeadGroup {
        uint64_t first = 0, last = 0;  // the head's two words
        const char* lead = nullptr;    // the lead's bytes (the first of `head_values` from `begin`)
        uint32_t begin = 0;            // its values, in `head_values`
        uint16_t count = 0;            // 0: a free slot; past kCheckedValues it stops counting
        uint8_t reach = 0;             // the lead's bytes a check compares: its size, kComparedBytes at most
        // Text that parts from the lead before this many bytes parts from every value of the group
        // within what a check compares: the least of each value's bytes in common with the lead and
        // of its compared part.
        uint8_t floor = 0;
    };
    static_assert(sizeof(HeadGroup) == 32);
    // A group's values, its lead (the first value of the list among them) first. A stop compares
    // the text with the lead alone, word by word; where a value parts from the lead tells whether
    // the text can hold it, so another is compared only from where both part from the lead at once.
    struct HeadValue {
        const char* data;  // the value's bytes, in the mask's own list, which outlives the matcher
        uint32_t size;
        uint32_t common;  // the bytes it has in common with the lead, from the start
    };
    // The filter of stops: the most lengths it files values by, the most bytes of a value it
    // hashes, the most bits it has.
    static constexpr size_t kKeyLengths = 4;
    static constexpr size_t kKeyBytes = 128;
    static constexpr unsigned kMaxKeyBits = 22;
    // Before any group is looked up, a stop is looked for in a filter of the values' first bytes:
    // one bit per hash, sixteen bits or more per value, so the filter stays in a near cache and
    // refuses all but about one in sixteen stops where no value starts. Values are filed by a few
    // lengths (key_lengths, the shortest value's first): a value under the longest of them it holds
    // whole, so a stop hashes the text's first bytes to each length and looks each up. A near copy
    // with its letter changed within the length its value is filed by is refused there, by a few
    // loads of the text and of the filter, without a branch that depends on the text: the checks of
    // a block's stops overlap, where a group's lookup and comparison mispredict at most stops.
    std::array<uint32_t, kKeyLengths> key_lengths{};
    size_t key_classes = 0;
    unsigned key_bits = 12;
    std::vector<uint64_t> key_filter;
    unsigned head_bits = 4;
    std::vector<HeadGroup> head_groups;
    std::vector<HeadValue> head_values;  // a group's together
    std::array<int32_t, 256> root_next{};  // the root's transitions (-1: stay at the root)
    std::vector<Node> nodes;
    std::vector<Child> children;  // sorted by byte per node

    explicit Matcher(const std::vector<std::string>& list) {
        values = list.size();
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
            // Values often share blocks (a key's Base64 padded or not, a common prefix): the
            // table is sized by the distinct ones.
            auto distinct_blocks = [&] {
                std::unordered_set<uint32_t> blocks;
                blocks.reserve(list.size() * (window - block + 1));
                for (const auto& v : list) {
                    const auto* b = reinterpret_cast<const uint8_t*>(v.data());
                    for (size_t q = block - 1; q < window; ++q) blocks.insert(block_of(b + q));
                }
                return blocks.size();
            };
            size_t marked = distinct_blocks();
            unsigned max_bits = kMaxShiftBits;
            // Blocks of three marking more than one in eight slots of the largest table leave
            // Base64 text short jumps: such lists take blocks of four.
            if (window >= 8 && marked * 8 > (size_t{1} << kMaxShiftBits)) {
                block = 4;
                max_bits = kMaxWideShiftBits;
                marked = distinct_blocks();
            }
            while (shift_bits < max_bits && (size_t{1} << shift_bits) < marked * 16) ++shift_bits;
            // A block not found in any value's first `window` bytes allows a jump of
            // window - block + 1: a value starting that far on would begin after the block.
            shift.assign(size_t{1} << shift_bits, static_cast<uint8_t>(window - block + 1));
            for (const auto& v : list) {
                // The block ending at offset q of a value's first `window` bytes allows a jump
                // of window - 1 - q at most.
                const auto* b = reinterpret_cast<const uint8_t*>(v.data());
                for (size_t q = block - 1; q < window; ++q) {
                    auto& sh = shift[block_slot(b + q)];
                    sh = std::min<uint8_t>(sh, static_cast<uint8_t>(window - 1 - q));
                }
            }
            struct Keyed {
                uint64_t first, last;
                uint32_t id;
            };
            std::vector<Keyed> keyed;
            keyed.reserve(list.size());
            for (uint32_t id = 0; id < list.size(); ++id) {
                uint64_t first = 0, last = 0;
                head_words(reinterpret_cast<const uint8_t*>(list[id].data()), first, last);
                keyed.push_back({first, last, id});
            }
            std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
                return a.first != b.first ? a.first < b.first : a.last != b.last ? a.last < b.last : a.id < b.id;
            });
            choose_key_lengths(list);
            while (key_bits < kMaxKeyBits && (size_t{1} << key_bits) < list.size() * 16) ++key_bits;
            key_filter.assign((size_t{1} << key_bits) / 64, 0);
            for (const auto& v : list) {
                size_t j = key_classes - 1;
                while (key_lengths[j] > v.size()) --j;
                uint64_t key = prefix_key(reinterpret_cast<const uint8_t*>(v.data()), j);
                key_filter[key >> 6] |= uint64_t{1} << (key & 63);
            }
            // At most half the slots taken, so a lookup probes one or two.
            while ((size_t{1} << head_bits) < list.size() * 2) ++head_bits;
            head_groups.assign(size_t{1} << head_bits, HeadGroup{});
            head_values.reserve(keyed.size());
            for (size_t k = 0; k < keyed.size();) {
                const std::string& lead = list[keyed[k].id];
                HeadGroup group{keyed[k].first, keyed[k].last, lead.data(), static_cast<uint32_t>(head_values.size())};
                group.reach = static_cast<uint8_t>(std::min(lead.size(), kComparedBytes));
                size_t count = 0, floor = kComparedBytes;
                for (; k < keyed.size() && keyed[k].first == group.first && keyed[k].last == group.last; ++k) {
                    const std::string& v = list[keyed[k].id];
                    size_t common = sm::common_prefix(reinterpret_cast<const uint8_t*>(v.data()), lead.data(),
                                                      std::min(v.size(), lead.size()));
                    head_values.push_back({v.data(), static_cast<uint32_t>(v.size()), static_cast<uint32_t>(common)});
                    floor = std::min({floor, common, v.size()});
                    ++count;
                }
                group.count = static_cast<uint16_t>(std::min<size_t>(count, kCheckedValues + 1));
                group.floor = static_cast<uint8_t>(floor);
                size_t slot = head_slot(group.first, group.last);
                while (head_groups[slot].count) slot = (slot + 1) & (head_groups.size() - 1);
                head_groups[slot] = group;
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

    // The check of a stop costs a bounded number of bytes read: the lookup reads two words of the
    // first kHeadBytes of the window, and a group of at most kCheckedValues values is compared,
    // over kComparedBytes each at most (what may be read counts whole, however early the bytes
    // differ); a group with more, or a value longer than that whose compared part matches, is the
    // automaton's to decide.
    static constexpr size_t kHeadBytes = 32;
    static constexpr size_t kCheckedValues = 4;
    static constexpr size_t kComparedBytes = 128;
    static constexpr size_t kCheckCost = kHeadBytes + kCheckedValues * kComparedBytes;
    // Checks read at most this many bytes per byte the scan has passed (plus one check's worth): text
    // made to stop the jumps at every byte and fail each check late still costs time linear in it.
    static constexpr size_t kCheckBudgetPerByte = 8;

    size_t head_length() const noexcept { return std::min(window, kHeadBytes); }

    // The lengths values are filed by: the shortest value's (up to kKeyBytes), then up to
    // kKeyLengths - 1 more among the values' lengths, chosen so that the values' bytes the filter
    // holds are the most (each value counting the longest of them it holds).
    void choose_key_lengths(const std::vector<std::string>& list) {
        std::vector<size_t> lengths;  // each value's, up to kKeyBytes, sorted
        lengths.reserve(list.size());
        for (const auto& v : list) lengths.push_back(std::min(v.size(), kKeyBytes));
        std::sort(lengths.begin(), lengths.end());
        std::vector<size_t> distinct, at_least;  // the distinct lengths, and how many values reach each
        for (size_t k = 0; k < lengths.size(); ++k) {
            if (distinct.empty() || lengths[k] != distinct.back()) {
                distinct.push_back(lengths[k]);
                at_least.push_back(lengths.size() - k);
            }
        }
        size_t m = distinct.size();
        // best[c][i]: the most bytes held of the values from distinct[i] on, distinct[i] chosen and
        // at most c more above it; next[c][i] the next length chosen (m: none).
        std::vector<std::vector<size_t>> best(kKeyLengths, std::vector<size_t>(m));
        std::vector<std::vector<size_t>> next(kKeyLengths, std::vector<size_t>(m, m));
        for (size_t c = 0; c < kKeyLengths; ++c) {
            for (size_t i = m; i-- > 0;) {
                best[c][i] = distinct[i] * at_least[i];
                if (!c) continue;
                for (size_t up = i + 1; up < m; ++up) {
                    size_t held = distinct[i] * (at_least[i] - at_least[up]) + best[c - 1][up];
                    if (held > best[c][i]) {
                        best[c][i] = held;
                        next[c][i] = up;
                    }
                }
            }
        }
        key_classes = 0;
        for (size_t i = 0, c = kKeyLengths - 1; i < m; i = next[c][i], c -= c > 0) {
            key_lengths[key_classes++] = static_cast<uint32_t>(distinct[i]);
            if (!c) break;
        }
    }

    // The hash of the first key_lengths[j] bytes from `p`: the whole words before the last eight
    // bytes rolled in one after another, then those eight with the length's own salt, so each byte
    // counts.
    static uint64_t load_word(const uint8_t* p) noexcept {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    static uint64_t roll(uint64_t x, uint64_t word) noexcept { return std::rotl(x, 9) ^ word; }
    uint64_t key_slot(uint64_t x, const uint8_t* p, size_t length, size_t j) const noexcept {
        uint64_t tail = 0;
        if (length >= 8) {
            tail = load_word(p + length - 8);
        } else {
            std::memcpy(&tail, p, length);
        }
        return ((x ^ std::rotl(tail, 31) ^ kKeySalts[j]) * kKeyFactor) >> (64 - key_bits);
    }
    static constexpr uint64_t kKeyFactor = 0x9E3779B97F4A7C15ull;
    static constexpr std::array<uint64_t, kKeyLengths> kKeySalts{0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                                                                 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
    uint64_t prefix_key(const uint8_t* p, size_t j) const noexcept {
        uint64_t x = 0;
        size_t length = key_lengths[j];
        for (size_t k = 0, words = (length - 1) / 8; k < words; ++k) x = roll(x, load_word(p + 8 * k));
        return key_slot(x, p, length, j);
    }
    bool filter_has(uint64_t key) const noexcept { return (key_filter[key >> 6] >> (key & 63)) & 1; }

    // Whether the filter holds the text from `p`, `left` bytes before its end (at least `window`),
    // at any of the lengths: false only when no value starts there.
    bool key_may_start(const uint8_t* p, size_t left) const noexcept {
        if (key_lengths[0] < 8) {
            for (size_t j = 0; j < key_classes && key_lengths[j] <= left; ++j) {
                if (filter_has(prefix_key(p, j))) return true;
            }
            return false;
        }
        // The filter's words and the shift that leaves a key, read once for all the lengths.
        const uint64_t* filter = key_filter.data();
        unsigned drop = 64 - key_bits;
        uint64_t x = 0, held = 0;
        size_t k = 0;
        for (size_t j = 0; j < key_classes; ++j) {
            size_t length = key_lengths[j];
            if (length > left) break;
            for (size_t words = (length - 1) / 8; k < words; ++k) x = roll(x, load_word(p + 8 * k));
            uint64_t key = ((x ^ std::rotl(load_word(p + length - 8), 31) ^ kKeySalts[j]) * kKeyFactor) >> drop;
            held |= filter[key >> 6] >> (key & 63);
        }
        return held & 1;
    }

    // The head's first and last eight bytes from `p` (one word, the rest zero, for a head shorter
    // than eight).
    void head_words(const uint8_t* p, uint64_t& first, uint64_t& last) const noexcept {
        size_t length = head_length();
        if (length >= 8) {
            std::memcpy(&first, p, 8);
            std::memcpy(&last, p + length - 8, 8);
        } else {
            first = last = 0;
            std::memcpy(&first, p, length);
        }
    }
    size_t head_slot(uint64_t first, uint64_t last) const noexcept {
        uint64_t h = (first * 0x9E3779B97F4A7C15ull) ^ (last * 0xC2B2AE3D27D4EB4Full);
        h ^= h >> 31;
        return static_cast<size_t>((h * 0xD6E8FEB86659FD93ull) >> (64 - head_bits));
    }

    // Whether a value may start at `p`, `left` bytes before the text ends (at least `window`):
    // false only when none does. `budget` is what checks may still read; without enough, the
    // automaton decides.
    bool value_starts(const uint8_t* p, size_t left, size_t& budget) const noexcept {
        if (budget < kCheckCost) return true;
        budget -= head_length();
        uint64_t first = 0, last = 0;
        head_words(p, first, last);
        size_t slot = head_slot(first, last);
        const HeadGroup* group = nullptr;
        for (;; slot = (slot + 1) & (head_groups.size() - 1)) {
            // A hit first: near copies of values find their group more often than not.
            const HeadGroup& g = head_groups[slot];
            if (g.first == first && g.last == last && g.count) {
                group = &g;
                break;
            }
            if (!g.count) return false;
        }
        if (group->count > kCheckedValues) return true;
        // The text is read no further than any value is compared, nor past its end.
        size_t reach = std::min(size_t{group->reach}, left);
        // The text parts from the lead here (or reach).
        size_t parted = sm::common_prefix(p, group->lead, reach);
        budget -= reach;
        // The common end of a near copy: no value of the group can be held, the loop below would
        // find none.
        if (parted < group->floor) return false;
        const HeadValue* members = head_values.data() + group->begin;
        for (const HeadValue* m = members, *end = members + group->count; m < end; ++m) {
            if (m->size > left) continue;
            size_t decides = std::min(size_t{m->size}, kComparedBytes);
            size_t agree = std::min<size_t>(m->common, parted);  // the text and v agree this far
            if (agree >= decides) return true;
            // Apart where the lead parts from one of them and not the other: there the two differ.
            // (Text that only ran out of `reach` either fills what decides v or parts with it first.)
            if (m->common != parted) continue;
            size_t more = decides - agree;
            budget -= more;
            if (sm::common_prefix(p + agree, m->data + agree, more) == more) return true;
        }
        return false;
    }

    // The block of `block` bytes that ends at `last`, and its slot.
    uint32_t block_of(const uint8_t* last) const noexcept {
        if (block == 4) {
            uint32_t w;
            std::memcpy(&w, last - 3, 4);
            return w;
        }
        return last[-2] | (static_cast<uint32_t>(last[-1]) << 8) | (static_cast<uint32_t>(last[0]) << 16);
    }
    unsigned block_slot(const uint8_t* last) const noexcept {
        return (block_of(last) * 2654435761u) >> (32 - shift_bits);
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
    // Lanes long enough that they finish together; the stops of each lane, then the finds among them.
    struct SkipBlock {
        static constexpr size_t kSize = 65536;
        std::array<std::vector<uint16_t>, kLanes> found;  // per lane, as offsets from `base`
        size_t base = 0, end = 0, lanes = 0, lane_len = 0;
        size_t lane = 0, index = 0;  // the next find to hand out
        size_t budget = 0;           // what the checks of stops may still read (value_starts)

        size_t bytes() const noexcept {
            size_t n = 0;
            for (const auto& f : found) n += f.capacity() * sizeof(uint16_t);
            return n;
        }
        void release() noexcept {
            for (auto& f : found) std::vector<uint16_t>().swap(f);
        }
    };

    // Keeps of `found` (offsets from `from`) the stops where a value may start. Not inlined into
    // the jumps: the registers of their lanes stay theirs.
    [[gnu::noinline]] void keep_starts(const uint8_t* s, size_t n, size_t from, std::vector<uint16_t>& found,
                                       size_t& budget) const {
        if (found.empty()) return;
        // The filter first, without a branch: most stops of text close to the values end there.
        // Sixty-four stops at a time are looked up into the bits of a word, then the ones held are
        // kept: no lookup waits for another's answer.
        size_t kept = 0;
        for (size_t at = 0, stops = found.size(); at < stops; at += 64) {
            size_t count = std::min<size_t>(64, stops - at);
            uint64_t held = 0;
            for (size_t k = 0; k < count; ++k) {
                size_t i = from + found[at + k];
                held |= uint64_t{key_may_start(s + i, n - i)} << k;
            }
            for (; held; held &= held - 1) {
                found[kept++] = found[at + static_cast<size_t>(std::countr_zero(held))];
            }
        }
        found.resize(kept);
        kept = 0;
        for (uint16_t offset : found) {
            size_t i = from + offset;
            found[kept] = offset;
            kept += may_start(s[i], s[i + 1]) && value_starts(s + i, n - i, budget);
        }
        found.resize(kept);
    }

    void fill(const uint8_t* s, size_t n, size_t from, size_t to, SkipBlock& b) const {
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
                uint8_t jump = shift[block_slot(s + last)];
                if (!jump) {
                    // From a stop, the jump the next position allows: text that stops the jumps at
                    // every copy of a value costs one round of the lanes a copy fewer.
                    b.found[l].push_back(static_cast<uint16_t>(i - from));
                    jump = last + 1 < n ? static_cast<uint8_t>(1 + shift[block_slot(s + last + 1)]) : 1;
                }
                pos[l] = i + jump;
            }
            if (!busy) break;
        }
        // The stops are checked once the lanes are done: a check's branches, mispredicted at
        // every stop, would otherwise throw away the loads of every lane in flight.
        b.budget += kCheckBudgetPerByte * span;
        for (size_t l = 0; l < b.lanes; ++l) keep_starts(s, n, from, b.found[l], b.budget);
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
            fill(s, n, from, std::min(from + SkipBlock::kSize, starts_end), b);
        }
    }

    // Buffers reused from call to call on the same thread, so a scan allocates nothing once warm.
    struct Scratch {
        SkipBlock block;
        sm::Resolver resolver;

        size_t bytes() const noexcept { return sizeof(Scratch) + block.bytes() + resolver.bytes(); }
        // What a large or hostile text needed is not kept for the small ones that follow.
        void trim() noexcept {
            resolver.m = nullptr;
            resolver.out = nullptr;
            if (bytes() > kKeptScratchBytes) {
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
        sm::Resolver& r = scratch.resolver;
        r.begin(*this, n, out);
        SkipBlock& block = scratch.block;
        block.end = block.lanes = block.lane = block.index = 0;
        block.budget = kCheckCost;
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
    if (!found) return sm::mask_sequentially(text, values_, out);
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

bool SecretMask::apply(std::string_view text, std::string& out, std::span<FollowedPosition> follow) const {
    std::optional<Ranges> found = ranges(text);
    if (!found) return sm::mask_sequentially(text, values_, out, follow);
    for (FollowedPosition& p : follow) p.at = position_after_masks(p.at, *found, p.span_end);
    return apply(text, out);
}

size_t SecretMask::scratch_bytes() { return Matcher::thread_scratch().bytes(); }

// Code points are the bytes that are not continuation bytes (10xxxxxx), counted eight at a time.
void to_code_points(std::string_view text, MaskRanges& ranges) {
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

}  // namespace tolva::cu
