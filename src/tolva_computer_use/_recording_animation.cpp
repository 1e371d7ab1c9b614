// Part of tolva_computer_use.recording (recording.cpp): ScreenshotAnimation, the GIF fallback built
// while the task runs. Each screenshot handed to `add` is encoded on the worker pool soon after,
// never on the event loop and never while the caller waits: Pillow decodes it, the kit's encoder
// (_gif_encoder.hpp) quantises and compresses the region that changed since the previous frame
// without the GIL, and the frame's blocks go to a temporary file. What an animation holds between
// frames is the previous frame's fingerprint (a few kilobytes) and that file, which is unlinked as
// soon as it is made: nothing of it outlives the animation, however the process ends.
//
// Frames are encoded one at a time and in order: one job on the pool at most per animation,
// taking the screenshots waiting until there are none. `gif` waits for the screenshots handed in
// so far and gives the animation of all of them; the animation goes on taking frames afterwards.
//
// Screenshots are treated as ScreenshotStitcher treats them: one that cannot be decoded costs only
// its frame, but a first one that cannot be decoded gives no GIF at all; a screenshot of another
// size is fitted to the first one's; a failure of the encoding (or of the file) gives no GIF.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_gif_encoder.hpp"
#include "tolva_computer_use/_recording.hpp"
#include "tolva_computer_use/_recording_gif.hpp"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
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
    bool running = false;
    nb::object job;  // the pool's future of the running job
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
void add_frame(Animation& a, nb::handle screenshot) {
    bool first = !a.writer;
    nb::object image_module = image_module_or_warn();
    if (!image_module.is_valid()) {
        a.spoiled = true;
        return;
    }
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
    if (first) a.file.open_in(rt::utf8(rt::import_attr("tempfile", "gettempdir")()));
    nb::bytes pixels = nb::borrow<nb::bytes>(picture.attr("tobytes")());
    picture.reset();
    RgbView frame{reinterpret_cast<const std::uint8_t*>(pixels.c_str()), static_cast<std::uint32_t>(width),
                  static_cast<std::uint32_t>(height)};
    {
        nb::gil_scoped_release released;
        encode_frame(a, frame);
    }
    ++a.frames;
    a.bytes = a.file.size();
}

// The job on the pool: the waiting screenshots, in order, until there are none.
void run_frames(const AnimationRef& a) {
    for (;;) {
        if (a->waiting.empty() || a->spoiled) {
            a->waiting.clear();
            a->running = false;
            return;
        }
        nb::object shot = std::move(a->waiting.front());
        a->waiting.pop_front();
        try {
            add_frame(*a, shot);
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            if (rt::is_cancellation(failure)) {
                a->running = false;
                throw;
            }
            logger.warning("stitch_failed", "exc_info"_a = rt::exception_object(failure));
            a->spoiled = true;
        }
    }
}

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
    if (a->running) return;
    a->running = true;
    try {
        a->job = rt::in_thread(nb::cpp_function([a]() { run_frames(a); }));
    } catch (...) {
        a->running = false;
        a->waiting.clear();
        throw;
    }
}

rt::Task<nb::object> gif(nb::object self) {
    AnimationRef a = animation_of(self);
    // Shielded: a caller cancelled meanwhile leaves the job running to its end.
    while (a->running) {
        rt::Local job = nb::borrow(rt::cached_import("asyncio", "shield")(a->job));
        co_await job;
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
