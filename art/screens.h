// The screen images, compiled in from the .bin files beside this header.
#pragma once

#include "console/screen_image.h"

extern const ScreenImage intro_screen;
extern const ScreenImage menu_screen;
extern const ScreenImage courier_info_screen;
extern const ScreenImage distro_info_screen;
extern const ScreenImage group_info_screen;
