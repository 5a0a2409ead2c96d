// The terminal machine's clocks and frames: the real clock since start, the program's
// clock a little ahead of it after a short wait, and which frame was shown last, so the
// adapter goes out once a frame at most and only when it may have changed.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/machine/frame_clock.h"
#include "platform/machine/frame_path.h"

namespace platform {

class Pacer {
public:
    static constexpr std::int64_t forever = INT64_MAX;

    Pacer() : start_ns_(monotonic_ns()) {}

    // The monotonic clock, read straight from the C library (its vDSO call), in ns.
    static std::int64_t monotonic_ns() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    }

    // Frame 0 starts now, and is shown.
    void restart();
    // Continued after a stop that began at stopped_at_ns (now_ns then): the clock moves
    // on by the time stopped, so the road goes on where it was.
    void resume(std::int64_t stopped_at_ns);

    std::int64_t now_ns() const { return monotonic_ns() - start_ns_; }
    // The monotonic clock's time at ns on this clock, for a sleep until then.
    timespec monotonic_at(std::int64_t ns) const {
        const std::int64_t at = start_ns_ + ns;
        return {static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    }
    std::int64_t real_ms() const { return now_ns() / 1'000'000; }
    // The program's clock is where its last wait was to end, ahead of the real clock or
    // behind it by less than a frame, so that a wait woken late does not make the next
    // one late: a chain of waits takes their sum. Once the program has run on for longer,
    // the real clock.
    std::int64_t program_now_ns() const;
    // A wait ended at deadline_ns: the program's clock is there.
    void wait_ended_at(std::int64_t deadline_ns) { program_ns_ = deadline_ns; }
    // The program's clock is at least at deadline_ns.
    void wait_reached(std::int64_t deadline_ns);

    // The program may have changed the screen since it was last composed.
    void screen_may_change() { screen_may_have_changed_ = true; }
    // All of the screen goes out again at the next frame.
    void repaint() {
        screen_may_have_changed_ = true;
        last_shown_frame_ = -1;
    }
    // The frame under way when it is due to be shown (the screen may have changed and
    // the frame has not been shown), or -1. Nothing the program does can change the
    // screen until the machine returns to it, so a due frame counts as composed.
    std::int64_t due_frame();
    void shown(std::int64_t frame) { last_shown_frame_ = frame; }
    std::int64_t last_shown_frame() const { return last_shown_frame_; }
    // Woken for a frame and shown it, with the wait ending within that frame: what the
    // program does next shows at the next frame either way.
    bool ends_in_shown_frame(std::int64_t now_ns, std::int64_t deadline_ns) const;
    // When a sleep until deadline_ns must end early for the next frame.
    std::int64_t wake_for(std::int64_t deadline_ns) const;
    // A wait that ends before the next frame begins needs no sleep: what the program does
    // until then shows in that frame either way, as on the VGA.
    bool ends_within_frame_under_way(std::int64_t deadline_ns) const;
    // The timeout of a sleep until wake_ns, written into room; null for forever.
    const timespec* sleep_timeout(std::int64_t wake_ns, timespec& room) const;

    // The input is read at most once a frame while the program polls for keys (a banner
    // asks after every step, several a frame): whether it is due, and that it was read
    // now (a sleep that watched the input read it as it woke).
    bool input_due() const { return now_ns() - input_checked_ns_ >= frame_start_ns(1); }
    void input_checked() { input_checked_ns_ = now_ns(); }

private:
    // The monotonic clock at frame 0.
    std::int64_t start_ns_;
    bool screen_may_have_changed_ = true;
    std::int64_t last_shown_frame_ = -1;
    // Where a wait that ended before the next frame left the program's clock.
    std::int64_t program_ns_ = 0;
    std::int64_t input_checked_ns_ = -1'000'000'000;
};

}  // namespace platform
