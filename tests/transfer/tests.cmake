kelvaro_test(kelvaro_transfer_tests
  SOURCES
    transfer/PayloadCopyTest.cpp
    transfer/ExportAllTest.cpp
    transfer/ImportAllTest.cpp
    transfer/ArchiveCheckTest.cpp
    transfer/ArchiveDiffTest.cpp
  LIBS kelvaro_core)
