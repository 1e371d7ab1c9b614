// Part of tolva_computer_use.recording (recording.cpp): ScreenshotAnimation, the GIF fallback built
// while the task runs. Each screenshot handed to `add` is encoded on the worker pool soon after,
// never on the event loop and never while the caller waits: the kit reads the PNG (Pillow any other
// image), its encoder (_gif_encoder.hpp) quantises and compresses the region that changed since the
// previous frame, all without the GIL, and the frame's blocks go to a temporary file. What an animation holds between
// frames is the previous frame's fingerprint (a few kilobytes) and that file, which is unlinked as
// soon as it is made: nothing of it outlives the animation, however the process ends.
//
// An animation's frames are encoded one at a time and in order, in the lane that all animations
// share (below). `gif` waits for the screenshots handed in
// so far and gives the animation of all of them; the animation goes on taking frames afterwards.
//
// Screenshots are treated as ScreenshotStitcher treats them: one that cannot be decoded costs only
// its frame, but a first one that cannot be decoded gives no GIF at all; a screenshot of another
// size is fitted to the first one's; a failure of the encoding (or of the file) gives no GIF.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_gif_encoder.hpp"
#include "tolva_computer_use/_recording.hpp"
#include "tolva_computer_use/_recording_gif.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::recording {

namespace {

// An unlinked temporary file, closed with its owner.
class SpoolFile {
public:
    SpoolFile() = default;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    void open_in(const std::string& directory) {
        std::string name = directory + "/tolvacu-animation-XXXXXX";
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot make the animation's file");
        ::unlink(name.c_str());
    }

    void append(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot write the animation's file");
            bytes.remove_prefix(static_cast<size_t>(n));
            size_ += static_cast<size_t>(n);
        }
    }

    // The file's first `size` bytes; what is appended meanwhile lies beyond them.
    std::string read(size_t size) const {
        std::string out(size, '\0');
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd_, out.data() + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                                "cannot read the animation's file");
            done += static_cast<size_t>(n);
        }
        return out;
    }

    size_t size() const noexcept { return size_; }

private:
    int fd_ = -1;
    size_t size_ = 0;
};

struct Animation {
    // Touched with the GIL held.
    std::uint16_t delay = 0;
    std::deque<nb::object> waiting;
    bool queued = false;  // in the lane's queue
    bool busy = false;    // a frame of it is being encoded
    nb::object settled;   // a future of the loop of the `gif` waiting, set once no frame waits
    bool spoiled = false;
    size_t offered = 0;
    // The frames written whole, and the file's size after the last of them.
    size_t frames = 0;
    size_t bytes = 0;
    // Touched by the one running job only, without the GIL.
    std::optional<GifWriter> writer;
    FrameFingerprint previous;
    SpoolFile file;
};

using AnimationRef = std::shared_ptr<Animation>;

AnimationRef& animation_of(nb::handle self) {
    nb::object capsule = self.attr("_animation");
    return *static_cast<AnimationRef*>(nb::borrow<nb::capsule>(capsule).data());
}

nb::object image_module_or_warn() {
    try {
        return rt::import_module("PIL.Image");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        logger.warning(kPillowMissing);
        return nb::object();
    }
}

// Encodes one decoded frame, without the GIL: the region that changed, its colours, its blocks.
void encode_frame(Animation& a, RgbView frame) {
    FrameFingerprint fingerprint = FrameFingerprint::of(frame);
    Region region{0, 0, frame.width, frame.height};
    if (!a.writer) {
        a.writer.emplace(static_cast<std::uint16_t>(frame.width), static_cast<std::uint16_t>(frame.height), 0);
    } else {
        region = changed_region(a.previous, fingerprint);
    }
    IndexedImage image = quantize(frame, region);
    std::string data = lzw_encode(image);
    GifImage block{static_cast<std::uint16_t>(region.width), static_cast<std::uint16_t>(region.height), false,
                   image.table_bits, image.table, data};
    a.writer->add(block, static_cast<std::uint16_t>(region.left), static_cast<std::uint16_t>(region.top), a.delay);
    a.file.append(a.writer->take());
    a.previous = std::move(fingerprint);
}

// One screenshot, GIL held: decoded by Pillow, then encoded without the GIL.
// The common case, without the GIL from reading to writing: a PNG the kit reads itself, of the
// animation's size. False, having done nothing, for any other screenshot.
bool add_png_frame(Animation& a, nb::handle screenshot, const std::string& directory) {
    std::string_view png(PyBytes_AS_STRING(screenshot.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(screenshot.ptr())));
    bool first = !a.writer;
    nb::gil_scoped_release released;
    std::optional<RgbFrame> frame = read_png(png);
    if (!frame || (!first && (frame->width != a.previous.width || frame->height != a.previous.height))) return false;
    if (first) a.file.open_in(directory);
    encode_frame(a, frame->view());
    return true;
}

// Any other screenshot: decoded by Pillow (and fitted to the animation's size), then encoded
// without the GIL.
void add_pillow_frame(Animation& a, nb::handle image_module, nb::handle screenshot, const std::string& directory) {
    bool first = !a.writer;
    nb::object picture;
    try {
        picture = decode_rgb(image_module, screenshot);
        if (!first) {
            // A screenshot of another size (the screen was resized) is fitted to the animation.
            nb::object canvas = nb::make_tuple(a.previous.width, a.previous.height);
            if (!rt::equals(picture.attr("size"), canvas)) picture = picture.attr("resize")(canvas);
        }
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        if (first) {
            logger.warning("stitch_first_frame_corrupt", "exc_info"_a = nb::borrow(e.value()));
            a.spoiled = true;
        } else {
            logger.debug("stitch_frame_skipped", "exc_info"_a = nb::borrow(e.value()));
        }
        return;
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
    if (first) a.file.open_in(directory);
    encode_frame(a, frame);
}

void add_frame(Animation& a, nb::handle screenshot) {
    // Pillow is what the fallback needs, as the stitcher does, even where the kit reads the PNGs.
    nb::object image_module = image_module_or_warn();
    if (!image_module.is_valid()) {
        a.spoiled = true;
        return;
    }
    std::string directory = a.writer ? std::string() : rt::utf8(rt::import_attr("tempfile", "gettempdir")());
    size_t before = a.file.size();
    if (!add_png_frame(a, screenshot, directory)) add_pillow_frame(a, image_module, screenshot, directory);
    if (a.file.size() == before) return;  // skipped
    ++a.frames;
    a.bytes = a.file.size();
}

// ---- the lane --------------------------------------------------------------------------------------
//
// Frames are encoded by at most half the worker pool at a time, whatever the number of animations,
// so that the pool's other jobs (the stores' writes a step waits for) always find a free worker.
// Animations with frames waiting queue in the lane and take turns, one frame each: a long task
// cannot hold up the frames of the others. Its state is the process's, touched with the GIL held.

struct Lane {
    std::deque<AnimationRef> ready;
    size_t running = 0;
};

Lane& lane() {
    static Lane* the_lane = new Lane();  // never destroyed: the interpreter may be gone by then
    return *the_lane;
}

size_t lane_width() {
    size_t workers = rt::worker_count();
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    return std::max<size_t>(1, workers - 1);
}

// Wakes the `gif` waiting for the animation, on its loop's thread.
void settle(Animation& a) {
    if (!a.settled.is_valid()) return;
    nb::object settled = std::move(a.settled);
    a.settled = nb::object();
    try {
        nb::object loop = settled.attr("get_loop")();
        loop.attr("call_soon_threadsafe")(nb::cpp_function([settled]() {
            if (!rt::truthy(settled.attr("done")())) settled.attr("set_result")(nb::none());
        }));
    } catch (nb::python_error& e) {
        // The loop has closed: nobody waits any more.
        logger.debug("animation_waiter_gone", "exc_info"_a = nb::borrow(e.value()));
    }
}

// A job of the lane: one frame of the first animation in the queue, then the next, until none waits.
void run_lane() {
    Lane& l = lane();
    for (;;) {
        if (l.ready.empty()) {
            --l.running;
            return;
        }
        AnimationRef a = std::move(l.ready.front());
        l.ready.pop_front();
        a->queued = false;
        if (!a->spoiled && !a->waiting.empty()) {
            nb::object shot = std::move(a->waiting.front());
            a->waiting.pop_front();
            a->busy = true;
            try {
                add_frame(*a, shot);
            } catch (...) {
                std::exception_ptr failure = std::current_exception();
                if (rt::is_cancellation(failure)) {
                    a->busy = false;
                    --l.running;
                    throw;
                }
                logger.warning("stitch_failed", "exc_info"_a = rt::exception_object(failure));
                a->spoiled = true;
            }
            a->busy = false;
        }
        if (!a->spoiled && !a->waiting.empty()) {
            l.ready.push_back(a);
            a->queued = true;
        } else {
            a->waiting.clear();
            settle(*a);
        }
    }
}

void start_lane_jobs() {
    Lane& l = lane();
    size_t width = lane_width();
    while (l.running < width && !l.ready.empty()) {
        ++l.running;
        try {
            (void)rt::in_thread(nb::cpp_function(&run_lane));
        } catch (...) {
            --l.running;
            throw;
        }
    }
}

bool pending(const Animation& a) { return a.queued || a.busy || !a.waiting.empty(); }

void init_animation_object(nb::object self, nb::object frame_duration_ms) {
    auto a = std::make_shared<Animation>();
    a->delay = delay_of(frame_duration_ms);
    auto* kept = new AnimationRef(std::move(a));
    self.attr("_animation") = nb::capsule(kept, [](void* p) noexcept { delete static_cast<AnimationRef*>(p); });
}

void add(nb::object self, nb::object screenshot) {
    if (!PyBytes_Check(screenshot.ptr())) {
        rt::raise(PyExc_TypeError, "screenshot must be the bytes of an image, not " + rt::type_name_of(screenshot));
    }
    AnimationRef a = animation_of(self);
    ++a->offered;
    if (a->spoiled) return;
    a->waiting.push_back(screenshot);
    if (!a->queued && !a->busy) {
        lane().ready.push_back(a);
        a->queued = true;
    }
    start_lane_jobs();
}

rt::Task<nb::object> gif(nb::object self) {
    AnimationRef a = animation_of(self);
    // Shielded: a caller cancelled meanwhile leaves the future for the lane to set.
    while (pending(*a)) {
        if (!a->settled.is_valid()) a->settled = rt::cached_import("asyncio", "get_running_loop")().attr("create_future")();
        rt::Local settled = rt::cached_import("asyncio", "shield")(a->settled);
        co_await settled;
    }
    if (a->spoiled || a->frames == 0) co_return nb::none();
    size_t frames = a->frames, bytes = a->bytes;
    rt::Local read = rt::in_thread(nb::cpp_function([a, bytes]() {
        std::string out;
        {
            nb::gil_scoped_release released;
            out = a->file.read(bytes);
            out.push_back(0x3b);  // the trailer
        }
        return nb::bytes(out.data(), out.size());
    }));
    rt::Local data = co_await read;
    logger.debug("animation_made", "frames"_a = frames, "bytes"_a = nb::len(data));
    co_return nb::make_tuple(data, "gif");
}

}  // namespace

void init_animation(nb::module_ m) {
    rt::ClassBuilder b("ScreenshotAnimation", m);
    b.doc("An animated GIF of step screenshots, built while the task runs: each screenshot added is encoded on "
          "the worker pool, in order, keeping only what the next frame needs.");
    b.def("__init__", "self, frame_duration_ms=500", &init_animation_object,
          rt::doc("An empty animation whose frames each show for frame_duration_ms (ValueError for a duration "
                  "the format cannot hold)."));
    b.def("add", "self, screenshot", &add,
          rt::doc("Hand in the next screenshot (the bytes of an image); it is encoded on the worker pool, and "
                  "this returns at once."));
    b.def("gif", "self", &gif,
          rt::doc("Wait for the screenshots handed in so far and return the endlessly looping animation of "
                  "them: (the GIF's bytes, \"gif\"), or None when there is no frame or the GIF could not be "
                  "made (logged). Frames may still be added afterwards."));
    b.def_property("offered", [](nb::object self) { return animation_of(self)->offered; },
                   "How many screenshots were handed in.");
    b.def_property("frames", [](nb::object self) { return animation_of(self)->frames; },
                   "How many frames the GIF holds so far.");
    b.def_property("size", [](nb::object self) { return animation_of(self)->bytes; },
                   "The GIF's size so far, in bytes.");
    b.build();
}

}  // namespace tolva::cu::recording
