/*
 * Cuts an answer down, in place and in two passes, to a base name for a file.
 */
#include "applications/file_name.h"

namespace {

bool allowed(char c) {
    return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

void derive_file_name(Text& text) {
    int kept = 0;
    for (int i = 0; i < text.length; ++i) {
        // kept never runs ahead of i, so no unread character is overwritten.
        if (allowed(text.chars[i])) text.chars[kept++] = text.chars[i];
    }
    text.length = static_cast<std::uint8_t>(kept);
    for (int i = 0; i < text.length; ++i) {
        if (text.chars[i] != ' ') continue;
        // "The Big One" becomes "The_Big": the space at index 3 is replaced, the one at index 7
        // ends the name.
        if (i < 4) {
            text.chars[i] = '_';
        } else {
            text.length = static_cast<std::uint8_t>(i);
            break;
        }
    }
}
