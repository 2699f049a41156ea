kelvaro_test(kelvaro_image_tests
  SOURCES
    image/BitmapTest.cpp
    image/RawImageTest.cpp
    image/ThumbnailTest.cpp
  LIBS kelvaro_core)
