// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rpzgen {

/// An ordered list of names; every name is a view into a list text that outlives the list.
using NameList = std::vector<std::string_view>;

/// Downloaded list texts together with the names found in them. The texts sit behind stable
/// pointers, so the views in `names` stay valid when the DomainList is moved.
struct DomainList {
  std::vector<std::unique_ptr<std::string>> texts;
  NameList names;
};

}  // namespace rpzgen
