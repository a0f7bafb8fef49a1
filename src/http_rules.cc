// SPDX-License-Identifier: MIT
#include "http_rules.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ascii.h"

namespace rpzgen {
namespace {

// The sizes are compared first because this form of std::equal reads as many characters from `b`
// as `a` holds and would run past a shorter `b`.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// A header value without the blanks around it, and without the line break it arrived with.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The number that starts `text` after any white space, read as atoi reads it; 0 without one.
int leadingNumber(std::string_view text) {
  // strchr also finds the terminating zero of its set, so a zero byte in `text` needs the second
  // test to stop the skipping.
  while (!text.empty() && std::strchr(" \t\n\v\f\r", text.front()) != nullptr &&
         text.front() != '\0')
    text.remove_prefix(1);
  // from_chars accepts a minus sign but no plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int number = 0;
  // Without digits, or with a number too large for int, from_chars leaves `number` at 0. Text
  // after the digits is ignored: "200 OK" gives 200.
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

}  // namespace

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isValidMethod(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// "GET" and "get" both become "Get".
std::string methodWord(std::string_view method) {
  std::string word = lowerAscii(method);
  if (!word.empty()) word[0] = asciiUpper(word[0]);
  return word;
}

// "content-TYPE" becomes "Content-Type": a letter is raised at the start and after each hyphen,
// and lowered elsewhere. A name with a non-token character comes back unchanged.
std::string canonicalHeaderName(std::string_view name) {
  for (char c : name)
    if (!isTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  std::string result(name);
  bool upper = true;
  for (char& c : result) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return result;
}

std::optional<std::string> requestHeaderLine(std::string_view name, std::string_view value) {
  // The explicit length keeps the zero byte in the set. A line break would start another header
  // line, and a colon would end the name early.
  if (name.empty() || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos)
    return std::nullopt;
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  std::string line(name);
  // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove the
  // header.
  if (trimmed(value).empty()) return line + ";";
  return line + ": " + std::string(value);
}

std::optional<std::int64_t> contentLengthValue(std::string_view value) {
  // At most 18 digits pass, so the sum below stays under 10^18 and cannot overflow.
  if (value.empty() || value.size() >= 19) return std::nullopt;
  std::int64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + (c - '0');
  }
  return length;
}

bool isGzipCoding(std::string_view value) { return equalsIgnoringAsciiCase(value, "gzip"); }

// 301, 302 and 303 count even without a Location; 307 and 308 need one.
bool isRedirectStatus(int status, bool hasLocation) {
  return status == 301 || status == 302 || status == 303 ||
         ((status == 307 || status == 308) && hasLocation);
}

// The dot test keeps "badexample.com" from matching "example.com", while "a.example.com" does. The
// relation runs one way: a parent domain does not match its subdomain.
bool sameHostOrSubdomain(std::string_view host, std::string_view initial) {
  if (sameIgnoringCase(host, initial)) return true;
  return host.size() > initial.size() &&
         sameIgnoringCase(host.substr(host.size() - initial.size()), initial) &&
         host[host.size() - initial.size() - 1] == '.';
}

std::string maskPassword(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' and the first colon bound the password, so one that itself contains either
  // character is masked whole.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, start + colon + 1));
  masked += "***";
  masked += url.substr(start + at);
  return masked;
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Adding to `i` rather than subtracting from the size avoids unsigned wrap-around on inputs
  // shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // The casts stop bytes above 127 from spreading sign bits. "Man" yields the indexes 19, 22, 5
    // and 46, hence "TWFu".
    auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]) << 16 |
                                        static_cast<unsigned char>(data[i + 1]) << 8 |
                                        static_cast<unsigned char>(data[i + 2]));
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes remain: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]) << 16);
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1]) << 8);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Returns true just for the blank line that closes a header block. Each status line discards the
// earlier fields, so after a redirect the last answer's head remains. Lines between a closed block
// and the next status line are ignored.
bool ResponseHead::feed(std::string_view line) {
  if (line.size() > 5 && line.substr(0, 5) == "HTTP/") {
    open_ = true;
    fields_.clear();
    const std::size_t space = line.find(' ');
    status_ = space == std::string_view::npos ? 0 : leadingNumber(line.substr(space + 1));
    return false;
  }
  if (!open_) return false;
  if (trimmed(line).empty()) {
    open_ = false;
    return true;
  }
  // A line without a colon, such as a folded continuation, names no field.
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos)
    fields_.push_back(
        {std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1)))});
  return false;
}

// The first field of that name wins. The view points into the stored fields, so use it before the
// next `feed`.
std::optional<std::string_view> ResponseHead::field(std::string_view name) const {
  for (const Field& f : fields_)
    if (sameIgnoringCase(f.name, name)) return f.value;
  return std::nullopt;
}

// The last well-formed value wins; malformed ones are skipped, so "10" followed by "x" gives 10.
std::optional<std::int64_t> ResponseHead::contentLength() const {
  std::optional<std::int64_t> length;
  for (const Field& f : fields_)
    if (sameIgnoringCase(f.name, "Content-Length"))
      if (std::optional<std::int64_t> declared = contentLengthValue(f.value)) length = declared;
  return length;
}

// The last Content-Encoding decides, even when it is not gzip: "gzip" followed by "br" gives
// false.
bool ResponseHead::gzipCoded() const {
  bool gzip = false;
  for (const Field& f : fields_)
    if (sameIgnoringCase(f.name, "Content-Encoding")) gzip = isGzipCoding(f.value);
  return gzip;
}

}  // namespace rpzgen
