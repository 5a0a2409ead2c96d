/*
 * Passes file, child-process and exit requests to the machine and turns file failures into the end
 * of the process. A text file collects bytes in its own buffer, written out when it is full and
 * more arrive, or on closing, so the file must be created first and closed last. A failed create,
 * write, close or erase goes through file_failed to run_error and does not return, while find_file
 * and run_program hand their result to the caller.
 */
#include "console/dos.h"

#include <cstdlib>

#include "platform/machine/machine.h"

namespace {

// Appends to a fixed buffer, cutting what does not fit.
struct MessageBuilder {
    char chars[400];
    std::size_t length = 0;

    void add(std::string_view s) {
        for (char c : s) {
            // Stops at 399 characters and drops the rest; view goes by length, so no terminator is
            // needed.
            if (length + 1 < sizeof chars) chars[length++] = c;
        }
    }
    void add_number(int n) {
        char digits[12];
        int count = 0;
        // Negating as unsigned keeps the lowest int from overflowing.
        unsigned value = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
        // Digits come out last first: 103 is stored as 3, 0, 1 and read back from the end. The
        // body runs once even for 0, which gives "0".
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (n < 0) add("-");
        while (count > 0) add(std::string_view(&digits[--count], 1));
    }
    std::string_view view() const { return {chars, length}; }
};

[[noreturn]] void file_failed(const platform::FileStatus& status, std::string_view doing,
                              std::string_view file) {
    char reason[200];
    platform::machine().files().describe(status, reason, sizeof reason);
    run_error(status.dos_error, doing, file, reason);
}

void flush_text_file(TextFile& file) {
    if (file.buffered == 0) return;
    const platform::FileStatus status = platform::machine().files().write_file(
        file.handle, file.buffer, static_cast<std::size_t>(file.buffered));
    file.buffered = 0;
    if (!status.ok()) file_failed(status, "writing", text_view(file.name));
}

}  // namespace

void create_text_file(TextFile& file, std::string_view name) {
    // The name is kept because later write and close failures report it.
    text_assign(file.name, name);
    file.buffered = 0;
    const platform::FileStatus status = platform::machine().files().create_file(name, file.handle);
    if (!status.ok()) file_failed(status, "creating", name);
}

void put_text(TextFile& file, std::string_view text) {
    for (char c : text) {
        // Flushing waits for the byte that does not fit: 300 bytes put into an empty buffer cause
        // two writes of 128 and leave 44 for close_text_file.
        if (file.buffered == text_file_buffer_bytes) flush_text_file(file);
        file.buffer[file.buffered++] = static_cast<std::uint8_t>(c);
    }
}

void put_line_end(TextFile& file) { put_text(file, "\r\n"); }

void close_text_file(TextFile& file) {
    flush_text_file(file);
    const platform::FileStatus status = platform::machine().files().close_file(file.handle);
    file.handle = -1;
    if (!status.ok()) file_failed(status, "closing", text_view(file.name));
}

std::string_view dos_error_text(int error) {
    switch (error) {
        case 2: return "file not found";
        case 3: return "path not found";
        case 4: return "too many open files";
        case 5: return "access denied";
        case 6: return "invalid handle";
        case 8: return "not enough memory";
        case 18: return "no more files";
        case 30: return "read fault";
        case 101: return "disk write error";
        case 150: return "disk is write-protected";
        default: return "DOS error";
    }
}

int find_file(std::string_view name, int attribute) {
    return platform::machine().files().find_file(name, attribute);
}

void erase_file(std::string_view name) {
    const platform::FileStatus status = platform::machine().files().erase_file(name);
    if (!status.ok()) file_failed(status, "erasing", name);
}

void run_program(std::string_view path, std::string_view tail, ProgramReport& report) {
    // A Ctrl-Break already pending keeps the child from starting; the second check acts on one
    // pending once it has ended.
    check_break();
    const platform::ProgramResult result = platform::machine().run_program(path, tail);
    report.result_code = result.result_code;
    report.exit_code = result.exit_code;
    text_assign(report.reason, result.reason);
    check_break();
}

void end_process(int exit_code) { end_process(exit_code, ""); }

void end_process(int exit_code, std::string_view notice) {
    // Only the low eight bits remain: 256 ends as 0 and -1 as 255.
    platform::machine().end_process(exit_code & 255, notice);
    std::abort();  // the machine's end_process does not come back
}

// Error 5, "erasing", "A.TXT" and "access denied" give "Runtime error 5 at erasing file A.TXT:
// access denied."
void run_error(int error, std::string_view doing, std::string_view file, std::string_view reason) {
    MessageBuilder message;
    message.add("Runtime error ");
    message.add_number(error);
    message.add(" at ");
    message.add(doing);
    message.add(" file ");
    message.add(file);
    if (!reason.empty()) {
        message.add(": ");
        message.add(reason);
    }
    message.add(".");
    // The message shows the whole error number, the exit code only its low byte.
    platform::machine().end_process(error & 255, message.view());
    std::abort();
}

void check_break() {
    platform::Machine& m = platform::machine();
    if (!m.break_pending()) return;
    // The keys must go first, since end_process does not come back.
    m.discard_keys();
    m.end_process(255, "^C");
}
