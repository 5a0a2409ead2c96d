# Each art/<name>.txt, the text rendering kept beside art/<name>.bin for review, must be
# what tools/art_text.py makes of the .bin; on a mismatch the test prints the diff.
file(GLOB art_bins CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/art/*.bin)
foreach(art_bin ${art_bins})
  get_filename_component(art_name ${art_bin} NAME_WE)
  add_test(NAME art_text_current_${art_name}
           COMMAND python3 -B ${PROJECT_SOURCE_DIR}/tools/art_text.py ${art_bin}
                   --check ${PROJECT_SOURCE_DIR}/art/${art_name}.txt)
  set_tests_properties(art_text_current_${art_name} PROPERTIES TIMEOUT 60)
endforeach()
