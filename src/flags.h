#pragma once

// The command-line option parser.

namespace rpzgen {}  // namespace rpzgen
