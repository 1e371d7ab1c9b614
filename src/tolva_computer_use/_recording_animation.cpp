// Part of tolva_computer_use.recording (recording.cpp): ScreenshotAnimation, the GIF fallback built
// while the task runs. Each screenshot handed to `add` is encoded on the worker pool soon after,
// never on the event loop and never while the caller waits: the kit reads the PNG (Pillow any other
// image), its encoder (_gif_encoder.hpp) quantises and compresses the region that changed since the
// frame shown before, all without the GIL, and the frame's blocks go to a temporary file. What an
// animation holds between frames is the shown picture's fingerprint (a few kilobytes) and that
// file, which is unlinked as soon as it is made: nothing of it outlives the animation, however the
// process ends.
//
// One rule decides what the GIF shows, whatever thins it:
//  - The newest screenshot is always the last frame. The newest frame written is the file's tail:
//    when the next frame comes, the tail stays for good if it was chosen (below), else it is cut
//    off the file and the next takes its place.
//  - Every screenshot handed in counts its time (frame_duration_ms). One that becomes no frame of
//    its own, for whatever reason, gives its time to the frame shown before it, so the GIF at any
//    moment shows the last screenshot kept that was taken by then, and lasts the duration times the
//    screenshots handed in. A delay longer than the format holds (655.35 s) goes on in repeats of
//    the frame (its top-left pixel drawn over itself).
//  - Chosen to stay: every screenshot up to _MAX_FRAMES chosen, then every second for half as many
//    more, then every fourth, and so on, so that a long task's GIF spans the whole task while
//    growing ever more slowly; none past _MAX_BYTES of GIF (the first frame always stays).
//  - A screenshot whose bytes are those of the one before it is known at once by a hash of them: it
//    becomes a repeat of the frame before without being read (or, when that frame is a tail that
//    is not to stay, simply shows it on for longer).
//  - Skipped with a warning ("animation_frame_skipped" with its reason), its time going to the frame
//    before: an empty screenshot ("empty"), one larger than all animations may hold waiting
//    ("oversized"), a damaged PNG ("damaged"), one declaring more pixels than Pillow opens
//    ("too_large"), one that no reader can decode ("not_an_image"). A first screenshot that is
//    skipped gives no GIF at all ("stitch_first_frame_corrupt", with the reason), as with the
//    stitcher; a screenshot of another size is fitted to the first one's; a failure of the encoding
//    (or of the file) gives no GIF.
//
// An animation's frames are encoded one at a time and in order, in the lane that all animations
// share (below). An animation that falls behind keeps the screenshot next in line and the newest,
// and drops those between. The screenshots waiting in all animations together are held to
// kMaxHeldBytes: beyond it animations keep only their newest, and then the newest are parked in
// unlinked files (those of other animations first) until their turn comes, so that no animation
// loses its newest and memory stays bounded; each animation keeps a park file for the next, as
// writing over a file's pages is a fraction of the cost of a new file's. `gif` waits for the
// screenshots handed in so far (of those waiting then, only the newest is encoded, so the wait is
// for a frame or two) and gives the animation of them; the animation goes on taking frames
// afterwards.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_gif_encoder.hpp"
#include "tolva_computer_use/_recording.hpp"
#include "tolva_computer_use/_recording_gif.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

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
        patch(size_, bytes);
        size_ += bytes.size();
    }

    // The file's first `size` bytes, into `out` (room for them); what is appended meanwhile lies
    // beyond them.
    void read_into(size_t size, char* out) const {
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                        "cannot read the animation's file");
            done += static_cast<size_t>(n);
        }
    }

    // Writes `bytes` at `offset`, over what is there or past the end.
    void patch(size_t offset, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                        "cannot write the animation's file");
            bytes.remove_prefix(static_cast<size_t>(n));
            offset += static_cast<size_t>(n);
        }
    }

    // Cuts the file back to its first `size` bytes.
    void truncate(size_t size) {
        while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "cannot cut the animation's file");
        }
        size_ = size;
    }

    size_t size() const noexcept { return size_; }

private:
    int fd_ = -1;
    size_t size_ = 0;
};

// The screenshots waiting across all animations are held to this many bytes; a screenshot larger
// than that alone is skipped.
constexpr size_t kMaxHeldBytes = size_t{16} << 20;
// An animation's own screenshots waiting: the next in line and the newest; and the marks of
// unchanged ones between them (no bytes held), each a frame of its own up to this many.
constexpr size_t kMaxWaiting = 2;
constexpr size_t kMaxMarks = 64;
constexpr std::uint32_t kMostDelay = 65535;
// What the GIF keeps for good, by default (the class's _MAX_FRAMES and _MAX_BYTES).
constexpr size_t kMaxFrames = 120;
constexpr size_t kMaxBytes = size_t{64} << 20;

// The files an animation parks screenshots in, kept and used again: writing over pages a file
// already has costs a fraction of making a file and filling fresh pages, on the loop's thread.
struct ParkFiles {
    std::mutex lock;
    std::vector<std::unique_ptr<SpoolFile>> idle;
};
constexpr size_t kIdleParkFiles = 1;

// A parked screenshot's file: its first `size` bytes are the screenshot. Back among the idle files
// when done with (on whichever thread lets it go).
struct Parked {
    std::shared_ptr<ParkFiles> home;
    std::unique_ptr<SpoolFile> file;
    size_t size = 0;

    Parked(std::shared_ptr<ParkFiles> h, std::unique_ptr<SpoolFile> f, size_t n)
        : home(std::move(h)), file(std::move(f)), size(n) {}
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
    ~Parked() {
        std::lock_guard<std::mutex> guard(home->lock);
        if (home->idle.size() < kIdleParkFiles) home->idle.push_back(std::move(file));
    }
};

// A screenshot's bytes: held in memory, or parked in a file.
struct Shot {
    nb::object bytes;
    std::shared_ptr<Parked> parked;
    size_t size = 0;

    size_t held() const noexcept { return parked ? 0 : size; }
};

// A screenshot waiting for the encoder, or (`repeat`) the mark of one whose bytes were those of
// the screenshot before it; `delay` is how long it shows, in hundredths of a second, its own time
// and that of screenshots after it that became no frame.
struct Waiting {
    Shot shot;
    std::uint64_t delay = 0;
    bool repeat = false;
    bool chosen = false;  // to stay in the GIF once a later frame follows

    size_t held() const noexcept { return repeat ? 0 : shot.held(); }
};

// What the animation's file shows up to a point of it.
struct Shown {
    size_t end = 0;          // the file's size at that point
    size_t frames = 0;
    std::uint64_t time = 0;  // the frames' delays together, in hundredths of a second
    size_t delay_at = 0;     // where the last frame's delay stands
    std::uint32_t delay = 0;
    FrameFingerprint picture;            // the picture shown after the last frame
    std::uint8_t corner[3] = {0, 0, 0};  // its top-left pixel
};

struct Animation {
    // Touched on the loop's thread (with the GIL).
    std::uint16_t delay = 0;
    size_t max_frames = kMaxFrames;
    size_t max_bytes = kMaxBytes;
    std::deque<Waiting> waiting;
    bool hashed = false;  // whether `last_hash` is that of the last screenshot taken in
    std::uint64_t last_hash = 0;
    size_t last_size = 0;
    const char* last_skip = nullptr;  // why the last screenshot dealt with became no frame, if so
    bool holder = false;              // in the lane's holders
    std::uint64_t owed = 0;           // time for the last frame of the file, once no job writes to it
    size_t stride = 1;                // every stride-th screenshot is chosen
    size_t chosen = 0;                // how many were
    bool queued = false;   // in the lane's queue
    nb::object settled;    // a future of the loop of the `gif` waiting, set once no frame waits
    bool checked = false;  // whether Pillow was found
    nb::object job_loop;   // the loop that started its latest job
    size_t offered = 0;
    // Set by the frame's job itself as it ends, so that they hold even when its outcome never
    // reaches a loop (the loop closed meanwhile).
    // A frame of it is being encoded (or the file read), until the loop has the job's outcome: a
    // frame the kit's reader passes on to Pillow is still this animation's next, and no later
    // screenshot may start meanwhile.
    std::atomic<bool> busy = false;
    std::atomic<bool> job_running = false;  // the job itself, cleared by the job as it ends
    std::atomic<bool> spoiled = false;
    std::atomic<size_t> frames = 0;   // the frames the file holds
    std::atomic<size_t> bytes = 0;    // the file's size
    std::atomic<size_t> encoded = 0;  // the screenshots decoded and encoded into a frame
    std::shared_ptr<ParkFiles> park_files = std::make_shared<ParkFiles>();
    // The file, touched by the frame's job only, which runs while `busy` is set (and by the loop's
    // thread while it is not).
    std::optional<GifWriter> writer;
    SpoolFile file;
    Shown kept;     // the frames that stay
    Shown current;  // the whole file: those and the tail
    bool tail = false;
    bool tail_chosen = false;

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
            for (Waiting& w : waiting) (void)w.shot.bytes.release();
            return;
        }
        nb::gil_scoped_acquire gil;
        settled.reset();
        job_loop.reset();
        clear_waiting();
    }

    void clear_waiting();
};

using AnimationRef = std::shared_ptr<Animation>;

std::string_view bytes_of(nb::handle bytes) noexcept {
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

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

// ---- frames' jobs ------------------------------------------------------------------------------------

// Outcomes of a frame's job besides the file's size after the frame (0: left to Pillow).
constexpr long long kDamaged = -1;
constexpr long long kTooLarge = -2;
constexpr long long kNotImage = -3;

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
            a.spoiled = true;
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

// ---- the lane --------------------------------------------------------------------------------------
//
// Frames are encoded by half of the pool's workers at most, whatever the number of animations, so
// that the pool's other jobs (the stores' writes a step waits for, the reads and writes of a task's
// end) find a worker at once even when many runs step together; each frame is a job of its own, so
// that those jobs never wait behind more than one, and animations with frames waiting take turns,
// one frame each. A PNG frame's job never takes the GIL (the pool takes it once, to hand the
// outcome to the loop) and reads the screenshot in place: with many runs the loop would otherwise
// hand the GIL to the workers several times a frame. The lane is the process's, touched on the
// loop's thread only but for the count of running jobs.

struct Lane {
    std::deque<AnimationRef> ready;
    std::atomic<size_t> running = 0;  // the jobs started and not ended, counted down by each job
    std::atomic<size_t> held = 0;     // the bytes of the screenshots waiting in all animations
    // The animations that had screenshots waiting when last looked at (some may have none now).
    std::vector<std::weak_ptr<Animation>> holders;
    size_t holders_pruned_at = 64;
};

Lane& lane() {
    static Lane* the_lane = new Lane();  // never destroyed: the interpreter may be gone by then
    return *the_lane;
}

void Animation::clear_waiting() {
    for (const Waiting& w : waiting) lane().held -= w.held();
    waiting.clear();
}

size_t pool_width() {
    size_t workers = rt::worker_count();
    return workers ? workers : std::max(1u, std::thread::hardware_concurrency());
}

size_t lane_width() { return std::max<size_t>(1, pool_width() / 2); }
size_t waited_width() { return std::max<size_t>(1, pool_width() - 1); }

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
long long frame_job(Animation& a, Add&& add) {
    JobEnd end(a);
    try {
        return add();
    } catch (...) {
        a.spoiled = true;
        throw;
    }
}

// Into the lane's queue: at its front while a `gif` waits for the animation (a task's end waits
// for a few frames of its own, never behind every other animation's), else at its back.
void queue_up(const AnimationRef& a) {
    if (a->settled.is_valid()) {
        lane().ready.push_front(a);
    } else {
        lane().ready.push_back(a);
    }
    a->queued = true;
}

void requeue_or_settle(const AnimationRef& a) {
    if (!a->spoiled && !a->waiting.empty()) {
        queue_up(a);
    } else {
        a->clear_waiting();
        settle(*a);
    }
}

// Gives the file's last frame the time owed to it, once no job writes to the file; on the loop's
// thread.
void pay_owed(Animation& a) {
    if (a.owed == 0 || a.busy || a.frames == 0 || a.spoiled) return;
    try {
        extend(a, a.owed);
    } catch (const std::exception& e) {
        logger.warning("stitch_failed", "error"_a = e.what());
        a.spoiled = true;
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
        a.spoiled = true;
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
        a.spoiled = true;
        return;
    }
    publish(a);
}

// The first `size` bytes of `file`, then `trailer`: read without the GIL straight into the bytes
// object returned, with no copy on the way (a GIF may be tens of megabytes).
nb::bytes file_bytes(const SpoolFile& file, size_t size, std::string_view trailer = {}) {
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

// Back on the loop's thread once a frame's job has ended, with its outcome: the file's size after
// the frame, 0 for a screenshot left to Pillow, a screenshot skipped, or the job's failure.
void frame_done(const AnimationRef& a, const Shot& shot, std::uint64_t delay, bool chosen, bool by_pillow,
                nb::object job) {
    a->busy = false;
    bool first = a->frames == 0;
    if (rt::truthy(job.attr("cancelled")())) {
        a->spoiled = true;
    } else if (nb::object failure = job.attr("exception")(); !failure.is_none()) {
        logger.warning("stitch_failed", "exc_info"_a = failure);
    } else if (long long outcome = nb::cast<long long>(job.attr("result")()); outcome > 0) {
        a->last_skip = nullptr;
    } else if (outcome == kDamaged || outcome == kTooLarge) {
        a->last_skip = outcome == kDamaged ? "damaged" : "too_large";
        skip(*a, a->last_skip, first);
        a->owed += delay;
    } else if (outcome == kNotImage) {
        // Logged by the job, with the reader's failure.
        a->last_skip = "not_an_image";
        a->owed += delay;
    } else if (!by_pillow && !a->spoiled) {
        // Left to Pillow, before the animation's next screenshot.
        a->busy = true;
        a->job_running = true;
        a->job_loop = rt::cached_import("asyncio", "get_running_loop")();
        ++lane().running;
        std::string directory = a->writer ? std::string() : temporary_directory();
        nb::object again = rt::in_thread(nb::cpp_function([a, shot, directory, delay, chosen]() {
            return frame_job(*a, [&] {
                nb::object screenshot = screenshot_bytes(shot);
                return add_pillow_frame(*a, screenshot, directory, delay, chosen);
            });
        }));
        again.attr("add_done_callback")(nb::cpp_function([a, shot, delay, chosen](nb::object done) {
            frame_done(a, shot, delay, chosen, true, std::move(done));
        }));
        return;
    }
    pay_owed(*a);
    requeue_or_settle(a);
    start_lane_jobs();
}

void start_lane_jobs() {
    Lane& l = lane();
    size_t width = lane_width();
    // An animation a `gif` waits for (at the front of the queue) may take all the workers but one:
    // runs ending together never wait for each other's last frames behind half the pool.
    auto room = [&] { return l.running < (l.ready.front()->settled.is_valid() ? waited_width() : width); };
    while (!l.ready.empty() && room()) {
        AnimationRef a = std::move(l.ready.front());
        l.ready.pop_front();
        a->queued = false;
        // Marks of unchanged screenshots next in line cost no job.
        while (!a->spoiled && !a->waiting.empty() && a->waiting.front().repeat) {
            add_repeat(*a, a->waiting.front().delay, a->waiting.front().chosen);
            a->waiting.pop_front();
        }
        if (a->spoiled || a->waiting.empty()) {
            requeue_or_settle(a);
            continue;
        }
        Waiting next = std::move(a->waiting.front());
        a->waiting.pop_front();
        l.held -= next.held();
        if (a->frames == 0) {
            // Time owed before any frame was written goes to the first one.
            next.delay += std::exchange(a->owed, 0u);
        }
        Shot shot = std::move(next.shot);
        std::uint64_t delay = next.delay;
        bool chosen = next.chosen;
        std::string directory = a->writer ? std::string() : temporary_directory();
        a->busy = true;
        a->job_running = true;
        a->job_loop = rt::cached_import("asyncio", "get_running_loop")();
        ++l.running;
        nb::object job;
        try {
            if (shot.parked) {
                job = rt::to_thread([a, parked = shot.parked, directory, delay, chosen]() {
                    return frame_job(*a, [&] { return add_png_frame(*a, unpark(*parked), directory, delay, chosen); });
                });
            } else {
                // The job reads the screenshot in place: its future's callback, which holds it,
                // lives on until the job has ended (a job whose future is cancelled first never runs).
                job = rt::to_thread([a, png = bytes_of(shot.bytes), directory, delay, chosen]() {
                    return frame_job(*a, [&] { return add_png_frame(*a, png, directory, delay, chosen); });
                });
            }
            job.attr("add_done_callback")(nb::cpp_function([a, shot, delay, chosen](nb::object done) {
                frame_done(a, shot, delay, chosen, false, std::move(done));
            }));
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
    queue_up(a);
}

// ---- the waiting line --------------------------------------------------------------------------------

// Drops the waiting entries [first, last): their time goes to the frame before them, the entry
// ahead of them in the line or else the file's last frame once its job is done.
void drop_waiting(Animation& a, std::deque<Waiting>::iterator first, std::deque<Waiting>::iterator last) {
    if (first == last) return;
    std::uint64_t time = 0;
    for (auto it = first; it != last; ++it) {
        time += it->delay;
        lane().held -= it->held();
    }
    if (first != a.waiting.begin()) {
        std::prev(first)->delay += time;
    } else {
        a.owed += time;
    }
    a.waiting.erase(first, last);
}

// The waiting screenshots before the newest go, with the marks that repeat them; marks ahead of
// them (repeats of the frame before) and after the newest stay.
void newest_only(Animation& a) {
    auto first = std::find_if(a.waiting.begin(), a.waiting.end(), [](const Waiting& w) { return !w.repeat; });
    auto newest = std::find_if(a.waiting.rbegin(), a.waiting.rend(), [](const Waiting& w) { return !w.repeat; });
    if (first == a.waiting.end()) return;
    drop_waiting(a, first, std::prev(newest.base()));
    pay_owed(a);
}

// Moves the animation's waiting screenshots held in memory into its park files. One that cannot
// be written is dropped, with a warning.
void park_waiting(Animation& a, const std::string& directory) {
    for (auto it = a.waiting.begin(); it != a.waiting.end();) {
        if (it->held() == 0) {
            ++it;
            continue;
        }
        try {
            std::unique_ptr<SpoolFile> file;
            {
                std::lock_guard<std::mutex> guard(a.park_files->lock);
                if (!a.park_files->idle.empty()) {
                    file = std::move(a.park_files->idle.back());
                    a.park_files->idle.pop_back();
                }
            }
            if (!file) {
                file = std::make_unique<SpoolFile>();
                file->open_in(directory);
            }
            // Over what the file held before, from its start: a write to the page cache, with the
            // GIL held (taking it back after a release may wait for another thread's turn).
            file->patch(0, bytes_of(it->shot.bytes));
            lane().held -= it->shot.size;
            it->shot.parked = std::make_shared<Parked>(a.park_files, std::move(file), it->shot.size);
            it->shot.bytes = nb::object();
            ++it;
        } catch (const std::exception& e) {
            logger.warning("animation_frame_skipped", "reason"_a = "not_held", "error"_a = e.what());
            size_t at = static_cast<size_t>(it - a.waiting.begin());
            drop_waiting(a, it, std::next(it));
            it = a.waiting.begin() + static_cast<std::ptrdiff_t>(at);
        }
    }
    pay_owed(a);
}

// Brings the screenshots waiting in all animations back within kMaxHeldBytes, after `a` took in
// its newest: first every animation keeps only its newest, then the newest are parked, other
// animations' first.
void hold_within_bound(const AnimationRef& a) {
    Lane& l = lane();
    std::vector<AnimationRef> others;
    std::erase_if(l.holders, [&](const std::weak_ptr<Animation>& weak) {
        AnimationRef other = weak.lock();
        if (!other || other->waiting.empty()) {
            if (other) other->holder = false;
            return true;
        }
        if (other != a) others.push_back(std::move(other));
        return false;
    });
    auto over = [&] { return l.held > kMaxHeldBytes; };
    newest_only(*a);
    for (const AnimationRef& other : others) {
        if (!over()) return;
        newest_only(*other);
    }
    if (!over()) return;
    std::string directory = temporary_directory();
    for (const AnimationRef& other : others) {
        if (!over()) return;
        park_waiting(*other, directory);
    }
    if (over()) park_waiting(*a, directory);
}

// Takes a screenshot (or the mark of an unchanged one) into the animation's waiting line, within
// the bounds above.
void take_in(const AnimationRef& a, Waiting w) {
    Lane& l = lane();
    size_t screenshots = 0, marks = 0;
    for (const Waiting& waiting : a->waiting) ++(waiting.repeat ? marks : screenshots);
    if (w.repeat && marks >= kMaxMarks) {
        // The entry before shows on for as long: the same picture either way.
        a->waiting.back().delay += w.delay;
        a->waiting.back().chosen = a->waiting.back().chosen || w.chosen;
        return;
    }
    if (!w.repeat && screenshots >= kMaxWaiting) {
        // The newest screenshot waiting goes, with the marks that repeat it.
        auto newest = std::find_if(a->waiting.rbegin(), a->waiting.rend(), [](const Waiting& x) { return !x.repeat; });
        drop_waiting(*a, std::prev(newest.base()), a->waiting.end());
        pay_owed(*a);
    }
    l.held += w.held();
    a->waiting.push_back(std::move(w));
    if (!a->holder) {
        if (l.holders.size() >= l.holders_pruned_at) {
            // Animations gone or with nothing waiting leave the list, which thus stays about as long
            // as the animations holding screenshots are many.
            std::erase_if(l.holders, [](const std::weak_ptr<Animation>& weak) {
                AnimationRef other = weak.lock();
                if (other && !other->waiting.empty()) return false;
                if (other) other->holder = false;
                return true;
            });
            l.holders_pruned_at = std::max<size_t>(64, 2 * l.holders.size());
        }
        a->holder = true;
        l.holders.push_back(a);
    }
    if (l.held > kMaxHeldBytes) hold_within_bound(a);
}

// ---- the class ----------------------------------------------------------------------------------------

size_t bound_of(nb::handle self, const char* name) {
    long long value = nb::cast<long long>(self.attr(name));
    return value < 1 ? 1 : static_cast<size_t>(value);
}

void init_animation_object(nb::object self, nb::object frame_duration_ms) {
    auto a = std::make_shared<Animation>();
    a->delay = delay_of(frame_duration_ms);
    a->max_frames = bound_of(self, "_MAX_FRAMES");
    a->max_bytes = bound_of(self, "_MAX_BYTES");
    auto* kept = new AnimationRef(std::move(a));
    self.attr("_animation") = nb::capsule(kept, [](void* p) noexcept { delete static_cast<AnimationRef*>(p); });
}

// Whether the screenshot now handed in is chosen to stay: every stride-th, the stride doubling
// once the chosen reach their bound and again after each further half of it.
bool choose(Animation& a) {
    size_t index = a.offered - 1;
    if (index % a.stride != 0) return false;
    ++a.chosen;
    if (a.chosen >= a.max_frames && (a.chosen - a.max_frames) % std::max<size_t>(1, a.max_frames / 2) == 0) {
        a.stride *= 2;
    }
    return true;
}

void add(nb::object self, nb::object screenshot) {
    if (!PyBytes_Check(screenshot.ptr())) {
        rt::raise(PyExc_TypeError, "screenshot must be the bytes of an image, not " + rt::type_name_of(screenshot));
    }
    AnimationRef a = animation_of(self);
    ++a->offered;
    bool chosen = choose(*a);
    if (!a->checked) {
        // Pillow is what the fallback needs, as the stitcher does, even where the kit reads the PNGs.
        a->checked = true;
        if (!pillow_found()) a->spoiled = true;
    }
    if (a->spoiled) return;
    std::string_view bytes = bytes_of(screenshot);
    const char* unusable = bytes.empty() ? "empty" : bytes.size() > kMaxHeldBytes ? "oversized" : nullptr;
    if (unusable) {
        skip(*a, unusable, a->offered == 1);
        if (a->spoiled) {
            settle(*a);
            return;
        }
        // Its time goes to the frame before it: the screenshot waiting last, or the file's last frame.
        if (!a->waiting.empty()) {
            a->waiting.back().delay += a->delay;
        } else {
            a->owed += a->delay;
            pay_owed(*a);
        }
        return;
    }
    Waiting w{Shot{screenshot, nullptr, bytes.size()}, a->delay, false, chosen};
    std::uint64_t hash = 0;
    if (bytes.size() > (size_t{4} << 20)) {
        nb::gil_scoped_release released;
        hash = bytes_hash(bytes);
    } else {
        hash = bytes_hash(bytes);
    }
    bool repeat = a->hashed && hash == a->last_hash && bytes.size() == a->last_size;
    a->hashed = true;
    a->last_hash = hash;
    a->last_size = bytes.size();
    if (repeat && !a->busy && !a->queued && a->waiting.empty()) {
        // Nothing before it to wait for: its frame is written here and now.
        add_repeat(*a, w.delay, chosen);
        if (a->spoiled) settle(*a);
        return;
    }
    if (repeat) {
        w.repeat = true;
        w.shot = Shot{};
    }
    take_in(a, std::move(w));
    enqueue(a);
    start_lane_jobs();
}

rt::Task<nb::object> gif(nb::object self) {
    AnimationRef a = animation_of(self);
    rt::Local loop = rt::cached_import("asyncio", "get_running_loop")();
    // Behind when asked: of the screenshots still waiting only the newest is encoded, the others'
    // time going to the frame before them, so that the wait is for a frame or two.
    newest_only(*a);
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
            pay_owed(*a);
        }
        // The future first: an animation waited for goes to the front of the lane's queue.
        if (!a->settled.is_valid()) a->settled = loop.attr("create_future")();
        if (!a->spoiled) enqueue(a);
        if (a->queued) {
            auto& ready = lane().ready;
            auto at = std::find(ready.begin(), ready.end(), a);
            if (at != ready.end() && at != ready.begin()) {
                ready.erase(at);
                ready.push_front(a);
            }
        }
        start_lane_jobs();
        if (!pending(*a)) {
            settle(*a);
            break;
        }
        // Shielded: a caller cancelled meanwhile leaves the future for the lane to set.
        rt::Local settled = rt::cached_import("asyncio", "shield")(a->settled);
        co_await settled;
    }
    if (a->spoiled || a->frames == 0) co_return nb::none();
    // The file is read while no job writes to it: the tail may be cut off by the next frame.
    size_t frames = a->frames, size = a->bytes;
    a->busy = true;
    a->job_running = true;
    a->job_loop = loop;
    rt::Local read = rt::in_thread(nb::cpp_function([a, size]() {
        struct Ended {
            Animation& a;
            ~Ended() { a.job_running = false; }
        } ended{*a};
        return file_bytes(a->file, size, std::string_view("\x3b", 1));  // the trailer
    }));
    // To its end even when the caller is cancelled: no frame job may touch the file while it is read.
    auto data = co_await rt::capture(rt::to_completion(nb::object(read)));
    a->busy = false;
    pay_owed(*a);
    requeue_or_settle(a);
    start_lane_jobs();
    if (!data) data.rethrow();
    logger.debug("animation_made", "frames"_a = frames, "bytes"_a = nb::len(data.value()));
    co_return nb::make_tuple(data.value(), "gif");
}

}  // namespace

void init_animation(nb::module_ m) {
    rt::ClassBuilder b("ScreenshotAnimation", m);
    b.doc(
        "An animated GIF of step screenshots, built while the task runs: each screenshot added is encoded on "
        "the worker pool, in order, keeping only what the next frame needs. The newest screenshot is always "
        "the last frame and every screenshot counts its time; past _MAX_FRAMES frames ever fewer stay, and "
        "none past _MAX_BYTES of GIF.");
    b.attr("_MAX_FRAMES", nb::int_(kMaxFrames));
    b.attr("_MAX_BYTES", nb::int_(kMaxBytes));
    b.def("__init__", "self, frame_duration_ms=500", &init_animation_object,
          rt::doc("An empty animation whose frames each show for frame_duration_ms (ValueError for a duration "
                  "the format cannot hold)."));
    b.def("add", "self, screenshot", &add,
          rt::doc("Hand in the next screenshot (the bytes of an image); it is encoded on the worker pool, and "
                  "this returns at once."));
    b.def("gif", "self", &gif,
          rt::doc("Wait for the screenshots handed in so far and return the endlessly looping animation of "
                  "them: (the GIF's bytes, \"gif\"), or None when there is no frame or the GIF could not be "
                  "made (logged). It ends on the newest screenshot and lasts frame_duration_ms times the "
                  "screenshots handed in. Frames may still be added afterwards."));
    b.def_property(
        "offered", [](nb::object self) { return animation_of(self)->offered; }, "How many screenshots were handed in.");
    b.def_property(
        "encoded", [](nb::object self) { return animation_of(self)->encoded.load(); },
        "How many screenshots were decoded and encoded into a frame so far.");
    b.def_property(
        "frames", [](nb::object self) { return animation_of(self)->frames.load(); },
        "How many frames the GIF holds so far.");
    b.def_property(
        "size", [](nb::object self) { return animation_of(self)->bytes.load(); }, "The GIF's size so far, in bytes.");
    b.build();
}

}  // namespace tolva::cu::recording
