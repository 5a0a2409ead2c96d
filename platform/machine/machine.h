// The machine the program runs on, as the console layer needs it: the adapter's text
// memory, palette registers and DAC, the retrace, the cursor lines, a millisecond timer,
// the keyboard buffer, the speaker and the end of the process. A front end (terminal or
// headless) implements it and is installed once at start.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/machine/adapter.h"
#include "platform/machine/file_services.h"
#include "platform/machine/program_result.h"

namespace platform {

class Machine {
public:
    virtual ~Machine() = default;

    Adapter& adapter() { return adapter_; }
    const Adapter& adapter() const { return adapter_; }

    // Text memory, written directly by the console as it was at segment B800h.
    std::uint8_t* text_memory() { return adapter_.text.data(); }

    // Palette register r (0-15): the DAC entry it names.
    std::uint8_t read_palette_register(int r) const { return adapter_.palette_registers[r & 15]; }
    Rgb6 read_dac(int d) const { return adapter_.dac[d & 255]; }
    virtual void write_dac(int d, Rgb6 colour) { adapter_.dac[d & 255] = mask(colour); }

    // Sleeps until the start of the next vertical retrace (the next frame), never the one
    // under way. Returns early when a break is pending.
    virtual void wait_for_retrace() = 0;

    // Cursor scan lines as the CRTC takes them; bit 5 of start hides the cursor.
    virtual void set_cursor_lines(std::uint8_t start, std::uint8_t end) {
        adapter_.cursor_start = start;
        adapter_.cursor_end = end;
    }
    // Hardware cursor, 1-based screen column and row.
    void set_cursor_position(int column, int row) {
        adapter_.cursor_column = column;
        adapter_.cursor_row = row;
    }

    // Sleeps about ms milliseconds; returns early when a break is pending.
    virtual void wait_ms(unsigned ms) = 0;
    // Milliseconds since the machine started.
    virtual std::int64_t now_ms() const = 0;

    // The keyboard buffer: codes as the BIOS gave them (an extended key is 0, then its
    // scan code). key_ready takes nothing; read_key blocks until a code is there or a
    // break is pending (then it returns 0).
    virtual bool key_ready() = 0;
    virtual std::uint8_t read_key() = 0;
    virtual void discard_keys() = 0;

    // Ctrl-Break (Ctrl-C here) has been pressed and not yet acted on.
    virtual bool break_pending() const = 0;

    virtual void tone_on(unsigned hz) = 0;
    virtual void tone_off() = 0;

    // Runs a program as a child and returns when it ends. The one program there is, the
    // archiver behind the command interpreter, makes its archive in a child process.
    virtual ProgramResult run_program(std::string_view path, std::string_view tail) = 0;

    // Shows the last screen, gives the terminal (or test) back, writes message on a line
    // of its own when there is one, and ends with the exit code.
    [[noreturn]] virtual void end_process(int exit_code, std::string_view message) = 0;

    // The DOS file services, as the front end provides them.
    FileServices& files() { return *files_; }

protected:
    explicit Machine(FileServices& files) : files_(&files) {}

private:
    static Rgb6 mask(Rgb6 c) {
        return {static_cast<std::uint8_t>(c.red & 63), static_cast<std::uint8_t>(c.green & 63),
                static_cast<std::uint8_t>(c.blue & 63)};
    }

    Adapter adapter_;
    FileServices* files_;
};

// The machine in use; installed once at start, before the program runs.
Machine& machine();
void install_machine(Machine& m);

}  // namespace platform
