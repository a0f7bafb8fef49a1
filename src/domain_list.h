#pragma once

#include <cstddef>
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

/// Names in consecutive runs, each sorted in ascending unsigned byte order and holding a name
/// once: each list body's names, sorted while later bodies download.
struct SortedRuns {
  NameList names;
  std::vector<std::size_t> ends;  // where each run ends in `names`, ascending
  std::size_t dropped = 0;        // repeats already taken out of the runs
};

}  // namespace rpzgen
