# What an installed copy needs beside the two programs, and the Debian package.
include(GNUInstallDirs)

set(KELVARO_DIST_DIR ${CMAKE_CURRENT_LIST_DIR})

install(FILES ${KELVARO_DIST_DIR}/kelvaro.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KELVARO_DIST_DIR}/kelvaro-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
        RENAME kelvaro.xml)
install(FILES ${KELVARO_DIST_DIR}/icons/kelvaro.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 48 128 256)
  install(FILES ${KELVARO_DIST_DIR}/icons/kelvaro-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME kelvaro.png)
endforeach()
install(FILES ${KELVARO_DIST_DIR}/completion/kelvaro ${KELVARO_DIST_DIR}/completion/kelvaro-cli
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Man pages go in compressed, as the system's own do.
find_program(KELVARO_GZIP gzip REQUIRED)
set(KELVARO_MAN_PAGES)
foreach(page kelvaro.1 kelvaro-cli.1)
  set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${KELVARO_GZIP} -9 -n -c ${KELVARO_DIST_DIR}/man/${page} > ${out}
    DEPENDS ${KELVARO_DIST_DIR}/man/${page}
    VERBATIM)
  list(APPEND KELVARO_MAN_PAGES ${out})
endforeach()
add_custom_target(kelvaro_man ALL DEPENDS ${KELVARO_MAN_PAGES})
install(FILES ${KELVARO_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# cpack -G DEB in the build folder makes kelvaro_0.51_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvaro)
set(CPACK_PACKAGE_VERSION 0.51)
set(CPACK_PACKAGE_VENDOR "Kelvaro Drennath")
set(KELVARO_MAINTAINER "Kelvaro Drennath developers <kelvaro@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${KELVARO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVARO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tool for the MAS resource archives of a game")
# CPack puts the summary on the first line and indents the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kelvaro Drennath opens a MAS archive, lists its entries, previews the
pictures stored in it, takes entries out as raw or bitmap files and puts
replacement content back in place, without ever rewriting the archive's
directory.

kelvaro-cli does the same work from the command line, for scripts.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
