// SPDX-License-Identifier: MIT
#pragma once

// The serial of the zone a run replaces, and the serial the new zone must carry so that
// secondaries and an IXFR-building primary take it as newer (RFC 1982 serial arithmetic).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rpzgen {

/// How many bytes of an existing zone file are read for its serial.
inline constexpr std::size_t kZoneHeadBytes = 64 * 1024;

/// The SOA serial in `head`, the start of a master file: the third field after the first
/// "SOA" type that does not begin a line (comments, parentheses and quoted texts skipped).
/// nullopt when there is none, or it is not a decimal number of at most 32 bits.
std::optional<std::uint32_t> soaSerialIn(std::string_view head);

/// The SOA serial of the zone file at `path`, read from its first kZoneHeadBytes; nullopt when
/// the file is missing, unreadable, not a regular file or holds no such serial there.
std::optional<std::uint32_t> readZoneSerial(const std::string& path);

/// True when `a` is newer than `b` in RFC 1982 serial arithmetic (32 bits).
bool serialNewer(std::uint32_t a, std::uint32_t b);

/// The serial that follows `previous` when the clock gives `clock`: the clock's serial when it
/// is newer; otherwise `previous` plus one, which at 4294967295 wraps to 0 (its successor in
/// serial arithmetic). When the clock's serial is numerically above `previous` but not newer
/// (2^31 or more ahead, as after such a wrap) it is `previous` plus 2147483647, the largest
/// step a secondary takes as newer, after which the clock's serial is newer again.
std::uint32_t serialFollowing(std::uint32_t clock, std::uint32_t previous);

/// The serial to write to `path` instead of the clock's serial `clockSerial`: the same text
/// unless the file there already holds a zone whose serial it does not follow; a raised
/// serial is logged at DEBUG level with the reason.
std::string serialForZoneFile(const std::string& clockSerial, const std::string& path);

}  // namespace rpzgen
