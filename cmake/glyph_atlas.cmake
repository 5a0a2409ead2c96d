# The browser page's glyph atlas, build/web/vga-glyphs.png: the 256 code page 437 glyphs
# at 9x16, drawn by tools/glyph_atlas.py from Debian's console-setup-linux fonts, as
# tools/screen_png.py draws them. The terminal program does not need it, so it is not
# part of a plain build: make web builds it (target kavro_glyph_atlas), and so does every
# build of the tests, which compare the page with screen_png.py.
# Any python3 does: the tool needs its standard library alone. A build without one fails
# at this target only.
find_program(KAVRO_PYTHON3 python3)
if(NOT KAVRO_PYTHON3)
  set(KAVRO_PYTHON3 python3)
endif()
set(kavro_glyph_atlas ${CMAKE_BINARY_DIR}/web/vga-glyphs.png)
add_custom_command(
  OUTPUT ${kavro_glyph_atlas}
  COMMAND ${KAVRO_PYTHON3} -B ${PROJECT_SOURCE_DIR}/tools/glyph_atlas.py -o ${kavro_glyph_atlas}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/glyph_atlas.py ${PROJECT_SOURCE_DIR}/tools/screen_png.py
          ${PROJECT_SOURCE_DIR}/tools/psf_font.py ${PROJECT_SOURCE_DIR}/tools/cp437_table.py
          ${PROJECT_SOURCE_DIR}/platform/machine/cp437.cpp
  COMMENT "Drawing the page's glyph atlas, web/vga-glyphs.png")
if(KAVRO_TESTS)
  set(kavro_glyph_atlas_in_all ALL)
endif()
add_custom_target(kavro_glyph_atlas ${kavro_glyph_atlas_in_all} DEPENDS ${kavro_glyph_atlas})
