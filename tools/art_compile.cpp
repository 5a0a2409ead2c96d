// Turns a BinaryText art file (.bin: character/attribute pairs, 160 bytes a row, with a
// SAUCE record saying 80 columns) into a C++ source that defines one ScreenImage.
//
//   kavro_art_compile ART.bin NAME OUT.cpp
//
// The SAUCE record is taken off by its own structure (the last 128 bytes, "SAUCE00", an
// optional comment block before it, and the file size it states), never by looking for
// byte 1Ah: that is a valid attribute (light green on blue) inside the art.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::size_t sauce_size = 128;
constexpr std::size_t comment_line_size = 64;
constexpr std::size_t row_bytes = 160;
constexpr std::size_t max_rows = 25;
constexpr int binary_text_type = 5;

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
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});

    if (bytes.size() < sauce_size ||
        std::string(bytes.end() - sauce_size, bytes.end() - sauce_size + 7) != "SAUCE00") {
        return fail(in_path, "has no SAUCE record; save it as BinaryText with 80 columns");
    }
    const std::uint8_t* sauce = bytes.data() + bytes.size() - sauce_size;
    const std::uint32_t file_size = sauce[90] | sauce[91] << 8 | sauce[92] << 16 |
                                    static_cast<std::uint32_t>(sauce[93]) << 24;
    const int data_type = sauce[94], file_type = sauce[95], comment_lines = sauce[104];
    if (data_type != binary_text_type || file_type * 2 != 80) {
        return fail(in_path, "SAUCE must say BinaryText (5) of 80 columns (file type 40)");
    }
    std::size_t end = bytes.size() - sauce_size;
    if (comment_lines > 0) {
        const std::size_t block = 5 + comment_lines * comment_line_size;
        if (end < block || std::string(bytes.begin() + (end - block),
                                       bytes.begin() + (end - block) + 5) != "COMNT") {
            return fail(in_path, "SAUCE names a comment block that is not there");
        }
        end -= block;
    }
    // The data is what SAUCE says it is; the end-of-file byte between them is not art.
    if (file_size != 0) {
        if (file_size > end) return fail(in_path, "SAUCE file size is larger than the file");
        end = file_size;
    } else if (end % row_bytes == 1 && bytes[end - 1] == 0x1A) {
        end -= 1;
    }
    if (end == 0 || end % row_bytes != 0 || end / row_bytes > max_rows) {
        return fail(in_path, "art must be 1 to 25 whole rows of 160 bytes, found " +
                                 std::to_string(end) + " bytes");
    }

    std::ofstream out(out_path);
    out << "// Generated from " << in_path << " by kavro_art_compile; edit the .bin.\n"
        << "#include \"art/screens.h\"\n\n"
        << "const ScreenImage " << name << " = {" << end / row_bytes << ", {";
    for (std::size_t i = 0; i < end; ++i) {
        if (i % 16 == 0) out << "\n   ";
        out << ' ' << static_cast<int>(bytes[i]) << ',';
    }
    out << "\n}};\n";
    if (!out) return fail(out_path, "cannot be written");
    return 0;
}
