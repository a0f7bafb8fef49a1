// SPDX-License-Identifier: MIT
#include "retrieval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "clean.h"
#include "list_parser.h"
#include "sources.h"
#include "support/fake_fetch.h"
#include "support/log_capture.h"
#include "support/private_net.h"

namespace rpzgen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Stand-ins for the list parsers with their line rules (line feeds, one trailing CR removed,
// lines of any length) but no name rule: a simple line gives itself,
// a hosts line the text after its first space. They keep these tests independent of the name
// rule and show which parser each kind went through.
void appendLines(std::string_view text, NameList& names, bool afterFirstSpace) {
  // Each pass cuts one line off the front of text. For "a\nb" the first pass finds the line feed
  // at 1, takes "a" and leaves "b"; the second finds none, takes the rest and empties text, which
  // ends the loop.
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without a line feed lf is npos, and lf + 1 would wrap to 0 and remove nothing, so the loop
    // would never end; removing text.size() covers that last line.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // Done before the search for a space, so both kinds of line lose the CR. Just one goes:
    // "x\r\r" gives "x\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (afterFirstSpace) {
      std::size_t space = line.find(' ');
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    if (!line.empty()) names.push_back(line);
  }
}
// The scratch parameter is there to fit the parser slot in RetrievalSources; it is not used, so a
// direct call may pass nullptr.
void appendSimpleLines(std::string_view text, NameList& names, ParseScratch*) {
  appendLines(text, names, false);
}
void appendHostsLines(std::string_view text, NameList& names, ParseScratch*) {
  appendLines(text, names, true);
}

using testing::answering;
using testing::failed;
using testing::ok;

// Values go in by position, the simple parser before the hosts parser. The two have the same
// signature, so swapping them would still compile and send each kind through the wrong one. The
// spans do not own the URLs: the caller's vectors must outlive the call to getListData.
RetrievalSources standIn(std::span<const std::string> simpleURLs,
                         std::span<const std::string> complexURLs, Fetcher fetch) {
  return {simpleURLs, complexURLs, std::move(fetch), appendSimpleLines, appendHostsLines};
}

// Copies the names into strings in list order, repeats included, so that the matchers check order
// and count as well as content.
std::vector<std::string> namesOf(const DomainList& list) {
  return {list.names.begin(), list.names.end()};
}

// Keeps the messages that start with tag, in the order they were logged. The tag may be longer
// than the level: "[INFO] All" picks out the two completion messages, and a whole message counts
// how often it was logged.
std::vector<std::string> withTag(const std::vector<std::string>& messages, std::string_view tag) {
  std::vector<std::string> tagged;
  std::copy_if(messages.begin(), messages.end(), std::back_inserter(tagged),
               [tag](const std::string& m) { return m.starts_with(tag); });
  return tagged;
}

const std::vector<std::string> kSimpleURLs = {"https://simple.test/1", "https://simple.test/2"};
const std::vector<std::string> kComplexURLs = {"https://hosts.test/1", "http://hosts.test/2"};

// The log callback and the fetcher work together here: the message that the complex lists are done
// fulfils the promise, and that releases the simple downloads. The lists thus finish in the
// reverse of the order in which their names must appear.
TEST(GetListData, SimpleNamesComeFirstWhenTheComplexListArrivesFirst) {
  // The simple downloads wait until the complex list has been taken, so it surely arrives first.
  std::promise<void> complexTaken;
  // A promise gives out its future only once, so it is taken here and the fetcher waits on the
  // shared one for both simple URLs.
  std::shared_future<void> complexTakenSeen = complexTaken.get_future().share();
  testing::LogCapture log([&complexTaken](std::string_view message) {
    // A second set_value would throw, so this relies on the message being logged once per
    // retrieval.
    if (message == "[INFO] All complex lists have been retrieved.\n") complexTaken.set_value();
  });
  Fetcher hosts = answering({{kComplexURLs[0], ok("0.0.0.0 c1.test\n")},
                             {kComplexURLs[1], ok("0.0.0.0 c2.test\n0.0.0.0 c3.test\n")}});
  // Captures the locals above by reference; they all live until getListData has returned. Complex
  // URLs skip the wait and are answered at once by hosts.
  Fetcher fetch = [&](const std::string& url, const Validators& validators) {
    if (url.starts_with("https://simple.test/")) {
      // Bounded, so that a retrieval that waits for the simple list first fails instead of hanging.
      complexTakenSeen.wait_for(std::chrono::seconds(10));
      return ok(url == kSimpleURLs[0] ? "s1.test\n" : "s2.test\n");
    }
    return hosts(url, validators);
  };

  RetrievalResult result = getListData(standIn(kSimpleURLs, kComplexURLs, fetch));

  EXPECT_THAT(namesOf(result.list),
              ElementsAre("s1.test", "s2.test", "c1.test", "c2.test", "c3.test"));
  EXPECT_TRUE(result.anySourceFetched);
  std::vector<std::string> messages = log.messages();
  // Proves that the complex list did finish first. Had the bounded wait run out instead, the order
  // here could be the other way round and the check on the names would show little.
  EXPECT_THAT(withTag(messages, "[INFO] All"),
              ElementsAre("[INFO] All complex lists have been retrieved.\n",
                          "[INFO] All simple lists have been retrieved.\n"));
  // Two simple names and three complex ones, one of them from the second line of a body.
  EXPECT_EQ(messages.back(), "[INFO] Number of domains detected: 5\n");
  // Logged once for each kind, hence 2.
  EXPECT_EQ(withTag(messages, "[INFO] Downloading blocklists\n").size(), 2u);
}

// "b" is in a simple and in a complex list and must come out twice, as retrieval does not remove
// repeats. The failed source adds nothing and does not stop the others, and "c" counts although
// its line has no line feed.
TEST(GetListData, KeepsDuplicatesAcrossKinds) {
  Fetcher fetch = answering({{kSimpleURLs[0], ok("a\nb\n")},
                             {kSimpleURLs[1], failed("boom")},
                             {kComplexURLs[0], ok("0.0.0.0 b\n")},
                             {kComplexURLs[1], ok("0.0.0.0 c")}});
  testing::LogCapture log;

  RetrievalResult result = getListData(standIn(kSimpleURLs, kComplexURLs, fetch));

  EXPECT_THAT(namesOf(result.list), ElementsAre("a", "b", "b", "c"));
  EXPECT_EQ(log.messages().back(), "[INFO] Number of domains detected: 4\n");
}

struct FetchedFlagCase {
  // Also becomes the suffix of the test's name, so it must be unique and made of characters that
  // GoogleTest accepts there.
  const char* name;
  std::vector<std::string> simpleURLs;
  std::vector<std::string> complexURLs;
  std::map<std::string, FetchResult> answers;
  bool anySourceFetched;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the bytes of the struct.
void PrintTo(const FetchedFlagCase& c, std::ostream* os) { *os << c.name; }

class GetListDataNothingFound : public ::testing::TestWithParam<FetchedFlagCase> {};

// Empty lists either way; only a source that answered tells an outage from empty lists.
TEST_P(GetListDataNothingFound, ReportsWhetherAnySourceAnswered) {
  const FetchedFlagCase& c = GetParam();
  testing::LogCapture log;

  RetrievalResult result = getListData(standIn(c.simpleURLs, c.complexURLs, answering(c.answers)));

  EXPECT_THAT(result.list.names, IsEmpty());
  EXPECT_EQ(result.anySourceFetched, c.anySourceFetched);
  std::vector<std::string> messages = log.messages();
  // Unordered, because here nothing holds back either worker and either kind may finish first.
  EXPECT_THAT(withTag(messages, "[INFO] All"),
              ::testing::UnorderedElementsAre("[INFO] All simple lists have been retrieved.\n",
                                              "[INFO] All complex lists have been retrieved.\n"));
  EXPECT_EQ(messages.back(), "[INFO] Number of domains detected: 0\n");
}

// The last two cases differ in one answer: ok("") instead of a failure. It adds no name, yet it
// must turn the flag to true.
INSTANTIATE_TEST_SUITE_P(Cases, GetListDataNothingFound,
                         ::testing::Values(FetchedFlagCase{"EmptyTables", {}, {}, {}, false},
                                           FetchedFlagCase{"EverySourceFails",
                                                           kSimpleURLs,
                                                           kComplexURLs,
                                                           {{kSimpleURLs[0], failed("a")},
                                                            {kSimpleURLs[1], failed("b")},
                                                            {kComplexURLs[0], failed("c")},
                                                            {kComplexURLs[1], failed("d")}},
                                                           false},
                                           FetchedFlagCase{"OneEmptyBodyAnswered",
                                                           kSimpleURLs,
                                                           kComplexURLs,
                                                           {{kSimpleURLs[0], failed("a")},
                                                            {kSimpleURLs[1], failed("b")},
                                                            {kComplexURLs[0], failed("c")},
                                                            {kComplexURLs[1], ok("")}},
                                                           true}),
                         [](const ::testing::TestParamInfo<FetchedFlagCase>& test) {
                           return test.param.name;
                         });

// The workers parse and split each body on its own while the next downloads; that must give
// exactly the names of the joined text, also around lines longer than 65,535 bytes.
struct BodiesCase {
  const char* name;
  // One result per URL, in download order; the test makes up the URLs from the index.
  std::vector<FetchResult> answers;
};
void PrintTo(const BodiesCase& c, std::ostream* os) { *os << c.name; }

class GetListDataPerBody : public ::testing::TestWithParam<BodiesCase> {};

// Retrieves the same answers twice: through getListData, which handles each body by itself, and
// through getData, whose joined text is parsed in one go and serves as the reference.
TEST_P(GetListDataPerBody, GivesTheNamesOfTheJoinedText) {
  const BodiesCase& c = GetParam();
  std::vector<std::string> urls;
  std::map<std::string, FetchResult> answers;
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    urls.push_back("https://simple.test/" + std::to_string(i));
    answers[urls.back()] = c.answers[i];
  }
  Fetcher fetch = answering(answers);
  testing::LogCapture log;

  RetrievalResult result = getListData(standIn(urls, {}, fetch));
  std::string joined = getData(urls, fetch);
  NameList fromJoined;
  appendSimpleLines(joined, fromJoined, nullptr);
  NameList tooLong;
  NameList allowed;
  // The reference has to go through the same split before the comparison, since getListData
  // reports the names, the too long and the allowed ones separately. All three are compared.
  splitOffDropped(fromJoined, 0, tooLong, allowed);

  EXPECT_THAT(namesOf(result.list),
              ElementsAreArray(std::vector<std::string>(fromJoined.begin(), fromJoined.end())));
  EXPECT_EQ(result.tooLong, tooLong);
  EXPECT_EQ(result.allowed, allowed);
}

// One byte apart, to test both sides of the 65,535-byte line length.
const std::string kLongest(65535, 'x');
const std::string kLonger(65536, 'x');

// In NoFinalLineFeed, "alpha.test" must not run into "beta.test" of the next body. In
// LongestLastLineWithCrRead, substr(1) leaves 65,534 bytes, so the line reaches 65,535 only with
// its CR, which is not part of the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetListDataPerBody,
    ::testing::Values(
        BodiesCase{"NoFinalLineFeed", {ok("alpha.test"), ok("beta.test\n"), ok("gamma.test\r")}},
        BodiesCase{"EmptyAndFailedBodies", {ok(""), ok("a\n"), failed("gone"), ok(""), ok("b")}},
        BodiesCase{"LongestLineRead", {ok("a\n" + kLongest + "\nb\n"), ok("c\n")}},
        BodiesCase{"LongestLastLineRead", {ok("a\n" + kLongest), ok("c\n")}},
        BodiesCase{"LongestLastLineWithCrRead", {ok("a\n" + kLongest.substr(1) + "\r"), ok("c\n")}},
        BodiesCase{"LongerLineKeepsTheKind",
                   {ok("a\n"), ok("b\n" + kLonger + "\nc\n"), ok("d\n"), ok("e\n")}},
        BodiesCase{"LongerLastLineKeepsTheKind", {ok("a\n" + kLonger), ok("d\n")}}),
    [](const ::testing::TestParamInfo<BodiesCase>& test) { return test.param.name; });

// Needs the real list parser: it checks that each kind goes through its own parser.
TEST(GetListData, ParsesEachKindWithItsParser) {
  const std::vector<std::string> simpleURLs = {"https://simple.test/1"};
  const std::vector<std::string> complexURLs = {"https://hosts.test/1"};
  // Starts from the built-in sources to keep their real parsers, then replaces the URLs and the
  // fetcher so that nothing is downloaded.
  RetrievalSources sources = builtinSources(ClientTimeouts{});
  sources.simpleURLs = simpleURLs;
  sources.complexURLs = complexURLs;
  // Each body also holds a line in the other kind's format. With the parsers swapped the result
  // would be gamma.test and delta.test instead of alpha.test and beta.test.
  sources.fetch = answering({{simpleURLs[0], ok("# comment\nalpha.test\n0.0.0.0 gamma.test\n")},
                             {complexURLs[0], ok("0.0.0.0 beta.test\ndelta.test\n")}});
  testing::LogCapture log;

  RetrievalResult result = getListData(sources);

  EXPECT_THAT(namesOf(result.list), ElementsAre("alpha.test", "beta.test"));
}

TEST(GetListData, FetchesTheBuiltInTablesInOrder) {
  REQUIRE_PRIVATE_NETWORK();
  // No name resolves in the private network, so every source fails quickly.
  testing::LogCapture log;
  ClientTimeouts timeouts;
  timeouts.request = 5;

  RetrievalResult result = getListData(timeouts);

  EXPECT_FALSE(result.anySourceFetched);
  EXPECT_THAT(result.list.names, IsEmpty());
  std::vector<std::string> messages = log.messages();
  std::vector<std::string> simpleTraces;
  std::vector<std::string> complexTraces;
  for (const std::string& url : simpleListURLs)
    simpleTraces.push_back("[TRACE] Downloading URL: " + url + "\n");
  for (const std::string& url : complexListURLs)
    complexTraces.push_back("[TRACE] Downloading URL: " + url + "\n");
  // The two kinds download at the same time, so their traces may interleave in any way. Sorting
  // them by kind first leaves the order within each table, which is what the test can check.
  std::vector<std::string> traces = withTag(messages, "[TRACE]");
  std::vector<std::string> seenSimple;
  std::vector<std::string> seenComplex;
  for (const std::string& trace : traces) {
    // A trace that matches no simple URL lands with the complex ones, so a URL from neither table
    // fails the comparison below instead of passing unseen.
    bool simple = std::find(simpleTraces.begin(), simpleTraces.end(), trace) != simpleTraces.end();
    (simple ? seenSimple : seenComplex).push_back(trace);
  }
  EXPECT_THAT(seenSimple, ElementsAreArray(simpleTraces));
  EXPECT_THAT(seenComplex, ElementsAreArray(complexTraces));
  // One error for each built-in source, written as a plain number: adding a URL to either table or
  // removing one means changing it here too.
  EXPECT_EQ(withTag(messages, "[ERROR] Unable to get remote content from URL (").size(), 13u);
  EXPECT_EQ(messages.back(), "[INFO] Number of domains detected: 0\n");
}

}  // namespace
}  // namespace rpzgen
