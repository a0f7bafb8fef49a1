// SPDX-License-Identifier: MIT
#include "retrieval.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "clean.h"
#include "list_parser.h"
#include "log.h"
#include "parallel.h"

namespace rpzgen {

namespace {

// Parses the bodies of one kind in arrival order, each while the next one downloads, and sets
// aside the names too long or allow-listed. Every body ends a line (the last line of a body is
// never continued by the next body), so parsing the bodies one by one yields the names of their
// joined text.
class KindParser {
 public:
  // For a kind of `lists` URLs; `joining` counts the names of the kinds already finished, which
  // join this kind's at the end.
  KindParser(NameAppender append, const ListCopyStore* copies, std::size_t lists,
             const std::atomic<std::size_t>& joining)
      : append_(append), copies_(copies), lists_(lists), joining_(joining) {}
  KindParser(const KindParser&) = delete;
  KindParser& operator=(const KindParser&) = delete;
  ~KindParser() { awaitPending(); }

  // Takes one URL's outcome and starts taking its list in once the one before it is parsed.
  void add(FetchedList fetched) {
    awaitPending();
    const std::int64_t now = copyClock();
    auto shared = std::make_shared<FetchedList>(std::move(fetched));
    const bool last = ++taken_ >= lists_;
    pending_ = startOrRun([this, shared, now, last] {
      const std::size_t before = list_.names.size();
      reports_.push_back(takeList(std::move(*shared), append_, list_, copies_, now, &scratch_));
      // While the body's text is still in the cache, the names it cannot give the zone go.
      splitOffDropped(list_.names, before, tooLong_, allowed_);
      // Room for the next lists, and for the names of a kind already finished, is made now,
      // while the next list downloads: made once the last body has arrived, it would copy every
      // name so far after the last byte.
      if (!last) {
        const std::size_t next = 2 * (list_.names.size() - before);
        reserveNames(list_.names, list_.names.size() + next + joining_.load());
      }
    });
  }

  // Every name of the kind, once the last body is parsed.
  DomainList finish() {
    awaitPending();
    return std::move(list_);
  }

  // How each URL fared, in table order, once finish() has returned.
  std::vector<SourceReport> reports() { return std::move(reports_); }
  // The names set aside, once finish() has returned.
  NameList tooLong() { return std::move(tooLong_); }
  NameList allowed() { return std::move(allowed_); }

 private:
  // Joining is the hand-over point: after it the parse thread's writes are visible here.
  void awaitPending() {
    if (pending_.joinable()) pending_.join();
  }

  NameAppender append_;
  const ListCopyStore* copies_;
  const std::size_t lists_;
  const std::atomic<std::size_t>& joining_;
  std::size_t taken_ = 0;
  ParseScratch scratch_;  // used by one body's parse at a time
  DomainList list_;
  NameList tooLong_;
  NameList allowed_;
  std::vector<SourceReport> reports_;
  std::thread pending_;
};

enum class Kind { kSimple, kComplex };

struct Delivery {
  Kind kind;
  DomainList list;
  NameList tooLong;
  NameList allowed;
  std::vector<SourceReport> reports;
};

// Carries the finished lists from the workers to the calling routine in arrival order.
class Mailbox {
 public:
  void send(Delivery delivery) {
    {
      std::lock_guard lock(mutex_);
      deliveries_.push_back(std::move(delivery));
    }
    arrived_.notify_one();
  }

  Delivery receive() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !deliveries_.empty(); });
    Delivery delivery = std::move(deliveries_.front());
    deliveries_.pop_front();
    return delivery;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Delivery> deliveries_;
};

// Downloads and parses one kind's lists; `finished` counts the names of the kinds done, this one
// adding its own at the end.
Delivery runWorker(Kind kind, std::span<const std::string> urls, const Fetcher& fetch,
                   NameAppender append, const ListCopyStore* copies,
                   std::atomic<std::size_t>& finished) {
  KindParser parser(append, copies, urls.size(), finished);
  Delivery delivery{kind, {}, {}, {}, {}};
  downloadEach(
      urls, fetch, [&parser](FetchedList list) { parser.add(std::move(list)); }, copies);
  delivery.list = parser.finish();
  finished += delivery.list.names.size();
  delivery.reports = parser.reports();
  delivery.tooLong = parser.tooLong();
  delivery.allowed = parser.allowed();
  return delivery;
}

}  // namespace

RetrievalSources builtinSources(const ClientTimeouts& timeouts, const ListCopyStore* copies) {
  return {simpleListURLs,    complexListURLs,    defaultFetcher(timeouts),
          appendSimpleNames, appendComplexNames, copies};
}

RetrievalResult getListData(const ClientTimeouts& timeouts, const ListCopyStore* copies) {
  return getListData(builtinSources(timeouts, copies));
}

RetrievalResult getListData(const RetrievalSources& sources) {
  Mailbox mailbox;
  std::atomic<std::size_t> finishedNames{0};
  std::optional<Delivery> simple;
  std::optional<Delivery> complex;
  {
    std::thread simpleWorker = startOrRun([&] {
      mailbox.send(runWorker(Kind::kSimple, sources.simpleURLs, sources.fetch, sources.appendSimple,
                             sources.copies, finishedNames));
    });
    std::thread complexWorker = startOrRun([&] {
      mailbox.send(runWorker(Kind::kComplex, sources.complexURLs, sources.fetch,
                             sources.appendComplex, sources.copies, finishedNames));
    });
    while (!simple || !complex) {
      Delivery delivery = mailbox.receive();
      if (delivery.kind == Kind::kSimple) {
        simple = std::move(delivery);
        logger().log("[INFO] All simple lists have been retrieved.\n");
      } else {
        complex = std::move(delivery);
        logger().log("[INFO] All complex lists have been retrieved.\n");
      }
    }
    if (simpleWorker.joinable()) simpleWorker.join();
    if (complexWorker.joinable()) complexWorker.join();
  }

  RetrievalResult result;
  result.sources = std::move(simple->reports);
  for (SourceReport& report : complex->reports) result.sources.push_back(std::move(report));
  result.anySourceFetched = std::any_of(result.sources.begin(), result.sources.end(),
                                        [](const SourceReport& s) { return s.up || s.copyUsed; });
  DomainList& merged = result.list;
  merged = std::move(simple->list);
  NameList& complexNames = complex->list.names;
  const std::size_t total = merged.names.size() + complexNames.size();
  // Fresh memory costs more to touch than to copy into: join in whichever list has the room.
  if (merged.names.capacity() < total && complexNames.capacity() >= total) {
    complexNames.insert(complexNames.begin(), merged.names.begin(), merged.names.end());
    merged.names = std::move(complexNames);
  } else {
    reserveNames(merged.names, total);
    merged.names.insert(merged.names.end(), complexNames.begin(), complexNames.end());
  }
  for (auto& text : complex->list.texts) merged.texts.push_back(std::move(text));
  result.tooLong = std::move(simple->tooLong);
  result.tooLong.insert(result.tooLong.end(), complex->tooLong.begin(), complex->tooLong.end());
  result.allowed = std::move(simple->allowed);
  result.allowed.insert(result.allowed.end(), complex->allowed.begin(), complex->allowed.end());
  logf("[INFO] Number of domains detected: %zu\n",
       merged.names.size() + result.tooLong.size() + result.allowed.size());
  return result;
}

}  // namespace rpzgen
