// Part of tolva_computer_use.recording (recording.cpp): the GIF blocks that ScreenshotStitcher and
// ScreenshotAnimation write. For the stitcher, Pillow encodes each region as a GIF file of its own;
// the animation takes that file's image: its colour table becomes the frame's local table, and its
// compressed data is copied unchanged. The animation's images are the kit's own (_gif_encoder.hpp).
// Plain bytes, no Python: nothing here needs the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tolva::cu::recording {

struct GifImage {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool interlaced = false;
    std::uint8_t table_bits = 0;  // the table holds 2^(table_bits + 1) colours
    std::string_view table;
    std::string_view data;  // LZW minimum code size, sub-blocks, block terminator
};

// The first image of a GIF file, viewing its bytes. A file that cannot be read back raises
// std::runtime_error.
GifImage first_image(std::string_view gif);

// An animated GIF written frame by frame: the logical screen, the loop count, then per frame a
// graphic control extension (its delay; disposal "leave in place", so a frame that covers only the
// region that changed shows the whole picture) and the image with its local colour table.
class GifWriter {
public:
    GifWriter(std::uint16_t width, std::uint16_t height, std::uint16_t loop) {
        out_ = "GIF89a";
        put16(width);
        put16(height);
        out_.push_back('\0');  // no global colour table: every frame has its own
        out_.push_back('\0');  // background colour index
        out_.push_back('\0');  // pixel aspect ratio
        out_ += "\x21\xff\x0bNETSCAPE2.0\x03\x01";
        put16(loop);
        out_.push_back('\0');
    }

    void add(const GifImage& image, std::uint16_t left, std::uint16_t top, std::uint16_t delay) {
        delay_at_ = out_.size() + 4;
        out_ += "\x21\xf9\x04";
        out_.push_back(0x04);  // disposal 1, no transparency
        put16(delay);
        out_.push_back('\0');
        out_.push_back('\0');
        out_.push_back(0x2c);
        put16(left);
        put16(top);
        put16(image.width);
        put16(image.height);
        out_.push_back(static_cast<char>(0x80 | (image.interlaced ? 0x40 : 0) | image.table_bits));
        out_.append(image.table);
        out_.append(image.data);
        ++frames_;
    }

    size_t frames() const noexcept { return frames_; }
    // Where the last frame's delay (two bytes, little-endian) stands in what the next take gives.
    size_t delay_at() const noexcept { return delay_at_; }
    // What was written since the last take (the header and the frames so far, at first), for a
    // writer whose file grows frame by frame.
    std::string take() { return std::exchange(out_, std::string()); }
    std::string finish() {
        out_.push_back(0x3b);
        return std::move(out_);
    }

private:
    void put16(std::uint16_t v) {
        out_.push_back(static_cast<char>(v & 0xff));
        out_.push_back(static_cast<char>(v >> 8));
    }
    std::string out_;
    size_t frames_ = 0;
    size_t delay_at_ = 0;
};

}  // namespace tolva::cu::recording
