// SPDX-License-Identifier: MIT
#include "support/test_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace rpzgen::testing {
namespace {

// Runs the Python test server and the throwaway certificate authority as child processes, each
// working in a temporary directory that its object removes. TestServer writes its routes there as
// JSON, starts the script, then polls for the ready file, whose number becomes port_ and so part
// of every url(). The escaping and base64 helpers let route text and binary bodies travel in that
// JSON. TestCa has a script write its certificates and hands out only their paths, so those are
// good only while the object lives.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    // Without the unsigned char step, a byte from 0x80 up could sign-extend and overwrite its
    // neighbours in the 24-bit group.
    return static_cast<unsigned>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 2 < data.size(); i += 3) {
    unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[n >> shift & 63];
  }
  // One or two leftover bytes are padded with zero bits and "=" signs: "Ma" (77, 97) gives the
  // 6-bit values 19, 22 and 4, so "TWE=".
  if (data.size() - i == 1) {
    unsigned n = byte(i) << 16;
    out += {kAlphabet[n >> 18 & 63], kAlphabet[n >> 12 & 63], '=', '='};
  } else if (data.size() - i == 2) {
    unsigned n = byte(i) << 16 | byte(i + 1) << 8;
    out += {kAlphabet[n >> 18 & 63], kAlphabet[n >> 12 & 63], kAlphabet[n >> 6 & 63], '='};
  }
  return out;
}

// Runs tests/support/throwaway-ca with `args`, then `names`.
void runThrowawayCa(std::vector<std::string> args, const std::vector<std::string>& names = {}) {
  args.insert(args.begin(), sourceDir() + "/tests/support/throwaway-ca");
  args.insert(args.end(), names.begin(), names.end());
  ProcessResult result = runProcess(args, {"PATH=/usr/bin:/bin"}, std::chrono::seconds(30));
  // A script killed at the time limit or by a signal leaves exitStatus at -1, so it throws here
  // too.
  if (result.exitStatus != 0) throw std::runtime_error("throwaway-ca failed: " + result.err);
}

}  // namespace

std::string routesJson(const TestRoutes& routes) {
  std::string json = "{";
  bool firstRoute = true;
  for (const auto& [key, route] : routes) {
    if (!firstRoute) json += ",";
    firstRoute = false;
    json += "\n" + jsonString(key) + ": {";
    std::vector<std::string> fields;
    // `value` must already be JSON: numbers and true go in bare, text goes through jsonString
    // first.
    auto field = [&fields](const char* name, const std::string& value) {
      fields.push_back(jsonString(name) + ": " + value);
    };
    if (route.status) field("status", std::to_string(*route.status));
    std::string headers = "[";
    // An array of pairs rather than an object keeps the order of the headers and lets a name
    // repeat. A size above 1 means that a pair already follows the bracket.
    for (const auto& [name, value] : route.headers) {
      if (headers.size() > 1) headers += ", ";
      headers += "[" + jsonString(name) + ", " + jsonString(value) + "]";
    }
    field("headers", headers + "]");
    // The test is for presence, not content: an empty body is still written, as an empty string.
    if (route.body) field("body_base64", jsonString(base64(*route.body)));
    if (route.bodyFile) field("body_file", jsonString(*route.bodyFile));
    if (route.gzip == "yes") field("gzip", "true");
    // Any other value, the empty default included, writes no gzip field.
    if (route.gzip == "invalid" || route.gzip == "truncated") field("gzip", jsonString(route.gzip));
    if (route.redirectTo) field("redirect_to", jsonString(*route.redirectTo));
    if (route.delayBeforeHeaders > 0)
      field("delay_before_headers", std::to_string(route.delayBeforeHeaders));
    if (route.stallBodyAfter) field("stall_body_after", std::to_string(*route.stallBodyAfter));
    if (route.truncate) field("truncate", std::to_string(*route.truncate));
    if (route.resetAfter) field("reset_after", std::to_string(*route.resetAfter));
    // chunkSize is written only along with a delay; alone it has no effect on the JSON.
    if (route.chunkDelay > 0) {
      field("chunk_delay", std::to_string(route.chunkDelay));
      field("chunk_size", std::to_string(route.chunkSize));
    }
    if (route.chunked) field("chunked", "true");
    if (route.endless) field("endless", "true");
    if (route.closeWithoutResponse) field("close_without_response", "true");
    if (route.echo) field("echo", "true");
    if (route.alpn) field("alpn", "true");
    if (route.conditional) field("conditional", "true");
    if (route.raw) field("raw_base64", jsonString(base64(*route.raw)));
    field("hold_seconds", std::to_string(route.holdSeconds));
    for (std::size_t i = 0; i < fields.size(); ++i) json += (i ? ", " : "") + fields[i];
    json += "}";
  }
  return json + "\n}\n";
}

TestServer::TestServer(TestServerOptions options) : options_(std::move(options)) {
  dir_ = makeTempDir();
  const std::string routesPath = dir_ + "/routes.json";
  const std::string readyPath = dir_ + "/ready";
  const std::string logPath = dir_ + "/log";
  writeFile(routesPath, routesJson(options_.routes));

  std::vector<std::string> argv = {
      "/usr/bin/python3", sourceDir() + "/tests/support/test_server.py",
      "--host",           options_.host,
      "--port",           std::to_string(options_.port),
      "--routes",         routesPath,
      "--ready-file",     readyPath};
  // TLS hangs on certFile alone; without it keyFile, alpn and tls11Only are ignored.
  if (!options_.certFile.empty()) {
    argv.insert(argv.end(),
                {"--cert", options_.certFile, "--key", options_.keyFile, "--alpn", options_.alpn});
    if (options_.tls11Only) argv.emplace_back("--tls-1.1-only");
  }
  if (options_.silent) argv.insert(argv.end(), {"--mode", "silent"});

  process_ = std::make_unique<BackgroundProcess>(
      argv, std::vector<std::string>{"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"}, logPath);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(readyPath)) {
      // atoi gives 0 for a file that exists but is still empty, so the loop looks again instead of
      // taking a port that is not there yet.
      port_ = std::atoi(readFile(readyPath).c_str());
      if (port_ > 0) return;
    }
    // An early exit is reported at once, with the server's own output, rather than after the full
    // 15 seconds.
    if (process_->hasEnded()) {
      throw std::runtime_error("test server ended before it was ready: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ending the child first means the log read for the message is final.
  stop();
  throw std::runtime_error("test server not ready in time: " + log());
}

TestServer::~TestServer() {
  // The child goes before the directory that holds its log, and the error_code overload keeps a
  // failed removal from throwing out of the destructor.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TestServer::url(std::string_view path) const {
  std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return (options_.certFile.empty() ? "http://" : "https://") + host + ":" + std::to_string(port_) +
         std::string(path);
}

std::string TestServer::log() const { return readFile(dir_ + "/log"); }

void TestServer::stop() {
  if (process_) process_->stop(SIGKILL);
}

TestCa::TestCa() {
  dir_ = makeTempDir();
  caFile_ = dir_ + "/ca.pem";
  runThrowawayCa({"ca", dir_});
}

TestCa::TestCa(SignedBy signer) {
  dir_ = makeTempDir();
  caFile_ = dir_ + "/ca.pem";
  // The issuer's directory is read only during this call; no reference to the issuer is kept.
  runThrowawayCa({"intermediate", signer.issuer.dir(), dir_});
}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestCa::Issued TestCa::issue(const std::vector<std::string>& names) {
  // The counter is shared with selfSigned and goes up before use, so no two calls on one object
  // reuse a number: issue and then selfSigned give server1 and self2.
  const std::string base = dir_ + "/server" + std::to_string(++issued_);
  runThrowawayCa({"issue", dir_, base}, names);
  return {base + ".pem", base + ".key"};
}

TestCa::Issued TestCa::selfSigned(const std::vector<std::string>& names) {
  const std::string base = dir_ + "/self" + std::to_string(++issued_);
  // This command gets no CA directory, only the output base, as nothing here is signed by the CA.
  runThrowawayCa({"self-signed", base}, names);
  return {base + ".pem", base + ".key"};
}

}  // namespace rpzgen::testing
