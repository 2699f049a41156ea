list(APPEND KELVARO_CORE_SOURCES
  src/archive/MasArchive.cpp
)
list(APPEND KELVARO_WINDOW_SOURCES
  src/archive/OpenCommands.cpp
)
