// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace rpzgen {

/// True when `text` is a domain name that may enter a domain list: one or more labels of 1 to 63
/// characters (letters, digits, "_" and, after the first character, "-") joined by single dots,
/// with no final dot, with at most 255 bytes that are not dots, and not an IPv4 address in
/// dotted-decimal form, nor a response policy trigger (a last label of rpz-client-ip, rpz-ip,
/// rpz-nsip or rpz-nsdname, in any case).
bool isValidDomainName(std::string_view text);

}  // namespace rpzgen
