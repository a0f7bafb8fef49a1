// SPDX-License-Identifier: MIT
#include "retrieval.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "list_parser.h"
#include "log.h"
#include "parallel.h"

namespace rpzgen {

namespace {

// Parses the bodies of one kind in arrival order, each while the next one downloads. Every body
// ends a line (the last line of a body is never continued by the next body), so parsing the
// bodies one by one yields the names of their joined text.
class KindParser {
 public:
  explicit KindParser(NameAppender append) : append_(append) {}
  KindParser(const KindParser&) = delete;
  KindParser& operator=(const KindParser&) = delete;
  ~KindParser() { awaitPending(); }

  // Takes one fetched body and starts parsing it once the body before it is parsed.
  void add(std::string body) {
    awaitPending();
    if (body.empty()) return;
    std::string_view text =
        *list_.texts.emplace_back(std::make_unique<std::string>(std::move(body)));
    pending_ = startOrRun([this, text] { parse(text); });
  }

  // Every name of the kind, once the last body is parsed.
  DomainList finish() {
    awaitPending();
    return std::move(list_);
  }

 private:
  void parse(std::string_view text) { append_(text, list_.names); }

  // Joining is the hand-over point: after it the parse thread's writes are visible here.
  void awaitPending() {
    if (pending_.joinable()) pending_.join();
  }

  NameAppender append_;
  DomainList list_;
  std::thread pending_;
};

enum class Kind { kSimple, kComplex };

struct Delivery {
  Kind kind;
  DomainList list;
  std::size_t fetched = 0;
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

Delivery runWorker(Kind kind, std::span<const std::string> urls, const Fetcher& fetch,
                   NameAppender append) {
  KindParser parser(append);
  Delivery delivery{kind, {}, 0};
  delivery.fetched =
      downloadEach(urls, fetch, [&parser](std::string body) { parser.add(std::move(body)); });
  delivery.list = parser.finish();
  return delivery;
}

}  // namespace

RetrievalSources builtinSources(const ClientTimeouts& timeouts) {
  return {simpleListURLs, complexListURLs, defaultFetcher(timeouts), appendSimpleNames,
          appendComplexNames};
}

RetrievalResult getListData(const ClientTimeouts& timeouts) {
  return getListData(builtinSources(timeouts));
}

RetrievalResult getListData(const RetrievalSources& sources) {
  Mailbox mailbox;
  std::optional<Delivery> simple;
  std::optional<Delivery> complex;
  {
    std::thread simpleWorker = startOrRun([&] {
      mailbox.send(
          runWorker(Kind::kSimple, sources.simpleURLs, sources.fetch, sources.appendSimple));
    });
    std::thread complexWorker = startOrRun([&] {
      mailbox.send(
          runWorker(Kind::kComplex, sources.complexURLs, sources.fetch, sources.appendComplex));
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
  result.anySourceFetched = simple->fetched + complex->fetched > 0;
  DomainList& merged = result.list;
  merged = std::move(simple->list);
  NameList& complexNames = complex->list.names;
  const std::size_t total = merged.names.size() + complexNames.size();
  // Fresh memory costs more to touch than to copy into: join in whichever list has the room.
  if (merged.names.capacity() < total && complexNames.capacity() >= total) {
    complexNames.insert(complexNames.begin(), merged.names.begin(), merged.names.end());
    merged.names = std::move(complexNames);
  } else {
    merged.names.insert(merged.names.end(), complexNames.begin(), complexNames.end());
  }
  for (auto& text : complex->list.texts) merged.texts.push_back(std::move(text));
  logf("[INFO] Number of domains detected: %zu\n", merged.names.size());
  return result;
}

}  // namespace rpzgen
