/*
 * Measures the terminal on standard output and, when it is too small, replaces its contents with a
 * one-line notice cut to its width.
 */
#include "platform/terminal/size_notice.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>

#include "platform/machine/adapter.h"

namespace platform {

std::optional<bool> show_size_notice(TerminalOutput& output, std::string_view restore_bytes) {
    winsize size{};
    if (ioctl(1, TIOCGWINSZ, &size) != 0) return std::nullopt;
    const bool small = (size.ws_col != 0 || size.ws_row != 0) &&
                       (size.ws_col < screen_columns || size.ws_row < screen_rows);
    if (!small) return false;
    char line[96];
    const int length =
        std::snprintf(line, sizeof line, "Please make the terminal at least %dx%d (it is %dx%d).",
                      screen_columns, screen_rows, size.ws_col, size.ws_row);
    // One column is left free so that the line does not wrap: at 40 columns, 39 characters show. A
    // width of 0 or 1 still shows one.
    const int shown = std::min<int>(length, std::max<int>(1, size.ws_col - 1));
    output.write_all(restore_bytes);
    output.write_all("\x1b[?25l\x1b[H\x1b[2J");
    output.write_all(std::string_view(line, static_cast<std::size_t>(shown)));
    return true;
}

}  // namespace platform
