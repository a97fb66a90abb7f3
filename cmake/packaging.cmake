# The Debian package: `cpack -G DEB` in a build folder makes
# mendle_<version>_<arch>.deb from what `cmake --install` installs.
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
  add_custom_command(OUTPUT "${output}"
    COMMAND "${MENDLE_GZIP}" -9 -n -c "${source}" > "${output}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(gzip_${name} ALL DEPENDS "${output}")
endfunction()

# mendle_install_man_page(<roff source>): installed compressed into section 1,
# where man looks for it.
function(mendle_install_man_page source)
  get_filename_component(page "${source}" NAME)
  mendle_gzip("${source}" "${CMAKE_CURRENT_BINARY_DIR}/${page}.gz")
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endfunction()

# The README, the copyright record and the changelog belong to the whole project.
configure_file("${PROJECT_SOURCE_DIR}/docs/debian/changelog.in" "${PROJECT_BINARY_DIR}/debian/changelog" @ONLY)
mendle_gzip("${PROJECT_BINARY_DIR}/debian/changelog" "${PROJECT_BINARY_DIR}/debian/changelog.gz")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/docs/debian/copyright"
  "${PROJECT_BINARY_DIR}/debian/changelog.gz"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mendle)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The mendle developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the libraries the programs link (dpkg-shlibdeps, in dpkg-dev),
# and the one thing no library shows: the font the dialogs are laid out for,
# without which their texts are cut.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation2")
# Description: the summary line, then the long text; CPack indents the long
# text for the control file and turns the blank line into " .".
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "repair a damaged copy of a file over TCP")
set(CPACK_PACKAGE_DESCRIPTION "mendle repairs a damaged copy of a file from a good copy on another machine
without sending the whole file. Both sides cut the file into blocks, compare
the blocks' CRC-32 checksums, and the client fetches only the blocks that
differ and overwrites them in place. It runs as a window or, without a
display, from a terminal; on its own it also shows a local file's size,
block count and CRC-32.

The companion console tool errinsert damages a file at pseudo-random places
so that a repair can be tried out.")

include(CPack)
