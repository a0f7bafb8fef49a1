// SPDX-License-Identifier: MIT
// The rules of HTTP requests and answers that need no network: names, values, statuses and the
// head of an answer, kept apart from the libcurl code that only drives the transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rpzgen {

/// True for the bytes an HTTP token may hold: ASCII letters, digits and !#$%&'*+-.^_`|~.
bool isTokenChar(unsigned char c);

/// True when `method` is a non-empty token, as a request method must be.
bool isValidMethod(std::string_view method);

/// The method as the first word of an error text: "GET" becomes "Get".
std::string methodWord(std::string_view method);

/// The canonical form of a request header name: each letter that starts the name or follows a
/// hyphen in upper case, every other letter in lower case; a name holding any byte that is not
/// an HTTP token character is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

/// The request header line libcurl is given, "Name: value", or "Name;" for a blank value (libcurl
/// reads "Name:" as "drop this header"); nullopt when the line cannot be sent as one header: an
/// empty name, a name with a colon, a line break or a NUL byte, or a value with either of the last.
std::optional<std::string> requestHeaderLine(std::string_view name, std::string_view value);

/// The length a Content-Length value declares: 1 to 18 decimal digits and nothing else.
std::optional<std::int64_t> contentLengthValue(std::string_view value);

/// True when a Content-Encoding value is gzip, letter case aside.
bool isGzipCoding(std::string_view value);

/// Whether an answer with `status` is followed as a redirect: 301, 302 and 303 always (their
/// missing Location is then an error), 307 and 308 only with a Location.
bool isRedirectStatus(int status, bool hasLocation);

/// Whether credentials and cookies may go along on a redirect to `host`: it is `initial` or a
/// subdomain of it, letter case aside.
bool sameHostOrSubdomain(std::string_view host, std::string_view initial);

/// `url` as an error text may show it: a password in its user information becomes "***".
std::string maskPassword(std::string_view url);

/// The standard base64 encoding of `data`, with its "=" fill.
std::string base64(std::string_view data);

/// The status line and header fields of an answer, taken in line by line as they arrive.
class ResponseHead {
 public:
  /// Takes the next line as received, line break included, and says whether it was the blank
  /// line that ends a head. A status line starts a new head, forgetting those of interim
  /// answers; fields count only between it and its blank line.
  bool feed(std::string_view line);

  /// The code of the last status line; 0 before one, or when it holds none.
  int status() const { return status_; }

  /// The value of the first field called `name`, letter case aside, without the blanks around
  /// it; nullopt when the head has none.
  std::optional<std::string_view> field(std::string_view name) const;

  /// The redirect target: the first Location field.
  std::optional<std::string_view> location() const { return field("Location"); }

  /// The declared body length: that of the last Content-Length field holding a valid number.
  std::optional<std::int64_t> contentLength() const;

  /// Whether the body is gzip-coded, by the last Content-Encoding field.
  bool gzipCoded() const;

 private:
  struct Field {
    std::string name;
    std::string value;
  };

  int status_ = 0;
  bool open_ = false;  // between a status line and its blank line
  std::vector<Field> fields_;
};

}  // namespace rpzgen
