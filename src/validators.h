// SPDX-License-Identifier: MIT
#pragma once

// What a list host says about the version of a list it sends, sent back on a later request so
// that the host can answer "not modified" instead of sending the list again.

#include <string>

namespace rpzgen {

/// The ETag and Last-Modified of an answer, each as received, or empty.
struct Validators {
  std::string etag;
  std::string lastModified;

  /// Whether there is nothing to ask with.
  bool empty() const { return etag.empty() && lastModified.empty(); }
  bool operator==(const Validators&) const = default;
};

}  // namespace rpzgen
