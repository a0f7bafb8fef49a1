// SPDX-License-Identifier: MIT
#pragma once

// The command-line option parser: -name value, -name=value or --name, for integer and
// text options, with the help request, error messages and option list users expect.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rpzgen {

/// Why a text is not an integer.
enum class IntError { kNone, kSyntax, kRange };

/// A parsed integer, or why there is none.
struct ParsedInt {
  std::int64_t value = 0;
  IntError error = IntError::kNone;
};

/// Which integer spellings are accepted.
enum class IntSyntax {
  kDecimal,  // an optional sign and decimal digits
  kAnyBase,  // also 0x, 0b, 0o or a leading 0, and single "_" between digits
};

/// Reads all of `text` as a signed 64-bit integer in `syntax`.
ParsedInt parseInt64(std::string_view text, IntSyntax syntax);

/// How a parse of the command line ended.
enum class FlagParseStatus {
  kParsed,  // every option given has been stored
  kHelp,    // -h or -help was asked for
  kError,   // a malformed, unknown or ill-valued option
};

/// The outcome of a parse and the exact text it has for standard error.
struct FlagParseResult {
  FlagParseStatus status = FlagParseStatus::kParsed;
  std::string output;  // empty after a successful parse
};

/// A set of named options, each bound to a variable that holds its default until parsed.
class FlagSet {
 public:
  /// `programName` is shown, as given, in the "Usage of" line.
  explicit FlagSet(std::string programName) : programName_(std::move(programName)) {}

  /// Registers an integer option; `*target` is its default and receives its value.
  void addInt(std::string name, std::string help, std::int64_t* target);
  /// Registers a text option; `*target` is its default and receives its value.
  void addString(std::string name, std::string help, std::string* target);

  /// Parses `args` (without the program name) from the left until the first non-option or
  /// "--", storing each option's value as it is met.
  FlagParseResult parse(const std::vector<std::string>& args);

  /// Every option, sorted by name, with its kind, help text and any non-zero default.
  std::string optionList() const;

  /// True when a parse so far has met option `name`, whatever its value.
  bool wasGiven(std::string_view name) const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string defaultText;  // the default as shown; empty for the zero value
    std::int64_t* intTarget = nullptr;
    std::string* stringTarget = nullptr;
    bool given = false;
  };

  Flag* find(std::string_view name);
  FlagParseResult fail(const std::string& message) const;

  std::string programName_;
  std::vector<Flag> flags_;  // sorted by name
};

}  // namespace rpzgen
