// SPDX-License-Identifier: MIT
#pragma once

#include <regex>
#include <string>

namespace rpzgen::testing {

/// The name rule written plainly: the name pattern as a regular expression, labels of at most 63
/// characters (a final "_" included), at most 255 bytes that are not dots, no final dot, no IPv4
/// address, no response policy trigger label at the end.
inline bool referenceAcceptsName(const std::string& text) {
  static const std::regex pattern(
      R"(^([a-zA-Z0-9_]{1}[a-zA-Z0-9_-]{0,62}){1}(\.[a-zA-Z0-9_]{1}[a-zA-Z0-9_-]{0,62})*_?$)");
  static const std::regex ipv4(R"(^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])\.){3})"
                               R"((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])$)");
  static const std::regex trigger(R"((^|\.)(rpz-client-ip|rpz-ip|rpz-nsip|rpz-nsdname)$)",
                                  std::regex::icase);
  if (text.empty()) return false;
  std::size_t nonDots = 0;
  std::size_t label = 0;
  for (const char c : text) {
    if (c == '.') {
      label = 0;
      continue;
    }
    ++nonDots;
    if (++label > 63) return false;
  }
  if (nonDots > 255) return false;
  if (std::regex_match(text, ipv4)) return false;
  if (std::regex_search(text, trigger)) return false;
  return std::regex_match(text, pattern);
}

}  // namespace rpzgen::testing
