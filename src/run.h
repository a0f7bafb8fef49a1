// SPDX-License-Identifier: MIT
#pragma once

namespace rpzgen {

/// One whole run: settings, retrieval, cleaning and the zone file; returns the exit status.
int run(int argc, char** argv);

}  // namespace rpzgen
