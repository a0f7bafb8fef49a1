#pragma once

#include <string_view>

namespace rpzgen {

/// True when `text` is a domain name that may enter a domain list.
bool isValidDomainName(std::string_view text);

}  // namespace rpzgen
