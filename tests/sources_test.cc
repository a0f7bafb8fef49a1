// SPDX-License-Identifier: MIT
#include "sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_fetch.h"
#include "support/log_capture.h"
#include "support/private_net.h"

namespace rpzgen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using testing::answering;
using testing::failed;
using testing::ok;

// One row of a source table: the address to fetch and the prepared answer for it, either a body or
// an error.
struct Source {
  std::string url;
  FetchResult answer;
};

// The text is the expected result of joining the bodies, and the messages are the complete log in
// order.
struct GetDataCase {
  const char* name;
  std::vector<Source> sources;
  std::string text;
  std::vector<std::string> messages;
};
// gtest finds this through argument-dependent lookup, so it must stay in the namespace of the
// type. Without it, failures would print the raw bytes of the case.
void PrintTo(const GetDataCase& c, std::ostream* os) { *os << c.name; }

class GetData : public ::testing::TestWithParam<GetDataCase> {};

TEST_P(GetData, JoinsFetchedBodiesAndLogsEachSource) {
  const GetDataCase& c = GetParam();
  std::vector<std::string> urls;
  // Answers are looked up by address, so two sources with the same address in one case would share
  // the later answer.
  std::map<std::string, FetchResult> answers;
  for (const Source& source : c.sources) {
    urls.push_back(source.url);
    answers[source.url] = source.answer;
  }
  std::vector<std::string> fetched;
  // The fetcher adds each requested address to the list behind the pointer, which must live as
  // long as the fetcher does.
  Fetcher fetch = answering(answers, &fetched);

  // Has to exist before getData runs, or the first message would be missed.
  testing::LogCapture log;
  std::string text = getData(urls, fetch);

  EXPECT_EQ(text, c.text);
  EXPECT_THAT(fetched, ElementsAreArray(urls));  // each once, in table order
  EXPECT_THAT(log.messages(), ElementsAreArray(c.messages));
}

// A body without a final line break gets one, so its last name can't run into the next list:
// "alpha.test" becomes "alpha.test\n", and "gamma.test\r" becomes "gamma.test\r\n". An empty body
// adds no blank line, and a failed source adds only an error message. The last argument names the
// tests, so case names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetData,
    ::testing::Values(
        GetDataCase{"EmptyTable", {}, "", {"[INFO] Downloading blocklists\n"}},
        GetDataCase{
            "BodiesInTableOrder",
            {{"http://one.test/a", ok("a.test\n")},
             {"http://two.test/b", ok("b.test\r\nc.test\n")},
             {"http://three.test/c", ok("d.test\n")}},
            "a.test\nb.test\r\nc.test\nd.test\n",
            {"[INFO] Downloading blocklists\n", "[TRACE] Downloading URL: http://one.test/a\n",
             "[TRACE] Downloading URL: http://two.test/b\n",
             "[TRACE] Downloading URL: http://three.test/c\n"}},
        GetDataCase{
            "FailedSourceSkipped",
            {{"http://one.test/a", ok("a.test\n")},
             {"http://two.test/b", failed("non-successful status code received [404]")},
             {"http://three.test/c", ok("c.test\n")}},
            "a.test\nc.test\n",
            {"[INFO] Downloading blocklists\n", "[TRACE] Downloading URL: http://one.test/a\n",
             "[TRACE] Downloading URL: http://two.test/b\n",
             ("[ERROR] Unable to get remote content from URL (http://two.test/b): "
              "non-successful status code received [404]\n"),
             "[TRACE] Downloading URL: http://three.test/c\n"}},
        GetDataCase{
            "EveryBodyEndsALine",
            {{"http://one.test/a", ok("alpha.test")},
             {"http://two.test/b", ok("beta.test\n")},
             {"http://three.test/c", ok("gamma.test\r")}},
            "alpha.test\nbeta.test\ngamma.test\r\n",
            {"[INFO] Downloading blocklists\n", "[TRACE] Downloading URL: http://one.test/a\n",
             "[TRACE] Downloading URL: http://two.test/b\n",
             "[TRACE] Downloading URL: http://three.test/c\n"}},
        GetDataCase{
            "EmptyBodyAddsNothing",
            {{"http://one.test/a", ok("")},
             {"http://two.test/b", ok("beta.test")},
             {"http://three.test/c", ok("")}},
            "beta.test\n",
            {"[INFO] Downloading blocklists\n", "[TRACE] Downloading URL: http://one.test/a\n",
             "[TRACE] Downloading URL: http://two.test/b\n",
             "[TRACE] Downloading URL: http://three.test/c\n"}}),
    [](const ::testing::TestParamInfo<GetDataCase>& test) { return test.param.name; });

// The comparison is exact and ordered, so a list from a new host in the source tables needs an
// entry here too.
TEST(SourceHosts, AreEachTableHostOnceInSmallLetters) {
  EXPECT_THAT(
      sourceHosts(),
      ElementsAre("raw.githubusercontent.com", "v.firebog.net", "s3.amazonaws.com", "phishing.army",
                  "winhelp2002.mvps.org", "adaway.org", "someonewhocares.org"));
}

// The result counts answers without an error, whatever their length. Of three sources the second
// is refused and the others are empty, which gives 2 and not 0.
TEST(DownloadEach, CountsFetchedSourcesIncludingEmptyBodies) {
  const std::vector<std::string> urls = {"http://one.test/", "http://two.test/",
                                         "http://three.test/"};
  Fetcher fetch = [](const std::string& url, const Validators&) {
    return url == "http://two.test/" ? failed("connection refused") : ok("");
  };
  std::vector<std::string> bodies;
  testing::LogCapture log;
  EXPECT_EQ(downloadEach(urls, fetch,
                         [&](FetchedList list) {
                           // Failed answers are left out here, so the two empty strings below come
                           // from the successful sources.
                           if (!list.answer.error) bodies.push_back(list.answer.body);
                         }),
            2u);
  EXPECT_THAT(bodies, ElementsAre("", ""));
}

// Anyone on the path of a plain-HTTP list could write the policy.
TEST(SourceTables, EveryBuiltInListIsFetchedOverHttps) {
  for (std::span<const std::string> table : {simpleListURLs, complexListURLs})
    for (const std::string& url : table) EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
}

// This overload takes timeouts and makes its own client instead of using a given fetcher, so a
// real connection attempt is made.
TEST(GetDataWithClients, LogsAnUnreachableSourceAndYieldsNothing) {
  REQUIRE_PRIVATE_NETWORK();
  // Nothing listens on port 1 of the loopback address, so the fresh client's request fails.
  const std::vector<std::string> urls = {"http://127.0.0.1:1/list.txt"};
  testing::LogCapture log;
  ClientTimeouts timeouts;
  // Limits the wait to five seconds should the connection hang instead of being refused.
  timeouts.request = 5;
  EXPECT_THAT(getData(urls, timeouts), IsEmpty());
  std::vector<std::string> messages = log.messages();
  // Fatal because the lines below index the vector. The first of the three messages announces the
  // download.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "[TRACE] Downloading URL: http://127.0.0.1:1/list.txt\n");
  // Only the beginning is fixed, as the reason after it comes from the failed connection.
  EXPECT_THAT(messages[2], ::testing::StartsWith("[ERROR] Unable to get remote content from URL "
                                                 "(http://127.0.0.1:1/list.txt): "));
}

}  // namespace
}  // namespace rpzgen
