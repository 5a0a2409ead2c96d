/*
 * Takes the command tail apart word by word, as views into the caller's text, and passes the
 * password, archive and file to make_encrypted_zip. Failures come back by two routes: result_code
 * is nonzero only when program_path is not the interpreter's, while a failure after that leaves
 * result_code 0 and shows in exit_code. A tail without /c succeeds and does nothing.
 */
#include "platform/dos/command_interpreter.h"

#include <cstdio>

#include "platform/dos/archiver.h"

namespace platform {

namespace {

constexpr int dos_file_not_found = 2;
// PKZIP's exit code for a command line it cannot take.
constexpr int pkzip_bad_parameters = 16;

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The next word of text, with the blanks before it skipped.
std::string_view next_word(std::string_view& text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const std::size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    // At the last word end is npos. substr takes that as "the rest", but remove_prefix must not go
    // past the size, so the size is used instead. With no words left the result is empty.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

ProgramResult result(int result_code, int exit_code, std::string_view reason) {
    ProgramResult r;
    r.result_code = result_code;
    r.exit_code = exit_code;
    // A view need not end in a NUL, so the precision bounds the read.
    std::snprintf(r.reason, sizeof r.reason, "%.*s", static_cast<int>(reason.size()),
                  reason.data());
    return r;
}

}  // namespace

ProgramResult run_command_interpreter(std::string_view program_path, std::string_view tail) {
    if (!same_ignoring_case(program_path, "c:\\command.com")) {
        return result(dos_file_not_found, 0, "the program was not found");
    }
    if (tail.substr(0, 2) != "/c" && tail.substr(0, 2) != "/C") {
        return result(0, 0, "");  // an interactive shell: nothing to do here
    }
    tail.remove_prefix(2);
    const std::string_view program = next_word(tail);
    if (!same_ignoring_case(program, "pkzip.exe") && !same_ignoring_case(program, "pkzip")) {
        return result(0, dos_file_not_found, "the archiver was not found");
    }
    const std::string_view option = next_word(tail);
    const std::string_view archive = next_word(tail);
    const std::string_view file = next_word(tail);
    // The password is joined to its switch and needs at least one character: "-sAB" gives "AB", a
    // bare "-s" is refused. So is a fourth word.
    if (option.size() < 3 || option.substr(0, 2) != "-s" || archive.empty() || file.empty() ||
        !next_word(tail).empty()) {
        return result(0, pkzip_bad_parameters, "the archiver's command line was not understood");
    }
    const ArchiveResult made = make_encrypted_zip(archive, file, option.substr(2));
    ProgramResult ran = result(0, made.dos_error, made.reason);
    std::snprintf(ran.archive, sizeof ran.archive, "%s", made.archive);
    return ran;
}

}  // namespace platform
