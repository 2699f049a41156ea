# The Windows build, cross-compiled with MinGW-w64 (cmake/mingw-w64-x86_64.cmake)
# and tested under Wine: the platform layer (files, journal, stops, paths,
# memory, bitmaps, texts), the core (kelvaro_core) and their tests.
include(src/platform/sources.cmake)
include(src/archive/sources.cmake)
include(src/image/sources.cmake)
include(src/transfer/sources.cmake)

# Test discovery and CTest run every program under Wine in the build's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/cmake/run-under-wine.sh
                                  ${CMAKE_BINARY_DIR}/wineprefix)

add_library(kelvaro_system STATIC ${KELVARO_SYSTEM_SOURCES})
target_include_directories(kelvaro_system PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
# Unicode entry points, no min/max macros, Windows 8 and later (FILE_RENAME_INFO and friends).
target_compile_definitions(kelvaro_system PUBLIC UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                                                 _WIN32_WINNT=0x0602)
target_link_libraries(kelvaro_system PUBLIC ntdll)

# The platform layer's other part (bitmaps, texts) on top of the system part.
set(KELVARO_PLATFORM_REST ${KELVARO_PLATFORM_SOURCES})
list(REMOVE_ITEM KELVARO_PLATFORM_REST ${KELVARO_SYSTEM_SOURCES})
add_library(kelvaro_platform STATIC ${KELVARO_PLATFORM_REST})
target_link_libraries(kelvaro_platform PUBLIC kelvaro_system)

# The core (archives, pictures, transfers), as on Linux; the window's sources
# the folders also list are Qt's and stay out.
add_library(kelvaro_core STATIC ${KELVARO_CORE_SOURCES})
target_link_libraries(kelvaro_core PUBLIC kelvaro_platform)

option(KELVARO_BUILD_TESTS "Build the tests" ON)
if(KELVARO_BUILD_TESTS)
  enable_testing()
  # GoogleTest from Debian's sources, built with the same compiler.
  set(KELVARO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KELVARO_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)

  add_library(kelvaro_testsupport STATIC tests/support/ArchiveBuilder.cpp)
  target_include_directories(kelvaro_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)

  function(kelvaro_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE kelvaro_testsupport ${T_LIBS} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120)
  endfunction()

  kelvaro_test(kelvaro_system_tests
    SOURCES tests/platform/SystemTest.cpp tests/platform/Win32Test.cpp
    LIBS kelvaro_platform)
  # The core's suites that link no Qt, as on Linux.
  kelvaro_test(kelvaro_archive_tests
    SOURCES tests/archive/MasArchiveTest.cpp
    LIBS kelvaro_core)
  kelvaro_test(kelvaro_image_tests
    SOURCES tests/image/BitmapTest.cpp tests/image/RawImageTest.cpp tests/image/ThumbnailTest.cpp
    LIBS kelvaro_core)
  kelvaro_test(kelvaro_transfer_tests
    SOURCES tests/transfer/PayloadCopyTest.cpp tests/transfer/ExportAllTest.cpp tests/transfer/ImportAllTest.cpp
            tests/transfer/ArchiveCheckTest.cpp tests/transfer/ArchiveDiffTest.cpp
    LIBS kelvaro_core)
endif()
include(cmake/windows-cli.cmake)
