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

// Writes share `c` of the records at `out` as `layout` places it. The names lie scattered over
// the list texts, so the time goes to fetching them, and a few are fetched ahead.
void writeShare(char* out, const NameList& names, std::string_view tail, const RecordLayout& layout,
                std::size_t c) {
  constexpr std::size_t kAhead = 16;
  char* to = out + layout.starts[c];
  const std::size_t end = layout.bounds[c + 1];
  for (std::size_t i = layout.bounds[c]; i < end; ++i) {
    if (i + kAhead < end) __builtin_prefetch(names[i + kAhead].data());
    *to++ = '\n';
    to = std::copy(names[i].begin(), names[i].end(), to);
    to = std::copy(tail.begin(), tail.end(), to);
  }
}

// Renders a zone's head at once and its records share by share on several threads, each share
// marked done once written; shares are taken up front to back.
class ZoneRenderer {
 public:
  explicit ZoneRenderer(const namedConfigStruct& zone)
      : names_(zone.BadDomains), tail_(recordTail(zone)), layout_(names_, tail_.size()) {
    const std::string head = renderHead(zone);
    text_.size = head.size() + layout_.bytes();
    // Not cleared first: a fresh buffer of this size costs more to clear than to fill.
    text_.bytes = std::make_unique_for_overwrite<char[]>(text_.size);
    adviseHugePages(text_.bytes.get(), text_.size);
    records_ = std::copy(head.begin(), head.end(), text_.bytes.get());
    done_ = std::make_unique<std::atomic<bool>[]>(layout_.chunks());
  }

  ZoneRenderer(const ZoneRenderer&) = delete;
  ZoneRenderer& operator=(const ZoneRenderer&) = delete;

  ~ZoneRenderer() {
    if (worker_.joinable()) worker_.join();
  }

  // Renders every share on this thread and its helpers; returns when all are written.
  void renderAll() {
    parallelFor(layout_.chunks(), [this](std::size_t c) {
      writeShare(records_, names_, tail_, layout_, c);
      done_[c].store(true, std::memory_order_release);
      done_[c].notify_all();
    });
  }

  // Renders on a thread of its own, so that the text's first shares can be used while the last
  // ones are still being written, and then calls `rendered` there; all here when no thread can
  // be started.
  void startRendering(const std::function<void()>& rendered) {
    const auto render = [this, &rendered] {
      renderAll();
      if (rendered) rendered();
    };
    worker_ = startOrRun(render);
  }

  // Blocks until the first `bytes` bytes of the text are written.
  void awaitBytes(std::size_t bytes) {
    const char* const until = text_.bytes.get() + bytes;
    for (; awaited_ < layout_.chunks() && records_ + layout_.starts[awaited_] < until; ++awaited_) {
      done_[awaited_].wait(false, std::memory_order_acquire);
    }
  }

  const ZoneText& text() const { return text_; }

  ZoneText takeText() {
    if (worker_.joinable()) worker_.join();
    return std::move(text_);
  }

 private:
  const NameList& names_;
  const std::string tail_;
  const RecordLayout layout_;
  ZoneText text_;
  char* records_ = nullptr;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::size_t awaited_ = 0;
  std::thread worker_;
};

}  // namespace

ZoneText renderZoneText(const namedConfigStruct& zone) {
  ZoneRenderer renderer(zone);
  renderer.renderAll();
  return renderer.takeText();
}

std::string renderZone(const namedConfigStruct& zone) {
  return std::string(renderZoneText(zone).view());
}

std::optional<std::string> buildBindResponsePolicyFile(const namedConfigStruct& zone,
                                                       const std::string& path,
                                                       const std::function<void()>& rendered) {
  ZoneRenderer renderer(zone);
  renderer.startRendering(rendered);
  const ZoneText& text = renderer.text();
  const std::optional<FileWriteError> failure = replaceFileContents(
      path, text.view(), [&renderer](std::size_t bytes) { renderer.awaitBytes(bytes); });
  if (!failure) {
    logf("[DEBUG] Wrote %zu bytes to %s.\n", text.size, path.c_str());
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
