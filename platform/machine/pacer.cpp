/*
 * Decides from the monotonic clock when a frame is due, how long a sleep lasts and what time the
 * program sees. While the screen may have changed, wake_for cuts a sleep short at the next unshown
 * frame. due_frame then hands that frame out and clears the flag, and the caller reports it
 * through shown().
 */
#include "platform/machine/pacer.h"

#include <algorithm>

#include "platform/machine/frame_clock.h"

namespace platform {

void Pacer::restart() {
    start_ns_ = monotonic_ns();
    last_shown_frame_ = 0;
    screen_may_have_changed_ = false;
}

void Pacer::resume(std::int64_t stopped_at_ns) { start_ns_ += now_ns() - stopped_at_ns; }

KAVRO_FRAME_PATH std::int64_t Pacer::program_now_ns() const {
    const std::int64_t real = now_ns();
    // After a wait that ended at 30 ms, a real clock of 40 ms still reads as 30, being under
    // 44.27; 45 ms reads as 45.
    return real < program_ns_ + frame_start_ns(1) ? program_ns_ : real;
}

KAVRO_FRAME_PATH void Pacer::wait_reached(std::int64_t deadline_ns) {
    program_ns_ = std::max(program_ns_, deadline_ns);
}

KAVRO_FRAME_PATH std::int64_t Pacer::due_frame() {
    if (!screen_may_have_changed_) return -1;
    const std::int64_t frame = frame_at_ns(now_ns());
    // The flag stays set here, so a change made after this frame was shown goes out with the next.
    if (frame <= last_shown_frame_) return -1;
    screen_may_have_changed_ = false;
    return frame;
}

KAVRO_FRAME_PATH bool Pacer::ends_in_shown_frame(std::int64_t now_ns,
                                                 std::int64_t deadline_ns) const {
    const std::int64_t frame = frame_at_ns(now_ns);
    return frame == last_shown_frame_ && deadline_ns < frame_start_ns(frame + 1);
}

KAVRO_FRAME_PATH bool Pacer::ends_within_frame_under_way(std::int64_t deadline_ns) const {
    return deadline_ns < frame_start_ns(frame_at_ns(now_ns()) + 1);
}

KAVRO_FRAME_PATH const timespec* Pacer::sleep_timeout(std::int64_t wake_ns, timespec& room) const {
    if (wake_ns == forever) return nullptr;
    const std::int64_t left = std::max<std::int64_t>(0, wake_ns - now_ns());
    room.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    room.tv_nsec = static_cast<long>(left % 1'000'000'000);
    return &room;
}

KAVRO_FRAME_PATH std::int64_t Pacer::wake_for(std::int64_t deadline_ns) const {
    // A change made in a frame already shown goes out at the next frame.
    if (!screen_may_have_changed_) return deadline_ns;
    // After repaint, last_shown_frame_ is -1, so this yields time 0 and the sleep ends at once.
    return std::min(deadline_ns, frame_start_ns(last_shown_frame_ + 1));
}

}  // namespace platform
