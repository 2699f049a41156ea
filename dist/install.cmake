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

# Software centres read the AppStream metadata; its id is the project's.
install(FILES ${KELVARO_DIST_DIR}/org.kelvaro.kelvaro.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The thumbnailer entry names the program by its full path, which is known
# only when installing (cmake --install --prefix, or /usr for the package).
install(CODE "set(KELVARO_THUMBNAILER_TEMPLATE \"${KELVARO_DIST_DIR}/kelvaro.thumbnailer.in\")
set(KELVARO_THUMBNAILER_MADE \"${CMAKE_BINARY_DIR}/dist/thumbnailers\")
set(KELVARO_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")
set(KELVARO_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${KELVARO_DIST_DIR}/thumbnailer-entry.cmake)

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

# The package's copyright file and changelog, where Debian keeps them for
# every package: in a folder named after the package. The changelog's entries are signed by the maintainer.
set(KELVARO_MAINTAINER_DEFAULT "Kelvaro Drennath project <maintainer@kelvaro-drennath.invalid>")
set(KELVARO_MAINTAINER "${KELVARO_MAINTAINER_DEFAULT}"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")
# A build folder configured before keeps the old placeholder; it named no one.
if(KELVARO_MAINTAINER STREQUAL "Kelvaro Drennath developers <kelvaro@example.org>")
  set(KELVARO_MAINTAINER "${KELVARO_MAINTAINER_DEFAULT}" CACHE STRING
      "Maintainer field of the Debian package: Name <address>" FORCE)
endif()
configure_file(${KELVARO_DIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/dist/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/dist/changelog.gz
  COMMAND ${KELVARO_GZIP} -9 -n -f -k ${CMAKE_BINARY_DIR}/dist/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/dist/changelog
  VERBATIM)
add_custom_target(kelvaro_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/dist/changelog.gz)
install(FILES ${KELVARO_DIST_DIR}/copyright ${CMAKE_BINARY_DIR}/dist/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelvaro)

# Stripped programs lose the compilers' notes too, as Debian's own packages'
# do (dh_strip); CPack's strip keeps them.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  foreach(program bin/kelvaro bin/kelvaro-cli ${CMAKE_INSTALL_LIBEXECDIR}/kelvaro/kelvaro-thumbnailer)
    if(IS_ABSOLUTE \"\${program}\")
      set(file \"\$ENV{DESTDIR}\${program}\")
    else()
      set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\")
    endif()
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \"\${file}\"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"Could not strip \${file}\")
    endif()
  endforeach()
endif()")

# cpack -G DEB in the build folder makes kelvaro_0.51_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvaro)
set(CPACK_PACKAGE_VERSION 0.51)
set(CPACK_PACKAGE_VENDOR "Kelvaro Drennath")
set(CPACK_PACKAGE_CONTACT "${KELVARO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVARO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tool for the MAS resource archives of a game")
# CPack puts the summary on the first line and indents the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kelvaro Drennath opens a MAS archive, lists its entries, previews the
pictures stored in it, takes entries out as raw or bitmap files and puts
replacement content back in place, without ever rewriting the archive's
directory.

kelvaro-cli does the same work from the command line, for scripts, and
file managers show an archive by its first picture.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Edit Picture opens the desktop's bitmap program through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
