// The machine without a terminal, for tests and tools: the same adapter in virtual time.
// A wait advances a clock instead of sleeping, keys arrive at scripted times, and what
// the program did is kept as an event log and as snapshots of the screen.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/machine/key_buffer.h"
#include "platform/machine/keyboard.h"
#include "platform/machine/machine.h"

namespace platform {

// What the program did, one struct for each kind of event.
struct FrameShown {
    int index;
};
struct DacWritten {
    int entry;
    Rgb6 colour;  // as stored, six bits each
};
struct ToneSounded {
    int hz;
    int ms;
};
struct CursorLines {
    int start;
    int end;
};
struct Waited {
    int ms;
};
struct KeyRead {
    int code;
};
// Never the command tail, which holds the password.
struct ProgramRan {
    int result_code;
    int exit_code;
};
struct Exited {
    int code;
};

struct Event {
    using What = std::variant<FrameShown, DacWritten, ToneSounded, CursorLines, Waited, KeyRead,
                              ProgramRan, Exited>;
    std::int64_t time_ns;
    What what;

    // The event as a T, or null when it is of another kind.
    template <class T>
    const T* as() const {
        return std::get_if<T>(&what);
    }
};

// The screen at one moment, as the eye would see it.
struct Snapshot {
    std::int64_t time_ns = 0;
    Adapter adapter;

    ShownCell cell(int column, int row) const { return adapter.shown_cell(column, row); }
    // The character codes of a screen row, 80 bytes.
    std::string row_text(int row) const;
};

// Thrown by end_process so a test gets control back; carries the exit code.
struct ProcessEnded {
    int exit_code;
};

// Thrown when the program waits for a key that the script never gives.
struct KeysExhausted : std::exception {
    const char* what() const noexcept override {
        return "the program waits for a key, and the key script has run out";
    }
};

// Thrown when virtual time passes the machine's limit: a program polling for a key that
// never comes (a banner) would otherwise run on for ever.
struct VirtualTimeExceeded : std::exception {
    const char* what() const noexcept override {
        return "virtual time passed the headless machine's limit; the key script has "
               "probably run out while the program polls for a key";
    }
};

// What a test watches in a run, keeping its state in itself; each call does nothing unless
// overridden.
struct HeadlessObserver {
    virtual ~HeadlessObserver() = default;
    // As a child program starts, and when it has ended.
    virtual void program_starting() {}
    virtual void program_ended() {}
    // Once as the process ends, before control goes back to the test.
    virtual void process_ending(int /*exit_code*/) {}
};

class HeadlessMachine : public Machine {
public:
    HeadlessMachine();

    // Key script: codes arriving at virtual times (ms since start), in any order. They go
    // into the same keyboard buffer as a terminal's keys when their time comes.
    void press_at(std::int64_t ms, std::uint8_t code);
    void press_extended_at(std::int64_t ms, std::uint8_t scan_code);
    void type_at(std::int64_t ms, std::string_view text);
    void break_at(std::int64_t ms);

    // Keeps a snapshot of the screen as it stands at virtual time ms.
    void plan_snapshot(std::int64_t ms);
    const std::vector<Snapshot>& planned_snapshots() const { return snapshots_; }
    Snapshot snapshot() const { return {now_ns_, adapter()}; }

    std::int64_t now_ns() const { return now_ns_; }
    // The first events of the run, at most event_capacity of them; count() stays exact
    // for any length of run.
    const std::vector<Event>& events() const { return events_; }
    template <class T>
    int count() const {
        return static_cast<int>(event_counts_[index_of<T>()]);
    }
    long events_dropped() const { return events_dropped_; }
    static constexpr std::size_t event_capacity = 1 << 18;

    // Virtual time at which the run is stopped with VirtualTimeExceeded.
    void limit_time(std::int64_t ms) { time_limit_ns_ = ms * 1'000'000; }
    // Codes scripted or buffered but not read when the process ended.
    int keys_left() const;

    bool ended() const { return ended_; }
    int exit_code() const { return exit_code_; }
    const std::string& end_message() const { return end_message_; }

    // Told what happens in the run; the observer outlives the run.
    void observe(HeadlessObserver& observer) { observer_ = &observer; }
    // The programs run, for tests to check the command; kept in memory only, never in the
    // event log, since the tail holds the archive password.
    // Fixed-size, so that a road's allocations, counted by a test, are the program's alone.
    struct ProgramCall {
        char path_text[128] = {};
        char tail_text[256] = {};
        std::string_view path() const { return path_text; }
        std::string_view tail() const { return tail_text; }
    };
    std::span<const ProgramCall> program_calls() const {
        return {program_calls_.data(), program_call_count_};
    }

    // Machine
    void write_dac(int d, Rgb6 colour) override;
    void wait_for_retrace() override;
    void set_cursor_lines(std::uint8_t start, std::uint8_t end) override;
    void wait_ms(unsigned ms) override;
    std::int64_t now_ms() const override { return now_ns_ / 1'000'000; }
    ProgramResult run_program(std::string_view path, std::string_view tail) override;
    bool key_ready() override;
    std::uint8_t read_key() override;
    void discard_keys() override;
    bool break_pending() const override;
    void tone_on(unsigned hz) override;
    void tone_off() override;
    [[noreturn]] void end_process(int exit_code, std::string_view message) override;

private:
    struct ScriptedKey {
        std::int64_t at_ns;
        std::uint8_t code;  // the scan code of an extended key
        bool extended;
    };

    template <class T, std::size_t i = 0>
    static constexpr std::size_t index_of() {
        if constexpr (std::is_same_v<T, std::variant_alternative_t<i, Event::What>>) {
            return i;
        } else {
            return index_of<T, i + 1>();
        }
    }
    void log(const Event::What& what);
    // Moves the clock to t, stopping early at a scripted break; keeps planned snapshots.
    void advance_to(std::int64_t t_ns);
    void script_key(std::int64_t ms, std::uint8_t code, bool extended);
    // Puts the scripted keys whose time has come into the buffer.
    void deliver_keys();

    HeadlessObserver* observer_ = nullptr;
    std::int64_t now_ns_ = 0;
    std::vector<ScriptedKey> keys_;
    std::size_t next_key_ = 0;
    KeyBuffer buffer_;
    std::int64_t break_at_ns_ = -1;
    std::vector<std::int64_t> snapshot_times_;
    std::vector<Snapshot> snapshots_;
    std::vector<Event> events_;
    std::array<ProgramCall, 4> program_calls_{};
    std::size_t program_call_count_ = 0;
    std::array<long, std::variant_size_v<Event::What>> event_counts_{};
    long events_dropped_ = 0;
    // The longest road takes about two minutes of virtual time; ten is a loop.
    std::int64_t time_limit_ns_ = 600'000'000'000;
    unsigned tone_hz_ = 0;
    std::int64_t tone_started_ns_ = -1;
    bool ended_ = false;
    int exit_code_ = -1;
    std::string end_message_;
};

// Installs m, runs the program until it ends and returns the exit code.
int run_headless(HeadlessMachine& m, void (*program)());

}  // namespace platform
