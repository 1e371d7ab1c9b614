// Part of tolva_computer_use.recording (recording.cpp): the screenshots waiting for the lane in each
// ScreenshotAnimation, and the bound on what all animations hold waiting (see
// _recording_animation.cpp for the rules).
#include "tolva_computer_use/_recording_animation.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::recording::animation {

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

}  // namespace tolva::cu::recording::animation
