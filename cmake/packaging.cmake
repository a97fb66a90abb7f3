# The Debian packages: `cpack -G DEB` in a build folder makes two from what
# `cmake --install` installs, one per install component:
#   mendle-cli_<version>_<arch>.deb (component cli): mendle-cli and errinsert,
#     for servers and terminals; no Qt, no desktop.
#   mendle_<version>_<arch>.deb (component desktop): the window, its desktop
#     entry and icons; depends on mendle-cli of the same version.
# Included before the subfolders, so that they can use mendle_install_man_page.

find_program(MENDLE_GZIP gzip)

set(CPACK_PACKAGE_CONTACT "The mendle developers <mendle@example.org>"
  CACHE STRING "Maintainer of the Debian package: name <address>")

# mendle_gzip(<source> <output>): compressed as Debian expects; -n keeps the
# name and time stamp out, so the same text gives the same bytes.
function(mendle_gzip source output)
  if(NOT MENDLE_GZIP)
    message(FATAL_ERROR "gzip is needed to install the manual pages and the changelog")
  endif()
  get_filename_component(name "${output}" NAME)
  file(RELATIVE_PATH relative "${PROJECT_BINARY_DIR}" "${output}")
  string(MAKE_C_IDENTIFIER "${relative}" target)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${MENDLE_GZIP}" -9 -n -c "${source}" > "${output}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(gzip_${target} ALL DEPENDS "${output}")
  set_property(GLOBAL APPEND PROPERTY MENDLE_INSTALLED_TARGETS gzip_${target})
endfunction()

# mendle_install_man_page(<roff source> <component>): installed compressed
# into section 1, where man looks for it, with the package of the component.
function(mendle_install_man_page source component)
  get_filename_component(page "${source}" NAME)
  mendle_gzip("${source}" "${CMAKE_CURRENT_BINARY_DIR}/${page}.gz")
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
    COMPONENT ${component})
endfunction()

# The README, the copyright record and the changelog: each package has its
# own documentation folder, as Debian asks.
foreach(package mendle-cli mendle)
  set(MENDLE_PACKAGE ${package})
  configure_file("${PROJECT_SOURCE_DIR}/docs/debian/changelog.in" "${PROJECT_BINARY_DIR}/debian/${package}/changelog"
    @ONLY)
  mendle_gzip("${PROJECT_BINARY_DIR}/debian/${package}/changelog" "${PROJECT_BINARY_DIR}/debian/${package}/changelog.gz")
endforeach()
set(MENDLE_DOC_COMPONENT_mendle-cli cli)
set(MENDLE_DOC_COMPONENT_mendle desktop)
foreach(package mendle-cli mendle)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/docs/debian/copyright"
    "${PROJECT_BINARY_DIR}/debian/${package}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}" COMPONENT ${MENDLE_DOC_COMPONENT_${package}})
endforeach()
# The wire form and the list file's format, which the manual pages refer to:
# with the terminal package, which the window's depends on.
install(FILES "${PROJECT_SOURCE_DIR}/docs/protocol.md" "${PROJECT_SOURCE_DIR}/docs/list-file.md"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/mendle-cli" COMPONENT cli)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mendle)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The mendle developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli desktop)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the libraries each package's programs link
# (dpkg-shlibdeps, in dpkg-dev), plus what no library shows.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME mendle-cli)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
# Empty: only what dpkg-shlibdeps finds.
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME mendle)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
# The terminal program and errinsert of the same build, and the font the
# dialogs are laid out for, without which their texts are cut.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "mendle-cli (= ${PROJECT_VERSION}), fonts-liberation2")

# Descriptions: each package's summary line, then the long text; CPack indents
# the long text for the control file and turns the blank line into " .". No
# CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before both summaries.
set(MENDLE_DESCRIPTION_COMMON "mendle repairs a damaged copy of a file from a good copy on another machine
without sending the whole file. Both sides cut the file into blocks, compare
the blocks' CRC-32 checksums, and the client fetches only the blocks that
differ and overwrites them in place.")
set(CPACK_DEBIAN_CLI_DESCRIPTION "repair a damaged copy of a file over TCP (terminal)
${MENDLE_DESCRIPTION_COMMON}

This package holds mendle-cli, which serves or repairs a file from a
terminal without a window and without any desktop library, for servers; it
also shows a local file's size, block count and CRC-32. The companion tool
errinsert damages a file at pseudo-random places so that a repair can be
tried out.")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "repair a damaged copy of a file over TCP (window)
${MENDLE_DESCRIPTION_COMMON}

This package holds mendle, the program with a window (Qt), with its desktop
entry and icons. Its terminal commands are those of mendle-cli, which it
depends on.")

include(CPack)
