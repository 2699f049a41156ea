kelvaro_test(kelvaro_app_tests
  SOURCES app/ShellTest.cpp app/StartAndDropTest.cpp
  LIBS kelvaro_windowtestsupport)
# The start-up tests run the built program itself.
add_dependencies(kelvaro_app_tests kelvaro)
target_compile_definitions(kelvaro_app_tests PRIVATE KELVARO_PATH="$<TARGET_FILE:kelvaro>")
kelvaro_test(kelvaro_entryfiles_tests
  SOURCES app/EntryFilesTest.cpp
  LIBS kelvaro_windowtestsupport)
# The window's side of the boundary with the core: QStrings and QImages, and
# our bitmap decoder against Qt's.
kelvaro_test(kelvaro_qt_boundary_tests
  SOURCES app/QtTextTest.cpp image/BitmapQtTest.cpp
  LIBS kelvaro_qt)
kelvaro_test(kelvaro_window_grows_tests
  SOURCES app/WindowGrowsTest.cpp
  LIBS kelvaro_windowtestsupport)
