# kelvaro-cli.exe, the CLI's tests under Wine, and its zip: `cpack -G ZIP` in
# the Windows build makes kelvaro-cli-0.51-win64.zip, the program beside the
# MinGW runtime DLLs it needs. Included at the end of cmake/windows.cmake.
set(KELVARO_CLI_INSTALL_DIR .)
include(src/cli/sources.cmake)

# The runtime DLLs come from the compiler that built the program, so they
# match it: libstdc++ and libgcc from its own folder, winpthreads from the
# MinGW-w64 runtime's.
set(KELVARO_MINGW_DLLS "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "The compiler does not know where ${dll} is (it said '${found}')")
  endif()
  get_filename_component(found "${found}" REALPATH)
  list(APPEND KELVARO_MINGW_DLLS "${found}")
endforeach()
install(FILES ${KELVARO_MINGW_DLLS} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kelvaro-cli)
set(CPACK_PACKAGE_VERSION 0.51)
set(CPACK_PACKAGE_VENDOR "Kelvaro Drennath")
set(CPACK_PACKAGE_FILE_NAME kelvaro-cli-0.51-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(KELVARO_BUILD_TESTS)
  # Starting programs (and the test program itself again, where POSIX would fork).
  target_sources(kelvaro_testsupport PRIVATE tests/support/Process.cpp)
  target_link_libraries(kelvaro_testsupport PUBLIC kelvaro_platform)

  # The tests start kelvaro-cli.exe themselves, from inside Wine: by the
  # path of the build folder on Wine's drive Z:, which is the root folder
  # (a build on Windows itself takes the path as it is).
  if(CMAKE_HOST_WIN32)
    set(KELVARO_CLI_DRIVE "")
  else()
    set(KELVARO_CLI_DRIVE "Z:")
  endif()
  kelvaro_test(kelvaro_cli_tests
    SOURCES tests/cli/KelvaroCliTest.cpp
    LIBS kelvaro_core)
  kelvaro_test(kelvaro_safety_tests
    SOURCES tests/cli/ArchiveSafetyTest.cpp
    LIBS kelvaro_cli_commands)
  # Each payload command with a failure injected at every file operation
  # in turn, and stopped at each (the window's Open is Linux's only).
  kelvaro_test(kelvaro_fault_tests
    SOURCES tests/cli/FaultInjectionTest.cpp
    LIBS kelvaro_cli_commands)
  foreach(t kelvaro_cli_tests kelvaro_safety_tests)
    add_dependencies(${t} kelvaro-cli)
    target_compile_definitions(${t} PRIVATE KELVARO_CLI_PATH="${KELVARO_CLI_DRIVE}$<TARGET_FILE:kelvaro-cli>")
  endforeach()

  # The zip unpacked into a fresh folder and run in a fresh Wine prefix,
  # where nothing but the zip's own files can be found.
  add_test(NAME kelvaro_cli_zip_runs_alone
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli/zip_runs_alone.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(kelvaro_cli_zip_runs_alone PROPERTIES TIMEOUT 600)
endif()
