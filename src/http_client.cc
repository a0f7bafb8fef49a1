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

#include "address_class.h"
#include "ascii.h"
#include "gzip_inflater.h"
#include "http_rules.h"
#include "quote.h"
#include "spare_pages.h"
#include "trust_store.h"
#include "version.h"

namespace rpzgen {
namespace {

using Clock = std::chrono::steady_clock;

// Redirects end after this many requests in one exchange.
constexpr int kMaxRequests = 10;
constexpr const char* kBodyTooLarge = "body exceeds the size limit of 256 MiB";
constexpr const char* kOutOfMemory = "out of memory while reading body";
static_assert(std::has_single_bit(kMaxBodyBytes), "the body grows in powers of two up to it");
// The first allocation of a body; from there it doubles.
constexpr std::size_t kFirstBodyCapacity = std::size_t{64} << 10;
// How long a poll of the transfer may sleep while nothing happens.
constexpr long kMaxPollMs = 1000;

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

// One part of a parsed URL (CURLUPART_URL: the whole of it), or empty when it has none.
std::string urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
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
  return urlPart(copy.get(), CURLUPART_URL);
}

std::string hostPort(CURLU* url) {
  return urlPart(url, CURLUPART_HOST) + ":" + urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Grows `body` to `capacity` bytes (bad_alloc when it cannot), in huge pages where it is big: a
// list of megabytes is then written at the cost of one page fault per 2 MiB instead of per 4 KiB.
void reserveBodyCapacity(std::string& body, std::size_t capacity) {
  body.reserve(capacity);
  adviseHugePages(body.data(), body.capacity());
}

// Appends `bytes` to `body` unless that passes kMaxBodyBytes; returns the cause when it cannot.
// The capacity grows in powers of two up to the limit, so the copy on the last growth holds
// half the limit twice and the whole body never costs much more than the limit.
std::optional<std::string> appendBody(std::string& body, std::string_view bytes) {
  if (bytes.size() > kMaxBodyBytes - body.size()) return kBodyTooLarge;
  try {
    if (const std::size_t needed = body.size() + bytes.size(); needed > body.capacity())
      reserveBodyCapacity(body, std::bit_ceil(std::max(needed, kFirstBodyCapacity)));
    body.append(bytes);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return std::nullopt;
}

// Sets aside room for a body of about `bytes`, in the powers of two that appendBody grows in and
// within the limit; without the memory the body grows as it arrives instead.
void reserveBody(std::string& body, std::uint64_t bytes) {
  try {
    reserveBodyCapacity(body, std::bit_ceil(static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                  bytes, kFirstBodyCapacity, kMaxBodyBytes))));
  } catch (const std::bad_alloc&) {
  }
}

// The sockets libcurl opens, so that the TCP connection and the TLS handshake can be timed
// apart (libcurl reports a connection as made only once its TLS handshake is done too), and
// so that every address the exchange connects to is checked. It outlives the transfers, since
// libcurl closes pooled connections when it is cleaned up.
struct SocketTracker {
  std::vector<curl_socket_t> open;
  std::vector<curl_socket_t> thisHop;      // those opened for the current request
  std::optional<AddressClass> firstClass;  // where the exchange's first connection went
  std::optional<std::string> refusal;      // why an address of the current request was refused

  void startHop() {
    thisHop.clear();
    refusal.reset();
  }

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

// One request of the exchange: what it sends, and what libcurl's callbacks make of the answer.
// It stays where it is while its transfer runs, since the callbacks hold its address.
struct Hop {
  Hop(SocketTracker& tracker, Slist headerLines, bool isHeadRequest)
      : sockets(tracker), requestHeaders(std::move(headerLines)), headRequest(isHeadRequest) {}

  SocketTracker& sockets;        // where the request's sockets are opened (onOpenSocket)
  Slist requestHeaders;          // the request's header lines, which libcurl reads as it sends
  bool headRequest;              // the answer has no body, whatever its length says
  bool connectionReady = false;  // connection (and TLS) set up, the request is being sent
  ResponseHead head;
  bool redirect = false;     // a redirect answer, whose transfer was ended at its head
  bool bodyFollows = false;  // the final answer's head is complete and its body follows
  std::unique_ptr<GzipInflater> inflater;  // for a gzip-coded body, inflated as it arrives
  std::string body;
  std::optional<std::string> error;   // why a callback ended the transfer
  char detail[CURL_ERROR_SIZE] = {};  // libcurl's own words for a failure
};

// Decides, once an answer's head is complete, whether and how its body is taken in; false ends
// the transfer there.
bool onHeadEnd(Hop& hop) {
  const int status = hop.head.status();
  if (status < 200) return true;  // an interim answer: the real one follows
  if (isRedirectStatus(status, hop.head.location().has_value())) {
    hop.redirect = true;  // nothing of a redirect's body is needed
    return false;
  }
  hop.bodyFollows = true;
  if (status == 304) return true;  // "not modified" has no body, whatever its fields say
  const std::optional<std::int64_t> declared = hop.head.contentLength();
  if (hop.head.gzipCoded()) {
    // Inflated here rather than by libcurl: libcurl accepts a stream that stops short of its
    // end when the message itself is complete, which would pass a silently partial list on
    // as a whole one.
    hop.inflater = std::make_unique<GzipInflater>(
        [&hop](std::string_view bytes) { return appendBody(hop.body, bytes); });
    // The declared length is that of the compressed bytes. List text inflates to about four
    // times its gzip size: room for that at once spares the copies of growing into it, and
    // room that no byte reaches is never touched.
    if (declared && *declared > 0) reserveBody(hop.body, static_cast<std::uint64_t>(*declared) * 4);
    return true;
  }
  if (declared && !hop.headRequest && static_cast<std::uint64_t>(*declared) > kMaxBodyBytes) {
    hop.error = kBodyTooLarge;  // nothing of it is read
    return false;
  }
  if (declared && *declared > 0) reserveBody(hop.body, static_cast<std::uint64_t>(*declared));
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t length = size * count;
  if (hop->bodyFollows) return length;  // trailers of a chunked body
  try {
    if (!hop->head.feed(std::string_view(data, length))) return length;
    return onHeadEnd(*hop) ? length : 0;
  } catch (const std::bad_alloc&) {
    hop->error = kOutOfMemory;
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::string_view bytes(data, size * count);
  std::optional<std::string> cause =
      hop->inflater ? hop->inflater->feed(bytes) : appendBody(hop->body, bytes);
  if (!cause) return bytes.size();
  hop->error = std::move(cause);
  return 0;
}

// Every socket of the exchange is opened here, for the request of `user` (a Hop), after each
// hop and each address a name gave: a list host that answers from the Internet must not lead
// the download to the host itself or the networks beside it.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  SocketTracker& tracker = static_cast<Hop*>(user)->sockets;
  const auto* peer = reinterpret_cast<const sockaddr*>(&address->addr);
  const std::optional<AddressClass> kind = classifyAddress(peer, address->addrlen);
  if (!kind) return CURL_SOCKET_BAD;
  if (!tracker.firstClass) {
    tracker.firstClass = kind;
  } else if (!connectionAllowed(*tracker.firstClass, *kind)) {
    try {
      tracker.refusal = std::string(addressClassName(*kind)) + " address " +
                        addressText(peer, address->addrlen) +
                        " refused: the exchange began at a public address";
    } catch (const std::bad_alloc&) {
    }
    return CURL_SOCKET_BAD;
  }
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    tracker.open.push_back(fd);
    tracker.thisHop.push_back(fd);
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
      std::optional<std::string> line = requestHeaderLine(name, value);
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

FetchResult failure(std::string text) { return FetchResult{{}, std::move(text), false, {}}; }

// Sets up `easy` for one request to `url` (a TLS one when `tls`); `hop`, the callbacks' target,
// must outlive the handle.
void setUpTransfer(CURL* e, CURLU* url, bool tls, const HTTPTransport& transport,
                   const std::string& agent, Hop& hop) {
  curl_easy_setopt(e, CURLOPT_CURLU, url);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Whatever older version the host's OpenSSL configuration would still take.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Asked for by hand and inflated in onBody (see GzipInflater); libcurl decodes nothing.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hop.requestHeaders.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.detail);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnectionReady);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
  // A pooled connection is closed after its hop is gone, by the tracker.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &hop.sockets);
  // The set-up limits are enforced by awaitTransfer, phase by phase; libcurl's own would cover
  // the TCP connection and the TLS handshake together.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  const std::int64_t idle = transport.timeouts.idle;
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(idle > 0 ? std::min<std::int64_t>(idle, INT_MAX) : INT_MAX));
  if (tls && transport.trust) transport.trust->applyTo(e);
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

// The limits that can end the wait for a transfer.
enum class TimeLimit {
  kExchange,  // the whole exchange's
  kConnect,   // the TCP connection's
  kTls,       // the TLS handshake's
};

// A moment at which a limit ends the wait.
struct Deadline {
  Clock::time_point at;
  TimeLimit limit;
};

// The limits on one request's transfer: the whole exchange's (`exchangeEnd`), and until the
// connection is ready, the TCP connection's and then, over TLS, the handshake's, each timed
// from the start of its own phase.
class HopDeadlines {
 public:
  HopDeadlines(const ClientTimeouts& limits, std::optional<Clock::time_point> exchangeEnd, bool tls)
      : limits_(limits), exchangeEnd_(exchangeEnd), tls_(tls) {}

  // The deadline the wait is held to at `now`, which ends it once `now` has reached it; none
  // while no limit applies. The whole exchange's, once passed, comes before those of the phases.
  std::optional<Deadline> next(Clock::time_point now, const Hop& hop) {
    std::optional<Deadline> exchange;
    if (exchangeEnd_) exchange = Deadline{*exchangeEnd_, TimeLimit::kExchange};
    if (hop.connectionReady || (exchange && now >= exchange->at)) return exchange;
    if (!tcpConnected_ && hop.sockets.hopConnected()) {
      tcpConnected_ = true;
      phaseStart_ = now;
    }
    std::optional<Deadline> phase;
    if (!tcpConnected_ && limits_.connect > 0) {
      phase = Deadline{phaseStart_ + limitOf(limits_.connect), TimeLimit::kConnect};
    } else if (tcpConnected_ && tls_ && limits_.tls > 0) {
      phase = Deadline{phaseStart_ + limitOf(limits_.tls), TimeLimit::kTls};
    }
    if (phase && (!exchange || phase->at < exchange->at)) return phase;
    return exchange;
  }

 private:
  const ClientTimeouts& limits_;
  std::optional<Clock::time_point> exchangeEnd_;
  bool tls_;
  bool tcpConnected_ = false;  // a socket of the request got through: the handshake is timed
  Clock::time_point phaseStart_ = Clock::now();
};

// How waiting for one transfer ended: with libcurl's result, or before it, at a time limit or
// at a failure of the multi handle.
struct Waited {
  CURLcode code = CURLE_OK;
  std::optional<TimeLimit> timedOut;
  std::optional<std::string> failed;
};

// Drives the transfer of `e` until it ends, a limit of `deadlines` ends it or libcurl fails.
Waited awaitTransfer(CURLM* multi, CURL* e, const Hop& hop, HopDeadlines& deadlines) {
  for (;;) {
    int running = 0;
    Waited waited;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      waited.failed = std::string("http client: ") + curl_multi_strerror(mc);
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
    const std::optional<Deadline> next = deadlines.next(now, hop);
    if (next && now >= next->at) {
      waited.timedOut = next->limit;
      return waited;
    }
    long waitMs = kMaxPollMs;
    if (next) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next->at - now).count() + 1;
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
  FetchResult answer(Hop& hop, CURLcode code, CURL* e) const;
  // The cause reported when `limit` ended the wait for `hop`.
  std::string timeLimitCause(TimeLimit limit, const Hop& hop) const;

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
  for (auto& [name, value] : conditionalFields(client_.IfChanged))
    headers_.values[name] = std::move(value);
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

  // The callbacks' target comes first, so that it outlives the handle.
  Hop hop(sockets, std::move(headerList), !sendBody_ && verb_ == "HEAD");
  Easy easy(curl_easy_init());
  if (!easy) return failure("http client: out of memory");
  CURL* e = easy.get();
  setUpTransfer(e, current_.get(), tls, *client_.Client, agent_, hop);
  setMethod(e, verb_, sendBody_ ? &*client_.Body : nullptr);

  if (curl_multi_add_handle(multi, e) != CURLM_OK)
    return sendFailed("http client: cannot start the transfer");
  sockets.startHop();
  HopDeadlines deadlines(limits_, requestDeadline_, tls);
  const Waited waited = awaitTransfer(multi, e, hop, deadlines);
  curl_multi_remove_handle(multi, e);

  if (waited.failed) return sendFailed(*waited.failed);
  if (waited.timedOut) {
    std::string cause = timeLimitCause(*waited.timedOut, hop);
    // Once the body is being read, the exchange's limit ends a read, not the request.
    if (*waited.timedOut == TimeLimit::kExchange && hop.bodyFollows) return failure(cause);
    return sendFailed(cause);
  }
  if (hop.error) return failure(*hop.error);
  if (hop.redirect) {
    easy.reset();  // it refers to the current URL, which is about to be replaced
    return follow(hop, number, tls);
  }
  // libcurl tries the next address of a name after a refused one; only when none connects is
  // the refusal the cause.
  if (waited.code == CURLE_COULDNT_CONNECT && sockets.refusal)
    return sendFailed("connect to " + hostPort(current_.get()) + ": " + *sockets.refusal);
  return answer(hop, waited.code, e);
}

std::string Exchange::timeLimitCause(TimeLimit limit, const Hop& hop) const {
  switch (limit) {
    case TimeLimit::kExchange:
      return "client time limit of " + secondsText(limits_.request) + " exceeded " +
             (hop.bodyFollows ? "while reading body" : "while awaiting response headers");
    case TimeLimit::kConnect:
      return "connect to " + hostPort(current_.get()) + ": client connect time limit of " +
             secondsText(limits_.connect) + " exceeded";
    case TimeLimit::kTls:
      return "TLS handshake with " + hostPort(current_.get()) +
             " timed out: client TLS handshake time limit of " + secondsText(limits_.tls) +
             " exceeded";
  }
  return {};
}

std::optional<FetchResult> Exchange::follow(const Hop& hop, int number, bool tls) {
  const std::optional<std::string_view> target = hop.head.location();
  if (!target)
    return sendFailed(std::to_string(hop.head.status()) + " response missing Location header");
  const std::string location(*target);
  Url next(curl_url_dup(current_.get()));
  if (!next) return failure("http client: out of memory");
  if (CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, location.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK)
    return sendFailed("failed to parse Location header " + quote(location) + ": " +
                      curl_url_strerror(rc));
  if (number >= kMaxRequests) {
    currentText_ = location;
    return sendFailed("stopped after 10 redirects");
  }
  // Anyone on the path could answer a plain request in the list's name.
  if (tls && lowerAscii(urlPart(next.get(), CURLUPART_SCHEME)) == "http")
    return sendFailed("refused redirect from https to http " +
                      quote(maskPassword(urlPart(next.get(), CURLUPART_URL))));
  headers_.values["Referer"] = refererFor(current_.get());
  if (!sameHostOrSubdomain(urlPart(next.get(), CURLUPART_HOST), initialHost_))
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
      headers_.values.erase(name);
  current_ = std::move(next);
  currentText_ = urlPart(current_.get(), CURLUPART_URL);
  verb_ = "GET";
  sendBody_ = false;
  return std::nullopt;
}

FetchResult Exchange::answer(Hop& hop, CURLcode code, CURL* e) const {
  if (code != CURLE_OK) {
    std::string cause = describe(code, hop.detail, e, current_.get());
    // Once the answer's headers are in, the failure is one of reading its body.
    if (hop.bodyFollows) return failure(std::move(cause));
    return sendFailed(cause);
  }
  // Only a request that asked whether the resource changed takes "not modified" for an answer.
  if (hop.head.status() == 304 && !client_.IfChanged.empty())
    return FetchResult{{}, std::nullopt, true, validatorsOf(hop.head)};
  if (hop.inflater)
    if (std::optional<std::string> cause = hop.inflater->finish()) return failure(*cause);
  if (hop.head.status() < 200 || hop.head.status() > 299)
    return failure("non-successful status code received [" + std::to_string(hop.head.status()) +
                   "]");
  // The rest of the last huge page and the room no byte reached go back now.
  releaseSpareCapacity(hop.body);
  return FetchResult{std::move(hop.body), std::nullopt, false, validatorsOf(hop.head)};
}

std::once_flag libraryOnce;

}  // namespace

void initHttpLibrary() {
  std::call_once(libraryOnce, [] {
    // libcurl would append every TLS secret to the file this names, and reads it only here.
    std::optional<std::string> keyLog;
    if (const char* file = std::getenv("SSLKEYLOGFILE")) keyLog = file;
    unsetenv("SSLKEYLOGFILE");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (keyLog) setenv("SSLKEYLOGFILE", keyLog->c_str(), 1);
    // A peer that closes its side must never end the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

HTTPClient DefaultClient(const ClientTimeouts& timeouts) {
  initHttpLibrary();
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  HTTPTransport transport{
      timeouts, sharedTrustStore(file != nullptr ? file : "", dirs != nullptr ? dirs : "")};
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
