// SPDX-License-Identifier: MIT
// What an operator gets from `cmake --install`: the files and their modes, the manual page
// (rendered, and in agreement with the program's own option list), the systemd units and the
// BIND configuration example.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/private_net.h"
#include "support/subprocess.h"
#include "version.h"
#include "zone.h"

namespace rpzgen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ProcessResult;
using testing::runProcess;

// Relative on purpose: the tests append it to an install prefix with operator/, and a leading
// slash would make fs::path drop the prefix on the left.
const std::string kDocDir = "share/doc/rpzgen";

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Splits at newlines and drops them, so tests can compare whole lines. A final newline adds no
// empty last element, while blank lines inside the text are kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

/// The executable `name` on the search path (sbin directories included), or "" if none.
std::string findTool(const std::string& name) {
  // An unset PATH falls back to the two usual directories. The sbin directories go last, so a
  // match in PATH wins over them.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path != nullptr ? path : "/usr/bin:/bin") +
                          ":/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty component of PATH means the current directory, hence the ".".
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

/// Like findTool, but fails the test when the tool is missing.
std::string requireTool(const std::string& name, const std::string& package) {
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The caller goes on after the failure and has to check for "" before running the tool.
  std::string tool = findTool(name);
  EXPECT_NE(tool, "") << name << " is missing: install " << package << " (scripts/setup --tests)";
  return tool;
}

/// Runs `cmake --install` on this build with `prefix`, below `destdir` unless it is empty.
ProcessResult install(const std::string& destdir, const std::string& prefix) {
  // An inherited DESTDIR is filtered out even when a new one is given. Otherwise a test that
  // passes an empty destdir would install below the directory of the surrounding environment
  // instead of straight into its prefix.
  std::vector<std::string> env;
  for (const std::string& entry : testing::currentEnvironment())
    if (entry.rfind("DESTDIR=", 0) != 0) env.push_back(entry);
  if (!destdir.empty()) env.push_back("DESTDIR=" + destdir);
  return runProcess({RPZGEN_CMAKE_COMMAND, "--install", RPZGEN_BUILD_DIR, "--prefix", prefix}, env);
}

/// Installs with DESTDIR set and the prefix /usr, as a package build does.
class InstallTest : public ::testing::Test {
 protected:
  // Each test gets its own fresh installation. A fatal failure here keeps the test body from
  // running, so the tests may assume that cmake succeeded.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ProcessResult result = install(destdir().string(), "/usr");
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
  }
  // With DESTDIR at <temp>/root and the prefix /usr, files land in <temp>/root/usr, while the
  // paths written into the installed texts have to stay plain /usr.
  fs::path destdir() const { return dir_.path() / "root"; }
  fs::path usr() const { return destdir() / "usr"; }
  fs::path manPage() const { return usr() / "share/man/man1/rpzgen.1"; }

  /// The manual page as a reader sees it: plain text, one line per paragraph, no hyphenation.
  std::string renderedManPage() const {
    std::string groff = requireTool("groff", "groff-base");
    if (groff.empty()) return "";
    // The huge line length keeps each paragraph on one line and HY=0 stops hyphenation, so that
    // searches and regular expressions never meet a broken word. The -P options go to the terminal
    // driver and turn off escape sequences and overstriking, which would put extra characters into
    // bold or underlined words.
    ProcessResult result = runProcess(
        {groff, "-man", "-Tascii", "-rLL=5000n", "-rHY=0", "-P-cbou", manPage().string()},
        testing::currentEnvironment());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result.out;
  }

 private:
  // Owns the directory that all the paths above are derived from, so those paths are only of use
  // while the fixture lives.
  TempDir dir_;
};

TEST_F(InstallTest, PutsEveryFileBelowDestdirAndPrefixWithSaneModes) {
  struct Expected {
    std::string path;
    unsigned mode;
  };
  // The full list of installed files, relative to the prefix. A newly installed file needs an
  // entry here, since unlisted files fail the test just as missing ones do.
  const std::vector<Expected> expected = {
      {"bin/rpzgen", 0755},
      {"bin/rpzgen-check", 0755},
      {"bin/rpzgen-override", 0755},
      {"share/man/man1/rpzgen.1", 0644},
      {"share/man/man1/rpzgen-check.1", 0644},
      {"share/man/man1/rpzgen-override.1", 0644},
      {kDocDir + "/rpzgen.service", 0644},
      {kDocDir + "/rpzgen.timer", 0644},
      {kDocDir + "/rpzgen.default", 0644},
      {kDocDir + "/rpzgen.cron", 0644},
      {kDocDir + "/named.conf.rpz", 0644},
      {kDocDir + "/named.conf.rpz-primary", 0644},
      {kDocDir + "/named.conf.rpz-secondary", 0644},
      {kDocDir + "/unbound.conf.rpz", 0644},
      {kDocDir + "/unbound.conf.rpz-secondary", 0644},
      {kDocDir + "/recursor.lua.rpz", 0644},
      {kDocDir + "/recursor.lua.rpz-secondary", 0644},
      {kDocDir + "/db.rpz-override.invalid", 0644},
      {kDocDir + "/db.blocked.example.com", 0644},
  };
  std::vector<std::string> found;
  // The walk starts at destdir, not at usr, to catch files that escape the prefix: one in
  // <destdir>/etc would show up as "../etc/..." and match nothing in the list.
  for (const auto& entry : fs::recursive_directory_iterator(destdir()))
    if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), usr()).string());
  std::vector<std::string> wanted;
  for (const Expected& file : expected) wanted.push_back(file.path);
  EXPECT_THAT(found, ::testing::UnorderedElementsAreArray(wanted));

  for (const Expected& file : expected) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link in place of a file fails the S_ISREG check
    // below.
    ASSERT_EQ(lstat((usr() / file.path).c_str(), &info), 0) << file.path;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << file.path;
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so 04755 would
    // not pass for 0755.
    EXPECT_EQ(info.st_mode & 07777, file.mode) << file.path;
  }
  // A byte comparison: an install step that altered the program, for instance by stripping
  // symbols, would fail here.
  EXPECT_EQ(readFile(usr() / "bin/rpzgen"), readFile(testing::rpzgenBinary()));
  EXPECT_EQ(readFile(usr() / "bin/rpzgen-check"),
            readFile(fs::path(testing::sourceDir()) / "packaging/rpzgen-check"));
}

TEST_F(InstallTest, TextsNameTheInstalledPathsAndVersion) {
  std::string service = readFile(usr() / kDocDir / "rpzgen.service");
  // Contains on the split lines demands an exact whole line, so a staging directory in front of
  // /usr or an extra argument would be noticed. A substring search would accept the latter.
  EXPECT_THAT(lines(service), ::testing::Contains("ExecStart=/usr/bin/rpzgen"));
  EXPECT_THAT(lines(service),
              ::testing::Contains("ExecStartPost=+/usr/bin/rpzgen-check -R -w 120"));
  EXPECT_THAT(readFile(usr() / kDocDir / "rpzgen.cron"),
              HasSubstr(" /usr/bin/rpzgen && /usr/bin/rpzgen-check -R"));
  std::string man = readFile(manPage());
  EXPECT_THAT(man, HasSubstr(std::string("\"rpzgen ") + kVersion + "\""));
  EXPECT_THAT(man, HasSubstr("/usr/share/doc/rpzgen/rpzgen.default"));
  EXPECT_THAT(man, ::testing::Not(HasSubstr("@RPZGEN_"))) << "a template variable left unfilled";
  std::string checkMan = readFile(usr() / "share/man/man1/rpzgen-check.1");
  EXPECT_THAT(checkMan, HasSubstr(std::string("\"rpzgen ") + kVersion + "\""));
  EXPECT_THAT(checkMan, ::testing::Not(HasSubstr("@RPZGEN_")));
}

TEST_F(InstallTest, ManPageRendersWithoutWarnings) {
  std::string groff = requireTool("groff", "groff-base");
  if (groff.empty()) return;
  for (const fs::path& page : {manPage(), usr() / "share/man/man1/rpzgen-check.1"}) {
    // -ww turns on all warnings and -z suppresses the formatted output. groff can warn and still
    // exit with 0, which is why stderr has to be empty as well.
    ProcessResult result =
        runProcess({groff, "-man", "-ww", "-z", page.string()}, testing::currentEnvironment());
    EXPECT_EQ(result.exitStatus, 0) << page;
    EXPECT_EQ(result.err, "") << page;
  }
}

/// Undoes the double-quoted form of the option list's text defaults.
std::string unquote(std::string_view quoted) {
  std::string text;
  // The bounds skip the outer quotes, and "" gives an empty text. A backslash is dropped and the
  // character after it taken literally: for the six characters "a\"b" the result is a"b. The test
  // on i + 2 keeps the closing quote from being taken as an escaped character.
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 2 < quoted.size()) ++i;
    text += quoted[i];
  }
  return text;
}

/// One option, as "kind (VARIABLE) default ..." or "kind (VARIABLE) no default".
using OptionTable = std::map<std::string, std::string>;

// Both parsers build their values here, so two option tables can be compared with a plain ==. For
// example, ("int", "FOO", "5", true) gives "int (FOO) default 5". Without a default, defaultValue
// is ignored. The ENVIRONMENT check later cuts the variable out from between the parentheses.
std::string describe(const std::string& kind, const std::string& variable,
                     const std::string& defaultValue, bool hasDefault) {
  return kind + " (" + variable + ") " + (hasDefault ? "default " + defaultValue : "no default");
}

// The default serial is the time of the run, so only its form can be compared.
const std::regex kSerial("[0-9]{10}");
// Stands in for the changing number on both sides of the comparison, so it has to match the
// wording of the manual page exactly.
const std::string kSerialDescription =
    "the time of the run in the time zone America/Chicago, as ten digits YYMMDDhhmm";

/// The options of the program's "Usage of ...:" list.
OptionTable parseHelp(const std::string& text) {
  OptionTable table;
  std::string name, kind, help;
  // Turns the option collected so far into a table entry. It runs when the next option begins and
  // once more after the loop, without which the last option would be lost. An empty name means
  // that nothing is pending.
  auto finish = [&] {
    if (name.empty()) return;
    std::smatch match;
    // Expects the variable in parentheses on the first line, then the text, then optionally a
    // default that is a quoted string or an integer. The text part is lazy so that a trailing
    // default lands in group 3 instead of being swallowed, and uses [\s\S] because a dot does not
    // match a newline. "(FOO)\nSome text (default 5)" gives FOO and 5.
    static const std::regex entry(
        R"re(^\(([A-Z0-9_]+)\)\n([\s\S]*?)(?: \(default ("(?:[^"\\]|\\.)*"|-?[0-9]+)\))?$)re");
    if (!std::regex_match(help, match, entry)) {
      // Kept as an entry instead of being skipped, so the table comparison fails and prints the
      // offending text.
      table[name] = "unreadable help: " + help;
    } else {
      std::string value = match[3].str();
      if (!value.empty() && value[0] == '"') value = unquote(value);
      if (name == "bind-timestamp" && std::regex_match(value, kSerial)) value = kSerialDescription;
      // Whether there is a default depends on the group having matched, not on the value: an
      // explicit (default "") counts as one.
      table[name] = describe(kind, match[1].str(), value, match[3].matched);
    }
    name.clear();
  };
  for (const std::string& line : lines(text)) {
    if (line.rfind("  -", 0) == 0) {
      finish();
      // Drops the two blanks and the dash: "  -foo int" gives the name foo and the kind int. An
      // option without a type has no blank after its name and gets an empty kind.
      std::string tag = line.substr(3);
      std::size_t blank = tag.find(' ');
      name = tag.substr(0, blank);
      kind = blank == std::string::npos ? "" : tag.substr(blank + 1);
      help.clear();
    } else if (line.rfind("    \t", 0) == 0 && !name.empty()) {
      // Lines are joined with a newline because the expression in finish needs one right after the
      // variable.
      help += (help.empty() ? "" : "\n") + line.substr(5);
    }
  }
  finish();
  return table;
}

/// The tagged entries (tag line, then its paragraph) of one section of the rendered page.
std::vector<std::pair<std::string, std::string>> manSection(const std::string& page,
                                                            const std::string& heading) {
  std::vector<std::pair<std::string, std::string>> entries;
  bool inside = false;
  for (const std::string& line : lines(page)) {
    // Only headings and the page's header and footer start in the first column. Any such line
    // other than the wanted heading ends the section, and blank lines change nothing.
    if (!line.empty() && line[0] != ' ') {
      inside = line == heading;
    } else if (inside && line.rfind("       ", 0) == 0 && line.size() > 7 && line[7] != ' ') {
      // A tag narrower than the indentation shares its line with the paragraph.
      std::size_t tagEnd = line.find(' ', 7);
      // Tags start at column 7 and paragraphs at column 14. In "       -h     Text" the tag ends
      // at 9 and the next word starts at 14, so the line is split; in "       -foo string" the
      // next word starts at 12, so the whole line is the tag. Without a blank, tagEnd is npos and
      // fails the first test.
      if (tagEnd <= 13 && line.find_first_not_of(' ', tagEnd) == 14)
        entries.emplace_back(line.substr(7, tagEnd - 7), line.substr(14));
      else
        entries.emplace_back(line.substr(7), "");
    } else if (inside && line.rfind("              ", 0) == 0 && !entries.empty()) {
      // Appended without a separator, which suits the rendering with one line per paragraph.
      entries.back().second += line.substr(14);
    }
  }
  return entries;
}

/// The options documented under OPTIONS in the rendered manual page.
OptionTable parseManOptions(const std::string& page) {
  OptionTable table;
  static const std::regex tag(R"(^-([a-z0-9-]+) (int|string)$)");
  // Group 1 is the variable; then exactly one of four applies: a quoted default (2), an integer
  // (3), a default in other words (4) or "No default" (5). The final period has to end the
  // paragraph. "(FOO) Some text. Default: 30." gives FOO and 30.
  static const std::regex body(
      R"re(^\(([A-Z0-9_]+)\) .*?(?:Default: (?:"([^"]*)"|(-?[0-9]+)|(.*?))\.|(No default)\.)$)re");
  for (const auto& [head, text] : manSection(page, "OPTIONS")) {
    std::smatch tagMatch, bodyMatch;
    if (!std::regex_match(head, tagMatch, tag)) continue;  // -h, -help and the like
    std::string name = tagMatch[1].str();
    if (!std::regex_match(text, bodyMatch, body)) {
      table[name] = "unreadable entry: " + text;
      continue;
    }
    std::string value = bodyMatch[2].matched ? bodyMatch[2].str() : bodyMatch[3].str();
    if (bodyMatch[4].matched) {
      value = bodyMatch[4].str();
      // Only the beginning has to match, so the page may add an explanation after the phrase.
      if (value.rfind(kSerialDescription, 0) == 0) value = kSerialDescription;
    }
    table[name] = describe(tagMatch[2].str(), bodyMatch[1].str(), value, !bodyMatch[5].matched);
  }
  return table;
}

TEST_F(InstallTest, ManPageOptionsAgreeWithTheProgramsOptionList) {
  // -h ends the run before any download; a program that failed to stop there would reach
  // for the network, so this runs only where the network is private.
  REQUIRE_PRIVATE_NETWORK();
  std::string page = renderedManPage();
  // The program gets PATH and nothing else, so option variables set where the tests run cannot
  // influence the list it prints.
  ProcessResult help = runProcess({(usr() / "bin/rpzgen").string(), "-h"}, {"PATH=/usr/bin:/bin"},
                                  std::chrono::seconds(30));
  ASSERT_EQ(help.exitStatus, 0) << help.err;
  ASSERT_THAT(help.err, ::testing::StartsWith("Usage of "));

  OptionTable fromHelp = parseHelp(help.err);
  // Guards against two empty tables comparing equal should the format of the list change. The
  // number has to be adjusted when an option is added or removed.
  EXPECT_EQ(fromHelp.size(), 16u);
  EXPECT_EQ(parseManOptions(page), fromHelp);

  // Every variable is documented under ENVIRONMENT, together with its option.
  std::map<std::string, std::string> environment;
  // The paragraph has to begin with the option and a comma: "-foo, ..." yields "-foo".
  for (const auto& [head, text] : manSection(page, "ENVIRONMENT"))
    environment[head] = text.substr(0, text.find(','));
  for (const auto& [name, description] : fromHelp) {
    std::string variable = description.substr(description.find('(') + 1);
    variable = variable.substr(0, variable.find(')'));
    // operator[] yields "" for a variable missing from the page, which never equals "-" plus a
    // name, so a gap is reported as a mismatch.
    EXPECT_EQ(environment[variable], "-" + name) << variable;
  }
}

TEST(InstallPrefix, SystemdAcceptsTheUnitsInstalledAtAnotherPrefix) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::path prefix = dir.path() / "opt";
  // No DESTDIR here: the paths in the units have to exist on disk for systemd to verify them, so
  // the prefix is a real temporary directory.
  ProcessResult installed = install("", prefix.string());
  ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
  fs::path docs = prefix / kDocDir;
  EXPECT_THAT(lines(readFile(docs / "rpzgen.service")),
              ::testing::Contains("ExecStart=" + (prefix / "bin/rpzgen").string()));

  // findTool instead of requireTool: a system without systemd skips the verification, while the
  // check of ExecStart above has already counted.
  std::string analyze = findTool("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not available: units not verified";
  // verify also checks that ExecStart= is executable and, where man is installed, that
  // Documentation=man:rpzgen(1) finds the installed page.
  std::vector<std::string> env = testing::currentEnvironment();
  env.push_back("MANPATH=" + (prefix / "share/man").string());
  std::vector<std::string> verify = {analyze, "verify"};
  if (findTool("man").empty()) verify.push_back("--man=no");
  verify.push_back((docs / "rpzgen.service").string());
  verify.push_back((docs / "rpzgen.timer").string());
  ProcessResult result = runProcess(verify, env);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Warnings need not change the exit status, so any message at all is treated as a failure.
  EXPECT_EQ(result.err, "");
}

TEST_F(InstallTest, NamedConfigurationLoadsTheZoneTheProgramWrites) {
  std::string checkconf = requireTool("named-checkconf", "bind9-utils");
  if (checkconf.empty()) return;
  fs::path snippet = usr() / kDocDir / "named.conf.rpz";
  // Without -z only the configuration itself is checked, so the zone files it names need not exist
  // yet.
  ProcessResult asShipped = runProcess({checkconf, snippet.string()}, {});
  EXPECT_EQ(asShipped.exitStatus, 0) << asShipped.out << asShipped.err;

  // The same configuration, pointed at a zone rendered as a run renders it, with the
  // longest name that cleaning keeps.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                        std::string(63, 'c') + "." + std::string(8, 'd');
  // 3 * 63 + 8 letters and 3 dots make 200. 63 is the longest label that DNS allows.
  ASSERT_EQ(longest.size(), 200u);
  // Filled by position, so the order has to follow the declaration of the struct. The serial fits
  // in 32 bits and is looked for again in the output of named-checkconf.
  namedConfigStruct zone{"1h",
                         "example.com",
                         "domain-admin.example.com",
                         "2612201230",
                         "1h",
                         "30m",
                         "1w",
                         "1h",
                         {"ns1.example.com", "ns2.example.com"},
                         {}};
  zone.BadDomains = {longest, "ads.example.net", "tracker.example.org"};
  fs::path zoneFile = usr() / "response-policy.bind";
  writeFile(zoneFile, renderZone(zone));
  std::string config = readFile(snippet);
  const std::string shippedPath = "\"/var/lib/bind/rpzgen/response-policy.bind\"";
  // Fatal, because replace with the npos of a failed search would throw.
  ASSERT_THAT(config, HasSubstr(shippedPath));
  config.replace(config.find(shippedPath), shippedPath.size(), "\"" + zoneFile.string() + "\"");
  // The zones it loads beside it, from the installed examples that the operator copies.
  for (const char* example : {"db.rpz-override.invalid", "db.blocked.example.com"}) {
    // Finds the end of the quoted path, then searches back for its opening quote and replaces what
    // lies between. For "/x/db.blocked.example.com" with its quote at 0, at is 3 and path is 1, so
    // 3 + 1 + 22 - 1 = 25 characters go and both quotes stay.
    size_t at = config.find(std::string("/") + example + "\"");
    ASSERT_NE(at, std::string::npos) << example;
    size_t path = config.rfind('"', at) + 1;
    config.replace(path, at + 1 + std::string(example).size() - path,
                   (usr() / kDocDir / example).string());
  }
  fs::path testConfig = usr() / "named.conf";
  writeFile(testConfig, config);
  // -z also loads the zones, which puts the rendered zone through BIND's own parser. The serials
  // below show that these files were the ones read.
  ProcessResult loaded = runProcess({checkconf, "-z", testConfig.string()}, {});
  EXPECT_EQ(loaded.exitStatus, 0) << loaded.out << loaded.err;
  EXPECT_THAT(loaded.out, HasSubstr("zone rpz.example.com/IN: loaded serial 2612201230"));
  EXPECT_THAT(loaded.out, HasSubstr("zone rpz-override.invalid/IN: loaded serial 1"));
  EXPECT_THAT(loaded.out, HasSubstr("zone blocked.example.com/IN: loaded serial 1"));

  // The manual page shows the same configuration.
  std::string page = renderedManPage();
  for (const std::string& line : lines(readFile(snippet))) {
    // Indentation differs between the file and the page, so leading tabs are removed. A line of
    // nothing but tabs becomes empty and is skipped, as are comment lines. Each statement is
    // looked up by itself, so their order on the page is not checked.
    std::string statement = line.substr(line.find_first_not_of('\t') == std::string::npos
                                            ? line.size()
                                            : line.find_first_not_of('\t'));
    if (statement.empty() || statement.rfind("//", 0) == 0) continue;
    EXPECT_THAT(page, HasSubstr(statement));
  }
}

}  // namespace
}  // namespace rpzgen
