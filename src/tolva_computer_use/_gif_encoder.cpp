// Part of tolva_computer_use.recording: the kit's GIF image encoder (see _gif_encoder.hpp).
#include "tolva_computer_use/_gif_encoder.hpp"

#include "runtime/cpu.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

namespace tolva::cu::recording {

namespace {

// ---- fingerprints -----------------------------------------------------------------------------

constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kColumnStep = 0xD6E8FEB86659FD93ull;

std::uint64_t mix(std::uint64_t h) noexcept {
    h ^= h >> 31;
    h *= kMix;
    h ^= h >> 29;
    return h;
}

// The process's own key for every hash here: a change crafted to leave a hash as it was would
// have to know it.
std::uint64_t hash_key() noexcept {
    static const std::uint64_t key = [] {
        std::random_device random;
        return (static_cast<std::uint64_t>(random()) << 32 | random()) | 1;
    }();
    return key;
}

// Each step is a bijection of a lane's state for a given word (and of the word for a given
// state), and the lanes are folded together through bijections of the running value, so two
// inputs that differ in one word always differ in their hash. Eight lanes keep eight multiplies
// in flight: a whole frame's rows and a screenshot's bytes are hashed at memory speed.
std::uint64_t keyed_hash(const std::uint8_t* p, size_t n) noexcept {
    constexpr size_t kLanes = 8;
    const std::uint64_t key = hash_key();
    auto step = [](std::uint64_t state, const std::uint8_t* at) noexcept {
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        state = (state ^ w) * kMix;
        return state ^ (state >> 32);
    };
    std::uint64_t lanes[kLanes];
    lanes[0] = key ^ n;
    for (size_t k = 1; k < kLanes; ++k) lanes[k] = mix(key + k);
    size_t i = 0;
    for (; i + 8 * kLanes <= n; i += 8 * kLanes) {
        for (size_t k = 0; k < kLanes; ++k) lanes[k] = step(lanes[k], p + i + 8 * k);
    }
    std::uint64_t h = lanes[0];
    for (; i + 8 <= n; i += 8) h = step(h, p + i);
    for (size_t k = 1; k < kLanes; ++k) h = mix(h) ^ lanes[k];
    std::uint64_t tail = 0;
    std::memcpy(&tail, p + i, n - i);
    return mix(h ^ tail ^ (n - i) << 56);
}

// ---- exact colours ------------------------------------------------------------------------------

constexpr std::uint32_t kNoColour = 0xFFFFFFFFu;

std::uint8_t table_bits_for(size_t colours) noexcept {
    std::uint8_t bits = 0;
    while ((size_t{2} << bits) < colours) ++bits;
    return bits;
}

const std::uint8_t* row_of(RgbView frame, Region region, std::uint32_t y) noexcept {
    return frame.pixels + static_cast<size_t>(region.top + y) * frame.row_bytes() +
           static_cast<size_t>(region.left) * 3;
}

// The region with its own colours when it has at most 256 of them; false (and `out` half made)
// when it has more.
bool exact_colours(RgbView frame, Region region, IndexedImage& out) {
    std::array<std::uint32_t, 512> keys;
    std::array<std::uint8_t, 512> slots{};
    keys.fill(kNoColour);
    std::array<std::uint32_t, 256> colours{};
    size_t count = 0;
    out.indices.resize(static_cast<size_t>(region.width) * region.height);
    std::uint8_t* idx = out.indices.data();
    std::uint32_t last = kNoColour;
    std::uint8_t last_index = 0;
    for (std::uint32_t y = 0; y < region.height; ++y) {
        const std::uint8_t* p = row_of(frame, region, y);
        for (std::uint32_t x = 0; x < region.width; ++x, p += 3) {
            std::uint32_t c = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
            if (c != last) {
                std::uint32_t h = (c * 0x9E3779B1u) >> 23;
                while (keys[h] != kNoColour && keys[h] != c) h = (h + 1) & 511;
                if (keys[h] == kNoColour) {
                    if (count == 256) return false;
                    keys[h] = c;
                    slots[h] = static_cast<std::uint8_t>(count);
                    colours[count++] = c;
                }
                last = c;
                last_index = slots[h];
            }
            *idx++ = last_index;
        }
    }
    out.table_bits = table_bits_for(count);
    out.table.assign(size_t{3} << (out.table_bits + 1), '\0');
    for (size_t i = 0; i < count; ++i) {
        out.table[3 * i] = static_cast<char>(colours[i] >> 16);
        out.table[3 * i + 1] = static_cast<char>(colours[i] >> 8);
        out.table[3 * i + 2] = static_cast<char>(colours[i]);
    }
    return true;
}

// ---- quantisation -------------------------------------------------------------------------------

constexpr int kCells = 1 << 15;
constexpr int kRefinements = 3;

std::uint32_t cell_of(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0] >> 3) << 10 | static_cast<std::uint32_t>(p[1] >> 3) << 5 | (p[2] >> 3);
}

struct Cell {
    std::uint64_t count = 0;
    std::uint64_t sum[3] = {0, 0, 0};
};

// An occupied cell: the mean of its pixels, how many there are, and the palette entry it last
// went to (its box's, at first).
struct Entry {
    float mean[3];
    double weight;
    std::uint16_t cell;
    std::uint16_t nearest = 0;
};

struct Box {
    size_t begin;
    size_t end;
    double error;  // the weighted squared distance of its entries from their mean
    int axis;      // the axis of the largest spread
};

Box measure(std::vector<Entry>& entries, size_t begin, size_t end) {
    double w = 0, s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
    for (size_t i = begin; i < end; ++i) {
        const Entry& e = entries[i];
        w += e.weight;
        for (int a = 0; a < 3; ++a) {
            s[a] += e.weight * e.mean[a];
            q[a] += e.weight * e.mean[a] * e.mean[a];
        }
    }
    Box box{begin, end, 0.0, 0};
    double best = -1;
    for (int a = 0; a < 3; ++a) {
        double spread = q[a] - s[a] * s[a] / w;
        box.error += spread;
        if (spread > best) {
            best = spread;
            box.axis = a;
        }
    }
    if (end - begin < 2) box.error = 0;
    return box;
}

// Splits the box at the weighted median of its axis of largest spread, by the exact order of the
// entries' means.
std::pair<Box, Box> split_sorted(std::vector<Entry>& entries, const Box& box) {
    int axis = box.axis;
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(box.begin),
              entries.begin() + static_cast<std::ptrdiff_t>(box.end),
              [axis](const Entry& a, const Entry& b) { return a.mean[axis] < b.mean[axis]; });
    double total = 0;
    for (size_t i = box.begin; i < box.end; ++i) total += entries[i].weight;
    double seen = 0;
    size_t at = box.begin + 1;
    for (size_t i = box.begin; i + 1 < box.end; ++i) {
        seen += entries[i].weight;
        at = i + 1;
        if (seen * 2 >= total) break;
    }
    return {measure(entries, box.begin, at), measure(entries, at, box.end)};
}

// Splits the box at the weighted median of its axis of largest spread, to a whole value: the
// entries are partitioned around the value where the weights' running sum reaches half (a
// histogram of 256 values, no sort), the entries of that value on the lower side.
std::pair<Box, Box> split(std::vector<Entry>& entries, const Box& box) {
    int axis = box.axis;
    auto first = entries.begin() + static_cast<std::ptrdiff_t>(box.begin);
    auto last = entries.begin() + static_cast<std::ptrdiff_t>(box.end);
    std::array<double, 256> weights{};
    double total = 0;
    for (auto it = first; it != last; ++it) {
        weights[static_cast<size_t>(std::clamp(static_cast<int>(it->mean[axis]), 0, 255))] += it->weight;
        total += it->weight;
    }
    double seen = 0;
    int median = 0;
    for (; median < 255; ++median) {
        seen += weights[static_cast<size_t>(median)];
        if (seen * 2 >= total) break;
    }
    auto at = std::partition(first, last, [axis, median](const Entry& e) {
        return std::clamp(static_cast<int>(e.mean[axis]), 0, 255) <= median;
    });
    if (at != first && at != last) {
        size_t middle = static_cast<size_t>(at - entries.begin());
        return {measure(entries, box.begin, middle), measure(entries, middle, box.end)};
    }
    // Every entry within one value of the axis: by the exact order of their means instead.
    return split_sorted(entries, box);
}

// Nearest-colour search over a palette kept sorted along its own principal axis (on a desktop,
// mostly from dark to light): from the entry nearest along the axis outwards, each side stopping
// once the distance along the axis alone is farther than the best found, which no entry beyond
// can beat. A guess (the entry a colour went to before, which it mostly still goes to) makes the
// best found small from the start, and ends the search at once when the colour lies within half
// the distance from the guess to the entry nearest to it: no other entry can then be as near.
// Where the processor has AVX2, every entry is measured instead, eight at a time, which costs less
// than the walk's branches; only when two entries are exactly as near does the walk decide, so
// that either way a colour goes to the very entry the walk gives.
class Nearest {
public:
    explicit Nearest(const std::vector<std::array<float, 3>>& palette) {
        axis_ = principal_axis(palette);
        // A quarter of each entry's squared distance to its nearest other entry, a little less so
        // that rounding never lets the early end pass a colour another entry ties with.
        settled_.assign(palette.size(), std::numeric_limits<float>::infinity());
        for (size_t i = 0; i < palette.size(); ++i) {
            for (size_t j = i + 1; j < palette.size(); ++j) {
                float d = distance(palette[i], palette[j].data());
                settled_[i] = std::min(settled_[i], d);
                settled_[j] = std::min(settled_[j], d);
            }
        }
        for (float& s : settled_) s *= 0.25f * (1.0f - 1e-3f);
        order_.resize(palette.size());
        for (size_t i = 0; i < palette.size(); ++i) order_[i] = static_cast<std::uint16_t>(i);
        std::vector<float> key(palette.size());
        for (size_t i = 0; i < palette.size(); ++i) key[i] = along(palette[i].data());
        std::sort(order_.begin(), order_.end(), [&](std::uint16_t a, std::uint16_t b) { return key[a] < key[b]; });
        rank_.resize(palette.size());
        for (size_t i = 0; i < order_.size(); ++i) {
            sorted_.push_back(palette[order_[i]]);
            keys_.push_back(key[order_[i]]);
            rank_[order_[i]] = static_cast<std::uint16_t>(i);
        }
        if (rt::has_avx2()) {
            // By the palette's own order, in lanes of eight; the lanes past its end so far off
            // that they are never the nearest.
            size_t padded = (palette.size() + 7) / 8 * 8;
            for (auto& channel : lanes_) channel.assign(padded, kFarOff);
            for (size_t i = 0; i < palette.size(); ++i) {
                for (size_t a = 0; a < 3; ++a) lanes_[a][i] = palette[i][a];
            }
        }
    }

    size_t operator()(const float* c, size_t guess) const noexcept {
        float guessed = distance(sorted_[rank_[guess]], c);
        if (guessed < settled_[guess]) return guess;
#ifdef TOLVA_HAVE_AVX2_TARGET
        if (!lanes_[0].empty()) {
            if (auto only = only_nearest(c)) return *only;
        }
#endif
        float k = along(c);
        std::ptrdiff_t up = std::lower_bound(keys_.begin(), keys_.end(), k) - keys_.begin(), down = up - 1;
        std::ptrdiff_t n = static_cast<std::ptrdiff_t>(sorted_.size());
        std::ptrdiff_t found = rank_[guess];
        float best = guessed;
        auto consider = [&](std::ptrdiff_t i) {
            float dk = keys_[static_cast<size_t>(i)] - k;
            if (dk * dk > best * 1.001f) return false;  // rounding never stops it short
            float d = distance(sorted_[static_cast<size_t>(i)], c);
            if (d < best) {
                best = d;
                found = i;
            }
            return true;
        };
        bool going_up = up < n, going_down = down >= 0;
        while (going_up || going_down) {
            if (going_up) going_up = consider(up) && ++up < n;
            if (going_down) going_down = consider(down) && --down >= 0;
        }
        return order_[static_cast<size_t>(found)];
    }

private:
    static constexpr float kFarOff = 1e18f;

    // The same sums as the walk's, in the same order, without fused multiply-adds: equal
    // distances compare equal here and there.
    static float distance(const std::array<float, 3>& p, const float* c) noexcept {
        float dr = p[0] - c[0], dg = p[1] - c[1], db = p[2] - c[2];
        return dr * dr + dg * dg + db * db;
    }

#ifdef TOLVA_HAVE_AVX2_TARGET
    // The entry nearest to `c` when no other is exactly as near; none when some are.
    __attribute__((target("avx2"))) std::optional<size_t> only_nearest(const float* c) const noexcept {
        const size_t n = lanes_[0].size();
        const __m256 cr = _mm256_set1_ps(c[0]), cg = _mm256_set1_ps(c[1]), cb = _mm256_set1_ps(c[2]);
        alignas(32) float distances[256];
        __m256 least = _mm256_set1_ps(std::numeric_limits<float>::infinity());
        for (size_t i = 0; i < n; i += 8) {
            __m256 dr = _mm256_sub_ps(_mm256_loadu_ps(lanes_[0].data() + i), cr);
            __m256 dg = _mm256_sub_ps(_mm256_loadu_ps(lanes_[1].data() + i), cg);
            __m256 db = _mm256_sub_ps(_mm256_loadu_ps(lanes_[2].data() + i), cb);
            __m256 d = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dr, dr), _mm256_mul_ps(dg, dg)), _mm256_mul_ps(db, db));
            _mm256_store_ps(distances + i, d);
            least = _mm256_min_ps(least, d);
        }
        __m128 half = _mm_min_ps(_mm256_castps256_ps128(least), _mm256_extractf128_ps(least, 1));
        half = _mm_min_ps(half, _mm_movehl_ps(half, half));
        half = _mm_min_ss(half, _mm_shuffle_ps(half, half, 1));
        const __m256 best = _mm256_broadcastss_ps(half);
        size_t found = 0;
        int matches = 0;
        for (size_t i = 0; i < n; i += 8) {
            int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(distances + i), best, _CMP_EQ_OQ));
            if (hits == 0) continue;
            if (matches == 0) found = i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
            matches += __builtin_popcount(static_cast<unsigned>(hits));
        }
        if (matches != 1) return std::nullopt;
        return found;
    }
#endif

    float along(const float* c) const noexcept { return c[0] * axis_[0] + c[1] * axis_[1] + c[2] * axis_[2]; }

    // The unit vector of the palette's largest spread (power iteration on its covariance); any
    // unit vector keeps the search exact, this one makes it short.
    static std::array<float, 3> principal_axis(const std::vector<std::array<float, 3>>& palette) {
        double mean[3] = {0, 0, 0};
        for (const auto& p : palette)
            for (int a = 0; a < 3; ++a) mean[a] += p[static_cast<size_t>(a)];
        for (double& m : mean) m /= static_cast<double>(std::max<size_t>(1, palette.size()));
        double cov[3][3] = {};
        for (const auto& p : palette) {
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    cov[a][b] += (p[static_cast<size_t>(a)] - mean[a]) * (p[static_cast<size_t>(b)] - mean[b]);
        }
        double v[3] = {0.57735, 0.57735, 0.57735};
        for (int round = 0; round < 16; ++round) {
            double w[3] = {0, 0, 0};
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) w[a] += cov[a][b] * v[b];
            double norm = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
            if (!(norm > 0)) break;
            for (int a = 0; a < 3; ++a) v[a] = w[a] / norm;
        }
        return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    }

    std::array<float, 3> axis_;
    std::vector<std::uint16_t> order_;
    std::vector<std::uint16_t> rank_;
    std::vector<float> keys_;
    std::vector<std::array<float, 3>> sorted_;
    std::vector<float> settled_;  // by the palette's own order
    // The palette's red, green and blue, by its own order, padded to a multiple of eight (empty
    // where the processor lacks AVX2).
    std::array<std::vector<float>, 3> lanes_;
};

void quantize_cells(RgbView frame, Region region, IndexedImage& out) {
    // Kept by the thread, and left all zero after each use: clearing a megabyte for every small
    // region would cost more than counting it.
    thread_local std::vector<Cell> cells(kCells);
    for (std::uint32_t y = 0; y < region.height; ++y) {
        const std::uint8_t* p = row_of(frame, region, y);
        for (std::uint32_t x = 0; x < region.width; ++x, p += 3) {
            Cell& c = cells[cell_of(p)];
            ++c.count;
            c.sum[0] += p[0];
            c.sum[1] += p[1];
            c.sum[2] += p[2];
        }
    }
    std::vector<Entry> entries;
    for (int i = 0; i < kCells; ++i) {
        Cell c = cells[static_cast<size_t>(i)];
        if (c.count == 0) continue;
        cells[static_cast<size_t>(i)] = Cell{};
        double n = static_cast<double>(c.count);
        entries.push_back({{static_cast<float>(static_cast<double>(c.sum[0]) / n),
                            static_cast<float>(static_cast<double>(c.sum[1]) / n),
                            static_cast<float>(static_cast<double>(c.sum[2]) / n)},
                           n,
                           static_cast<std::uint16_t>(i)});
    }

    // Median cut: the box of the largest error is split until there are 256.
    std::vector<Box> boxes{measure(entries, 0, entries.size())};
    while (boxes.size() < 256) {
        auto worst =
            std::max_element(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.error < b.error; });
        if (worst->error <= 0) break;
        auto [low, high] = split(entries, *worst);
        *worst = low;
        boxes.push_back(high);
    }
    std::vector<std::array<float, 3>> palette;
    for (const Box& box : boxes) {
        double w = 0, s[3] = {0, 0, 0};
        for (size_t i = box.begin; i < box.end; ++i) {
            w += entries[i].weight;
            for (int a = 0; a < 3; ++a) s[a] += entries[i].weight * entries[i].mean[a];
            entries[i].nearest = static_cast<std::uint16_t>(palette.size());
        }
        palette.push_back({static_cast<float>(s[0] / w), static_cast<float>(s[1] / w), static_cast<float>(s[2] / w)});
    }

    // k-means over the occupied cells, each weighted by its pixels.
    for (int round = 0; round < kRefinements; ++round) {
        Nearest nearest(palette);
        std::vector<std::array<double, 4>> sums(palette.size(), {0, 0, 0, 0});
        for (Entry& e : entries) {
            e.nearest = static_cast<std::uint16_t>(nearest(e.mean, e.nearest));
            auto& s = sums[e.nearest];
            for (int a = 0; a < 3; ++a) s[static_cast<size_t>(a)] += e.weight * e.mean[a];
            s[3] += e.weight;
        }
        for (size_t j = 0; j < palette.size(); ++j) {
            if (sums[j][3] > 0) {
                for (int a = 0; a < 3; ++a)
                    palette[j][static_cast<size_t>(a)] = static_cast<float>(sums[j][a] / sums[j][3]);
            }
        }
    }
    // The palette as the file holds it; each cell takes its nearest entry.
    for (auto& p : palette) {
        for (float& v : p) v = std::clamp(std::nearbyint(v), 0.0f, 255.0f);
    }
    Nearest nearest(palette);
    std::vector<std::uint8_t> lut(kCells, 0);
    for (const Entry& e : entries) lut[e.cell] = static_cast<std::uint8_t>(nearest(e.mean, e.nearest));

    out.table_bits = table_bits_for(palette.size());
    out.table.assign(size_t{3} << (out.table_bits + 1), '\0');
    for (size_t j = 0; j < palette.size(); ++j) {
        for (size_t a = 0; a < 3; ++a) out.table[3 * j + a] = static_cast<char>(static_cast<int>(palette[j][a]));
    }
    out.indices.resize(static_cast<size_t>(region.width) * region.height);
    std::uint8_t* idx = out.indices.data();
    for (std::uint32_t y = 0; y < region.height; ++y) {
        const std::uint8_t* p = row_of(frame, region, y);
        for (std::uint32_t x = 0; x < region.width; ++x, p += 3) *idx++ = lut[cell_of(p)];
    }
}

// ---- LZW ----------------------------------------------------------------------------------------

constexpr int kMaxCode = 4095;
constexpr size_t kHashSize = 8192;  // twice the codes, a power of two
constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

class LzwWriter {
public:
    explicit LzwWriter(int min_code_size) : min_(min_code_size) {
        table_.fill(kNoEntry);
        reset();
    }

    // Each entry holds its key (the prefix code and the next index, 20 bits) above its code.
    void encode(const std::uint8_t* idx, size_t n) {
        put(clear_code());
        if (n == 0) {
            put(clear_code() + 1);
            return;
        }
        std::uint32_t prefix = idx[0];
        for (size_t i = 1; i < n; ++i) {
            std::uint32_t c = idx[i];
            std::uint32_t key = prefix << 8 | c;
            std::uint32_t h = (key * 0x9E3779B1u) >> 19;
            std::uint32_t found = kNoEntry;
            for (;;) {
                std::uint32_t e = table_[h];
                if (e == kNoEntry) break;
                if (e >> 12 == key) {
                    found = e & 0xFFF;
                    break;
                }
                h = (h + 1) & (kHashSize - 1);
            }
            if (found != kNoEntry) {
                prefix = found;
                continue;
            }
            put(prefix);
            prefix = c;
            if (next_ >= kMaxCode) {
                put(clear_code());
                table_.fill(kNoEntry);
                reset();
            } else {
                table_[h] = key << 12 | static_cast<std::uint32_t>(next_);
                ++next_;
            }
        }
        put(prefix);
        put(clear_code() + 1);
    }

    std::string finish() {
        if (bits_ > 0) raw_.push_back(static_cast<char>(acc_ & 0xFF));
        std::string out;
        out.reserve(raw_.size() + raw_.size() / 255 + 3);
        out.push_back(static_cast<char>(min_));
        for (size_t i = 0; i < raw_.size(); i += 255) {
            size_t len = std::min<size_t>(255, raw_.size() - i);
            out.push_back(static_cast<char>(len));
            out.append(raw_, i, len);
        }
        out.push_back('\0');
        return out;
    }

private:
    int clear_code() const noexcept { return 1 << min_; }
    void reset() noexcept {
        next_ = clear_code() + 2;
        width_ = min_ + 1;
        limit_ = 1 << width_;
    }
    // Writes `code` at the current width, then widens the codes once the table has outgrown it.
    void put(std::uint32_t code) {
        acc_ |= static_cast<std::uint64_t>(code) << bits_;
        bits_ += width_;
        while (bits_ >= 8) {
            raw_.push_back(static_cast<char>(acc_ & 0xFF));
            acc_ >>= 8;
            bits_ -= 8;
        }
        if (next_ >= limit_ && width_ < 12) limit_ = 1 << ++width_;
    }

    int min_;
    int next_ = 0;
    int width_ = 0;
    int limit_ = 0;
    std::uint64_t acc_ = 0;
    int bits_ = 0;
    std::string raw_;
    std::array<std::uint32_t, kHashSize> table_;
};

}  // namespace

FrameFingerprint FrameFingerprint::of(RgbView frame) {
    FrameFingerprint f;
    f.width = frame.width;
    f.height = frame.height;
    f.rows.resize(frame.height);
    f.columns.assign(frame.width, hash_key());
    size_t row_bytes = static_cast<size_t>(frame.width) * 3;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        const std::uint8_t* p = frame.pixels + y * frame.row_bytes();
        f.rows[y] = keyed_hash(p, row_bytes);
        std::uint64_t* col = f.columns.data();
        // Not a sum: a multiply and a shift per pixel, each a bijection of the column's state, so
        // one changed pixel always changes its column's hash and several cannot cancel out.
        for (std::uint32_t x = 0; x < frame.width; ++x, p += 3) {
            std::uint64_t v = static_cast<std::uint64_t>(p[0]) << 16 | static_cast<std::uint64_t>(p[1]) << 8 | p[2];
            std::uint64_t c = (col[x] ^ v) * kColumnStep;
            col[x] = c ^ (c >> 28);
        }
    }
    return f;
}

Region changed_region(const FrameFingerprint& before, const FrameFingerprint& after) {
    auto first_and_last = [](const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
        size_t n = std::min(a.size(), b.size());
        size_t first = 0;
        while (first < n && a[first] == b[first]) ++first;
        size_t last = n;
        while (last > first && a[last - 1] == b[last - 1]) --last;
        return std::pair{first, last};
    };
    auto [top, bottom] = first_and_last(before.rows, after.rows);
    auto [left, right] = first_and_last(before.columns, after.columns);
    if (top == bottom && left == right) return Region{0, 0, 1, 1};
    // A change seen one way only (two hashes agreeing by chance): the whole span the other way.
    if (top == bottom) top = 0, bottom = after.rows.size();
    if (left == right) left = 0, right = after.columns.size();
    return Region{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                  static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

std::uint64_t bytes_hash(std::string_view bytes) noexcept {
    return keyed_hash(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

IndexedImage quantize(RgbView frame, Region region) {
    IndexedImage out;
    if (!exact_colours(frame, region, out)) quantize_cells(frame, region, out);
    return out;
}

std::string lzw_encode(const IndexedImage& image) {
    // The format's smallest minimum code size is 2 bits.
    LzwWriter writer(std::max<int>(2, image.table_bits + 1));
    writer.encode(image.indices.data(), image.indices.size());
    return writer.finish();
}

}  // namespace tolva::cu::recording
