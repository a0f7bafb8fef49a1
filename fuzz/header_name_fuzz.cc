// SPDX-License-Identifier: MIT
// Header name canonicalisation against a plain statement of the rule: a name made only of HTTP
// token characters gets its first letter and each letter after a hyphen in upper case and every
// other letter in lower case; any other name is left exactly as it is.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http_rules.h"

namespace {

bool isTokenCharacter(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string referenceCanonical(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenCharacter(c)) return std::string(name);
  }
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    const bool startsWord = i == 0 || name[i - 1] == '-';
    if (startsWord && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!startsWord && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string got = rpzgen::canonicalHeaderName(name);
  const std::string want = referenceCanonical(name);
  if (got != want) {
    rpzgen::fuzz::fail(
        "canonicalHeaderName", name,
        "got \"" + rpzgen::fuzz::escaped(got) + "\", want \"" + rpzgen::fuzz::escaped(want) + "\"");
  }
  if (rpzgen::canonicalHeaderName(got) != got) {
    rpzgen::fuzz::fail("canonicalHeaderName is not idempotent", name);
  }
  return 0;
}
