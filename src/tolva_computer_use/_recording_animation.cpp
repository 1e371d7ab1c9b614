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
//
// This file holds the class; _recording_animation_file.cpp the GIF file and the frames' encoding,
// _recording_animation_lane.cpp the lane, _recording_animation_waiting.cpp the waiting line and its
// bound, and _recording_animation.hpp what they share.
#include "tolva_computer_use/_recording_animation.hpp"

#include <algorithm>
#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::recording {

namespace animation {
namespace {

AnimationRef& animation_of(nb::handle self) {
    nb::object capsule = self.attr("_animation");
    return *static_cast<AnimationRef*>(nb::borrow<nb::capsule>(capsule).data());
}

// Whether Pillow's image module can be loaded, without loading it: the kit reads the PNGs of
// screenshots itself, and Pillow (megabytes, and a noticeable pause on a task's first step) is
// loaded only for a screenshot that it does not read (add_pillow_frame).
bool pillow_found() {
    if (rt::module_findable("PIL.Image")) return true;
    logger.warning(kPillowMissing);
    return false;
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
        if (!pillow_found()) spoil(*a, "Pillow is not installed (pip install 'tolva-computer-use[recording]')");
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
}  // namespace animation

void init_animation(nb::module_ m) {
    using namespace animation;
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
    b.def_property(
        "failure",
        [](nb::object self) -> nb::object {
            const Animation& a = *animation_of(self);
            if (!a.spoiled) return nb::none();
            return rt::str_of(a.failure.empty() ? std::string("the GIF could not be made") : a.failure);
        },
        "Why no GIF can be made (None while one can): Pillow missing, a first screenshot that cannot be read, "
        "a file that cannot be written.");
    b.build();
}

}  // namespace tolva::cu::recording
