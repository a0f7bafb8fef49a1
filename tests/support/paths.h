// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace rpzgen::testing {

/// The built rpzgen executable.
inline std::string rpzgenBinary() { return RPZGEN_BINARY; }
/// The project's source tree.
inline std::string sourceDir() { return RPZGEN_SOURCE_DIR; }
/// The real blocklist samples beside the project.
inline std::string realFixturesDir() { return std::string(RPZGEN_SHARED_DIR) + "/fixtures/real"; }

}  // namespace rpzgen::testing
