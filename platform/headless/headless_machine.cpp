/*
 * Runs a program against a virtual clock and a script of keys, and records what it does. Waits for
 * time, a frame or a key go through advance_to, which moves the clock, stops at a scripted break
 * and takes the planned snapshots it passes; deliver_keys moves the keys that are due into the
 * buffer. A run leaves through exceptions: end_process throws ProcessEnded, which run_headless
 * turns into the exit code, while an exhausted script or the time limit goes through to the
 * caller.
 */
#include "platform/headless/headless_machine.h"

#include <algorithm>
#include <cstdio>

#include "platform/dos/command_interpreter.h"
#include "platform/dos/dos_files.h"
#include "platform/machine/frame_clock.h"

namespace platform {

namespace {

constexpr std::int64_t ns_per_ms = 1'000'000;

}  // namespace

std::string Snapshot::row_text(int row) const {
    std::string text(screen_columns, ' ');
    for (int column = 1; column <= screen_columns; ++column) {
        text[column - 1] =
            static_cast<char>(adapter.text[(row - 1) * bytes_per_row + (column - 1) * 2]);
    }
    return text;
}

// Reserved once, so logging never allocates while the program runs.
HeadlessMachine::HeadlessMachine() : Machine(host_file_services()) {
    events_.reserve(event_capacity);
}

void HeadlessMachine::press_at(std::int64_t ms, std::uint8_t code) { script_key(ms, code, false); }

void HeadlessMachine::script_key(std::int64_t ms, std::uint8_t code, bool extended) {
    // Kept in time order as they are scripted, after keys of the same time and after keys
    // already delivered, so reading never sorts (a stable sort would allocate mid-road).
    const ScriptedKey key{ms * ns_per_ms, code, extended};
    // With keys at 10 and 20 ms, another at 10 goes between them, which keeps the characters of
    // type_at in order. The search starts at next_key_, so a key scripted for a time already past
    // comes with the next delivery.
    const auto at = std::upper_bound(
        keys_.begin() + static_cast<std::ptrdiff_t>(next_key_), keys_.end(), key,
        [](const ScriptedKey& x, const ScriptedKey& y) { return x.at_ns < y.at_ns; });
    keys_.insert(at, key);
}

void HeadlessMachine::press_extended_at(std::int64_t ms, std::uint8_t scan_code) {
    script_key(ms, scan_code, true);
}

void HeadlessMachine::type_at(std::int64_t ms, std::string_view text) {
    for (char c : text) press_at(ms, static_cast<std::uint8_t>(c));
}

void HeadlessMachine::break_at(std::int64_t ms) { break_at_ns_ = ms * ns_per_ms; }

void HeadlessMachine::plan_snapshot(std::int64_t ms) {
    // The nth snapshot taken belongs to the nth time in this sorted list, so plan them before the
    // run starts. Room for them is reserved now to keep the vector from growing during the run.
    snapshot_times_.push_back(ms * ns_per_ms);
    std::sort(snapshot_times_.begin(), snapshot_times_.end());
    snapshots_.reserve(snapshot_times_.size());
}

int HeadlessMachine::keys_left() const {
    int left = buffer_.count();
    for (std::size_t i = next_key_; i < keys_.size(); ++i) left += keys_[i].extended ? 2 : 1;
    return left;
}

void HeadlessMachine::deliver_keys() {
    for (; next_key_ < keys_.size() && keys_[next_key_].at_ns <= now_ns_; ++next_key_) {
        const ScriptedKey& key = keys_[next_key_];
        if (key.extended) {
            buffer_.extended_key(key.code);
        } else {
            buffer_.key(key.code);
        }
    }
}

void HeadlessMachine::log(const Event::What& what) {
    ++event_counts_[what.index()];
    if (events_.size() == event_capacity) {
        ++events_dropped_;
        return;
    }
    events_.push_back({now_ns_, what});
}

void HeadlessMachine::advance_to(std::int64_t t_ns) {
    // A break ahead of the clock cuts the wait short: from 100 ms, a wait until 300 with a break
    // at 250 ends at 250. The -1 that means no break lies below any clock value and has no effect.
    if (break_at_ns_ >= now_ns_ && break_at_ns_ < t_ns) t_ns = break_at_ns_;
    if (t_ns > time_limit_ns_) throw VirtualTimeExceeded{};
    // The screen does not change during a wait: a moment inside it shows the state now.
    while (snapshots_.size() < snapshot_times_.size() &&
           snapshot_times_[snapshots_.size()] < t_ns) {
        // The loop's bound is strict: a snapshot planned for exactly t_ns is left to a later
        // advance, because the program may still draw at that moment.
        snapshots_.push_back({snapshot_times_[snapshots_.size()], adapter()});
    }
    now_ns_ = std::max(now_ns_, t_ns);
}

void HeadlessMachine::write_dac(int d, Rgb6 colour) {
    Machine::write_dac(d, colour);
    const Rgb6 stored = read_dac(d);
    log(DacWritten{d & 255, stored});
}

void HeadlessMachine::wait_for_retrace() {
    if (break_pending()) return;
    const std::int64_t frame = next_frame_after_ns(now_ns_);
    advance_to(frame_start_ns(frame));
    // A break may have stopped the clock short of the frame, which then was not shown.
    if (now_ns_ == frame_start_ns(frame)) log(FrameShown{static_cast<int>(frame)});
}

void HeadlessMachine::set_cursor_lines(std::uint8_t start, std::uint8_t end) {
    Machine::set_cursor_lines(start, end);
    log(CursorLines{start, end});
}

void HeadlessMachine::wait_ms(unsigned ms) {
    // Logged with the length asked for, even if a break shortens or skips the wait.
    log(Waited{static_cast<int>(ms)});
    if (break_pending()) return;
    advance_to(now_ns_ + static_cast<std::int64_t>(ms) * ns_per_ms);
}

ProgramResult HeadlessMachine::run_program(std::string_view path, std::string_view tail) {
    if (observer_) observer_->program_starting();
    // Only the first four calls are recorded, cut to 127 and 255 characters; later ones still run.
    if (program_call_count_ < program_calls_.size()) {
        ProgramCall& call = program_calls_[program_call_count_++];
        std::snprintf(call.path_text, sizeof call.path_text, "%.*s", static_cast<int>(path.size()),
                      path.data());
        std::snprintf(call.tail_text, sizeof call.tail_text, "%.*s", static_cast<int>(tail.size()),
                      tail.data());
    }
    const ProgramResult result = run_command_interpreter(path, tail);
    if (observer_) observer_->program_ended();
    log(ProgramRan{result.result_code, result.exit_code});
    return result;
}

bool HeadlessMachine::key_ready() {
    deliver_keys();
    return buffer_.ready();
}

std::uint8_t HeadlessMachine::read_key() {
    deliver_keys();
    if (!buffer_.ready()) {
        if (next_key_ == keys_.size()) {
            // Only a scripted break can end this wait.
            if (break_at_ns_ < 0) throw KeysExhausted{};
            advance_to(break_at_ns_);
            return 0;
        }
        // If a break comes before the key, the clock stops there and nothing is delivered.
        advance_to(keys_[next_key_].at_ns);
        deliver_keys();
    }
    // A break wins over a key due at the same moment; the key stays in the buffer and is not
    // logged as read.
    if (break_pending() || !buffer_.ready()) return 0;
    const std::uint8_t code = buffer_.take();
    log(KeyRead{code});
    return code;
}

void HeadlessMachine::discard_keys() {
    deliver_keys();
    buffer_.clear();
}

bool HeadlessMachine::break_pending() const { return break_at_ns_ >= 0 && break_at_ns_ <= now_ns_; }

void HeadlessMachine::tone_on(unsigned hz) {
    // A new tone ends the one still sounding, so each gets an event with its own length.
    if (tone_started_ns_ >= 0) tone_off();
    tone_hz_ = hz;
    tone_started_ns_ = now_ns_;
}

void HeadlessMachine::tone_off() {
    if (tone_started_ns_ < 0) return;
    log(ToneSounded{static_cast<int>(tone_hz_),
                    static_cast<int>((now_ns_ - tone_started_ns_) / ns_per_ms)});
    tone_started_ns_ = -1;
}

void HeadlessMachine::end_process(int exit_code, std::string_view message) {
    // A run that ends with a file still open (a run error) leaves no temporary behind.
    discard_unfinished_files();
    // Set before the observer is called, which can therefore read ended() and exit_code();
    // end_message() is filled in only afterwards.
    ended_ = true;
    exit_code_ = exit_code;
    if (observer_) observer_->process_ending(exit_code);
    end_message_ = message;
    log(Exited{exit_code});
    throw ProcessEnded{exit_code};
}

int run_headless(HeadlessMachine& m, void (*program)()) {
    install_machine(m);
    try {
        program();
    } catch (const ProcessEnded& ended) {
        return ended.exit_code;
    }
    // Reached when the program returns without calling end_process.
    return -1;
}

}  // namespace platform
