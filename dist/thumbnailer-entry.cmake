# Run by `cmake --install` and CPack: writes the thumbnailer entry for the
# prefix being installed to and installs it. The caller sets
# KELVARO_THUMBNAILER_TEMPLATE, KELVARO_THUMBNAILER_MADE (a folder for the
# entries made), KELVARO_LIBEXECDIR and KELVARO_DATADIR.
if(IS_ABSOLUTE "${KELVARO_LIBEXECDIR}")
  set(program "${KELVARO_LIBEXECDIR}/kelvaro/kelvaro-thumbnailer")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${KELVARO_LIBEXECDIR}/kelvaro/kelvaro-thumbnailer")
endif()
string(REPLACE "\\" "\\\\" KELVARO_THUMBNAILER_TRYEXEC "${program}")
set(KELVARO_THUMBNAILER_EXEC "${program}")
# Exec is split into arguments as a desktop entry's is: a path with a space
# or a reserved character goes in double quotes, with ", `, $ and \ escaped;
# then the file's own escapes: \ doubled, % doubled.
if(program MATCHES "[^A-Za-z0-9/._+-]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${program}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(KELVARO_THUMBNAILER_EXEC "\"${quoted}\"")
endif()
# One file per place installed to: installs may run side by side.
string(MD5 place "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(made "${KELVARO_THUMBNAILER_MADE}/${place}/kelvaro.thumbnailer")
configure_file("${KELVARO_THUMBNAILER_TEMPLATE}" "${made}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${KELVARO_DATADIR}/thumbnailers" TYPE FILE FILES "${made}")
