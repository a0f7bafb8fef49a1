#pragma once

#include <cstddef>
#include <string>

namespace rpzgen::testing {

/// One valid gzip member that inflates to `size` zero bytes. It is written directly, one
/// longest match after another, so a member of gigabytes takes milliseconds to make.
std::string gzipOfZeros(std::size_t size);

}  // namespace rpzgen::testing
