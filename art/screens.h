// The screen images, compiled in from the .bin files beside this header.
#pragma once

#include "console/screen_image.h"

extern const ScreenImage intro_screen;
