# The system part: files, the journal, stops, paths and memory, each with a
# POSIX and a Win32 implementation chosen here; no Qt.
set(KELVARO_SYSTEM_SOURCES
  src/platform/Exceptions.cpp
  src/platform/Files.cpp
  src/platform/SysCalls.cpp
  src/platform/Journal.cpp
  src/platform/Paths.cpp
  src/platform/Memory.cpp
)
if(WIN32)
  list(APPEND KELVARO_SYSTEM_SOURCES
    src/platform/ExceptionsWin32.cpp
    src/platform/FilesWin32.cpp
    src/platform/FolderFilesWin32.cpp
    src/platform/SysCallsWin32.cpp
    src/platform/JournalWin32.cpp
    src/platform/StopWin32.cpp
    src/platform/PathsWin32.cpp
    src/platform/MemoryWin32.cpp
    src/platform/WideNames.cpp
  )
else()
  list(APPEND KELVARO_SYSTEM_SOURCES
    src/platform/FilesPosix.cpp
    src/platform/FolderFilesPosix.cpp
    src/platform/SysCallsPosix.cpp
    src/platform/JournalPosix.cpp
    src/platform/StopPosix.cpp
    src/platform/PathsPosix.cpp
    src/platform/MemoryPosix.cpp
  )
endif()

set(KELVARO_PLATFORM_SOURCES
  ${KELVARO_SYSTEM_SOURCES}
  src/platform/Text.cpp
  src/platform/Bitmap.cpp
  src/platform/BmpDecode.cpp
  src/platform/BmpParse.cpp
)
