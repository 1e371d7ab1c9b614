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
// share (below). `gif` waits for the screenshots handed in so far and gives the animation of them
// (of those waiting then, the newest, with the others' time); the animation goes on taking frames
// afterwards.
//
// A screenshot whose bytes are those of the one before it is known at once by a hash of them: it
// becomes the frame an unchanged picture gives (one pixel, drawn over itself) without being read.
//
// What waits for the encoder is bounded. An animation that falls behind keeps the screenshot next
// in line and the newest, and drops those between, each dropped one's time going to the frame
// after it; the screenshots waiting in all animations together are held to kMaxHeldBytes, beyond
// which animations keep only their newest, and then lose that too (those already showing a frame
// first), its time going to the frame before it (or to the animation's first). A burst of steps
// thus holds a few screenshots, and a GIF asked for at the end waits for a few frames.
//
// Screenshots are treated as ScreenshotStitcher treats them: one that cannot be decoded costs only
// its frame, but a first one that cannot be decoded gives no GIF at all; a screenshot of another
// size is fitted to the first one's; a failure of the encoding (or of the file) gives no GIF. A PNG
// that is damaged, or declares more pixels than Pillow would open, is skipped with a warning: it is
// never handed on to be decoded.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_gif_encoder.hpp"
#include "tolva_computer_use/_recording.hpp"
#include "tolva_computer_use/_recording_gif.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <vector>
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

    // Overwrites bytes already written, at `offset`.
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

    size_t size() const noexcept { return size_; }

private:
    int fd_ = -1;
    size_t size_ = 0;
};

// The screenshots waiting across all animations are held to this many bytes.
constexpr size_t kMaxHeldBytes = size_t{16} << 20;
// An animation's own screenshots waiting: the next in line and the newest; and the marks of
// unchanged ones between them (no bytes held), each a frame of its own up to this many.
constexpr size_t kMaxWaiting = 2;
constexpr size_t kMaxMarks = 64;
constexpr std::uint32_t kMostDelay = 65535;

// A screenshot waiting for the encoder, or (`repeat`) the mark of one whose bytes were those of
// the screenshot before it; `delay` is how long its frame shows, in hundredths of a second.
struct Waiting {
    nb::bytes shot;
    std::uint32_t delay = 0;
    bool repeat = false;

    size_t held() const noexcept { return repeat ? 0 : shot.size(); }
};

struct Animation {
    // Touched on the loop's thread (with the GIL).
    std::uint16_t delay = 0;
    std::deque<Waiting> waiting;
    bool hashed = false;  // whether `last_hash` is that of the last screenshot taken in
    std::uint64_t last_hash = 0;
    size_t last_size = 0;
    bool last_framed = false;  // whether the last screenshot dealt with became a frame
    bool holder = false;       // in the lane's holders
    std::uint32_t owed = 0;    // time of dropped screenshots that the last frame is still to get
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
    // Touched by the frame's job only, which runs while `busy` is set (and by the loop's thread
    // while it is not).
    std::optional<GifWriter> writer;
    FrameFingerprint previous;
    SpoolFile file;
    std::uint8_t corner[3] = {0, 0, 0};  // the last frame's top-left pixel
    size_t last_delay_at = 0;            // where the last frame's delay stands in the file
    std::uint32_t last_delay = 0;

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
            for (Waiting& w : waiting) (void)w.shot.release();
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

void write_block(Animation& a, const IndexedImage& image, Region region, std::uint32_t delay) {
    std::string data = lzw_encode(image);
    GifImage block{static_cast<std::uint16_t>(region.width),
                   static_cast<std::uint16_t>(region.height),
                   false,
                   image.table_bits,
                   image.table,
                   data};
    auto shown = static_cast<std::uint16_t>(std::min(delay, kMostDelay));
    a.writer->add(block, static_cast<std::uint16_t>(region.left), static_cast<std::uint16_t>(region.top), shown);
    size_t at = a.file.size() + a.writer->delay_at();
    a.file.append(a.writer->take());
    a.last_delay_at = at;
    a.last_delay = shown;
}

// Encodes one decoded frame: the region that changed, its colours, its blocks.
void encode_frame(Animation& a, RgbView frame, const std::string& directory, std::uint32_t delay) {
    FrameFingerprint fingerprint = FrameFingerprint::of(frame);
    Region region{0, 0, frame.width, frame.height};
    if (!a.writer) {
        a.file.open_in(directory);
        a.writer.emplace(static_cast<std::uint16_t>(frame.width), static_cast<std::uint16_t>(frame.height), 0);
    } else {
        region = changed_region(a.previous, fingerprint);
    }
    IndexedImage image = quantize(frame, region);
    write_block(a, image, region, delay);
    std::memcpy(a.corner, frame.pixels, 3);
    a.previous = std::move(fingerprint);
}

// The frame of a screenshot whose bytes are the last one's: what an unchanged picture gives, its
// top-left pixel drawn over itself.
void repeat_frame(Animation& a, std::uint32_t delay) {
    RgbView corner{a.corner, 1, 1, 0};
    Region region{0, 0, 1, 1};
    write_block(a, quantize(corner, region), region, delay);
}

// Outcomes of a frame's job besides the file's size after the frame (0: left to Pillow).
constexpr long long kDamaged = -1;
constexpr long long kTooLarge = -2;

// The common case, a job without the GIL from start to end: a PNG the kit reads itself, of the
// animation's size. Returns the file's size after the frame, kDamaged or kTooLarge for a PNG
// skipped, or 0 (having done nothing) for any other screenshot, which Pillow then decodes.
long long add_png_frame(Animation& a, std::string_view png, const std::string& directory, std::uint32_t delay) {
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
        (a.writer && (frame.width != a.previous.width || frame.height != a.previous.height))) {
        return 0;
    }
    encode_frame(a, frame, directory, delay);
    return static_cast<long long>(a.file.size());
}

// Any other screenshot, a job with the GIL: decoded by Pillow (and fitted to the animation's
// size), then encoded without the GIL. Returns the file's size after the frame, or 0 for a
// screenshot that could not be decoded (logged; the first one spoils the animation).
long long add_pillow_frame(Animation& a, nb::handle screenshot, const std::string& directory, std::uint32_t delay) {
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
    encode_frame(a, frame, directory, delay);
    return static_cast<long long>(a.file.size());
}

// ---- the lane --------------------------------------------------------------------------------------
//
// Frames are encoded by half of the pool's workers at most, whatever the number of animations, so
// that the pool's other jobs (the stores' writes a step waits for, the reads and writes of a task's
// end) find a worker at once even when many runs step together; each frame is a job of its own, so that those jobs never wait behind more
// than one, and animations with frames waiting take turns, one frame each. A PNG frame's job never
// takes the GIL (the pool takes it once, to hand the outcome to the loop) and reads the screenshot
// in place: with many runs the loop would otherwise hand the GIL to the workers several times a
// frame. The lane is the process's, touched on the loop's thread only but for the count of
// running jobs.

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
        long long size = add();
        if (size > 0) {
            a.bytes = static_cast<size_t>(size);
            ++a.frames;
        }
        return size;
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

// Gives the last frame written the time owed to it, once no job writes to the file; on the loop's
// thread.
void pay_owed(Animation& a) {
    if (a.owed == 0 || a.busy || a.frames == 0 || a.spoiled) return;
    std::uint32_t delay = std::min(a.last_delay + a.owed, kMostDelay);
    const char bytes[2] = {static_cast<char>(delay & 0xff), static_cast<char>(delay >> 8)};
    try {
        a.file.patch(a.last_delay_at, std::string_view(bytes, 2));
    } catch (const std::exception& e) {
        logger.warning("stitch_failed", "error"_a = e.what());
        a.spoiled = true;
        return;
    }
    a.last_delay = delay;
    a.owed = 0;
}

// A screenshot that became no frame: the first one gives no GIF at all.
void skipped(Animation& a, const char* reason) {
    a.last_framed = false;
    if (!a.writer) {
        logger.warning("stitch_first_frame_corrupt", "reason"_a = reason);
        a.spoiled = true;
    } else {
        logger.warning("animation_frame_skipped", "reason"_a = reason);
    }
}

// Back on the loop's thread once a frame's job has ended, with its outcome: the file's size after
// the frame, 0 for a screenshot left to Pillow (or skipped by it), a PNG skipped, or the job's
// failure.
void frame_done(const AnimationRef& a, const Screenshot& shot, std::uint32_t delay, bool by_pillow, nb::object job) {
    a->busy = false;
    if (rt::truthy(job.attr("cancelled")())) {
        a->spoiled = true;
    } else if (nb::object failure = job.attr("exception")(); !failure.is_none()) {
        logger.warning("stitch_failed", "exc_info"_a = failure);
    } else if (long long outcome = nb::cast<long long>(job.attr("result")()); outcome > 0) {
        a->last_framed = true;
    } else if (outcome == kDamaged) {
        skipped(*a, "damaged");
    } else if (outcome == kTooLarge) {
        skipped(*a, "too_large");
    } else if (by_pillow || a->spoiled) {
        a->last_framed = false;
    } else {
        // Left to Pillow, before the animation's next screenshot.
        a->busy = true;
        a->job_running = true;
        a->job_loop = rt::cached_import("asyncio", "get_running_loop")();
        ++lane().running;
        std::string directory = a->writer ? std::string() : rt::utf8(rt::import_attr("tempfile", "gettempdir")());
        nb::object again = rt::in_thread(nb::cpp_function([a, shot, directory, delay]() {
            return frame_job(*a, [&] { return add_pillow_frame(*a, shot, directory, delay); });
        }));
        again.attr("add_done_callback")(nb::cpp_function(
            [a, shot, delay](nb::object done) { frame_done(a, shot, delay, true, std::move(done)); }));
        return;
    }
    pay_owed(*a);
    requeue_or_settle(a);
    start_lane_jobs();
}

// The mark of an unchanged screenshot, on the loop's thread while no job writes to the file: the
// frame of the one before it again, or nothing when that one became no frame.
void add_repeat(Animation& a, std::uint32_t delay) {
    if (!a.last_framed) return;
    try {
        repeat_frame(a, delay);
    } catch (const std::exception& e) {
        logger.warning("stitch_failed", "error"_a = e.what());
        a.spoiled = true;
        return;
    }
    a.bytes = a.file.size();
    ++a.frames;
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
            add_repeat(*a, a->waiting.front().delay);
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
        Screenshot shot = std::move(next.shot);
        std::uint32_t delay = next.delay;
        std::string directory = a->writer ? std::string() : rt::utf8(rt::import_attr("tempfile", "gettempdir")());
        a->busy = true;
        a->job_running = true;
        a->job_loop = rt::cached_import("asyncio", "get_running_loop")();
        ++l.running;
        nb::object job;
        try {
            // The job reads the screenshot in place: its future's callback, which holds it, lives
            // on until the job has ended (a job whose future is cancelled first never runs).
            job = rt::to_thread([a, png = bytes_of(shot), directory, delay]() {
                return frame_job(*a, [&] { return add_png_frame(*a, png, directory, delay); });
            });
            job.attr("add_done_callback")(nb::cpp_function(
                [a, shot, delay](nb::object done) { frame_done(a, shot, delay, false, std::move(done)); }));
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

// Drops the waiting screenshots of `a` before its newest one, each one's time going to the one
// after it. Marks of unchanged screenshots after the newest stay: they repeat it.
void keep_newest(Animation& a) {
    auto newest = std::find_if(a.waiting.rbegin(), a.waiting.rend(), [](const Waiting& w) { return !w.repeat; });
    if (newest == a.waiting.rend()) return;
    auto end = std::prev(newest.base());
    std::uint32_t time = 0;
    for (auto it = a.waiting.begin(); it != end; ++it) {
        time += it->delay;
        lane().held -= it->held();
    }
    end->delay += time;
    a.waiting.erase(a.waiting.begin(), end);
}

// Drops the screenshots waiting in `a` before its newest, with the marks that repeat them, their
// time going to the newest; marks ahead of them (repeats of the frame before) stay.
void newest_only(Animation& a) {
    auto first = std::find_if(a.waiting.begin(), a.waiting.end(), [](const Waiting& w) { return !w.repeat; });
    auto newest = std::find_if(a.waiting.rbegin(), a.waiting.rend(), [](const Waiting& w) { return !w.repeat; });
    if (first == a.waiting.end()) return;
    auto last = std::prev(newest.base());
    std::uint32_t time = 0;
    for (auto it = first; it != last; ++it) {
        time += it->delay;
        lane().held -= it->held();
    }
    last->delay += time;
    a.waiting.erase(first, last);
}

// Drops every screenshot waiting in `a`: their time goes to the last frame it wrote, or to its
// first when it has none yet. Its next screenshot repeats none of them.
void drop_waiting(Animation& a) {
    for (const Waiting& w : a.waiting) a.owed += w.delay;
    a.clear_waiting();
    a.hashed = false;
    pay_owed(a);
}

// Brings the screenshots waiting in all animations back within kMaxHeldBytes, after `a` took in
// its newest: first every animation keeps only its newest, then those already showing a frame lose
// it (`a` last), and then `a` itself, unless its newest is all that is held.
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
    keep_newest(*a);
    for (const AnimationRef& other : others) {
        if (!over()) return;
        keep_newest(*other);
    }
    auto showing = [](const Animation& x) { return x.frames > 0 || x.busy; };
    for (const AnimationRef& other : others) {
        if (!over()) return;
        if (showing(*other)) drop_waiting(*other);
    }
    if (over() && showing(*a)) drop_waiting(*a);
    size_t own = 0;
    for (const Waiting& w : a->waiting) own += w.held();
    if (over() && l.held > own) drop_waiting(*a);
}

// Takes a screenshot (or the mark of an unchanged one) into the animation's waiting line, within
// the bounds above.
void take_in(const AnimationRef& a, Waiting w) {
    Lane& l = lane();
    size_t screenshots = 0, marks = 0;
    for (const Waiting& waiting : a->waiting) ++(waiting.repeat ? marks : screenshots);
    if (w.repeat && marks >= kMaxMarks) {
        // The newest shows on for as long: the same picture either way.
        a->waiting.back().delay += w.delay;
        return;
    }
    if (!w.repeat && screenshots >= kMaxWaiting) {
        // The newest screenshot waiting goes, with the marks that repeat it; their time is the
        // new one's.
        while (!a->waiting.empty()) {
            Waiting last = std::move(a->waiting.back());
            a->waiting.pop_back();
            w.delay += last.delay;
            l.held -= last.held();
            if (!last.repeat) break;
        }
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
    Waiting w{nb::borrow<nb::bytes>(screenshot), a->delay, false};
    std::string_view bytes = bytes_of(w.shot);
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
        add_repeat(*a, w.delay);
        if (a->spoiled) settle(*a);
        return;
    }
    if (repeat) {
        w.repeat = true;
        w.shot = nb::bytes();
    }
    take_in(a, std::move(w));
    enqueue(a);
    start_lane_jobs();
}

rt::Task<nb::object> gif(nb::object self) {
    AnimationRef a = animation_of(self);
    rt::Local loop = rt::cached_import("asyncio", "get_running_loop")();
    // Behind when asked: of the screenshots still waiting only the newest is encoded, the others'
    // time going to it, so that the wait is for a frame or two.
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
                  "made (logged). Of the screenshots still waiting to be encoded, only the newest is, showing "
                  "for their time too. Frames may still be added afterwards."));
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
