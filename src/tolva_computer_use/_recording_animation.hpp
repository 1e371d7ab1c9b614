// tolva_computer_use.recording, kit-private: what the files of ScreenshotAnimation share. The
// animation's rules stand at the top of _recording_animation.cpp (the class); the GIF file it
// writes and the frames' encoding are in _recording_animation_file.cpp, the lane that runs the
// frames' jobs in _recording_animation_lane.cpp, the screenshots waiting for it and their bound in
// _recording_animation_waiting.cpp. All of it on the loop's thread with the GIL, but where a
// comment says a worker.
#pragma once

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_gif_encoder.hpp"
#include "tolva_computer_use/_recording.hpp"
#include "tolva_computer_use/_recording_gif.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tolva::cu::recording::animation {

namespace nb = nanobind;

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
    // Why no GIF can be made, once spoiled: told by the task's warning. Written and read with the
    // GIL.
    std::string failure;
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

inline std::string_view bytes_of(nb::handle bytes) noexcept {
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

struct Lane {
    std::deque<AnimationRef> ready;
    std::atomic<size_t> running = 0;  // the jobs started and not ended, counted down by each job
    std::atomic<size_t> held = 0;     // the bytes of the screenshots waiting in all animations
    // The animations that had screenshots waiting when last looked at (some may have none now).
    std::vector<std::weak_ptr<Animation>> holders;
    size_t holders_pruned_at = 64;
};

// The process's lane, never destroyed: the interpreter may be gone by then.
Lane& lane();

// ---- the file (_recording_animation_file.cpp) ---------------------------------------------------

// Outcomes of a frame's job besides the file's size after the frame (0: left to Pillow).
constexpr long long kDamaged = -1;
constexpr long long kTooLarge = -2;
constexpr long long kNotImage = -3;

// The bytes of a parked screenshot, read back on the worker into a buffer kept by the thread.
std::string_view unpark(const Parked& parked);
// A frame's job without the GIL: a PNG the kit reads itself, of the animation's size. Returns the
// file's size after the frame, kDamaged or kTooLarge for a PNG skipped, or 0 (having done nothing)
// for any other screenshot, which Pillow then decodes.
long long add_png_frame(Animation& a, std::string_view png, const std::string& directory, std::uint64_t delay,
                        bool chosen);
// A frame's job with the GIL: any other screenshot, decoded by Pillow. Returns the file's size
// after the frame, or kNotImage (logged).
long long add_pillow_frame(Animation& a, nb::handle screenshot, const std::string& directory, std::uint64_t delay,
                           bool chosen);
// Gives the file's last frame the time owed to it, once no job writes to the file.
void pay_owed(Animation& a);
// Logs a screenshot that becomes no frame; a first one spoils the animation.
void skip(Animation& a, const char* reason, bool first);
// Spoils the animation (no GIF at all), saying why; the first cause stays. With the GIL.
void spoil(Animation& a, std::string why);
// The mark of an unchanged screenshot, while no job writes to the file.
void add_repeat(Animation& a, std::uint64_t delay, bool chosen);
// The first `size` bytes of `file`, then `trailer`, read without the GIL.
nb::bytes file_bytes(const SpoolFile& file, size_t size, std::string_view trailer = {});
// A screenshot's bytes for Pillow, read back from its file when it was parked.
nb::object screenshot_bytes(const Shot& shot);
std::string temporary_directory();

// ---- the lane (_recording_animation_lane.cpp) ---------------------------------------------------

// Wakes the `gif` waiting for the animation.
void settle(Animation& a);
// Starts frames' jobs while the lane has room.
void start_lane_jobs();
// After a job, or when a `gif` is done with the file: back into the queue, or settled.
void requeue_or_settle(const AnimationRef& a);
// Whether the animation has a frame queued, in a job, or waiting.
bool pending(const Animation& a);
// Into the lane's queue when it has frames waiting and is in neither the queue nor a job.
void enqueue(const AnimationRef& a);

// ---- the waiting line (_recording_animation_waiting.cpp) ---------------------------------------

// Of the screenshots waiting, only the newest stays (with the marks around it).
void newest_only(Animation& a);
// Takes a screenshot (or the mark of an unchanged one) into the animation's waiting line, within
// the bound on what all animations hold.
void take_in(const AnimationRef& a, Waiting w);

}  // namespace tolva::cu::recording::animation
