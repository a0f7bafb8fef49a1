// SPDX-License-Identifier: MIT
#pragma once

// Name servers in the private world: the shipped configuration snippets pasted into a test's
// own configuration, servers started by their pid, and questions asked with dig.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/subprocess.h"
#include "support/wait.h"
#include "support/world.h"

namespace rpzgen::e2e {

/// `text` with every `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

/// A shipped example from packaging/, as the README shows it; empty when it is missing.
inline std::string shippedSnippet(const std::string& name) {
  return readFile(fs::path(testing::sourceDir()) / "packaging" / name);
}

/// A named.conf example cut in two: the body of its options block, and everything else.
struct NamedSnippet {
  std::string optionsBody;
  std::string rest;
};

/// `example` cut into its options body and the rest; nullopt when it has no options block.
inline std::optional<NamedSnippet> splitNamedSnippet(const std::string& example) {
  const std::string opening = "options {";
  size_t options = example.find(opening);
  if (options == std::string::npos) return std::nullopt;
  size_t optionsEnd = example.find("\n};\n", options);
  if (optionsEnd == std::string::npos) return std::nullopt;
  size_t bodyStart = options + opening.size();
  return NamedSnippet{example.substr(bodyStart, optionsEnd + 1 - bodyStart),
                      example.substr(0, options) + example.substr(optionsEnd + 4)};
}

/// Puts the shipped override zone (with no rules) into `dir`, where the snippets read it.
inline void placeOverrideZone(const fs::path& dir) {
  fs::copy_file(fs::path(testing::sourceDir()) / "packaging" / "db.rpz-override.invalid",
                dir / "db.rpz-override.invalid", fs::copy_options::overwrite_existing);
}

/// `snippet` without its zone for blocked.example.com, where a test serves example.com itself.
inline std::string withoutBlockedZone(const std::string& snippet) {
  const std::string opening = "zone \"blocked.example.com\" {";
  size_t start = snippet.find(opening);
  if (start == std::string::npos) return snippet;
  size_t end = snippet.find("\n};\n", start);
  if (end == std::string::npos) return snippet;
  return snippet.substr(0, start) + snippet.substr(end + 4);
}

/// The short answer of `server` on `port` for the A records of `name`.
inline std::string dig(const std::string& server, int port, const std::string& name) {
  testing::ProcessResult answer =
      testing::runProcess({"/usr/bin/dig", "@" + server, "-p", std::to_string(port), "+short",
                           "+time=2", "+tries=1", name, "A"},
                          {kPath});
  return answer.out;
}

using testing::fileHolds;
using testing::waitUntil;

/// named in the foreground with `conf` as `workDir`/named.conf (checked first) and its log in
/// `workDir`/named.log, as `user` once started when one is given; it ends with the test.
inline std::unique_ptr<testing::BackgroundProcess> startNamed(const fs::path& workDir,
                                                              const std::string& conf,
                                                              const std::string& user = "") {
  writeFile(workDir / "named.conf", conf);
  testing::ProcessResult checked =
      testing::runProcess({"/usr/bin/named-checkconf", (workDir / "named.conf").string()}, {kPath});
  EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err << conf;
  std::vector<std::string> command = {
      kDieWithTest,      "--pdeathsig", "KILL", "--",
      "/usr/sbin/named", "-g",          "-c",   (workDir / "named.conf").string()};
  if (!user.empty()) command.insert(command.end(), {"-u", user});
  return std::make_unique<testing::BackgroundProcess>(command, std::vector<std::string>{kPath},
                                                      (workDir / "named.log").string());
}

/// What a resolver answers for a name the zone rewrites: the CNAME and its target's address
/// (from tests/e2e/bind/example.com.db).
inline const std::string kBlockedAnswer = "blocked.example.com.\n192.0.2.53\n";

}  // namespace rpzgen::e2e
