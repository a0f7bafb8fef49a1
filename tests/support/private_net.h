// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace rpzgen::testing {

/// True inside the private network and mount namespaces that support/private-net makes for
/// each test.
inline bool inPrivateNetwork() {
  const char* flag = std::getenv("RPZGEN_PRIVATE_NET");
  return flag != nullptr && std::strcmp(flag, "1") == 0;
}

}  // namespace rpzgen::testing

/// Skips the current test, with the reason, unless it runs in a private network namespace.
#define REQUIRE_PRIVATE_NETWORK()                                                      \
  do {                                                                                 \
    if (!::rpzgen::testing::inPrivateNetwork())                                        \
      GTEST_SKIP() << "needs a private network namespace (run through ctest as root)"; \
  } while (0)

/// Skips the current test, with the reason, unless it runs in a private mount namespace, where
/// its mounts are seen by nothing else (support/private-net makes one with the network's).
#define REQUIRE_PRIVATE_MOUNT_NAMESPACE()                                            \
  do {                                                                               \
    if (!::rpzgen::testing::inPrivateNetwork())                                      \
      GTEST_SKIP() << "needs a private mount namespace (run through ctest as root)"; \
  } while (0)
