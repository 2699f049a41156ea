kelvaro_test(kelvaro_transfer_tests
  SOURCES
    transfer/PayloadCopyTest.cpp
    transfer/ExportAllTest.cpp
  LIBS kelvaro_core)
