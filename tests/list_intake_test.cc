// SPDX-License-Identifier: MIT
#include "list_intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "list_parser.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/name_lists.h"

namespace rpzgen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kURL = "https://lists.example.org/list.txt";
constexpr std::int64_t kNow = 1797649201;
constexpr std::int64_t kDay = 86400;

std::string names(const std::string& tag, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += tag + std::to_string(i) + ".example.net\n";
  return text;
}

FetchResult body(std::string text, Validators validators = {}) {
  return {std::move(text), std::nullopt, false, std::move(validators)};
}
FetchResult failure(std::string cause) { return {{}, std::move(cause), false, {}}; }
FetchResult notModified() { return {{}, std::nullopt, true, {"\"v2\"", ""}}; }

class ListIntakeTest : public ::testing::Test {
 protected:
  // Keeps a copy of 20 names, confirmed `age` seconds before kNow, and reads it back as the
  // download loop would.
  std::optional<KeptCopy> keptCopy(std::int64_t age) {
    copyText_ = names("old", 20);
    EXPECT_EQ(store_.write({kURL, {"\"v1\"", ""}, kNow - age, 20, copyText_}), std::nullopt);
    return store_.read(kURL).kept;
  }

  SourceReport take(FetchResult answer, std::optional<KeptCopy> copy) {
    return takeList({kURL, std::move(answer), std::move(copy)}, appendSimpleNames, list_, &store_,
                    kNow);
  }

  testing::Names taken() const { return testing::strings(list_.names); }
  // The kept copy now; its body is a view into the entry it comes with.
  std::optional<KeptCopy> stored() const { return store_.read(kURL).kept; }

  testing::TempDir dir_;
  ListCopyStore store_{dir_.path().string()};
  std::string copyText_;
  DomainList list_;
  testing::LogCapture log_;
};

TEST_F(ListIntakeTest, AListTakenIsKeptWithItsValidators) {
  const SourceReport report = take(body(names("new", 3), {"\"v9\"", "Sat, 19 Dec 2026"}), {});
  EXPECT_THAT(taken(), ElementsAre("new0.example.net", "new1.example.net", "new2.example.net"));
  EXPECT_TRUE(report.up);
  EXPECT_FALSE(report.copyUsed);
  EXPECT_EQ(report.names, 3u);
  EXPECT_EQ(report.bytes, names("new", 3).size());
  EXPECT_EQ(report.lastSuccess, kNow);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->copy.validators, (Validators{"\"v9\"", "Sat, 19 Dec 2026"}));
  EXPECT_EQ(stored()->copy.names, 3u);
  EXPECT_EQ(stored()->copy.body, names("new", 3));
  EXPECT_THAT(log_.messages(), IsEmpty());
}

TEST_F(ListIntakeTest, WithoutACopyEveryBodyIsTakenAndOneWithoutNamesIsNotKept) {
  const SourceReport report = take(body("<html>busy</html>\n"), {});
  EXPECT_THAT(taken(), IsEmpty());
  EXPECT_TRUE(report.up);
  EXPECT_EQ(report.lastSuccess, std::nullopt);
  EXPECT_FALSE(stored());
  EXPECT_THAT(log_.messages(), IsEmpty());
  // A failure without a copy adds nothing here: the download loop logged it.
  EXPECT_FALSE(take(failure("timeout"), {}).up);
  EXPECT_THAT(log_.messages(), IsEmpty());
}

TEST_F(ListIntakeTest, WhatTheCopyIsUsedForAndWhatItSays) {
  struct Case {
    const char* name;
    std::int64_t age;
    FetchResult answer;
    bool up;
    bool copyUsed;
    std::string message;  // the start of the one line logged
    testing::Names taken;
    std::int64_t confirmedAfter;  // the copy's confirmation time afterwards
  };
  const testing::Names oldNames = [] {
    testing::Names all;
    for (int i = 0; i < 20; ++i) all.push_back("old" + std::to_string(i) + ".example.net");
    return all;
  }();
  testing::Names halved;
  for (int i = 0; i < 10; ++i) halved.push_back("new" + std::to_string(i) + ".example.net");
  const std::vector<Case> cases = {
      {"a failure, the copy a day old", kDay, failure("non-successful status code received [503]"),
       false, true,
       "[WARNING] Unable to get remote content from URL (" + kURL +
           "): non-successful status code received [503]; using its copy of ",
       oldNames, kNow - kDay},
      {"not modified", 30 * kDay, notModified(), true, false,
       "[INFO] Remote content unchanged at URL (" + kURL + "): using its copy of ", oldNames, kNow},
      {"under a tenth", kDay, body(names("new", 1)), false, true,
       "[WARNING] Not taking the answer from URL (" + kURL +
           "): 1 name against 20 in its copy, under a tenth; using its copy of ",
       oldNames, kNow - kDay},
      {"under a tenth, the copy too old",
       8 * kDay,
       body(names("new", 1)),
       false,
       false,
       "[ERROR] Not taking the answer from URL (" + kURL +
           "): 1 name against 20 in its copy, under a tenth; its copy of ",
       {},
       kNow - 8 * kDay},
      {"halved", 8 * kDay, body(names("new", 10)), true, false, "", halved, kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_ = {};
    std::optional<KeptCopy> copy = keptCopy(c.age);
    ASSERT_TRUE(copy);
    const std::size_t logged = log_.messages().size();
    const SourceReport report = take(c.answer, std::move(copy));
    EXPECT_EQ(report.up, c.up);
    EXPECT_EQ(report.copyUsed, c.copyUsed);
    EXPECT_EQ(report.names, c.taken.size());
    EXPECT_THAT(taken(), ElementsAreArray(c.taken));
    const std::vector<std::string> messages = log_.messages();
    if (c.message.empty()) {
      EXPECT_EQ(messages.size(), logged);
    } else {
      ASSERT_EQ(messages.size(), logged + 1);
      EXPECT_THAT(messages.back(), StartsWith(c.message));
      EXPECT_THAT(messages.back(), ::testing::HasSubstr(copyDate(kNow - c.age)));
    }
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->copy.confirmedAt, c.confirmedAfter);
    EXPECT_EQ(report.lastSuccess, c.confirmedAfter);
  }
  // A 304 keeps the body and takes the new ETag.
  list_ = {};
  take(notModified(), keptCopy(kDay));
  EXPECT_EQ(stored()->copy.body, names("old", 20));
  EXPECT_EQ(stored()->copy.validators.etag, "\"v2\"");
}

}  // namespace
}  // namespace rpzgen
