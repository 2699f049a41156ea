# The installed tree and the Debian package, made from the built programs.
kelvaro_test(kelvaro_dist_tests
  SOURCES dist/Run.cpp dist/InstallTest.cpp dist/ThumbnailerTest.cpp
  LIBS Qt6::Gui)
add_dependencies(kelvaro_dist_tests kelvaro kelvaro-cli kelvaro-thumbnailer kelvaro_man kelvaro_changelog)
target_compile_definitions(kelvaro_dist_tests PRIVATE
  KELVARO_BUILD_DIR="${CMAKE_BINARY_DIR}"
  KELVARO_CMAKE="${CMAKE_COMMAND}"
  KELVARO_CPACK="${CMAKE_CPACK_COMMAND}"
  KELVARO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KELVARO_MAINTAINER="${KELVARO_MAINTAINER}")
