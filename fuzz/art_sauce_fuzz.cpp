// The art compiler's reader on arbitrary files: an error, or whole rows taken from the
// start of the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "tools/art_sauce.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const art_sauce::ArtRead art = art_sauce::read_binary_text(bytes);
    if (!art.ok()) {
        FUZZ_REQUIRE(art.cells.empty(), "cells with an error");
        return 0;
    }
    FUZZ_REQUIRE(art.cells.size() % art_sauce::row_bytes == 0, "a part row");
    FUZZ_REQUIRE(art.rows() >= 1 && art.rows() <= art_sauce::max_rows, "not 1 to 25 rows");
    // The art comes before its SAUCE record, byte for byte.
    FUZZ_REQUIRE(art.cells.size() + art_sauce::sauce_size <= size, "cells overlap the record");
    FUZZ_REQUIRE(std::equal(art.cells.begin(), art.cells.end(), data), "cells not the file's");
    return 0;
}
