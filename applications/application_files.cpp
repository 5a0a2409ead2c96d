#include "applications/application_files.h"

#include "console/palette.h"
#include "flow/exit_screen.h"

namespace {

constexpr int fade_steps = 87;

// No file is written yet: the road ends here the way packaging ends it, with the palette
// captured and faded out before the exit screen.
[[noreturn]] void end_road_without_file() {
    capture_palette(saved_palette);
    fade_palette(black_palette, fade_steps);
    show_exit_screen();
}

}  // namespace

void write_courier_application(AnswerTable) { end_road_without_file(); }
void write_distro_application(AnswerTable) { end_road_without_file(); }
void write_group_application(AnswerTable) { end_road_without_file(); }
