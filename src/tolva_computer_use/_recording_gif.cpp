// Part of tolva_computer_use.recording (recording.cpp): reading back the first image of the GIF
// file Pillow wrote for one frame (see _recording_gif.hpp).
#include "tolva_computer_use/_recording_gif.hpp"

#include <stdexcept>

namespace tolva::cu::recording {

namespace {

[[noreturn]] void unreadable() { throw std::runtime_error("Pillow wrote a GIF image that could not be read back"); }

// GIF stores numbers low byte first: bytes 2c 01 give 0x012c, 300. Going through unsigned char
// keeps a byte of 0x80 or more from sign-extending over the other half.
std::uint16_t u16_at(std::string_view s, size_t i) {
    if (i + 2 > s.size()) unreadable();
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[i]) | (static_cast<unsigned char>(s[i + 1]) << 8));
}

unsigned char byte_at(std::string_view s, size_t i) {
    if (i >= s.size()) unreadable();
    return static_cast<unsigned char>(s[i]);
}

// The end of the data sub-blocks that start at `i`, past their terminator.
size_t skip_sub_blocks(std::string_view s, size_t i) {
    // From `i`, the bytes 02 aa bb 00 return i + 4. A length that runs past the end is caught by
    // byte_at on the next turn.
    for (;;) {
        unsigned char len = byte_at(s, i++);
        if (len == 0) return i;
        i += len;
    }
}

}  // namespace

// The table and data point into the buffer behind `gif`, which must outlive the returned image.
GifImage first_image(std::string_view gif) {
    if (gif.size() < 13 || gif.substr(0, 4) != "GIF8") unreadable();
    GifImage image;
    unsigned char screen = byte_at(gif, 10);
    size_t i = 13;
    std::string_view global;
    std::uint8_t global_bits = screen & 7;
    if (screen & 0x80) {
        // Three bytes per colour: global_bits 7 gives 3 << 8, 768 bytes for 256 colours.
        size_t size = 3u << (global_bits + 1);
        if (i + size > gif.size()) unreadable();
        global = gif.substr(i, size);
        i += size;
    }
    for (;;) {
        unsigned char block = byte_at(gif, i);
        if (block == 0x21) {  // an extension: label, then sub-blocks
            i = skip_sub_blocks(gif, i + 2);
        } else if (block == 0x2c) {
            // Offsets count from the 0x2c separator; the image's left and top, at 1 to 4, are
            // passed over, as GifWriter::add takes its own.
            image.width = u16_at(gif, i + 5);
            image.height = u16_at(gif, i + 7);
            unsigned char packed = byte_at(gif, i + 9);
            i += 10;
            image.interlaced = (packed & 0x40) != 0;
            if (packed & 0x80) {
                image.table_bits = packed & 7;
                size_t size = 3u << (image.table_bits + 1);
                if (i + size > gif.size()) unreadable();
                image.table = gif.substr(i, size);
                i += size;
            } else {
                // GifWriter writes no global table, so the image must bring one along, its own or
                // this file's global one.
                if (global.empty()) unreadable();
                image.table_bits = global_bits;
                image.table = global;
            }
            size_t start = i;
            (void)byte_at(gif, i);  // the LZW minimum code size
            i = skip_sub_blocks(gif, i + 1);
            // Code size byte through terminator, so that GifWriter::add can append it as it is.
            image.data = gif.substr(start, i - start);
            return image;
        } else {
            // The trailer 0x3b lands here too: a file that ends before any image throws.
            unreadable();
        }
    }
}

}  // namespace tolva::cu::recording
