#include "zone.h"

#include <algorithm>
#include <memory>
#include <string>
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

// Where each share of the records goes: large lists are written by several threads, each
// filling its share of the buffer.
struct RecordLayout {
  std::vector<std::size_t> bounds;  // the names of share c are [bounds[c], bounds[c + 1])
  std::vector<std::size_t> starts;  // share c's bytes begin at starts[c]; the last is the total

  RecordLayout(const NameList& names, std::size_t tailSize) {
    const std::size_t chunks = names.size() < kParallelMinimumNames ? 1 : processingThreads() * 4;
    bounds = evenSplit(names.size(), chunks);
    starts.assign(chunks + 1, 0);
    for (std::size_t c = 0; c < chunks; ++c) {
      starts[c + 1] = starts[c] + recordBytes(names, bounds[c], bounds[c + 1], tailSize);
    }
  }
  std::size_t chunks() const { return bounds.size() - 1; }
  std::size_t bytes() const { return starts.back(); }
};

// Writes the records at `out` as `layout` places them. The names lie scattered over the list
// texts, so the time goes to fetching them, and a few are fetched ahead.
void writeRecords(char* out, const NameList& names, std::string_view tail,
                  const RecordLayout& layout) {
  parallelFor(layout.chunks(), [&](std::size_t c) {
    constexpr std::size_t kAhead = 16;
    char* to = out + layout.starts[c];
    const std::size_t end = layout.bounds[c + 1];
    for (std::size_t i = layout.bounds[c]; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(names[i + kAhead].data());
      *to++ = '\n';
      to = std::copy(names[i].begin(), names[i].end(), to);
      to = std::copy(tail.begin(), tail.end(), to);
    }
  });
}

}  // namespace

std::size_t renderedZoneSize(const namedConfigStruct& zone) {
  const NameList& names = zone.BadDomains;
  return renderHead(zone).size() + recordBytes(names, 0, names.size(), recordTail(zone).size());
}

ZoneText renderZoneText(const namedConfigStruct& zone) {
  const std::string head = renderHead(zone);
  const std::string tail = recordTail(zone);
  const RecordLayout layout(zone.BadDomains, tail.size());
  ZoneText text;
  text.size = head.size() + layout.bytes();
  // Not cleared first: a fresh buffer of this size costs more to clear than to fill.
  text.bytes = std::make_unique_for_overwrite<char[]>(text.size);
  char* const records = std::copy(head.begin(), head.end(), text.bytes.get());
  writeRecords(records, zone.BadDomains, tail, layout);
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
  if (failure->step == FileWriteError::Step::kOpen) {
    return "Unable to open file (" + path + ") for writing: open " + path + ": " + description;
  }
  return "Unable to write to file (" + path + "): write " + path + ": " + description;
}

void removeTemporaryZoneFile() noexcept { removePendingTemporaryFile(); }

}  // namespace rpzgen
