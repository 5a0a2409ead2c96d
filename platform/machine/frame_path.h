// The functions a frame runs through (the wait, the pacer, the presenter) go together in
// a section of their own, which the linker puts with the other hot code: a frame woken
// after 14 ms asleep, its caches and TLB cold, then touches a few pages of code instead of
// a page for each function. (GCC's hot attribute would place them there too, but it also
// unrolls and inlines them to several times their size.)
#pragma once

#define KAVRO_FRAME_PATH [[gnu::section(".text.hot.kavro_frame")]]
