kelvaro_test(kelvaro_archive_tests
  SOURCES archive/MasArchiveTest.cpp
  LIBS kelvaro_core)
