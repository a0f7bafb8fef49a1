// SPDX-License-Identifier: MIT
#include "list_intake.h"

#include <memory>
#include <utility>

#include "log.h"

namespace rpzgen {
namespace {

// Appends the names of `text`, whose `owner` moves into `into` first so that the views stay
// valid; returns how many there were. An empty text is left with its owner.
std::uint64_t appendText(std::unique_ptr<std::string>& owner, std::string_view text,
                         NameAppender append, DomainList& into, ParseScratch* scratch) {
  if (text.empty()) return 0;
  const std::size_t before = into.names.size();
  into.texts.push_back(std::move(owner));
  append(text, into.names, scratch);
  return into.names.size() - before;
}

// The copy's names and text stand for the list in this run.
void useCopy(KeptCopy& kept, NameAppender append, DomainList& into, SourceReport& report,
             ParseScratch* scratch) {
  const std::string_view body = kept.copy.body;
  report.names = appendText(kept.entry, body, append, into, scratch);
  report.bytes = body.size();
}

// Keeps `copy` as the list's entry; on success it was confirmed `copy.confirmedAt`.
void keep(const ListCopyStore& copies, const ListCopy& copy, SourceReport& report) {
  if (const auto failure = copies.write(copy)) {
    logger().log("[WARNING] Unable to keep a copy of URL (" + copy.url + ") in " +
                 copies.entryPath(copy.url) + ": " + *failure);
    return;
  }
  report.lastSuccess = copy.confirmedAt;
}

}  // namespace

SourceReport takeList(FetchedList fetched, NameAppender append, DomainList& into,
                      const ListCopyStore* copies, std::int64_t now, ParseScratch* scratch) {
  SourceReport report;
  report.url = fetched.url;
  std::optional<KeptCopy>& kept = fetched.copy;
  FetchResult& answer = fetched.answer;
  if (kept) report.lastSuccess = kept->copy.confirmedAt;

  if (answer.error) {
    if (!kept) return report;  // logged and skipped by the download loop
    logger().log("[WARNING] Unable to get remote content from URL (" + report.url +
                 "): " + *answer.error + "; using its copy of " + copyDate(kept->copy.confirmedAt));
    report.copyUsed = true;
    useCopy(*kept, append, into, report, scratch);
    return report;
  }

  if (answer.notModified) {
    if (!kept) return report;  // only a request with validators can be answered so
    logger().log("[INFO] Remote content unchanged at URL (" + report.url + "): using its copy of " +
                 copyDate(kept->copy.confirmedAt));
    report.up = true;
    ListCopy confirmed = kept->copy;
    confirmed.confirmedAt = now;
    if (!answer.validators.empty()) confirmed.validators = answer.validators;
    if (copies != nullptr) keep(*copies, confirmed, report);
    useCopy(*kept, append, into, report, scratch);
    return report;
  }

  auto text = std::make_unique<std::string>(std::move(answer.body));
  const std::string_view body = *text;
  const std::size_t namesBefore = into.names.size();
  const std::size_t textsBefore = into.texts.size();
  const std::uint64_t names = appendText(text, body, append, into, scratch);
  if (kept) {
    if (const std::optional<std::string> refusal = answerRefusal(names, kept->copy.names)) {
      into.names.resize(namesBefore);
      into.texts.resize(textsBefore);
      const std::string date = copyDate(kept->copy.confirmedAt);
      if (!mayStandIn(kept->copy, now)) {
        logger().log("[ERROR] Not taking the answer from URL (" + report.url + "): " + *refusal +
                     "; its copy of " + date + " is too old to stand in");
        return report;
      }
      logger().log("[WARNING] Not taking the answer from URL (" + report.url + "): " + *refusal +
                   "; using its copy of " + date);
      report.copyUsed = true;
      useCopy(*kept, append, into, report, scratch);
      return report;
    }
  }
  report.up = true;
  report.names = names;
  report.bytes = body.size();
  // A copy without names could guard nothing.
  if (copies != nullptr && names > 0)
    keep(*copies, ListCopy{report.url, answer.validators, now, names, body}, report);
  return report;
}

}  // namespace rpzgen
