// Runs the program in the headless machine and keeps the screen as it stands at a moment
// of virtual time, for rendering (tools/screen_png.py) and for reviewing art in place.
//
//   kavro-snapshot AT_MS OUT [MS:KEY ...]
//
// Each MS:KEY presses KEY at MS milliseconds of virtual time (tools/key_script.h): esc,
// enter, up, down, left, right, f1, space, backspace or break (Ctrl-Break), or else the
// text after the colon, typed. With no keys the run waits at the menu. For example
//
//   kavro-snapshot 12000 menu.scr 7000:down
//
// OUT gets the 4000 bytes of text memory followed by the 16 colours the palette registers
// show, 48 bytes of 6-bit red, green, blue.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string_view>

#include "flow/entry.h"
#include "platform/headless/headless_machine.h"
#include "tools/key_script.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s AT_MS OUT [MS:KEY ...]\n", argv[0]);
        return 2;
    }
    const long at_ms = std::strtol(argv[1], nullptr, 10);
    platform::HeadlessMachine machine;
    for (int i = 3; i < argc; ++i) {
        if (!key_script::press(machine, argv[i])) {
            std::fprintf(stderr, "%s: a key is MS:KEY, such as 7000:down\n", argv[i]);
            return 2;
        }
    }
    machine.plan_snapshot(at_ms);
    // Nothing after the moment is needed: the run stops there, keys left or not.
    machine.limit_time(at_ms + 1);
    int exit_code = -1;
    try {
        exit_code = platform::run_headless(machine, program_entry);
    } catch (const platform::VirtualTimeExceeded&) {
    } catch (const platform::KeysExhausted&) {
        // Waiting for a key with none left to give: the screen stays as it is.
        if (machine.now_ms() < at_ms) {
            std::fprintf(stderr, "the program waits for a key from %lld ms: its screen then\n",
                         static_cast<long long>(machine.now_ms()));
        }
    } catch (const std::exception& failed) {
        std::fprintf(stderr, "the run failed at %lld ms: %s\n",
                     static_cast<long long>(machine.now_ms()), failed.what());
        return 1;
    }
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
    if (machine.ended()) {
        std::fprintf(stderr, "the run ended with exit code %d before %ld ms: its last screen\n",
                     exit_code, at_ms);
    }
    return 0;
}
