// SPDX-License-Identifier: MIT
#include "domain_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/reference_name_rule.h"

namespace rpzgen {
namespace {

using testing::referenceAcceptsName;

// Checks isValidDomainName against a table of written-out cases and against referenceAcceptsName,
// a second statement of the same rule kept with the test support code. The comparison runs over
// every short text from a small alphabet and over dotted number sequences, where names and IPv4
// addresses are easily confused. A deliberate change of the rule therefore has to be made in the
// function, the reference and the table together.
std::string rep(char c, std::size_t n) { return std::string(n, c); }

TEST(DomainName, AcceptsAndRefusesTheDocumentedCases) {
  const std::string a63 = rep('a', 63);
  const std::string a64 = rep('a', 64);
  // Four labels of 63 and three dots make 255 characters. The table adds ".aaa" for 259, which is
  // accepted, and ".aaaa" for 260, which is refused.
  const std::string four63 = a63 + "." + a63 + "." + a63 + "." + a63;
  struct Case {
    std::string text;
    bool accepted;
  };
  // A hyphen may end a label but not begin one. Four numbers from 0 to 255 are refused as an
  // address, but a leading zero, a value of 256 or a fifth number makes the text a name again.
  const std::vector<Case> cases = {
      {"", false},
      {"localhost", true},
      {"a.b", true},
      {"A.B", true},
      // A final dot would make the owner name absolute, outside the policy zone.
      {"a.b.", false},
      {"localhost.", false},
      {"a.b..", false},
      {".a.b", false},
      {".", false},
      {"a..b", false},
      {"a.b_", true},
      {"a.b._", true},
      {"a_", true},
      {"_", true},
      {"a._", true},
      {"_a.b", true},
      {"-a.b", false},
      {"a.-b", false},
      {"a-.b", true},
      {"a.b-", true},
      {a63, true},
      {a64, false},
      // A final "_" counts towards the last label: the name server refuses 64 characters.
      {a63 + "_", false},
      {rep('a', 62) + "_", true},
      {a63 + "_.b", false},
      {a63 + ".", false},
      {a63 + "." + a64, false},
      {four63 + ".aaa", true},
      {four63 + ".aaaa", false},
      {four63 + ".aaa.", false},
      {"0.0.0.0", false},
      {"127.0.0.1", false},
      {"255.255.255.255", false},
      {"0.0.0.00", true},
      {"01.2.3.4", true},
      {"1.2.3.04", true},
      {"256.0.0.1", true},
      {"1.2.3", true},
      {"1.2.3.4.5", true},
      {"1.2.3.4.", false},
      {"1.2.3.4_", true},
      {"1000.2.3.4", true},
      {"0", true},
      {"::1", false},
      {"a:b", false},
      {"a/b", false},
      {"*.a.b", false},
      {"a.b#", false},
      {"a b", false},
      {"caf\xC3\xA9.example", false},
      {"\xEF\xBB\xBF"
       "example.com",
       false},
      {"xn--caf-dma.example", true},
      {"xn--80ak6aa92e.com", true},
      // A last label that makes the name a response policy trigger, in any case.
      {"32.1.0.0.127.rpz-client-ip", false},
      {"1.0.0.0.0.rpz-client-ip", false},
      {"24.0.2.0.192.rpz-ip", false},
      {"32.1.0.0.127.rpz-nsip", false},
      {"ns1.example.com.rpz-nsdname", false},
      {"RPZ-IP", false},
      {"x.Rpz-NsDname.", false},
      {"rpz-client-ip", false},
      {"rpz-ip.example.com", true},
      {"a.rpz-ipx", true},
      {"a.xrpz-ip", true},
      {"a.rpz-ip_", true},
      {"a.rpz-ip-", true},
      {"a.rpz-drop", true},
      {"rpz-client-ip.", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidDomainName(c.text), c.accepted) << '"' << c.text << '"';
  }
}

TEST(DomainName, AgreesWithThePatternOnAllShortTexts) {
  // One character for each case the rule tells apart: letter, digit, hyphen, underscore, dot, and
  // a colon for the bytes it refuses.
  const std::string alphabet = "a0-_.:";
  std::vector<std::string> texts = {""};
  // Each pass extends the texts of the previous length, which lie from `begin` to `end`: 1 text
  // gives 6, those give 36, and so on up to six characters, 55987 texts in all.
  for (std::size_t begin = 0, length = 0; length < 6; ++length) {
    // Taken before the inner loop, because the list grows while it is being read.
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : alphabet) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  for (const std::string& text : texts) {
    // Stops at the first disagreement, as one slip could otherwise report thousands of texts.
    ASSERT_EQ(isValidDomainName(text), referenceAcceptsName(text)) << '"' << text << '"';
  }
}

TEST(DomainName, AgreesWithTheAddressFormOnNumberSequences) {
  // The values sit on both sides of where the number of digits or the 255 limit matters, with
  // leading zeros and four-digit numbers added.
  const std::vector<std::string> numbers = {"0",   "00",  "01",  "1",    "9",   "10",
                                            "99",  "100", "199", "200",  "249", "250",
                                            "255", "256", "300", "0255", "1000"};
  std::vector<std::string> texts;
  for (const std::string& a : numbers) {
    for (const std::string& b : numbers) {
      // The last two positions use fewer values to keep the product small: 17 * 17 * 4
      // combinations with 12 texts each make 13872.
      for (const char* c : {"0", "255", "256", "09"}) {
        // The empty last number leaves a final dot, and the second form below then ends in two.
        for (const char* d : {"1", "255", "256", "01", ""}) {
          texts.push_back(a + "." + b + "." + c + "." + d);
          texts.push_back(a + "." + b + "." + c + "." + d + ".");
        }
        // Three or five numbers are not an IPv4 address, so these texts must not be refused as
        // one.
        texts.push_back(a + "." + b + "." + c);
        texts.push_back(a + "." + b + "." + c + ".7.7");
      }
    }
  }
  for (const std::string& text : texts) {
    ASSERT_EQ(isValidDomainName(text), referenceAcceptsName(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace rpzgen
