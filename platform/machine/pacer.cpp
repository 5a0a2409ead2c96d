/*
 * Measures nanoseconds from start_time_ on the steady clock and turns them into frame numbers,
 * which settle when to show the screen and how long to sleep. A screen change only sets a flag;
 * due_frame clears it as it hands out a frame, and shown records that frame so it is not handed
 * out twice.
 */
#include "platform/machine/pacer.h"

#include <algorithm>

#include "platform/machine/frame_clock.h"

namespace platform {

void Pacer::restart() {
    start_time_ = std::chrono::steady_clock::now();
    last_shown_frame_ = 0;
    screen_may_have_changed_ = false;
}

void Pacer::resume(std::chrono::steady_clock::time_point stopped_at) {
    // Moving the start forward by the length of the stop keeps now_ns from counting it.
    start_time_ += std::chrono::steady_clock::now() - stopped_at;
}

std::int64_t Pacer::now_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_time_)
        .count();
}

std::int64_t Pacer::program_now_ns() const {
    const std::int64_t real = now_ns();
    // A frame is about 14.27 ms: after a wait to 30 ms, a real clock at 40 still gives 30, at 45
    // it gives 45.
    return real < program_ns_ + frame_start_ns(1) ? program_ns_ : real;
}

void Pacer::wait_reached(std::int64_t deadline_ns) {
    program_ns_ = std::max(program_ns_, deadline_ns);
}

std::int64_t Pacer::due_frame() {
    if (!screen_may_have_changed_) return -1;
    const std::int64_t frame = frame_at_ns(now_ns());
    // The flag stays set here, so the change goes out with the next frame.
    if (frame <= last_shown_frame_) return -1;
    screen_may_have_changed_ = false;
    return frame;
}

bool Pacer::ends_in_shown_frame(std::int64_t now_ns, std::int64_t deadline_ns) const {
    const std::int64_t frame = frame_at_ns(now_ns);
    return frame == last_shown_frame_ && deadline_ns < frame_start_ns(frame + 1);
}

bool Pacer::ends_within_frame_under_way(std::int64_t deadline_ns) const {
    return deadline_ns < frame_start_ns(frame_at_ns(now_ns()) + 1);
}

const timespec* Pacer::sleep_timeout(std::int64_t wake_ns, timespec& room) const {
    if (wake_ns == forever) return nullptr;
    const std::int64_t left = std::max<std::int64_t>(0, wake_ns - now_ns());
    room.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    room.tv_nsec = static_cast<long>(left % 1'000'000'000);
    return &room;
}

std::int64_t Pacer::wake_for(std::int64_t deadline_ns) const {
    // A change made in a frame already shown goes out at the next frame.
    if (!screen_may_have_changed_) return deadline_ns;
    // After repaint this is the start of frame 0, time 0, so sleep_timeout gives no sleep at all.
    return std::min(deadline_ns, frame_start_ns(last_shown_frame_ + 1));
}

}  // namespace platform
