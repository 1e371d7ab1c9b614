// Part of tolva_computer_use.recording (recording.cpp): ScreenshotAnimation, the GIF fallback built
// while the task runs. Each screenshot handed to `add` is encoded on the worker pool soon after,
// never on the event loop and never while the caller waits: the kit reads the PNG (Pillow any other
// image), its encoder (_gif_encoder.hpp) quantises and compresses the region that changed since the
// previous frame, all without the GIL, and the frame's blocks go to a temporary file. What an
// animation holds between frames is the previous frame's fingerprint (a few kilobytes) and that
// file, which is unlinked as soon as it is made: nothing of it outlives the animation, however the
// process ends.
//
// An animation's frames are encoded one at a time and in order, in the lane that all animations
// share (below). `gif` waits for the screenshots handed in so far and gives the animation of all
// of them; the animation goes on taking frames afterwards.
//
// Screenshots are treated as ScreenshotStitcher treats them: one that cannot be decoded costs only
// its frame, but a first one that cannot be decoded gives no GIF at all; a screenshot of another
// size is fitted to the first one's; a failure of the encoding (or of the file) gives no GIF.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_gif_encoder.hpp"
#include "tolva_computer_use/_recording.hpp"
#include "tolva_computer_use/_recording_gif.hpp"

#include <algorithm>
#include <atomic>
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
            if (n <= 0)
                throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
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
    // Touched on the loop's thread (with the GIL).
    std::uint16_t delay = 0;
    std::deque<nb::bytes> waiting;
    bool queued = false;   // in the lane's queue
    nb::object settled;    // a future of the loop of the `gif` waiting, set once no frame waits
    bool checked = false;  // whether Pillow was found
    nb::object job_loop;   // the loop that started its latest job
    size_t offered = 0;
    // Set by the frame's job itself as it ends, so that they hold even when its outcome never
    // reaches a loop (the loop closed meanwhile).
    // A frame of it is being encoded, until the loop has the job's outcome: a frame the kit's reader
    // passes on to Pillow is still this animation's next, and no later screenshot may start meanwhile.
    std::atomic<bool> busy = false;
    std::atomic<bool> job_running = false;  // the job itself, cleared by the job as it ends
    std::atomic<bool> spoiled = false;
    std::atomic<size_t> frames = 0;  // the frames written whole
    std::atomic<size_t> bytes = 0;   // the file's size after the last of them
    // Touched by the frame's job only, which runs while `busy` is set.
    std::optional<GifWriter> writer;
    FrameFingerprint previous;
    SpoolFile file;

    Animation() = default;
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;
    // The last reference may go with a job's closure, on a worker without the GIL.
    ~Animation() {
        if (!settled.is_valid() && !job_loop.is_valid() && waiting.empty()) return;
        if (Py_IsFinalizing()) {
            // Too late to give them back: left to the process's end.
            (void)settled.release();
            (void)job_loop.release();
            for (nb::bytes& shot : waiting) (void)shot.release();
            return;
        }
        nb::gil_scoped_acquire gil;
        settled.reset();
        job_loop.reset();
        waiting.clear();
    }
};

using AnimationRef = std::shared_ptr<Animation>;
using Screenshot = nb::bytes;

std::string_view bytes_of(const Screenshot& shot) noexcept { return {shot.c_str(), shot.size()}; }

AnimationRef& animation_of(nb::handle self) {
    nb::object capsule = self.attr("_animation");
    return *static_cast<AnimationRef*>(nb::borrow<nb::capsule>(capsule).data());
}

bool pillow_found() {
    try {
        rt::import_module("PIL.Image");
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        logger.warning(kPillowMissing);
        return false;
    }
}

// Encodes one decoded frame: the region that changed, its colours, its blocks.
void encode_frame(Animation& a, RgbView frame, const std::string& directory) {
    FrameFingerprint fingerprint = FrameFingerprint::of(frame);
    Region region{0, 0, frame.width, frame.height};
    if (!a.writer) {
        a.file.open_in(directory);
        a.writer.emplace(static_cast<std::uint16_t>(frame.width), static_cast<std::uint16_t>(frame.height), 0);
    } else {
        region = changed_region(a.previous, fingerprint);
    }
    IndexedImage image = quantize(frame, region);
    std::string data = lzw_encode(image);
    GifImage block{static_cast<std::uint16_t>(region.width),
                   static_cast<std::uint16_t>(region.height),
                   false,
                   image.table_bits,
                   image.table,
                   data};
    a.writer->add(block, static_cast<std::uint16_t>(region.left), static_cast<std::uint16_t>(region.top), a.delay);
    a.file.append(a.writer->take());
    a.previous = std::move(fingerprint);
}

// The common case, a job without the GIL from start to end: a PNG the kit reads itself, of the
// animation's size. Returns the file's size after the frame, or 0 (having done nothing) for any
// other screenshot, which Pillow then decodes.
size_t add_png_frame(Animation& a, std::string_view png, const std::string& directory) {
    thread_local PngScratch scratch;
    std::optional<RgbView> frame = read_png(png, scratch);
    if (!frame || (a.writer && (frame->width != a.previous.width || frame->height != a.previous.height))) return 0;
    encode_frame(a, *frame, directory);
    return a.file.size();
}

// Any other screenshot, a job with the GIL: decoded by Pillow (and fitted to the animation's
// size), then encoded without the GIL. Returns the file's size after the frame, or 0 for a
// screenshot that could not be decoded (logged; the first one spoils the animation).
size_t add_pillow_frame(Animation& a, nb::handle screenshot, const std::string& directory) {
    bool first = !a.writer;
    nb::object picture;
    try {
        nb::object image_module = rt::import_module("PIL.Image");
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
        return 0;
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
    encode_frame(a, frame, directory);
    return a.file.size();
}

// ---- the lane --------------------------------------------------------------------------------------
//
// Frames are encoded by all but one of the pool's workers at most (two of a larger pool), whatever
// the number of animations, so that the pool's other jobs (the stores' writes a step waits for)
// always find a worker; each frame is a job of its own, so that those jobs never wait behind more
// than one, and animations with frames waiting take turns, one frame each. A PNG frame's job never
// takes the GIL (the pool takes it once, to hand the outcome to the loop) and reads the screenshot
// in place: with many runs the loop would otherwise hand the GIL to the workers several times a
// frame. The lane is the process's, touched on the loop's thread only but for the count of
// running jobs.

struct Lane {
    std::deque<AnimationRef> ready;
    std::atomic<size_t> running = 0;  // the jobs started and not ended, counted down by each job
};

Lane& lane() {
    static Lane* the_lane = new Lane();  // never destroyed: the interpreter may be gone by then
    return *the_lane;
}

size_t lane_width() {
    size_t workers = rt::worker_count();
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    return std::max<size_t>(1, workers > 4 ? workers - 2 : workers - 1);
}

// Wakes the `gif` waiting for the animation.
void settle(Animation& a) {
    if (!a.settled.is_valid()) return;
    nb::object settled = std::move(a.settled);
    a.settled = nb::object();
    try {
        if (!rt::truthy(settled.attr("done")())) settled.attr("set_result")(nb::none());
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        // A future of a loop that has closed: nobody waits for it any more.
    }
}

void start_lane_jobs();

// Ends a frame's job, on its worker: whatever became of the frame, the lane has room for another
// job. The animation stays busy until the loop has the outcome (frame_done), which may still be a
// Pillow frame to come before the next screenshot.
class JobEnd {
public:
    explicit JobEnd(Animation& a) noexcept : a_(a) {}
    JobEnd(const JobEnd&) = delete;
    JobEnd& operator=(const JobEnd&) = delete;
    ~JobEnd() {
        a_.job_running = false;
        --lane().running;
    }

private:
    Animation& a_;
};

// A frame's job, `add` being one of the two ways to a frame: the frame's outcome is in the
// animation before the job ends.
template <class Add>
size_t frame_job(Animation& a, Add&& add) {
    JobEnd end(a);
    try {
        size_t size = add();
        if (size > 0) {
            a.bytes = size;
            ++a.frames;
        }
        return size;
    } catch (...) {
        a.spoiled = true;
        throw;
    }
}

void requeue_or_settle(const AnimationRef& a) {
    if (!a->spoiled && !a->waiting.empty()) {
        lane().ready.push_back(a);
        a->queued = true;
    } else {
        a->waiting.clear();
        settle(*a);
    }
}

// Back on the loop's thread once a frame's job has ended, with its outcome: the file's size after
// the frame, 0 for a screenshot left to Pillow (or skipped by it), or the job's failure.
void frame_done(const AnimationRef& a, const Screenshot& shot, bool by_pillow, nb::object job) {
    a->busy = false;
    if (rt::truthy(job.attr("cancelled")())) {
        a->spoiled = true;
    } else if (nb::object failure = job.attr("exception")(); !failure.is_none()) {
        logger.warning("stitch_failed", "exc_info"_a = failure);
    } else if (nb::cast<size_t>(job.attr("result")()) == 0 && !by_pillow && !a->spoiled) {
        // Left to Pillow, before the animation's next screenshot.
        a->busy = true;
        a->job_running = true;
        a->job_loop = rt::cached_import("asyncio", "get_running_loop")();
        ++lane().running;
        std::string directory = a->writer ? std::string() : rt::utf8(rt::import_attr("tempfile", "gettempdir")());
        nb::object again = rt::in_thread(nb::cpp_function(
            [a, shot, directory]() { return frame_job(*a, [&] { return add_pillow_frame(*a, shot, directory); }); }));
        again.attr("add_done_callback")(
            nb::cpp_function([a, shot](nb::object done) { frame_done(a, shot, true, std::move(done)); }));
        return;
    }
    requeue_or_settle(a);
    start_lane_jobs();
}

void start_lane_jobs() {
    Lane& l = lane();
    size_t width = lane_width();
    while (l.running < width && !l.ready.empty()) {
        AnimationRef a = std::move(l.ready.front());
        l.ready.pop_front();
        a->queued = false;
        if (a->spoiled || a->waiting.empty()) {
            requeue_or_settle(a);
            continue;
        }
        Screenshot shot = std::move(a->waiting.front());
        a->waiting.pop_front();
        std::string directory = a->writer ? std::string() : rt::utf8(rt::import_attr("tempfile", "gettempdir")());
        a->busy = true;
        a->job_running = true;
        a->job_loop = rt::cached_import("asyncio", "get_running_loop")();
        ++l.running;
        nb::object job;
        try {
            // The job reads the screenshot in place: its future's callback, which holds it, lives
            // on until the job has ended (a job whose future is cancelled first never runs).
            job = rt::to_thread([a, png = bytes_of(shot), directory]() {
                return frame_job(*a, [&] { return add_png_frame(*a, png, directory); });
            });
            job.attr("add_done_callback")(
                nb::cpp_function([a, shot](nb::object done) { frame_done(a, shot, false, std::move(done)); }));
        } catch (...) {
            if (!job.is_valid()) {
                --l.running;
                a->busy = false;
                a->job_running = false;
            }
            a->spoiled = true;
            settle(*a);
            throw;
        }
    }
}

bool pending(const Animation& a) { return a.queued || a.busy || !a.waiting.empty(); }

// Puts the animation in the lane's queue when it has frames waiting and is in neither the queue
// nor a job: after `add`, and for frames a closed loop left behind.
void enqueue(const AnimationRef& a) {
    if (a->queued || a->busy || a->waiting.empty()) return;
    lane().ready.push_back(a);
    a->queued = true;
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
    if (!a->checked) {
        // Pillow is what the fallback needs, as the stitcher does, even where the kit reads the PNGs.
        a->checked = true;
        if (!pillow_found()) a->spoiled = true;
    }
    if (a->spoiled) return;
    a->waiting.push_back(nb::borrow<nb::bytes>(screenshot));
    enqueue(a);
    start_lane_jobs();
}

rt::Task<nb::object> gif(nb::object self) {
    AnimationRef a = animation_of(self);
    rt::Local loop = rt::cached_import("asyncio", "get_running_loop")();
    while (pending(*a)) {
        if (a->busy && !a->job_loop.is(loop)) {
            // A job started by a loop that has closed since: its end is told to nobody, so it is
            // watched for; then frames it left waiting are started by this loop.
            if (a->job_running) {
                rt::Local pause = rt::cached_import("asyncio", "sleep")(0.01);
                co_await pause;
                continue;
            }
            a->busy = false;
        }
        if (!a->spoiled) enqueue(a);
        start_lane_jobs();
        if (!pending(*a)) break;
        // Shielded: a caller cancelled meanwhile leaves the future for the lane to set.
        if (!a->settled.is_valid()) a->settled = loop.attr("create_future")();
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
    b.doc(
        "An animated GIF of step screenshots, built while the task runs: each screenshot added is encoded on "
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
    b.def_property(
        "offered", [](nb::object self) { return animation_of(self)->offered; }, "How many screenshots were handed in.");
    b.def_property(
        "frames", [](nb::object self) { return animation_of(self)->frames.load(); },
        "How many frames the GIF holds so far.");
    b.def_property(
        "size", [](nb::object self) { return animation_of(self)->bytes.load(); }, "The GIF's size so far, in bytes.");
    b.build();
}

}  // namespace tolva::cu::recording
