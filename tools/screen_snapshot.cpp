// Runs the program in the headless machine and keeps the screen as it stands at a moment
// of virtual time, for rendering (tools/screen_png.py) and for reviewing art in place.
//
//   kavro-snapshot AT_MS OUT
//
// OUT gets the 4000 bytes of text memory followed by the 16 colours the palette registers
// show, 48 bytes of 6-bit red, green, blue.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "flow/entry.h"
#include "platform/headless_machine.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s AT_MS OUT\n", argv[0]);
        return 2;
    }
    const long at_ms = std::strtol(argv[1], nullptr, 10);
    platform::HeadlessMachine machine;
    machine.plan_snapshot(at_ms);
    const int exit_code = platform::run_headless(machine, program_entry);
    const platform::Adapter& screen = machine.planned_snapshots().empty()
                                          ? machine.adapter()
                                          : machine.planned_snapshots().front().adapter;
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(screen.text.data()), screen.text.size());
    for (int r = 0; r < 16; ++r) {
        const platform::Rgb6 c = screen.colour_of_register(r);
        const char rgb[3] = {static_cast<char>(c.red), static_cast<char>(c.green),
                             static_cast<char>(c.blue)};
        out.write(rgb, 3);
    }
    if (!out) {
        std::fprintf(stderr, "%s: cannot be written\n", argv[2]);
        return 1;
    }
    std::fprintf(stderr, "screen at %ld ms of a run that ended with exit code %d\n", at_ms,
                 exit_code);
    return 0;
}
