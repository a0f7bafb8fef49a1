// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "window_filter.h"

namespace rpzgen {

/// The allow-list: names that any of these regular expressions finds (searching anywhere in the
/// name, case-sensitive) are never blocked. The order is the order they are tried in.
inline constexpr std::array<std::string_view, 32> kAllowedHostPatterns = {
    R"(localhost)",
    R"(localhost.localdomain)",
    R"(local)",
    R"(broadcasthost)",
    R"(localhost)",
    R"(ip6-localhost)",
    R"(ip6-loopback)",
    R"(localhost)",
    R"(ip6-localnet)",
    R"(ip6-mcastprefix)",
    R"(ip6-allnodes)",
    R"(ip6-allrouters)",
    R"(ip6-allhosts)",
    R"((^|\.)msftncsi\.com)",
    R"((^|\.)msftconnecttest\.com)",
    R"((^|\.)captive\.apple\.com)",
    R"((^|\.)connectivitycheck\.gstatic\.com)",
    R"((^|\.)digicert\.com)",
    R"((^|\.)lencr\.org)",
    R"((^|\.)letsencrypt\.org)",
    R"((^|\.)ocsp\.apple\.com)",
    R"((^|\.)ocsp\.pki\.goog)",
    R"((^|\.)windowsupdate\.com)",
    R"((^|\.)clients.\.google\.com)",
    R"((^|\.)android\.clients\.google\.com)",
    R"((^|\.)time\.windows\.com)",
    R"((^|\.)debian\.org)",
    R"((^|\.)mzstatic\.com)",
    R"((^|\.)icloud\.com)",
    R"((^|\.)s\.youtube\.com)",
    R"((^|\.)ntp\.org)",
    R"((^|\.)ubuntu\.com)",
};

/// True when `name` (letters in either case) is `host` or a name below it; `host` is in small
/// letters.
bool isHostOrBelow(std::string_view name, std::string_view host);

/// A few hosts that no name may be, nor be below; read for every name, so a name is first
/// compared with each host's last eight bytes at once.
class HostSet {
 public:
  /// The set of `hosts`, in small letters, of ASCII letters, digits, dots and hyphens.
  explicit HostSet(std::span<const std::string> hosts);

  /// True when `name` (letters in either case) is one of the hosts or a name below one.
  bool covers(std::string_view name) const;

 private:
  std::vector<std::string> hosts_;
  std::vector<std::uint64_t> tails_;  // each host's last eight bytes; 0 for a shorter host
  bool hasShortHost_ = false;
};

/// A set of search patterns compiled into one automaton that reads each name once.
///
/// A pattern is an optional "(^|\.)" (the match starts the name or follows a dot) and then a
/// sequence of literal characters, escaped punctuation such as "\." and the unescaped "." (any one
/// character: a valid UTF-8 sequence or a single other byte, but not a line feed).
class PatternSet {
 public:
  /// Compiles `patterns`; nullopt, with a message in `error`, for a pattern outside that form.
  static std::optional<PatternSet> compile(std::span<const std::string_view> patterns,
                                           std::string* error);

  /// True when at least one pattern finds a match in `name`.
  bool matches(std::string_view name) const {
    return filter_.mayHold(name) && automatonMatches(name);
  }

 private:
  // A part of a pattern that the automaton does not follow itself (from the first "." on); it is
  // tried where the automaton has found the literal text before it.
  struct Tail {
    std::vector<int> atoms;  // bytes, or kAnyChar for "."
  };

  std::array<std::uint8_t, 256> classes_{};  // byte -> column of the transition table
  std::uint32_t stride_ = 0;                 // columns per state
  // Transitions as row offsets of the target state; kReport marks a target where a pattern
  // ends or a tail must be tried.
  std::vector<std::uint32_t> next_;
  std::vector<std::uint8_t> accepting_;              // per state
  std::vector<std::vector<std::uint16_t>> tailsAt_;  // per state
  std::vector<Tail> tails_;
  std::uint32_t start_ = 0;
  bool startReports_ = false;
  // Rules out, before the automaton reads a name, most names that hold no pattern's literal text.
  WindowFilter filter_;

  bool reportAt(std::uint32_t state, std::string_view name, std::size_t pos) const;
  bool automatonMatches(std::string_view name) const;
};

/// The compiled allow-list, built once when the program starts.
const PatternSet& allowedHosts();

}  // namespace rpzgen
