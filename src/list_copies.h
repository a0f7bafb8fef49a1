// SPDX-License-Identifier: MIT
#pragma once

// The last good copy of each list, kept between runs in the state directory: the entry format,
// read back as untrusted input, the store of one entry per URL, and the rules that decide when
// a copy stands in for its list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "validators.h"

namespace rpzgen {

/// One kept list: its text and what is known about it.
struct ListCopy {
  std::string url;
  Validators validators;
  std::int64_t confirmedAt = 0;  // seconds since the epoch: the host last gave or confirmed it
  std::uint64_t names = 0;       // the names the text yielded when it was taken
  std::string_view body;         // the list text
};

/// The first part of the entry of `copy`, which its body follows; nullopt when a field holds a
/// byte an entry cannot carry (a line break, a carriage return or a NUL).
std::optional<std::string> encodeListCopyHead(const ListCopy& copy);

/// A decoded entry: the copy, its body a view into the decoded text, or why it cannot be used.
struct DecodedListCopy {
  std::optional<ListCopy> copy;
  std::string error;  // "truncated", "corrupt: ..." and the like, when `copy` is empty
};

/// Decodes an entry as written by the store: only a complete entry whose every field is in its
/// one spelling and whose checksum matches is a copy; anything else gives the reason.
DecodedListCopy decodeListCopy(std::string_view entry);

/// A copy read from the store; the body and its names are views into `entry`.
struct KeptCopy {
  std::unique_ptr<std::string> entry;
  ListCopy copy;
};

/// The outcome of looking a URL up: no copy, a copy, or an entry that cannot be used.
struct CopyLookup {
  std::optional<KeptCopy> kept;
  std::optional<std::string> unusable;  // why the entry there is ignored
  std::string path;                     // the entry's file
};

/// One entry file per URL in one directory. Calls on different URLs may run at once.
class ListCopyStore {
 public:
  explicit ListCopyStore(std::string directory) : directory_(std::move(directory)) {}

  /// The file that holds the entry of `url`.
  std::string entryPath(const std::string& url) const;
  /// Reads the entry of `url`; a missing one is no copy, a truncated, foreign or corrupt one is
  /// unusable.
  CopyLookup read(const std::string& url) const;
  /// Replaces the entry of `copy.url` at once (a new file renamed over the old one, flushed to
  /// disk first); returns why it could not be, or nullopt.
  std::optional<std::string> write(const ListCopy& copy) const;

 private:
  std::string directory_;
};

/// A copy stands in for its list for this long after it was last confirmed.
inline constexpr std::int64_t kCopyStandInSeconds = 7 * 24 * 3600;

/// The time now as copies keep it: seconds since the epoch.
std::int64_t copyClock();

/// Whether `copy` may stand in for its list at `now` (seconds since the epoch).
bool mayStandIn(const ListCopy& copy, std::int64_t now);

/// Why an answer yielding `names` is not taken over a copy that yielded `copyNames`, or nullopt
/// when it is taken: no names, under a tenth of the copy's, or over ten times the copy's and
/// more than 100,000 more.
std::optional<std::string> answerRefusal(std::uint64_t names, std::uint64_t copyNames);

/// A moment as the copy's date appears in the log: "YYYY/MM/DD HH:MM:SS", local time.
std::string copyDate(std::int64_t seconds);

}  // namespace rpzgen
