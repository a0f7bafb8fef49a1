// SPDX-License-Identifier: MIT
#include "allow_list.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "ascii.h"
#include "log.h"
#include "utf8.h"
#include "window_filter.h"

namespace rpzgen {
namespace {

constexpr int kAnyChar = -1;
constexpr std::uint32_t kReport = 0x80000000u;
constexpr std::string_view kNameStartOrAfterDot = R"((^|\.))";

struct ParsedPattern {
  bool startOrAfterDot = false;
  std::vector<int> atoms;
};

std::optional<ParsedPattern> parsePattern(std::string_view pattern, std::string* error) {
  ParsedPattern parsed;
  if (pattern.starts_with(kNameStartOrAfterDot)) {
    parsed.startOrAfterDot = true;
    pattern.remove_prefix(kNameStartOrAfterDot.size());
  }
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      const char escaped = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
      if (escaped == '\0' || std::strchr(R"(.\-_()[]{}*+?|^$/)", escaped) == nullptr) {
        *error = "unsupported escape in allow-list pattern " + std::string(pattern);
        return std::nullopt;
      }
      parsed.atoms.push_back(static_cast<unsigned char>(escaped));
      ++i;
    } else if (c == '.') {
      parsed.atoms.push_back(kAnyChar);
    } else if (std::strchr("()[]{}*+?|^$", c) != nullptr || c == '\0' || c == '\n') {
      *error = "unsupported syntax in allow-list pattern " + std::string(pattern);
      return std::nullopt;
    } else {
      parsed.atoms.push_back(static_cast<unsigned char>(c));
    }
  }
  return parsed;
}

// A pattern as the automaton sees it: its key (its literal text up to the first ".", after a
// virtual dot when it may match at the name start or after a dot) and the index of its tail (the
// rest), if it has one. The automaton reads "." followed by the name, so "(^|\.)" is just a
// leading literal dot.
struct Key {
  std::string bytes;
  int tail = -1;
};

struct KeyedPatterns {
  std::vector<Key> keys;                // one per pattern, in order
  std::vector<std::vector<int>> tails;  // atoms of each tail, by index
};

std::optional<KeyedPatterns> keyPatterns(std::span<const std::string_view> patterns,
                                         std::string* error) {
  KeyedPatterns keyed;
  for (const std::string_view pattern : patterns) {
    const std::optional<ParsedPattern> parsed = parsePattern(pattern, error);
    if (!parsed) return std::nullopt;
    Key key;
    if (parsed->startOrAfterDot) key.bytes.push_back('.');
    std::size_t i = 0;
    for (; i < parsed->atoms.size() && parsed->atoms[i] != kAnyChar; ++i) {
      key.bytes.push_back(static_cast<char>(parsed->atoms[i]));
    }
    if (key.bytes.empty() || (!parsed->startOrAfterDot && key.bytes[0] == '.')) {
      *error = "allow-list pattern must begin with literal text: " + std::string(pattern);
      return std::nullopt;
    }
    if (i < parsed->atoms.size()) {
      key.tail = static_cast<int>(keyed.tails.size());
      keyed.tails.emplace_back(parsed->atoms.begin() + static_cast<std::ptrdiff_t>(i),
                               parsed->atoms.end());
    }
    keyed.keys.push_back(std::move(key));
  }
  return keyed;
}

using ByteClasses = std::array<std::uint8_t, 256>;

// Gives each byte that a key holds a column of the transition table; returns the number of
// columns. Column 0 stands for every byte that no key holds; the virtual dot always has one.
std::uint32_t assignColumns(const std::vector<Key>& keys, ByteClasses& classes) {
  std::uint32_t columns = 1;
  classes['.'] = static_cast<std::uint8_t>(columns++);
  for (const Key& key : keys) {
    for (const char c : key.bytes) {
      std::uint8_t& cls = classes[static_cast<unsigned char>(c)];
      if (cls == 0) cls = static_cast<std::uint8_t>(columns++);
    }
  }
  return columns;
}

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// The automaton while it is built; state 0 is the root.
struct Automaton {
  std::uint32_t columns;
  std::vector<std::uint32_t> goTo;  // state * columns + column -> state, or kNone
  std::vector<std::uint8_t> accepting;
  std::vector<std::vector<std::uint16_t>> tailsAt;
};

// The trie of the keys: a key without a tail accepts where it ends, one with a tail lists it
// there.
Automaton buildTrie(const std::vector<Key>& keys, const ByteClasses& classes,
                    std::uint32_t columns) {
  Automaton trie{columns, std::vector<std::uint32_t>(columns, kNone),
                 std::vector<std::uint8_t>(1, 0), std::vector<std::vector<std::uint16_t>>(1)};
  for (const Key& key : keys) {
    std::uint32_t state = 0;
    for (const char c : key.bytes) {
      const std::size_t edge = state * columns + classes[static_cast<unsigned char>(c)];
      if (trie.goTo[edge] == kNone) {
        trie.goTo[edge] = static_cast<std::uint32_t>(trie.accepting.size());
        trie.accepting.push_back(0);
        trie.tailsAt.emplace_back();
        trie.goTo.resize(trie.goTo.size() + columns, kNone);
      }
      state = trie.goTo[edge];
    }
    if (key.tail < 0) {
      trie.accepting[state] = 1;
    } else {
      trie.tailsAt[state].push_back(static_cast<std::uint16_t>(key.tail));
    }
  }
  return trie;
}

// Folds the Aho-Corasick failure links into a full transition table, breadth first: every
// missing edge goes where the longest proper suffix state's edge goes.
void foldFailureLinks(Automaton& a) {
  const std::uint32_t columns = a.columns;
  std::vector<std::uint32_t> fail(a.accepting.size(), 0);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t c = 0; c < columns; ++c) {
    std::uint32_t& target = a.goTo[c];
    if (target == kNone) {
      target = 0;
    } else {
      queue.push_back(target);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t state = queue.front();
    queue.pop_front();
    for (std::uint32_t c = 0; c < columns; ++c) {
      std::uint32_t& target = a.goTo[state * columns + c];
      const std::uint32_t viaFail = a.goTo[fail[state] * columns + c];
      if (target == kNone) {
        target = viaFail;
        continue;
      }
      fail[target] = viaFail;
      // A state also reports everything its longest proper suffix state reports.
      a.accepting[target] |= a.accepting[viaFail];
      a.tailsAt[target].insert(a.tailsAt[target].end(), a.tailsAt[viaFail].begin(),
                               a.tailsAt[viaFail].end());
      queue.push_back(target);
    }
  }
}

}  // namespace

std::optional<PatternSet> PatternSet::compile(std::span<const std::string_view> patterns,
                                              std::string* error) {
  std::optional<KeyedPatterns> keyed = keyPatterns(patterns, error);
  if (!keyed) return std::nullopt;
  PatternSet set;
  for (std::vector<int>& atoms : keyed->tails) set.tails_.push_back(Tail{std::move(atoms)});
  const std::uint32_t columns = assignColumns(keyed->keys, set.classes_);
  set.stride_ = columns;
  Automaton automaton = buildTrie(keyed->keys, set.classes_, columns);
  foldFailureLinks(automaton);

  // The table as the matcher reads it: row offsets, each marked when its state reports.
  const auto reports = [&](std::uint32_t state) {
    return automaton.accepting[state] != 0 || !automaton.tailsAt[state].empty();
  };
  const std::vector<std::uint32_t>& goTo = automaton.goTo;
  set.next_.resize(goTo.size());
  for (std::size_t i = 0; i < goTo.size(); ++i) {
    set.next_[i] = goTo[i] * columns | (reports(goTo[i]) ? kReport : 0);
  }
  const std::uint32_t start = goTo[set.classes_['.']];
  set.start_ = start * columns;
  set.startReports_ = reports(start);
  // Per-state tables are indexed by row offset / stride at report time.
  set.accepting_ = std::move(automaton.accepting);
  set.tailsAt_ = std::move(automaton.tailsAt);

  // Every match holds its pattern's literal text (the key without its virtual dot), so a name
  // that holds none of them matches nothing.
  std::vector<std::string_view> literals;
  for (const Key& key : keyed->keys) {
    std::string_view literal = key.bytes;
    if (literal.front() == '.') literal.remove_prefix(1);
    literals.push_back(literal);
  }
  set.filter_ = WindowFilter(literals);
  return set;
}

bool PatternSet::reportAt(std::uint32_t row, std::string_view name, std::size_t pos) const {
  const std::uint32_t state = row / stride_;
  if (accepting_[state] != 0) return true;
  for (const std::uint16_t index : tailsAt_[state]) {
    std::size_t at = pos;
    bool matched = true;
    for (const int atom : tails_[index].atoms) {
      if (at >= name.size()) {
        matched = false;
        break;
      }
      if (atom == kAnyChar) {
        if (name[at] == '\n') {
          matched = false;
          break;
        }
        at += utf8CharLength(name, at);
      } else if (static_cast<unsigned char>(name[at]) == atom) {
        ++at;
      } else {
        matched = false;
        break;
      }
    }
    if (matched) return true;
  }
  return false;
}

bool isHostOrBelow(std::string_view name, std::string_view host) {
  if (name.size() < host.size()) return false;
  const std::size_t start = name.size() - host.size();
  if (start != 0 && name[start - 1] != '.') return false;
  return equalsIgnoringAsciiCase(name.substr(start), host);
}

namespace {

// Sets the bit that makes an ASCII capital letter small. Small letters, digits, "." and "-"
// have it already, and only a capital letter or a control character lacks it and becomes one
// of those: so a name's bytes are the host's, but for case, only if they are so after it.
constexpr std::uint64_t kCaseBits = 0x2020202020202020u;

std::uint64_t lastEightBytes(std::string_view text) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, text.data() + text.size() - sizeof bytes, sizeof bytes);
  return bytes;
}

}  // namespace

HostSet::HostSet(std::span<const std::string> hosts) : hosts_(hosts.begin(), hosts.end()) {
  for (const std::string& host : hosts_) {
    tails_.push_back(host.size() < sizeof(std::uint64_t) ? 0 : lastEightBytes(host));
    if (tails_.back() == 0) hasShortHost_ = true;
  }
}

bool HostSet::covers(std::string_view name) const {
  const std::uint64_t tail =
      name.size() < sizeof(std::uint64_t) ? 0 : lastEightBytes(name) | kCaseBits;
  // Without an early exit, so that the comparisons are done side by side.
  bool tailMatches = hasShortHost_;
  for (const std::uint64_t hostTail : tails_) tailMatches |= hostTail == tail;
  if (!tailMatches) return false;
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    if ((tails_[i] == 0 || tails_[i] == tail) && isHostOrBelow(name, hosts_[i])) return true;
  }
  return false;
}

bool PatternSet::automatonMatches(std::string_view name) const {
  std::uint32_t row = start_;
  if (startReports_ && reportAt(row, name, 0)) return true;
  const std::uint32_t* const next = next_.data();
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::uint32_t step = next[row + classes_[static_cast<unsigned char>(name[i])]];
    row = step & ~kReport;
    if ((step & kReport) != 0 && reportAt(row, name, i + 1)) return true;
  }
  return false;
}

namespace {

PatternSet compileAllowedHosts() {
  std::string error;
  std::optional<PatternSet> set = PatternSet::compile(kAllowedHostPatterns, &error);
  if (!set) {
    logf("[FATAL] %s\n", error.c_str());
    std::abort();
  }
  return std::move(*set);
}

// Built during start-up, before any thread exists; only read afterwards.
const PatternSet kAllowedHosts = compileAllowedHosts();

}  // namespace

const PatternSet& allowedHosts() { return kAllowedHosts; }

}  // namespace rpzgen
