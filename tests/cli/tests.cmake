kelvaro_test(kelvaro_cli_tests
  SOURCES
    cli/KelvaroCliTest.cpp
  LIBS kelvaro_core)
# The tests run the built program itself.
add_dependencies(kelvaro_cli_tests kelvaro-cli)
target_compile_definitions(kelvaro_cli_tests PRIVATE KELVARO_CLI_PATH="$<TARGET_FILE:kelvaro-cli>")

# Each payload command with a failure injected at every file operation in turn.
kelvaro_test(kelvaro_fault_tests
  SOURCES cli/FaultInjectionTest.cpp
  LIBS kelvaro_cli_commands kelvaro_windowtestsupport)

# Read-only archives, interrupted changes and stopped runs, through the built program.
kelvaro_test(kelvaro_safety_tests
  SOURCES cli/ArchiveSafetyTest.cpp
  LIBS kelvaro_cli_commands)
add_dependencies(kelvaro_safety_tests kelvaro-cli)
target_compile_definitions(kelvaro_safety_tests PRIVATE KELVARO_CLI_PATH="$<TARGET_FILE:kelvaro-cli>")

# kelvaro-cli loads no Qt library (the configure step already refuses a Qt
# link for the core's libraries and the program).
add_test(NAME kelvaro_cli_links_no_qt
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/cli/links_no_qt.sh $<TARGET_FILE:kelvaro-cli> $<TARGET_FILE:kelvaro>)
