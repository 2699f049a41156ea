kelvaro_test(kelvaro_image_tests
  SOURCES
    image/BitmapTest.cpp
    image/RawImageTest.cpp
  LIBS kelvaro_core)
