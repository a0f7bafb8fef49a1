// SPDX-License-Identifier: MIT
// Benchmark of the processing path: parse both list formats, clean, render the zone text.
//
//   processing_bench --write-corpus=DIR [--scale=N]   generate DIR/{simple,complex,names}.txt
//   processing_bench --write-lists=DIR [--scale=N] [--lines=L]
//                                        the thirteen lists apart, DIR/list01.txt to list13.txt
//   processing_bench --corpus=DIR [benchmark flags]   time each stage and the whole path
//   processing_bench --corpus=DIR --peak              run the whole path once, print peak memory
//   processing_bench --corpus=real ...                the same on the real samples
//
// The generated corpus is deterministic: 3,000,000 lines (or --lines) per unit of scale, two thirds
// of them unique names, derived from the real samples by varying labels, spread over nine simple
// and four hosts-form lists with repeats between them. names.txt holds every parsed name, one a
// line, for timing `LC_ALL=C sort -u` on the same input.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "clean.h"
#include "list_parser.h"
#include "name_sort.h"
#include "settings.h"
#include "support/files.h"
#include "zone.h"

namespace rpzgen {
namespace {

using testing::writeFile;

std::string readFile(const std::string& path) {
  std::optional<std::string> text = testing::readExistingFile(path);
  if (!text) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return *std::move(text);
}

const std::string kRealDir = std::string(RPZGEN_SHARED_DIR) + "/fixtures/real/";

// Joined list texts of each kind, as the retrieval workers hand them to the parsers.
struct Corpus {
  std::string simple;
  std::string complex;
};

Corpus loadCorpus(const std::string& where) {
  if (where == "real") {
    return {readFile(kRealDir + "tracking-domains.txt") + readFile(kRealDir + "basic-adblock.txt"),
            readFile(kRealDir + "basic-hosts.txt")};
  }
  return {readFile(where + "/simple.txt"), readFile(where + "/complex.txt")};
}

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Variation `v` of a real name: the name itself, or a changed first label, or an extra label.
void appendVariation(std::string& out, std::string_view base, std::uint64_t v) {
  if (v == 0) {
    out += base;
    return;
  }
  const std::string tag = std::to_string(v);
  switch (v % 3) {
    case 0:  // another host in the same domain
      out += "h" + tag + ".";
      out += base;
      break;
    case 1: {  // the first label with a numbered suffix
      const std::size_t dot = base.find('.');
      const std::size_t cut = dot == std::string_view::npos ? base.size() : dot;
      out += base.substr(0, cut);
      out += "-" + tag;
      out += base.substr(cut);
      break;
    }
    default:  // a numbered first label in front
      out += "cdn" + tag + "-";
      out += base;
      break;
  }
}

// Writes the corpus: DIR/{simple,complex,names}.txt, or with `separateLists` the thirteen lists
// as DIR/list01.txt to DIR/list13.txt (nine simple ones, then four in hosts form) and names.txt.
void writeCorpus(const std::string& dir, std::uint64_t scale, std::uint64_t linesPerScale,
                 bool separateLists) {
  std::vector<std::string> bases;
  {
    const std::string domains = readFile(kRealDir + "tracking-domains.txt");
    const std::string hosts = readFile(kRealDir + "basic-hosts.txt");
    std::unordered_set<std::string_view> seen;
    for (const NameList& names : {parseSimple(domains), parseComplex(hosts)}) {
      for (const std::string_view name : names) {
        if (seen.insert(name).second) bases.emplace_back(name);
      }
    }
  }
  const std::uint64_t lines = linesPerScale * scale;
  const std::uint64_t unique = lines / 3 * 2;
  const std::uint64_t variations = (unique + bases.size() - 1) / bases.size();
  constexpr int kSimpleLists = 9;
  constexpr int kLists = 13;
  std::vector<std::string> lists(kLists);
  for (int l = 0; l < kLists; ++l) {
    lists[l] = "# Title: generated list " + std::to_string(l + 1) + "\n# Entries: many\n#\n\n";
  }
  std::uint64_t random = 42;
  std::string name;
  for (std::uint64_t line = 0; line < lines; ++line) {
    // The first `unique` lines name each pool entry once; the rest repeat random entries.
    std::uint64_t index = line < unique ? line : splitmix(random) % unique;
    // Scatter pool entries so that lists are not in sorted order.
    index = (index * 0x9E3779B1ull) % unique;
    name.clear();
    appendVariation(name, bases[index % bases.size()], index / bases.size() % variations);
    const int list = static_cast<int>(splitmix(random) % kLists);
    if (list >= kSimpleLists) lists[list] += "0.0.0.0 ";
    lists[list] += name;
    lists[list] += '\n';
  }
  std::string simple, complex;
  for (int l = 0; l < kLists; ++l) {
    if (separateLists) {
      char file[32];
      std::snprintf(file, sizeof file, "/list%02d.txt", l + 1);
      writeFile(dir + file, lists[l]);
    }
    (l < kSimpleLists ? simple : complex) += lists[l];
    lists[l] = std::string();
  }
  if (!separateLists) {
    writeFile(dir + "/simple.txt", simple);
    writeFile(dir + "/complex.txt", complex);
  }
  std::string names;
  NameList parsed = parseSimple(simple);
  appendComplexNames(complex, parsed);
  for (const std::string_view n : parsed) {
    names += n;
    names += '\n';
  }
  writeFile(dir + "/names.txt", names);
  std::printf("corpus x%llu: %zu lines, %zu names, %zu bytes of list text\n",
              static_cast<unsigned long long>(scale), static_cast<std::size_t>(lines),
              parsed.size(), simple.size() + complex.size());
}

namedConfigStruct zoneFor(NameList names) {
  namedConfigStruct zone;
  zone.TTL = "1h";
  zone.Domain = "rpz.example.com";
  zone.Email = "hostmaster.example.com";
  zone.Timestamp = "2024010100";
  zone.Refresh = "1h";
  zone.Retry = "15m";
  zone.Expire = "30d";
  zone.Minimum = "2h";
  zone.NameServers = {"ns1.example.com"};
  zone.BadDomains = std::move(names);
  return zone;
}

// The inputs of each stage, computed once.
struct Stages {
  Corpus corpus;
  NameList parsed;  // simple names, then complex names
  NameList split;   // without the names too long or allow-listed, repeats and all
  NameList kept;    // each kept name once, sorted
};

Stages* stages = nullptr;

NameList mergedNames(const Corpus& corpus) {
  NameList names = parseSimple(corpus.simple);
  appendComplexNames(corpus.complex, names);
  return names;
}

void setRate(benchmark::State& state, std::size_t items) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
  state.counters["names"] = static_cast<double>(items);
}

void BM_ParseSimple(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    NameList names = parseSimple(stages->corpus.simple);
    n = names.size();
    benchmark::DoNotOptimize(names.data());
  }
  setRate(state, n);
}

void BM_ParseComplex(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    NameList names = parseComplex(stages->corpus.complex);
    n = names.size();
    benchmark::DoNotOptimize(names.data());
  }
  setRate(state, n);
}

// Times one in-place stage on a fresh copy of its input each iteration.
template <std::size_t (*kStage)(NameList&)>
void runStage(benchmark::State& state, const NameList& input) {
  for (auto _ : state) {
    state.PauseTiming();
    NameList names = input;
    state.ResumeTiming();
    benchmark::DoNotOptimize(kStage(names));
    state.PauseTiming();
    names = NameList();
    state.ResumeTiming();
  }
  setRate(state, input.size());
}

// The workers' stage after parsing: the names too long or allow-listed set aside.
std::size_t splitAll(NameList& names) {
  NameList tooLong;
  NameList allowed;
  splitOffDropped(names, 0, tooLong, allowed);
  return tooLong.size() + allowed.size();
}

void BM_SplitOffDropped(benchmark::State& state) { runStage<splitAll>(state, stages->parsed); }
void BM_SortAndDropDuplicates(benchmark::State& state) {
  runStage<sortUniqueNames>(state, stages->split);
}

void BM_RenderZone(benchmark::State& state) {
  const namedConfigStruct zone = zoneFor(stages->kept);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const ZoneText text = renderZoneText(zone);
    bytes = text.size;
    benchmark::DoNotOptimize(text.bytes.get());
  }
  setRate(state, stages->kept.size());
  state.counters["zone_bytes"] = static_cast<double>(bytes);
}

// What one run does after its downloads: both parsers, cleaning, the zone text.
std::size_t wholePath(const Corpus& corpus, std::size_t& parsedNames) {
  NameList names = mergedNames(corpus);
  parsedNames = names.size();
  CleanCounts counts;
  namedConfigStruct zone = zoneFor(cleanBadDomains(std::move(names), counts));
  return renderZoneText(zone).size;
}

void BM_WholePath(benchmark::State& state) {
  std::size_t parsed = 0;
  for (auto _ : state) benchmark::DoNotOptimize(wholePath(stages->corpus, parsed));
  setRate(state, parsed);
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int runBenchmarks(int argc, char** argv) {
  std::string corpusDir = "real";
  std::string writeDir;
  std::uint64_t scale = 1;
  std::uint64_t linesPerScale = 3'000'000;
  bool separateLists = false;
  bool peak = false;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--corpus=")) {
      corpusDir = std::string(arg.substr(9));
    } else if (arg.starts_with("--write-corpus=")) {
      writeDir = std::string(arg.substr(15));
    } else if (arg.starts_with("--write-lists=")) {
      writeDir = std::string(arg.substr(14));
      separateLists = true;
    } else if (arg.starts_with("--lines=")) {
      linesPerScale = std::stoull(std::string(arg.substr(8)));
    } else if (arg.starts_with("--scale=")) {
      scale = std::stoull(std::string(arg.substr(8)));
    } else if (arg == "--peak") {
      peak = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!writeDir.empty()) {
    writeCorpus(writeDir, scale, linesPerScale, separateLists);
    return 0;
  }
  if (peak) {
    const Corpus corpus = loadCorpus(corpusDir);
    const auto start = std::chrono::steady_clock::now();
    std::size_t parsed = 0;
    const std::size_t zoneBytes = wholePath(corpus, parsed);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("corpus_bytes=%zu names=%zu zone_bytes=%zu seconds=%.3f peak_kb=%ld\n",
                corpus.simple.size() + corpus.complex.size(), parsed, zoneBytes, seconds,
                peakKilobytes());
    return 0;
  }

  Stages all;
  all.corpus = loadCorpus(corpusDir);
  all.parsed = mergedNames(all.corpus);
  all.split = all.parsed;
  splitAll(all.split);
  all.kept = cleanBadDomains(all.parsed);
  stages = &all;

  for (auto* bm : {
           benchmark::RegisterBenchmark("ParseSimple", BM_ParseSimple),
           benchmark::RegisterBenchmark("ParseComplex", BM_ParseComplex),
           benchmark::RegisterBenchmark("SplitOffDropped", BM_SplitOffDropped),
           benchmark::RegisterBenchmark("SortAndDropDuplicates", BM_SortAndDropDuplicates),
           benchmark::RegisterBenchmark("RenderZone", BM_RenderZone),
           benchmark::RegisterBenchmark("WholePath", BM_WholePath),
       }) {
    bm->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
  }
  int benchArgc = static_cast<int>(rest.size());
  benchmark::Initialize(&benchArgc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(benchArgc, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("names parsed: %zu, for the zone: %zu, kept: %zu, corpus bytes: %zu\n",
              all.parsed.size(), all.split.size(), all.kept.size(),
              all.corpus.simple.size() + all.corpus.complex.size());
  return 0;
}

}  // namespace
}  // namespace rpzgen

int main(int argc, char** argv) {
  // A bad number in an argument or an unreadable corpus ends the run with its reason.
  try {
    return rpzgen::runBenchmarks(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "processing_bench: %s\n", error.what());
    return 1;
  }
}
