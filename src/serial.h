#pragma once

#include <chrono>
#include <string>

namespace rpzgen {

/// The ten-digit zone serial (YYMMDDhhmm) for `now` in America/Chicago time.
std::string chicagoSerial(std::chrono::system_clock::time_point now);

}  // namespace rpzgen
