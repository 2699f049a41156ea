list(APPEND KELVARO_CORE_SOURCES
  src/transfer/PayloadCopy.cpp
  src/transfer/ExportAll.cpp
  src/transfer/ImportAll.cpp
  src/transfer/ImportAllParts.h
  src/transfer/ImportAllWrite.cpp
  src/transfer/ArchiveCheck.cpp
  src/transfer/ArchiveDiff.cpp
)
list(APPEND KELVARO_WINDOW_SOURCES
  src/transfer/TransferCommands.cpp
  src/transfer/ImportAllCommands.cpp
)
