#include "applications/forms.h"

#include "console/palette.h"
#include "flow/exit_screen.h"

namespace {

constexpr int fade_steps = 87;

// The forms are not built yet: a road ends here the way packaging ends it, with the
// palette captured and faded out before the exit screen.
[[noreturn]] void end_road_without_form() {
    capture_palette(saved_palette);
    fade_palette(black_palette, fade_steps);
    show_exit_screen();
}

}  // namespace

void run_courier_form() { end_road_without_form(); }
void run_distro_form() { end_road_without_form(); }
void run_group_form() { end_road_without_form(); }
