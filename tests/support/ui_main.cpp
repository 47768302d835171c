// The main of every window test program: an offscreen QApplication in a
// sandboxed home, LC_ALL=C, no session bus (so nothing can reach a real
// keyring), and every URL the program opens recorded instead of shown.
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "qvnsync/core/process.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"

// Qt and fontconfig keep caches for the life of the process that they never
// free; the leak checker reads the suppressions for them from this file.
extern "C" __attribute__((used)) const char* __lsan_default_options() {
  return "suppressions=" QVN_LSAN_SUPPRESSIONS;
}

int main(int argc, char** argv) {
  qvn::test::sandbox_environment();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("LC_ALL", "C", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qvn-test-bus", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  qvn::init_process();
  QApplication app(argc, argv);
  qvn::test::install_url_recorder();
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  qvn::test::remove_url_recorder();
  return rc;
}
