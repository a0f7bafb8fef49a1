// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <cstdio>
#include <string_view>

#include "file_replace.h"

namespace rpzgen {
namespace {

// A label value with the three characters the format escapes.
std::string labelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    // One pass over the input, so the backslashes added here are not escaped again.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double value) {
  char text[64];
  // Seventeen significant digits are enough to read the same double back; the default six would
  // turn 1700000001 into 1.7e+09.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Builds the text one metric at a time. family must come first, because each sample takes its name
// from the last family call.
class Exposition {
 public:
  void family(std::string_view name, std::string_view help) {
    name_ = name;
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" gauge\n");
  }
  // append returns text_ itself, so the line feed is added to the stored text.
  void sample(const std::string& value) { text_.append(name_).append(" ").append(value) += '\n'; }
  void sample(std::string_view url, const std::string& value) {
    text_.append(name_).append("{url=\"").append(labelValue(url)).append("\"} ").append(value) +=
        '\n';
  }
  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string name_;
  std::string text_;
};

}  // namespace

std::string renderMetrics(const RunReport& report) {
  Exposition out;
  out.family("rpzgen_run_success", "Whether the last run wrote the zone (1) or not (0).");
  out.sample(report.success ? "1" : "0");
  out.family("rpzgen_run_timestamp_seconds",
             "When the last run ended, in seconds since the epoch.");
  out.sample(number(report.finishedAt));
  out.family("rpzgen_run_duration_seconds", "How long the last run took.");
  out.sample(number(report.durationSeconds));
  // An unset value leaves out the whole metric, head lines included, so that a monitoring system
  // does not take "unknown" for zero.
  if (report.lastSuccess) {
    out.family("rpzgen_last_success_timestamp_seconds",
               "When the last run that wrote the zone ended, in seconds since the epoch.");
    out.sample(number(*report.lastSuccess));
  }
  if (report.zoneNames) {
    out.family("rpzgen_zone_names", "Names in the zone file on disk.");
    out.sample(std::to_string(*report.zoneNames));
  }
  if (report.zoneSerial) {
    out.family("rpzgen_zone_serial", "SOA serial of the zone file on disk.");
    out.sample(std::to_string(*report.zoneSerial));
  }
  // Goes through all sources once per metric, because the format wants the samples of one metric
  // together under its head. The url is the only label, so two sources with the same url would
  // give the same series twice.
  const auto perSource = [&](std::string_view name, std::string_view help, auto value) {
    out.family(name, help);
    for (const SourceReport& source : report.sources) out.sample(source.url, value(source));
  };
  perSource("rpzgen_source_up",
            "Whether the list's host answered with the list or said it had not changed.",
            [](const SourceReport& s) { return std::string(s.up ? "1" : "0"); });
  perSource("rpzgen_source_copy_used", "Whether the kept copy of the list stood in for it.",
            [](const SourceReport& s) { return std::string(s.copyUsed ? "1" : "0"); });
  perSource("rpzgen_source_names", "Names the list gave in the last run, before de-duplication.",
            [](const SourceReport& s) { return std::to_string(s.names); });
  perSource("rpzgen_source_bytes", "Decoded bytes of the list's text in the last run.",
            [](const SourceReport& s) { return std::to_string(s.bytes); });
  // Here the head lines depend only on copies being kept. A source whose host has not yet given
  // its list gets no sample, while the others still do.
  if (report.withCopies) {
    out.family("rpzgen_source_last_success_timestamp_seconds",
               "When the list's host last gave or confirmed the list, in seconds since the epoch.");
    for (const SourceReport& source : report.sources)
      if (source.lastSuccess) out.sample(source.url, std::to_string(*source.lastSuccess));
  }
  return out.take();
}

std::optional<std::string> writeMetricsFile(const std::string& path, const std::string& text) {
  // The array only views the text, which the caller's string keeps alive during the call. A
  // failure comes back as a readable message, and nullopt means the file was replaced.
  const std::string_view pieces[] = {text};
  // node_exporter runs as a user of its own; the numbers are no secret.
  if (const auto failure = replaceOwnFile(path, pieces, 0644))
    return describeWriteFailure(*failure);
  return std::nullopt;
}

}  // namespace rpzgen
