list(APPEND KELVARO_CORE_SOURCES
  src/image/RawImage.cpp
  src/image/Thumbnail.cpp
)
list(APPEND KELVARO_WINDOW_SOURCES
  src/image/ImageCommands.cpp
)
