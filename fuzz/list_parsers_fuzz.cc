// SPDX-License-Identifier: MIT
// Both list parsers against a slow line splitter written straight from the line, comment and
// field rules. Every name must be a view into the input at the place the reference finds it,
// accepted by the name rule, and appended after whatever the list held before.
//
// Lines longer than any 16-bit length are slow to check under the fuzzer, so they are tried once
// at start-up, on a fixed text, rather than on every input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain_name.h"
#include "fuzz_support.h"
#include "list_parser.h"

namespace {

using rpzgen::fuzz::fail;

bool isFieldSpace(std::int32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isCommentLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == '\t' || line[i] == '\n' || line[i] == '\f' ||
                             line[i] == '\r' || line[i] == ' ')) {
    ++i;
  }
  const std::string_view rest = line.substr(i);
  return rest.starts_with("#") || rest.starts_with("//");
}

// A place in the input: offset and length.
using Span = std::pair<std::size_t, std::size_t>;

std::vector<Span> referenceNames(std::string_view text, int field) {
  std::vector<Span> names;
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    const std::size_t next = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!isCommentLine(line)) {
      // Fields: maximal runs of characters that are not white space, decoded one by one.
      std::vector<Span> fields;
      std::size_t fieldStart = std::string_view::npos;
      for (std::size_t i = 0; i < line.size();) {
        const rpzgen::fuzz::DecodedChar c = rpzgen::fuzz::decodeUtf8(line, i);
        if (isFieldSpace(c.codePoint)) {
          if (fieldStart != std::string_view::npos) fields.emplace_back(fieldStart, i - fieldStart);
          fieldStart = std::string_view::npos;
        } else if (fieldStart == std::string_view::npos) {
          fieldStart = i;
        }
        i += c.length;
      }
      if (fieldStart != std::string_view::npos) {
        fields.emplace_back(fieldStart, line.size() - fieldStart);
      }
      if (fields.size() >= static_cast<std::size_t>(field)) {
        const Span candidate = fields[static_cast<std::size_t>(field - 1)];
        if (rpzgen::isValidDomainName(line.substr(candidate.first, candidate.second))) {
          names.emplace_back(lineStart + candidate.first, candidate.second);
        }
      }
    }
    lineStart = next;
  }
  return names;
}

void check(std::string_view text, std::string_view input, int field) {
  const char* const which = field == 1 ? "appendSimpleNames" : "appendComplexNames";
  static const std::string sentinelText = "sentinel.example";
  rpzgen::NameList names{sentinelText};
  if (field == 1) {
    rpzgen::appendSimpleNames(text, names);
  } else {
    rpzgen::appendComplexNames(text, names);
  }
  if (names.empty() || names[0].data() != sentinelText.data() ||
      names[0].size() != sentinelText.size()) {
    fail(which, input, "the names already in the list were changed");
  }
  std::vector<Span> got;
  for (std::size_t i = 1; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (name.data() < text.data() || name.data() + name.size() > text.data() + text.size()) {
      fail(which, input, "a name that is not a view into the input");
    }
    if (!rpzgen::isValidDomainName(name)) {
      fail(which, input, "a name the name rule refuses: " + rpzgen::fuzz::escaped(name));
    }
    got.emplace_back(static_cast<std::size_t>(name.data() - text.data()), name.size());
  }
  const std::vector<Span> want = referenceNames(text, field);
  if (got != want) {
    std::string detail = "got";
    for (const Span& s : got) {
      detail += " [" + std::to_string(s.first) + "+" + std::to_string(s.second) + "]";
    }
    detail += ", want";
    for (const Span& s : want) {
      detail += " [" + std::to_string(s.first) + "+" + std::to_string(s.second) + "]";
    }
    fail(which, input.size() > 2000 ? input.substr(0, 2000) : input, detail);
  }
  const rpzgen::NameList parsed =
      field == 1 ? rpzgen::parseSimple(text) : rpzgen::parseComplex(text);
  if (parsed.size() != got.size()) fail(field == 1 ? "parseSimple" : "parseComplex", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string text = "first.example\n";
  for (std::size_t length : {65535, 65536, 70000, 200000}) {
    text += "0.0.0.0 long.example ";
    text.append(length, 'x');
    text += "\r\nafter" + std::to_string(length) + ".example 0.0.0.0 next.example\n";
  }
  text += "last.example";
  check(text, text, 1);
  check(text, text, 2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, input, 1);
  check(input, input, 2);
  return 0;
}
