// SPDX-License-Identifier: MIT
#include "flags.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ascii.h"
#include "quote.h"

namespace rpzgen {
namespace {

// Stores command-line options in variables the caller owns, with a strict integer reader
// underneath. Options are registered first, each inserted into a vector kept sorted by name, and
// registering copies the default out of the target as display text, so it has to happen before a
// parse overwrites that target. A parse walks the arguments from the left, splits name from value,
// finds the option by binary search and writes through its pointer. The first failure ends the
// walk with a message and the option list, while values stored before it stay stored.
int digitValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  if (isAsciiLetter(c)) return asciiLower(c) - 'a' + 10;
  return 99;
}

// Underscores may stand only between two digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view digits, bool afterPrefix) {
  // A prefix counts as a digit, so "0x_1" passes, while a plain "_1" fails at the start mark;
  // "1__2" fails on its second underscore and "1_" at the final test.
  char previous = afterPrefix ? '0' : '^';  // '0' digit or prefix, '_' underscore, '^' start
  for (char c : digits) {
    if (c == '_') {
      if (previous != '0') return false;
      previous = '_';
    } else {
      previous = '0';
    }
  }
  return previous != '_';
}

}  // namespace

ParsedInt parseInt64(std::string_view text, IntSyntax syntax) {
  ParsedInt result;
  bool negative = false;
  // One sign at most is removed: "+-5" leaves "-5", whose '-' is no digit and so a syntax error.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    result.error = IntError::kSyntax;
    return result;
  }
  unsigned base = 10;
  bool prefixed = false;
  if (syntax == IntSyntax::kAnyBase && text[0] == '0') {
    // A prefix needs a digit after it. "0x" alone is too short, so it falls to base 8 and fails on
    // the 'x', while "0" reads as octal zero.
    const char mark = text.size() >= 3 ? asciiLower(text[1]) : '\0';
    if (mark == 'x' || mark == 'b' || mark == 'o') {
      base = mark == 'x' ? 16 : mark == 'b' ? 2 : 8;
      prefixed = true;
      text.remove_prefix(2);
    } else {
      // The leading 0 stays in the text as a digit: "010" gives 8, "0_7" gives 7 and "08" is a
      // syntax error.
      base = 8;
    }
  }
  // Digits are read into an unsigned 64-bit magnitude first, as far as it holds them; the
  // signed range is checked at the end, so "9223372036854775808" is out of range for
  // "+" and just fits for "-". A text that is not a number at all is a syntax error even
  // when its digits overflow first, so the whole text is read before the range counts.
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : text) {
    if (c == '_' && syntax == IntSyntax::kAnyBase) {
      underscores = true;
      continue;
    }
    const auto digit = static_cast<unsigned>(digitValue(c));
    if (digit >= base) {
      result.error = IntError::kSyntax;
      return result;
    }
    // Tests magnitude * base + digit against the maximum without computing it, since the product
    // could wrap. In base 10, 1844674407370955161 may still take a 5, giving exactly 2^64 - 1, but
    // not a 6.
    if (overflow || magnitude > (most - digit) / base) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * base + digit;
  }
  if (underscores && !underscoresWellPlaced(text, prefixed)) {
    result.error = IntError::kSyntax;
    return result;
  }
  const std::uint64_t limit = std::uint64_t{1} << 63;
  if (overflow || magnitude > limit || (!negative && magnitude == limit)) {
    result.error = IntError::kRange;
    return result;
  }
  // The negation is done unsigned, where it wraps instead of overflowing: a magnitude of 2^63
  // stays 2^63 and converts to the lowest int64.
  result.value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return result;
}

void FlagSet::addInt(std::string name, std::string help, std::int64_t* target) {
  Flag flag{std::move(name), std::move(help), *target == 0 ? "" : std::to_string(*target), target,
            nullptr};
  // std::move is only a cast here, so the search still sees the name whichever argument is
  // evaluated first. A duplicate name goes after the earlier one, which find then returns.
  flags_.insert(std::upper_bound(flags_.begin(), flags_.end(), flag,
                                 [](const Flag& a, const Flag& b) { return a.name < b.name; }),
                std::move(flag));
}

void FlagSet::addString(std::string name, std::string help, std::string* target) {
  Flag flag{std::move(name), std::move(help), target->empty() ? "" : quote(*target), nullptr,
            target};
  flags_.insert(std::upper_bound(flags_.begin(), flags_.end(), flag,
                                 [](const Flag& a, const Flag& b) { return a.name < b.name; }),
                std::move(flag));
}

// The pointer leads into flags_, so registering another option may invalidate it.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  const auto it =
      std::lower_bound(flags_.begin(), flags_.end(), name,
                       [](const Flag& flag, std::string_view key) { return flag.name < key; });
  return it != flags_.end() && it->name == name ? &*it : nullptr;
}

FlagParseResult FlagSet::fail(const std::string& message) const {
  return {FlagParseStatus::kError, message + "\nUsage of " + programName_ + ":\n" + optionList()};
}

FlagParseResult FlagSet::parse(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is dropped
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits: "-a=b=c" gives the value "b=c", and "-a=" an empty value that
    // does not draw on the next argument.
    if (const auto equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only for unregistered names, so a registered "h" or "help" acts as an ordinary
      // option.
      if (name == "h" || name == "help") {
        return {FlagParseStatus::kHelp, "Usage of " + programName_ + ":\n" + optionList()};
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];  // taken whatever it looks like, even "-x"
    }
    // Set before the value is converted, so an integer option with a bad value counts as given
    // too.
    flag->given = true;
    if (flag->stringTarget != nullptr) {
      flag->stringTarget->assign(value);
      continue;
    }
    const ParsedInt parsed = parseInt64(value, IntSyntax::kAnyBase);
    if (parsed.error != IntError::kNone) {
      return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                  (parsed.error == IntError::kSyntax ? "parse error" : "value out of range"));
    }
    *flag->intTarget = parsed.value;
  }
  return {};
}

bool FlagSet::wasGiven(std::string_view name) const {
  return std::any_of(flags_.begin(), flags_.end(),
                     [&](const Flag& flag) { return flag.given && flag.name == name; });
}

std::string FlagSet::optionList() const {
  std::string out;
  for (const Flag& flag : flags_) {
    out += "  -" + flag.name + (flag.intTarget != nullptr ? " int" : " string") + "\n    \t";
    // Line breaks in the help text get the same indent, which keeps its later lines aligned under
    // the first.
    for (char c : flag.help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!flag.defaultText.empty()) out += " (default " + flag.defaultText + ")";
    out += '\n';
  }
  return out;
}

}  // namespace rpzgen
