#include "zone.h"

#include <string_view>

#include "file_replace.h"
#include "log.h"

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

std::string renderZone(const namedConfigStruct& zone) {
  const HeadFields head(zone);
  std::string text;
  text.reserve(renderedZoneSize(zone));

  text += "$TTL ";
  text += head.ttl;
  text += "\n@\tIN\tSOA\t";
  text += zone.Domain;
  text += ".\t";
  text += head.email;
  text += ".\t(\n\t\t\t";
  text += head.timestamp;
  text += "\t; Serial\n\t\t\t";
  text += head.refresh;
  text += "\t\t; Refresh\n\t\t\t";
  text += head.retry;
  text += "\t\t; Retry\n\t\t\t";
  text += head.expire;
  text += "\t\t; Expire\n\t\t\t";
  text += head.minimum;
  text += "\t\t; Minimum\n)\n\n;\n;\tName Servers\n;";

  for (const std::string& server : zone.NameServers) {
    text += kNameServerLead;
    text += server;
    text += '.';
  }

  text += "\n\n;\n;\tAddresses\n;";

  // Everything after the owner name is the same on every line; build it once.
  std::string tail;
  tail.reserve(kCnameMiddle.size() + zone.Domain.size() + 1);
  tail += kCnameMiddle;
  tail += zone.Domain;
  tail += '.';
  for (std::string_view name : zone.BadDomains) {
    text += '\n';
    text += name;
    text += tail;
  }
  return text;
}

std::optional<std::string> buildBindResponsePolicyFile(const namedConfigStruct& zone,
                                                       const std::string& path) {
  const std::string text = renderZone(zone);
  const std::optional<FileWriteError> failure = replaceFileContents(path, text);
  if (!failure) {
    logf("[DEBUG] Wrote %zu bytes to %s.\n", text.size(), path.c_str());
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
