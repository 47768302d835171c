# Tests of the shared test kit itself, and the stand-in as a program.
qvn_add_test(test_support
  support/fake_files_test.cpp
  support/raw_responder_test.cpp
)

if(WIN32)
  return()  # the stand-in as a program waits for POSIX signals; no tray there
endif()
add_executable(fake-files support/fake_files_main.cpp)
target_link_libraries(fake-files PRIVATE qvn_testkit)

# A small system tray for Xvfb: screenshots and the program's own tests
# need a desktop with a tray.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(tray-host support/tray_host.cpp)
target_link_libraries(tray-host PRIVATE PkgConfig::X11)
