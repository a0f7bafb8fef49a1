// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <string>

namespace rpzgen {

/// The ten-digit zone serial (YYMMDDhhmm) for `now` in America/Chicago time, from the host's
/// time-zone database when it has the zone, else from the program's own copy of its rules.
std::string chicagoSerial(std::chrono::system_clock::time_point now);

/// The same serial from the program's own copy of the Chicago rules (the US rules in force
/// since 2007), whatever the host has.
std::string builtInChicagoSerial(std::chrono::system_clock::time_point now);

/// Looks the Chicago zone up in the host's database once; later calls return at once.
void loadChicagoRules();

}  // namespace rpzgen
