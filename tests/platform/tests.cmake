kelvaro_test(kelvaro_platform_tests
  SOURCES platform/FilesTest.cpp platform/PlatformTest.cpp platform/SystemTest.cpp
  LIBS kelvaro_platform)
