// SPDX-License-Identifier: MIT
#include "list_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/paths.h"
#include "support/reference_name_rule.h"

namespace rpzgen {
namespace {

using ::testing::ElementsAreArray;
using Names = std::vector<std::string>;

// Copies each parsed name into an owned string. The copy is made within the same full expression
// as the parse, so the result stays valid even where the parsed text is a temporary, as in
// strings(parseSimple(name + after)).
Names strings(const NameList& names) { return Names(names.begin(), names.end()); }

// One text together with what both parsers must take from it. Each parser sees the same text, so a
// row also states what the parser for the other list format makes of it.
struct LineCase {
  std::string what;
  std::string text;
  // Expected from field one of each line. Order and repeats count, because the lists are compared
  // position by position.
  Names simple;
  // Expected from field two of each line, on the same terms.
  Names complex;
};

// Longer than 65536 bytes, so a line built from it does not fit a 64 KiB buffer.
const std::string kLongRun(70000, 'x');

// The rules by example, shared by three tests: one runs the parsers on each row, one joins all
// rows into a large text, and one runs referenceParse on them. A new row must therefore hold for
// the parsers and the reference alike. Some literals are split after a hex escape because the next
// letter is itself a hex digit: written together, \xA0 and the "a" of "a.com" would be read as one
// escape.
std::vector<LineCase> lineCases() {
  return {
      {"empty text", "", {}, {}},
      {"empty and blank lines", "\n\n \t \n\r\n", {}, {}},
      {"CR LF line ends", "a.com\r\nb.com\r\n", {"a.com", "b.com"}, {}},
      {"CR LF hosts lines", "0.0.0.0 a.com\r\n0.0.0.0 b.com\r\n", {}, {"a.com", "b.com"}},
      {"only one CR is removed, the other separates", "x a.com\r\r\n", {"x"}, {"a.com"}},
      {"text after the name", "a.com # blocked\n", {"a.com"}, {}},
      {"hash joined to the name", "a.com#x\n0.0.0.0 b.com#x\n", {}, {}},
      {"hosts line with a trailing comment", "0.0.0.0 a.com # ads\n", {}, {"a.com"}},
      {"a single field", "a.com\n0.0.0.0\n", {"a.com"}, {}},
      {"two addresses", "0.0.0.0 0.0.0.0\n", {}, {}},
      {"two names", "a.com b.com\n", {"a.com"}, {"b.com"}},
      {"comment lines",
       "#a.com\n  # a.com b.com\n\t//0.0.0.0 a.com\n//a.com\n\f\r #x a.com\n# 0.0.0.0 a.com\n",
       {},
       {}},
      {"a single slash is no comment", "/a.com b.com\n", {}, {"b.com"}},
      {"vertical tab before the hash", "\v# a.com b.com\n", {}, {"a.com"}},
      {"no-break space before the hash", "\xC2\xA0# a.com b.com\n", {}, {"a.com"}},
      {"ad-blocker syntax",
       "[Adblock Plus]\n||a.com^\n||b.com^$third-party\n! see a.com\n",
       {},
       {"see"}},
      {"no-break space separates",
       "0.0.0.0\xC2\xA0"
       "a.com\n",
       {},
       {"a.com"}},
      {"ideographic space separates",
       "a.com\xE3\x80\x80"
       "b.com\n",
       {"a.com"},
       {"b.com"}},
      {"a lone 0xA0 byte does not separate",
       "0.0.0.0\xA0"
       "a.com\na.com\xA0\n",
       {},
       {}},
      {"a broken sequence before a space character",
       "0.0.0.0\xE2\xC2\xA0"
       "a.com\n",
       {},
       {"a.com"}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a.com\nb.com\n",
       {"b.com"},
       {}},
      {"byte-order mark on a hosts list",
       "\xEF\xBB\xBF"
       "0.0.0.0 a.com\n",
       {},
       {"a.com"}},
      {"lone CR line ends", "a.com\rb.com\rc.com\r", {"a.com"}, {"b.com"}},
      {"repeats stay in place", "a.com\nb.com\na.com\n", {"a.com", "b.com", "a.com"}, {}},
      {"case unchanged", "A.Com\n0.0.0.0 B.cOM\n", {"A.Com"}, {"B.cOM"}},
      {"a final dot is no name", "a.com.\n0.0.0.0 b.com.\nc.com. d.com.\n", {}, {}},
      {"non-ASCII name and its ASCII form",
       "caf\xC3\xA9.com\nxn--caf-dma.com\n",
       {"xn--caf-dma.com"},
       {}},
      {"policy triggers of each kind are no names",
       "32.1.0.0.127.rpz-client-ip\n24.0.2.0.192.RPZ-IP\nns1.example.rpz-nsdname\n"
       "32.1.0.0.127.rpz-nsip.\nrpz-ip.example.com\n",
       {"rpz-ip.example.com"},
       {}},
      {"policy triggers on hosts lines",
       "0.0.0.0 1.0.0.0.0.rpz-client-ip\n0.0.0.0 1.0.0.0.128.Rpz-Client-Ip\n"
       "127.0.0.1 8.0.0.0.10.rpz-ip\n0.0.0.0 x.rpz-nsip\n0.0.0.0 x.rpz-nsdname.\n"
       "0.0.0.0 a.rpz-ipx\n",
       {},
       {"a.rpz-ipx"}},
      {"last line without LF", "a.com\nb.com", {"a.com", "b.com"}, {}},
      {"last line with a CR only", "a.com\nb.com\r", {"a.com", "b.com"}, {}},
      {"over-long lines do not end the parse",
       kLongRun + "\n#" + kLongRun + "\r\na.com\n" + "c.com" + std::string(70000, ' ') + "d.com\n" +
           "0.0.0.0 e.com\n",
       {"a.com", "c.com"},
       {"d.com", "e.com"}},
      {"bodies joined without LF",
       "a.com\nb.com"
       "c.com\n",
       {"a.com", "b.comc.com"},
       {}},
  };
}

TEST(ListParser, TakesFieldOneOrTwoOfEachNonCommentLine) {
  for (const LineCase& c : lineCases()) {
    EXPECT_THAT(strings(parseSimple(c.text)), ElementsAreArray(c.simple)) << "simple: " << c.what;
    EXPECT_THAT(strings(parseComplex(c.text)), ElementsAreArray(c.complex))
        << "complex: " << c.what;
  }
}

TEST(ListParser, SplitsFieldsOnEveryWhiteSpaceCharacterOnly) {
  // The ASCII spaces are listed in full. Of the run U+2000 to U+200A only both ends and one from
  // the middle are tried; referenceParse lists that run completely.
  const std::vector<std::string> spaces = {"\t",           "\n",           "\v",
                                           "\f",           "\r",           " ",
                                           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                           "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                                           "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                           "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const std::string& space : spaces) {
    // If the sequence separates, the fields are x, a.com and y, and field two is a.com. If it did
    // not, the line would be one single field and the result would be empty.
    const std::string line = "x" + space + "a.com" + space + "y";
    // An LF ends the line instead, leaving "x" alone on it.
    const Names expected = space == "\n" ? Names{} : Names{"a.com"};
    EXPECT_THAT(strings(parseComplex(line)), ElementsAreArray(expected))
        << "space " << ::testing::PrintToString(space);
  }
  // Near misses: U+200B, U+2027, U+2030 and U+3001 lie directly beside characters that do
  // separate, and \x85, \xA0, \xC2 and \xE2\x80 are mere parts of sequences that do. The NUL needs
  // the count constructor, because a "\0" literal would convert to an empty string.
  const std::vector<std::string> notSpaces = {"\xEF\xBB\xBF", "\xE2\x80\x8B", "\xE2\x80\xA7",
                                              "\xE2\x80\xB0", "\xE1\xA0\x8E", "\xE3\x80\x81",
                                              "\x85",         "\xA0",         "\xC2",
                                              "\xE2\x80",     "\x1C",         std::string(1, '\0')};
  for (const std::string& notSpace : notSpaces) {
    // Without a split the fields are the joined "x...a.com" and y, so y is field two. Were the
    // bytes taken for a space, a.com would move into second place and the test would fail.
    const std::string line = "x" + notSpace + "a.com y";
    EXPECT_THAT(strings(parseComplex(line)), ElementsAreArray(Names{"y"}))
        << "byte(s) " << ::testing::PrintToString(notSpace);
  }
}

TEST(ListParser, NamesAreViewsIntoTheText) {
  const std::string text = "0.0.0.0 a.com\n0.0.0.0 b.com\n";
  // Filled by two calls to show that the function appends: two names from each pass make four, and
  // the earlier ones are kept.
  NameList names;
  appendComplexNames(text, names);
  appendComplexNames(text, names);
  ASSERT_EQ(names.size(), 4u);
  // The first line takes 14 bytes with its LF and the second address with its blank takes 8, so
  // b.com starts at 14 + 8 = 22. Equal pointers show that the name points into the text and is no
  // copy, so the text must outlive the list.
  EXPECT_EQ(names[3].data(), text.data() + 22);
}

// The line rules written out plainly: split the whole text into lines and each line into all its
// fields, decoding UTF-8 one character at a time.
Names referenceParse(const std::string& text, std::size_t field) {
  // Only these five characters may stand before a comment marker. A vertical tab is not among them
  // although it separates fields, so "\v# a.com b.com" is no comment: its field one is "#" and its
  // field two a.com.
  static const std::regex comment(R"(^[\t\n\f\r ]*(#|//))");
  const std::vector<std::string> unicodeSpaces = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  Names names;
  std::vector<std::string> lines;
  std::string current;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // Keeps a last line that has no LF. After a final LF the buffer is empty, and no extra line is
  // added.
  if (!current.empty()) lines.push_back(current);
  for (std::string& line : lines) {
    // Takes off one CR at most. In "x a.com\r\r" the second one stays and then counts as white
    // space, so field two is still a.com.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_search(line, comment)) continue;
    // Starts with one empty field, so back() is valid from the first byte on; the last element is
    // the field being built.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size();) {
      std::size_t spaceLength = 0;
      // A plain char may be signed, which would make bytes from 0x80 up negative and the
      // comparison with 0xC2 below fail for them.
      const unsigned char b = static_cast<unsigned char>(line[i]);
      if ((b >= 0x09 && b <= 0x0D) || b == 0x20) spaceLength = 1;
      // Each starts with a byte of 0xC2 or above: ASCII needs no compare, which for every byte
      // of the real lists took half of the test's time (64 s under ThreadSanitizer).
      for (const std::string& s : unicodeSpaces) {
        if (b >= 0xC2 && line.compare(i, s.size(), s) == 0) spaceLength = s.size();
      }
      if (spaceLength == 0) {
        fields.back() += line[i++];
        continue;
      }
      // A run of spaces opens only one new field, and spaces at the start of a line open none,
      // because the first field is still empty then.
      if (!fields.back().empty()) fields.emplace_back();
      i += spaceLength;
    }
    // Trailing spaces leave an empty field at the end, and a blank line leaves only that one.
    // Dropping it makes a missing field two count as missing and not as an empty name.
    if (fields.back().empty()) fields.pop_back();
    // field counts from one. The size check must come first, since it keeps the index within the
    // vector.
    if (fields.size() >= field && testing::referenceAcceptsName(fields[field - 1])) {
      names.push_back(fields[field - 1]);
    }
  }
  return names;
}

std::string readFixture(const std::string& name) {
  return testing::readFile(testing::realFixturesDir() + "/" + name);
}

TEST(ListParser, RealListsGiveWhatThePlainReadingGives) {
  for (const char* name : {"tracking-domains.txt", "basic-hosts.txt", "basic-adblock.txt"}) {
    const std::string text = readFixture(name);
    // An empty text would give empty results on both sides, and the comparisons below would pass
    // without showing anything.
    ASSERT_FALSE(text.empty()) << name;
    const Names simple = strings(parseSimple(text));
    const Names complex = strings(parseComplex(text));
    EXPECT_EQ(simple, referenceParse(text, 1)) << name;
    EXPECT_EQ(complex, referenceParse(text, 2)) << name;
    if (std::string_view(name) != "basic-adblock.txt") {
      // Whichever parser fits the list must find more than 70000 names, so that agreement on a
      // nearly empty result cannot pass for success. The ad-blocker list is exempt.
      EXPECT_GT(std::max(simple.size(), complex.size()), 70000u) << name;
    }
  }
}

TEST(ListParser, LargeTextsParsedInPiecesGiveTheNamesOfTheWhole) {
  // Large texts are cut after line feeds and parsed on several threads: lines of every kind, a
  // line longer than a piece, CR LF ends and a last line without LF must come out as in one pass.
  std::string text;
  // Repeats the whole table until the text reaches 3 MiB. The over-long row alone adds some
  // 210,000 bytes a round, which makes about fifteen rounds.
  for (int round = 0; text.size() < (std::size_t{3} << 20); ++round) {
    for (const LineCase& c : lineCases()) {
      text += c.text;
      if (text.back() != '\n') text += '\n';
    }
    // The number makes this name different in each round, so a piece that is lost, doubled or out
    // of order shows up in the comparison.
    text += "0.0.0.0 round" + std::to_string(round) + ".example\r\n";
    // One line of more than 1 MiB, placed about halfway through the text, whose field two is
    // b.example.
    if (round == 7) text += std::string(1u << 20, 'a') + " b.example\n";
  }
  text += "0.0.0.0 last.example";
  EXPECT_EQ(strings(parseSimple(text)), referenceParse(text, 1));
  EXPECT_EQ(strings(parseComplex(text)), referenceParse(text, 2));
}

TEST(ListParser, NamesWithTextAfterThemFollowTheNameRule) {
  // Where the text goes on past a line, its name is read many bytes at a time: every short
  // combination of name bytes, and labels and names around 63 and 64 bytes, as in one by one.
  std::vector<std::string> names = {""};
  // One byte of each kind: lower case, upper case, digit, hyphen, underscore and dot.
  const std::string alphabet = "aZ0-_.";
  // Each pass extends the names of the previous length, which lie between begin and end, by one
  // byte. The end is fixed before the vector grows, and indexes are used because push_back may
  // move the elements. With the empty name this gives 1 + 6 + 36 + 216 + 1296 + 7776 = 9331 names.
  for (std::size_t begin = 0, length = 0; length < 5; ++length) {
    const std::size_t end = names.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : alphabet) names.push_back(names[i] + c);
    }
    begin = end;
  }
  for (const std::size_t n : {61, 62, 63, 64, 65}) {
    // All three labels are exactly n bytes long: a plain one, one with a leading hyphen and one
    // with a trailing underscore.
    for (const std::string& label :
         {std::string(n, 'a'), "-" + std::string(n - 1, 'b'), std::string(n - 1, '7') + "_"}) {
      // Puts the label alone, last, first and after digits. The trigger form is n bytes in total:
      // 2 for "a.", n - 9 of the label and 7 for ".rpz-ip".
      names.insert(names.end(), {label, "x." + label, label + ".x", label.substr(2) + ".",
                                 "1.2.3." + label, "a." + label.substr(0, n - 9) + ".rpz-ip"});
    }
  }
  names.insert(names.end(), {"10.0.0.1", "10.0.0.256", "a.b.RPZ-NSIP", "a.rpz-nsdname-x"});
  // Leaves 82 bytes of text after the name's line, or more. The run of hashes is a comment line,
  // so it adds no name of its own.
  const std::string after = "\n" + std::string(80, '#') + "\n";
  for (const std::string& name : names) {
    // The reference rule judges the name alone, and both parsers must agree with it in their own
    // line format.
    const Names expected = testing::referenceAcceptsName(name) ? Names{name} : Names{};
    EXPECT_EQ(strings(parseSimple(name + after)), expected) << '"' << name << '"';
    EXPECT_EQ(strings(parseComplex("0.0.0.0 " + name + " #" + after)), expected)
        << '"' << name << '"';
  }
}

TEST(ListParser, ReferenceReadingAgreesOnTheLineCases) {
  // Guards the plain reading used above against drifting from the rules shown in the tables.
  for (const LineCase& c : lineCases()) {
    // The parsers are not called here, so a failure points to referenceParse or to the table.
    EXPECT_EQ(referenceParse(c.text, 1), c.simple) << c.what;
    EXPECT_EQ(referenceParse(c.text, 2), c.complex) << c.what;
  }
}

}  // namespace
}  // namespace rpzgen
