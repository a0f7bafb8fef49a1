// SPDX-License-Identifier: MIT
// The option parser and the settings step over arbitrary command lines.
//
// The input is split at NUL bytes into arguments. When the first piece begins with "ENV", the
// rest of it holds NAME=VALUE lines that form the environment of the settings step, and the
// arguments are the pieces after it.
//
// Checked: integer reading against a plain reference of both spellings; FlagSet against a
// reference of the command-line grammar (status, exact output, every stored value, an option
// list that does not change); and the settings step ends with 0, 1 or 2 and the output that
// status calls for, the same way every time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flags.h"
#include "fuzz_support.h"
#include "quote.h"
#include "settings.h"
#include "support/init_harness.h"

namespace {

using rpzgen::IntError;
using rpzgen::IntSyntax;
using rpzgen::ParsedInt;
using rpzgen::fuzz::escaped;
using rpzgen::fuzz::fail;

// The digit's value in this base, or -1 when the base does not have it: 'f' and 'F' give 15 in
// base 16, while '9' gives -1 in base 8. Letters are mapped first and the base is tested once at
// the end, so one function serves all four bases.
int digitIn(char c, unsigned base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'z') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') value = c - 'A' + 10;
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// A text is an integer when it has the right shape; only then does its size matter.
ParsedInt referenceInt(std::string_view text, IntSyntax syntax) {
  // The value is set only on success. Each error return leaves it as ParsedInt starts it, and
  // checkIntegers compares it even then for kAnyBase.
  ParsedInt result;
  bool negative = false;
  // Just one sign is taken off. A second one, as in "+-5", reaches the digit loop and is a syntax
  // error there.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  bool afterPrefix = false;
  if (syntax == IntSyntax::kAnyBase && !text.empty() && text[0] == '0') {
    // A prefix counts only with something after it. "0x" alone stays in base 8, where 'x' is no
    // digit, so it ends as a syntax error. Setting bit 0x20 folds "0X", "0B" and "0O" to lower
    // case.
    const char mark = text.size() >= 3 ? static_cast<char>(text[1] | 0x20) : '\0';
    if (mark == 'x' || mark == 'b' || mark == 'o') {
      base = mark == 'x' ? 16 : mark == 'b' ? 2 : 8;
      text.remove_prefix(2);
      afterPrefix = true;
    } else {
      base = 8;  // the leading zero stays, as a digit
    }
  }
  // Tested after the sign and prefix are gone, so that "", "+" and "-" are all syntax errors.
  if (text.empty()) {
    result.error = IntError::kSyntax;
    return result;
  }
  unsigned __int128 magnitude = 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 70;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' && syntax == IntSyntax::kAnyBase) {
      // An underscore must stand between two digits, or between a prefix and a digit. "0x_1f" is
      // 31 and "0_7" is 7, but "1__2", "_1" and "1_" are refused.
      const bool digitBefore = i > 0 ? digitIn(text[i - 1], base) >= 0 : afterPrefix;
      const bool digitAfter = i + 1 < text.size() && digitIn(text[i + 1], base) >= 0;
      if (!digitBefore || !digitAfter) {
        result.error = IntError::kSyntax;
        return result;
      }
      continue;
    }
    const int digit = digitIn(c, base);
    if (digit < 0) {
      result.error = IntError::kSyntax;
      return result;
    }
    // Past 2^70 the number stops growing, which keeps it far inside 128 bits even for thousands of
    // digits. The loop still runs to the end, because a bad character after an overlong number
    // makes it a syntax error and not a range error.
    if (magnitude < cap) magnitude = magnitude * base + static_cast<unsigned>(digit);
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, and the same digits
  // without the minus are a range error.
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (magnitude > limit || (!negative && magnitude == limit)) {
    result.error = IntError::kRange;
    return result;
  }
  // Negating in 128 bits lets -2^63 through without overflow; 2^63 itself does not fit in
  // std::int64_t.
  const auto value = static_cast<__int128>(magnitude);
  result.value = static_cast<std::int64_t>(negative ? -value : value);
  return result;
}

std::string describe(const ParsedInt& parsed) {
  switch (parsed.error) {
    case IntError::kNone:
      return std::to_string(parsed.value);
    case IntError::kSyntax:
      return "syntax error";
    case IntError::kRange:
      return "range error";
  }
  return "?";
}

// Compares parseInt64 with referenceInt in both spellings. `text` is the one argument or
// environment value under test, and `input` is the whole fuzz input, passed along for the failure
// report.
void checkIntegers(std::string_view text, std::string_view input) {
  for (IntSyntax syntax : {IntSyntax::kDecimal, IntSyntax::kAnyBase}) {
    const ParsedInt got = rpzgen::parseInt64(text, syntax);
    const ParsedInt want = referenceInt(text, syntax);
    // From the environment every error reads the same, so only the value matters there.
    const bool same = syntax == IntSyntax::kDecimal
                          ? (got.error == IntError::kNone) == (want.error == IntError::kNone) &&
                                (got.error != IntError::kNone || got.value == want.value)
                          : got.error == want.error && got.value == want.value;
    if (!same) {
      fail(syntax == IntSyntax::kDecimal ? "parseInt64 (decimal)" : "parseInt64 (any base)", input,
           "text \"" + escaped(text) + "\": got " + describe(got) + ", want " + describe(want));
    }
  }
}

// The options of the parser check: integer and text options, zero and non-zero defaults, and a
// default that needs quoting.
struct OptionDef {
  const char* name;
  // Chooses which default applies and which array of Values the option stores into.
  bool isInt;
  std::int64_t intDefault;
  const char* textDefault;
};
// "h-" begins like the help option but must be found as an option of its own. "a=b" can be
// registered but not reached: "-a=b" is cut at the '=' and looks for an option "a".
constexpr OptionDef kOptions[] = {
    {"log", true, 50, ""},
    {"client-req-to", true, -60, ""},
    {"client-con-to", true, 0, ""},
    {"bind-ttl", false, 0, "1h"},
    {"bind-ns1", false, 0, ""},
    {"bind-email", false, 0, "a\"b\\c\n\x01\xff"},
    {"filename", false, 0, "./x"},
    {"x", false, 0, ""},
    {"h-", true, 1, ""},
    {"a=b", false, 0, ""},
};
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// Both arrays run parallel to kOptions, and an option uses one slot in one of them. Comparing them
// whole also catches a value stored under the wrong option.
struct Values {
  std::int64_t ints[kOptionCount] = {};
  std::string texts[kOptionCount];
  bool operator==(const Values&) const = default;
};

Values defaults() {
  Values values;
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    values.ints[i] = kOptions[i].intDefault;
    values.texts[i] = kOptions[i].textDefault;
  }
  return values;
}

// Names must match exactly, case included; nullopt means that no such option exists.
std::optional<std::size_t> optionIndex(std::string_view name) {
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (name == kOptions[i].name) return i;
  }
  return std::nullopt;
}

// The grammar as users meet it, read left to right.
rpzgen::FlagParseResult referenceParse(const std::vector<std::string>& args, Values& values,
                                       const std::string& optionList) {
  // An error prints its message, then the same usage text as help does.
  const auto error = [&](const std::string& message) {
    return rpzgen::FlagParseResult{rpzgen::FlagParseStatus::kError,
                                   message + "\nUsage of prog:\n" + optionList};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is not an option ends the parsing, and so does "-" or "--". What
    // follows has no effect on the status, the output or the values.
    if (arg.empty() || arg[0] != '-' || arg == "-") break;
    if (arg == "--") break;
    // One dash and two mean the same, so "-log" and "--log" both leave "log". A third dash stays
    // in the body and is refused below. The body cannot be empty, since "-" and "--" have already
    // ended the loop.
    const std::string body = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
    if (body[0] == '-' || body[0] == '=') return error("bad flag syntax: " + arg);
    std::string name = body;
    std::optional<std::string> value;
    // The first '=' splits name from value: "-filename=a=b" stores "a=b". An '=' at position 0 was
    // refused above, so the search starts at 1.
    for (std::size_t j = 1; j < body.size(); ++j) {
      if (body[j] == '=') {
        name = body.substr(0, j);
        value = body.substr(j + 1);
        break;
      }
    }
    const std::optional<std::size_t> index = optionIndex(name);
    if (!index) {
      // Help is looked for only after the defined options, so an option named "h" would win over
      // it. "-help=x" asks for help too.
      if (name == "h" || name == "help") {
        return {rpzgen::FlagParseStatus::kHelp, "Usage of prog:\n" + optionList};
      }
      return error("flag provided but not defined: -" + name);
    }
    // "-log=" has a value, the empty text, and takes nothing from the next argument. Without '='
    // the next argument is the value whatever it looks like, so "-log -5" stores -5.
    if (!value) {
      if (i + 1 == args.size()) return error("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (!kOptions[*index].isInt) {
      values.texts[*index] = *value;
      continue;
    }
    // Options before a failing one keep their stored values, and checkFlagSet compares the values
    // after errors as well.
    const ParsedInt parsed = referenceInt(*value, IntSyntax::kAnyBase);
    if (parsed.error != IntError::kNone) {
      return error("invalid value " + rpzgen::quote(*value) + " for flag -" + name + ": " +
                   (parsed.error == IntError::kSyntax ? "parse error" : "value out of range"));
    }
    values.ints[*index] = parsed.value;
  }
  return {};
}

// Runs FlagSet and referenceParse over the same arguments from the same defaults. The option list
// text is taken from FlagSet itself, so this checks where and when it is printed, not its wording.
void checkFlagSet(const std::vector<std::string>& args, std::string_view input) {
  // The defaults must be in place before registration, because addInt and addString are given only
  // the address of each value.
  Values got = defaults();
  rpzgen::FlagSet flags("prog");
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (kOptions[i].isInt) {
      flags.addInt(kOptions[i].name, "(V)\nhelp", &got.ints[i]);
    } else {
      flags.addString(kOptions[i].name, "(V)\nhelp", &got.texts[i]);
    }
  }
  const std::string listBefore = flags.optionList();
  const rpzgen::FlagParseResult result = flags.parse(args);
  Values want = defaults();
  const rpzgen::FlagParseResult expected = referenceParse(args, want, listBefore);
  if (result.status != expected.status || result.output != expected.output) {
    fail("FlagSet::parse outcome", input,
         "got status " + std::to_string(static_cast<int>(result.status)) + " \"" +
             escaped(result.output.substr(0, 200)) + "\", want status " +
             std::to_string(static_cast<int>(expected.status)) + " \"" +
             escaped(expected.output.substr(0, 200)) + "\"");
  }
  if (!(got == want)) fail("FlagSet::parse stored values", input);
  // By now `got` may hold parsed values, yet the list must still read as it did before parsing.
  if (flags.optionList() != listBefore) fail("option list changed by parsing", input);
}

struct Outcome {
  rpzgen::InitResult result;
  std::string parserOutput;
  std::vector<std::string> log;  // without the date and time
};

Outcome runInitialize(const std::map<std::string, std::string>& env,
                      const std::vector<std::string>& args) {
  rpzgen::testing::InitHarness init(env, args);
  return {std::move(init.result), init.parserOutput(), init.logLines()};
}

// Compares status and presence first, so that both settings exist once one of them is
// dereferenced.
bool sameSettings(const rpzgen::InitResult& a, const rpzgen::InitResult& b) {
  if (a.exitStatus != b.exitStatus || a.settings.has_value() != b.settings.has_value()) {
    return false;
  }
  if (!a.settings) return true;
  const rpzgen::Settings& x = *a.settings;
  const rpzgen::Settings& y = *b.settings;
  return x.zone.TTL == y.zone.TTL && x.zone.Domain == y.zone.Domain &&
         x.zone.Email == y.zone.Email && x.zone.Timestamp == y.zone.Timestamp &&
         x.zone.Refresh == y.zone.Refresh && x.zone.Retry == y.zone.Retry &&
         x.zone.Expire == y.zone.Expire && x.zone.Minimum == y.zone.Minimum &&
         x.zone.NameServers == y.zone.NameServers && x.outputPath == y.outputPath &&
         x.logLevel == y.logLevel && x.timeouts.request == y.timeouts.request &&
         x.timeouts.connect == y.timeouts.connect && x.timeouts.tls == y.timeouts.tls &&
         x.timeouts.idle == y.timeouts.idle;
}

bool anyLineContains(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Judges a run by what its status promises. The second run depends on the input's size alone, so
// replaying an input takes the same path.
void checkInitialize(const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& args, std::string_view input) {
  const Outcome first = runInitialize(env, args);
  // A second run costs as much as the first; one input in eight is enough to catch state that
  // leaks from one run into the next.
  if (input.size() % 8 == 0) {
    const Outcome second = runInitialize(env, args);
    if (!sameSettings(first.result, second.result) || first.parserOutput != second.parserOutput ||
        first.log != second.log) {
      fail("initialize is not deterministic", input);
    }
  }
  const int status = first.result.exitStatus;
  const std::string& out = first.parserOutput;
  if (first.result.settings) {
    const rpzgen::Settings& settings = *first.result.settings;
    if (status != 0) fail("initialize: settings with a non-zero status", input);
    // Emptiness is tested before the first element is read. One or two servers are allowed, and
    // the first must have a name.
    if (settings.zone.NameServers.empty() || settings.zone.NameServers[0].empty() ||
        settings.zone.NameServers.size() > 2) {
      fail("initialize: name servers", input);
    }
    // An SOA record writes the mailbox with a dot in place of '@'.
    if (settings.zone.Email.find('@') != std::string::npos) fail("initialize: e-mail", input);
    if (!out.empty()) fail("initialize: parser output after a successful parse", input);
    return;
  }
  switch (status) {
    // Status 0 without settings can only mean that help was asked for.
    case 0:
      if (out.rfind("Usage of prog:\n", 0) != 0) fail("initialize: help output", input);
      break;
    // Three causes are accepted: a non-numeric environment variable, a missing primary name server
    // together with the option help, or a value BIND would not load with nothing printed by the
    // parser.
    case 1:
      if (!anyLineContains(first.log, "[ERROR] Environment variable is not numeric: ") &&
          !(anyLineContains(first.log, "[ERROR] A primary name-server must be identified.") &&
            out.rfind("  -bind-domain string\n", 0) == 0) &&
          !(anyLineContains(first.log, ", which BIND would not load; use ") && out.empty())) {
        fail("initialize: status 1 without its message", input, escaped(out.substr(0, 200)));
      }
      break;
    case 2: {
      // These are the openings of the four errors that referenceParse builds.
      const std::string_view messages[] = {"bad flag syntax: ", "flag provided but not defined: -",
                                           "flag needs an argument: -", "invalid value \""};
      bool known = false;
      for (std::string_view message : messages) known |= out.rfind(message, 0) == 0;
      // A known opening means that the output is not empty, so back() is reached only when there
      // is a last character.
      if (!known || out.find("\nUsage of prog:\n") == std::string::npos || out.back() != '\n') {
        fail("initialize: option error output", input, escaped(out.substr(0, 200)));
      }
      break;
    }
    default:
      fail("initialize: exit status outside 0, 1 and 2", input, std::to_string(status));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rpzgen::fuzz::silenceLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Returning -1 also tells libFuzzer to keep the input out of its corpus.
  if (size > 4096) return -1;  // longer command lines add nothing but time
  std::vector<std::string_view> pieces = rpzgen::fuzz::splitOn(input, '\0');
  // An empty input stands for no arguments at all, not for one empty argument.
  if (input.empty()) pieces.clear();
  std::map<std::string, std::string> env;
  std::size_t first = 0;
  if (!pieces.empty() && pieces[0].rfind("ENV", 0) == 0) {
    // "ENVA=1\nB=x=y" sets A to "1" and B to "x=y". Lines with no '=' or no name are skipped, and
    // a repeated name keeps its last value.
    for (std::string_view line : rpzgen::fuzz::splitOn(pieces[0].substr(3), '\n')) {
      const std::size_t equals = line.find('=');
      if (equals != std::string_view::npos && equals > 0) {
        env[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
      }
    }
    first = 1;
  }
  std::vector<std::string> args(pieces.begin() + static_cast<std::ptrdiff_t>(first), pieces.end());

  // Every argument is tried as an integer, option names included, so the number check does not
  // depend on the command line being well formed.
  for (const std::string& arg : args) checkIntegers(arg, input);
  for (const auto& [name, value] : env) checkIntegers(value, input);
  checkFlagSet(args, input);
  checkInitialize(env, args, input);
  return 0;
}
