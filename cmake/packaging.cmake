# Installation (make install) and the Debian package (make package): the program, its
# manual page and its documentation, in the usual places under the prefix.
include(GNUInstallDirs)

set(package_maintainer "Kavro maintainers <maintainers@users.noreply.c-seed-fab3cb75.example>"
    CACHE STRING "Maintainer field of the Debian package")

# The package's changelog names the version it is for: the two must not part.
file(STRINGS ${PROJECT_SOURCE_DIR}/docs/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^kavro-appgen \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "docs/changelog must begin with the entry for version ${PROJECT_VERSION}, found \"${changelog_top}\"")
endif()

install(TARGETS kavro-appgen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The group's reader of the web page's intake.
install(PROGRAMS ${CMAKE_BINARY_DIR}/kavro-appgen-intake DESTINATION ${CMAKE_INSTALL_BINDIR})

# The browser page: its server as kavro-appgen-web, the program it runs in
# lib/kavro-appgen, the page, its glyphs and the serving examples in share/kavro-appgen/web,
# the service's unit where systemd looks under the prefix, and its system user.
set(kavro_web_dir ${CMAKE_INSTALL_DATAROOTDIR}/kavro-appgen/web)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/web/serve/kavro-appgen-web DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kavro-web-machine RUNTIME DESTINATION lib/kavro-appgen)
install(FILES ${PROJECT_SOURCE_DIR}/web/server.py ${CMAKE_BINARY_DIR}/web/vga-glyphs.png
              ${PROJECT_SOURCE_DIR}/web/PROTOCOL.md
              ${PROJECT_SOURCE_DIR}/web/serve/kavro-appgen-web.default
              ${PROJECT_SOURCE_DIR}/web/serve/nginx-site.conf
        DESTINATION ${kavro_web_dir})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/static DESTINATION ${kavro_web_dir})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/web/serve/mail-on-received DESTINATION ${kavro_web_dir})
# The service's user and the readers' group; its state directories, the intake readable by
# that group.
install(FILES ${PROJECT_SOURCE_DIR}/web/serve/sysusers.conf DESTINATION lib/sysusers.d
        RENAME kavro-appgen-web.conf)
install(FILES ${PROJECT_SOURCE_DIR}/web/serve/tmpfiles.conf DESTINATION lib/tmpfiles.d
        RENAME kavro-appgen-web.conf)
# The unit names the server by its installed path, known once the prefix is.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/web/serve/kavro-appgen-web.service.in\" unit)
  string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(MAKE_DIRECTORY \"\${unit_dir}\")
  file(WRITE \"\${unit_dir}/kavro-appgen-web.service\" \"\${unit}\")
  message(STATUS \"Installing: \${unit_dir}/kavro-appgen-web.service\")
")

# The manual page and the changelog go in compressed, as Debian keeps them; -n leaves out
# the time stamp so the package comes out the same on each build.
set(compressed_docs)
foreach(doc kavro-appgen.1 kavro-appgen-intake.1 changelog)
  set(compressed ${CMAKE_BINARY_DIR}/${doc}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/${doc} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${doc}
    COMMENT "Compressing docs/${doc}")
  list(APPEND compressed_docs ${compressed})
endforeach()
add_custom_target(kavro_compressed_docs ALL DEPENDS ${compressed_docs})

set(kavro_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/kavro-appgen)
install(FILES ${CMAKE_BINARY_DIR}/kavro-appgen.1.gz ${CMAKE_BINARY_DIR}/kavro-appgen-intake.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/TERMINALS.md
              ${PROJECT_SOURCE_DIR}/docs/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${kavro_doc_dir})
# The pictures README.md and TERMINALS.md show, where their links look for them.
set(kavro_doc_pictures intro menu courier_info courier_form web_menu fade_timing terminals
                       vga_console)
list(TRANSFORM kavro_doc_pictures PREPEND ${PROJECT_SOURCE_DIR}/docs/)
list(TRANSFORM kavro_doc_pictures APPEND .png)
install(FILES ${kavro_doc_pictures} DESTINATION ${kavro_doc_dir}/docs)
# Serving many applicants on several hosts, which README.md links.
install(FILES ${PROJECT_SOURCE_DIR}/docs/serving.md DESTINATION ${kavro_doc_dir}/docs)
# The sample drop file the README's door section starts the door with.
install(FILES ${PROJECT_SOURCE_DIR}/docs/DOOR32.SYS DESTINATION ${kavro_doc_dir}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavro-appgen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "apply to the Kavro art group in a text-mode program")
# Lines of at most 80 columns, as the package tools show them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "A full-screen, keyboard-only program with which someone applies to the\n"
       "Kavro art group as a courier, a distro site (member board) or an affiliate\n"
       "group. It keeps the look and the timing of its DOS original in a terminal of\n"
       "today: palette fades at the 70 Hz of VGA text mode, the code page 437 art,\n"
       "the keyboard as the PC gave it. The application is written to a\n"
       "password-protected ZIP archive in the current directory.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${package_maintainer}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from the libraries the binary links, through dpkg-shlibdeps (dpkg-dev), and
# libarchive, which the archiver loads with dlopen, by its soname's package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libarchive13 (>= 3.6)")
# man-db, so that `man kavro-appgen` works where the system came without it.
# python3-websockets for the page's server (kavro-appgen-web). The service's user is made
# by systemd-sysusers, or adduser where there is no systemd.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "man-db, python3, python3-websockets")
# The service's user and settings file, made at configure, the settings file taken at a
# purge; the service is stopped before its files go, and never enabled by the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/web/serve/postinst
    ${PROJECT_SOURCE_DIR}/web/serve/prerm ${PROJECT_SOURCE_DIR}/web/serve/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
