// The main of every core test program.
#include <gtest/gtest.h>

#include "qvnsync/core/process.h"
#include "support/temp_dir.h"

#ifdef __SANITIZE_THREAD__
// The stand-in serves through Debian's cpp-httplib, a shared library built
// without ThreadSanitizer: it sees only that library's calls of memcmp and
// the like, not the locks around them, and reports races that are not
// there. Our own code is checked in full.
extern "C" __attribute__((used)) const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

int main(int argc, char** argv) {
  qvn::test::sandbox_environment();
  qvn::init_process();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
