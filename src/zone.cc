#include "zone.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "file_replace.h"
#include "log.h"
#include "parallel.h"

namespace rpzgen {
namespace {

std::string_view orFallback(const std::string& value, std::string_view fallback) {
  return value.empty() ? fallback : std::string_view(value);
}

// The head's text fields after their fallbacks; `Domain` has none.
struct HeadFields {
  std::string_view ttl, email, timestamp, refresh, retry, expire, minimum;

  explicit HeadFields(const namedConfigStruct& zone)
      : ttl(orFallback(zone.TTL, "1h")),
        email(orFallback(zone.Email, "domain-admin")),
        timestamp(orFallback(zone.Timestamp, "0000000000")),
        refresh(orFallback(zone.Refresh, "1h")),
        retry(orFallback(zone.Retry, "30m")),
        expire(orFallback(zone.Expire, "1w")),
        minimum(orFallback(zone.Minimum, "1h")) {}
};

// The fixed pieces of the layout. Their lengths add up to the constants in
// renderedZoneSize; a test holds the two together.
constexpr std::string_view kNameServerLead = "\n\t\t\tIN\tNS\t";
constexpr std::string_view kCnameMiddle = "\t\tIN\tCNAME\tblocked.";
constexpr std::size_t kFixedBytes = 129;
constexpr std::size_t kPerNameServer = kNameServerLead.size() + 1;  // and the final "."
constexpr std::size_t kPerName = 1 + kCnameMiddle.size() + 1;       // "\n", ..., "."

// The records' text, cut into pieces by name: piece p holds the names [bounds[p], bounds[p+1])
// and its text begins at starts[p]; starts.back() is the end of the records.
struct RecordPieces {
  std::vector<std::size_t> bounds;
  std::vector<char*> starts;

  std::size_t count() const { return bounds.size() - 1; }
};

// About this much text per piece: a large zone's first pieces are then ready to be written long
// before the last ones.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

RecordPieces layOutRecords(char* out, const NameList& names, std::size_t recordBytes,
                           std::size_t tailSize) {
  const std::size_t pieces =
      names.size() < kParallelMinimumNames
          ? 1
          : std::max<std::size_t>(processingThreads() * 4, recordBytes / kPieceBytes);
  RecordPieces layout{evenSplit(names.size(), pieces), std::vector<char*>(pieces + 1, out)};
  for (std::size_t p = 0; p < pieces; ++p) {
    std::size_t bytes = (layout.bounds[p + 1] - layout.bounds[p]) * (1 + tailSize);
    for (std::size_t i = layout.bounds[p]; i < layout.bounds[p + 1]; ++i) bytes += names[i].size();
    layout.starts[p + 1] = layout.starts[p] + bytes;
  }
  return layout;
}

// Writes "\n", the name and `tail` for each name of piece `p`. The names lie scattered over the
// list texts, so the time goes to fetching them, and a few are fetched ahead.
void writePiece(const RecordPieces& layout, std::size_t p, const NameList& names,
                std::string_view tail) {
  constexpr std::size_t kAhead = 16;
  char* to = layout.starts[p];
  const std::size_t end = layout.bounds[p + 1];
  for (std::size_t i = layout.bounds[p]; i < end; ++i) {
    if (i + kAhead < end) __builtin_prefetch(names[i + kAhead].data());
    *to++ = '\n';
    to = std::copy(names[i].begin(), names[i].end(), to);
    to = std::copy(tail.begin(), tail.end(), to);
  }
  // The sizes laid out and the pieces written must agree; a mismatch would cut the zone short.
  if (to != layout.starts[p + 1]) std::abort();
}

char* put(char* out, std::string_view piece) { return std::copy(piece.begin(), piece.end(), out); }

}  // namespace

std::size_t renderedZoneSize(const namedConfigStruct& zone) {
  const HeadFields head(zone);
  std::size_t size = kFixedBytes + head.ttl.size() + head.email.size() + head.timestamp.size() +
                     head.refresh.size() + head.retry.size() + head.expire.size() +
                     head.minimum.size() + zone.Domain.size();
  for (const std::string& server : zone.NameServers) size += kPerNameServer + server.size();
  size += zone.BadDomains.size() * (kPerName + zone.Domain.size());
  for (std::string_view name : zone.BadDomains) size += name.size();
  return size;
}

namespace {

// Renders a zone's head at once and its records piece by piece on several threads, each piece
// marked done once written; pieces are taken up front to back.
class ZoneRenderer {
 public:
  explicit ZoneRenderer(const namedConfigStruct& zone) : names_(zone.BadDomains) {
    const HeadFields head(zone);
    text_.size = renderedZoneSize(zone);
    // Not cleared first: a fresh buffer of this size costs more to clear than to fill.
    text_.bytes = std::make_unique_for_overwrite<char[]>(text_.size);
    char* out = text_.bytes.get();
    for (const std::string_view piece :
         {std::string_view("$TTL "), head.ttl, std::string_view("\n@\tIN\tSOA\t"),
          std::string_view(zone.Domain), std::string_view(".\t"), head.email,
          std::string_view(".\t(\n\t\t\t"), head.timestamp, std::string_view("\t; Serial\n\t\t\t"),
          head.refresh, std::string_view("\t\t; Refresh\n\t\t\t"), head.retry,
          std::string_view("\t\t; Retry\n\t\t\t"), head.expire,
          std::string_view("\t\t; Expire\n\t\t\t"), head.minimum,
          std::string_view("\t\t; Minimum\n)\n\n;\n;\tName Servers\n;")}) {
      out = put(out, piece);
    }
    for (const std::string& server : zone.NameServers) {
      out = put(out, kNameServerLead);
      out = put(out, server);
      *out++ = '.';
    }
    out = put(out, "\n\n;\n;\tAddresses\n;");
    // Everything after the owner name is the same on every line; build it once.
    tail_.reserve(kCnameMiddle.size() + zone.Domain.size() + 1);
    tail_ += kCnameMiddle;
    tail_ += zone.Domain;
    tail_ += '.';
    char* const end = text_.bytes.get() + text_.size;
    pieces_ = layOutRecords(out, names_, static_cast<std::size_t>(end - out), tail_.size());
    if (pieces_.starts.back() != end) std::abort();
    done_ = std::make_unique<std::atomic<bool>[]>(pieces_.count());
  }

  ZoneRenderer(const ZoneRenderer&) = delete;
  ZoneRenderer& operator=(const ZoneRenderer&) = delete;

  ~ZoneRenderer() {
    if (worker_.joinable()) worker_.join();
  }

  // Renders every piece on this thread and its helpers; returns when all are written.
  void renderAll() {
    parallelFor(pieces_.count(), [this](std::size_t p) {
      writePiece(pieces_, p, names_, tail_);
      done_[p].store(true, std::memory_order_release);
      done_[p].notify_all();
    });
  }

  // Renders on a thread of its own, so that the text's first pieces can be used while the last
  // ones are still being written, and then calls `rendered` there; all here when no thread can
  // be started.
  void startRendering(const std::function<void()>& rendered) {
    const auto render = [this, &rendered] {
      renderAll();
      if (rendered) rendered();
    };
    try {
      worker_ = std::thread(render);
    } catch (const std::system_error&) {
      render();
    }
  }

  // Blocks until the first `bytes` bytes of the text are written.
  void awaitBytes(std::size_t bytes) {
    const char* const until = text_.bytes.get() + bytes;
    for (; awaited_ < pieces_.count() && pieces_.starts[awaited_] < until; ++awaited_) {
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
  ZoneText text_;
  std::string tail_;
  RecordPieces pieces_;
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
  const std::string description = describeFileError(failure->error);
  if (failure->step == FileWriteError::Step::Open) {
    return "[FATAL] Unable to open file (" + path + ") for writing: open " + path + ": " +
           description;
  }
  return "[FATAL] Unable to write to file (" + path + "): write " + path + ": " + description;
}

void removeTemporaryZoneFile() noexcept { removePendingTemporaryFile(); }

}  // namespace rpzgen
