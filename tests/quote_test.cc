// SPDX-License-Identifier: MIT
#include "quote.h"

#include <gtest/gtest.h>

namespace rpzgen {
namespace {

TEST(Quote, EscapesWhatWouldNotShowAndCopiesTheRest) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"1h", R"("1h")"},
      {"./response-policy.bind", R"("./response-policy.bind")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},                          // never valid in UTF-8
      {"a\xc3", R"("a\xc3")"},                        // sequence cut short at the end
      {"\xc3(", R"("\xc3(")"},                        // continuation byte missing
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // over-long form of "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                    // C1 control NEL
      {"abc\xe2\x80\xae"
       "def",
       R"("abc\u202edef")"},  // right-to-left override
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace rpzgen
