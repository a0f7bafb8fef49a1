#include "zone.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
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

// Writes "\n", the name and `tail` for each name from `out` on; returns the end. Large lists are
// written by several threads, each filling its share of the buffer: the names lie scattered
// over the list texts, so the time goes to fetching them, and a few are fetched ahead.
char* writeRecords(char* out, const std::vector<std::string_view>& names, std::string_view tail) {
  const std::size_t chunks = names.size() < kParallelMinimumNames ? 1 : processingThreads() * 4;
  const std::vector<std::size_t> bounds = evenSplit(names.size(), chunks);
  std::vector<char*> starts(chunks + 1, out);
  for (std::size_t c = 0; c < chunks; ++c) {
    std::size_t bytes = (bounds[c + 1] - bounds[c]) * (1 + tail.size());
    for (std::size_t i = bounds[c]; i < bounds[c + 1]; ++i) bytes += names[i].size();
    starts[c + 1] = starts[c] + bytes;
  }
  parallelFor(chunks, [&](std::size_t c) {
    constexpr std::size_t kAhead = 16;
    char* to = starts[c];
    const std::size_t end = bounds[c + 1];
    for (std::size_t i = bounds[c]; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(names[i + kAhead].data());
      *to++ = '\n';
      to = std::copy(names[i].begin(), names[i].end(), to);
      to = std::copy(tail.begin(), tail.end(), to);
    }
  });
  return starts[chunks];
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

ZoneText renderZoneText(const namedConfigStruct& zone) {
  const HeadFields head(zone);
  ZoneText text;
  text.size = renderedZoneSize(zone);
  // Not cleared first: a fresh buffer of this size costs more to clear than to fill.
  text.bytes = std::make_unique_for_overwrite<char[]>(text.size);
  char* out = text.bytes.get();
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
  std::string tail;
  tail.reserve(kCnameMiddle.size() + zone.Domain.size() + 1);
  tail += kCnameMiddle;
  tail += zone.Domain;
  tail += '.';
  out = writeRecords(out, zone.BadDomains, tail);
  // The sizes above and the pieces written must agree; a mismatch would cut the zone short.
  if (out != text.bytes.get() + text.size) std::abort();
  return text;
}

std::string renderZone(const namedConfigStruct& zone) {
  return std::string(renderZoneText(zone).view());
}

std::optional<std::string> buildBindResponsePolicyFile(const namedConfigStruct& zone,
                                                       const std::string& path) {
  const ZoneText text = renderZoneText(zone);
  const std::optional<FileWriteError> failure = replaceFileContents(path, text.view());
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
