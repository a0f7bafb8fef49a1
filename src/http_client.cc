// SPDX-License-Identifier: MIT
#include "http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "gzip_inflater.h"
#include "quote.h"
#include "version.h"

namespace rpzgen {
namespace {

using Clock = std::chrono::steady_clock;

// Redirects end after this many requests in one exchange.
constexpr int kMaxRequests = 10;
// A decoded body may not grow past this size: the largest real list is about 10 MB, and a
// body without end or a small gzip member that inflates without bound must not exhaust the
// memory of the name server's host.
constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
constexpr const char* kBodyTooLarge = "body exceeds the size limit of 256 MiB";
static_assert(std::has_single_bit(kMaxBodyBytes), "the body grows in powers of two up to it");
// The first allocation of a body; from there it doubles.
constexpr std::size_t kFirstBodyCapacity = std::size_t{64} << 10;
// How long a poll of the transfer may sleep while nothing happens.
constexpr long kMaxPollMs = 1000;

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isValidMethod(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = asciiLower(c);
  return result;
}

// "GET" -> "Get": the verb that starts an error text.
std::string methodWord(std::string_view method) {
  std::string word = lowerAscii(method);
  if (!word.empty()) word[0] = asciiUpper(word[0]);
  return word;
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]) << 16 |
                                        static_cast<unsigned char>(data[i + 1]) << 8 |
                                        static_cast<unsigned char>(data[i + 2]));
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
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

// The URL as it may appear in an error text: a password in it is replaced by "***".
std::string maskPassword(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, start + colon + 1));
  masked += "***";
  masked += url.substr(start + at);
  return masked;
}

// A limit in seconds as a duration; any limit beyond a century is as good as none and must
// not overflow the clock.
std::chrono::seconds limitOf(std::int64_t seconds) {
  return std::chrono::seconds(std::min<std::int64_t>(seconds, std::int64_t{100} * 365 * 86400));
}

std::string secondsText(std::int64_t seconds) { return std::to_string(seconds) + "s"; }

// Frees a libcurl object with the clean-up function made for it.
template <auto kFree>
struct CurlFree {
  template <typename T>
  void operator()(T* object) const {
    kFree(object);
  }
};
using Url = std::unique_ptr<CURLU, CurlFree<curl_url_cleanup>>;
using Slist = std::unique_ptr<curl_slist, CurlFree<curl_slist_free_all>>;
using Easy = std::unique_ptr<CURL, CurlFree<curl_easy_cleanup>>;
using Multi = std::unique_ptr<CURLM, CurlFree<curl_multi_cleanup>>;

// One part of a parsed URL, or empty when it has none.
std::string urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string result(value);
  curl_free(value);
  return result;
}

std::string urlText(CURLU* url) {
  char* value = nullptr;
  if (curl_url_get(url, CURLUPART_URL, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string result(value);
  curl_free(value);
  return result;
}

// The previous URL as a Referer: without user information or fragment.
std::string refererFor(CURLU* url) {
  Url copy(curl_url_dup(url));
  if (!copy) return {};
  curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return urlText(copy.get());
}

// Credentials and cookies go along on a redirect only to the first host or its subdomains.
bool sameOrSubdomain(const std::string& host, const std::string& initial) {
  std::string h = lowerAscii(host), i = lowerAscii(initial);
  if (h == i) return true;
  return h.size() > i.size() && h.compare(h.size() - i.size(), i.size(), i) == 0 &&
         h[h.size() - i.size() - 1] == '.';
}

std::string hostPort(CURLU* url) {
  std::string host = urlPart(url, CURLUPART_HOST);
  char* port = nullptr;
  std::string portText;
  if (curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    portText = port;
    curl_free(port);
  }
  return host + ":" + portText;
}

// Appends `bytes` to `body` unless that passes kMaxBodyBytes; returns the cause when it cannot.
// The capacity grows in powers of two up to the limit, so the copy on the last growth holds
// half the limit twice and the whole body never costs much more than the limit.
std::optional<std::string> appendBody(std::string& body, std::string_view bytes) {
  if (bytes.size() > kMaxBodyBytes - body.size()) return kBodyTooLarge;
  try {
    if (const std::size_t needed = body.size() + bytes.size(); needed > body.capacity())
      body.reserve(std::bit_ceil(std::max(needed, kFirstBodyCapacity)));
    body.append(bytes);
  } catch (const std::bad_alloc&) {
    return "out of memory while reading body";
  }
  return std::nullopt;
}

// Sets aside room for a body of about `bytes`, in the powers of two that appendBody grows in and
// within the limit; without the memory the body grows as it arrives instead.
void reserveBody(std::string& body, std::uint64_t bytes) {
  try {
    body.reserve(std::bit_ceil(static_cast<std::size_t>(
        std::clamp<std::uint64_t>(bytes, kFirstBodyCapacity, kMaxBodyBytes))));
  } catch (const std::bad_alloc&) {
  }
}

// What one request of the exchange saw, filled in by libcurl's callbacks.
struct Hop {
  int status = 0;
  bool inHeaders = false;     // between a status line and its blank line
  bool finalHeaders = false;  // the answer's headers are complete and its body follows
  bool redirect = false;      // a redirect answer, whose transfer was ended at its headers
  bool outOfMemory = false;
  bool connectionReady = false;  // connection (and TLS) set up, the request is being sent
  bool headRequest = false;      // the answer has no body, whatever its length says
  std::optional<std::string> location;
  std::optional<std::int64_t> contentLength;
  bool gzipCoded = false;  // Content-Encoding: gzip, so the body is inflated as it arrives
  std::unique_ptr<GzipInflater> inflater;
  std::optional<std::string> bodyError;  // why the body could not be taken in
  std::string body;
};

bool headerIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (asciiLower(line[i]) != asciiLower(name[i])) return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// A 301, 302 or 303 answer is a redirect even without a Location, which is then an error.
bool isRedirectStatus(int status, bool hasLocation) {
  return status == 301 || status == 302 || status == 303 ||
         ((status == 307 || status == 308) && hasLocation);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t length = size * count;
  if (hop->finalHeaders) return length;  // trailers of a chunked body
  std::string_view line(data, length);
  if (line.size() > 5 && line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim (1xx) answer's headers are forgotten.
    hop->inHeaders = true;
    hop->location.reset();
    hop->contentLength.reset();
    hop->gzipCoded = false;
    std::size_t space = line.find(' ');
    hop->status = space == std::string_view::npos ? 0 : std::atoi(line.data() + space + 1);
    return length;
  }
  if (!hop->inHeaders) return length;
  if (trimmed(line).empty()) {
    hop->inHeaders = false;
    if (hop->status < 200) return length;
    if (isRedirectStatus(hop->status, hop->location.has_value())) {
      hop->redirect = true;
      return 0;  // nothing of a redirect's body is needed: end this transfer here
    }
    hop->finalHeaders = true;
    if (hop->gzipCoded) {
      // Inflated here rather than by libcurl: libcurl accepts a stream that stops short of its
      // end when the message itself is complete, which would pass a silently partial list on
      // as a whole one.
      try {
        hop->inflater = std::make_unique<GzipInflater>(
            [hop](std::string_view bytes) { return appendBody(hop->body, bytes); });
      } catch (const std::bad_alloc&) {
        hop->outOfMemory = true;
        return 0;
      }
      // The declared length is that of the compressed bytes. List text inflates to about four
      // times its gzip size: room for that at once spares the copies of growing into it, and
      // room that no byte reaches is never touched.
      if (hop->contentLength && *hop->contentLength > 0) {
        reserveBody(hop->body, static_cast<std::uint64_t>(*hop->contentLength) * 4);
      }
      return length;
    }
    if (hop->contentLength && !hop->headRequest &&
        static_cast<std::uint64_t>(*hop->contentLength) > kMaxBodyBytes) {
      hop->bodyError = kBodyTooLarge;  // nothing of it is read
      return 0;
    }
    if (hop->contentLength && *hop->contentLength > 0) {
      reserveBody(hop->body, static_cast<std::uint64_t>(*hop->contentLength));
    }
    return length;
  }
  if (headerIs(line, "Location") && !hop->location) {
    hop->location = std::string(trimmed(line.substr(9)));
  } else if (headerIs(line, "Content-Length")) {
    std::string_view value = trimmed(line.substr(15));
    std::int64_t n = 0;
    bool ok = !value.empty() && value.size() < 19;
    for (char c : value) {
      if (c < '0' || c > '9') ok = false;
      n = n * 10 + (c - '0');
    }
    if (ok) hop->contentLength = n;
  } else if (headerIs(line, "Content-Encoding")) {
    hop->gzipCoded = lowerAscii(trimmed(line.substr(17))) == "gzip";
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t length = size * count;
  if (hop->inflater) {
    hop->bodyError = hop->inflater->feed(std::string_view(data, length));
    return hop->bodyError ? 0 : length;
  }
  hop->bodyError = appendBody(hop->body, std::string_view(data, length));
  return hop->bodyError ? 0 : length;
}

// The sockets libcurl opens, so that the TCP connection and the TLS handshake can be timed
// apart: libcurl reports a connection as made only once its TLS handshake is done too. It
// outlives the transfers, since libcurl closes pooled connections when it is cleaned up.
struct SocketTracker {
  std::vector<curl_socket_t> open;
  std::vector<curl_socket_t> thisHop;  // those opened for the current request

  // Whether one of the current request's sockets has finished its TCP handshake.
  bool hopConnected() const {
    for (curl_socket_t fd : thisHop) {
      tcp_info info{};
      socklen_t length = sizeof info;
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
          info.tcpi_state != TCP_SYN_SENT && info.tcpi_state != TCP_CLOSE)
        return true;
    }
    return false;
  }
};

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* tracker = static_cast<SocketTracker*>(user);
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    tracker->open.push_back(fd);
    tracker->thisHop.push_back(fd);
  } catch (const std::bad_alloc&) {
    close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* tracker = static_cast<SocketTracker*>(user);
  std::erase(tracker->open, fd);
  std::erase(tracker->thisHop, fd);
  return close(fd);
}

int onConnectionReady(void* user, char*, char*, int, int) {
  static_cast<Hop*>(user)->connectionReady = true;
  return CURL_PREREQFUNC_OK;
}

// The cause for a transfer that libcurl ended with `code`.
std::string describe(CURLcode code, const char* detail, CURL* easy, CURLU* url) {
  std::string text = detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "lookup " + urlPart(url, CURLUPART_HOST) + ": could not resolve host name";
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      std::string reason =
          osErrno != 0 ? lowerAscii(std::strerror(static_cast<int>(osErrno))) : text;
      return "connect to " + hostPort(url) + ": " + reason;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: certificate verify failed: " + text;
    case CURLE_SSL_CONNECT_ERROR:
      return "tls: handshake failed: " + text;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return "tls: " + text;
    case CURLE_GOT_NOTHING:
      return "server closed the connection without sending a response";
    case CURLE_PARTIAL_FILE:
      return "unexpected end of body: " + text;
    case CURLE_BAD_CONTENT_ENCODING:
      return "cannot decode body: " + text;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "malformed HTTP response: " + text;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "connection failed: " + text;
    default:
      return text;
  }
}

// Builds "Name: value" lines for libcurl, which reads "Name:" as "drop this header" and
// wants "Name;" for an empty value.
std::optional<std::string> headerLine(const std::string& name, const std::string& value) {
  if (name.empty() || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos)
    return std::nullopt;
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  if (trimmed(value).empty()) return name + ";";
  return name + ": " + value;
}

// Ordered request header lines; the client's own defaults are kept out unless replaced.
struct HeaderSet {
  std::map<std::string, std::string> values;  // canonical name -> value

  bool has(const std::string& name) const { return values.count(name) != 0; }

  // Turns the set into libcurl's list, or names the header that cannot be sent.
  std::pair<Slist, std::string> render(bool withBody) const {
    Slist list;
    auto add = [&list](const std::string& line) {
      list.reset(curl_slist_append(list.release(), line.c_str()));
    };
    for (const auto& [name, value] : values) {
      std::optional<std::string> line = headerLine(name, value);
      if (!line) return {Slist(), name};
      add(*line);
    }
    // libcurl adds "Accept: */*" and, with a body, a form content type and "Expect" on its own.
    if (!has("Accept")) add("Accept:");
    if (withBody && !has("Content-Type")) add("Content-Type:");
    if (withBody && !has("Expect")) add("Expect:");
    return {std::move(list), std::string()};
  }
};

FetchResult failure(std::string text) { return FetchResult{{}, std::move(text)}; }

// Sets up `easy` for one request to `url` with the callbacks' targets (`hop`, `detail`,
// `sockets`), which must outlive the handle.
void setUpTransfer(CURL* e, CURLU* url, const HTTPTransport& transport, const std::string& agent,
                   curl_slist* headerList, Hop& hop, char* detail, SocketTracker& sockets) {
  curl_easy_setopt(e, CURLOPT_CURLU, url);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Asked for by hand and inflated in onBody (see GzipInflater); libcurl decodes nothing.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnectionReady);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &sockets);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &sockets);
  // The set-up limits are enforced by awaitTransfer, phase by phase; libcurl's own would cover
  // the TCP connection and the TLS handshake together.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  const std::int64_t idle = transport.timeouts.idle;
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(idle > 0 ? std::min<std::int64_t>(idle, INT_MAX) : INT_MAX));
  if (!transport.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, transport.caFile.c_str());
  if (!transport.caPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, transport.caPath.c_str());
}

// Sets the method of one request, and the body it sends if any.
void setMethod(CURL* e, const std::string& verb, const std::string* body) {
  if (body != nullptr) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    if (verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else if (verb == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (verb == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
}

// How waiting for one transfer ended.
struct Waited {
  CURLcode code = CURLE_OK;
  std::optional<std::string> timedOut;  // the cause, when one of the limits ended the transfer
  bool requestLimit = false;            // that limit was the whole exchange's
};

// Drives the transfer of `e` until it ends or a limit ends it: the whole exchange's
// (`requestDeadline`), and until the connection is ready, the TCP connection's and then, for
// `tls`, the handshake's, each timed from the start of its own phase.
Waited awaitTransfer(CURLM* multi, CURL* e, const Hop& hop, SocketTracker& sockets,
                     const ClientTimeouts& limits, std::optional<Clock::time_point> requestDeadline,
                     CURLU* url, bool tls) {
  const Clock::time_point hopStart = Clock::now();
  sockets.thisHop.clear();
  std::optional<Clock::time_point> tcpConnected;
  Waited waited;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      waited.timedOut = std::string("http client: ") + curl_multi_strerror(mc);
      return waited;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == e)
          waited.code = message->data.result;
      return waited;
    }
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next = requestDeadline;
    if (requestDeadline && now >= *requestDeadline) {
      waited.requestLimit = true;
      waited.timedOut =
          "client time limit of " + secondsText(limits.request) + " exceeded " +
          (hop.finalHeaders ? "while reading body" : "while awaiting response headers");
      return waited;
    }
    if (!hop.connectionReady) {
      if (!tcpConnected && sockets.hopConnected()) tcpConnected = now;
      std::optional<Clock::time_point> phaseEnd;
      if (!tcpConnected && limits.connect > 0) {
        phaseEnd = hopStart + limitOf(limits.connect);
        if (now >= *phaseEnd) {
          waited.timedOut = "connect to " + hostPort(url) + ": client connect time limit of " +
                            secondsText(limits.connect) + " exceeded";
          return waited;
        }
      } else if (tcpConnected && tls && limits.tls > 0) {
        phaseEnd = *tcpConnected + limitOf(limits.tls);
        if (now >= *phaseEnd) {
          waited.timedOut = "TLS handshake with " + hostPort(url) +
                            " timed out: client TLS handshake time limit of " +
                            secondsText(limits.tls) + " exceeded";
          return waited;
        }
      }
      if (phaseEnd && (!next || *phaseEnd < *next)) next = phaseEnd;
    }
    long waitMs = kMaxPollMs;
    if (next) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
      waitMs = static_cast<long>(std::clamp<std::int64_t>(ms, 1, kMaxPollMs));
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }
}

// One exchange: a request and the redirects it is answered with, up to the final answer.
class Exchange {
 public:
  explicit Exchange(const HTTPClient& client)
      : client_(client), limits_(client.Client->timeouts), sendBody_(client.Body.has_value()) {}

  // Checks the method and the URL and prepares the headers; the failure when they will not do.
  std::optional<FetchResult> begin(const std::string& url, const std::string& method);
  // Sends the requests, following redirects, and takes in the final answer.
  FetchResult run();

 private:
  // One request of the exchange; nullopt when it was a redirect to follow.
  std::optional<FetchResult> request(int number, CURLM* multi, SocketTracker& sockets);
  // Moves the exchange on to the redirect's target, or gives the failure that ends it.
  std::optional<FetchResult> follow(const Hop& hop, int number, bool tls);
  // What the final answer gives: its body, or why not.
  FetchResult answer(Hop& hop, CURLcode code, const char* detail, CURL* e) const;

  // A failure of the request itself, which names the method and the URL it went to.
  FetchResult sendFailed(const std::string& cause) const {
    return failure(op_ + " " + quote(maskPassword(currentText_)) + ": " + cause);
  }

  const HTTPClient& client_;
  const ClientTimeouts& limits_;
  std::string verb_;
  std::string op_;  // the verb as the first word of an error text
  bool sendBody_;
  Url current_;
  std::string currentText_;  // the URL that the next error text names
  HeaderSet headers_;
  std::string initialHost_;
  std::optional<Clock::time_point> requestDeadline_;
  std::string agent_ = std::string("rpzgen/") + kVersion;
};

std::optional<FetchResult> Exchange::begin(const std::string& url, const std::string& method) {
  verb_ = method.empty() ? "GET" : method;
  if (!isValidMethod(verb_)) return failure("invalid method " + quote(method));
  op_ = methodWord(verb_);

  current_.reset(curl_url());
  if (!current_) return failure("http client: out of memory");
  if (CURLUcode rc =
          curl_url_set(current_.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return failure("parse " + quote(maskPassword(url)) + ": " + curl_url_strerror(rc));
  // The request's own URL names the first request in an error text.
  currentText_ = url;

  headers_.values["Accept-Encoding"] = "gzip";
  if (!client_.Username.empty() && !client_.Password.empty())
    headers_.values["Authorization"] = "Basic " + base64(client_.Username + ":" + client_.Password);
  if (client_.Headers)
    for (const auto& [name, value] : *client_.Headers)
      headers_.values[canonicalHeaderName(name)] = value;

  initialHost_ = urlPart(current_.get(), CURLUPART_HOST);
  if (limits_.request > 0) requestDeadline_ = Clock::now() + limitOf(limits_.request);
  return std::nullopt;
}

FetchResult Exchange::run() {
  SocketTracker sockets;  // before `multi`, which closes its pooled sockets when it goes
  Multi multi(curl_multi_init());
  if (!multi) return failure("http client: out of memory");
  for (int number = 1;; ++number) {
    if (std::optional<FetchResult> result = request(number, multi.get(), sockets)) {
      return *std::move(result);
    }
  }
}

std::optional<FetchResult> Exchange::request(int number, CURLM* multi, SocketTracker& sockets) {
  const std::string scheme = lowerAscii(urlPart(current_.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return sendFailed("unsupported protocol scheme " + quote(scheme));
  if (urlPart(current_.get(), CURLUPART_HOST).empty()) return sendFailed("no host in request URL");
  const bool tls = scheme == "https";

  auto [headerList, badHeader] = headers_.render(sendBody_);
  if (!badHeader.empty())
    return sendFailed("header " + quote(badHeader) + " cannot be sent: its name or value " +
                      "holds a colon, a line break or a NUL byte");

  // The callbacks' targets come first, so that they outlive the handle.
  Hop hop;
  hop.headRequest = !sendBody_ && verb_ == "HEAD";
  char detail[CURL_ERROR_SIZE] = {};
  Easy easy(curl_easy_init());
  if (!easy) return failure("http client: out of memory");
  CURL* e = easy.get();
  setUpTransfer(e, current_.get(), *client_.Client, agent_, headerList.get(), hop, detail, sockets);
  setMethod(e, verb_, sendBody_ ? &*client_.Body : nullptr);

  if (curl_multi_add_handle(multi, e) != CURLM_OK)
    return sendFailed("http client: cannot start the transfer");
  const Waited waited =
      awaitTransfer(multi, e, hop, sockets, limits_, requestDeadline_, current_.get(), tls);
  curl_multi_remove_handle(multi, e);

  if (waited.timedOut) {
    if (waited.requestLimit && hop.finalHeaders) return failure(*waited.timedOut);
    return sendFailed(*waited.timedOut);
  }
  if (hop.outOfMemory) return failure("out of memory while reading body");
  if (hop.bodyError) return failure(*hop.bodyError);
  if (hop.redirect) {
    easy.reset();  // it refers to the current URL, which is about to be replaced
    return follow(hop, number, tls);
  }
  return answer(hop, waited.code, detail, e);
}

std::optional<FetchResult> Exchange::follow(const Hop& hop, int number, bool tls) {
  if (!hop.location)
    return sendFailed(std::to_string(hop.status) + " response missing Location header");
  Url next(curl_url_dup(current_.get()));
  if (!next) return failure("http client: out of memory");
  if (CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, hop.location->c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK)
    return sendFailed("failed to parse Location header " + quote(*hop.location) + ": " +
                      curl_url_strerror(rc));
  if (number >= kMaxRequests) {
    currentText_ = *hop.location;
    return sendFailed("stopped after 10 redirects");
  }
  const std::string nextScheme = lowerAscii(urlPart(next.get(), CURLUPART_SCHEME));
  if (tls && nextScheme == "http") {
    headers_.values.erase("Referer");
  } else {
    headers_.values["Referer"] = refererFor(current_.get());
  }
  if (!sameOrSubdomain(urlPart(next.get(), CURLUPART_HOST), initialHost_))
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
      headers_.values.erase(name);
  current_ = std::move(next);
  currentText_ = urlText(current_.get());
  verb_ = "GET";
  sendBody_ = false;
  return std::nullopt;
}

FetchResult Exchange::answer(Hop& hop, CURLcode code, const char* detail, CURL* e) const {
  if (code != CURLE_OK) {
    std::string cause = describe(code, detail, e, current_.get());
    // Once the answer's headers are in, the failure is one of reading its body.
    if (hop.finalHeaders) return failure(std::move(cause));
    return sendFailed(cause);
  }
  if (hop.inflater)
    if (std::optional<std::string> cause = hop.inflater->finish()) return failure(*cause);
  if (hop.status < 200 || hop.status > 299)
    return failure("non-successful status code received [" + std::to_string(hop.status) + "]");
  return FetchResult{std::move(hop.body), std::nullopt};
}

std::once_flag libraryOnce;

}  // namespace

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

void initHttpLibrary() {
  std::call_once(libraryOnce, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A peer that closes its side must never end the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

HTTPClient DefaultClient(const ClientTimeouts& timeouts) {
  initHttpLibrary();
  HTTPTransport transport{timeouts, {}, {}};
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) transport.caFile = file;
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr) transport.caPath = dirs;
  HTTPClient client;
  client.Client = std::make_shared<const HTTPTransport>(std::move(transport));
  return client;
}

FetchResult HTTPClient::Get(const std::string& url) const { return Do(url, "GET"); }

FetchResult HTTPClient::Do(const std::string& url, const std::string& method) const {
  if (!Client) return failure("http client: no transport set");
  initHttpLibrary();
  Exchange exchange(*this);
  if (std::optional<FetchResult> refused = exchange.begin(url, method)) return *std::move(refused);
  return exchange.run();
}

}  // namespace rpzgen
