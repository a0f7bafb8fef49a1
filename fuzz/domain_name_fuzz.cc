// SPDX-License-Identifier: MIT
// The name rule against a reference that any reader can check by eye: the name pattern itself in
// RE2, plus the three tests in front of it, the label length rule and the policy trigger labels,
// each written plainly.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain_name.h"
#include "fuzz_support.h"

namespace {

const RE2& namePattern() {
  static const RE2 pattern(
      R"(^([a-zA-Z0-9_]{1}[a-zA-Z0-9_-]{0,62}){1}(\.[a-zA-Z0-9_]{1}[a-zA-Z0-9_-]{0,62})*_?$)",
      RE2::Latin1);
  return pattern;
}

const RE2& policyTrigger() {
  static const RE2 pattern(R"((?i)(^|\.)(rpz-client-ip|rpz-ip|rpz-nsip|rpz-nsdname)$)",
                           RE2::Latin1);
  return pattern;
}

bool isDottedQuad(std::string_view text) {
  const std::vector<std::string_view> numbers = rpzgen::fuzz::splitOn(text, '.');
  if (numbers.size() != 4) return false;
  for (std::string_view number : numbers) {
    if (number.empty() || number.size() > 3) return false;
    for (char c : number) {
      if (c < '0' || c > '9') return false;
    }
    if (number.size() > 1 && number[0] == '0') return false;
    if (std::stoi(std::string(number)) > 255) return false;
  }
  return true;
}

// Every label, the final "_" included, has at most 63 characters.
bool labelsShortEnough(std::string_view text) {
  for (std::string_view label : rpzgen::fuzz::splitOn(text, '.')) {
    if (label.size() > 63) return false;
  }
  return true;
}

bool referenceIsValid(std::string_view text) {
  if (text.empty()) return false;
  std::size_t notDots = 0;
  for (char c : text) notDots += c != '.';
  if (notDots > 255) return false;
  if (isDottedQuad(text)) return false;
  const re2::StringPiece piece(text.data(), text.size());
  if (!RE2::PartialMatch(piece, namePattern())) return false;
  if (RE2::PartialMatch(piece, policyTrigger())) return false;
  return labelsShortEnough(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool got = rpzgen::isValidDomainName(text);
  const bool want = referenceIsValid(text);
  if (got != want) {
    rpzgen::fuzz::fail("isValidDomainName", text,
                       std::string("got ") + (got ? "accepted" : "refused") + ", want " +
                           (want ? "accepted" : "refused"));
  }
  return 0;
}
