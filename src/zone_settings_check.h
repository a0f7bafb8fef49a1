// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rpzgen {

/// The kinds of setting that go into the zone text, each with the form the name server takes.
enum class ZoneValueKind {
  kTime,        // TTL and the four SOA times
  kSerial,      // the SOA serial
  kBaseDomain,  // the SOA's primary name and the parent of the CNAME target "blocked."
  kNameServer,  // an NS record's target
  kMailbox,     // the SOA mailbox, once every "@" is a "."
};

/// True when the name server loads the zone with `value` written where a `kind` value goes.
/// An empty value counts as loadable where the zone writes a fallback of its own instead.
bool zoneValueLoads(ZoneValueKind kind, std::string_view value);

/// The FATAL line that refuses `value` of the setting `variable` (option `option`): the
/// setting, its value as typed, quoted, and the form that is accepted.
std::string refusedZoneValueMessage(ZoneValueKind kind, std::string_view variable,
                                    std::string_view option, std::string_view value);

}  // namespace rpzgen
