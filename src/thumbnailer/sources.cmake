# kelvaro-thumbnailer: the core and a PNG writer (Qt Gui), no window.
add_library(kelvaro_thumbnail STATIC
  src/thumbnailer/ThumbnailFile.h
  src/thumbnailer/ThumbnailFile.cpp
)
target_link_libraries(kelvaro_thumbnail PUBLIC kelvaro_core Qt6::Gui)

add_executable(kelvaro-thumbnailer src/thumbnailer/main.cpp)
target_link_libraries(kelvaro-thumbnailer PRIVATE kelvaro_thumbnail)
# Only file managers run it, through the .thumbnailer file: not on PATH.
install(TARGETS kelvaro-thumbnailer RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kelvaro)
