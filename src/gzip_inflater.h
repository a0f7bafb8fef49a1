// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "deflate_decoder.h"

namespace rpzgen {

/// Inflates a gzip-coded body piece by piece as it arrives, one member after another, and tells
/// a body that ends inside a member from a whole one. Its verdicts and their words are zlib's.
class GzipInflater {
 public:
  /// Takes the next run of inflated bytes, at most kMostOutput of them; returns the cause when
  /// it cannot, which ends the inflating at once.
  using Output = std::function<std::optional<std::string>(std::string_view bytes)>;
  /// The window the blocks are inflated into: the history that matches reach back into, room
  /// for the bytes between two hand-overs, and the slack that decoding needs.
  static constexpr std::size_t kMostOutput =
      DeflateDecoder::kHistory + 128 * 1024 + DeflateDecoder::kRoomNeeded;

  explicit GzipInflater(Output output) : output_(std::move(output)) {}
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  /// Inflates `data`, the next piece of the coded body, into the output; returns the cause when
  /// it cannot, after which the body is not to be fed on.
  std::optional<std::string> feed(std::string_view data);

  /// The cause when the body ended inside a member; an empty body is an empty document.
  std::optional<std::string> finish() const;

 private:
  // Where a member's reading stands: its header's fields, its deflate blocks, its trailer.
  enum class Part {
    kMagic,
    kMethodAndFlags,
    kTime,
    kExtraFlagsAndSystem,
    kExtraLength,
    kExtra,
    kName,
    kComment,
    kHeaderCheck,
    kBlocks,
    kDataCheck,
    kLengthCheck,
  };

  void startMember();
  std::uint32_t takeHeaderBytes(unsigned n);
  std::optional<std::string> emit();
  void slide();

  Output output_;
  BitInput input_;
  DeflateDecoder decoder_;
  // The member's inflated bytes not yet handed on, after (at most) the history of those that
  // were; matches copy from both.
  std::unique_ptr<std::uint8_t[]> window_;
  InflateOutput out_;
  std::size_t handedOn_ = 0;  // the window's bytes before this have gone to the output
  Part part_ = Part::kMagic;
  std::uint32_t flags_ = 0;      // the header's method and flag bytes
  std::uint32_t extraLeft_ = 0;  // bytes of the header's extra field still to skip
  std::uint32_t headerCrc_ = 0;  // of the header's bytes so far
  std::uint32_t dataCrc_ = 0;    // of the member's inflated bytes
  std::uint32_t dataSize_ = 0;   // of the member's inflated bytes, modulo 2^32
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace rpzgen
