// SPDX-License-Identifier: MIT
#include "http_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rpzgen {
namespace {

using namespace std::string_literals;

TEST(HttpRules, MethodsAreTokensAndNameErrorsAsWords) {
  struct Case {
    std::string method;
    bool valid;
    std::string word;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", true, "Get"},
           {"post", true, "Post"},
           {"M-SEARCH", true, "M-search"},
           {"X!#$%&'*+-.^_`|~9", true, "X!#$%&'*+-.^_`|~9"},
           {"", false, ""},
           {"BAD METHOD", false, "Bad method"},
           {"GET\r\n", false, "Get\r\n"},
           {"GET:", false, "Get:"},
           {"G\xC3\x89T", false, "G\xC3\x89t"},
           {"GE\0T"s, false, "Ge\0t"s},
       }) {
    EXPECT_EQ(isValidMethod(c.method), c.valid) << c.method;
    EXPECT_EQ(methodWord(c.method), c.word) << c.method;
  }
}

TEST(HttpRules, CanonicalHeaderNames) {
  for (const auto& [name, canonical] : std::vector<std::pair<std::string, std::string>>{
           {"accept-encoding", "Accept-Encoding"},
           {"X-REQUEST-ID", "X-Request-Id"},
           {"x-1a", "X-1a"},
           {"content--type", "Content--Type"},
           {"-x", "-X"},
           {"x_y.z", "X_y.z"},
           {"", ""},
           // Not a token: exactly as given.
           {"X Odd", "X Odd"},
           {"x-odd:", "x-odd:"},
           {"x-\xC3\xA9t\xC3\xA9", "x-\xC3\xA9t\xC3\xA9"},
           {"x\0y"s, "x\0y"s},
       }) {
    EXPECT_EQ(canonicalHeaderName(name), canonical) << name;
  }
}

TEST(HttpRules, RequestHeaderLines) {
  struct Case {
    std::string name;
    std::string value;
    std::optional<std::string> line;
  };
  for (const Case& c : std::vector<Case>{
           {"X-Trace", "7", "X-Trace: 7"},
           {"X Odd", "v", "X Odd: v"},
           {"X-Padded", " v ", "X-Padded:  v "},
           // libcurl would drop a header given as "Name:".
           {"X-Empty", "", "X-Empty;"},
           {"X-Blank", " \t", "X-Blank;"},
           {"X-Split", "a\r\nInjected: yes", std::nullopt},
           {"X-Line", "a\nb", std::nullopt},
           {"X-Nul", "a\0b"s, std::nullopt},
           {"", "v", std::nullopt},
           {"X:Y", "v", std::nullopt},
           {"X\r\nY", "v", std::nullopt},
           {"X\0Y"s, "v", std::nullopt},
       }) {
    EXPECT_EQ(requestHeaderLine(c.name, c.value), c.line) << c.name;
  }
}

TEST(HttpRules, ContentLengthAndCoding) {
  for (const auto& [value, length] :
       std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
           {"0", 0},
           {"12", 12},
           {"007", 7},
           {std::string(18, '9'), 999'999'999'999'999'999},
           {std::string(19, '1'), std::nullopt},
           {"", std::nullopt},
           {"-1", std::nullopt},
           {"+1", std::nullopt},
           {"1 2", std::nullopt},
           {"0x10", std::nullopt},
           {"12a", std::nullopt},
       }) {
    EXPECT_EQ(contentLengthValue(value), length) << value;
  }
  for (const auto& [value, gzip] : std::vector<std::pair<std::string, bool>>{
           {"gzip", true},
           {"GZIP", true},
           {"gZip", true},
           {"x-gzip", false},
           {"gzip, identity", false},
           {"br", false},
           {"", false},
       }) {
    EXPECT_EQ(isGzipCoding(value), gzip) << value;
  }
}

TEST(HttpRules, RedirectStatuses) {
  struct Case {
    int status;
    bool withLocation;
    bool withoutLocation;
  };
  for (const Case& c : std::vector<Case>{
           {301, true, true},
           {302, true, true},
           {303, true, true},
           {307, true, false},
           {308, true, false},
           {200, false, false},
           {300, false, false},
           {304, false, false},
           {305, false, false},
           {399, false, false},
       }) {
    EXPECT_EQ(isRedirectStatus(c.status, true), c.withLocation) << c.status;
    EXPECT_EQ(isRedirectStatus(c.status, false), c.withoutLocation) << c.status;
  }
}

TEST(HttpRules, CredentialsStayWithinTheFirstHost) {
  struct Case {
    std::string host;
    std::string initial;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"example.com", "example.com", true},
           {"EXAMPLE.com", "example.COM", true},
           {"www.example.com", "example.com", true},
           {"a.b.Example.com", "example.com", true},
           {"badexample.com", "example.com", false},
           {"example.com", "www.example.com", false},
           {"example.com.evil", "example.com", false},
           {"localhost", "127.0.0.1", false},
       }) {
    EXPECT_EQ(sameHostOrSubdomain(c.host, c.initial), c.same) << c.host << " " << c.initial;
  }
}

TEST(HttpRules, PasswordsAreMaskedInUrls) {
  for (const auto& [url, masked] : std::vector<std::pair<std::string, std::string>>{
           {"http://me:secret@127.0.0.1:9/x", "http://me:***@127.0.0.1:9/x"},
           {"https://u:p@h?q=@", "https://u:***@h?q=@"},
           {"http://u:p@h#a:b@c", "http://u:***@h#a:b@c"},
           {"http://a:b@c@host/", "http://a:***@host/"},
           {"http://u:@host/", "http://u:***@host/"},
           {"http://:pw@host", "http://:***@host"},
           {"http://me@host/x", "http://me@host/x"},
           {"http://host:8080/x", "http://host:8080/x"},
           {"http://host/path@x:y", "http://host/path@x:y"},
           {"me:secret@host", "me:secret@host"},
       }) {
    EXPECT_EQ(maskPassword(url), masked) << url;
  }
}

TEST(HttpRules, Base64) {
  for (const auto& [data, encoded] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"f", "Zg=="},
           {"fo", "Zm8="},
           {"foo", "Zm9v"},
           {"foob", "Zm9vYg=="},
           {"fooba", "Zm9vYmE="},
           {"foobar", "Zm9vYmFy"},
           {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
           {"\0"s, "AA=="},
           {"\xFF\xFE\xFD", "//79"},
           {"\xFB\xFF", "+/8="},
       }) {
    EXPECT_EQ(base64(data), encoded) << data;
  }
}

TEST(HttpRules, ResponseHeadIsReadByName) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::size_t> ends;  // the lines that end a head
    int status;
    std::optional<std::string> location;
    std::optional<std::int64_t> contentLength;
    bool gzip;
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;
  };
  for (const Case& c : std::vector<Case>{
           {"plain",
            {"HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "ETag: \"v1\"\r\n",
             "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n", "\r\n"},
            {4},
            200,
            std::nullopt,
            12,
            false,
            {{"etag", "\"v1\""}, {"LAST-MODIFIED", "Tue, 01 Dec 2026 10:00:00 GMT"}}},
           {"interim answers are forgotten",
            {"HTTP/1.1 100 Continue\r\n", "Location: /early\r\n", "Content-Encoding: gzip\r\n",
             "Content-Length: 5\r\n", "\r\n", "HTTP/1.1 302 Found\r\n", "location: /later\r\n",
             "\r\n"},
            {4, 7},
            302,
            "/later",
            std::nullopt,
            false,
            {}},
           {"first Location, last valid Content-Length, last Content-Encoding",
            {"HTTP/1.1 200 OK\r\n", "LOCATION: /a\r\n", "location: /b\r\n",
             "content-length: 10\r\n", "CONTENT-LENGTH: 20\r\n", "Content-Length: x\r\n",
             "Content-Encoding: identity\r\n", "content-encoding: GZIP\r\n", "\r\n"},
            {8},
            200,
            "/a",
            20,
            true,
            {}},
           {"blanks around values, malformed names",
            {"HTTP/1.1 200 OK\r\n", "Location: \t /x \t\r\n", "Content-Length : 5\r\n",
             "Content-Length: 5 5\r\n", " Content-Encoding: gzip\r\n", "no colon\r\n",
             "X-Empty:\r\n", " \t\r\n"},
            {7},
            200,
            "/x",
            std::nullopt,
            false,
            {{"x-empty", ""}, {"no colon", std::nullopt}}},
           {"lines outside a head",
            {"Location: /before\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n", "\n",
             "X-Trailer: t\r\n", "\r\n"},
            {3},
            404,
            std::nullopt,
            std::nullopt,
            false,
            {{"X-Trailer", std::nullopt}}},
           {"status line without a code", {"HTTP/1.1\r\n", "\r\n"}, {1}, 0, {}, {}, false, {}},
           {"HTTP/2 status line", {"HTTP/2 204\r\n", "\r\n"}, {1}, 204, {}, {}, false, {}},
       }) {
    ResponseHead head;
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      if (head.feed(c.lines[i])) ends.push_back(i);
    EXPECT_EQ(ends, c.ends) << c.name;
    EXPECT_EQ(head.status(), c.status) << c.name;
    EXPECT_EQ(head.location(), c.location) << c.name;
    EXPECT_EQ(head.contentLength(), c.contentLength) << c.name;
    EXPECT_EQ(head.gzipCoded(), c.gzip) << c.name;
    for (const auto& [field, value] : c.fields) EXPECT_EQ(head.field(field), value) << c.name;
  }
}

}  // namespace
}  // namespace rpzgen
