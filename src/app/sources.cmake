list(APPEND KELVARO_WINDOW_SOURCES
  src/app/LogoMain.h
  src/app/LogoMain.cpp
  src/app/FormLayout.cpp
  src/app/FormControls.h
  src/app/FormControls.cpp
  src/app/About.h
  src/app/About.cpp
  src/app/UserDialogs.h
  src/app/UserDialogs.cpp
  src/app/DetailsBox.h
  src/app/DetailsBox.cpp
  src/app/StartOptions.h
  src/app/StartOptions.cpp
  src/app/EntryFiles.h
  src/app/EntryFiles.cpp
  src/app/TerminationSignals.h
  src/app/TerminationSignals.cpp
)
# Where the window's strings and images meet the core's: Qt Core and Gui only.
list(APPEND KELVARO_QT_SOURCES
  src/app/QtText.h
  src/app/QtText.cpp
  src/app/BitmapImage.h
  src/app/BitmapImage.cpp
)
