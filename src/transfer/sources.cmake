list(APPEND KELVARO_CORE_SOURCES
  src/transfer/PayloadCopy.cpp
  src/transfer/ExportAll.cpp
)
list(APPEND KELVARO_WINDOW_SOURCES
  src/transfer/TransferCommands.cpp
)
