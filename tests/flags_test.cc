// SPDX-License-Identifier: MIT
#include "flags.h"

#include <gtest/gtest.h>

#include <limits>

namespace rpzgen {
namespace {

// Checks how option values and whole argument lists are parsed and how the option list is printed.
// The number tests call parseInt64 directly, once for each of its two syntaxes. The FlagSet tests
// register options that point at plain variables, run parse over an argument list, then compare
// the returned status and output with the variables that parse wrote. Parsing goes from left to
// right and the first help request, fault or end of options settles the result. The tables mostly
// probe that order and its boundaries.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A leading 0 alone selects octal, so "017" is 1*8+7 = 15 and "08" is a syntax error. An
// underscore may stand between digits or right after a prefix, but not first, last or doubled. A
// syntax fault outranks overflow.
TEST(ParseInt64, OptionSyntaxTakesSignsPrefixesAndUnderscores) {
  const struct {
    std::string_view text;
    std::int64_t value;
    IntError error;
  } cases[] = {
      {"0", 0, IntError::kNone},
      {"42", 42, IntError::kNone},
      {"+70", 70, IntError::kNone},
      {"-5", -5, IntError::kNone},
      {"0x50", 80, IntError::kNone},
      {"0X5f", 95, IntError::kNone},
      {"-0x10", -16, IntError::kNone},
      {"0b101", 5, IntError::kNone},
      {"0B11", 3, IntError::kNone},
      {"0o17", 15, IntError::kNone},
      {"0O17", 15, IntError::kNone},
      {"017", 15, IntError::kNone},
      {"00", 0, IntError::kNone},
      {"1_000", 1000, IntError::kNone},
      {"0x_ff", 255, IntError::kNone},
      {"0_7", 7, IntError::kNone},
      {"9223372036854775807", kMax, IntError::kNone},
      {"-9223372036854775808", kMin, IntError::kNone},
      {"0x7fffffffffffffff", kMax, IntError::kNone},
      {"9223372036854775808", 0, IntError::kRange},
      {"-9223372036854775809", 0, IntError::kRange},
      {"18446744073709551615", 0, IntError::kRange},
      {"99999999999999999999", 0, IntError::kRange},
      {"0x8000000000000000", 0, IntError::kRange},
      {"", 0, IntError::kSyntax},
      {"+", 0, IntError::kSyntax},
      {"-", 0, IntError::kSyntax},
      {"abc", 0, IntError::kSyntax},
      {" 5", 0, IntError::kSyntax},
      {"5 ", 0, IntError::kSyntax},
      {"1.5", 0, IntError::kSyntax},
      {"08", 0, IntError::kSyntax},
      {"0b102", 0, IntError::kSyntax},
      {"0x", 0, IntError::kSyntax},
      {"0xg", 0, IntError::kSyntax},
      {"++1", 0, IntError::kSyntax},
      {"_1", 0, IntError::kSyntax},
      {"1_", 0, IntError::kSyntax},
      {"1__0", 0, IntError::kSyntax},
      {"0x_", 0, IntError::kSyntax},
      // Not a number at all, even though the digits overflow before the fault is reached.
      {"99999999999999999999x", 0, IntError::kSyntax},
      {"_7777777777777777777777", 0, IntError::kSyntax},
  };
  for (const auto& c : cases) {
    const ParsedInt parsed = parseInt64(c.text, IntSyntax::kAnyBase);
    EXPECT_EQ(parsed.error, c.error) << '"' << c.text << '"';
    // The value is compared only for rows that expect success; the 0 in the error rows is filler
    // and promises nothing about what a failed parse returns.
    if (c.error == IntError::kNone) {
      EXPECT_EQ(parsed.value, c.value) << '"' << c.text << '"';
    }
  }
}

TEST(ParseInt64, DecimalSyntaxTakesOnlySignAndDigits) {
  EXPECT_EQ(parseInt64("+70", IntSyntax::kDecimal).value, 70);
  // The lowest value has a magnitude one above kMax, so it cannot be read as a positive number and
  // then negated.
  EXPECT_EQ(parseInt64("-9223372036854775808", IntSyntax::kDecimal).value, kMin);
  EXPECT_EQ(parseInt64("017", IntSyntax::kDecimal).value, 17);  // no octal here
  for (std::string_view text :
       {"0x10", "0b1", "0o7", "1_000", " 5", "", "-", "9223372036854775808"}) {
    // Asks only for some error, since the list mixes malformed texts with a well-formed one that
    // is one past kMax.
    EXPECT_NE(parseInt64(text, IntSyntax::kDecimal).error, IntError::kNone) << '"' << text << '"';
  }
}

// A set with one option of each kind, registered out of order.
struct Fixture {
  std::int64_t num = 0;
  std::string str = "dflt";
  FlagSet flags{"prog"};
  Fixture() {
    // The set keeps pointers to this object's own members, so a copied Fixture would still have
    // its options write to the first one. Registration happens in the constructor body, after the
    // member initializers, so "dflt" is already in place as the default.
    flags.addString("str", "(STR)\na text", &str);
    flags.addInt("num", "(NUM)\na number", &num);
  }
};

// Sorted by name, so num comes first although str was registered first. A default of 0 is not
// printed, which is why only str shows one.
constexpr std::string_view kFixtureList =
    "  -num int\n"
    "    \t(NUM)\n"
    "    \ta number\n"
    "  -str string\n"
    "    \t(STR)\n"
    "    \ta text (default \"dflt\")\n";

TEST(FlagSet, StoresValuesUntilOptionsEnd) {
  const struct {
    std::vector<std::string> args;
    std::int64_t num;
    std::string str;
  } cases[] = {
      {{}, 0, "dflt"},
      {{"-num=5"}, 5, "dflt"},
      {{"--num=5"}, 5, "dflt"},
      {{"-num", "5"}, 5, "dflt"},
      {{"--num", "0x50"}, 80, "dflt"},
      {{"-num", "-3"}, -3, "dflt"},  // the next argument is the value, dash or not
      {{"-str", "-num"}, 0, "-num"},
      {{"-str", "--"}, 0, "--"},
      {{"-str="}, 0, ""},                      // an empty value is a value
      {{"-str=a=b"}, 0, "a=b"},                // the name ends at the first "="
      {{"-num=1", "-num=2"}, 2, "dflt"},       // the last one wins
      {{"-num=1", "x", "-num=2"}, 1, "dflt"},  // a non-option ends parsing
      {{"-num=1", "-", "-num=2"}, 1, "dflt"},
      {{"-num=1", "--", "-num=2"}, 1, "dflt"},
      {{"--", "-h"}, 0, "dflt"},     // no help after "--"
      {{"x", "-bogus"}, 0, "dflt"},  // nor errors after a non-option
  };
  for (const auto& c : cases) {
    // A new Fixture for each row, because parse writes into num and str and a value from one row
    // would otherwise show up in the next.
    Fixture f;
    const FlagParseResult result = f.flags.parse(c.args);
    EXPECT_EQ(result.status, FlagParseStatus::kParsed) << testing::PrintToString(c.args);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(f.num, c.num) << testing::PrintToString(c.args);
    EXPECT_EQ(f.str, c.str) << testing::PrintToString(c.args);
  }
}

// In the last row -help is met before -bogus, so the unknown option is never reported; the error
// test has the opposite order, where -bogus wins.
TEST(FlagSet, HelpAnywhereBeforeOptionsEnd) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-h=x"}, {"--help="}, {"-num=1", "-help", "-bogus"},
  };
  for (const auto& args : cases) {
    Fixture f;
    const FlagParseResult result = f.flags.parse(args);
    EXPECT_EQ(result.status, FlagParseStatus::kHelp) << testing::PrintToString(args);
    // The row that sets num to 1 before asking for help expects this same list, without "(default
    // 1)".
    EXPECT_EQ(result.output, "Usage of prog:\n" + std::string(kFixtureList));
  }
}

// A syntax fault repeats the argument as typed, while the other messages name the option with one
// dash even if two were given. Rejected values are quoted with escapes, so a quote or line break
// inside them cannot break up the message.
TEST(FlagSet, ErrorsNameTheFaultThenShowUsage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Num=1"}, "flag provided but not defined: -Num"},  // names are case-sensitive
      {{"-bogus", "-h"}, "flag provided but not defined: -bogus"},
      {{"-num"}, "flag needs an argument: -num"},
      {{"-str=a", "--str"}, "flag needs an argument: -str"},
      {{"-num=abc"}, "invalid value \"abc\" for flag -num: parse error"},
      {{"-num", ""}, "invalid value \"\" for flag -num: parse error"},
      {{"-num", "1\"\n"}, "invalid value \"1\\\"\\n\" for flag -num: parse error"},
      {{"-num=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -num: value out of range"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const FlagParseResult result = f.flags.parse(c.args);
    EXPECT_EQ(result.status, FlagParseStatus::kError) << testing::PrintToString(c.args);
    EXPECT_EQ(result.output, c.message + "\nUsage of prog:\n" + std::string(kFixtureList));
  }
}

TEST(FlagSet, OptionListShowsOnlyDefaultsOtherThanZero) {
  std::int64_t zero = 0, seven = 7, negative = -1;
  // Holds a quote, a backslash and a tab, each of which must come out escaped in the printed
  // default.
  std::string empty, tricky = "a\"b\\c\td";
  FlagSet flags("prog");
  flags.addString("s-empty", "(A)\nempty text", &empty);
  flags.addInt("i-zero", "(B)\nzero", &zero);
  flags.addInt("i-seven", "(C)\nseven\nover three lines", &seven);
  flags.addString("s-tricky", "(D)\ntricky text", &tricky);
  flags.addInt("i-negative", "(E)\nminus one", &negative);
  // The default follows the last line of a help text, as the three-line i-seven shows.
  EXPECT_EQ(flags.optionList(),
            "  -i-negative int\n    \t(E)\n    \tminus one (default -1)\n"
            "  -i-seven int\n    \t(C)\n    \tseven\n    \tover three lines (default 7)\n"
            "  -i-zero int\n    \t(B)\n    \tzero\n"
            "  -s-empty string\n    \t(A)\n    \tempty text\n"
            "  -s-tricky string\n    \t(D)\n    \ttricky text (default \"a\\\"b\\\\c\\td\")\n");
}

TEST(FlagSet, DefaultShownIsTheValueAtRegistration) {
  std::int64_t level = 50;
  FlagSet flags("prog");
  flags.addInt("log", "(LOG_LEVEL)\nlog level", &level);
  ASSERT_EQ(flags.parse({"-log=0"}).status, FlagParseStatus::kParsed);
  EXPECT_EQ(level, 0);
  // The variable is 0 by now; a list that read it through the pointer would leave the default out
  // instead of showing 50.
  EXPECT_EQ(flags.optionList(), "  -log int\n    \t(LOG_LEVEL)\n    \tlog level (default 50)\n");
}

}  // namespace
}  // namespace rpzgen
