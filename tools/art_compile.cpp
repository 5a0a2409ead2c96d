// Turns a BinaryText art file (.bin: character/attribute pairs, 160 bytes a row, with a
// SAUCE record saying 80 columns) into a C++ source that defines one ScreenImage.
//
//   kavro_art_compile ART.bin NAME OUT.cpp
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "art_sauce.h"

namespace {

int fail(const std::string& file, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ART.bin NAME OUT.cpp\n", argv[0]);
        return 2;
    }
    const std::string in_path = argv[1], name = argv[2], out_path = argv[3];
    std::ifstream in(in_path, std::ios::binary);
    if (!in) return fail(in_path, "cannot be read");
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});

    const art_sauce::ArtRead art = art_sauce::read_binary_text(bytes);
    if (!art.ok()) return fail(in_path, art.error);

    std::ofstream out(out_path);
    out << "// Generated from " << in_path << " by kavro_art_compile; edit the .bin.\n"
        << "#include \"art/screens.h\"\n\n"
        << "const ScreenImage " << name << " = {" << art.rows() << ", {";
    for (std::size_t i = 0; i < art.cells.size(); ++i) {
        if (i % 16 == 0) out << "\n   ";
        out << ' ' << static_cast<int>(art.cells[i]) << ',';
    }
    out << "\n}};\n";
    if (!out) return fail(out_path, "cannot be written");
    return 0;
}
