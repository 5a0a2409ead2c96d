// Texts of at most 255 code page 437 characters, held in place: no heap.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr int text_capacity = 255;

struct Text {
    std::uint8_t length = 0;
    char chars[text_capacity];
};

inline std::string_view text_view(const Text& text) { return {text.chars, text.length}; }

inline void text_clear(Text& text) { text.length = 0; }

// Keeps what fits: a longer text is cut at 255 characters.
inline void text_append(Text& text, std::string_view source) {
    for (char c : source) {
        if (text.length == text_capacity) break;
        text.chars[text.length++] = c;
    }
}

inline void text_assign(Text& text, std::string_view source) {
    text.length = 0;
    text_append(text, source);
}
