# The program itself, as a user runs it: the real veltry on an X server of
# the test's own with a tray (support/desktop.h), against the file-service
# stand-in. Built with the program.
# Qt is not instrumented: the TSan build leaves them out, as it does the
# window tests.
if(NOT TARGET veltry OR QVN_SANITIZE STREQUAL "thread")
  return()
endif()

pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
add_library(qvn_desktop_testkit STATIC support/desktop.cpp)
target_link_libraries(qvn_desktop_testkit PUBLIC qvn_testkit PkgConfig::X11 PkgConfig::XTST)
target_compile_definitions(qvn_desktop_testkit PRIVATE
  QVN_TRAY_HOST="$<TARGET_FILE:tray-host>")
add_dependencies(qvn_desktop_testkit tray-host)

qvn_add_test(test_veltry veltry/veltry_test.cpp)
target_link_libraries(test_veltry PRIVATE qvn_desktop_testkit qvn_ui_testkit)
add_dependencies(test_veltry veltry)
# scripts/run builds and starts the default preset's program: its test runs
# only in that build.
cmake_path(COMPARE "${CMAKE_BINARY_DIR}" EQUAL "${PROJECT_SOURCE_DIR}/build/default"
           QVN_IS_DEFAULT_BUILD)
target_compile_definitions(test_veltry PRIVATE
  QVN_VELTRY="$<TARGET_FILE:veltry>"
  QVN_SCRIPTS_RUN="${PROJECT_SOURCE_DIR}/scripts/run"
  QVN_DEFAULT_BUILD=$<BOOL:${QVN_IS_DEFAULT_BUILD}>
  QVN_LSAN_SUPPRESSIONS="${CMAKE_CURRENT_SOURCE_DIR}/support/lsan-qt.supp")
