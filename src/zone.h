#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "settings.h"

namespace rpzgen {

/// The response policy zone text for `zone`, byte for byte.
std::string renderZone(const namedConfigStruct& zone);

/// The length in bytes of `renderZone(zone)`, computed without rendering.
std::size_t renderedZoneSize(const namedConfigStruct& zone);

/// Renders the zone and replaces the file at `path` with it, logging the DEBUG line.
/// On failure returns the FATAL message to log; the previous file is then left as it was.
std::optional<std::string> buildBindResponsePolicyFile(const namedConfigStruct& zone,
                                                       const std::string& path);

/// Unlinks the temporary zone file of a write in progress, if any; async-signal-safe.
void removeTemporaryZoneFile() noexcept;

}  // namespace rpzgen
