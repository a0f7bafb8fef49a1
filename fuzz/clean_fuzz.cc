// SPDX-License-Identifier: MIT
// The cleaning pipeline against a reference built from the plainest parts: a std::set for the
// repeats, a count of code points for the length, the 32 allow-list patterns compiled with RE2
// exactly as they are written, and a byte-wise sort. The input's lines are the names.

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "allow_list.h"
#include "clean.h"
#include "fuzz_support.h"
#include "support/log_capture.h"

namespace {

using rpzgen::fuzz::fail;

// The table's own texts, compiled by a real regular-expression engine: the reference for what
// the allow-list automaton must find.
const std::vector<std::unique_ptr<RE2>>& allowList() {
  static const std::vector<std::unique_ptr<RE2>> patterns = [] {
    std::vector<std::unique_ptr<RE2>> compiled;
    for (std::string_view pattern : rpzgen::kAllowedHostPatterns) {
      compiled.push_back(std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size())));
      if (!compiled.back()->ok()) std::abort();
    }
    return compiled;
  }();
  return patterns;
}

// The name as the patterns see it: characters, where a byte that begins no valid UTF-8 sequence
// is one character of its own (written here as U+FFFD so that RE2 counts it as one).
std::string asCharacters(std::string_view name, std::size_t& characters) {
  std::string out;
  characters = 0;
  for (std::size_t i = 0; i < name.size();) {
    const rpzgen::fuzz::DecodedChar c = rpzgen::fuzz::decodeUtf8(name, i);
    out += c.codePoint < 0 ? std::string_view("\xEF\xBF\xBD") : name.substr(i, c.length);
    i += c.length;
    ++characters;
  }
  return out;
}

bool byteOrder(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

struct Reference {
  std::vector<std::string> names;
  rpzgen::CleanCounts counts;
};

Reference referenceClean(const rpzgen::NameList& input) {
  Reference ref;
  std::set<std::string> seen;
  std::vector<std::string> unique;
  for (std::string_view name : input) {
    if (seen.insert(std::string(name)).second) unique.emplace_back(name);
  }
  ref.counts.duplicates = input.size() - unique.size();
  for (const std::string& name : unique) {
    std::size_t characters = 0;
    const std::string text = asCharacters(name, characters);
    if (characters > 200) {
      ++ref.counts.tooLong;
      continue;
    }
    bool allowed = false;
    for (const auto& pattern : allowList()) {
      allowed = allowed || RE2::PartialMatch(text, *pattern);
    }
    if (allowed) {
      ++ref.counts.allowed;
      continue;
    }
    ref.names.push_back(name);
  }
  ref.counts.remaining = ref.names.size();
  std::sort(ref.names.begin(), ref.names.end(), byteOrder);
  return ref;
}

std::string countsText(const rpzgen::CleanCounts& c) {
  return std::to_string(c.duplicates) + "/" + std::to_string(c.tooLong) + "/" +
         std::to_string(c.allowed) + "/" + std::to_string(c.remaining);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rpzgen::fuzz::silenceLogger();
  allowList();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const rpzgen::NameList names =
      input.empty() ? rpzgen::NameList{} : rpzgen::fuzz::splitOn(input, '\n');

  rpzgen::CleanCounts counts;
  const rpzgen::NameList got = rpzgen::cleanBadDomains(names, counts);
  const Reference want = referenceClean(names);

  const bool sameNames = std::equal(got.begin(), got.end(), want.names.begin(), want.names.end());
  if (!sameNames) {
    std::string detail = "got";
    for (std::string_view name : got) detail += " \"" + rpzgen::fuzz::escaped(name) + "\"";
    detail += "; want";
    for (const std::string& name : want.names) {
      detail += " \"" + rpzgen::fuzz::escaped(name) + "\"";
    }
    fail("cleanBadDomains names", input, detail);
  }
  if (countsText(counts) != countsText(want.counts)) {
    fail("cleanBadDomains counts", input,
         "got " + countsText(counts) + ", want " + countsText(want.counts));
  }
  for (std::string_view name : got) {
    bool inInput = false;
    for (std::string_view original : names) inInput |= name.data() == original.data();
    if (!inInput) fail("cleanBadDomains: a name that is not one of the input's views", input);
  }

  // The logging form gives the same list and logs the same four counts.
  rpzgen::testing::CaptureSink sink;
  rpzgen::logger().setOutput(sink);
  const rpzgen::NameList logged = rpzgen::cleanBadDomains(names);
  rpzgen::fuzz::silenceLogger();
  const std::string expected[4] = {
      "[INFO] Duplicate items removed: " + std::to_string(counts.duplicates) + "\n",
      "[INFO] Hosts with too many characters removed: " + std::to_string(counts.tooLong) + "\n",
      "[INFO] Allowed hosts removed: " + std::to_string(counts.allowed) + "\n",
      "[INFO] Total domains in list at end: " + std::to_string(counts.remaining) + ".\n"};
  if (logged != got || sink.lines.size() != 4) fail("cleanBadDomains (logging form)", input);
  for (std::size_t i = 0; i < 4; ++i) {
    if (!sink.lines[i].ends_with(expected[i])) {
      fail("cleanBadDomains log line", input, rpzgen::fuzz::escaped(sink.lines[i]));
    }
  }
  return 0;
}
