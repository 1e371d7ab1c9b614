// Part of tolva_computer_use.recording (recording.cpp): ScreenshotAnimation's GIF file, the frames
// it keeps and its tail (see _recording_animation.cpp for the rules), and the frames' jobs that
// decode a screenshot and encode it into the file.
#include "tolva_computer_use/_recording_animation.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::recording::animation {

namespace {

// ---- the file: kept frames and the tail --------------------------------------------------------------
//
// Each of these runs where the file may be written: in the animation's job, or on the loop's
// thread while no job runs.

void publish(Animation& a) {
    a.frames = a.current.frames;
    a.bytes = a.current.end;
}

void append_block(Animation& a, const IndexedImage& image, Region region, std::uint32_t delay) {
    std::string data = lzw_encode(image);
    GifImage block{static_cast<std::uint16_t>(region.width),
                   static_cast<std::uint16_t>(region.height),
                   false,
                   image.table_bits,
                   image.table,
                   data};
    a.writer->add(block, static_cast<std::uint16_t>(region.left), static_cast<std::uint16_t>(region.top),
                  static_cast<std::uint16_t>(delay));
    size_t at = a.file.size() + a.writer->delay_at();
    a.file.append(a.writer->take());
    a.current.end = a.file.size();
    a.current.delay_at = at;
    a.current.delay = delay;
    a.current.time += delay;
    ++a.current.frames;
}

// The picture shown, again: its top-left pixel drawn over itself.
void append_repeat(Animation& a, std::uint32_t delay) {
    RgbView corner{a.current.corner, 1, 1, 0};
    Region region{0, 0, 1, 1};
    append_block(a, quantize(corner, region), region, delay);
}

// Shows the file's last frame `time` longer: its delay as far as the format holds, then repeats.
void extend(Animation& a, std::uint64_t time) {
    if (time == 0 || a.current.frames == 0) return;
    std::uint64_t room = std::min<std::uint64_t>(time, kMostDelay - a.current.delay);
    if (room) {
        auto delay = static_cast<std::uint32_t>(a.current.delay + room);
        const char le[2] = {static_cast<char>(delay & 0xff), static_cast<char>(delay >> 8)};
        a.file.patch(a.current.delay_at, std::string_view(le, 2));
        a.current.delay = delay;
        a.current.time += room;
        time -= room;
    }
    while (time) {
        auto delay = static_cast<std::uint32_t>(std::min<std::uint64_t>(time, kMostDelay));
        append_repeat(a, delay);
        time -= delay;
    }
}

// Before the next frame: the tail stays when it was chosen and the GIF is within its bytes (the
// first frame always stays); otherwise it is cut off, its time going to the frame before it.
void settle_tail(Animation& a) {
    if (!a.tail) return;
    a.tail = false;
    if (a.kept.frames == 0 || (a.tail_chosen && a.current.end <= a.max_bytes)) {
        a.kept = a.current;
        return;
    }
    std::uint64_t time = a.current.time - a.kept.time;
    a.file.truncate(a.kept.end);
    a.current = a.kept;
    extend(a, time);
    a.kept = a.current;
}

// A decoded screenshot becomes the tail: the region that changed since the picture shown, its
// colours, its blocks.
void write_frame(Animation& a, RgbView frame, const std::string& directory, std::uint64_t delay, bool chosen) {
    FrameFingerprint fingerprint = FrameFingerprint::of(frame);
    Region region{0, 0, frame.width, frame.height};
    if (!a.writer) {
        a.file.open_in(directory);
        a.writer.emplace(static_cast<std::uint16_t>(frame.width), static_cast<std::uint16_t>(frame.height), 0);
        a.file.append(a.writer->take());  // the header
        a.kept.end = a.current.end = a.file.size();
    } else {
        settle_tail(a);
        region = changed_region(a.current.picture, fingerprint);
    }
    IndexedImage image = quantize(frame, region);
    auto shown = static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, kMostDelay));
    append_block(a, image, region, shown);
    std::memcpy(a.current.corner, frame.pixels, 3);
    a.current.picture = std::move(fingerprint);
    extend(a, delay - shown);
    a.tail = true;
    a.tail_chosen = chosen;
    ++a.encoded;
    publish(a);
}

}  // namespace

// ---- frames' jobs ------------------------------------------------------------------------------------

// The bytes of a parked screenshot, read back on the worker into a buffer kept by the thread.
std::string_view unpark(const Parked& parked) {
    thread_local std::string buffer;
    buffer.resize(parked.size);
    parked.file->read_into(parked.size, buffer.data());
    return buffer;
}

// The common case, a job without the GIL from start to end: a PNG the kit reads itself, of the
// animation's size. Returns the file's size after the frame, kDamaged or kTooLarge for a PNG
// skipped, or 0 (having done nothing) for any other screenshot, which Pillow then decodes.
long long add_png_frame(Animation& a, std::string_view png, const std::string& directory, std::uint64_t delay,
                        bool chosen) {
    thread_local PngScratch scratch;
    struct Trim {
        PngScratch& s;
        ~Trim() { s.trim(); }
    } trim{scratch};
    PngRead read = read_png(png, scratch);
    if (read.status == PngRead::Damaged) return kDamaged;
    if (read.status == PngRead::TooLarge) return kTooLarge;
    RgbView frame = read.frame;
    if (read.status != PngRead::Read ||
        (a.writer && (frame.width != a.current.picture.width || frame.height != a.current.picture.height))) {
        return 0;
    }
    write_frame(a, frame, directory, delay, chosen);
    return static_cast<long long>(a.file.size());
}

// Any other screenshot, a job with the GIL: decoded by Pillow (and fitted to the animation's
// size), then encoded without the GIL. Returns the file's size after the frame, or kNotImage for
// a screenshot that could not be decoded (logged; the first one spoils the animation).
long long add_pillow_frame(Animation& a, nb::handle screenshot, const std::string& directory, std::uint64_t delay,
                           bool chosen) {
    bool first = !a.writer;
    nb::object picture;
    try {
        nb::object image_module = rt::import_module("PIL.Image");
        picture = decode_rgb(image_module, screenshot);
        if (!first) {
            // A screenshot of another size (the screen was resized) is fitted to the animation.
            nb::object canvas = nb::make_tuple(a.current.picture.width, a.current.picture.height);
            if (!rt::equals(picture.attr("size"), canvas)) picture = picture.attr("resize")(canvas);
        }
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        nb::object failure = nb::borrow(e.value());
        if (first) {
            logger.warning("stitch_first_frame_corrupt", "reason"_a = "not_an_image", "exc_info"_a = failure);
            spoil(a, "the first step screenshot is no image Pillow reads");
        } else {
            logger.warning("animation_frame_skipped", "reason"_a = "not_an_image", "exc_info"_a = failure);
        }
        return kNotImage;
    }
    nb::object size = picture.attr("size");
    long width = nb::cast<long>(size[0]), height = nb::cast<long>(size[1]);
    if (width > 65535 || height > 65535) {
        rt::raise(PyExc_ValueError, "A GIF holds at most 65535 x 65535 pixels; the screenshots are " +
                                        std::to_string(width) + " x " + std::to_string(height) + ".");
    }
    nb::bytes pixels = nb::borrow<nb::bytes>(picture.attr("tobytes")());
    picture.reset();
    RgbView frame{reinterpret_cast<const std::uint8_t*>(pixels.c_str()), static_cast<std::uint32_t>(width),
                  static_cast<std::uint32_t>(height)};
    nb::gil_scoped_release released;
    write_frame(a, frame, directory, delay, chosen);
    return static_cast<long long>(a.file.size());
}

void spoil(Animation& a, std::string why) {
    a.spoiled = true;
    if (a.failure.empty()) a.failure = std::move(why);
}

// Gives the file's last frame the time owed to it, once no job writes to the file; on the loop's
// thread.
void pay_owed(Animation& a) {
    if (a.owed == 0 || a.busy || a.frames == 0 || a.spoiled) return;
    try {
        extend(a, a.owed);
    } catch (const std::exception& e) {
        logger.warning("stitch_failed", "error"_a = e.what());
        spoil(a, e.what());
        return;
    }
    a.owed = 0;
    publish(a);
}

// Logs a screenshot that becomes no frame; a first one spoils the animation (no GIF at all). The
// caller gives its time to the frame before it.
void skip(Animation& a, const char* reason, bool first) {
    if (first) {
        logger.warning("stitch_first_frame_corrupt", "reason"_a = reason);
        spoil(a, "the first step screenshot could not be read (" + std::string(reason) + ")");
    } else {
        logger.warning("animation_frame_skipped", "reason"_a = reason);
    }
}

// The mark of an unchanged screenshot, on the loop's thread while no job writes to the file: the
// frame before shown again, or longer, or nothing when the screenshot it repeats became no frame.
void add_repeat(Animation& a, std::uint64_t delay, bool chosen) {
    if (a.last_skip) {
        skip(a, a.last_skip, false);
        a.owed += delay;
        pay_owed(a);
        return;
    }
    if (a.current.frames == 0) {
        a.owed += delay;  // for the first frame, once there is one
        return;
    }
    try {
        if (a.tail && !a.tail_chosen) {
            // The tail is not to stay: the same picture shows on, chosen now if the mark is.
            extend(a, delay);
            a.tail_chosen = chosen;
        } else {
            settle_tail(a);
            auto shown = static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, kMostDelay));
            append_repeat(a, shown);
            extend(a, delay - shown);
            a.tail = true;
            a.tail_chosen = chosen;
        }
    } catch (const std::exception& e) {
        logger.warning("stitch_failed", "error"_a = e.what());
        spoil(a, e.what());
        return;
    }
    publish(a);
}

// The first `size` bytes of `file`, then `trailer`: read without the GIL straight into the bytes
// object returned, with no copy on the way (a GIF may be tens of megabytes).
nb::bytes file_bytes(const SpoolFile& file, size_t size, std::string_view trailer) {
    nb::bytes out(nullptr, size + trailer.size());  // not filled yet
    char* data = PyBytes_AS_STRING(out.ptr());
    {
        nb::gil_scoped_release released;
        file.read_into(size, data);
    }
    std::memcpy(data + size, trailer.data(), trailer.size());
    return out;
}

// A screenshot's bytes for Pillow, read back from its file when it was parked.
nb::object screenshot_bytes(const Shot& shot) {
    if (!shot.parked) return shot.bytes;
    return file_bytes(*shot.parked->file, shot.size);
}

std::string temporary_directory() { return rt::utf8(rt::import_attr("tempfile", "gettempdir")()); }

}  // namespace tolva::cu::recording::animation
