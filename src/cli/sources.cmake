# The command-line companion: core only, no window code.
add_executable(kelvaro-cli
  src/cli/main.cpp
  src/cli/CliCommands.h
  src/cli/CliCommands.cpp
)
target_link_libraries(kelvaro-cli PRIVATE kelvaro_core)
install(TARGETS kelvaro-cli RUNTIME DESTINATION bin)
