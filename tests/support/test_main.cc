#include <gtest/gtest.h>

#include "support/test_env.h"

int main(int argc, char** argv) {
  const orvex::testing::TestEnvironment environment;  // while the process has one thread
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
