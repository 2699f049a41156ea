set(KELVARO_PLATFORM_SOURCES
  src/platform/Exceptions.cpp
  src/platform/Files.cpp
  src/platform/Paths.cpp
  src/platform/Memory.cpp
  src/platform/Text.cpp
  src/platform/Bitmap.cpp
)
