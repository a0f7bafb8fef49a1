// SPDX-License-Identifier: MIT
#include "gzip_inflater.h"

namespace rpzgen {

GzipInflater::~GzipInflater() {
  if (started_) inflateEnd(&stream_);
}

std::optional<std::string> GzipInflater::feed(std::string_view data) {
  if (data.empty()) return std::nullopt;
  if (!started_) {
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) return "out of memory while reading body";
    started_ = true;
  }
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream_.avail_in = static_cast<uInt>(data.size());  // libcurl hands over at most a few MB
  while (stream_.avail_in > 0) {
    if (ended_) {
      // Another member follows the one that ended.
      if (inflateReset(&stream_) != Z_OK) return "gzip: invalid compressed data";
      ended_ = false;
    }
    stream_.next_out = scratch_;
    stream_.avail_out = sizeof scratch_;
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    // At most one scratch buffer at a time, so an output that takes no more stops a bomb as soon
    // as it passes its limit.
    const std::size_t produced = sizeof scratch_ - stream_.avail_out;
    if (produced > 0) {
      std::optional<std::string> cause =
          output_(std::string_view(reinterpret_cast<const char*>(scratch_), produced));
      if (cause) return cause;
    }
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      return std::string("gzip: invalid compressed data: ") +
             (stream_.msg != nullptr ? stream_.msg : "corrupt stream");
    } else if (rc == Z_MEM_ERROR) {
      return "out of memory while reading body";
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return "gzip: invalid compressed data";
    }
  }
  return std::nullopt;
}

std::optional<std::string> GzipInflater::finish() const {
  if (started_ && !ended_) return "gzip: unexpected end of compressed data";
  return std::nullopt;
}

}  // namespace rpzgen
