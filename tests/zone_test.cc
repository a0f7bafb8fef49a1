// SPDX-License-Identifier: MIT
#include "zone.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/mounts.h"
#include "support/private_net.h"

namespace rpzgen {
namespace {

namespace fs = std::filesystem;

// Checks the zone text from renderZone() against exact strings, then checks what
// buildBindResponsePolicyFile() leaves on disk, in the log and in its result. The rendering tests
// start either from an empty struct or from sampleZone(), whose rendering is kSampleText. The file
// tests go through the fixture's build(), where nullopt means success and a string is the full
// error message. The values set here are repeated in kSampleText and, apart from the lists, in
// sampleHead(), so all of them have to change together.
namedConfigStruct sampleZone() {
  namedConfigStruct zone;
  zone.TTL = "2h";
  zone.Domain = "rpz.example.net";
  zone.Email = "hostmaster.example.net";
  zone.Timestamp = "2024061512";
  zone.Refresh = "4h";
  zone.Retry = "15m";
  zone.Expire = "2w";
  zone.Minimum = "30m";
  zone.NameServers = {"ns1.example.net"};
  zone.BadDomains = {"ads.example", "tracker.example.org"};
  return zone;
}

// The text ends without a newline: each address record is preceded by its line break rather than
// followed by one.
constexpr std::string_view kSampleText =
    "$TTL 2h\n"
    "@\tIN\tSOA\trpz.example.net.\thostmaster.example.net.\t(\n"
    "\t\t\t2024061512\t; Serial\n"
    "\t\t\t4h\t\t; Refresh\n"
    "\t\t\t15m\t\t; Retry\n"
    "\t\t\t2w\t\t; Expire\n"
    "\t\t\t30m\t\t; Minimum\n"
    ")\n"
    "\n"
    ";\n"
    ";\tName Servers\n"
    ";\n"
    "\t\t\tIN\tNS\tns1.example.net.\n"
    "\n"
    ";\n"
    ";\tAddresses\n"
    ";\n"
    "ads.example\t\tIN\tCNAME\tblocked.rpz.example.net.\n"
    "tracker.example.org\t\tIN\tCNAME\tblocked.rpz.example.net.";

TEST(RenderZone, WritesHeadNameServerAndOneCnamePerName) {
  EXPECT_EQ(renderZone(sampleZone()), kSampleText);
}

// The domain has no fallback word, so an empty one leaves just the dot that is added after it,
// while an empty e-mail becomes "domain-admin" plus its dot.
TEST(RenderZone, EmptyFieldsTakeTheirFallbacksAndEmptyListsGiveNoRecords) {
  const namedConfigStruct zone;  // every text empty, both lists empty
  EXPECT_EQ(renderZone(zone),
            "$TTL 1h\n"
            "@\tIN\tSOA\t.\tdomain-admin.\t(\n"
            "\t\t\t0000000000\t; Serial\n"
            "\t\t\t1h\t\t; Refresh\n"
            "\t\t\t30m\t\t; Retry\n"
            "\t\t\t1w\t\t; Expire\n"
            "\t\t\t1h\t\t; Minimum\n"
            ")\n"
            "\n"
            ";\n"
            ";\tName Servers\n"
            ";\n"
            "\n"
            ";\n"
            ";\tAddresses\n"
            ";");
}

TEST(RenderZone, TwoNameServersInOrderAndAnEmptyDomainInEveryTarget) {
  namedConfigStruct zone = sampleZone();
  zone.Domain.clear();
  zone.Retry.clear();
  zone.NameServers = {"ns1.example.net", "ns2.example.net."};
  zone.BadDomains = {"a.example"};
  const std::string text = renderZone(zone);
  EXPECT_NE(text.find("@\tIN\tSOA\t.\thostmaster.example.net.\t(\n"), std::string::npos);
  EXPECT_NE(text.find("\n\t\t\t30m\t\t; Retry\n"), std::string::npos);
  // Values are written as they are: a trailing dot is doubled.
  EXPECT_NE(text.find(";\tName Servers\n;\n"
                      "\t\t\tIN\tNS\tns1.example.net.\n"
                      "\t\t\tIN\tNS\tns2.example.net..\n\n;\n"),
            std::string::npos);
  // With an empty domain nothing stands between "blocked." and the closing dot, hence the two
  // dots. Matching at the end also proves that no newline follows the last record.
  EXPECT_TRUE(text.ends_with("\n;\n;\tAddresses\n;\na.example\t\tIN\tCNAME\tblocked.."));
}

TEST(RenderZone, BlankValuesAreNotEmptyAndStayUnchanged) {
  namedConfigStruct zone;
  zone.TTL = " ";
  zone.Timestamp = "\t";
  const std::string text = renderZone(zone);
  // Two spaces are expected: the separator after $TTL and the value itself. The serial line below
  // likewise has five tabs, three of indent, one of value and one before the semicolon.
  EXPECT_TRUE(text.starts_with("$TTL  \n"));
  EXPECT_NE(text.find("\n\t\t\t\t\t; Serial\n"), std::string::npos);
}

TEST(RenderZone, LongListsRenderedOnSeveralThreadsKeepEveryRecordInOrder) {
  namedConfigStruct zone = sampleZone();
  std::vector<std::string> names;
  // The step 7919 modulo 100003 gives distinct names in unsorted order: i = 12 gives n95028 and i
  // = 13 gives n2944. Sorted, lost or swapped pieces would therefore change the text. The largest
  // product, about 792 million, still fits in a 32-bit int.
  for (int i = 0; i < 100000; ++i) names.push_back("n" + std::to_string(i * 7919 % 100003) + ".x");
  zone.BadDomains.assign(names.begin(), names.end());
  // The extra -1 drops the newline before the first sample record, because each record appended
  // below brings its own.
  std::string expected(kSampleText.substr(0, kSampleText.find("ads.example") - 1));
  for (const std::string& name : names)
    expected += "\n" + name + "\t\tIN\tCNAME\tblocked.rpz.example.net.";
  EXPECT_EQ(renderZone(zone), expected);
}

// The head of sampleZone() up to its name servers, with `domain` and `email` in the SOA record.
std::string sampleHead(const std::string& domain, const std::string& email) {
  // Both arguments go in as they should appear, without fallbacks, so a caller testing an empty
  // e-mail passes "domain-admin". The text stops after the heading's last newline, ready for name
  // server lines or for the blank line that follows them.
  return "$TTL 2h\n@\tIN\tSOA\t" + domain + ".\t" + email +
         ".\t(\n"
         "\t\t\t2024061512\t; Serial\n"
         "\t\t\t4h\t\t; Refresh\n"
         "\t\t\t15m\t\t; Retry\n"
         "\t\t\t2w\t\t; Expire\n"
         "\t\t\t30m\t\t; Minimum\n"
         ")\n\n;\n;\tName Servers\n;\n";
}

TEST(RenderZone, EdgeZonesGiveTheirExactTextOfSixteenLinesAndOnePerRecord) {
  struct Case {
    const char* label;
    namedConfigStruct zone;
    std::string text;
  };
  std::vector<Case> cases;
  {
    namedConfigStruct zone = sampleZone();
    zone.Domain.clear();
    zone.Email.clear();
    zone.NameServers = {"a", "bb."};
    // An empty name in the list is not skipped: it still yields a record, which starts directly
    // with the two tabs.
    zone.BadDomains = {"x", "", "a.b.c.d.e.f"};
    cases.push_back({"empty domain and e-mail", zone,
                     sampleHead("", "domain-admin") +
                         "\t\t\tIN\tNS\ta.\n\t\t\tIN\tNS\tbb..\n\n;\n;\tAddresses\n;\n"
                         "x\t\tIN\tCNAME\tblocked..\n"
                         "\t\tIN\tCNAME\tblocked..\n"
                         "a.b.c.d.e.f\t\tIN\tCNAME\tblocked.."});
  }
  {
    namedConfigStruct zone = sampleZone();
    zone.Domain = std::string(300, 'd');
    zone.NameServers.clear();
    // A thousand equal names must give a thousand records, so this also pins that duplicates are
    // kept.
    zone.BadDomains = NameList(1000, "name.example");
    std::string text = sampleHead(zone.Domain, "hostmaster.example.net") + "\n;\n;\tAddresses\n;";
    for (int i = 0; i < 1000; ++i)
      text += "\nname.example\t\tIN\tCNAME\tblocked." + zone.Domain + ".";
    cases.push_back({"long domain, many names, no name server", zone, text});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = renderZone(c.zone);
    EXPECT_EQ(text, c.text);
    // The last line has no newline, so the line count is one more than the newlines. The first
    // case has 16 fixed lines, 2 name servers and 3 names, which makes 21.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1,
              static_cast<long>(16 + c.zone.NameServers.size() + c.zone.BadDomains.size()));
  }
}

using testing::directoryEntries;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;
using Entries = std::vector<std::string>;

/// A fresh directory for each test, under the umask 022, with the log captured.
class ZoneFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old value is kept for TearDown() to restore,
  // even when a test sets another mask itself.
  void SetUp() override { previousUmask_ = ::umask(022); }
  void TearDown() override { ::umask(previousUmask_); }

  std::optional<std::string> build(const namedConfigStruct& zone, const std::string& path) {
    return buildBindResponsePolicyFile(zone, path);
  }

  testing::TempDir dir_;
  // Members are initialised in declaration order, so dir_ has to stay above this path built from
  // it.
  const std::string out_ = (dir_.path() / "zone.bind").string();
  testing::LogCapture log_;

 private:
  mode_t previousUmask_ = 0;
};

TEST_F(ZoneFileTest, CreatesMissingFileUnderUmaskAndLogsItsSize) {
  ::umask(027);
  EXPECT_EQ(build(sampleZone(), out_), std::nullopt);
  EXPECT_EQ(readFile(out_), kSampleText);
  // A new file gets 0666 without the bits of the mask: 0666 & ~027 is 0640.
  EXPECT_EQ(fileMode(out_), 0640u);
  EXPECT_EQ(directoryEntries(dir_.path()), Entries{"zone.bind"});
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{"[DEBUG] Wrote " + std::to_string(fs::file_size(out_)) +
                                     " bytes to " + out_ + ".\n"});
}

TEST_F(ZoneFileTest, MissingDirectoryFailsWithTheOpenMessageAndCreatesNothing) {
  const std::string path = (dir_.path() / "missing" / "zone.bind").string();
  EXPECT_EQ(build(sampleZone(), path), "Unable to open file (" + path + ") for writing: open " +
                                           path + ": No such file or directory");
  EXPECT_TRUE(directoryEntries(dir_.path()).empty());
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ZoneFileTest, DirectoryAtTheOutputPathFailsWithTheOpenMessage) {
  fs::create_directory(out_);
  EXPECT_EQ(build(sampleZone(), out_),
            "Unable to open file (" + out_ + ") for writing: open " + out_ + ": Is a directory");
  EXPECT_EQ(directoryEntries(dir_.path()), Entries{"zone.bind"});
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(ZoneFileTest, ZoneWrittenWhileItIsRenderedMatchesTheRenderedText) {
  // No records, one, and about 30 MB: many more pieces than the buffers they are rendered into.
  for (const int count : {0, 1, 600000}) {
    namedConfigStruct zone = sampleZone();
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back("n" + std::to_string(i) + ".example.org");
    zone.BadDomains.assign(names.begin(), names.end());
    EXPECT_EQ(build(zone, out_), std::nullopt) << count;
    // The expected text comes from renderZone() itself, so this proves that the two ways of
    // producing a zone agree; the exact format is pinned by the RenderZone tests. Each round also
    // replaces the file of the round before.
    EXPECT_EQ(readFile(out_), renderZone(zone)) << count;
  }
}

TEST_F(ZoneFileTest, FailedWriteOnFullFileSystemKeepsThePreviousFile) {
  REQUIRE_PRIVATE_MOUNT_NAMESPACE();
  testing::TmpfsMount small(dir_.path() / "small", "size=64k,mode=0755");
  // Stops here if the mount failed, since in the ordinary directory below it the write could
  // succeed.
  ASSERT_EQ(small.error(), "");
  const std::string path = (small.path() / "zone.bind").string();
  writeFile(path, "previous zone");
  namedConfigStruct zone = sampleZone();
  // About 2 MB in many pieces: the renderers still waiting for buffers when the write fails
  // must be let go.
  zone.BadDomains = NameList(40000, "some-advertiser.example");

  EXPECT_EQ(build(zone, path),
            "Unable to write to file (" + path + "): write " + path + ": No space left on device");
  // The old contents must survive whole, and the listing below shows that no partial output stays
  // beside them.
  EXPECT_EQ(readFile(path), "previous zone");
  EXPECT_EQ(directoryEntries(small.path()), Entries{"zone.bind"});
  EXPECT_TRUE(log_.messages().empty());
}

// The hand-edited zone (replaced by root in the zone's own directory), and a zone missing from a
// directory the run may not write: the FATAL says whose file or directory it is.
TEST_F(ZoneFileTest, RefusedWriteNamesTheOwnerOfTheFileOrItsDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  constexpr uid_t kNobody = 65534;
  const auto buildsAsNobody = [&](const std::string& expected) {
    // Giving up root cannot be undone in a process, so a child does it and reports by exit status:
    // 0 for the expected message, 1 for any other result, 99 if the switch failed. It leaves
    // through _exit() so that the fixture's destructors do not run a second time in the child.
    const pid_t child = ::fork();
    if (child == 0) {
      // The order matters: after setuid() the process no longer has the right to change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(99);
      ::_exit(build(sampleZone(), out_) == expected ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const auto refusal = [&](const std::string& access) {
    return "Unable to open file (" + out_ + ") for writing: open " + out_ +
           ": Permission denied (" + access + "; this run is the user nobody)";
  };
  // The directory is handed to nobody, so that the refusal can only come from the file, which root
  // creates next.
  ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
  writeFile(out_, "edited by root");
  ASSERT_EQ(::chmod(out_.c_str(), 0644), 0);
  EXPECT_TRUE(buildsAsNobody(refusal("the file is owned by root:root, mode 0644")));
  EXPECT_EQ(readFile(out_), "edited by root");

  ASSERT_EQ(::unlink(out_.c_str()), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), 0, 0), 0);
  // Mode 0755 lets nobody look up names in the directory but not create one, and the expected
  // message quotes this mode.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  EXPECT_TRUE(buildsAsNobody(refusal("its directory is owned by root:root, mode 0755")));
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace
}  // namespace rpzgen
