// Writes the colour matches of every colour the VGA's DAC can show (6 bits a channel) as
// a C++ source, so that a fade in 256 or 16 colours looks its colours up instead of
// working them out at every frame.
//
//   kavro_colour_tables OUT.cpp
#include "platform/terminal/colour_tables.h"

#include <cstdio>

#include "platform/terminal/colour_match.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.cpp\n", argv[0]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fputs(
        "// Made by tools/colour_tables.cpp from platform/terminal/colour_match.cpp.\n"
        "#include \"platform/terminal/colour_tables.h\"\n\nnamespace platform {\n\n",
        out);
    for (int table = 0; table < 2; ++table) {
        std::fputs(table == 0 ? "const std::uint8_t xterm_colour_of_dac[dac_colours] = {\n"
                              : "const std::uint8_t ansi_colours_of_dac[dac_colours] = {\n",
                   out);
        for (int i = 0; i < platform::dac_colours; ++i) {
            const platform::Rgb8 colour = platform::to_rgb8(
                {static_cast<std::uint8_t>(i >> 12), static_cast<std::uint8_t>((i >> 6) & 63),
                 static_cast<std::uint8_t>(i & 63)});
            const unsigned value = table == 0 ? platform::nearest_xterm_colour(colour)
                                              : platform::nearest_ansi_colour(colour, 16) |
                                                    (platform::nearest_ansi_colour(colour, 8) << 4);
            std::fprintf(out, "%u,%s", value, i % 32 == 31 ? "\n" : "");
        }
        std::fputs("};\n\n", out);
    }
    std::fputs("}  // namespace platform\n", out);
    return std::fclose(out) == 0 ? 0 : 1;
}
