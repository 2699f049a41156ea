kelvaro_test(kelvaro_archive_window_tests
  SOURCES archive/OpenCommandsTest.cpp
  LIBS kelvaro_windowtestsupport)
