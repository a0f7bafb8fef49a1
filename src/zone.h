// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain_list.h"

namespace rpzgen {

/// The zone settings handed to the zone writer.
struct namedConfigStruct {
  std::string TTL;
  std::string Domain;
  std::string Email;
  std::string Timestamp;
  std::string Refresh;
  std::string Retry;
  std::string Expire;
  std::string Minimum;
  std::vector<std::string> NameServers;
  NameList BadDomains;
};

/// A rendered zone text, in a buffer of exactly its size.
struct ZoneText {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;

  /// The text itself.
  std::string_view view() const { return {bytes.get(), size}; }
};

/// The response policy zone text for `zone`, byte for byte, rendered on several threads for a
/// long list of names.
ZoneText renderZoneText(const namedConfigStruct& zone);

/// The response policy zone text for `zone`, byte for byte.
std::string renderZone(const namedConfigStruct& zone);

/// Renders the zone and replaces the file at `path` with it, logging the DEBUG line.
/// On failure returns the message to log at FATAL level; the previous file is then left as it
/// was. The text is rendered as the file is written, a few pieces ahead, and never held whole.
/// `rendered`, when given, is called (on another thread where one can be started) once the text
/// no longer needs the names, while the file is still being written.
std::optional<std::string> buildBindResponsePolicyFile(
    const namedConfigStruct& zone, const std::string& path,
    const std::function<void()>& rendered = nullptr);

/// The number of names (CNAME records) in the zone file at `path` as this program writes it;
/// nullopt when it cannot be read.
std::optional<std::uint64_t> countZoneFileNames(const std::string& path);

}  // namespace rpzgen
