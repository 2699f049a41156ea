kelvaro_test(kelvaro_app_tests
  SOURCES app/ShellTest.cpp
  LIBS kelvaro_windowtestsupport)
