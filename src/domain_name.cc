// SPDX-License-Identifier: MIT
#include "domain_name.h"

#include <cstddef>
#include <string_view>

#include "ascii.h"

namespace rpzgen {
namespace name_scan_detail {

// Four decimal numbers 0 to 255 without leading zeros, joined by single dots.
bool isDottedIpv4Address(std::string_view text) {
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const std::size_t begin = pos;
    unsigned value = 0;
    while (pos < text.size() && isAsciiDigit(text[pos]) && pos - begin < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - begin;
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (digits > 1 && text[begin] == '0') return false;
  }
  return pos == text.size();
}

// In a response policy zone a name ending in one of these labels is not a domain but a trigger
// on client addresses, answer addresses or name servers: one such line in a list would rewrite
// answers for every client, whatever it asked.
constexpr std::string_view kPolicyTriggerLabels[] = {"rpz-client-ip", "rpz-ip", "rpz-nsip",
                                                     "rpz-nsdname"};

bool isPolicyTriggerLabel(std::string_view label) {
  if (label.size() < 6 || (label[0] != 'r' && label[0] != 'R')) return false;
  for (std::string_view trigger : kPolicyTriggerLabels) {
    if (equalsIgnoringAsciiCase(label, trigger)) return true;
  }
  return false;
}

}  // namespace name_scan_detail

bool isValidDomainName(std::string_view text) {
  const char* const end = text.data() + text.size();
  const NameScan scan = scanDomainName(text.data(), end, end);
  return scan.end == end && scan.valid;
}

}  // namespace rpzgen
