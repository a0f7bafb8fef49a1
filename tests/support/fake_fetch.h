// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_client.h"
#include "sources.h"

namespace rpzgen::testing {

/// A download that gave `body`.
inline FetchResult ok(std::string body) { return {std::move(body), std::nullopt}; }
/// A download that failed with `error`.
inline FetchResult failed(std::string error) { return {{}, std::move(error)}; }

/// A fetch that answers each URL from `answers` (a URL not in it throws). It only reads, so
/// both workers may call it at once; with `fetched`, it also appends each URL it is asked for
/// there, which only one caller at a time may do.
inline Fetcher answering(std::map<std::string, FetchResult> answers,
                         std::vector<std::string>* fetched = nullptr) {
  return [answers = std::move(answers), fetched](const std::string& url, const Validators&) {
    if (fetched != nullptr) fetched->push_back(url);
    return answers.at(url);
  };
}

}  // namespace rpzgen::testing
