// The secret matcher: replaces many secret values in a UTF-8 text by "***", exactly as
// successive replacement would (`for v in values: text = text.replace(v, "***")`), in one pass.
// Kit-private and pure C++ (no Python), for the masking of tolva_computer_use._sensitive_data.
//
// - Order: values are masked in the order given, neither re-ordered nor filtered; callers give
//   them longest first, so a value holding a shorter one is masked whole before the shorter one
//   is looked for.
// - Overlaps: a value masks its occurrences from left to right, each one that overlaps neither
//   its own previous mask nor a mask of an earlier value: an occurrence inside or across an
//   earlier value's mask is left alone (one right beside it is masked), and a run "aaaaa" of
//   value "aa" gives two masks and an "a". A repeated value never masks anything more.
// - Time: linear in the text plus the values' occurrences in it, whatever the values (a run of
//   one character against many values made of it included); compiling costs time linear in the
//   values' total length. A value that is empty or holds "*" can match across what an earlier
//   mask wrote, so such lists are replaced value after value instead (time about the number of
//   values times the text), as are lists whose values total 1 GiB or more.
// - Memory: beyond the result, bounded by the values' total length whatever the text (rings
//   over the positions and keys still open). The buffers are kept per thread from scan to scan,
//   so a warm scan allocates nothing, unless they outgrow kKeptScratchBytes: then they are given
//   back as the scan ends.
// - Threads: a SecretMask is immutable once built; share it between threads and use it without
//   the GIL. The scratch belongs to the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva::cu {

// What every secret value is replaced by.
inline constexpr std::string_view kSecretMask = "***";

// Disjoint ranges [start, end) of a text, in text order. Each is held as two base-128 varints,
// its distance from the previous range's end and its length: a text masked at nearly every byte
// costs two bytes a range, not sixteen.
class MaskRanges {
public:
    using value_type = std::pair<size_t, size_t>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = MaskRanges::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        const_iterator() = default;
        value_type operator*() const noexcept { return {start_, end_}; }
        const_iterator& operator++() noexcept {
            at_ = next_;
            decode();
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& other) const noexcept { return at_ == other.at_; }

    private:
        friend class MaskRanges;
        const_iterator(const uint8_t* at, const uint8_t* stop) noexcept : at_(at), next_(at), stop_(stop) { decode(); }
        void decode() noexcept {
            if (at_ == stop_) return;
            start_ = end_ + read_varint(next_);
            end_ = start_ + read_varint(next_);
        }
        const uint8_t* at_ = nullptr;    // encoding of the current range
        const uint8_t* next_ = nullptr;  // encoding of the one after it
        const uint8_t* stop_ = nullptr;
        size_t start_ = 0, end_ = 0;
    };
    using iterator = const_iterator;

    // `start` is at or after the end of the last range pushed.
    void push_back(size_t start, size_t end) {
        uint8_t buf[20];
        uint8_t* stop = put_varint(put_varint(buf, start - last_end_), end - start);
        bytes_.insert(bytes_.end(), buf, stop);
        last_end_ = end;
        ++count_;
    }
    size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    const_iterator begin() const noexcept { return {bytes_.data(), bytes_.data() + bytes_.size()}; }
    const_iterator end() const noexcept {
        const uint8_t* stop = bytes_.data() + bytes_.size();
        return {stop, stop};
    }

    // Replaces every offset x by to(x), called on offsets in increasing order; `to` must neither
    // widen a distance nor reorder offsets (as byte offsets to code point indices), which lets
    // the ranges be rewritten in place.
    template <class To>
    void remap(To&& to) {
        uint8_t* out = bytes_.data();
        const uint8_t* in = out;
        const uint8_t* stop = in + bytes_.size();
        size_t old_end = 0;
        last_end_ = 0;
        while (in < stop) {
            size_t start = old_end + read_varint(in);
            old_end = start + read_varint(in);
            size_t new_start = to(start);
            size_t new_end = to(old_end);
            out = put_varint(out, new_start - last_end_);
            out = put_varint(out, new_end - new_start);
            last_end_ = new_end;
        }
        bytes_.resize(static_cast<size_t>(out - bytes_.data()));
    }

private:
    static size_t read_varint(const uint8_t*& p) noexcept {
        size_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            uint8_t b = *p++;
            v |= static_cast<size_t>(b & 0x7F) << shift;
            if (b < 0x80) return v;
        }
    }
    static uint8_t* put_varint(uint8_t* p, size_t v) noexcept {
        for (; v >= 0x80; v >>= 7) *p++ = static_cast<uint8_t>(v | 0x80);
        *p++ = static_cast<uint8_t>(v);
        return p;
    }
    std::vector<uint8_t> bytes_;
    size_t count_ = 0;
    size_t last_end_ = 0;
};

// A byte position of a text, followed through masking: after a replaced value it moves by the
// change of length; inside one, to the start of its mask, or past the mask for the end of a span.
struct FollowedPosition {
    size_t at = 0;
    bool span_end = false;
};
size_t position_after_masks(size_t position, const MaskRanges& ranges, bool span_end) noexcept;

// An ordered list of secret values compiled for masking. Immutable once built: share it freely
// between threads and use it without the GIL.
class SecretMask {
public:
    // `values` in the order they are masked; neither re-ordered nor filtered.
    explicit SecretMask(std::vector<std::string> values);
    ~SecretMask();
    SecretMask(const SecretMask&) = delete;
    SecretMask& operator=(const SecretMask&) = delete;

    const std::vector<std::string>& values() const noexcept { return values_; }
    bool empty() const noexcept { return values_.empty(); }

    // Replaces each value, in order, by "***" in `text` (UTF-8), exactly as successive
    // non-overlapping substring replacements would. Returns false, leaving `out` untouched, when
    // no value occurs. Pure C++: no GIL needed.
    bool apply(std::string_view text, std::string& out) const;
    // The same, moving each of `follow` (byte positions of `text`) to where it falls in `out`, on
    // the sequential path too (values that match across masks, or an empty one).
    bool apply(std::string_view text, std::string& out, std::span<FollowedPosition> follow) const;

    // The byte ranges [first, second) of `text` that apply() replaces, in text order, when masking
    // comes down to replacing ranges of the original (no value is empty or holds "*"); nullopt
    // otherwise. Pure C++. Time linear in the text plus the values' occurrences in it; memory
    // beyond the result bounded by the values' total length, whatever the text.
    using Ranges = MaskRanges;
    std::optional<Ranges> ranges(std::string_view text) const;

    // What a thread keeps of its scratch buffers between two scans; anything beyond is given back.
    static constexpr size_t kKeptScratchBytes = 64 * 1024;
    // The scratch the calling thread holds between scans, in bytes.
    static size_t scratch_bytes();

    struct Matcher;

private:
    std::vector<std::string> values_;
    std::unique_ptr<const Matcher> matcher_;  // null when a value needs the sequential path
};

// Byte offsets of UTF-8 `text` in `ranges` (as ranges() gives them) to code point indices, in
// place: where the masks fall in the text as Python indexes it. Lone surrogates (written with
// "surrogatepass") count as one code point each, as in Python.
void to_code_points(std::string_view text, MaskRanges& ranges);

}  // namespace tolva::cu
