// SPDX-License-Identifier: MIT
#include "gzip_inflater.h"

#include <libdeflate.h>

#include <cstring>
#include <new>

namespace rpzgen {
namespace {

// A run handed on is at most the whole window, on a member's first fill.
constexpr std::size_t kWindowBytes = GzipInflater::kMostOutput;

// The header's flag bits (with the method byte below them).
constexpr std::uint32_t kHeaderCrcFlag = 0x0200;
constexpr std::uint32_t kExtraFlag = 0x0400;
constexpr std::uint32_t kNameFlag = 0x0800;
constexpr std::uint32_t kCommentFlag = 0x1000;
constexpr std::uint32_t kReservedFlags = 0xe000;
// The method is the low byte because the first byte read lands lowest: header bytes 08 04 read as
// 0x0408, method 8 with the extra-field flag.
constexpr std::uint32_t kDeflateMethod = 8;

std::string refusal(const char* words) {
  return std::string("gzip: invalid compressed data: ") + words;
}

}  // namespace

// Resets what belongs to one member but leaves input_ alone, since it may already hold the next
// member's first bytes. The CRC of no bytes is the starting value for both checks.
void GzipInflater::startMember() {
  ended_ = false;
  decoder_.reset();
  out_.next = window_.get();
  handedOn_ = 0;
  part_ = Part::kMagic;
  headerCrc_ = libdeflate_crc32(0, nullptr, 0);
  dataCrc_ = headerCrc_;
  dataSize_ = 0;
}

// Takes the header's next `n` (at most 4) bytes, which must be at hand, and adds them to its
// check value.
std::uint32_t GzipInflater::takeHeaderBytes(unsigned n) {
  // The value is split back into stream order, lowest byte first, because the check value runs
  // over the bytes as they arrived.
  const std::uint32_t value = input_.peek(8 * n);
  std::uint8_t bytes[4];
  for (unsigned i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  headerCrc_ = libdeflate_crc32(headerCrc_, bytes, n);
  input_.drop(8 * n);
  return value;
}

// Hands the bytes inflated since the last call to the output.
std::optional<std::string> GzipInflater::emit() {
  // Everything from handedOn_ up to out_.next is still pending. It is counted into the CRC and
  // size as it is handed on, so the output receives bytes before the trailer has confirmed them.
  const std::uint8_t* const from = window_.get() + handedOn_;
  const std::size_t n = static_cast<std::size_t>(out_.next - from);
  if (n == 0) return std::nullopt;
  dataCrc_ = libdeflate_crc32(dataCrc_, from, n);
  dataSize_ += static_cast<std::uint32_t>(n);
  handedOn_ += n;
  return output_(std::string_view(reinterpret_cast<const char*>(from), n));
}

// Makes room in the window, keeping the history that matches may reach back into.
void GzipInflater::slide() {
  // Call it only after emit: handedOn_ is set to the end of the kept history, so bytes still
  // pending would never reach the output. The two ranges can overlap, hence memmove.
  std::uint8_t* const begin = window_.get();
  const std::size_t used = static_cast<std::size_t>(out_.next - begin);
  if (used <= DeflateDecoder::kHistory) return;
  std::memmove(begin, out_.next - DeflateDecoder::kHistory, DeflateDecoder::kHistory);
  out_.next = begin + DeflateDecoder::kHistory;
  handedOn_ = DeflateDecoder::kHistory;
}

std::optional<std::string> GzipInflater::feed(std::string_view data) {
  // Returning before started_ is set lets finish accept a body made of empty pieces only.
  if (data.empty()) return std::nullopt;
  if (!started_) {
    window_.reset(new (std::nothrow) std::uint8_t[kWindowBytes]);
    if (!window_) return "out of memory while reading body";
    out_.begin = window_.get();
    out_.end = window_.get() + kWindowBytes;
    startMember();
    started_ = true;
  }
  // Only the byte range is replaced; the rest of the input's state carries over from the previous
  // piece, as does part_, so a member can be split at any byte.
  input_.next = reinterpret_cast<const std::uint8_t*>(data.data());
  input_.end = input_.next + data.size();
  for (;;) {
    if (ended_) {
      // A new member starts only once there is input for it. Starting it earlier would clear
      // ended_, and finish would report a complete body as cut short.
      if (input_.empty()) return std::nullopt;
      startMember();  // another member follows the one that ended
    }
    switch (part_) {
      case Part::kMagic:
        if (!input_.need(16)) return std::nullopt;
        if (input_.peek(16) != 0x8b1f) return refusal("incorrect header check");
        takeHeaderBytes(2);
        part_ = Part::kMethodAndFlags;
        break;
      case Part::kMethodAndFlags:
        if (!input_.need(16)) return std::nullopt;
        // Kept for the later parts, which use these bits to tell whether the extra field, name,
        // comment and header check are present.
        flags_ = input_.peek(16);
        if ((flags_ & 0xff) != kDeflateMethod) return refusal("unknown compression method");
        if (flags_ & kReservedFlags) return refusal("unknown header flags set");
        takeHeaderBytes(2);
        part_ = Part::kTime;
        break;
      case Part::kTime:
        if (!input_.need(32)) return std::nullopt;
        takeHeaderBytes(4);
        part_ = Part::kExtraFlagsAndSystem;
        break;
      case Part::kExtraFlagsAndSystem:
        if (!input_.need(16)) return std::nullopt;
        takeHeaderBytes(2);
        part_ = Part::kExtraLength;
        break;
      case Part::kExtraLength:
        if (flags_ & kExtraFlag) {
          if (!input_.need(16)) return std::nullopt;
          extraLeft_ = takeHeaderBytes(2);
        } else {
          extraLeft_ = 0;
        }
        part_ = Part::kExtra;
        break;
      case Part::kExtra:
        // The count is a member so that skipping can resume: with 5 bytes left and 3 at hand, it
        // returns at 2 and the next feed goes on from there.
        for (; extraLeft_ > 0; --extraLeft_) {
          if (!input_.need(8)) return std::nullopt;
          takeHeaderBytes(1);
        }
        part_ = Part::kName;
        break;
      case Part::kName:
      case Part::kComment:
        if (flags_ & (part_ == Part::kName ? kNameFlag : kCommentFlag)) {
          // Takes bytes up to and including the terminating zero. Nothing but part_ is needed to
          // resume in the middle of the text.
          do {
            if (!input_.need(8)) return std::nullopt;
          } while (takeHeaderBytes(1) != 0);
        }
        part_ = part_ == Part::kName ? Part::kComment : Part::kHeaderCheck;
        break;
      case Part::kHeaderCheck:
        if (flags_ & kHeaderCrcFlag) {
          if (!input_.need(16)) return std::nullopt;
          // Compares the low 16 bits of the CRC of all header bytes so far. The field itself is
          // dropped directly, not through takeHeaderBytes, as it is not part of its own check.
          if (input_.peek(16) != (headerCrc_ & 0xffff)) return refusal("header crc mismatch");
          input_.drop(16);
        }
        part_ = Part::kBlocks;
        break;
      case Part::kBlocks:
        switch (decoder_.decode(input_, out_)) {
          case DeflateDecoder::Step::kNeedRoom:
            // Emit must come before slide; then the loop decodes again with the room gained.
            if (std::optional<std::string> cause = emit()) return cause;
            slide();
            break;
          case DeflateDecoder::Step::kNeedInput:
            // Hands on what this piece yielded, so no inflated bytes wait in the window for the
            // next feed.
            return emit();
          case DeflateDecoder::Step::kError:
            // Bytes inflated before the error still go out first, and a cause from the output
            // takes precedence over the decoder's.
            if (std::optional<std::string> cause = emit()) return cause;
            return refusal(decoder_.error());
          case DeflateDecoder::Step::kEnd:
            if (std::optional<std::string> cause = emit()) return cause;
            part_ = Part::kDataCheck;
            break;
        }
        break;
      case Part::kDataCheck:
        if (!input_.need(32)) return std::nullopt;
        if (input_.peek(32) != dataCrc_) return refusal("incorrect data check");
        input_.drop(32);
        part_ = Part::kLengthCheck;
        break;
      case Part::kLengthCheck:
        if (!input_.need(32)) return std::nullopt;
        // Both sides are modulo 2^32: a member of 2^32 + 5 bytes has 5 in each.
        if (input_.peek(32) != dataSize_) return refusal("incorrect length check");
        input_.drop(32);
        ended_ = true;
        break;
    }
  }
}

std::optional<std::string> GzipInflater::finish() const {
  if (started_ && !ended_) return "gzip: unexpected end of compressed data";
  return std::nullopt;
}

}  // namespace rpzgen
