// SPDX-License-Identifier: MIT
// Whole runs of rpzgen against file systems and servers that fail: each run must end as
// documented, and the operator's previous zone must survive every run that does not succeed.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bad_servers.h"
#include "support/fault_world.h"
#include "support/gzip.h"
#include "support/paths.h"
#include "support/private_net.h"
#include "support/subprocess.h"
#include "support/test_server.h"
#include "support/wait.h"
#include "support/world.h"

namespace rpzgen {
namespace {

namespace fs = std::filesystem;
const std::vector<std::string>& kSimpleSourceURLs = e2e::kSimpleURLs;
const std::vector<std::string>& kComplexSourceURLs = e2e::kComplexURLs;

using ::testing::ElementsAreArray;
using testing::FaultWorld;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MeasuredRun;
using ::testing::Not;
using testing::ProcessResult;
using testing::readExistingFile;
using testing::readFile;
using testing::routeKey;
using testing::TestRoute;
using testing::TestRoutes;
using testing::writeFile;

// What an operator had before the run: it must come out of every failed run byte for byte.
const std::string kPreviousZone =
    "$TTL 1h\n@\tIN\tSOA\texample.com.\thostmaster.example.com.\t(\n\t\t\t2601010000\t; Serial\n"
    "\t\t\t1h\t\t; Refresh\n\t\t\t30m\t\t; Retry\n\t\t\t1w\t\t; Expire\n\t\t\t1h\t\t; Minimum\n)"
    "\n\n;\n;\tName Servers\n;\n\t\t\tIN\tNS\tns1.example.com.\n\n;\n;\tAddresses\n;\n"
    "previous.example.net\t\tIN\tCNAME\tblocked.example.com.";

std::string simpleName(std::size_t i) { return "simple" + std::to_string(i) + ".example.net"; }
std::string hostsName(std::size_t i) { return "hosts" + std::to_string(i) + ".example.org"; }

TestRoute bodyRoute(std::string body) {
  TestRoute route;
  route.body = std::move(body);
  return route;
}

TestRoute fileRoute(std::string path) {
  TestRoute route;
  route.bodyFile = std::move(path);
  return route;
}

// Every source answers with one name of its own.
TestRoutes healthyRoutes() {
  TestRoutes routes;
  for (std::size_t i = 0; i < kSimpleSourceURLs.size(); ++i)
    routes[routeKey(kSimpleSourceURLs[i])] = bodyRoute(simpleName(i) + "\n");
  for (std::size_t i = 0; i < kComplexSourceURLs.size(); ++i)
    routes[routeKey(kComplexSourceURLs[i])] = bodyRoute("0.0.0.0 " + hostsName(i) + "\n");
  return routes;
}

// The owner names of the CNAME records of a zone text, in file order.
std::vector<std::string> zoneNames(const std::string& zone) {
  std::vector<std::string> names;
  std::istringstream in(zone);
  for (std::string line; std::getline(in, line);) {
    std::size_t at = line.find("\t\tIN\tCNAME\t");
    if (at != std::string::npos) names.push_back(line.substr(0, at));
  }
  return names;
}

// Whether `err` holds a log line whose message is `message` (or, with `prefix`, starts so).
bool logged(const std::string& err, const std::string& message, bool prefix = false) {
  return err.find(" " + message + (prefix ? "" : "\n")) != std::string::npos;
}

std::string lastLine(const std::string& err) {
  std::string text = err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// A list of `count` distinct names, one per line, written to `path`; returns its size.
std::size_t writeNameList(const std::string& path, std::size_t count) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int n = std::fprintf(out, "n%zu.bulk.example.net\n", i);
    size += static_cast<std::size_t>(n);
  }
  std::fclose(out);
  return size;
}

class FaultTest : public ::testing::Test {
 public:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    chmod(dir_.c_str(), 0755);
    zone_ = dir_ + "/response-policy.bind";
    writeFile(zone_, kPreviousZone);
  }

  void TearDown() override {
    world_.reset();
    for (const std::string& mount : mounts_) umount2(mount.c_str(), MNT_DETACH);
  }

  void startWorld(const TestRoutes& routes,
                  const std::map<std::string, std::string>& addresses = {}) {
    world_ = std::make_unique<FaultWorld>(routes, addresses);
    ASSERT_EQ(world_->error(), "");
  }

  MeasuredRun run(const std::vector<std::string>& extra = {},
                  const std::vector<std::string>& wrapper = {}, const std::string& output = "") {
    return testing::runRpzgen(
        testing::runEnvironment(*world_, output.empty() ? zone_ : output, extra), wrapper);
  }

  // The previous zone is there byte for byte, and nothing was left beside it.
  void expectPreviousZoneKept(const std::string& dir, const std::string& zone) {
    EXPECT_EQ(readExistingFile(zone), kPreviousZone) << zone;
    EXPECT_THAT(testing::hiddenEntries(dir), IsEmpty()) << dir;
  }

  void mountTmpfs(const std::string& dir, const std::string& options) {
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    mounts_.push_back(dir);
  }

  testing::TempDir tempDir_;
  std::string dir_ = tempDir_.path().string();
  std::string zone_;
  std::unique_ptr<FaultWorld> world_;
  std::vector<std::string> mounts_;
};

// ---------------------------------------------------------------------------------------------
// The zone cannot be written.

TEST_F(FaultTest, ZoneThatCannotBeWrittenLeavesThePreviousOne) {
  // A zone of about 250 kB, more than the small file system below can hold.
  TestRoutes routes = healthyRoutes();
  std::string bulk;
  for (int i = 0; i < 5000; ++i) bulk += "bulk" + std::to_string(i) + ".example.net\n";
  routes[routeKey(kSimpleSourceURLs[0])] = bodyRoute(bulk);
  startWorld(routes);
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--"};

  struct Case {
    std::string name;
    std::function<void(FaultTest&, const std::string& dir, const std::string& zone)> prepare;
    std::vector<std::string> wrapper;
    std::string output = "response-policy.bind";
    std::string fatal;  // the last line's message, {} for the output path; empty: success
  };
  const std::vector<Case> cases = {
      {"full file system",
       [](FaultTest& t, const std::string& dir, const std::string& zone) {
         t.mountTmpfs(dir, "size=64k,mode=0755");
         writeFile(zone, kPreviousZone);
       },
       {},
       "response-policy.bind",
       "[FATAL] Unable to write to file ({}): write {}: No space left on device"},
      {"read-only file system",
       [](FaultTest& t, const std::string& dir, const std::string& zone) {
         t.mountTmpfs(dir, "size=1m,mode=0755");
         writeFile(zone, kPreviousZone);
         ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
       },
       {},
       "response-policy.bind",
       "[FATAL] Unable to open file ({}) for writing: open {}: Read-only file system"},
      {"directory and zone not writable",
       [](FaultTest&, const std::string& dir, const std::string& zone) {
         writeFile(zone, kPreviousZone);
         chmod(zone.c_str(), 0644);
         chmod(dir.c_str(), 0555);
       },
       nobody, "response-policy.bind",
       "[FATAL] Unable to open file ({}) for writing: open {}: Permission denied (the file is "
       "owned by root:root, mode 0644; this run is the user nobody)"},
      {"output path is a directory",
       [](FaultTest&, const std::string& dir, const std::string&) {
         fs::create_directory(dir + "/zone.d");
         writeFile(dir + "/zone.d/response-policy.bind", kPreviousZone);
       },
       {},
       "zone.d",
       "[FATAL] Unable to open file ({}) for writing: open {}: Is a directory"},
      // No temporary file can be made beside a zone that may be written: it is written in place.
      {"directory not writable, zone writable",
       [](FaultTest&, const std::string& dir, const std::string& zone) {
         writeFile(zone, kPreviousZone);
         chown(zone.c_str(), 65534, 65534);
         chmod(dir.c_str(), 0555);
       },
       nobody, "response-policy.bind", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/case" + std::to_string(++index);
    fs::create_directory(dir);
    const std::string zone = dir + "/response-policy.bind";
    c.prepare(*this, dir, zone);
    const std::string output = dir + "/" + c.output;
    MeasuredRun measured = run({}, c.wrapper, output);
    const ProcessResult& result = measured.result;
    if (c.fatal.empty()) {
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      const std::string written = readFile(zone);
      EXPECT_EQ(zoneNames(written).size(), 5012u);
      EXPECT_TRUE(logged(result.err, "[DEBUG] Wrote " + std::to_string(written.size()) +
                                         " bytes to " + output + "."))
          << result.err;
      EXPECT_THAT(testing::hiddenEntries(dir), IsEmpty());
      continue;
    }
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    std::string fatal = c.fatal;
    for (std::size_t at; (at = fatal.find("{}")) != std::string::npos;)
      fatal.replace(at, 2, output);
    EXPECT_THAT(lastLine(result.err), ::testing::EndsWith(" " + fatal)) << result.err;
    if (c.output == "zone.d") {
      EXPECT_THAT(testing::hiddenEntries(dir), IsEmpty());
      expectPreviousZoneKept(output, output + "/response-policy.bind");
    } else {
      expectPreviousZoneKept(dir, zone);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Servers that fail: each failing source is skipped whole, the rest make the zone.

TEST_F(FaultTest, MisbehavingSourcesAreSkippedWhole) {
  TestRoutes routes = healthyRoutes();
  auto route = [&routes](const std::string& url) -> TestRoute& { return routes[routeKey(url)]; };
  // A body that stalls after its first line: the request limit ends it while it is read.
  route(kSimpleSourceURLs[1]) = bodyRoute("stalled.example.net\nnever.example.net\n");
  route(kSimpleSourceURLs[1]).stallBodyAfter = 20;
  // A redirect to itself, for ever.
  route(kSimpleSourceURLs[2]).redirectTo = kSimpleSourceURLs[2];
  // Content-Encoding gzip over bytes that are not gzip, and a gzip stream cut short inside a
  // message whose length matches what was sent.
  std::string zippedNames;
  for (int i = 0; i < 3000; ++i) zippedNames += "zipped" + std::to_string(i) + ".example.net\n";
  route(kSimpleSourceURLs[3]) = bodyRoute(zippedNames);
  route(kSimpleSourceURLs[3]).gzip = "invalid";
  route(kSimpleSourceURLs[4]) = bodyRoute(zippedNames);
  route(kSimpleSourceURLs[4]).gzip = "truncated";
  // Random bytes (no dots, so they cannot form a name), NUL bytes and invalid UTF-8 around
  // good names.
  std::mt19937 random(6);
  std::string garbage = "kept1.example.net\n";
  for (int i = 0; i < 65536; ++i) {
    char c = static_cast<char>(random() & 0xff);
    garbage += c == '.' ? '\x80' : c;
  }
  garbage += "\n" + std::string(5000, '\0') + "\nkept2.example.net\n";
  garbage += "\xff\xfe\xc0\x80.example.net\ncaf\xc3\xa9.example.net\n\xed\xa0\x80.example.net\n";
  garbage += std::string("nul\0inside.example.net\n", 23) + "kept3.example.net";
  route(kSimpleSourceURLs[6]) = bodyRoute(garbage);
  // A list that moves to plain HTTP, where anyone on the path could answer for it.
  const std::string downgrade = "http://s3.amazonaws.com/plain/simple_ad.txt";
  route(kSimpleSourceURLs[5]).redirectTo = downgrade;
  routes[routeKey(downgrade)] = bodyRoute("injected.example.net\n");
  // Headers that never come before the request limit.
  route(kComplexSourceURLs[0]).delayBeforeHeaders = 10;
  route(kComplexSourceURLs[0]).holdSeconds = 10;

  // The connection is reset in the middle of the body.
  route(kComplexSourceURLs[1]) =
      bodyRoute("0.0.0.0 reset.example.org\n" + std::string(100000, '#'));
  route(kComplexSourceURLs[1]).resetAfter = 26;
  // phishing.army stalls the TLS handshake and adaway.org never completes the TCP handshake.
  testing::StallingListener tlsStall("127.0.0.11", 443, false);
  testing::StallingListener connectStall("127.0.0.12", 443, true);
  startWorld(routes, {{"phishing.army", "127.0.0.11"}, {"adaway.org", "127.0.0.12"}});

  MeasuredRun measured = run({"HTTP_CLIENT_REQUEST_TIMEOUT=2", "HTTP_CLIENT_CONNECT_TIMEOUT=1",
                              "HTTP_CLIENT_TLS_TIMEOUT=1", "HTTP_CLIENT_IDLE_TIMEOUT=1"});
  const ProcessResult& result = measured.result;
  EXPECT_EQ(result.exitStatus, 0) << result.err;

  auto failed = [](const std::string& url, const std::string& cause) {
    return "[ERROR] Unable to get remote content from URL (" + url + "): " + cause;
  };
  auto sendFailed = [&](const std::string& url, const std::string& cause) {
    return failed(url, "Get \"" + url + "\": " + cause);
  };
  struct Expected {
    std::string line;
    bool prefix = false;
  };
  for (const Expected& e : std::vector<Expected>{
           {failed(kSimpleSourceURLs[1], "client time limit of 2s exceeded while reading body")},
           {sendFailed(kSimpleSourceURLs[2], "stopped after 10 redirects")},
           {sendFailed(kSimpleSourceURLs[5],
                       "refused redirect from https to http \"" + downgrade + "\"")},
           {failed(kSimpleSourceURLs[3], "gzip: invalid compressed data: "), true},
           {failed(kSimpleSourceURLs[4], "gzip: unexpected end of compressed data")},
           {sendFailed(kSimpleSourceURLs[8],
                       "TLS handshake with phishing.army:443 timed out: client TLS handshake time "
                       "limit of 1s exceeded")},
           {sendFailed(kComplexSourceURLs[0],
                       "client time limit of 2s exceeded while awaiting response headers")},
           {failed(kComplexSourceURLs[1], "connection failed: "), true},
           {sendFailed(kComplexSourceURLs[2],
                       "connect to adaway.org:443: client connect time limit of 1s exceeded")},
       })
    EXPECT_TRUE(logged(result.err, e.line, e.prefix)) << e.line << "\nin:\n" << result.err;

  // Nothing of a failed source, not even the part that arrived, reaches the zone.
  std::vector<std::string> expected = {simpleName(0),       simpleName(7),
                                       "kept1.example.net", "kept2.example.net",
                                       "kept3.example.net", hostsName(3)};
  std::sort(expected.begin(), expected.end());
  const std::string zone = readFile(zone_);
  EXPECT_THAT(zoneNames(zone), ElementsAreArray(expected));
  EXPECT_THAT(testing::hiddenEntries(dir_), IsEmpty());
  testing::ProcessResult checked =
      testing::runProcess({"/usr/bin/named-checkzone", "rpz.example.com", zone_}, {e2e::kPath});
  EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
}

TEST_F(FaultTest, NoSourceFetchedLeavesThePreviousZone) {
  // Every source sends a gzip stream that stops short, which once passed as a partial list.
  TestRoutes routes;
  for (const auto& urls : {kSimpleSourceURLs, kComplexSourceURLs}) {
    for (const std::string& url : urls) {
      TestRoute route = bodyRoute("0.0.0.0 partial.example.net\npartial.example.org\n");
      route.gzip = "truncated";
      routes[routeKey(url)] = route;
    }
  }
  startWorld(routes);
  for (bool previousExists : {true, false}) {
    SCOPED_TRACE(previousExists ? "previous zone" : "no previous zone");
    if (!previousExists) fs::remove(zone_);
    ProcessResult result = run().result;
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    std::size_t failures = 0;
    for (std::size_t at = result.err.find("): gzip: unexpected end of compressed data\n");
         at != std::string::npos;
         at = result.err.find("): gzip: unexpected end of compressed data\n", at + 1))
      ++failures;
    EXPECT_EQ(failures, 13u) << result.err;
    EXPECT_THAT(lastLine(result.err),
                ::testing::EndsWith(" [FATAL] No blocklist could be downloaded; leaving " + zone_ +
                                    " unchanged"));
    if (previousExists) {
      expectPreviousZoneKept(dir_, zone_);
    } else {
      EXPECT_FALSE(fs::exists(zone_));
      EXPECT_THAT(testing::hiddenEntries(dir_), IsEmpty());
    }
  }
}

// With every list on TLS, a trust store that cannot check the lists' certificates fails them
// all, and the previous zone stands.
TEST_F(FaultTest, BrokenCertificateStoreFailsEveryListAndKeepsThePreviousZone) {
  startWorld(healthyRoutes());
  const std::string empty = dir_ + "/empty.pem";
  writeFile(empty, "");
  const std::string garbled = dir_ + "/garbled.pem";
  writeFile(garbled, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  testing::TestCa other;
  // Empty: the system's store, which does not know the world's CA.
  for (const std::string& store :
       {std::string(), empty, garbled, dir_ + "/missing.pem", other.caFile()}) {
    SCOPED_TRACE("SSL_CERT_FILE=" + store);
    std::vector<std::string> env = testing::runEnvironment(*world_, zone_);
    std::erase_if(env,
                  [](const std::string& entry) { return entry.starts_with("SSL_CERT_FILE="); });
    if (!store.empty()) env.push_back("SSL_CERT_FILE=" + store);
    const ProcessResult result = testing::runRpzgen(env).result;
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    std::size_t failures = 0;
    for (const auto& urls : {kSimpleSourceURLs, kComplexSourceURLs})
      for (const std::string& url : urls)
        failures += logged(result.err,
                           "[ERROR] Unable to get remote content from URL (" + url + "): Get \"" +
                               url + "\": tls: ",
                           true);
    EXPECT_EQ(failures, 13u) << result.err;
    EXPECT_THAT(lastLine(result.err),
                ::testing::EndsWith(" [FATAL] No blocklist could be downloaded; leaving " + zone_ +
                                    " unchanged"));
    expectPreviousZoneKept(dir_, zone_);
  }
}

// A host whose OpenSSL configuration still takes TLS 1.1, and an SSLKEYLOGFILE left in the
// environment, weaken no download: a TLS 1.1 server is refused, on the first hop and after a
// redirect, and no TLS secret is written anywhere.
TEST_F(FaultTest, HostTlsSettingsDoNotWeakenTheDownloads) {
  TestRoutes routes = healthyRoutes();
  const std::string moved = "https://adaway.org/moved/hosts";
  routes[routeKey(kComplexSourceURLs[3])].redirectTo = moved;
  startWorld(routes, {{"adaway.org", "127.0.0.14"}});
  testing::TestServerOptions outdated;
  outdated.host = "127.0.0.14";
  outdated.port = 443;
  outdated.routes = routes;
  outdated.certFile = world_->certificate().certFile;
  outdated.keyFile = world_->certificate().keyFile;
  outdated.tls11Only = true;
  testing::TestServer tls11(outdated);
  const std::string weakConfig = dir_ + "/openssl.cnf";
  writeFile(weakConfig,
            "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = weak\n"
            "[weak]\nMinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n");
  const std::string keyLog = dir_ + "/tls-secrets.log";

  const ProcessResult result =
      run({"OPENSSL_CONF=" + weakConfig, "SSLKEYLOGFILE=" + keyLog}).result;
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  for (const auto& [url, named] :
       {std::pair{kComplexSourceURLs[2], kComplexSourceURLs[2]}, {kComplexSourceURLs[3], moved}}) {
    const std::string line =
        "[ERROR] Unable to get remote content from URL (" + url + "): Get \"" + named + "\": tls: ";
    EXPECT_TRUE(logged(result.err, line, true)) << line << "\nin:\n" << result.err;
  }
  EXPECT_THAT(result.err, HasSubstr("protocol version"));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kSimpleSourceURLs.size(); ++i) expected.push_back(simpleName(i));
  for (std::size_t i = 0; i < 2; ++i) expected.push_back(hostsName(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_THAT(zoneNames(readFile(zone_)), ElementsAreArray(expected));
  EXPECT_FALSE(fs::exists(keyLog));
}

// ---------------------------------------------------------------------------------------------
// Hostile lists.

TEST_F(FaultTest, ZoneOfMoreThanMaxZoneNamesIsNotWritten) {
  startWorld(healthyRoutes());  // thirteen names
  const std::string metrics = dir_ + "/rpzgen.prom";
  ProcessResult refused = run({"MAX_ZONE_NAMES=12", "METRICS_FILE=" + metrics}).result;
  EXPECT_EQ(refused.exitStatus, 1) << refused.err;
  EXPECT_THAT(lastLine(refused.err),
              ::testing::EndsWith(" [FATAL] The zone would hold 13 names, more than "
                                  "MAX_ZONE_NAMES (12); leaving " +
                                  zone_ + " unchanged"));
  EXPECT_EQ(refused.err.find("[FATAL]"), refused.err.rfind("[FATAL]")) << refused.err;
  expectPreviousZoneKept(dir_, zone_);
  // A refused zone is a failed run for monitoring too.
  EXPECT_THAT(readFile(metrics), ::testing::HasSubstr("\nrpzgen_run_success 0\n"));

  ProcessResult written = run({"MAX_ZONE_NAMES=13"}).result;
  EXPECT_EQ(written.exitStatus, 0) << written.err;
  EXPECT_EQ(zoneNames(readFile(zone_)).size(), 13u);
}

// On a resolver host the lists are fetched through the name server that loads the zone: a
// listed source host would cut the next run off from its lists.
TEST_F(FaultTest, ListNamingTheSourceHostsBlocksNoneOfThem) {
  const std::vector<std::string> hosts = {
      "raw.githubusercontent.com", "v.firebog.net", "s3.amazonaws.com",   "phishing.army",
      "winhelp2002.mvps.org",      "adaway.org",    "someonewhocares.org"};
  std::string simple = "listed.example.net\n";
  std::string complex;
  for (const std::string& host : hosts) {
    simple += host + "\nbucket." + host + "\n";
    complex += "0.0.0.0 www." + host + "\n";
  }
  TestRoutes routes = healthyRoutes();
  routes[routeKey(kSimpleSourceURLs[0])] = bodyRoute(simple);
  routes[routeKey(kComplexSourceURLs[0])] =
      bodyRoute(complex + "0.0.0.0 RAW.GitHubUserContent.com\n");
  startWorld(routes);

  ProcessResult result = run().result;
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(logged(result.err, "[INFO] Allowed hosts removed: 22")) << result.err;
  const std::vector<std::string> names = zoneNames(readFile(zone_));
  EXPECT_EQ(names.size(), 12u);
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "listed.example.net"));
  for (const std::string& name : names) {
    for (const std::string& host : hosts) EXPECT_THAT(name, Not(HasSubstr(host)));
  }
}

// ---------------------------------------------------------------------------------------------
// Huge bodies.

// Peak memory should stay within three times what was downloaded plus the zone text; the
// sanitizers' shadow memory and quarantine do not.
void expectMemoryWithin(long maxRssKiB, std::size_t downloaded, std::size_t zoneBytes) {
  const double peakMiB = static_cast<double>(maxRssKiB) / 1024;
  const double boundMiB = 3.0 * static_cast<double>(downloaded + zoneBytes) / (1 << 20);
  std::printf("peak resident memory %.1f MiB for %.1f MiB downloaded and a %.1f MiB zone\n",
              peakMiB, static_cast<double>(downloaded) / (1 << 20),
              static_cast<double>(zoneBytes) / (1 << 20));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)boundMiB;
#else
  EXPECT_LE(peakMiB, boundMiB);
#endif
}

TEST_F(FaultTest, LineOf100MegabytesIsReadPast) {
  const std::string list = dir_ + "/long-line.txt";
  {
    std::FILE* out = std::fopen(list.c_str(), "wb");
    std::fputs("before.example.net\n", out);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) std::fwrite(block.data(), 1, block.size(), out);
    std::fputs(".example.net\nafter.example.net\n", out);
    std::fclose(out);
  }
  const std::size_t downloaded = fs::file_size(list);
  TestRoutes routes = healthyRoutes();
  routes[routeKey(kSimpleSourceURLs[0])] = fileRoute(list);
  startWorld(routes);

  MeasuredRun measured = run();
  EXPECT_EQ(measured.result.exitStatus, 0) << measured.result.err;
  std::vector<std::string> names = zoneNames(readFile(zone_));
  EXPECT_EQ(names.size(), 14u);
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "before.example.net"));
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "after.example.net"));
  expectMemoryWithin(measured.maxRssKiB, downloaded, fs::file_size(zone_));
}

TEST_F(FaultTest, TenMillionNamesStayWithinMemory) {
  constexpr std::size_t kNames = 10'000'000;
  const std::string list = dir_ + "/bulk.txt";
  const std::size_t downloaded = writeNameList(list, kNames);
  TestRoutes routes = healthyRoutes();
  routes[routeKey(kSimpleSourceURLs[0])] = fileRoute(list);
  startWorld(routes);

  MeasuredRun measured = run({"MAX_ZONE_NAMES=" + std::to_string(kNames + 12)});
  const ProcessResult& result = measured.result;
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(
      logged(result.err, "[INFO] Number of domains detected: " + std::to_string(kNames + 12)))
      << result.err;
  const std::size_t zoneBytes = fs::file_size(zone_);
  EXPECT_TRUE(
      logged(result.err, "[DEBUG] Wrote " + std::to_string(zoneBytes) + " bytes to " + zone_ + "."))
      << result.err;
  // Each name's line: a line feed, the name, 19 bytes, the domain (11) and a dot.
  EXPECT_GT(zoneBytes, downloaded - kNames + kNames * 32);
  expectMemoryWithin(measured.maxRssKiB, downloaded, zoneBytes);
}

// A source whose decoded body passes 256 MiB is refused as it arrives: the run keeps the other
// sources, and its memory stays near that limit, far below what the source would send.
class BodyLimitTest : public FaultTest {
 protected:
  static constexpr std::size_t kLimit = std::size_t{256} << 20;

  void expectRefusedNearTheLimit(const std::string& url, const TestRoute& route) {
    TestRoutes routes = healthyRoutes();
    routes[routeKey(url)] = route;
    startWorld(routes);
    MeasuredRun measured = run();
    const ProcessResult& result = measured.result;
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(logged(result.err, "[ERROR] Unable to get remote content from URL (" + url +
                                       "): body exceeds the size limit of 256 MiB"))
        << result.err;

    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kSimpleSourceURLs.size(); ++i)
      if (kSimpleSourceURLs[i] != url) expected.push_back(simpleName(i));
    for (std::size_t i = 0; i < kComplexSourceURLs.size(); ++i)
      if (kComplexSourceURLs[i] != url) expected.push_back(hostsName(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(zoneNames(readFile(zone_)), ElementsAreArray(expected));

    const double peakMiB = static_cast<double>(measured.maxRssKiB) / 1024;
    std::printf("peak resident memory %.1f MiB\n", peakMiB);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(peakMiB, static_cast<double>(kLimit >> 20) + 64);
#endif
  }
};

TEST_F(BodyLimitTest, GzipBombIsRefused) {
  // About 7 MB that inflate to 1 GiB.
  const std::string bomb = dir_ + "/bomb.gz";
  writeFile(bomb, testing::gzipOfZeros(std::size_t{1} << 30));
  TestRoute route = fileRoute(bomb);
  route.headers = {{"Content-Encoding", "gzip"}};
  expectRefusedNearTheLimit(kSimpleSourceURLs[5], route);
}

TEST_F(BodyLimitTest, BodyWithoutEndIsRefused) {
  // Names without end, until the client hangs up.
  TestRoute route = bodyRoute("0.0.0.0 endless.example.org\n");
  route.endless = true;
  route.holdSeconds = 20;
  expectRefusedNearTheLimit(kComplexSourceURLs[1], route);
}

// ---------------------------------------------------------------------------------------------
// A run ended by a signal.

TEST_F(FaultTest, SignalDuringDownloadLeavesThePreviousZone) {
  TestRoutes routes = healthyRoutes();
  TestRoute& stalled = routes[routeKey(kSimpleSourceURLs[0])];
  stalled = bodyRoute("first.example.net\nsecond.example.net\n");
  stalled.stallBodyAfter = 18;
  startWorld(routes);
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string log = dir_ + "/run.log";
    fs::remove(log);
    testing::BackgroundProcess process({testing::rpzgenBinary()},
                                       testing::runEnvironment(*world_, zone_), log);
    ASSERT_TRUE(testing::waitUntil(
        [&] { return testing::fileHolds(log, "[INFO] All complex lists have been retrieved."); },
        std::chrono::seconds(20), std::chrono::milliseconds(10)))
        << readFile(log);
    // The simple worker is inside the first body, which stalls after its first line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int status = process.stop(signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    fs::remove(log);
    expectPreviousZoneKept(dir_, zone_);
  }
}

TEST_F(FaultTest, SignalDuringZoneWrite) {
  // A zone of about 100 MB takes long enough to write that the run can be stopped inside it.
  const std::string list = dir_ + "/bulk.txt";
  writeNameList(list, 2'000'000);
  TestRoutes routes = healthyRoutes();
  routes[routeKey(kSimpleSourceURLs[0])] = fileRoute(list);
  startWorld(routes);
  const std::string zoneDir = dir_ + "/zone";
  fs::create_directory(zoneDir);
  const std::string zone = zoneDir + "/response-policy.bind";

  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    writeFile(zone, kPreviousZone);
    for (const std::string& name : testing::hiddenEntries(zoneDir))
      fs::remove(zoneDir + "/" + name);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, zoneDir.c_str(), IN_CREATE), 0);
    testing::BackgroundProcess process({testing::rpzgenBinary()},
                                       testing::runEnvironment(*world_, zone));
    // Stop the run the moment its temporary file appears.
    alignas(inotify_event) char events[4096];
    pollfd ready{watch, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30'000), 1) << "no temporary file was created";
    ASSERT_GT(read(watch, events, sizeof events), 0);
    kill(process.pid(), SIGSTOP);
    close(watch);
    const std::vector<std::string> pending = testing::hiddenEntries(zoneDir);
    ASSERT_EQ(pending.size(), 1u) << "the write was over before the run could be stopped";
    EXPECT_EQ(readExistingFile(zone), kPreviousZone);

    kill(process.pid(), signal);
    kill(process.pid(), SIGCONT);
    const int status = process.stop(0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(readExistingFile(zone), kPreviousZone);
    if (signal == SIGTERM) {
      // The handler removes the temporary file before the signal ends the process.
      EXPECT_THAT(testing::hiddenEntries(zoneDir), IsEmpty());
    } else {
      // Nothing can run on SIGKILL: the temporary file stays, the zone is still whole.
      std::printf("after SIGKILL during the write: %zu temporary file(s) left\n",
                  testing::hiddenEntries(zoneDir).size());
    }
  }
}

}  // namespace
}  // namespace rpzgen
