// Part of tolva_computer_use.recording: the kit's own GIF image encoder, for the animation built
// while a task runs (ScreenshotAnimation). Plain C++ on packed RGB pixels, no Python: it runs on a
// worker without the GIL.
//
// - A region of up to 256 colours keeps them exactly (a flat desktop, a terminal, a test's
//   picture). Any other is quantised: a 5-5-5 histogram of its pixels (count and sums per cell),
//   split by variance-weighted median cut into 256 boxes, whose means are refined by a few rounds
//   of k-means over the occupied cells; each pixel then takes the palette entry nearest its cell's
//   mean, through a 32K-entry lookup table.
// - LZW with the format's variable code width (up to 12 bits, the table cleared when full), cut
//   into the format's sub-blocks.
// - Screenshots are PNG files; the common kinds (8 bits a channel, not interlaced) are read here,
//   libdeflate inflating them, so that a frame is read and encoded in one stretch without the GIL.
//   Every chunk's CRC-32 and the image data's Adler-32 are checked: a damaged file is refused,
//   never read into wrong pixels.
// - A frame's fingerprint (a keyed hash of each row's and each column's pixels) stands in for the
//   frame itself when finding the region that changed since: a few kilobytes instead of the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::cu::recording {

// A rectangle of a frame, in pixels.
struct Region {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Packed RGB pixels, three bytes each, rows `stride` bytes apart (0: `width * 3`).
struct RgbView {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    size_t stride = 0;

    size_t row_bytes() const noexcept { return stride ? stride : static_cast<size_t>(width) * 3; }
};

// The most pixels a screenshot may have, as Pillow's own bound against decompression bombs: a
// file of a megabyte can declare a picture of gigabytes.
inline constexpr std::uint64_t kMaxImagePixels = 89478485;

// What a PNG's first chunk says, read without decoding anything.
struct PngHeader {
    enum Status { Sane, NotPng, Damaged, TooLarge };
    Status status = NotPng;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The signature, then the IHDR chunk whole and its CRC; TooLarge beyond kMaxImagePixels.
PngHeader png_header(std::string_view png) noexcept;

// The whole file, without inflating anything: png_header's checks, then every chunk whole with its
// CRC right, image data present, and IEND ending the file (Damaged otherwise). A screenshot cut
// short or changed on its way fails it; CRC-32 runs at memory speed, so a megabyte costs a small
// fraction of a millisecond.
PngHeader png_check(std::string_view png) noexcept;

// The buffers the PNG reader works in, kept by the caller from frame to frame: fresh pages of
// several megabytes would cost more to fault in than to fill.
struct PngScratch {
    std::unique_ptr<std::uint8_t[]> rows;  // the inflated rows, each after its filter byte
    size_t rows_size = 0;
    std::unique_ptr<std::uint8_t[]> rgb;  // the picture, for PNGs that are not RGB already
    size_t rgb_size = 0;
    std::string compressed;

    // Gives back buffers grown past a desktop's size, once an outsized frame is done with them.
    void trim() noexcept;
};

struct PngRead {
    enum Status {
        Read,      // `frame` views the picture
        Other,     // another format, or a kind of PNG left to Pillow (16-bit or fewer than 8-bit
                   // channels, interlacing, a critical chunk not known here)
        Damaged,   // a PNG whose data is wrong: a chunk cut short or failing its CRC, image data
                   // that does not inflate whole or fails its Adler-32, an unknown filter
        TooLarge,  // over kMaxImagePixels, refused before anything is allocated
    };
    Status status = Other;
    RgbView frame;
};

// The PNG's picture in RGB (alpha dropped, greys and palettes expanded), in `scratch`.
PngRead read_png(std::string_view png, PngScratch& scratch);

// One hash per row and one per column of a frame: a pixel that changes changes both its row's and
// its column's, so comparing two fingerprints bounds the change as comparing the frames would.
// The hashes are keyed by the process, so that no picture can be made to collide on purpose.
struct FrameFingerprint {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint64_t> rows;
    std::vector<std::uint64_t> columns;

    static FrameFingerprint of(RgbView frame);
};

// The smallest region holding every pixel whose row and column changed between `before` and
// `after` (frames of one size); the top-left pixel when nothing changed, so that the frame still
// takes its place in the animation.
Region changed_region(const FrameFingerprint& before, const FrameFingerprint& after);

// A keyed 64-bit hash of a screenshot's bytes: the same file gives the same hash, a different one
// (with overwhelming odds) another.
std::uint64_t bytes_hash(std::string_view bytes) noexcept;

// A region of a frame in at most 256 colours.
struct IndexedImage {
    std::uint8_t table_bits = 0;  // the colour table holds 2^(table_bits + 1) entries
    std::string table;            // 3 bytes (R, G, B) per entry, unused entries black
    std::vector<std::uint8_t> indices;
};

IndexedImage quantize(RgbView frame, Region region);

// The image's LZW data as the format stores it: the minimum code size, the sub-blocks, the
// block terminator.
std::string lzw_encode(const IndexedImage& image);

}  // namespace tolva::cu::recording
