// SPDX-License-Identifier: MIT
#pragma once

#include <zlib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rpzgen {

/// Inflates a gzip-coded body piece by piece as it arrives, one member after another, and tells
/// a body that ends inside a member from a whole one.
class GzipInflater {
 public:
  /// Takes the next run of inflated bytes, at most 64 KiB of them; returns the cause when it
  /// cannot, which ends the inflating at once.
  using Output = std::function<std::optional<std::string>(std::string_view bytes)>;

  explicit GzipInflater(Output output) : output_(std::move(output)) {}
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;
  ~GzipInflater();

  /// Inflates `data`, the next piece of the coded body, into the output; returns the cause when
  /// it cannot, after which the body is not to be fed on.
  std::optional<std::string> feed(std::string_view data);

  /// The cause when the body ended inside a member; an empty body is an empty document.
  std::optional<std::string> finish() const;

 private:
  Output output_;
  z_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
  Bytef scratch_[64 * 1024];
};

}  // namespace rpzgen
