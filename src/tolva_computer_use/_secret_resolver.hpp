// tolva_computer_use._sensitive_data, the secret matcher's second half: deciding which of the
// occurrences the automaton reports successive replacement masks, while the scan goes on. Only
// _secret_matcher.cpp includes it: the scan calls into it at every byte, so it stays inline there.
//
// Value k masks, from left to right, each of its occurrences that overlaps neither its own
// previous mask nor any mask of an earlier value (no value holds "*", so an occurrence in the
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
#pragma once

#include "tolva_computer_use/_secret_matcher.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolva::cu::secret_matcher_detail {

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

// One value of a list of values ending at one node of the automaton.
struct Ending {
    uint32_t value;  // kNoValue after the last one of a list
    uint32_t length;
    size_t wait;  // key - end of its occurrences: 1 + the total length of the values before it
};

inline constexpr uint32_t kNoValue = UINT32_MAX;

// What the decisions need of the compiled values.
struct EndingTable {
    // For each node where a value ends, the values ending there (its own and those on its suffix
    // chain) by id, then a kNoValue entry. Such a list holds values that are suffixes of one value,
    // of distinct lengths, so all lists together hold fewer entries than the values have bytes,
    // plus one per value.
    std::vector<Ending> endings;
    size_t values = 0;
    size_t total = 0;  // total length of the values
    size_t longest = 0;
};

// The decisions of one scan. Positions and keys are absolute; rings hold the ones still open.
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

    const EndingTable* m = nullptr;
    const Ending* endings = nullptr;  // m->endings, read at every occurrence
    MaskRanges* out = nullptr;
    size_t text_size = 0;
    bool ready = false;             // the buffers below are set up for this scan (at its first occurrence)
    size_t due = SIZE_MAX;          // the smallest key waiting
    size_t live = 0;                // queues waiting
    size_t flushed = 0;             // the masks that start before this are in `out`, their bits cleared
    size_t marked_end = 0;          // no position from here on is marked
    size_t tail_end = 0;            // a mask flushed last time ran on to here
    size_t flush_every = SIZE_MAX;  // half the position ring
    // The run last grown, which the next byte most often grows again.
    uint32_t hot_queue = kNoValue;
    int32_t hot_run = -1;
    size_t hot_last = 0;
    std::vector<Queue> queues;  // one per entry of `endings`
    std::vector<Run> runs;
    int32_t free_run = -1;
    std::unique_ptr<int32_t[]> heads;  // each bucket's first queue, where `waiting` is set
    size_t heads_size = 0;
    RingBits waiting;                     // over keys: the bucket holds queues
    RingBits masked;                      // over positions: inside a mask
    RingBits mask_starts;                 // over positions: a mask starts here
    std::vector<size_t> free_from;        // per value: the end of its last mask
    std::vector<uint32_t> marked_values;  // the values with a mask in this scan
    // A scan that ends leaves every buffer above as it found it: queues served, bits flushed.
    // Only one cut short (by an allocation failure) leaves work for the next to undo.
    bool clean = true;

    // A scan of `n` bytes against `table`, whose masks go to `result`.
    void begin(const EndingTable& table, size_t n, MaskRanges& result) noexcept {
        m = &table;
        endings = table.endings.data();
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
        return queues.capacity() * sizeof(Queue) + runs.capacity() * sizeof(Run) + heads_size * sizeof(int32_t) +
               waiting.bytes() + masked.bytes() + mask_starts.bytes() + free_from.capacity() * sizeof(size_t) +
               marked_values.capacity() * sizeof(uint32_t);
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

}  // namespace tolva::cu::secret_matcher_detail
