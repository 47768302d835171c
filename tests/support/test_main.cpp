// The main of every core test program.
#include <gtest/gtest.h>

#include "qvnsync/core/process.h"

int main(int argc, char** argv) {
  qvn::init_process();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
