// SPDX-License-Identifier: MIT
#include "zone.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "file_replace.h"
#include "log.h"
#include "parallel.h"
#include "spare_pages.h"

namespace rpzgen {
namespace {

std::string_view orFallback(const std::string& value, std::string_view fallback) {
  return value.empty() ? fallback : std::string_view(value);
}

// Everything before the first record: the $TTL line, the SOA record, the name servers and the
// comment that opens the records. The text fields take their fallbacks; `Domain` has none.
std::string renderHead(const namedConfigStruct& zone) {
  std::string head;
  for (const std::string_view piece :
       {std::string_view("$TTL "), orFallback(zone.TTL, "1h"), std::string_view("\n@\tIN\tSOA\t"),
        std::string_view(zone.Domain), std::string_view(".\t"),
        orFallback(zone.Email, "domain-admin"), std::string_view(".\t(\n\t\t\t"),
        orFallback(zone.Timestamp, "0000000000"), std::string_view("\t; Serial\n\t\t\t"),
        orFallback(zone.Refresh, "1h"), std::string_view("\t\t; Refresh\n\t\t\t"),
        orFallback(zone.Retry, "30m"), std::string_view("\t\t; Retry\n\t\t\t"),
        orFallback(zone.Expire, "1w"), std::string_view("\t\t; Expire\n\t\t\t"),
        orFallback(zone.Minimum, "1h"),
        std::string_view("\t\t; Minimum\n)\n\n;\n;\tName Servers\n;")}) {
    head += piece;
  }
  for (const std::string& server : zone.NameServers) {
    head += "\n\t\t\tIN\tNS\t";
    head += server;
    head += '.';
  }
  head += "\n\n;\n;\tAddresses\n;";
  return head;
}

// Everything after the owner name of a record; the same on every line.
std::string recordTail(const namedConfigStruct& zone) {
  return "\t\tIN\tCNAME\tblocked." + zone.Domain + ".";
}

// The bytes of the records of names[begin, end): each is "\n", the name and the tail.
std::size_t recordBytes(const NameList& names, std::size_t begin, std::size_t end,
                        std::size_t tailSize) {
  std::size_t bytes = (end - begin) * (1 + tailSize);
  for (std::size_t i = begin; i < end; ++i) bytes += names[i].size();
  return bytes;
}

// About this much text per share of the records: a large zone's first shares are then ready to
// be written long before the last ones.
constexpr std::size_t kShareBytes = std::size_t{1} << 20;
// About the length of a listed name, for sizing the shares before the names are summed.
constexpr std::size_t kTypicalNameBytes = 24;

// Where each share of the records goes: large lists are written by several threads, each
// filling its share of the buffer.
struct RecordLayout {
  std::vector<std::size_t> bounds;  // the names of share c are [bounds[c], bounds[c + 1])
  std::vector<std::size_t> starts;  // share c's bytes begin at starts[c]; the last is the total

  RecordLayout(const NameList& names, std::size_t tailSize) {
    // The shares' sizes are summed on all threads: one pass over millions of names on one
    // thread would delay the first bytes of the file.
    const std::size_t chunks =
        names.size() < kParallelMinimumNames
            ? 1
            : std::max<std::size_t>(
                  processingThreads() * 4,
                  names.size() * (1 + tailSize + kTypicalNameBytes) / kShareBytes);
    bounds = evenSplit(names.size(), chunks);
    starts.assign(chunks + 1, 0);
    const auto sumShare = [&](std::size_t c) {
      starts[c + 1] = recordBytes(names, bounds[c], bounds[c + 1], tailSize);
    };
    parallelFor(chunks, sumShare);
    for (std::size_t c = 0; c < chunks; ++c) starts[c + 1] += starts[c];
  }
  std::size_t chunks() const { return bounds.size() - 1; }
  std::size_t bytes() const { return starts.back(); }
};

// What a zone's text is made of: its head, and its records laid out in shares.
struct ZoneParts {
  explicit ZoneParts(const namedConfigStruct& zone)
      : names(zone.BadDomains),
        tail(recordTail(zone)),
        layout(names, tail.size()),
        head(renderHead(zone)) {}

  std::size_t size() const { return head.size() + layout.bytes(); }
  std::size_t shareBytes(std::size_t c) const { return layout.starts[c + 1] - layout.starts[c]; }

  // Writes share `c` of the records at `to`. The names lie scattered over the list texts, so
  // the time goes to fetching them, and a few are fetched ahead.
  void writeShare(char* to, std::size_t c) const {
    constexpr std::size_t kAhead = 16;
    const std::size_t end = layout.bounds[c + 1];
    for (std::size_t i = layout.bounds[c]; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(names[i + kAhead].data());
      *to++ = '\n';
      to = std::copy(names[i].begin(), names[i].end(), to);
      to = std::copy(tail.begin(), tail.end(), to);
    }
  }

  const NameList& names;
  const std::string tail;
  const RecordLayout layout;
  const std::string head;
};

// Renders a zone's records share by share on several threads into a few buffers that the file
// writer takes in turn, front to back: share c is rendered once the writer has handed back the
// buffer of the share `slots` before it. The text of a large zone never lies in memory whole,
// and the buffers stay warm from one share to the next instead of faulting in fresh pages.
class ZoneStream {
 public:
  explicit ZoneStream(const namedConfigStruct& zone)
      : parts_(zone),
        slots_(
            std::min<std::size_t>(parts_.layout.chunks(), 2 * std::size_t{processingThreads()})) {
    for (std::size_t c = 0; c < parts_.layout.chunks(); ++c)
      slotBytes_ = std::max(slotBytes_, parts_.shareBytes(c));
    buffers_ = std::make_unique_for_overwrite<char[]>(slots_ * slotBytes_);
    adviseHugePages(buffers_.get(), slots_ * slotBytes_);
    done_ = std::make_unique<std::atomic<bool>[]>(parts_.layout.chunks());
    freed_ = std::make_unique<std::atomic<std::size_t>[]>(slots_);
  }

  ZoneStream(const ZoneStream&) = delete;
  ZoneStream& operator=(const ZoneStream&) = delete;

  // A writer that stops early leaves the renderers nothing to wait for.
  ~ZoneStream() {
    for (std::size_t s = 0; s < slots_; ++s) {
      freed_[s].store(kAbandoned, std::memory_order_release);
      freed_[s].notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

  std::size_t size() const { return parts_.size(); }

  // Starts rendering on a thread of its own and its helpers, which call `rendered` once every
  // share is written; when no thread can be started, next() renders each share itself.
  void start(const std::function<void()>& rendered) {
    rendered_ = rendered;
    try {
      worker_ = std::thread([this] {
        renderAll();
        if (rendered_) rendered_();
      });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }

  // The next piece of the text (the head, then one share after another), empty after the last;
  // the previous piece's buffer is handed back.
  std::string_view next() {
    if (!headTaken_) {
      headTaken_ = true;
      if (!parts_.head.empty()) return parts_.head;
    }
    for (;;) {
      if (taken_ > 0) handBack(taken_ - 1);
      if (taken_ == parts_.layout.chunks()) return {};
      const std::size_t c = taken_++;
      if (inline_) {
        parts_.writeShare(slot(c), c);
        if (taken_ == parts_.layout.chunks() && rendered_) rendered_();
      } else {
        done_[c].wait(false, std::memory_order_acquire);
      }
      if (parts_.shareBytes(c) > 0) return {slot(c), parts_.shareBytes(c)};
    }
  }

 private:
  static constexpr std::size_t kAbandoned = ~std::size_t{0};

  char* slot(std::size_t c) const { return buffers_.get() + c % slots_ * slotBytes_; }

  // Share c's buffer is free for the share `slots_` after it. Each buffer has a count of its own,
  // so that only the renderer waiting for that buffer wakes.
  void handBack(std::size_t c) {
    std::atomic<std::size_t>& freed = freed_[c % slots_];
    freed.store(c / slots_ + 1, std::memory_order_release);
    freed.notify_all();
  }

  void renderAll() {
    parallelFor(parts_.layout.chunks(), [this](std::size_t c) {
      // Shares are handed out in order, so the share whose buffer this one takes over is
      // already being rendered or written; its buffer has been handed back c / slots_ times
      // once that share is written.
      std::atomic<std::size_t>& freed = freed_[c % slots_];
      const std::size_t times = c / slots_;
      std::size_t handedBack = freed.load(std::memory_order_acquire);
      while (handedBack < times) {
        freed.wait(handedBack, std::memory_order_acquire);
        handedBack = freed.load(std::memory_order_acquire);
      }
      if (handedBack == kAbandoned) return;
      parts_.writeShare(slot(c), c);
      done_[c].store(true, std::memory_order_release);
      done_[c].notify_all();
    });
  }

  const ZoneParts parts_;
  const std::size_t slots_;
  std::size_t slotBytes_ = 0;
  std::unique_ptr<char[]> buffers_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  // Per buffer, how often the writer has handed it back.
  std::unique_ptr<std::atomic<std::size_t>[]> freed_;
  std::size_t taken_ = 0;  // shares handed to the writer
  bool headTaken_ = false;
  bool inline_ = false;
  std::function<void()> rendered_;
  std::thread worker_;
};

}  // namespace

ZoneText renderZoneText(const namedConfigStruct& zone) {
  const ZoneParts parts(zone);
  ZoneText text;
  text.size = parts.size();
  // Not cleared first: a fresh buffer of this size costs more to clear than to fill.
  text.bytes = std::make_unique_for_overwrite<char[]>(text.size);
  adviseHugePages(text.bytes.get(), text.size);
  char* const records = std::copy(parts.head.begin(), parts.head.end(), text.bytes.get());
  parallelFor(parts.layout.chunks(),
              [&](std::size_t c) { parts.writeShare(records + parts.layout.starts[c], c); });
  return text;
}

std::string renderZone(const namedConfigStruct& zone) {
  return std::string(renderZoneText(zone).view());
}

std::optional<std::string> buildBindResponsePolicyFile(const namedConfigStruct& zone,
                                                       const std::string& path,
                                                       const std::function<void()>& rendered) {
  ZoneStream stream(zone);
  stream.start(rendered);
  const std::optional<FileWriteError> failure =
      replaceFileContents(path, [&stream] { return stream.next(); });
  if (!failure) {
    logf("[DEBUG] Wrote %zu bytes to %s.\n", stream.size(), path.c_str());
    return std::nullopt;
  }
  std::string description = describeFileError(failure->error);
  // A zone edited by hand as root is the usual cause, so say whose file it is.
  if (failure->error == EACCES || failure->error == EPERM) {
    if (const std::string access = describeWriteAccess(path); !access.empty()) {
      description += " (" + access + ")";
    }
  }
  if (failure->step == FileWriteError::Step::kOpen) {
    return "Unable to open file (" + path + ") for writing: open " + path + ": " + description;
  }
  return "Unable to write to file (" + path + "): write " + path + ": " + description;
}

std::optional<std::uint64_t> countZoneFileNames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::uint64_t names = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("\t\tIN\tCNAME\t") != std::string::npos) ++names;
  if (in.bad()) return std::nullopt;
  return names;
}

}  // namespace rpzgen
