// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace rpzgen {

/// `text` between double quotes, with '"' and '\' escaped by a backslash and control
/// characters, invisible format characters and bytes that are not valid UTF-8 written as
/// backslash escapes; every other character is copied unchanged.
std::string quote(std::string_view text);

}  // namespace rpzgen
