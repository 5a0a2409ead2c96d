// Reads a BinaryText art file (character/attribute pairs, 160 bytes a row) with a SAUCE
// record saying 80 columns: the cells, or why the file is not such art. Pure, so the art
// compiler and the fuzz target share it.
//
// The SAUCE record is taken off by its own structure (the last 128 bytes, "SAUCE00", an
// optional comment block before it, and the file size it states), never by looking for
// byte 1Ah: that is a valid attribute (light green on blue) inside the art.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace art_sauce {

inline constexpr std::size_t sauce_size = 128;
inline constexpr std::size_t comment_line_size = 64;
inline constexpr std::size_t row_bytes = 160;
inline constexpr std::size_t max_rows = 25;
inline constexpr int binary_text_type = 5;

struct ArtRead {
    // Whole rows of 160 bytes when error is empty.
    std::vector<std::uint8_t> cells;
    std::string error;

    bool ok() const { return error.empty(); }
    std::size_t rows() const { return cells.size() / row_bytes; }
};

inline ArtRead read_binary_text(std::span<const std::uint8_t> bytes) {
    ArtRead result;
    auto fail = [&](std::string why) {
        result.error = std::move(why);
        return result;
    };
    if (bytes.size() < sauce_size ||
        std::string(bytes.end() - sauce_size, bytes.end() - sauce_size + 7) != "SAUCE00") {
        return fail("has no SAUCE record; save it as BinaryText with 80 columns");
    }
    const std::uint8_t* sauce = bytes.data() + bytes.size() - sauce_size;
    const std::uint32_t file_size =
        sauce[90] | sauce[91] << 8 | sauce[92] << 16 | static_cast<std::uint32_t>(sauce[93]) << 24;
    const int data_type = sauce[94], file_type = sauce[95], comment_lines = sauce[104];
    if (data_type != binary_text_type || file_type * 2 != 80) {
        return fail("SAUCE must say BinaryText (5) of 80 columns (file type 40)");
    }
    std::size_t end = bytes.size() - sauce_size;
    if (comment_lines > 0) {
        const std::size_t block = 5 + comment_lines * comment_line_size;
        if (end < block || std::string(bytes.begin() + (end - block),
                                       bytes.begin() + (end - block) + 5) != "COMNT") {
            return fail("SAUCE names a comment block that is not there");
        }
        end -= block;
    }
    // The data is what SAUCE says it is; the end-of-file byte between them is not art.
    if (file_size != 0) {
        if (file_size > end) return fail("SAUCE file size is larger than the file");
        end = file_size;
    } else if (end % row_bytes == 1 && bytes[end - 1] == 0x1A) {
        end -= 1;
    }
    if (end == 0 || end % row_bytes != 0 || end / row_bytes > max_rows) {
        return fail("art must be 1 to 25 whole rows of 160 bytes, found " + std::to_string(end) +
                    " bytes");
    }
    result.cells.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    return result;
}

}  // namespace art_sauce
