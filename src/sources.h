#pragma once

#include <span>
#include <string>

#include "http_client.h"

namespace rpzgen {

/// The built-in one-name-per-line lists, in download order.
extern const std::span<const std::string> simpleListURLs;
/// The built-in hosts-file lists, in download order.
extern const std::span<const std::string> complexListURLs;

/// Downloads every URL in order and joins the bodies; a failed source is logged and skipped.
std::string getData(std::span<const std::string> urls, const ClientTimeouts& timeouts);

}  // namespace rpzgen
