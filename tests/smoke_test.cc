/*
 * Starts the built program with -h and checks only that it ends before the time limit.
 */
#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/subprocess.h"

namespace rpzgen {
namespace {

TEST(Smoke, BinaryStarts) {
  testing::ProcessResult result =
      testing::runProcess({testing::rpzgenBinary(), "-h"}, {"PATH=/usr/bin:/bin"});
  EXPECT_FALSE(result.timedOut);
}

}  // namespace
}  // namespace rpzgen
