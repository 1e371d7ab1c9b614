// Part of tolva_computer_use.recording (recording.cpp): the lane in which the frames of every
// ScreenshotAnimation are encoded, one job a frame (see _recording_animation.cpp for the rules).
#include "tolva_computer_use/_recording_animation.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::recording::animation {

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

// Back on the loop's thread once a frame's job has ended, with its outcome: the file's size after
// the frame, 0 for a screenshot left to Pillow, a screenshot skipped, or the job's failure.
void frame_done(const AnimationRef& a, const Shot& shot, std::uint64_t delay, bool chosen, bool by_pillow,
                nb::object job) {
    a->busy = false;
    bool first = a->frames == 0;
    if (rt::truthy(job.attr("cancelled")())) {
        spoil(*a, "the encoding of a frame was cancelled");
    } else if (nb::object failure = job.attr("exception")(); !failure.is_none()) {
        logger.warning("stitch_failed", "exc_info"_a = failure);
        // The job spoiled it; this says why.
        spoil(*a, "encoding a frame failed: " + rt::utf8(nb::str(nb::handle(failure))));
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
            spoil(*a, "a frame's job could not be started");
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

}  // namespace tolva::cu::recording::animation
