# The window tests: offscreen Qt, a sandboxed home, no session bus. Qt is not
# built with the sanitizers: the ASan build runs them with the leak
# suppressions in support/lsan-qt.supp; the TSan build leaves them out.
if(QVN_SANITIZE STREQUAL "thread")
  return()
endif()

add_library(qvn_ui_testkit STATIC support/ui_kit.cpp support/fake_sync.cpp)
set_target_properties(qvn_ui_testkit PROPERTIES AUTOMOC ON)
target_link_libraries(qvn_ui_testkit PUBLIC qvn_testkit qvnsync_ui Qt6::Test)

add_library(qvn_ui_test_main OBJECT support/ui_main.cpp)
target_link_libraries(qvn_ui_test_main PUBLIC qvn_ui_testkit)
target_compile_definitions(qvn_ui_test_main PRIVATE
  QVN_LSAN_SUPPRESSIONS="${CMAKE_CURRENT_SOURCE_DIR}/support/lsan-qt.supp")

# qvn_add_ui_test(<name> <sources>...): as qvn_add_test, with the window
# test main and the pictures beside the program.
function(qvn_add_ui_test name)
  add_executable(${name} ${ARGN} $<TARGET_OBJECTS:qvn_ui_test_main>)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE qvn_ui_testkit)
  qvn_copy_ui_assets(${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

qvn_add_ui_test(test_ui
  ui/kit_test.cpp
  ui/bridge_test.cpp
  ui/sign_in_page_test.cpp
  ui/folder_paths_test.cpp
  ui/folder_tree_test.cpp
  ui/folder_checks_test.cpp
  ui/folder_dialog_test.cpp
  ui/setup_wizard_test.cpp
  ui/versions_dialog_test.cpp
  ui/main_window_test.cpp
  ui/folder_actions_test.cpp
  ui/activity_tab_test.cpp
  ui/tray_test.cpp
  ui/single_instance_test.cpp
)

# Pictures of the windows for people to look at (scripts/screenshot).
add_executable(ui-shots ui/shots.cpp)
target_link_libraries(ui-shots PRIVATE qvn_ui_testkit)
qvn_copy_ui_assets(ui-shots)
