// The DOS services the program relies on: text files in the current directory, file
// search and erase, Ctrl-Break, the run-time error report and the end of the process.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/text.h"

inline constexpr int text_file_buffer_bytes = 128;

// A text file open for output; lines end in 13 10, no end-of-file mark.
struct TextFile {
    int handle = -1;
    Text name;
    int buffered = 0;
    std::uint8_t buffer[text_file_buffer_bytes];
};

// Creates the file or empties it; put_text and put_line_end then append to it.
void create_text_file(TextFile& file, std::string_view name);
void put_text(TextFile& file, std::string_view text);
void put_line_end(TextFile& file);
// Writes what is buffered and closes the file.
void close_text_file(TextFile& file);

// Search attribute bits: hidden, system and directory entries match only when asked for.
inline constexpr int attribute_hidden = 2;
inline constexpr int attribute_system = 4;
inline constexpr int attribute_directory = 16;
inline constexpr int attribute_archive = 32;

// The DOS error numbers the program meets, in plain words ("access denied").
std::string_view dos_error_text(int error);

// Result code 0 when an entry matches; 2, 3 or 18 (no more files) otherwise.
int find_file(std::string_view name, int attribute);
void erase_file(std::string_view name);

// Runs a program as a child with the same screen and returns when it ends: whether it
// started (result code 0, or a DOS error number), its exit code, and what went wrong in
// plain words.
struct ProgramReport {
    int result_code = 0;
    int exit_code = 0;
    Text reason;
};
void run_program(std::string_view path, std::string_view tail, ProgramReport& report);

// Ends the process: exit code 0-255.
[[noreturn]] void end_process(int exit_code);
// Ends the process with a notice on a line of its own below the last screen.
[[noreturn]] void end_process(int exit_code, std::string_view notice);

// "Runtime error N at PLACE." on the restored terminal, exit code N.
[[noreturn]] void run_error(int error, std::string_view doing, std::string_view file,
                            std::string_view reason);

// Acts on a pending Ctrl-Break: waiting keys go, "^C" is written, exit code 255.
void check_break();
