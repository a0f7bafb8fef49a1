// SPDX-License-Identifier: MIT
#include "serial.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>
#include <exception>

namespace rpzgen {
namespace {

using Minutes = date::local_time<std::chrono::minutes>;

std::string formatSerial(Minutes local) {
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::minutes> clock(local - day);
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02u%02u%02d%02d", static_cast<int>(ymd.year()) % 100,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
  return text;
}

Minutes toMinutes(date::local_time<std::chrono::system_clock::duration> local) {
  return date::floor<std::chrono::minutes>(local);
}

const date::time_zone* findHostZone() {
  try {
    return date::locate_zone("America/Chicago");
  } catch (const std::exception&) {
    return nullptr;  // no database, or none with this zone: the built-in rules serve
  }
}

const date::time_zone* hostZone() {
  static const date::time_zone* const zone = findHostZone();
  return zone;
}

// Central time as in the POSIX rule CST6CDT,M3.2.0,M11.1.0: UTC-6, and daylight time
// (UTC-5) from 02:00 local time on the second Sunday of March to 02:00 local time on the
// first Sunday of November.
std::chrono::minutes builtInChicagoOffset(std::chrono::system_clock::time_point now) {
  namespace chrono = std::chrono;
  // Both changes lie far from New Year, so the UTC year is the local year around them.
  const chrono::year year = chrono::year_month_day(chrono::floor<chrono::days>(now)).year();
  const auto start =
      chrono::sys_days(year / chrono::March / chrono::Sunday[2]) + chrono::hours(2 + 6);
  const auto end =
      chrono::sys_days(year / chrono::November / chrono::Sunday[1]) + chrono::hours(2 + 5);
  return chrono::hours(now >= start && now < end ? -5 : -6);
}

}  // namespace

void loadChicagoRules() { hostZone(); }

std::string builtInChicagoSerial(std::chrono::system_clock::time_point now) {
  const auto local = date::local_time<std::chrono::system_clock::duration>(
      now.time_since_epoch() + builtInChicagoOffset(now));
  return formatSerial(toMinutes(local));
}

std::string chicagoSerial(std::chrono::system_clock::time_point now) {
  const date::time_zone* zone = hostZone();
  if (zone == nullptr) return builtInChicagoSerial(now);
  try {
    return formatSerial(toMinutes(zone->to_local(now)));
  } catch (const std::exception&) {
    return builtInChicagoSerial(now);  // a zone file that is present but unreadable
  }
}

}  // namespace rpzgen
