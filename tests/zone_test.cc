// SPDX-License-Identifier: MIT
#include "zone.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_replace.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/private_net.h"

namespace rpzgen {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_TRUE(text.ends_with("\n;\n;\tAddresses\n;\na.example\t\tIN\tCNAME\tblocked.."));
}

TEST(RenderZone, BlankValuesAreNotEmptyAndStayUnchanged) {
  namedConfigStruct zone;
  zone.TTL = " ";
  zone.Timestamp = "\t";
  const std::string text = renderZone(zone);
  EXPECT_TRUE(text.starts_with("$TTL  \n"));
  EXPECT_NE(text.find("\n\t\t\t\t\t; Serial\n"), std::string::npos);
}

TEST(RenderZone, LongListsRenderedOnSeveralThreadsKeepEveryRecordInOrder) {
  namedConfigStruct zone = sampleZone();
  std::vector<std::string> names;
  for (int i = 0; i < 100000; ++i) names.push_back("n" + std::to_string(i * 7919 % 100003) + ".x");
  zone.BadDomains.assign(names.begin(), names.end());
  std::string expected(kSampleText.substr(0, kSampleText.find("ads.example") - 1));
  for (const std::string& name : names)
    expected += "\n" + name + "\t\tIN\tCNAME\tblocked.rpz.example.net.";
  EXPECT_EQ(renderZone(zone), expected);
}

TEST(RenderZone, SizeFormulaAndLineCountMatchTheText) {
  struct Case {
    const char* label;
    namedConfigStruct zone;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", namedConfigStruct{}});
  cases.push_back({"sample", sampleZone()});
  {
    namedConfigStruct zone = sampleZone();
    zone.Domain.clear();
    zone.Email.clear();
    zone.NameServers = {"a", "bb."};
    zone.BadDomains = {"x", "", "a.b.c.d.e.f"};
    cases.push_back({"empty domain and e-mail", zone});
  }
  {
    namedConfigStruct zone = sampleZone();
    zone.Domain = std::string(300, 'd');
    zone.NameServers.clear();
    zone.BadDomains = NameList(1000, "name.example");
    cases.push_back({"long domain, many names, no name server", zone});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = renderZone(c.zone);
    EXPECT_EQ(renderedZoneSize(c.zone), text.size());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1,
              static_cast<long>(16 + c.zone.NameServers.size() + c.zone.BadDomains.size()));
    EXPECT_NE(text.back(), '\n');
  }
}

using testing::readFile;
using testing::writeFile;

std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

/// A fresh directory for each test, removed afterwards, with the log captured.
class ZoneFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zone_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    out_ = dir_ + "/zone.bind";
    previousUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(previousUmask_);
    for (const std::string& mountPoint : mounts_) ::umount2(mountPoint.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  /// Mounts a tmpfs with `options` on a new directory below the test directory.
  std::string mountTmpfs(const std::string& name, const std::string& options) {
    const std::string mountPoint = dir_ + "/" + name;
    fs::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ADD_FAILURE() << "mount tmpfs on " << mountPoint << ": " << std::strerror(errno);
      return mountPoint;
    }
    mounts_.push_back(mountPoint);
    return mountPoint;
  }

  std::optional<std::string> build(const namedConfigStruct& zone, const std::string& path) {
    return buildBindResponsePolicyFile(zone, path);
  }

  std::string dir_;
  std::string out_;
  testing::LogCapture log_;

 private:
  mode_t previousUmask_ = 0;
  std::vector<std::string> mounts_;
};

TEST_F(ZoneFileTest, CreatesMissingFileUnderUmaskAndLogsItsSize) {
  ::umask(027);
  EXPECT_EQ(build(sampleZone(), out_), std::nullopt);
  EXPECT_EQ(readFile(out_), kSampleText);
  EXPECT_EQ(modeOf(out_), 0640u);
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"zone.bind"});
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{"[DEBUG] Wrote " + std::to_string(fs::file_size(out_)) +
                                     " bytes to " + out_ + ".\n"});
}

TEST_F(ZoneFileTest, ReplacesLongerFileKeepingItsModeAndLeavesNoTemporaryFile) {
  writeFile(out_, std::string(10000, 'x'));
  ASSERT_EQ(::chmod(out_.c_str(), 0604), 0);
  EXPECT_EQ(build(sampleZone(), out_), std::nullopt);
  EXPECT_EQ(readFile(out_), kSampleText);
  EXPECT_EQ(modeOf(out_), 0604u);
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"zone.bind"});
}

TEST_F(ZoneFileTest, KeepsOwnerAndGroupOfExistingFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another owner";
  writeFile(out_, "previous");
  ASSERT_EQ(::chown(out_.c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(out_.c_str(), 0640), 0);
  EXPECT_EQ(build(sampleZone(), out_), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat(out_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 8765u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(out_), kSampleText);
}

TEST_F(ZoneFileTest, ReplacesTheTargetOfASymbolicLinkChain) {
  fs::create_directory(dir_ + "/zones");
  writeFile(dir_ + "/zones/real.bind", "previous");
  ASSERT_EQ(::chmod((dir_ + "/zones/real.bind").c_str(), 0640), 0);
  fs::create_symlink("zones/middle.bind", out_);  // relative to the link's directory
  fs::create_symlink("real.bind", dir_ + "/zones/middle.bind");

  EXPECT_EQ(build(sampleZone(), out_), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(out_));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/zones/middle.bind"));
  EXPECT_EQ(readFile(dir_ + "/zones/real.bind"), kSampleText);
  EXPECT_EQ(modeOf(dir_ + "/zones/real.bind"), 0640u);
  EXPECT_EQ(entriesOf(dir_ + "/zones"), (std::vector<std::string>{"middle.bind", "real.bind"}));
  EXPECT_EQ(log_.messages().at(0),
            "[DEBUG] Wrote " + std::to_string(kSampleText.size()) + " bytes to " + out_ + ".\n");
}

TEST_F(ZoneFileTest, CreatesTheMissingTargetOfADanglingLink) {
  fs::create_symlink(dir_ + "/target.bind", out_);
  EXPECT_EQ(build(sampleZone(), out_), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(out_));
  EXPECT_EQ(readFile(dir_ + "/target.bind"), kSampleText);
  EXPECT_EQ(modeOf(dir_ + "/target.bind"), 0644u);
}

TEST_F(ZoneFileTest, WritesHardLinkedFileInPlaceSoEveryLinkSeesTheNewText) {
  writeFile(out_, std::string(5000, 'x'));
  fs::create_hard_link(out_, dir_ + "/other.bind");
  EXPECT_EQ(build(sampleZone(), out_), std::nullopt);
  EXPECT_EQ(readFile(out_), kSampleText);
  EXPECT_EQ(readFile(dir_ + "/other.bind"), kSampleText);
  EXPECT_EQ(fs::hard_link_count(out_), 2u);
}

TEST_F(ZoneFileTest, FileWithAnAccessListIsWrittenInPlaceSoTheListStays) {
  writeFile(out_, "previous");
  // An extended access list: owner rw, user 4321 r, group r, mask r, others none.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  struct {
    std::uint32_t version = 2;
    Entry entries[5] = {
        {0x01, 6, ~0u}, {0x02, 4, 4321}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
  } acl;
  if (::setxattr(out_.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) != 0) {
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  }
  EXPECT_EQ(build(sampleZone(), out_), std::nullopt);
  EXPECT_EQ(readFile(out_), kSampleText);
  EXPECT_GT(::getxattr(out_.c_str(), "system.posix_acl_access", nullptr, 0), 0);
}

TEST_F(ZoneFileTest, MissingDirectoryFailsWithTheOpenMessageAndCreatesNothing) {
  const std::string path = dir_ + "/missing/zone.bind";
  EXPECT_EQ(build(sampleZone(), path), "Unable to open file (" + path + ") for writing: open " +
                                           path + ": No such file or directory");
  EXPECT_TRUE(entriesOf(dir_).empty());
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ZoneFileTest, DirectoryAtTheOutputPathFailsWithTheOpenMessage) {
  fs::create_directory(out_);
  EXPECT_EQ(build(sampleZone(), out_),
            "Unable to open file (" + out_ + ") for writing: open " + out_ + ": Is a directory");
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"zone.bind"});
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(ZoneFileTest, LongZoneWrittenWhileItIsRenderedMatchesTheRenderedText) {
  namedConfigStruct zone = sampleZone();
  std::vector<std::string> names;
  for (int i = 0; i < 600000; ++i) names.push_back("n" + std::to_string(i) + ".example.org");
  zone.BadDomains.assign(names.begin(), names.end());  // about 30 MB, several pieces
  EXPECT_EQ(build(zone, out_), std::nullopt);
  EXPECT_EQ(readFile(out_), renderZone(zone));
}

TEST_F(ZoneFileTest, ContentsProducedFrontToBackAreWrittenOnlyOnceReady) {
  // The text is made as the writer asks for it; a piece written early would hold the filler.
  std::string expected(20'000'000, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 23);
  std::string contents(expected.size(), '#');
  std::size_t produced = 0;
  std::vector<std::size_t> asked;
  const auto ready = [&](std::size_t bytes) {
    asked.push_back(bytes);
    std::copy(expected.begin() + static_cast<std::ptrdiff_t>(produced),
              expected.begin() + static_cast<std::ptrdiff_t>(std::max(produced, bytes)),
              contents.begin() + static_cast<std::ptrdiff_t>(produced));
    produced = std::max(produced, bytes);
  };
  writeFile(out_, "previous");
  EXPECT_EQ(replaceFileContents(out_, contents, ready), std::nullopt);
  EXPECT_TRUE(readFile(out_) == expected);
  ASSERT_GT(asked.size(), 1u);
  EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
  EXPECT_EQ(asked.back(), expected.size());
}

TEST_F(ZoneFileTest, FailedWriteOnFullFileSystemKeepsThePreviousFile) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string small = mountTmpfs("small", "size=64k,mode=0755");
  const std::string path = small + "/zone.bind";
  writeFile(path, "previous zone");
  namedConfigStruct zone = sampleZone();
  zone.BadDomains = NameList(20000, "some-advertiser.example");  // about 1 MB

  EXPECT_EQ(build(zone, path),
            "Unable to write to file (" + path + "): write " + path + ": No space left on device");
  EXPECT_EQ(readFile(path), "previous zone");
  EXPECT_EQ(entriesOf(small), std::vector<std::string>{"zone.bind"});
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ZoneFileTest, ReadOnlyDirectoryFallsBackToWritingInPlaceAndFailsCleanly) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string locked = mountTmpfs("locked", "size=1m,mode=0755");
  const std::string path = locked + "/zone.bind";
  writeFile(path, "previous zone");
  ASSERT_EQ(::mount(nullptr, locked.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  EXPECT_EQ(build(sampleZone(), path), "Unable to open file (" + path + ") for writing: open " +
                                           path + ": Read-only file system");
  EXPECT_EQ(readFile(path), "previous zone");
  EXPECT_EQ(entriesOf(locked), std::vector<std::string>{"zone.bind"});
}

// Runs `body` in a child process that has given up root for `uid`; returns its exit status.
template <typename Body>
int runAsUser(uid_t uid, Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

constexpr uid_t kNobody = 65534;

TEST_F(ZoneFileTest, UnwritableDirectoryStillLetsAWritableFileBeWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);  // owned by root: nobody cannot add a file
  writeFile(out_, std::string(5000, 'x'));
  ASSERT_EQ(::chown(out_.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(runAsUser(kNobody, [&] { return build(sampleZone(), out_) ? 1 : 0; }), 0);
  EXPECT_EQ(readFile(out_), kSampleText);
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"zone.bind"});
}

TEST_F(ZoneFileTest, OwnerThatCannotBeKeptMakesTheWriteHappenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  writeFile(out_, "previous");
  ASSERT_EQ(::chmod(out_.c_str(), 0666), 0);  // root's file, writable by everyone
  EXPECT_EQ(runAsUser(kNobody, [&] { return build(sampleZone(), out_) ? 1 : 0; }), 0);
  struct stat info {};
  ASSERT_EQ(::stat(out_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(readFile(out_), kSampleText);
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"zone.bind"});
}

TEST_F(ZoneFileTest, FileThatMayNotBeWrittenIsNotReplacedBehindItsPermissions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  writeFile(out_, "previous");
  ASSERT_EQ(::chown(out_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(out_.c_str(), 0444), 0);
  const std::string expected =
      "Unable to open file (" + out_ + ") for writing: open " + out_ +
      ": Permission denied (the file is owned by nobody:nogroup, mode 0444; this run is the "
      "user nobody)";
  EXPECT_EQ(runAsUser(kNobody, [&] { return build(sampleZone(), out_) == expected ? 0 : 1; }), 0);
  EXPECT_EQ(readFile(out_), "previous");
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"zone.bind"});
}

// The hand-edited zone (replaced by root in the zone's own directory), and a zone missing
// from a directory the run may not write: the FATAL says whose file or directory it is.
TEST_F(ZoneFileTest, RefusedWriteNamesTheOwnerOfTheFileOrItsDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  const auto refusal = [&](const std::string& access) {
    return "Unable to open file (" + out_ + ") for writing: open " + out_ +
           ": Permission denied (" + access + "; this run is the user nobody)";
  };
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  writeFile(out_, "edited by root");
  ASSERT_EQ(::chmod(out_.c_str(), 0644), 0);
  const std::string owned = refusal("the file is owned by root:root, mode 0644");
  EXPECT_EQ(runAsUser(kNobody, [&] { return build(sampleZone(), out_) == owned ? 0 : 1; }), 0);
  EXPECT_EQ(readFile(out_), "edited by root");

  ASSERT_EQ(::unlink(out_.c_str()), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string missing = refusal("its directory is owned by root:root, mode 0755");
  EXPECT_EQ(runAsUser(kNobody, [&] { return build(sampleZone(), out_) == missing ? 0 : 1; }), 0);
  EXPECT_FALSE(fs::exists(out_));
}

extern "C" void removeTemporaryAndExit(int) {
  removeTemporaryZoneFile();
  ::_exit(0);
}

TEST_F(ZoneFileTest, SignalHandlerHookRemovesTheTemporaryFileOfAnInterruptedWrite) {
  writeFile(out_, "previous zone");
  const pid_t child = ::fork();
  if (child == 0) {
    // Growing a file past the size limit raises SIGXFSZ in the middle of the write.
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndExit;
    ::sigaction(SIGXFSZ, &action, nullptr);
    const struct rlimit limit { 100, 100 };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    build(sampleZone(), out_);
    ::_exit(1);  // the handler did not run
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(out_), "previous zone");
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"zone.bind"});
}

}  // namespace
}  // namespace rpzgen
