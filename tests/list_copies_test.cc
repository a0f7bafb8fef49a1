// SPDX-License-Identifier: MIT
#include "list_copies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace rpzgen {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kURL = "https://lists.example.org/hosts.txt";
const std::string kBody = "one.example.net\ntwo.example.net\n";

ListCopy sampleCopy() {
  return ListCopy{kURL, {"\"5f3a-1c\"", "Sat, 19 Dec 2026 03:00:01 GMT"}, 1797649201, 2, kBody};
}

std::string entryOf(const ListCopy& copy) {
  return *encodeListCopyHead(copy) + std::string(copy.body);
}

TEST(ListCopyEntry, DecodesWhatWasEncoded) {
  for (const Validators& validators : {Validators{"\"5f3a-1c\"", "Sat, 19 Dec 2026 03:00:01 GMT"},
                                       Validators{"W/\"x\"", ""}, Validators{"", ""}}) {
    ListCopy copy = sampleCopy();
    copy.validators = validators;
    const std::string entry = entryOf(copy);
    const DecodedListCopy decoded = decodeListCopy(entry);
    ASSERT_TRUE(decoded.copy) << decoded.error;
    EXPECT_EQ(decoded.copy->url, kURL);
    EXPECT_EQ(decoded.copy->validators, validators);
    EXPECT_EQ(decoded.copy->confirmedAt, 1797649201);
    EXPECT_EQ(decoded.copy->names, 2u);
    EXPECT_EQ(decoded.copy->body, kBody);
    // The body is a view into the entry, not a copy of it.
    EXPECT_EQ(decoded.copy->body.data(), entry.data() + entry.size() - kBody.size());
  }
}

TEST(ListCopyEntry, FieldsThatCannotBeCarriedAreRefused) {
  for (const std::string& bad :
       {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    ListCopy copy = sampleCopy();
    copy.validators.etag = bad;
    EXPECT_FALSE(encodeListCopyHead(copy));
    copy = sampleCopy();
    copy.url = bad;
    EXPECT_FALSE(encodeListCopyHead(copy));
  }
}

TEST(ListCopyEntry, EveryCutOfAnEntryIsRefused) {
  const std::string entry = entryOf(sampleCopy());
  for (std::size_t length = 0; length < entry.size(); ++length) {
    const DecodedListCopy decoded = decodeListCopy(std::string_view(entry).substr(0, length));
    EXPECT_FALSE(decoded.copy) << length;
    EXPECT_FALSE(decoded.error.empty()) << length;
  }
  EXPECT_EQ(decodeListCopy(entry.substr(0, entry.size() - 1)).error, "truncated");
  EXPECT_EQ(decodeListCopy("").error, "truncated");
}

TEST(ListCopyEntry, ForeignAndCorruptEntriesAreRefusedWithTheirReason) {
  const std::string good = entryOf(sampleCopy());
  const auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string entry = good;
    const std::size_t at = entry.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return entry.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string entry;
    std::string error;  // the reason, or its beginning
  };
  const std::vector<Case> cases = {
      {"a zone file", "$TTL 1h\n@\tIN\tSOA\t...\n", "foreign: not an entry"},
      {"another version", replaced("copy 1\n", "copy 2\n"), "foreign: not an entry"},
      {"a body byte changed", replaced("two.example", "twa.example"), "corrupt: checksum mismatch"},
      {"the time changed", replaced("1797649201", "1797649209"), "corrupt: checksum mismatch"},
      {"the count changed", replaced("names 2\n", "names 3\n"), "corrupt: checksum mismatch"},
      {"a number with a leading zero", replaced("names 2\n", "names 02\n"),
       "corrupt: a number field"},
      {"a negative time", replaced("confirmed 1", "confirmed -1"), "corrupt: a number field"},
      {"a count past 64 bits", replaced("names 2\n", "names 18446744073709551616\n"),
       "corrupt: a number field"},
      {"a body past the size limit", replaced("bytes 32\n", "bytes 268435457\n"),
       "corrupt: a number field"},
      {"fields out of order",
       replaced("url " + kURL + "\nconfirmed 1797649201\n",
                "confirmed 1797649201\nurl " + kURL + "\n"),
       "corrupt: no url field"},
      {"a carriage return in a value", replaced("\"5f3a-1c\"", "\"5f3a\r1c\""),
       "corrupt: the etag field"},
      {"no check line", replaced("check ", "chock "), "corrupt: no check field"},
      {"bytes after the body", good + "three.example.net\n", "corrupt: bytes after the body"},
      {"a body shorter than declared", replaced("bytes 32\n", "bytes 33\n"), "truncated"},
  };
  for (const Case& c : cases) {
    const DecodedListCopy decoded = decodeListCopy(c.entry);
    EXPECT_FALSE(decoded.copy) << c.name;
    EXPECT_THAT(decoded.error, StartsWith(c.error)) << c.name;
  }
}

class ListCopyStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  ListCopyStore store_{dir_.path().string()};
};

TEST_F(ListCopyStoreTest, KeepsOneEntryPerURLAndReplacesIt) {
  EXPECT_FALSE(store_.read(kURL).kept);
  EXPECT_FALSE(store_.read(kURL).unusable);

  ListCopy copy = sampleCopy();
  ASSERT_EQ(store_.write(copy), std::nullopt);
  copy.body = "three.example.net\n";
  copy.names = 1;
  copy.confirmedAt += 86400;
  ASSERT_EQ(store_.write(copy), std::nullopt);
  ListCopy other = sampleCopy();
  other.url = kURL + "?other";
  ASSERT_EQ(store_.write(other), std::nullopt);

  const CopyLookup lookup = store_.read(kURL);
  ASSERT_TRUE(lookup.kept) << lookup.unusable.value_or("");
  EXPECT_EQ(lookup.kept->copy.body, "three.example.net\n");
  EXPECT_EQ(lookup.kept->copy.confirmedAt, sampleCopy().confirmedAt + 86400);
  EXPECT_EQ(lookup.path, store_.entryPath(kURL));
  ASSERT_TRUE(store_.read(other.url).kept);
  EXPECT_EQ(store_.read(other.url).kept->copy.body, kBody);

  // Two entries and nothing else: no temporary file is left.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    files.push_back(entry.path().filename().string());
  EXPECT_EQ(files.size(), 2u);
  for (const std::string& file : files)
    EXPECT_THAT(file, ::testing::MatchesRegex("list-[0-9a-f]{16}\\.copy"));
}

TEST_F(ListCopyStoreTest, AnEntryThatCannotBeUsedIsReportedNotTaken) {
  // Another URL's entry at this URL's place, as a clash or a copied file would leave it.
  ListCopy other = sampleCopy();
  other.url = "https://elsewhere.example.org/list";
  testing::writeFile(store_.entryPath(kURL), entryOf(other));
  CopyLookup lookup = store_.read(kURL);
  EXPECT_FALSE(lookup.kept);
  EXPECT_EQ(lookup.unusable, "foreign: the entry of https://elsewhere.example.org/list");

  testing::writeFile(store_.entryPath(kURL), entryOf(sampleCopy()).substr(0, 100));
  EXPECT_EQ(store_.read(kURL).unusable, "truncated");

  std::filesystem::remove(store_.entryPath(kURL));
  std::filesystem::create_directory(store_.entryPath(kURL));
  lookup = store_.read(kURL);
  EXPECT_FALSE(lookup.kept);
  EXPECT_TRUE(lookup.unusable);
}

TEST(CopyRules, TheAnswerIsTakenUnlessItIsNotBelievableBesideTheCopy) {
  struct Case {
    std::uint64_t names;
    std::uint64_t copyNames;
    const char* refusal;  // nullptr: taken
  };
  const std::vector<Case> cases = {
      {0, 1000, "no names against 1000 in its copy"},
      {0, 1, "no names against 1 in its copy"},
      {99, 1000, "99 names against 1000 in its copy, under a tenth"},
      {100, 1000, nullptr},  // a tenth exactly
      {10, 101, "10 names against 101 in its copy, under a tenth"},
      {11, 101, nullptr},
      {500, 1000, nullptr},           // halved
      {1'000'000, 100'000, nullptr},  // ten times exactly
      {1'000'001, 100'000, "1000001 names against 100000 in its copy, over ten times as many"},
      {100'001, 10'000, nullptr},  // over ten times, but not 100,000 more
      {110'000, 10'000, nullptr},  // 100,000 more exactly
      {110'001, 10'000, "110001 names against 10000 in its copy, over ten times as many"},
      {24'400'000, 214'000, "24400000 names against 214000 in its copy, over ten times as many"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> refusal = answerRefusal(c.names, c.copyNames);
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, std::nullopt) << c.names << " against " << c.copyNames;
    } else {
      EXPECT_EQ(refusal, c.refusal) << c.names << " against " << c.copyNames;
    }
  }
}

TEST(CopyRules, ACopyStandsInForSevenDaysAfterItWasConfirmed) {
  ListCopy copy = sampleCopy();
  const std::int64_t confirmed = copy.confirmedAt;
  EXPECT_TRUE(mayStandIn(copy, confirmed));
  EXPECT_TRUE(mayStandIn(copy, confirmed + 7 * 86400));
  EXPECT_FALSE(mayStandIn(copy, confirmed + 7 * 86400 + 1));
}

}  // namespace
}  // namespace rpzgen
