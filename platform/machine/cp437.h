// Code page 437 as the VGA character generator draws it, every code a glyph: the
// smileys and arrows of 1-31 and the house of 127 too, so a cell never becomes a
// control code on a terminal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

// Unicode of each code's glyph; code 0 (a blank cell) is a space, 255 the no-break space.
extern const std::array<char32_t, 256> cp437_glyphs;

// The code whose glyph is u, or -1 where code page 437 has none. Also takes the usual
// look-alikes (Greek beta for sharp s, micro for mu, ohm for omega).
int cp437_code_of(char32_t u);

// Writes u as UTF-8 into out (room for 4 bytes); returns the byte count.
std::size_t encode_utf8(char32_t u, char* out);

}  // namespace platform
