// The main of every core test program.
#include <gtest/gtest.h>

#include "qvnsync/core/process.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  qvn::test::sandbox_environment();
  qvn::init_process();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
