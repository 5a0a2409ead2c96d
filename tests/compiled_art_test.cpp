// The art compiled into the program is the art in the .bin files, byte for byte, and the
// screen's text memory cannot be written past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "art/screens.h"
#include "console/console.h"
#include "platform/headless/headless_machine.h"

namespace {

// Compares each compiled-in screen with its .bin file read from the source tree, then checks the
// bounds of the 80 by 25 text memory from two sides: single cells addressed through an adapter,
// and whole rows copied by copy_image_rows. The cell test needs only a bare adapter. The copy test
// installs a machine and starts the console first, because the copy goes to the installed
// machine's adapter.
TEST(CompiledArt, EqualsTheBinFilesReadDirectly) {
    struct Art {
        const char* file;
        const ScreenImage& image;
        int rows;
    };
    const Art arts[] = {
        {"intro.bin", intro_screen, 21},
        {"menu.bin", menu_screen, 16},
        {"courier_info.bin", courier_info_screen, 25},
        {"distro_info.bin", distro_info_screen, 25},
        {"group_info.bin", group_info_screen, 25},
    };
    for (const Art& art : arts) {
        SCOPED_TRACE(art.file);
        std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/art/" + art.file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        // The rows, the end-of-file byte, the 128-byte SAUCE record.
        const std::size_t cells = static_cast<std::size_t>(art.rows) * 160;
        // Must stop the test on failure, since the comparisons below read up to this length. A
        // file that cannot be opened gives an empty string and ends here. For menu.bin the sum is
        // 16 * 160 + 1 + 128 = 2689.
        ASSERT_EQ(bytes.size(), cells + 1 + 128);
        EXPECT_EQ(bytes.compare(cells + 1, 7, "SAUCE00"), 0);
        EXPECT_EQ(art.image.rows, art.rows);
        EXPECT_EQ(std::memcmp(art.image.cells, bytes.data(), cells), 0);
    }
}

TEST(TextMemory, ACellOutsideTheScreenStopsTheProcess) {
    platform::Adapter adapter;
    // Columns and rows count from 1, so the last cell starts at 24 * 160 + 79 * 2 = 3998 and its
    // attribute is byte 3999.
    EXPECT_EQ(adapter.cell(80, 25), &adapter.text[24 * 160 + 79 * 2]);
    EXPECT_DEATH(adapter.cell(81, 1), "outside the screen");
    EXPECT_DEATH(adapter.cell(1, 26), "outside the screen");
    EXPECT_DEATH(adapter.cell(0, 1), "outside the screen");
}

TEST(TextMemory, AnImageClaimingMoreRowsThanTheScreenCopiesOnlyTheScreen) {
    platform::HeadlessMachine machine;
    platform::install_machine(machine);
    start_console();
    static ScreenImage too_tall;
    too_tall.rows = 40;
    std::memset(too_tall.cells, 0x41, sizeof too_tall.cells);
    // Taken after the console has started and compared after the copy, to show that the surplus
    // rows did not spill into the palette or the DAC.
    const auto registers = machine.adapter().palette_registers;
    const auto dac = machine.adapter().dac;
    copy_image_rows(too_tall, 40);
    // Byte 3999 is the last of 25 * 160, so the copy has to fill the screen to its end and not
    // merely stop early.
    EXPECT_EQ(machine.adapter().text[3999], 0x41);
    EXPECT_EQ(machine.adapter().palette_registers, registers);
    EXPECT_EQ(machine.adapter().dac, dac);
}

}  // namespace
