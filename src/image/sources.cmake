list(APPEND KELVARO_CORE_SOURCES
  src/image/RawImage.cpp
)
list(APPEND KELVARO_WINDOW_SOURCES
  src/image/ImageCommands.cpp
)
