kelvaro_test(kelvaro_transfer_window_tests
  SOURCES transfer/TransferCommandsTest.cpp transfer/ImportAllCommandsTest.cpp
  LIBS kelvaro_windowtestsupport)
