# The command-line companion: core only, no window code. Its commands are a
# library of their own, so tests can run them in process.
add_library(kelvaro_cli_commands STATIC
  src/cli/CliCommands.h
  src/cli/CliSupport.h
  src/cli/CliSupport.cpp
  src/cli/CliSystem.h
  src/cli/ReportCommands.cpp
  src/cli/EntryCommands.cpp
  src/cli/AllCommands.cpp
)
if(WIN32)
  target_sources(kelvaro_cli_commands PRIVATE src/cli/CliSystemWin32.cpp)
  # CommandLineToArgvW
  target_link_libraries(kelvaro_cli_commands PUBLIC shell32)
else()
  target_sources(kelvaro_cli_commands PRIVATE src/cli/CliSystemPosix.cpp)
endif()
target_link_libraries(kelvaro_cli_commands PUBLIC kelvaro_core)

add_executable(kelvaro-cli src/cli/main.cpp)
target_link_libraries(kelvaro-cli PRIVATE kelvaro_cli_commands)
set_target_properties(kelvaro_cli_commands kelvaro-cli PROPERTIES AUTOMOC OFF)
# Windows's zip keeps the program beside its DLLs (cmake/windows-cli.cmake).
if(NOT DEFINED KELVARO_CLI_INSTALL_DIR)
  set(KELVARO_CLI_INSTALL_DIR bin)
endif()
install(TARGETS kelvaro-cli RUNTIME DESTINATION ${KELVARO_CLI_INSTALL_DIR})
