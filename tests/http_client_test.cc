// SPDX-License-Identifier: MIT
#include "http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bad_servers.h"
#include "support/files.h"
#include "support/gzip.h"
#include "support/mounts.h"
#include "support/private_net.h"
#include "support/test_server.h"
#include "trust_store.h"
#include "version.h"

namespace rpzgen {
namespace {

using testing::gzipped;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestCa;
using testing::TestRoute;
using testing::TestRoutes;
using testing::TestServer;
using testing::TestServerOptions;

constexpr ClientTimeouts kRoomy{10, 5, 5, 5};

FetchResult fetch(const std::string& url, const ClientTimeouts& timeouts = kRoomy) {
  return DefaultClient(timeouts).Get(url);
}

TestRoute bodyRoute(std::string body, int status = 200) {
  TestRoute route;
  route.status = status;
  route.body = std::move(body);
  return route;
}

TestRoute redirectRoute(std::string location, int status = 302) {
  TestRoute route;
  route.status = status;
  route.redirectTo = std::move(location);
  return route;
}

TestRoute echoRoute() {
  TestRoute route;
  route.echo = true;
  return route;
}

// How often a header line that starts with `name` followed by ":" appears in an echoed request.
int headerCount(const std::string& echo, const std::string& name) {
  int count = 0;
  for (std::size_t at = echo.find("\r\n" + name + ":"); at != std::string::npos;
       at = echo.find("\r\n" + name + ":", at + 1))
    ++count;
  return count;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }

  TestServer& serve(TestRoutes routes, std::string host = "127.0.0.1") {
    TestServerOptions options;
    options.host = std::move(host);
    options.routes = std::move(routes);
    servers_.push_back(std::make_unique<TestServer>(std::move(options)));
    return *servers_.back();
  }

  TestServer& serveTls(TestRoutes routes, const TestCa::Issued& certificate,
                       std::string alpn = "http/1.1") {
    TestServerOptions options;
    options.alpn = std::move(alpn);
    options.routes = std::move(routes);
    options.certFile = certificate.certFile;
    options.keyFile = certificate.keyFile;
    servers_.push_back(std::make_unique<TestServer>(std::move(options)));
    return *servers_.back();
  }

  // A client that trusts `ca` only.
  static HTTPClient trusting(const TestCa& ca, const ClientTimeouts& timeouts = kRoomy) {
    HTTPClient client = DefaultClient(timeouts);
    auto transport = std::make_shared<HTTPTransport>(*client.Client);
    transport->trust = std::make_shared<const TrustStore>(ca.caFile(), "");
    client.Client = transport;
    return client;
  }

  std::vector<std::unique_ptr<TestServer>> servers_;
};

TEST_F(HttpClientTest, StatusDecidesBetweenBodyAndError) {
  TestServer& server = serve({
      {"/200", bodyRoute("line one\nline two\n")},
      {"/empty", bodyRoute("")},
      {"/204", bodyRoute("", 204)},
      {"/299", bodyRoute("odd but fine\n", 299)},
      {"/300", bodyRoute("choices\n", 300)},
      {"/404", bodyRoute("<html>not here</html>\n", 404)},
      {"/500", bodyRoute("<html>broken</html>\n", 500)},
  });
  struct Case {
    std::string path;
    std::string body;
    std::optional<std::string> error;
  };
  for (const Case& c : std::vector<Case>{
           {"/200", "line one\nline two\n", std::nullopt},
           {"/empty", "", std::nullopt},
           {"/204", "", std::nullopt},
           {"/299", "odd but fine\n", std::nullopt},
           {"/300", "", "non-successful status code received [300]"},
           {"/404", "", "non-successful status code received [404]"},
           {"/500", "", "non-successful status code received [500]"},
       }) {
    FetchResult result = fetch(server.url(c.path));
    EXPECT_EQ(result.body, c.body) << c.path;
    EXPECT_EQ(result.error, c.error) << c.path;
  }
}

TEST_F(HttpClientTest, NotModifiedIsAnAnswerOnlyToARequestThatAsked) {
  const std::string etag = "\"v1\"";
  const std::string lastModified = "Sat, 19 Dec 2026 03:00:01 GMT";
  TestRoute conditional = bodyRoute("fresh.example.net\n");
  conditional.headers = {{"ETag", etag}, {"Last-Modified", lastModified}};
  conditional.conditional = true;
  TestRoute zipped = conditional;
  zipped.gzip = "yes";
  TestServer& server = serve({{"/list", conditional},
                              {"/zipped", zipped},
                              {"/always-304", bodyRoute("", 304)},
                              {"/echo", echoRoute()}});
  struct Case {
    std::string path;
    Validators asked;
    bool notModified;
    std::string body;
    std::optional<std::string> error;
  };
  for (const Case& c : std::vector<Case>{
           {"/list", {}, false, "fresh.example.net\n", std::nullopt},
           {"/list", {etag, ""}, true, "", std::nullopt},
           {"/list", {"", lastModified}, true, "", std::nullopt},
           {"/list", {"\"v0\"", lastModified}, false, "fresh.example.net\n", std::nullopt},
           {"/zipped", {etag, lastModified}, true, "", std::nullopt},
           {"/always-304", {}, false, "", "non-successful status code received [304]"},
       }) {
    SCOPED_TRACE(c.path + " " + c.asked.etag + " " + c.asked.lastModified);
    HTTPClient client = DefaultClient(kRoomy);
    client.IfChanged = c.asked;
    FetchResult result = client.Get(server.url(c.path));
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.notModified, c.notModified);
    EXPECT_EQ(result.body, c.body);
    if (!c.error) {
      EXPECT_EQ(result.validators, (Validators{etag, lastModified}));
    }
  }

  HTTPClient client = DefaultClient(kRoomy);
  client.IfChanged = {etag, lastModified};
  const std::string echo = client.Get(server.url("/echo")).body;
  EXPECT_THAT(echo, HasSubstr("\r\nIf-None-Match: " + etag + "\r\n"));
  EXPECT_THAT(echo, HasSubstr("\r\nIf-Modified-Since: " + lastModified + "\r\n"));
  EXPECT_THAT(fetch(server.url("/echo")).body, Not(HasSubstr("If-")));
}

TEST_F(HttpClientTest, NoLimitForZeroNegativeOrHugeTimeouts) {
  TestServer& server = serve({{"/doc", bodyRoute("ok\n")}});
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  for (const ClientTimeouts& timeouts : {ClientTimeouts{0, 0, 0, 0}, ClientTimeouts{-1, -1, -1, -1},
                                         ClientTimeouts{kHuge, kHuge, kHuge, kHuge}}) {
    FetchResult result = fetch(server.url("/doc"), timeouts);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.body, "ok\n");
  }
}

TEST_F(HttpClientTest, BodyCutShortIsAReadErrorEvenOn404) {
  TestRoute cut = bodyRoute(std::string(1000, 'x'));
  cut.truncate = 100;
  TestRoute cut404 = bodyRoute(std::string(1000, 'y'), 404);
  cut404.truncate = 100;
  TestRoute cutChunked = bodyRoute(std::string(1000, 'z'));
  cutChunked.chunked = true;
  cutChunked.truncate = 100;
  TestServer& server = serve({{"/cut", cut}, {"/cut404", cut404}, {"/chunked", cutChunked}});
  for (const char* path : {"/cut", "/cut404", "/chunked"}) {
    FetchResult result = fetch(server.url(path));
    EXPECT_EQ(result.body, "") << path;
    ASSERT_TRUE(result.error) << path;
    // The bare cause: the response was in hand, so no `Get "URL":` in front.
    EXPECT_THAT(*result.error, StartsWith("unexpected end of body")) << path;
  }
}

TEST_F(HttpClientTest, GzipIsAskedForAndInflatedToItsEnd) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "ads" + std::to_string(i) + ".example.com\n";
  const std::string twoMembers = gzipped(text.substr(0, 1000)) + gzipped(text.substr(1000));
  auto coded = [](std::string body, std::string coding, int status = 200) {
    TestRoute route = bodyRoute(std::move(body), status);
    route.headers = {{"Content-Encoding", std::move(coding)}};
    return route;
  };
  TestRoute zipped = bodyRoute(text);
  zipped.gzip = "yes";
  // The stream stops short of its end, but the message is whole: its length matches.
  TestRoute truncated = bodyRoute(text);
  truncated.gzip = "truncated";
  TestRoute truncated404 = bodyRoute(text, 404);
  truncated404.gzip = "truncated";
  TestRoute invalid = bodyRoute("this is not gzip data at all");
  invalid.gzip = "invalid";
  TestServer& server = serve({
      {"/zipped", zipped},
      {"/upper", coded(gzipped(text), "GZIP")},
      {"/members", coded(twoMembers, "gzip")},
      {"/empty", coded("", "gzip")},
      {"/identity", coded(gzipped("kept as sent\n"), "br")},
      {"/truncated", truncated},
      {"/truncated404", truncated404},
      {"/invalid", invalid},
      {"/trailing", coded(gzipped(text) + "garbage after the stream", "gzip")},
      {"/echo", echoRoute()},
  });
  struct Case {
    std::string path;
    std::string body;
    std::optional<std::string> error;  // the start of the cause
  };
  for (const Case& c : std::vector<Case>{
           {"/zipped", text, std::nullopt},
           {"/upper", text, std::nullopt},
           {"/members", text, std::nullopt},
           {"/empty", "", std::nullopt},
           {"/identity", gzipped("kept as sent\n"), std::nullopt},
           {"/truncated", "", "gzip: unexpected end of compressed data"},
           {"/truncated404", "", "gzip: unexpected end of compressed data"},
           {"/invalid", "", "gzip: invalid compressed data: "},
           {"/trailing", "", "gzip: invalid compressed data: "},
       }) {
    FetchResult result = fetch(server.url(c.path));
    EXPECT_EQ(result.body.size(), c.body.size()) << c.path;
    EXPECT_TRUE(result.body == c.body) << c.path;
    if (c.error) {
      ASSERT_TRUE(result.error) << c.path;
      // A body read failure: the bare cause.
      EXPECT_THAT(*result.error, StartsWith(*c.error)) << c.path;
    } else {
      EXPECT_EQ(result.error, std::nullopt) << c.path;
    }
  }

  FetchResult echo = fetch(server.url("/echo"));
  EXPECT_THAT(echo.body, HasSubstr("\r\nAccept-Encoding: gzip\r\n"));
  EXPECT_EQ(headerCount(echo.body, "Accept-Encoding"), 1);
}

TEST_F(HttpClientTest, LargeGzipBodyInflatesWhole) {
  // About 48 MB of names; inflating them takes well under a second unless the body is
  // copied again for every piece, which the request limit below would catch.
  std::string text;
  text.reserve(std::size_t{50} << 20);
  for (int i = 0; i < 2'000'000; ++i) text += "host" + std::to_string(i) + ".tracker.example\n";
  const testing::TempDir dir;
  const std::string file = (dir.path() / "body.gz").string();
  testing::writeFile(file, gzipped(text, 1));
  TestRoute route;
  route.bodyFile = file;
  route.headers = {{"Content-Encoding", "gzip"}};
  TestServer& server = serve({{"/big", route}});
  FetchResult result = fetch(server.url("/big"), ClientTimeouts{20, 5, 5, 5});
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.body.size(), text.size());
  EXPECT_TRUE(result.body == text);
}

TEST_F(HttpClientTest, BodyPastTheSizeLimitIsAReadError) {
  constexpr std::size_t kLimit = std::size_t{256} << 20;
  const std::string tooLarge = "body exceeds the size limit of 256 MiB";
  // Most cases move 256 MiB, which takes seconds under ThreadSanitizer on a busy machine
  // (5.5 s alone): the time limit and the stream's own end stay far away.
  static constexpr ClientTimeouts kForLargeBodies{60, 5, 5, 5};
  auto endless = [] {
    TestRoute route;
    route.endless = true;
    route.holdSeconds = static_cast<double>(kForLargeBodies.request);
    return route;
  };
  // The endless stream ends, for the client, where the declared length does.
  auto declared = [&endless](std::size_t length, int status = 200) {
    TestRoute route = endless();
    route.status = status;
    route.headers = {{"Content-Length", std::to_string(length)}};
    return route;
  };
  auto bomb = [](std::size_t inflated) {
    TestRoute route;
    route.body = testing::gzipOfZeros(inflated);
    route.headers = {{"Content-Encoding", "gzip"}};
    return route;
  };
  TestServer& server = serve({
      {"/endless", endless()},
      {"/at-limit", declared(kLimit)},
      {"/declared-past", declared(kLimit + 1)},
      {"/declared-past-404", declared(kLimit + 1, 404)},
      {"/bomb-at-limit", bomb(kLimit)},
      {"/bomb-past", bomb(kLimit + 1)},
  });
  struct Case {
    std::string path;
    std::size_t bodySize;
    std::optional<std::string> error;
  };
  for (const Case& c : std::vector<Case>{
           {"/endless", 0, tooLarge},
           {"/at-limit", kLimit, std::nullopt},
           {"/declared-past", 0, tooLarge},
           // Read errors come before the status, as for any body that cannot be read.
           {"/declared-past-404", 0, tooLarge},
           {"/bomb-at-limit", kLimit, std::nullopt},
           {"/bomb-past", 0, tooLarge},
       }) {
    FetchResult result = fetch(server.url(c.path), kForLargeBodies);
    EXPECT_EQ(result.body.size(), c.bodySize) << c.path;
    EXPECT_EQ(result.error, c.error) << c.path;
  }
  // A HEAD answer declares the length of a body that it does not send.
  FetchResult head = DefaultClient(kRoomy).Do(server.url("/declared-past"), "HEAD");
  EXPECT_EQ(head.error, std::nullopt);
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpClientTest, RedirectChainsStopAfterTenRequests) {
  TestRoutes routes{{"/doc", bodyRoute("the document\n")}};
  routes["/r1"] = redirectRoute("/doc", 301);
  for (int i = 2; i <= 10; ++i) {
    // Every status that is followed takes part in the chain.
    const int statuses[] = {301, 302, 303, 307, 308};
    routes["/r" + std::to_string(i)] = redirectRoute("/r" + std::to_string(i - 1), statuses[i % 5]);
  }
  TestServer& server = serve(routes);

  FetchResult nine = fetch(server.url("/r9"));
  EXPECT_EQ(nine.error, std::nullopt);
  EXPECT_EQ(nine.body, "the document\n");

  FetchResult ten = fetch(server.url("/r10"));
  EXPECT_EQ(ten.body, "");
  EXPECT_EQ(ten.error, "Get \"/doc\": stopped after 10 redirects");
}

TEST_F(HttpClientTest, RedirectEdgeCases) {
  TestServer& server = serve({
      {"/dir/start", redirectRoute("next?x=1")},
      {"/dir/next?x=1", bodyRoute("relative\n")},
      {"/301-bare", bodyRoute("", 301)},
      {"/307-bare", bodyRoute("", 307)},
      {"/bad-location", redirectRoute("http://[::1")},
      {"/to-ftp", redirectRoute("ftp://127.0.0.1/x")},
  });
  FetchResult relative = fetch(server.url("/dir/start"));
  EXPECT_EQ(relative.error, std::nullopt);
  EXPECT_EQ(relative.body, "relative\n");

  EXPECT_EQ(fetch(server.url("/301-bare")).error,
            "Get \"" + server.url("/301-bare") + "\": 301 response missing Location header");
  EXPECT_EQ(fetch(server.url("/307-bare")).error, "non-successful status code received [307]");

  std::optional<std::string> bad = fetch(server.url("/bad-location")).error;
  ASSERT_TRUE(bad);
  EXPECT_THAT(*bad, StartsWith("Get \"" + server.url("/bad-location") +
                               "\": failed to parse Location header \"http://[::1\": "));

  EXPECT_EQ(fetch(server.url("/to-ftp")).error,
            "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpClientTest, RedirectedRequestIsAGetWithoutBody) {
  TestServer& server = serve({{"/form", redirectRoute("/echo", 303)}, {"/echo", echoRoute()}});
  HTTPClient client = DefaultClient(kRoomy);
  client.Body = "a=1&b=2";
  FetchResult direct = client.Do(server.url("/echo"), "POST");
  EXPECT_THAT(direct.body, StartsWith("POST /echo HTTP/1.1\r\n"));
  EXPECT_THAT(direct.body, HasSubstr("\r\nContent-Length: 7\r\n"));
  EXPECT_THAT(direct.body, Not(HasSubstr("Content-Type")));
  EXPECT_THAT(direct.body, HasSubstr("\r\n\r\na=1&b=2"));

  FetchResult redirected = client.Do(server.url("/form"), "POST");
  EXPECT_EQ(redirected.error, std::nullopt);
  EXPECT_THAT(redirected.body, StartsWith("GET /echo HTTP/1.1\r\n"));
  EXPECT_EQ(headerCount(redirected.body, "Content-Length"), 0);
  EXPECT_THAT(redirected.body, ::testing::EndsWith("\r\n\r\n"));
}

TEST_F(HttpClientTest, RefererOmitsUserInformation) {
  TestCa ca;
  TestServer& plain = serve({{"/from", redirectRoute("/echo")}, {"/echo", echoRoute()}});
  TestServer& secure = serveTls({{"/across", redirectRoute("/echo")}, {"/echo", echoRoute()}},
                                ca.issue({"127.0.0.1"}));

  const std::string withUser =
      "http://someone:secret@127.0.0.1:" + std::to_string(plain.port()) + "/from";
  FetchResult fromPlain = fetch(withUser);
  EXPECT_EQ(fromPlain.error, std::nullopt);
  EXPECT_THAT(fromPlain.body, HasSubstr("\r\nReferer: " + plain.url("/from") + "\r\n"));

  FetchResult withinTls = trusting(ca).Get(secure.url("/across"));
  EXPECT_THAT(withinTls.body, HasSubstr("\r\nReferer: " + secure.url("/across") + "\r\n"));
}

// Anyone on the path of the plain request could answer it in the list's name, so a list that
// began over TLS stays on TLS; the way up is open.
TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsRefused) {
  TestCa ca;
  TestServer& secure = serveTls({{"/doc", bodyRoute("over tls\n")}}, ca.issue({"127.0.0.1"}));
  TestServer& plain =
      serve({{"/doc", bodyRoute("in the clear\n")}, {"/up", redirectRoute(secure.url("/doc"))}});
  const std::string downgrade =
      "http://me:secret@127.0.0.1:" + std::to_string(plain.port()) + "/doc";
  TestServer& redirecting = serveTls(
      {{"/down", redirectRoute(downgrade)},
       {"/DOWN", redirectRoute("HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/doc")}},
      ca.issue({"127.0.0.1"}));

  const std::string maskedDowngrade =
      "http://me:***@127.0.0.1:" + std::to_string(plain.port()) + "/doc";
  EXPECT_EQ(trusting(ca).Get(redirecting.url("/down")).error,
            "Get \"" + redirecting.url("/down") + "\": refused redirect from https to http \"" +
                maskedDowngrade + "\"");
  EXPECT_EQ(trusting(ca).Get(redirecting.url("/DOWN")).error,
            "Get \"" + redirecting.url("/DOWN") + "\": refused redirect from https to http \"" +
                plain.url("/doc") + "\"");
  EXPECT_THAT(plain.log(), Not(HasSubstr("GET /doc")));

  FetchResult up = trusting(ca).Get(plain.url("/up"));
  EXPECT_EQ(up.error, std::nullopt);
  EXPECT_EQ(up.body, "over tls\n");
}

TEST_F(HttpClientTest, RequestHeadersAuthenticationAndCanonicalNames) {
  TestServer& server = serve({{"/echo", echoRoute()}});
  struct Case {
    std::string name;
    std::string user, password;
    std::map<std::string, std::string> headers;
    std::vector<std::string> present;  // whole header lines that must appear once
    std::vector<std::string> absent;   // header names that must not appear
  };
  const std::string agent = std::string("User-Agent: rpzgen/") + kVersion;
  for (const Case& c : std::vector<Case>{
           {"defaults",
            "",
            "",
            {},
            {agent, "Accept-Encoding: gzip"},
            {"Authorization", "Accept", "Cookie", "Referer"}},
           {"basic",
            "Aladdin",
            "open sesame",
            {},
            {"Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
            {}},
           {"user only", "Aladdin", "", {}, {}, {"Authorization"}},
           {"password only", "", "open sesame", {}, {}, {"Authorization"}},
           {"canonical names",
            "",
            "",
            {{"accept-encoding", "gzip"}, {"X-REQUEST-ID", "42"}},
            {"Accept-Encoding: gzip", "X-Request-Id: 42"},
            {}},
           {"entry replaces basic",
            "Aladdin",
            "open sesame",
            {{"authorization", "Bearer t"}},
            {"Authorization: Bearer t"},
            {}},
       }) {
    HTTPClient client = DefaultClient(kRoomy);
    client.Username = c.user;
    client.Password = c.password;
    if (!c.headers.empty()) client.Headers = c.headers;
    FetchResult result = client.Get(server.url("/echo"));
    ASSERT_EQ(result.error, std::nullopt) << c.name;
    for (const std::string& line : c.present) {
      EXPECT_THAT(result.body, HasSubstr("\r\n" + line + "\r\n")) << c.name;
      EXPECT_EQ(headerCount(result.body, line.substr(0, line.find(':'))), 1) << c.name << line;
    }
    for (const std::string& name : c.absent)
      EXPECT_EQ(headerCount(result.body, name), 0) << c.name << " " << name;
  }
}

TEST_F(HttpClientTest, CredentialsFollowRedirectsOnlyWithinTheHost) {
  TestServer& server = serve({{"/echo", echoRoute()}});
  TestServer& hops = serve({
      {"/same", redirectRoute(server.url("/echo"))},
      {"/other", redirectRoute("http://localhost:" + std::to_string(server.port()) + "/echo")},
  });
  HTTPClient client = DefaultClient(kRoomy);
  client.Username = "Aladdin";
  client.Password = "open sesame";
  client.Headers = std::map<std::string, std::string>{{"x-trace", "7"}};
  FetchResult same = client.Get(hops.url("/same"));
  EXPECT_EQ(headerCount(same.body, "Authorization"), 1);
  EXPECT_EQ(headerCount(same.body, "X-Trace"), 1);
  FetchResult other = client.Get(hops.url("/other"));
  EXPECT_EQ(other.error, std::nullopt);
  EXPECT_EQ(headerCount(other.body, "Authorization"), 0);
  EXPECT_EQ(headerCount(other.body, "X-Trace"), 1);
}

// A list host may not steer a download into the host or its networks (rndc on 127.0.0.1:953,
// cloud metadata on 169.254.169.254), by any spelling of the address or by a name; a download
// that begins inside, as every test world's does, may go anywhere.
TEST_F(HttpClientTest, DownloadThatBeganOnAPublicAddressStaysOutOfTheHost) {
  // 198.18.0.1 is outside every internal range, so it stands for a host on the Internet.
  for (const char* address : {"198.18.0.1/32", "169.254.169.254/32"}) {
    testing::ProcessResult added =
        testing::runProcess({"/usr/sbin/ip", "addr", "add", address, "dev", "lo"}, {});
    ASSERT_EQ(added.exitStatus, 0) << added.err;
  }
  testing::TempDir dir;
  testing::writeFile(dir.path() / "hosts", "127.0.0.1 localhost\n169.254.169.254 metadata.test\n");
  testing::BindMount hosts(dir.path() / "hosts", "/etc/hosts");
  ASSERT_TRUE(hosts.ok());

  const TestRoutes inside = {{"/secret", bodyRoute("inside\n")}};
  TestServer& v4 = serve(inside);
  TestServer& v6 = serve(inside, "::1");
  TestServer& linkLocal = serve(inside, "169.254.169.254");
  const std::string v4Port = std::to_string(v4.port());
  const std::string linkLocalPort = std::to_string(linkLocal.port());

  struct Case {
    std::string target;     // where the redirect points
    std::string connected;  // the URL the failure names
    std::string refusal;    // the cause after "connect to host:port: "
  };
  const std::string loopback = "loopback address 127.0.0.1";
  const std::vector<Case> cases = {
      {v4.url("/secret"), v4.url("/secret"), loopback},
      {"http://2130706433:" + v4Port + "/secret", v4.url("/secret"), loopback},
      {"http://0x7f.1:" + v4Port + "/secret", v4.url("/secret"), loopback},
      {"http://[::ffff:127.0.0.1]:" + v4Port + "/secret",
       "http://[::ffff:127.0.0.1]:" + v4Port + "/secret", "loopback address ::ffff:127.0.0.1"},
      {v6.url("/secret"), v6.url("/secret"), "loopback address ::1"},
      {linkLocal.url("/secret"), linkLocal.url("/secret"), "link-local address 169.254.169.254"},
      {"http://metadata.test:" + linkLocalPort + "/secret",
       "http://metadata.test:" + linkLocalPort + "/secret", "link-local address 169.254.169.254"},
  };
  TestRoutes redirects;
  for (std::size_t i = 0; i < cases.size(); ++i)
    redirects["/to/" + std::to_string(i)] = redirectRoute(cases[i].target);
  TestServer& fromInside = serve(redirects);
  TestServer& fromPublic = serve(redirects, "198.18.0.1");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    const std::string path = "/to/" + std::to_string(i);
    FetchResult refused = fetch(fromPublic.url(path));
    const std::string hostPort = c.connected.substr(7, c.connected.find('/', 7) - 7);
    EXPECT_EQ(refused.error, "Get \"" + c.connected + "\": connect to " + hostPort + ": " +
                                 c.refusal + " refused: the exchange began at a public address");
    EXPECT_EQ(refused.body, "");
    FetchResult allowed = fetch(fromInside.url(path));
    EXPECT_EQ(allowed.error, std::nullopt);
    EXPECT_EQ(allowed.body, "inside\n");
  }
}

TEST_F(HttpClientTest, ProxyVariablesHaveNoEffect) {
  TestCa ca;
  TestServer& plain = serve({{"/doc", bodyRoute("direct\n")}});
  TestServer& secure = serveTls({{"/doc", bodyRoute("direct tls\n")}}, ca.issue({"127.0.0.1"}));
  ScopedEnv env;
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env.set(name, "http://127.0.0.1:9");
  env.set("NO_PROXY", "");
  env.set("no_proxy", "");

  EXPECT_EQ(fetch(plain.url("/doc")).body, "direct\n");
  FetchResult tls = trusting(ca).Get(secure.url("/doc"));
  EXPECT_EQ(tls.error, std::nullopt);
  EXPECT_EQ(tls.body, "direct tls\n");
}

TEST_F(HttpClientTest, CertificatesAreVerified) {
  TestCa ca;
  TestRoute alpn;
  alpn.alpn = true;
  TestServer& good =
      serveTls({{"/alpn", alpn}}, ca.issue({"localhost", "127.0.0.1"}), "h2,http/1.1");
  TestServer& wrongName = serveTls({{"/alpn", alpn}}, ca.issue({"other.example"}));
  TestServer& selfSigned = serveTls({{"/alpn", alpn}}, ca.selfSigned({"127.0.0.1"}));

  // Only HTTP/1.1 is offered, though the server would take h2.
  FetchResult trusted = trusting(ca).Get(good.url("/alpn"));
  EXPECT_EQ(trusted.error, std::nullopt);
  EXPECT_EQ(trusted.body, "http/1.1");

  for (const std::string& url : {wrongName.url("/alpn"), selfSigned.url("/alpn")}) {
    FetchResult refused = trusting(ca).Get(url);
    EXPECT_EQ(refused.body, "");
    ASSERT_TRUE(refused.error);
    EXPECT_THAT(*refused.error, StartsWith("Get \"" + url + "\": tls: ")) << url;
  }
  // The system store does not know the test CA.
  std::optional<std::string> untrusted = fetch(good.url("/alpn")).error;
  ASSERT_TRUE(untrusted);
  EXPECT_THAT(*untrusted,
              StartsWith("Get \"" + good.url("/alpn") + "\": tls: certificate verify failed"));
}

TEST_F(HttpClientTest, TrustStoreFromSslCertFileAndDirs) {
  TestCa ca;
  TestServer& server = serveTls({{"/doc", bodyRoute("trusted\n")}}, ca.issue({"127.0.0.1"}));
  {
    ScopedEnv env;
    env.set("SSL_CERT_FILE", ca.caFile());
    EXPECT_EQ(fetch(server.url("/doc")).body, "trusted\n");
  }
  // A hashed directory, second in a colon-separated list.
  const std::string dir = ca.dir() + "/hashed";
  ASSERT_EQ(std::system(
                ("mkdir " + dir + " && cp " + ca.caFile() + " " + dir + " && openssl rehash " + dir)
                    .c_str()),
            0);
  ScopedEnv env;
  env.set("SSL_CERT_DIR", ca.dir() + "/missing:" + dir);
  EXPECT_EQ(fetch(server.url("/doc")).body, "trusted\n");
}

// A run's clients, one per list, read the certificates once between them, and that one store
// still checks each connection of each of them on its own, on any thread: a peer it trusted
// once stands for no other.
TEST_F(HttpClientTest, OneTrustStoreChecksEveryConnectionOfEveryClient) {
  TestCa ca;
  TestServer& good = serveTls({{"/doc", bodyRoute("trusted\n")}}, ca.issue({"127.0.0.1"}));
  TestServer& wrongName = serveTls({{"/doc", bodyRoute("named\n")}}, ca.issue({"other.example"}));
  TestServer& selfSigned = serveTls({{"/doc", bodyRoute("self\n")}}, ca.selfSigned({"127.0.0.1"}));
  ScopedEnv env;
  env.set("SSL_CERT_FILE", ca.caFile());
  EXPECT_EQ(DefaultClient(kRoomy).Client->trust, DefaultClient(kRoomy).Client->trust);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(fetch(good.url("/doc")).body, "trusted\n");
        for (const TestServer* refused : {&wrongName, &selfSigned}) {
          const FetchResult answer = fetch(refused->url("/doc"));
          EXPECT_EQ(answer.body, "");
          EXPECT_THAT(answer.error.value_or(""), HasSubstr("\": tls: ")) << refused->url("/doc");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Other settings, other certificates.
  TestCa other;
  env.set("SSL_CERT_FILE", other.caFile());
  EXPECT_THAT(fetch(good.url("/doc")).error.value_or(""),
              HasSubstr("tls: certificate verify failed"));
}

// An intermediate CA in the bundle is trusted as an anchor of its own, as libcurl trusts it when
// it reads the bundle itself; its root is in no store.
TEST_F(HttpClientTest, AnIntermediateInTheBundleIsTrustedWithoutItsRoot) {
  TestCa root;
  TestCa intermediate(TestCa::SignedBy{root});
  TestServer& server =
      serveTls({{"/doc", bodyRoute("by the intermediate\n")}}, intermediate.issue({"127.0.0.1"}));
  EXPECT_EQ(trusting(intermediate).Get(server.url("/doc")).body, "by the intermediate\n");
  ScopedEnv env;
  env.set("SSL_CERT_FILE", intermediate.caFile());
  EXPECT_EQ(fetch(server.url("/doc")).body, "by the intermediate\n");
}

TEST_F(HttpClientTest, FailuresBeforeTheResponseNameTheUrl) {
  TestRoutes routes;
  routes["/garbage"].raw = "this is no HTTP answer\r\n\r\n";
  routes["/hang-up"].closeWithoutResponse = true;
  TestServer& server = serve(std::move(routes));

  std::optional<std::string> malformed = fetch(server.url("/garbage")).error;
  ASSERT_TRUE(malformed);
  EXPECT_THAT(*malformed, StartsWith("Get \"" + server.url("/garbage") + "\": malformed HTTP"));
  EXPECT_EQ(fetch(server.url("/hang-up")).error,
            "Get \"" + server.url("/hang-up") +
                "\": server closed the connection without sending a response");
  // Nothing listens on the discard port here; the password stays out of the message.
  EXPECT_EQ(fetch("http://me:secret@127.0.0.1:9/x").error,
            "Get \"http://me:***@127.0.0.1:9/x\": connect to 127.0.0.1:9: connection refused");
}

TEST(HttpClientRequest, RequestsThatCannotBeBuilt) {
  HTTPClient client = DefaultClient(kRoomy);
  EXPECT_EQ(client.Do("http://127.0.0.1:9/", "BAD METHOD").error, "invalid method \"BAD METHOD\"");
  std::optional<std::string> unparsable = client.Get("http://[::1").error;
  ASSERT_TRUE(unparsable);
  EXPECT_THAT(*unparsable, StartsWith("parse \"http://[::1\": "));
  EXPECT_EQ(client.Get("ftp://127.0.0.1/list").error,
            "Get \"ftp://127.0.0.1/list\": unsupported protocol scheme \"ftp\"");
  client.Headers = std::map<std::string, std::string>{{"X-Split", "a\r\nInjected: yes"}};
  std::optional<std::string> injected = client.Get("http://127.0.0.1:9/").error;
  ASSERT_TRUE(injected);
  EXPECT_THAT(*injected, HasSubstr("header \"X-Split\" cannot be sent"));
}

TEST_F(HttpClientTest, ConnectLimit) {
  testing::StallingListener listener("127.0.0.1", 0, /*acceptNothing=*/true);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  EXPECT_EQ(fetch(url, {10, 1, 5, 5}).error,
            "Get \"" + url + "\": connect to 127.0.0.1:" + std::to_string(listener.port()) +
                ": client connect time limit of 1s exceeded");
}

TEST_F(HttpClientTest, TlsHandshakeLimitIsSeparateFromConnect) {
  testing::StallingListener listener("127.0.0.1", 0, /*acceptNothing=*/false);
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/";
  EXPECT_EQ(fetch(url, {10, 5, 1, 5}).error,
            "Get \"" + url + "\": TLS handshake with 127.0.0.1:" + std::to_string(listener.port()) +
                " timed out: client TLS handshake time limit of 1s exceeded");
}

TEST_F(HttpClientTest, RequestLimitCoversHeadersRedirectsAndBody) {
  TestRoute slowHeaders = bodyRoute("late\n");
  slowHeaders.delayBeforeHeaders = 5;
  TestRoute stalledBody = bodyRoute(std::string(100, 's'));
  stalledBody.stallBodyAfter = 10;
  TestRoute trickle = bodyRoute(std::string(12, 't'));
  trickle.chunkDelay = 0.2;
  TestRoutes routes{
      {"/slow-headers", slowHeaders}, {"/stalled-body", stalledBody}, {"/trickle", trickle}};
  // Each hop of this chain is well within the limit; together they are not.
  for (int i = 1; i <= 4; ++i) {
    TestRoute hop = redirectRoute("/hop" + std::to_string(i + 1));
    hop.delayBeforeHeaders = 0.4;
    routes["/hop" + std::to_string(i)] = hop;
  }
  TestServer& server = serve(routes);
  const ClientTimeouts oneSecond{1, 5, 5, 5};
  const std::string headers = "client time limit of 1s exceeded while awaiting response headers";
  const std::string body = "client time limit of 1s exceeded while reading body";

  EXPECT_EQ(fetch(server.url("/slow-headers"), oneSecond).error,
            "Get \"" + server.url("/slow-headers") + "\": " + headers);
  EXPECT_EQ(fetch(server.url("/hop1"), oneSecond).error,
            "Get \"" + server.url("/hop3") + "\": " + headers);
  EXPECT_EQ(fetch(server.url("/stalled-body"), oneSecond).error, body);
  EXPECT_EQ(fetch(server.url("/trickle"), oneSecond).error, body);
}

}  // namespace
}  // namespace rpzgen
