// Part of tolva_computer_use.recording: the PNG reader of the GIF fallback (see _gif_encoder.hpp).
// Plain C++ and libdeflate, no Python. Every chunk's CRC-32 and the image data's Adler-32 are
// checked: a screenshot damaged on its way is refused, never read into wrong pixels.
#include "tolva_computer_use/_gif_encoder.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tolva::cu::recording {

namespace {

std::uint32_t be32(const unsigned char* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The Paeth predictor without branches: this filter is the slowest to undo, and the most
// common after "up" in a desktop's screenshot.
int paeth(int a, int b, int c) noexcept {
    int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    int bc = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : bc;
}

#ifdef __SSE2__
// "Sub" and "Paeth" for pixels of 3 or 4 bytes, a pixel at a time with the channels side by side
// in 16-bit lanes (each pixel depends on the one before it, so the row cannot go faster than
// that): several times the speed of a byte at a time.
template <size_t Bpp>
__m128i load_pixel(const std::uint8_t* p) noexcept {
    std::uint32_t v = 0;
    std::memcpy(&v, p, Bpp);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

template <size_t Bpp>
void store_pixel(std::uint8_t* p, __m128i v) noexcept {
    auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
    std::memcpy(p, &packed, Bpp);
}

inline __m128i absolute(__m128i v) noexcept { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

inline __m128i select(__m128i mask, __m128i yes, __m128i no) noexcept {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <size_t Bpp>
void sub_row(std::uint8_t* row, size_t n) noexcept {
    const __m128i bytes = _mm_set1_epi16(0xff);
    __m128i a = _mm_setzero_si128();
    for (size_t i = 0; i < n; i += Bpp) {
        a = _mm_and_si128(_mm_add_epi16(load_pixel<Bpp>(row + i), a), bytes);
        store_pixel<Bpp>(row + i, a);
    }
}

template <size_t Bpp>
void paeth_row(std::uint8_t* row, const std::uint8_t* prior, size_t n) noexcept {
    const __m128i bytes = _mm_set1_epi16(0xff);
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    for (size_t i = 0; i < n; i += Bpp) {
        __m128i b = load_pixel<Bpp>(prior + i);
        __m128i p = _mm_sub_epi16(b, c), q = _mm_sub_epi16(a, c);
        __m128i pa = absolute(p), pb = absolute(q), pc = absolute(_mm_add_epi16(p, q));
        __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        __m128i nearest = select(_mm_cmpeq_epi16(smallest, pb), b, c);
        nearest = select(_mm_cmpeq_epi16(smallest, pa), a, nearest);
        a = _mm_and_si128(_mm_add_epi16(load_pixel<Bpp>(row + i), nearest), bytes);
        store_pixel<Bpp>(row + i, a);
        c = b;
    }
}
#endif

// Undoes the row's filter in place; `prior` is the previous row, already undone (zeros above the
// first row).
bool unfilter(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, size_t n, size_t bpp) noexcept {
    switch (type) {
        case 0:
            return true;
        case 1:
#ifdef __SSE2__
            if (bpp == 3) return sub_row<3>(row, n), true;
            if (bpp == 4) return sub_row<4>(row, n), true;
#endif
            for (size_t i = bpp; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
            return true;
        case 2:
            for (size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
            return true;
        case 3:
            for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + (prior[i] >> 1));
            for (size_t i = bpp; i < n; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - bpp] + prior[i]) >> 1));
            return true;
        case 4:
#ifdef __SSE2__
            if (bpp == 3) return paeth_row<3>(row, prior, n), true;
            if (bpp == 4) return paeth_row<4>(row, prior, n), true;
#endif
            for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
            for (size_t i = bpp; i < n; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + paeth(row[i - bpp], prior[i], prior[i - bpp]));
            }
            return true;
        default:
            return false;
    }
}

// The image data whole, inflated by libdeflate: one call over all of it, into exactly the size the
// header announces, the zlib header and the Adler-32 of the inflated bytes checked on the way. A
// decompressor per thread, kept for the thread's life.
bool inflate_whole(const std::string& data, std::uint8_t* out, size_t size) {
    struct Free {
        void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
    };
    thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) return false;
    size_t produced = 0;
    auto rc = libdeflate_zlib_decompress(decompressor.get(), data.data(), data.size(), out, size, &produced);
    return rc == LIBDEFLATE_SUCCESS && produced == size;
}

// Scratch kept between frames up to this size (a 4K desktop in RGBA, with room to spare): an
// outsized frame's buffers go back as soon as it has been read.
constexpr size_t kKeptScratch = size_t{48} << 20;

}  // namespace

PngHeader png_header(std::string_view png) noexcept {
    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const auto* p = reinterpret_cast<const unsigned char*>(png.data());
    if (png.size() < 8 || std::memcmp(p, kSignature, 8) != 0) return {PngHeader::NotPng};
    // The first chunk, whole: IHDR, 13 bytes, its CRC right.
    if (png.size() < 8 + 25 || be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0 ||
        libdeflate_crc32(0, p + 12, 17) != be32(p + 29)) {
        return {PngHeader::Damaged};
    }
    PngHeader header{PngHeader::Sane, be32(p + 16), be32(p + 20)};
    // The format allows up to 2^31 - 1 each way.
    if (header.width == 0 || header.height == 0 || header.width > 0x7fffffffu || header.height > 0x7fffffffu) {
        header.status = PngHeader::Damaged;
    } else if (static_cast<std::uint64_t>(header.width) * header.height > kMaxImagePixels) {
        header.status = PngHeader::TooLarge;
    }
    return header;
}

PngHeader png_check(std::string_view png) noexcept {
    PngHeader header = png_header(png);
    if (header.status != PngHeader::Sane) return header;
    const auto* p = reinterpret_cast<const unsigned char*>(png.data());
    size_t size = png.size();
    bool image_data = false;
    // IHDR was read whole by png_header: the walk starts at the chunk after it.
    for (size_t at = 8 + 25; at < size;) {
        if (size - at < 12) return {PngHeader::Damaged, header.width, header.height};
        std::uint32_t length = be32(p + at);
        if (length > size - at - 12) return {PngHeader::Damaged, header.width, header.height};
        const unsigned char* type = p + at + 4;
        if (libdeflate_crc32(0, type, 4 + static_cast<size_t>(length)) != be32(type + 4 + length)) {
            return {PngHeader::Damaged, header.width, header.height};
        }
        at += 12 + static_cast<size_t>(length);
        if (std::memcmp(type, "IDAT", 4) == 0) image_data = true;
        if (std::memcmp(type, "IEND", 4) == 0) {
            // Nothing may follow: a file that goes on past its end is not the file the sandbox made.
            if (at != size || length != 0 || !image_data) return {PngHeader::Damaged, header.width, header.height};
            return header;
        }
    }
    return {PngHeader::Damaged, header.width, header.height};
}

PngRead read_png(std::string_view png, PngScratch& scratch) {
    PngHeader header = png_header(png);
    if (header.status == PngHeader::NotPng) return {PngRead::Other, {}};
    if (header.status == PngHeader::Damaged) return {PngRead::Damaged, {}};
    if (header.status == PngHeader::TooLarge) return {PngRead::TooLarge, {}};
    const auto* p = reinterpret_cast<const unsigned char*>(png.data());
    size_t size = png.size();
    size_t at = 8;
    std::uint32_t width = 0, height = 0;
    int colour = -1;
    size_t channels = 0;
    std::array<std::uint8_t, 768> palette{};
    size_t palette_size = 0;
    std::uint8_t* raw = nullptr;
    size_t raw_size = 0;
    std::string& compressed = scratch.compressed;
    compressed.clear();
    // Kinds of PNG this reader leaves to Pillow: they are found before any chunk is read whole.
    bool other = false;
    bool ended = false;
    while (!ended) {
        if (at + 12 > size) return {PngRead::Damaged, {}};
        std::uint32_t length = be32(p + at);
        const unsigned char* type = p + at + 4;
        const unsigned char* data = p + at + 8;
        if (length > size - at - 12) return {PngRead::Damaged, {}};
        if (libdeflate_crc32(0, type, 4 + static_cast<size_t>(length)) != be32(data + length)) {
            return {PngRead::Damaged, {}};
        }
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (length != 13 || colour >= 0) return {PngRead::Damaged, {}};
            width = be32(data);
            height = be32(data + 4);
            int depth = data[8];
            colour = data[9];
            if (data[10] != 0 || data[11] != 0) return {PngRead::Damaged, {}};
            switch (colour) {
                case 0:
                case 3:
                    channels = 1;
                    break;
                case 2:
                    channels = 3;
                    break;
                case 4:
                    channels = 2;
                    break;
                case 6:
                    channels = 4;
                    break;
                default:
                    return {PngRead::Damaged, {}};
            }
            if (depth != 8 || data[12] != 0 || width > 65535 || height > 65535) {
                other = true;
                break;
            }
            raw_size = static_cast<size_t>(height) * (1 + static_cast<size_t>(width) * channels);
            if (scratch.rows_size < raw_size) {
                scratch.rows.reset();
                scratch.rows.reset(new std::uint8_t[raw_size]);
                scratch.rows_size = raw_size;
            }
            raw = scratch.rows.get();
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            if (length % 3 != 0 || length > 768) return {PngRead::Damaged, {}};
            std::memcpy(palette.data(), data, length);
            palette_size = length / 3;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            if (colour < 0) return {PngRead::Damaged, {}};
            compressed.append(reinterpret_cast<const char*>(data), length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        } else if (!(type[0] & 0x20)) {
            other = true;  // a critical chunk this reader does not know
            break;
        }
        at += 12 + static_cast<size_t>(length);
    }
    if (other) return {PngRead::Other, {}};
    if (colour < 0 || (colour == 3 && palette_size == 0)) return {PngRead::Damaged, {}};
    if (!inflate_whole(compressed, raw, raw_size)) return {PngRead::Damaged, {}};

    size_t stride = static_cast<size_t>(width) * channels;
    std::vector<std::uint8_t> zeros(stride, 0);
    const std::uint8_t* prior = zeros.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* line = raw + static_cast<size_t>(y) * (stride + 1);
        if (!unfilter(line[0], line + 1, prior, stride, channels)) return {PngRead::Damaged, {}};
        prior = line + 1;
    }
    // The rows as they are, each after its filter byte.
    if (colour == 2) return {PngRead::Read, RgbView{raw + 1, width, height, stride + 1}};
    size_t rgb_size = static_cast<size_t>(width) * height * 3;
    if (scratch.rgb_size < rgb_size) {
        scratch.rgb.reset();
        scratch.rgb.reset(new std::uint8_t[rgb_size]);
        scratch.rgb_size = rgb_size;
    }
    std::uint8_t* out = scratch.rgb.get();
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = raw + static_cast<size_t>(y) * (stride + 1) + 1;
        switch (colour) {
            case 6:
                for (std::uint32_t x = 0; x < width; ++x, out += 3) std::memcpy(out, row + 4 * x, 3);
                break;
            case 0:
            case 4:
                for (std::uint32_t x = 0; x < width; ++x, out += 3) out[0] = out[1] = out[2] = row[channels * x];
                break;
            case 3:
                for (std::uint32_t x = 0; x < width; ++x, out += 3) {
                    size_t i = row[x];
                    if (i >= palette_size) return {PngRead::Damaged, {}};
                    std::memcpy(out, palette.data() + 3 * i, 3);
                }
                break;
        }
    }
    return {PngRead::Read, RgbView{scratch.rgb.get(), width, height, 0}};
}

void PngScratch::trim() noexcept {
    if (rows_size > kKeptScratch) {
        rows.reset();
        rows_size = 0;
    }
    if (rgb_size > kKeptScratch) {
        rgb.reset();
        rgb_size = 0;
    }
    if (compressed.capacity() > kKeptScratch) std::string().swap(compressed);
}

}  // namespace tolva::cu::recording
